#include "lib.hpp"

#include <gtest/gtest.h>

#include "cloud.hpp"
#include "commands.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/notice_state.hpp"
#include "support/recording_app_handle.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"
#include "tray.hpp"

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
using testing::ScriptedSession;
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

    std::shared_ptr<ScriptedSession> desk = std::make_shared<ScriptedSession>();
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

// A code stored by an earlier run may be one that the cloud has forgotten: every start while unpaired
// registers once and announces the code of this run, which page loads in the same process are answered.
TEST_F(Engine, RestartWhileWaitingReplacesTheStoredCodeOnce)
{
    AgentConfig stored = waiting_record();
    stored.pairing_code = "777001";
    start(stored);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    ASSERT_EQ(app->event_names(), (std::vector<std::string> {"pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[0].payload, "482913");
    EXPECT_EQ(record_of(config).pairing_code, "482913");
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);

    for (int page_load = 0; page_load < 2; ++page_load) {
        auto code = register_agent(config);
        ASSERT_TRUE(code) << code.error();
        EXPECT_EQ(*code, "482913");
    }
    // Neither the page loads nor the pairing wait's ticks registered again.
    test_clock->advance(60s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 13u);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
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

const std::string failed_to_register = "Failed to register agent: ";

// A registration failure is logged with its phrase once, also when the error (a transport failure)
// already begins with it.
void expect_phrase_once(const LogCapture& log)
{
    for (const auto& line : log.lines())
        EXPECT_EQ(line.message.find(failed_to_register + failed_to_register), std::string::npos)
            << line.message;
}

// A first start before the network is up: the registration fails, and the pairing wait tries it again
// every 30 s (on its 5 s ticks) until a code is stored, which is then announced as at a first start.
TEST_F(Engine, RegistrationThatFailedOfflineIsRetriedEveryThirtySeconds)
{
    LogCapture log;
    // Connections are refused on the port of a fake cloud that has been stopped.
    FakeCloud gone;
    set_cloud_base(gone.base_url());
    gone.stop();
    start(new_agent_config());
    settle(1);
    EXPECT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
    EXPECT_EQ(lines_starting(log, "error", failed_to_register), 1u);

    test_clock->advance(25s);
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed_to_register), 0u);
    test_clock->advance(5s); // 30 s after the first attempt
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed_to_register), 1u);
    test_clock->advance(25s);
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed_to_register), 1u);
    EXPECT_FALSE(record_of(config).pairing_code);
    expect_phrase_once(log);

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

    // With a code of this run nothing registers again; the wait goes on and ends with the pairing.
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

// Offline at a start with a code of an earlier run: that code is shown (announced) until the retry obtains
// one of this run, which replaces it.
TEST_F(Engine, StartOfflineAnnouncesTheStoredCodeUntilTheRetryReplacesIt)
{
    LogCapture log;
    FakeCloud gone;
    set_cloud_base(gone.base_url());
    gone.stop();
    AgentConfig stored = waiting_record();
    stored.pairing_code = "777001";
    start(stored);
    settle(1);
    ASSERT_EQ(app->event_names(), (std::vector<std::string> {"pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[0].payload, "777001");
    EXPECT_EQ(lines_starting(log, "error", failed_to_register), 1u);

    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(lines_starting(log, "warn", failed_to_register), 1u);
    EXPECT_EQ(record_of(config).pairing_code, "777001");
    expect_phrase_once(log);

    set_cloud_base(cloud.base_url());
    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_EQ(record_of(config).pairing_code, "482913");
    ASSERT_EQ(app->event_names(),
        (std::vector<std::string> {"pairing-code", "status-update", "pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[2].payload, "482913");

    test_clock->advance(60s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
}

// A code that the page's own registration obtained meanwhile stops the retries.
TEST_F(Engine, CodeObtainedByThePageStopsTheRetries)
{
    cloud.answer("/registerAgent", {.status = 503, .body = "later"});
    start(new_agent_config());
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);
    cloud.answer("/registerAgent", {.status = 200, .body = R"({"success":true,"pairingCode":"PAGE01"})"});
    auto code = register_agent(config);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "PAGE01");
    test_clock->advance(120s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 3u);
    EXPECT_EQ(record_of(config).pairing_code, "PAGE01");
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
    LogCapture log;
    run(new_agent_config());
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u); // the pairing check; no device sync while unpaired
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app->tray_menus().size(), 1u);
    test_clock->advance(30s);
    settle(1);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);
    EXPECT_EQ(app->tray_menus().size(), 2u);
    // Each cycle ends with a debug line, which tells from outside when the next one is 30 s away.
    EXPECT_EQ(log.count("Sync cycle done"), 2u);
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

// The approval poll on its own, without a window or a page: the process's one poller of a pending request.
class ApprovalPoll : public Engine {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        cloud.answer(
            "/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"act-7"})"});
        cloud.answer("/checkActionStatus", {.status = 200, .body = R"({"status":"pending"})"});
    }

    void run(AgentConfig stored)
    {
        config = make_shared_config(stored);
        spawn_long_running([app = app, config = config] { run_approval_poll(app, config); });
        settle(1);
    }

    void decide(const std::string& status)
    {
        cloud.answer(
            "/checkActionStatus", {.status = 200, .body = nlohmann::json {{"status", status}}.dump()});
    }

    // Lets the clock run to the next 5 s tick, which has been handled once the poll sleeps again.
    void tick()
    {
        test_clock->advance(5s);
        settle(1);
    }
};

TEST_F(ApprovalPoll, NothingIsAskedWhileNothingIsPending)
{
    run(paired_record());
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(cloud.requests().size(), 0u);
    // The ticks did run: a request stored now is asked about at the next one.
    config->lock()->pending_action_id = "act-1";
    tick();
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 1u);
}

TEST_F(ApprovalPoll, OneQueryPerTickForTheNewestOfTwoRequests)
{
    LogCapture log;
    run(paired_record());
    cloud.answer_sequence("/requestAgentAction",
        {{.status = 200, .body = R"({"success":true,"actionId":"act-1"})"},
            {.status = 200, .body = R"({"success":true,"actionId":"act-2"})"}});
    ASSERT_TRUE(toggle_pause(app, config));
    ASSERT_TRUE(toggle_pause(app, config));
    tick();
    ASSERT_EQ(cloud.request_count("/checkActionStatus"), 1u);
    EXPECT_EQ(cloud.requests("/checkActionStatus")[0].json()["actionId"], "act-2");
    tick();
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 2u);
    EXPECT_EQ(record_of(config).pending_action_id, "act-2");

    // A failing query is a debug line; the request stays and the next tick asks again.
    cloud.answer("/checkActionStatus", {.status = 502, .body = "gateway"});
    tick();
    EXPECT_TRUE(
        log.contains("Pending action check failed: Check action failed (502 Bad Gateway): gateway", "debug"));
    EXPECT_EQ(record_of(config).pending_action_id, "act-2");
    decide("approved");
    tick();
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 4u);
    EXPECT_TRUE(record_of(config).is_paused);
    EXPECT_TRUE(log.contains("The approval poll applied the parent's decision: "
                             R"({"actionType":"pause","isPaused":true,"status":"approved"})",
        "debug"));
}

// Who stored the request, and what the parent decided.
struct PollCase {
    std::string name;
    // Stores the request the way its caller does; none: the record holds it from an earlier run.
    std::function<void(const AppHandlePtr&, const SharedConfig&)> request;
    std::string type;
    std::string decision;
};

// The page's three requests, each through its command.
void page_pause(const AppHandlePtr& app, const SharedConfig& config)
{
    ASSERT_TRUE(toggle_pause(app, config));
}

void page_unpair(const AppHandlePtr& app, const SharedConfig& config)
{
    ASSERT_TRUE(reset_pairing(app, config));
}

void page_quit(const AppHandlePtr& app, const SharedConfig& config)
{
    ASSERT_TRUE(request_quit(app, config));
}

void PrintTo(const PollCase& c, std::ostream* out)
{
    *out << c.name;
}

class ApprovalPollDecides : public ApprovalPoll, public ::testing::WithParamInterface<PollCase> { };

// Whoever stored it, a request is decided within one 5 s tick, with no page asking.
TEST_P(ApprovalPollDecides, WithinOneTick)
{
    const PollCase& c = GetParam();
    decide(c.decision);
    AgentConfig stored = paired_record();
    if (!c.request) {
        stored.pending_action_id = "act-7";
        stored.pending_action_type = c.type;
    }
    run(stored);
    if (c.request) {
        EXPECT_EQ(cloud.request_count("/checkActionStatus"), 0u);
        c.request(app, config);
        ASSERT_EQ(record_of(config).pending_action_type, c.type);
        test_clock->advance(4999ms);
        settle(1);
        EXPECT_EQ(cloud.request_count("/checkActionStatus"), 0u);
        test_clock->advance(1ms);
        settle(1);
    }
    // A request of an earlier run is asked about at the poll's first tick, at once.
    ASSERT_EQ(cloud.request_count("/checkActionStatus"), 1u);
    EXPECT_EQ(cloud.requests("/checkActionStatus")[0].json()["actionId"], "act-7");

    const AgentConfig after = record_of(config);
    EXPECT_FALSE(after.pending_action_id);
    const auto events = app->events();
    const auto menus = app->tray_menus();
    if (c.decision == "denied") {
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "status-update");
        EXPECT_EQ(events.back().payload, "denied");
        EXPECT_TRUE(after.is_paired);
        EXPECT_FALSE(after.is_paused);
        EXPECT_FALSE(app->exit_code());
    } else if (c.type == "pause") {
        EXPECT_TRUE(after.is_paused);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "status-update");
        EXPECT_EQ(events.back().payload, "paused");
        ASSERT_FALSE(menus.empty());
        EXPECT_EQ(menus.back()[3].label, "Resume Monitoring");
    } else if (c.type == "unpair") {
        EXPECT_FALSE(after.is_paired);
        EXPECT_EQ(after.pairing_code, "482913");
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2].name, "pairing-code");
        EXPECT_EQ(events[events.size() - 2].payload, "482913");
        EXPECT_EQ(events.back().name, "status-update");
        EXPECT_EQ(events.back().payload, "waiting_for_pairing");
        ASSERT_FALSE(menus.empty());
        EXPECT_EQ(menus.back()[0].label, "Status: Not paired");
    } else {
        EXPECT_EQ(app->exit_code(), 0);
        EXPECT_TRUE(after.quit_approved);
        EXPECT_EQ(cloud.requests("/reportActivity").at(0).json()["type"], "disconnect");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApprovalPollDecides,
    ::testing::Values(PollCase {"PauseAskedByThePage", page_pause, "pause", "approved"},
        PollCase {"UnpairAskedByThePage", page_unpair, "unpair", "approved"},
        PollCase {"QuitAskedByThePage", page_quit, "quit", "approved"},
        PollCase {"PauseAskedFromTheTray", tray_toggle_pause, "pause", "approved"},
        PollCase {"QuitAskedFromTheTray", tray_quit, "quit", "approved"},
        PollCase {"PauseDeniedAskedFromTheTray", tray_toggle_pause, "pause", "denied"},
        PollCase {"PauseOfAnEarlierRun", nullptr, "pause", "approved"},
        PollCase {"UnpairOfAnEarlierRun", nullptr, "unpair", "approved"},
        PollCase {"QuitDeniedOfAnEarlierRun", nullptr, "quit", "denied"}),
    [](const auto& info) { return info.param.name; });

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

// setup_app starts the process's one approval poll: a request made after the start is asked about at the
// next 5 s tick, once, while the sync task's next cycle is still 25 s away.
TEST_F(Setup, StartsOneApprovalPoll)
{
    save_config(paired_record());
    auto state = setup({"--minimized"});
    ASSERT_TRUE(state) << state.error();
    // The update check, the monitor, the flush loop, the sync task and the approval poll.
    settle(5);
    cloud.answer("/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"act-1"})"});
    cloud.answer("/checkActionStatus", {.status = 200, .body = R"({"status":"pending"})"});
    ASSERT_TRUE(toggle_pause(app, state->config));
    ASSERT_TRUE(toggle_pause(app, state->config));
    test_clock->advance(5s);
    settle(5);
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 1u);
    test_clock->advance(5s);
    settle(5);
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 2u);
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
