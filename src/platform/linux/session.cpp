#include "platform/linux/session.hpp"

#include <cstdlib>
#include <filesystem>

#include <gio/gio.h>

#include "platform/linux/runtime_folder.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

bool is_set(const SessionEnvironment& environment, std::string_view name)
{
    auto value = environment.variable(name);
    return value && !value->empty();
}

// The session bus's address as libdbus and GDBus find it, without ever starting a bus of our own
// (GDBus would otherwise fall back to autolaunching one).
std::optional<std::string> session_bus_address()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && address[0] != '\0')
        return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_own_private_folder(runtime)) {
        std::error_code error;
        auto socket = std::filesystem::path(runtime) / "bus";
        if (std::filesystem::exists(socket, error))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

bool session_bus_name_has_owner(std::string_view bus_name)
{
    auto address = session_bus_address();
    if (!address)
        return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address->c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        log_for(target::desktop)->debug("Cannot reach the session bus: {}", error->message);
        g_error_free(error);
        return false;
    }
    std::string name(bus_name);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool owned = false;
    if (reply) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(reply);
    } else {
        log_for(target::desktop)->debug("Cannot ask the session bus about {}: {}", name, error->message);
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

} // namespace

SessionKind choose_session(const SessionEnvironment& environment)
{
    if (is_set(environment, "SWAYSOCK"))
        return SessionKind::sway;
    if (environment.bus_name_has_owner("org.kde.KWin"))
        return SessionKind::kde;
    if (environment.bus_name_has_owner("org.gnome.Shell"))
        return SessionKind::gnome;
    if (is_set(environment, "WAYLAND_DISPLAY")) {
        auto desktop = environment.variable("XDG_CURRENT_DESKTOP");
        log_for(target::desktop)
            ->warn("No way to read the foreground window in this Wayland session (desktop \"{}\"): only "
                   "XWayland "
                   "windows are seen",
                desktop && !desktop->empty() ? *desktop : "unknown");
        return SessionKind::unknown_wayland;
    }
    return SessionKind::x11;
}

SessionEnvironment system_session_environment()
{
    SessionEnvironment environment;
    environment.variable = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value)
            return std::nullopt;
        return std::string(value);
    };
    environment.bus_name_has_owner = session_bus_name_has_owner;
    return environment;
}

std::string_view session_name(SessionKind kind)
{
    switch (kind) {
    case SessionKind::x11:
        return "X11";
    case SessionKind::sway:
        return "sway";
    case SessionKind::kde:
        return "KDE Plasma";
    case SessionKind::gnome:
        return "GNOME";
    case SessionKind::unknown_wayland:
        return "Wayland";
    }
    return "X11";
}

} // namespace kestrimond
