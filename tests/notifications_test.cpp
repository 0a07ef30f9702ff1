// Desktop notifications without a notification daemon to reach (the daemon itself is in frame_x11_test).
#include "platform/linux/notifications.hpp"

#include <gtest/gtest.h>

#include "support/fake_dbus.hpp"

namespace kestrimond {
namespace {

TEST(DesktopNotification, WithoutASessionBusTheErrorTextComesBack)
{
    // Initialisation and the session bus connection last as long as the process: a process of its own.
    testing::expect_in_own_process([] {
        // A bus address that leads nowhere, set before anything connects to the session bus.
        testing::ScopedEnvironmentVariable bus(
            "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrimond-test-bus");
        init_notifications("Kestrimond Agent");
        const auto shown
            = show_desktop_notification("Time for a break", std::string("You have played for two hours."));
        ASSERT_FALSE(shown.has_value());
        EXPECT_FALSE(shown.error().empty());
    });
}

TEST(DesktopNotification, RefusedBeforeInitialisation)
{
    const auto shown = show_desktop_notification("Time for a break", std::nullopt);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), "Desktop notifications are not initialised");
}

} // namespace
} // namespace kestrimond
