#include "platform/linux/window_activation.hpp"

#include <gtest/gtest.h>

namespace kestrimond {
namespace {

TEST(StartupIdTime, IsTheNumberAfterTheLastTimeMarker)
{
    struct Case {
        std::string_view id;
        std::uint32_t time;
    };
    const Case cases[] {
        {"openbox-1234-host-xterm-0_TIME98765", 98765}, {"_TIME5", 5}, {"a_TIME1_TIME2", 2},
        {"wayland-token-without-time", 0}, {"host_TIME", 0}, {"host_TIME12x", 0}, {"host_TIME-3", 0},
        {"host_TIME99999999999", 0}, // beyond 32 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(startup_id_time(c.id), c.time) << c.id;
}

} // namespace
} // namespace kestrimond
