// End to end: the real kestrimond-agent program in a headless sway session (scripts/with-sway), against the
// development cloud on 127.0.0.1:8787, when the compositor goes away under it, as at the end of a Wayland
// session. The agent must end in order (its reason logged, exit code 0), not be ended by the toolkit. The
// session does not outlive the case, so this program holds one.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dev-cloud/dev_cloud.hpp"
#include "support/agent_process.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using testing::AgentProcess;
using testing::eventually;
using testing::run_command;
using testing::TempDataDir;

constexpr int CLOUD_PORT = 8787;

TEST(WaylandSessionEnd, TheCompositorGoingAwayEndsTheAgentInOrder)
{
    ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/with-sway";
    dev_cloud::DevCloud cloud;
    auto listening = cloud.start(CLOUD_PORT);
    ASSERT_TRUE(listening) << listening.error();
    TempDataDir data;
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {"--minimized"}, data.root() / "agent.log");
    const std::string watching
        = "The agent ends in order on SIGTERM, SIGINT, SIGHUP or the loss of the Wayland compositor";
    ASSERT_TRUE(eventually([&] { return agent.log().find(watching) != std::string::npos; })) << agent.log();

    // sway may end before it answers, so swaymsg's own result says nothing.
    run_command({"swaymsg", "exit"});
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.log();
    EXPECT_NE(
        agent.log().find("The session ends the agent: the connection to the Wayland compositor was lost"),
        std::string::npos)
        << agent.log();
}

} // namespace
} // namespace kestrimond
