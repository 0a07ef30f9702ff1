#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/desktop.hpp"

// The GNOME side of the Linux Desktop. GNOME tells no outside program which window has the focus, so the
// agent installs a small Shell extension of its own (gnome_extension*.js, gnome_extension_metadata.json,
// embedded at build time) that exports one method on the Shell's bus name. The Shell loads a newly
// installed extension only at the next login on Wayland: until the method answers, the X11 probes see the
// XWayland windows. Idle time comes from the Shell's own idle monitor on the session bus.

namespace kestrimond {

inline constexpr const char* GNOME_EXTENSION_UUID = "kestrimond-foreground@kestrimond.com";

// What the installation found and did.
enum class GnomeExtensionInstall {
    installed, // there was none
    upgraded, // an older version (or the other format) was replaced
    current, // the same version or a newer one is there: left as it is
};

// Installs the extension into `extensions_dir`/<uuid>/ (extension.js and metadata.json) when it is absent,
// older than the built-in one, or of the same version in the other format. Shell 45 and later get the
// ES-module format, 43 and 44 the older one. A newer version is never replaced.
std::expected<GnomeExtensionInstall, std::string> install_gnome_extension(
    const std::filesystem::path& extensions_dir, int shell_major);

// Adds the uuid to org.gnome.shell's enabled-extensions, keeping every other entry. false when it was
// there already; an error when the schema is not installed.
std::expected<bool, std::string> enable_gnome_extension();

// The user's extensions folder: $XDG_DATA_HOME (or ~/.local/share)/gnome-shell/extensions.
std::optional<std::filesystem::path> gnome_extensions_dir();

// The running Shell's major version, from org.gnome.Shell's ShellVersion property ("46.2" gives 46).
std::expected<int, std::string> gnome_shell_major_version();

// Installs and enables the extension for the running Shell and logs what it did. Called once at start.
void prepare_gnome_extension();

// The extension's answer: the focused window, pid 0 when nothing has the focus, -1 when the window's
// process is unknown.
struct GnomeFocusedWindow {
    pid_t pid = 0;
    std::string wm_class;
    std::string title;
};

// How one call of the extension's method went.
struct GnomeFocusError {
    enum class Kind {
        absent, // the Shell has no such object or method: the extension is not loaded (yet)
        failed, // no session bus, no Shell, or no answer in time
        malformed, // an answer of another shape
    };
    Kind kind = Kind::failed;
    std::string message;
};

// Calls the extension's method on the Shell (timeout 1 s).
std::expected<GnomeFocusedWindow, GnomeFocusError> gnome_focused_window();

// The foreground window of a GNOME session: the extension's answer, with the executable from
// /proc/PID/exe. While the extension does not answer, `fallback` (the X11 probes) gives the window, and
// the first such call logs the one-login delay once. A malformed answer is an error.
std::expected<ActiveWindow, std::string> gnome_foreground_window(
    const std::function<std::expected<ActiveWindow, std::string>()>& fallback);

// Whole seconds since the last input, from org.gnome.Mutter.IdleMonitor's GetIdletime (milliseconds) on
// the session bus. nullopt when there is no session bus or the Shell does not answer within 2 s. Blocks
// for the call; safe from any thread.
std::optional<std::uint64_t> gnome_idle_seconds();

} // namespace kestrimond
