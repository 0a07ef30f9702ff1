#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/process_state.hpp"

namespace kestrimond::testing {

// Stand-ins for other programs' D-Bus services (a Shell, KWin, a panel's StatusNotifier watcher), and the
// process-wide session state that tests of D-Bus code have to keep apart.

// Closes and releases a connection of a test's own.
struct DBusConnectionCloser {
    void operator()(GDBusConnection* connection) const;
};
using DBusConnectionPtr = std::unique_ptr<GDBusConnection, DBusConnectionCloser>;

// The address of the session bus that this process's environment names.
std::string session_bus_address();
// A new connection to the bus at `address`, as another program on that bus has one; null when it fails.
DBusConnectionPtr connect_to_bus(const std::string& address);

// One method call that a fake service answers. The handler answers it once, with
// g_dbus_method_invocation_return_value (nullptr: no values) or g_dbus_method_invocation_return_dbus_error.
struct FakeDBusCall {
    std::string sender;
    std::string method;
    GVariant* parameters = nullptr; // borrowed
    GDBusMethodInvocation* invocation = nullptr; // borrowed
};

// An object that a fake service exports: one interface (the first of `interface_xml`, an introspection
// <node>), the handler of its method calls and, for an interface with properties, of their reads. Without a
// handler a call or read is refused.
struct FakeDBusObject {
    std::string path;
    std::string interface_xml;
    std::function<void(const FakeDBusCall& call)> on_call = {};
    std::function<GVariant*(const std::string& property)> on_get = {};
};

// Another program's service on a bus: a connection of its own, served by a thread of its own with its own
// main loop, as that program would serve it. The handlers run on that thread; whatever they share with the
// test is guarded or atomic. Nothing is served before serve(); the thread ends with the object.
class FakeDBusService {
public:
    explicit FakeDBusService(std::string bus_address);
    ~FakeDBusService();
    FakeDBusService(const FakeDBusService&) = delete;
    FakeDBusService& operator=(const FakeDBusService&) = delete;

    // Exports the objects, then takes `name` as its only owner (a name that someone owns already is not
    // queued for). Blocks until both are in place; false when either failed.
    bool serve(const std::string& name, std::vector<FakeDBusObject> objects);
    // The service's own connection, for the calls that the service makes itself; null before serve().
    GDBusConnection* connection() const { return connection_.get(); }

private:
    struct Exported;
    void run(const std::string& name, std::function<void(bool)> ready);

    std::string address_;
    std::vector<FakeDBusObject> objects_;
    DBusConnectionPtr connection_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// A session bus of the test's own: a dbus-daemon started for it (GTestDBus). While it lives,
// DBUS_SESSION_BUS_ADDRESS names it, so the code under test takes it for the session bus; DISPLAY and
// XDG_RUNTIME_DIR are unset (so that nothing reaches the desktop's own bus). The environment is put back
// when it goes.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    std::string address() const;

private:
    std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment_;
    GTestDBus* bus_ = nullptr;
};

} // namespace kestrimond::testing
