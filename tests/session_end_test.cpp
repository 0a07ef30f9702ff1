#include "platform/linux/session_end.hpp"

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace kestrimond {
namespace {

using testing::eventually_pumping;

// The watch is process-wide and takes the first end only, so this program holds this one case.
TEST(SessionEnd, ATerminationSignalEndsTheAgentOnceOnTheMainThread)
{
    std::vector<std::string> ends;
    std::thread::id ended_on;
    watch_session_end([&](const std::string& why) {
        ends.push_back(why);
        ended_on = std::this_thread::get_id();
    });

    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(eventually_pumping([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector<std::string> {"SIGTERM received"});
    EXPECT_EQ(ended_on, std::this_thread::get_id());

    // A later signal finds the end under way and is ignored. A watch of the test's own on the same signal is
    // dispatched in the same turn of the loop, so once it has run the agent's would have too.
    bool seen = false;
    g_unix_signal_add(
        SIGHUP,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &seen);
    ASSERT_EQ(raise(SIGHUP), 0);
    ASSERT_TRUE(eventually_pumping([&] { return seen; }));
    EXPECT_EQ(ends.size(), 1u);
}

} // namespace
} // namespace kestrimond
