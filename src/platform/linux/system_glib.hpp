#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

// The GLib half of the system layer: owners for GObjects and GErrors, and the one way the agent reaches the
// session bus. Kept apart from system.hpp, which the root install helper links without GLib.

namespace kestrimond {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
// Owns one reference to a GObject.
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
// Owns a GError.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The error's message ("unknown error" for none); the error is freed.
std::string take_error(GError* error);

// The session bus's address as libdbus and GDBus find it: DBUS_SESSION_BUS_ADDRESS, else the bus socket in
// the runtime folder when that folder is the user's own and private. The agent never starts a bus (GDBus
// would otherwise autolaunch one), so nothing else counts; nullopt when there is no bus to reach.
std::optional<std::string> session_bus_address();

// A connection of the caller's own to the session bus at session_bus_address(); null with `error_text` set
// ("Cannot reach the session bus: ...") when there is none or it does not answer. The caller closes it.
GObjectPtr<GDBusConnection> connect_session_bus(std::string& error_text);

// A reference to the process's shared session-bus connection, made only where session_bus_address() finds
// a bus; null with `error_text` set like connect_session_bus's.
GObjectPtr<GDBusConnection> shared_session_bus(std::string& error_text);

} // namespace kestrimond
