// Desktop notifications without a notification daemon to reach (the daemon itself is in frame_x11_test).
#include "platform/linux/notifications.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kestrimond {
namespace {

TEST(DesktopNotification, WithoutASessionBusTheErrorTextComesBack)
{
    // A bus address that leads nowhere, set before anything connects to the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrimond-test-bus", 1);
    init_notifications("Kestrimond Agent");
    const auto shown
        = show_desktop_notification("Time for a break", std::string("You have played for two hours."));
    ASSERT_FALSE(shown.has_value());
    EXPECT_FALSE(shown.error().empty());
}

TEST(DesktopNotification, RefusedBeforeInitialisation)
{
    const auto shown = show_desktop_notification("Time for a break", std::nullopt);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), "Desktop notifications are not initialised");
}

} // namespace
} // namespace kestrimond
