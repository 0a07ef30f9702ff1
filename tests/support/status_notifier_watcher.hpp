#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "support/fake_dbus.hpp"

namespace kestrimond::testing {

// A StatusNotifier watcher on the session bus, served on a connection and a thread of its own, as a desktop's
// panel would run it. It records the items that register.
class FakeStatusNotifierWatcher {
public:
    // Exports the watcher and takes its name; true once both are in place.
    bool serve()
    {
        return service_.serve("org.kde.StatusNotifierWatcher",
            {{.path = "/StatusNotifierWatcher",
                .interface_xml = INTERFACE_XML,
                .on_call = [this](const FakeDBusCall& call) { answer(call); },
                .on_get = [](const std::string& property) -> GVariant* {
                    if (property == "IsStatusNotifierHostRegistered")
                        return g_variant_new_boolean(TRUE);
                    if (property == "ProtocolVersion")
                        return g_variant_new_int32(0);
                    return g_variant_new_strv(nullptr, 0);
                }}});
    }

    // (bus name, object path) of each registered item.
    std::vector<std::pair<std::string, std::string>> items()
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    GDBusConnection* connection() const { return service_.connection(); }

private:
    static constexpr const char* INTERFACE_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

    void answer(const FakeDBusCall& call)
    {
        if (call.method == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(call.parameters, "(&s)", &service);
            // An item names itself by its object path (on the caller's bus name) or by a bus name.
            std::string path = service;
            std::string name = call.sender;
            if (!path.starts_with('/')) {
                name = path;
                path = "/StatusNotifierItem";
            }
            std::lock_guard lock(mutex_);
            items_.emplace_back(name, path);
        }
        g_dbus_method_invocation_return_value(call.invocation, nullptr);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> items_;
    FakeDBusService service_ {session_bus_address()};
};

} // namespace kestrimond::testing
