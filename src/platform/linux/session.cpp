/*
 * Chooses the desktop session kind from environment variables and session-bus name owners,
 * reaching both only through a SessionEnvironment so that tests can hand in fakes.
 * system_session_environment binds the real getenv and a synchronous NameHasOwner query.
 * choose_session checks sway, KDE, GNOME and Wayland in a fixed order, and session_name maps each
 * kind to a label for log lines.
 */
#include "platform/linux/session.hpp"

#include <cstdlib>

#include "platform/linux/system_glib.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

bool is_set(const SessionEnvironment& environment, std::string_view name)
{
    auto value = environment.variable(name);
    // A variable set to the empty string counts as unset.
    return value && !value->empty();
}

bool session_bus_name_has_owner(std::string_view bus_name)
{
    // No session bus at all is no owner, and not worth a line.
    if (!session_bus_address())
        return false;
    std::string error_text;
    auto bus = connect_session_bus(error_text);
    // A failed connection is logged at debug level only and counts as no owner.
    if (!bus) {
        log_for(target::desktop)->debug("{}", error_text);
        return false;
    }
    std::string name(bus_name);
    GError* error = nullptr;
    // The bus daemon itself is asked; GDBus rejects a reply that is not of type (b), and the call
    // gives up after 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool owned = false;
    if (reply) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(reply);
    } else {
        log_for(target::desktop)->debug("Cannot ask the session bus about {}: {}", name, take_error(error));
    }
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return owned;
}

} // namespace

SessionKind choose_session(const SessionEnvironment& environment)
{
    if (is_set(environment, "SWAYSOCK"))
        return SessionKind::sway;
    // The bus is asked only when SWAYSOCK is unset, and about GNOME only when KWin has no owner,
    // so a session with none of these names costs up to two bus round trips.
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
    // Reached only for a value outside the enumerators, such as one made by a cast, which is
    // labelled like X11.
    return "X11";
}

} // namespace kestrimond
