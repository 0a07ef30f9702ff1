#include "lib.hpp"

#include <gtest/gtest.h>

#include "cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/notice_state.hpp"
#include "support/recording_app_handle.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/scripted_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::record_of;
using testing::RecordingAppHandle;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::ScriptedDesktop;
using testing::TempDataDir;
using testing::waiting_record;

const std::string not_paired = R"({"isPaired":false})";
const std::string paired_answer
    = R"({"isPaired":true,"parentUserId":"p1","childName":"Ada","parentName":"Grace","parentEmail":"g@x","agentToken":"tok","language":"en"})";

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        desk->set_foreground(ActiveWindow {"doc", "/usr/bin/gedit", "gedit"});
        cloud.answer("/registerAgent", {.status = 200, .body = R"({"success":true,"pairingCode":"482913"})"});
        cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
        cloud.answer("/checkPairing", {.status = 200, .body = not_paired});
    }

    void start(AgentConfig record)
    {
        config = make_shared_config(record);
        reporter = new_activity_reporter(config).value();
        monitor = new_app_monitor(config, reporter);
        spawn([this] { run_agent_engine(app, config, reporter, monitor); });
    }

    // Waits until `count` tasks sleep on the clock (the engine's loops have reached their waits).
    void settle(std::size_t count) { ASSERT_TRUE(test_clock->wait_for_sleepers(count)); }

    std::shared_ptr<ScriptedDesktop> desk = std::make_shared<ScriptedDesktop>();
    TempDataDir dir {desk};
    ScopedTestClock test_clock;
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    SharedConfig config;
    ActivityReporterPtr reporter;
    AppMonitorPtr monitor;
};

TEST_F(Engine, FirstStartRegistersWaitsAndThenMonitors)
{
    LogCapture log;
    start(new_agent_config());
    settle(1); // the pairing poll sleeps after its first check
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
    ASSERT_EQ(app->events().size(), 2u);
    EXPECT_EQ(app->events()[0].name, "pairing-code");
    EXPECT_EQ(app->events()[0].payload, "482913");
    EXPECT_EQ(app->events()[1].name, "status-update");
    EXPECT_EQ(app->events()[1].payload, "waiting_for_pairing");
    EXPECT_TRUE(log.contains("Registered with pairing code: ***13", "info"));
    EXPECT_EQ(record_of(config).pairing_code, "482913");

    test_clock->advance(4900ms);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
    test_clock->advance(100ms);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 0u);

    cloud.answer("/checkPairing", {.status = 200, .body = paired_answer});
    test_clock->advance(5s);
    settle(3); // monitor, flush loop and sync task asleep
    ASSERT_EQ(app->events().size(), 3u);
    EXPECT_EQ(app->events()[2].payload, "paired");
    EXPECT_TRUE(log.contains("Pairing complete, starting monitoring", "info"));
    EXPECT_TRUE(record_of(config).is_paired);
    EXPECT_EQ(record_of(config).agent_token, "tok");
    // The sync task's first cycle ran at once (a device sync against "/checkPairing"); the monitor reported.
    EXPECT_EQ(cloud.request_count("/checkPairing"), 4u);
    ASSERT_EQ(cloud.request_count("/reportActivity"), 1u);
    EXPECT_EQ(cloud.requests("/reportActivity")[0].json()["agentToken"], "tok");
}

TEST_F(Engine, RestartWhileWaitingAnnouncesTheStoredCode)
{
    AgentConfig stored = waiting_record();
    stored.pairing_code = "777001";
    start(stored);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 0u);
    ASSERT_EQ(app->event_names(), (std::vector<std::string> {"pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[0].payload, "777001");
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
}

TEST_F(Engine, RestartWhilePairedStartsEverythingAtOnce)
{
    dir.write("queue.json",
        R"([{"device_id":"win_q","type":"heartbeat","app_name":null,"process_name":null,"platform":"windows",)"
        R"("timestamp":"2026-01-01T00:00:00+00:00","idle_sec":null,"tz_offset":null}])");
    AgentConfig stored = paired_record();
    stored.pairing_code.reset(); // no code stored: still counts as paired
    start(stored);
    settle(3);
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(cloud.request_count("/registerAgent"), 0u);
    // The flush pass sent the restored report, the sync fetched the device data, the monitor reported.
    EXPECT_EQ(cloud.request_count("/reportActivity"), 2u);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
}

TEST_F(Engine, FailedRegistrationStillWaitsForThePairing)
{
    LogCapture log;
    cloud.answer("/registerAgent", {.status = 409});
    start(new_agent_config());
    settle(1);
    EXPECT_EQ(app->event_names(), (std::vector<std::string> {"status-update"}));
    EXPECT_TRUE(log.contains(
        "Failed to register agent: Device is still paired. Ask a parent to approve unpairing first.",
        "error"));
    test_clock->advance(5s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);
}

// Lines of the given level whose message begins with `prefix`.
std::size_t lines_starting(const LogCapture& log, std::string_view level, std::string_view prefix)
{
    std::size_t count = 0;
    for (const auto& line : log.lines())
        if (line.level == level && line.message.starts_with(prefix))
            ++count;
    return count;
}

// A first start before the network is up: the registration fails, and the pairing wait tries it again
// every 30 s (on its 5 s ticks) until a code is stored, which is then announced as at a first start.
TEST_F(Engine, RegistrationThatFailedOfflineIsRetriedEveryThirtySeconds)
{
    LogCapture log;
    const std::string failed = "Failed to register agent: Failed to register agent: ";
    // Connections are refused on the port of a fake cloud that has been stopped.
    FakeCloud gone;
    set_cloud_base(gone.base_url());
    gone.stop();
    start(new_agent_config());
    settle(1);
    EXPECT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
    EXPECT_EQ(lines_starting(log, "error", failed), 1u);

    test_clock->advance(25s);
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed), 0u);
    test_clock->advance(5s); // 30 s after the first attempt
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed), 1u);
    test_clock->advance(25s);
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed), 1u);
    EXPECT_FALSE(record_of(config).pairing_code);

    // The network is up: the next retry, 30 s after the last one, registers and announces the code.
    set_cloud_base(cloud.base_url());
    test_clock->advance(5s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_EQ(record_of(config).pairing_code, "482913");
    ASSERT_EQ(
        app->event_names(), (std::vector<std::string> {"status-update", "pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[1].payload, "482913");
    EXPECT_EQ(app->events()[2].payload, "waiting_for_pairing");
    EXPECT_TRUE(log.contains("Registered with pairing code: ***13", "info"));
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u); // the same tick still checks the pairing

    // With a code stored nothing registers again; the wait goes on and ends with the pairing.
    test_clock->advance(60s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    cloud.answer("/checkPairing", {.status = 200, .body = paired_answer});
    test_clock->advance(5s);
    settle(3);
    ASSERT_EQ(app->events().size(), 4u);
    EXPECT_EQ(app->events().back().payload, "paired");
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
}

// A code that the page's own registration stored meanwhile stops the retries.
TEST_F(Engine, CodeStoredByThePageStopsTheRetries)
{
    cloud.answer("/registerAgent", {.status = 503, .body = "later"});
    start(new_agent_config());
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);
    config->lock()->pairing_code = "PAGE01";
    test_clock->advance(120s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);
    EXPECT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
}

class SyncTask : public Engine {
protected:
    void run(AgentConfig stored)
    {
        config = make_shared_config(stored);
        spawn([this] { run_sync_task(app, config); });
        settle(1);
    }
};

TEST_F(SyncTask, UnpairedAndStillWaiting)
{
    run(new_agent_config());
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u); // the pairing check; no device sync while unpaired
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app->tray_menus().size(), 1u);
    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);
    EXPECT_EQ(app->tray_menus().size(), 2u);
}

TEST_F(SyncTask, PairedByTheCheckThenSyncedInTheSameCycle)
{
    cloud.answer("/checkPairing", {.status = 200, .body = paired_answer});
    run(new_agent_config());
    ASSERT_EQ(app->event_names(), (std::vector<std::string> {"status-update"}));
    EXPECT_EQ(app->events()[0].payload, "paired");
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);
    const auto menus = app->tray_menus();
    ASSERT_FALSE(menus.empty());
    ASSERT_EQ(menus.back().size(), 6u);
    EXPECT_EQ(menus.back()[0].label, "Status: Connected (Ada)");
}

TEST_F(SyncTask, PendingDecisionIsAskedEveryCycleAndFailuresOnlyLogged)
{
    LogCapture log;
    AgentConfig stored = paired_record();
    stored.pending_action_id = "act-1";
    stored.pending_action_type = "pause";
    cloud.answer("/checkActionStatus", {.status = 502, .body = "gateway"});
    run(stored);
    EXPECT_TRUE(
        log.contains("Pending action check failed: Check action failed (502 Bad Gateway): gateway", "debug"));
    EXPECT_EQ(record_of(config).pending_action_id, "act-1");
    cloud.answer("/checkActionStatus", {.status = 200, .body = R"({"status":"approved"})"});
    test_clock->advance(30s);
    settle(1);
    EXPECT_TRUE(record_of(config).is_paused);
    EXPECT_FALSE(record_of(config).pending_action_id);
    const auto menus = app->tray_menus();
    ASSERT_FALSE(menus.empty());
    ASSERT_EQ(menus.back().size(), 6u);
    EXPECT_EQ(menus.back()[3].label, "Resume Monitoring");
}

} // namespace
} // namespace kestrimond

namespace kestrimond {
namespace {

// setup_app hands the notice module its application handle, which a process keeps once set.
class Setup : public Engine {
protected:
    testing::ScopedNoticeState notice_state;

    std::expected<AppState, std::string> setup(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "/usr/bin/kestrimond-agent");
        return setup_app(app, arguments);
    }
};

TEST_F(Setup, ApprovedQuitEndsStartUpBeforeAnythingElse)
{
    LogCapture log;
    AgentConfig stored = new_agent_config();
    stored.quit_approved = true;
    save_config(stored);
    auto result = setup({});
    EXPECT_FALSE(result);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_TRUE(log.contains("Agent was quit by parental approval, exiting.", "info"));
    EXPECT_TRUE(app->window_ops().empty());
    EXPECT_TRUE(app->tray_menus().empty());
    EXPECT_FALSE(*app->autostart_state);
}

TEST_F(Setup, EnablesAutostartOnceAndShowsTheWindow)
{
    LogCapture log;
    auto result = setup({});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(log.contains("Autostart enabled", "info"));
    EXPECT_EQ(app->window_ops(), std::vector<std::string> {"show"});
    EXPECT_EQ(app->tray_menus().size(), 1u);
    EXPECT_FALSE(app->exit_code());
}

TEST_F(Setup, AutostartStates)
{
    struct Case {
        std::expected<bool, std::string> state;
        bool fail_enable;
        std::string line; // empty: no line about autostart
    };
    const std::vector<Case> cases {
        {true, false, ""},
        {false, false, "Autostart enabled"},
        {std::unexpected(std::string("query failed")), false, "Autostart enabled"},
        {false, true, "Failed to enable autostart: autostart folder not writable"},
    };
    for (const auto& c : cases) {
        app = std::make_shared<RecordingAppHandle>();
        app->autostart_state = c.state;
        app->fail_autostart_enable = c.fail_enable;
        LogCapture log;
        ASSERT_TRUE(setup({}));
        bool mentioned = false;
        for (const auto& line : log.lines())
            mentioned = mentioned || line.message.find("utostart") != std::string::npos;
        if (c.line.empty())
            EXPECT_FALSE(mentioned);
        else
            EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST_F(Setup, MinimizedIsMatchedAsAWholeCaseSensitiveArgument)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string op;
    };
    const std::vector<Case> cases {
        {{"--minimized"}, "hide"},
        {{"--other", "--minimized"}, "hide"},
        {{"--MINIMIZED"}, "show"},
        {{"--minimized=1"}, "show"},
        {{"-minimized"}, "show"},
        {{}, "show"},
    };
    for (const auto& c : cases) {
        app = std::make_shared<RecordingAppHandle>();
        ASSERT_TRUE(setup(c.arguments));
        EXPECT_EQ(app->window_ops(), std::vector<std::string> {c.op})
            << ::testing::PrintToString(c.arguments);
    }
}

TEST_F(Setup, MissingTrayIconEndsStartUp)
{
    app->tray_exists = false;
    auto result = setup({});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("application configuration"), std::string::npos);
    EXPECT_TRUE(app->window_ops().empty());
}

TEST_F(Setup, WindowEventsAndSecondInstance)
{
    EXPECT_TRUE(on_main_window_close_requested(*app));
    on_second_instance(*app);
    EXPECT_EQ(app->window_ops(), (std::vector<std::string> {"hide", "show", "unminimize", "focus"}));
    app->window_exists = false;
    on_second_instance(*app);
    EXPECT_EQ(app->window_ops().size(), 4u);
}

} // namespace
} // namespace kestrimond
