#include "platform/linux/gnome_probes.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "platform/embedded_file.hpp"
#include "platform/linux/embedded_text.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/sway_probes.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/system_glib.hpp"
#include "support/log.hpp"

namespace kestrimond {

// The extension's files, embedded at build time (library kestrimond_gnome_extension).
std::span<const EmbeddedFile> embedded_gnome_extension_files();

namespace {

constexpr int IDLE_TIMEOUT_MS = 2000;
constexpr int FOCUS_TIMEOUT_MS = 1000;
constexpr int VERSION_TIMEOUT_MS = 5000;
constexpr const char* SHELL_SERVICE = "org.gnome.Shell";
constexpr const char* EXTENSION_PATH = "/com/kestrimond/agent/Foreground";
constexpr const char* EXTENSION_INTERFACE = "com.kestrimond.agent.Foreground";
// The first Shell that loads extensions as ES modules.
constexpr int FIRST_MODULE_SHELL = 45;

// One embedded file's text, unpacked from its gzip form.
std::expected<std::string, std::string> embedded_text(std::string_view name)
{
    const EmbeddedFile* file = find_embedded_file(embedded_gnome_extension_files(), name);
    if (!file)
        return std::unexpected(fmt::format("{} is missing from the build", name));
    auto text = embedded_file_text(*file);
    if (!text)
        return std::unexpected(fmt::format("{} {}", name, text.error()));
    return text;
}

// The "version" number of a metadata.json text; nullopt when it has none that is a whole number.
std::optional<long long> metadata_version(const std::string& text)
{
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto version = json.find("version");
    if (version == json.end() || !version->is_number_integer())
        return std::nullopt;
    return version->get<long long>();
}

// Whether a metadata.json text names the Shell's major version in its "shell-version" list; the Shell loads
// no extension that does not name its own.
bool metadata_names_shell(const std::string& text, int shell_major)
{
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return false;
    auto versions = json.find("shell-version");
    if (versions == json.end() || !versions->is_array())
        return false;
    const std::string wanted = std::to_string(shell_major);
    return std::any_of(versions->begin(), versions->end(),
        [&](const nlohmann::json& version) { return version.is_string() && version == wanted; });
}

std::optional<std::string> read_text(const std::filesystem::path& file)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return std::nullopt;
    auto text = read_all(fd.get());
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Replaces `file` with `text`, readable by the Shell. The Shell reads the files at the next login, so they
// are not flushed to disk; a temporary file left by an agent that ended during an install is taken over.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, const std::string& text)
{
    auto replaced = LinuxDesktopFiles().replace_file(
        file, text, {.write = {.mode = 0644, .durable = false}, .take_over_temporary = true});
    if (!replaced)
        return std::unexpected(fmt::format("Cannot write {}: {}", file.string(), replaced.error().message));
    return {};
}

std::atomic<bool> fallback_logged = false;

} // namespace

std::expected<GnomeExtensionInstall, std::string> install_gnome_extension(
    const std::filesystem::path& extensions_dir, int shell_major)
{
    auto metadata = embedded_text("gnome_extension_metadata.json");
    if (!metadata)
        return std::unexpected(metadata.error());
    auto code = embedded_text(
        shell_major >= FIRST_MODULE_SHELL ? "gnome_extension.js" : "gnome_extension_legacy.js");
    if (!code)
        return std::unexpected(code.error());
    auto ours = metadata_version(*metadata);
    if (!ours)
        return std::unexpected("The built-in extension has no version");

    const auto folder = extensions_dir / GNOME_EXTENSION_UUID;
    auto outcome = GnomeExtensionInstall::installed;
    if (auto installed_metadata = read_text(folder / "metadata.json")) {
        auto theirs = metadata_version(*installed_metadata);
        if (theirs && *theirs > *ours)
            return GnomeExtensionInstall::current;
        // The same version with other metadata (a release that named a new Shell and kept the number) is
        // replaced as well.
        if (theirs && *theirs == *ours && *installed_metadata == *metadata
            && read_text(folder / "extension.js") == *code)
            return GnomeExtensionInstall::current;
        outcome = GnomeExtensionInstall::upgraded;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return std::unexpected(fmt::format("Cannot create {}: {}", folder.string(), error.message()));
    // The code first: the metadata names the new version only once the code is in place.
    if (auto written = replace_file(folder / "extension.js", *code); !written)
        return std::unexpected(written.error());
    if (auto written = replace_file(folder / "metadata.json", *metadata); !written)
        return std::unexpected(written.error());
    return outcome;
}

std::expected<bool, std::string> enable_gnome_extension()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema
        = source ? g_settings_schema_source_lookup(source, "org.gnome.shell", TRUE) : nullptr;
    if (!schema)
        return std::unexpected("The org.gnome.shell settings schema is not installed");
    bool has_key = g_settings_schema_has_key(schema, "enabled-extensions");
    g_settings_schema_unref(schema);
    if (!has_key)
        return std::unexpected("The org.gnome.shell settings have no enabled-extensions");

    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.shell"));
    gchar** enabled = g_settings_get_strv(settings.get(), "enabled-extensions");
    std::vector<const gchar*> entries;
    bool present = false;
    for (gchar** entry = enabled; *entry; ++entry) {
        present = present || std::string_view(*entry) == GNOME_EXTENSION_UUID;
        entries.push_back(*entry);
    }
    bool stored = true;
    if (!present) {
        entries.push_back(GNOME_EXTENSION_UUID);
        entries.push_back(nullptr);
        stored = g_settings_set_strv(settings.get(), "enabled-extensions", entries.data());
        g_settings_sync();
    }
    g_strfreev(enabled);
    if (!stored)
        return std::unexpected("The enabled-extensions setting cannot be written");
    return !present;
}

std::optional<std::filesystem::path> gnome_extensions_dir()
{
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
        return std::filesystem::path(data) / "gnome-shell" / "extensions";
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / "gnome-shell" / "extensions";
    return std::nullopt;
}

std::expected<int, std::string> gnome_shell_major_version()
{
    std::string error_text;
    auto bus = shared_session_bus(error_text);
    if (!bus)
        return std::unexpected(error_text);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), SHELL_SERVICE, "/org/gnome/Shell",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", SHELL_SERVICE, "ShellVersion"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, VERSION_TIMEOUT_MS, nullptr, &error);
    if (!reply)
        return std::unexpected(fmt::format("The Shell did not tell its version: {}", take_error(error)));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    std::string version = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
        ? g_variant_get_string(value, nullptr)
        : std::string();
    g_variant_unref(value);
    int major = 0;
    std::size_t digits = 0;
    while (digits < version.size() && version[digits] >= '0' && version[digits] <= '9' && digits < 4)
        major = major * 10 + (version[digits++] - '0');
    // A major version has one to three digits.
    if (digits == 0 || digits > 3)
        return std::unexpected(fmt::format("The Shell's version \"{}\" is not a version", version));
    return major;
}

void prepare_gnome_extension()
{
    auto log = log_for(target::desktop);
    auto major = gnome_shell_major_version();
    if (!major) {
        log->warn("The agent's GNOME Shell extension is not installed: {}", major.error());
        return;
    }
    if (*major < 43) {
        log->warn("GNOME Shell {} is older than 43: the agent's extension needs 43 or later", *major);
        return;
    }
    auto folder = gnome_extensions_dir();
    if (!folder) {
        log->warn("The agent's GNOME Shell extension is not installed: no home folder");
        return;
    }
    auto installed = install_gnome_extension(*folder, *major);
    if (!installed) {
        log->warn("The agent's GNOME Shell extension is not installed: {}", installed.error());
        return;
    }
    auto metadata = embedded_text("gnome_extension_metadata.json");
    if (metadata && !metadata_names_shell(*metadata, *major))
        log->warn(
            "GNOME Shell {} is newer than the Shells the agent's extension names, and GNOME does not load "
            "it: only XWayland windows are seen until an agent update names this Shell",
            *major);
    else if (*installed == GnomeExtensionInstall::installed)
        log->info("Installed the agent's GNOME Shell extension: GNOME loads it at the next login");
    else if (*installed == GnomeExtensionInstall::upgraded)
        log->info("Upgraded the agent's GNOME Shell extension: GNOME loads the new one at the next login");
    if (auto enabled = enable_gnome_extension(); !enabled)
        log->warn("The agent's GNOME Shell extension cannot be enabled: {}", enabled.error());
    else if (*enabled)
        log->info("Enabled the agent's GNOME Shell extension");
}

std::expected<GnomeFocusedWindow, GnomeFocusError> gnome_focused_window()
{
    std::string error_text;
    auto bus = shared_session_bus(error_text);
    if (!bus)
        return std::unexpected(GnomeFocusError {GnomeFocusError::Kind::failed, error_text});
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), SHELL_SERVICE, EXTENSION_PATH,
        EXTENSION_INTERFACE, "FocusedWindow", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        FOCUS_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
        bool absent = false;
        if (gchar* remote = g_dbus_error_get_remote_error(error)) {
            static constexpr std::string_view ABSENT[] = {"org.freedesktop.DBus.Error.UnknownMethod",
                "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownInterface",
                "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner"};
            for (auto name : ABSENT)
                absent = absent || name == remote;
            g_free(remote);
        }
        return std::unexpected(GnomeFocusError {
            absent ? GnomeFocusError::Kind::absent : GnomeFocusError::Kind::failed, take_error(error)});
    }
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(iss)"))) {
        std::string type = g_variant_get_type_string(reply);
        g_variant_unref(reply);
        return std::unexpected(
            GnomeFocusError {GnomeFocusError::Kind::malformed, fmt::format("an answer of type {}", type)});
    }
    gint32 pid = 0;
    const gchar* wm_class = nullptr;
    const gchar* title = nullptr;
    g_variant_get(reply, "(i&s&s)", &pid, &wm_class, &title);
    GnomeFocusedWindow window {pid > 0 ? pid : (pid < 0 ? -1 : 0), wm_class, title};
    g_variant_unref(reply);
    return window;
}

std::expected<ActiveWindow, std::string> gnome_foreground_window(
    const std::function<std::expected<ActiveWindow, std::string>()>& fallback)
{
    auto window = gnome_focused_window();
    if (!window) {
        if (window.error().kind == GnomeFocusError::Kind::malformed)
            return std::unexpected(
                fmt::format("The Shell extension's answer is malformed: {}", window.error().message));
        if (window.error().kind == GnomeFocusError::Kind::absent && !fallback_logged.exchange(true))
            log_for(target::desktop)
                ->warn("The agent's GNOME Shell extension does not answer yet: GNOME loads it "
                       "at the next login; until then only XWayland windows are seen");
        else
            log_for(target::desktop)
                ->debug("The agent's GNOME Shell extension did not answer: {}", window.error().message);
        return fallback();
    }
    if (window->pid == 0)
        return std::unexpected("No window has the focus");
    if (window->pid < 0)
        return std::unexpected("The focused window's process is unknown");
    return active_window_of_process(window->pid, window->title);
}

std::optional<std::uint64_t> gnome_idle_seconds()
{
    std::string error_text;
    auto bus = shared_session_bus(error_text);
    if (!bus) {
        log_for(target::desktop)->debug("{}", error_text);
        return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.gnome.Mutter.IdleMonitor",
        "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
        G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, IDLE_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
        log_for(target::desktop)->debug("GNOME's idle monitor did not answer: {}", take_error(error));
        return std::nullopt;
    }
    guint64 milliseconds = 0;
    g_variant_get(reply, "(t)", &milliseconds);
    g_variant_unref(reply);
    return milliseconds / 1000;
}

} // namespace kestrimond
