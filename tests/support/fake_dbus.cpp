/*
 * Gives a test its own D-Bus session bus and fake services on it. PrivateSessionBus starts a
 * GTestDBus bus and records the environment variables this changes, which are restored when it is
 * destroyed. FakeDBusService connects to a given bus address on its own thread and main context.
 * There it registers the first interface of each FakeDBusObject and requests a well-known name,
 * then reports the outcome to serve() before running its loop until the destructor quits it.
 * Method calls and property reads are passed to each object's on_call and on_get callbacks.
 */
#include "support/fake_dbus.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace kestrimond::testing {

// The connection is closed before the reference is dropped, so it ends now even if other
// references to it remain.
void DBusConnectionCloser::operator()(GDBusConnection* connection) const
{
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

std::string session_bus_address()
{
    // Gives an empty string when no session bus address can be found.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string text = address ? address : "";
    g_free(address);
    return text;
}

DBusConnectionPtr connect_to_bus(const std::string& address)
{
    // The message-bus flag makes the connection register with the bus and get a unique name, which
    // it needs before it can own names. The result is null when connecting fails.
    return DBusConnectionPtr(g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
}

// ---- PrivateSessionBus ------------------------------------------------------------------------------------

PrivateSessionBus::PrivateSessionBus()
{
    // What GTestDBus sets or clears, kept as it is now so that it comes back afterwards.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE",
             "DISPLAY", "XDG_RUNTIME_DIR"}) {
        // An unset variable is recorded as nullopt, not as an empty value.
        const char* value = std::getenv(name);
        environment_.push_back(std::make_unique<ScopedEnvironmentVariable>(
            name, value ? std::optional<std::string>(value) : std::nullopt));
    }
    // Bringing the bus up starts a private bus daemon and points the session bus variables at it.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
}

PrivateSessionBus::~PrivateSessionBus()
{
    // The environment_ members are destroyed after this body, so the variables are restored only
    // after the bus is down.
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
}

std::string PrivateSessionBus::address() const
{
    const gchar* address = g_test_dbus_get_bus_address(bus_);
    return address ? address : "";
}

// ---- FakeDBusService --------------------------------------------------------------------------------------

namespace {

void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    // `data` is the element of objects_ passed at registration, so objects_ must not be changed
    // while the loop runs.
    const auto* object = static_cast<const FakeDBusObject*>(data);
    if (!object->on_call) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "this stand-in has no methods");
        return;
    }
    // The handler gets the invocation and must return a reply or an error on it itself.
    object->on_call({sender ? sender : "", method, parameters, invocation});
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
    GError** error, gpointer data)
{
    const auto* object = static_cast<const FakeDBusObject*>(data);
    // A null value, from a missing on_get or an unknown property, needs a set error, which GDBus
    // sends back to the caller.
    GVariant* value = object->on_get ? object->on_get(property) : nullptr;
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
}

// There is no set-property handler.
const GDBusInterfaceVTable VTABLE {on_method_call, on_get_property, nullptr, {}};

} // namespace

FakeDBusService::FakeDBusService(std::string bus_address)
    : address_(std::move(bus_address))
{
}

FakeDBusService::~FakeDBusService()
{
    // A service that never served has no context or loop to release.
    if (!thread_.joinable())
        return;
    // Queued on the service's context, so that a loop that has not started yet still sees it.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // After the loop quits, run unregisters the objects and drops the connection. Only then are
    // the loop and context freed.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool FakeDBusService::serve(const std::string& name, std::vector<FakeDBusObject> objects)
{
    // A second serve() on a running service is refused.
    if (thread_.joinable())
        return false;
    objects_ = std::move(objects);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    auto in_place = ready.get_future();
    // Capturing `ready` by reference works because serve blocks on its future below, and run sets
    // it exactly once before it enters the loop.
    thread_ = std::thread([this, name, &ready] { run(name, [&](bool ok) { ready.set_value(ok); }); });
    // On false the thread keeps running its loop until the destructor quits it.
    return in_place.get();
}

void FakeDBusService::run(const std::string& name, std::function<void(bool)> ready)
{
    // Registered with this context as the thread's default, the objects' calls are dispatched here.
    g_main_context_push_thread_default(context_);
    connection_ = connect_to_bus(address_);
    std::vector<guint> registrations;
    bool ok = connection_ != nullptr;
    // Registration stops at the first failure. Ids are kept so they can be unregistered once the
    // loop ends.
    for (const auto& object : objects_) {
        if (!ok)
            break;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.interface_xml.c_str(), nullptr);
        // A node with no interface, or XML that fails to parse, gives id 0, which counts as
        // failure.
        const guint id = node && node->interfaces && node->interfaces[0]
            ? g_dbus_connection_register_object(connection_.get(), object.path.c_str(), node->interfaces[0],
                &VTABLE, const_cast<FakeDBusObject*>(&object), nullptr, nullptr)
            : 0;
        if (node)
            g_dbus_node_info_unref(node);
        ok = id > 0;
        registrations.push_back(id);
    }
    if (ok) {
        constexpr guint32 DO_NOT_QUEUE = 4;
        constexpr guint32 PRIMARY_OWNER = 1;
        // With the do-not-queue flag the request fails at once if another connection owns the
        // name, instead of waiting in line.
        GVariant* reply = g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus",
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name.c_str(), DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(WAIT_LIMIT.count()), nullptr, nullptr);
        guint32 answer = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        // A failed call leaves answer at 0, so it counts as failure, like any reply other than
        // primary owner.
        ok = answer == PRIMARY_OWNER;
    }
    ready(ok);
    // Calls to the objects are dispatched here until the destructor's quit arrives.
    g_main_loop_run(loop_);
    for (guint id : registrations)
        if (id > 0)
            g_dbus_connection_unregister_object(connection_.get(), id);
    connection_.reset();
    g_main_context_pop_thread_default(context_);
}

} // namespace kestrimond::testing
