/*
 * Finds the session bus's address in the environment or in the user's private runtime folder, and
 * opens a connection only where such an address exists, so GDBus never gets the chance to
 * autolaunch a bus. take_error turns a GError into text and frees it. connect_session_bus opens a
 * connection of its own at the found address. shared_session_bus makes the same check, then asks
 * GDBus for the process-wide connection. Both report failure through `error_text` with the same
 * prefix.
 */
#include "platform/linux/system_glib.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/linux/runtime_folder.hpp"

namespace kestrimond {

namespace {

// The reason given by both connection functions when session_bus_address() finds nothing.
constexpr const char* no_bus = "no session bus address, and no bus in a private runtime folder";

} // namespace

std::string take_error(GError* error)
{
    // Ownership is taken first, so the error is freed on return whichever branch runs; a null
    // error gives "unknown error".
    const GErrorPtr owned(error);
    return owned ? owned->message : "unknown error";
}

std::optional<std::string> session_bus_address()
{
    // An empty variable counts as unset, so the search goes on to the runtime folder.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && address[0] != '\0')
        return std::string(address);
    // Only a runtime folder that is_own_private_folder accepts is searched for the "bus" socket.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_own_private_folder(runtime)) {
        // The error_code overload turns a filesystem failure into "not found" instead of an
        // exception.
        std::error_code error;
        auto socket = std::filesystem::path(runtime) / "bus";
        if (std::filesystem::exists(socket, error))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

GObjectPtr<GDBusConnection> connect_session_bus(std::string& error_text)
{
    const auto address = session_bus_address();
    if (!address) {
        error_text = fmt::format("Cannot reach the session bus: {}", no_bus);
        return nullptr;
    }
    GError* error = nullptr;
    // AUTHENTICATION_CLIENT plus MESSAGE_BUS_CONNECTION makes GDBus authenticate as a client and
    // register with the bus, as a bus connection needs.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(address->c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    // On failure GDBus has filled `error`, which take_error reads and frees.
    if (!bus)
        error_text = fmt::format("Cannot reach the session bus: {}", take_error(error));
    return bus;
}

GObjectPtr<GDBusConnection> shared_session_bus(std::string& error_text)
{
    // GDBus finds the same address where session_bus_address() finds one; where it finds none, GDBus is
    // not asked, as it would start a bus.
    if (!session_bus_address()) {
        error_text = fmt::format("Cannot reach the session bus: {}", no_bus);
        return nullptr;
    }
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus)
        error_text = fmt::format("Cannot reach the session bus: {}", take_error(error));
    return bus;
}

} // namespace kestrimond
