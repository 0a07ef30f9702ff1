#include "platform/linux/gnome_probes.hpp"

#include <gio/gio.h>

#include "support/log.hpp"

namespace kestrimond {

namespace {

constexpr int CALL_TIMEOUT_MS = 2000;

} // namespace

std::optional<std::uint64_t> gnome_idle_seconds()
{
    GError* error = nullptr;
    // GDBus keeps one shared session-bus connection for the process; this takes a reference to it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        log_for("kestrimond_agent_lib::desktop")->debug("Cannot reach the session bus: {}", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.IdleMonitor",
        "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr,
        G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        log_for("kestrimond_agent_lib::desktop")
            ->debug("GNOME's idle monitor did not answer: {}", error->message);
        g_error_free(error);
        return std::nullopt;
    }
    guint64 milliseconds = 0;
    g_variant_get(reply, "(t)", &milliseconds);
    g_variant_unref(reply);
    return milliseconds / 1000;
}

} // namespace kestrimond
