#include "monitor.hpp"

#include <gtest/gtest.h>

#include "cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/scripted_session.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::ScriptedSession;
using testing::TempDataDir;

ActiveWindow window(std::string exe, std::string title, std::string app = {})
{
    if (app.empty())
        app = std::filesystem::path(exe).stem().string();
    return {title, exe, app};
}

// The monitor loop on a task of its own, driven tick by tick with the test clock.
class MonitorLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
        config = make_shared_config(paired_record());
        auto built = new_activity_reporter(config);
        ASSERT_TRUE(built);
        reporter = *built;
        monitor = new_app_monitor(config, reporter);
    }

    void start()
    {
        spawn([m = monitor] { run_app_monitor(m); });
        ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    }

    // Moves the clock on and waits until the loop sleeps again (its ticks are done).
    void pass(std::chrono::nanoseconds time)
    {
        test_clock->advance(time);
        ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    }

    std::vector<nlohmann::json> reports()
    {
        std::vector<nlohmann::json> out;
        for (const auto& request : cloud.requests("/reportActivity"))
            out.push_back(request.json());
        return out;
    }

    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        for (const auto& report : reports())
            out.push_back(report["type"] == "heartbeat"
                    ? "heartbeat"
                    : (report["processName"].is_null() ? "closed"
                                                       : report["processName"].get<std::string>()));
        return out;
    }

    std::shared_ptr<ScriptedSession> desk = std::make_shared<ScriptedSession>();
    TempDataDir dir {desk};
    ScopedTestClock test_clock;
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    SharedConfig config;
    ActivityReporterPtr reporter;
    AppMonitorPtr monitor;
};

TEST_F(MonitorLoop, FirstTickReportsTheForegroundApplication)
{
    LogCapture log;
    desk->set_foreground(window("/usr/bin/firefox-esr", "Ödev – 作業", "Firefox ESR"));
    desk->set_idle_seconds(12);
    desk->set_utc_offset(-210);
    start();
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "app_change");
    EXPECT_EQ(sent[0]["appName"], "Firefox ESR");
    EXPECT_EQ(sent[0]["processName"], "firefox-esr");
    EXPECT_EQ(sent[0]["platform"], "windows");
    EXPECT_EQ(sent[0]["deviceId"], paired_record().device_id);
    EXPECT_EQ(sent[0]["idleSec"], 12);
    EXPECT_EQ(sent[0]["tzOffset"], -210);
    EXPECT_FALSE(sent[0].contains("timestamp"));
    EXPECT_TRUE(log.contains("Monitor started - checking every 3 seconds", "info"));
    EXPECT_TRUE(log.contains("App changed: Firefox ESR (firefox-esr)", "info"));
    auto last = monitor->last_app->lock();
    ASSERT_TRUE(last->has_value());
    EXPECT_EQ((*last)->window_title, "Ödev – 作業");
}

TEST_F(MonitorLoop, ChangeRulesOverASequenceOfSamples)
{
    using Sample = std::expected<ActiveWindow, std::string>;
    const Sample editor = window("/usr/bin/gedit", "a.txt");
    const Sample editor_other_title = window("/usr/bin/gedit", "b.txt");
    const Sample editor_upper = window("/usr/bin/Gedit", "a.txt");
    const Sample game = window("/opt/game/game.x86_64", "Game");
    const Sample nothing = std::unexpected(std::string("no active window"));
    const Sample blank = ActiveWindow {"", "/usr/bin/x", ""};
    struct Step {
        Sample sample;
        std::vector<std::string> reports_after;
    };
    const std::vector<Step> steps {
        {editor, {"gedit"}}, {editor_other_title, {"gedit"}}, // same process, new title: nothing
        {game, {"gedit", "game.x86_64"}}, // another process
        {nothing, {"gedit", "game.x86_64", "closed"}},
        {nothing, {"gedit", "game.x86_64", "closed"}}, // still nothing: no report
        {game, {"gedit", "game.x86_64", "closed", "game.x86_64"}},
        {editor, {"gedit", "game.x86_64", "closed", "game.x86_64", "gedit"}},
        {editor_upper, {"gedit", "game.x86_64", "closed", "game.x86_64", "gedit", "Gedit"}}, // case counts
        {blank,
            {"gedit", "game.x86_64", "closed", "game.x86_64", "gedit", "Gedit",
                "closed"}}, // no name, no title
    };
    desk->set_foreground(steps[0].sample);
    start();
    EXPECT_EQ(kinds(), steps[0].reports_after);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        desk->set_foreground(steps[i].sample);
        pass(3s);
        EXPECT_EQ(kinds(), steps[i].reports_after) << "step " << i;
    }
}

TEST_F(MonitorLoop, HeartbeatAfterNinetyWholeSecondsWithoutAReport)
{
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start(); // report at t = 0
    // Ticks at 3, 6, ..., 87: the same process, fewer than 90 s since the report.
    for (int i = 0; i < 29; ++i)
        pass(3s);
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit"}));
    pass(3s); // t = 90
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "heartbeat"}));
    auto heartbeat = reports().back();
    EXPECT_TRUE(heartbeat["appName"].is_null());
    EXPECT_TRUE(heartbeat["processName"].is_null());
}

TEST_F(MonitorLoop, HeartbeatIsNotDueAtEightyNinePointNineSeconds)
{
    // The first report takes 0.1 s, so the heartbeat clock starts at 0.1 s and the tick at 90 s is only
    // 89.9 s after it.
    bool first = true;
    cloud.answer_with("/reportActivity", [&](const testing::RecordedRequest&) {
        if (std::exchange(first, false))
            test_clock->advance(100ms);
        return ScriptedAnswer {.status = 200};
    });
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    pass(89900ms); // ticks up to 90 s
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit"}));
    pass(3s); // tick at 93 s
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "heartbeat"}));
}

TEST_F(MonitorLoop, AChangeRestartsTheHeartbeatClock)
{
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    pass(81s); // tick at 81
    desk->set_foreground(window("/usr/bin/game", "g"));
    pass(3s); // change at 84
    pass(84s); // up to 168: fewer than 90 s after the change
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "game"}));
    pass(6s); // 174 >= 84 + 90
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "game", "heartbeat"}));
}

TEST_F(MonitorLoop, PausedOrUnpairedTicksDoNothing)
{
    {
        auto guard = config->lock();
        guard->is_paused = true;
    }
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    pass(600s);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(desk->foreground_queries(), 0);
    {
        auto guard = config->lock();
        guard->is_paused = false;
        guard->is_paired = false;
    }
    pass(300s);
    EXPECT_TRUE(reports().empty());
    {
        auto guard = config->lock();
        guard->is_paired = true;
    }
    pass(3s);
    // Resumed: the application is new to the monitor, and 900 s have passed: one report, a change.
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit"}));
}

TEST_F(MonitorLoop, ResumedWithTheSameApplicationSendsAHeartbeatAtOnce)
{
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    {
        auto guard = config->lock();
        guard->is_paused = true;
    }
    pass(300s);
    {
        auto guard = config->lock();
        guard->is_paused = false;
    }
    pass(3s);
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "heartbeat"}));
}

TEST_F(MonitorLoop, AFailedSendIsQueuedAndNotReportedAgain)
{
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    pass(3s);
    pass(3s);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 1u);
    auto queue = reporter->queue->lock();
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ(queue->front().process_name, "gedit");
}

TEST_F(MonitorLoop, ASlowSendDelaysTheTicksThatThenComeBackToBack)
{
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    // The next report blocks until the test moves the clock on by 15 s from inside the answer.
    cloud.answer_with("/reportActivity", [&](const testing::RecordedRequest&) {
        test_clock->advance(15s);
        return ScriptedAnswer {.status = 200};
    });
    desk->set_foreground(window("/usr/bin/game", "g"));
    int queries_before = desk->foreground_queries();
    pass(3s);
    // The tick at 3 s sent the change; the ticks due at 6..18 s followed at once, each sampling.
    EXPECT_EQ(desk->foreground_queries() - queries_before, 6);
    EXPECT_EQ(kinds(), (std::vector<std::string> {"gedit", "game"}));
}

TEST_F(MonitorLoop, StopsTakingSamplesOnceTheReporterEnds)
{
    LogCapture log;
    desk->set_foreground(window("/usr/bin/gedit", "a.txt"));
    start();
    end_reporting(*reporter);
    desk->set_foreground(window("/usr/bin/game", "g"));
    const int queries_before = desk->foreground_queries();
    test_clock->advance(3s);
    ASSERT_TRUE(
        testing::eventually([&] { return log.contains("Monitor stopped: the agent is ending", "info"); }));
    // The loop has returned: it no longer sleeps on the clock, and it asked for no sample after the end.
    EXPECT_EQ(test_clock->sleepers(), 0u);
    EXPECT_EQ(desk->foreground_queries(), queries_before);
    EXPECT_EQ(kinds(), std::vector<std::string> {"gedit"});
}

TEST(MonitorReport, TimeStampsAndOffsets)
{
    auto desk = std::make_shared<ScriptedSession>();
    TempDataDir dir(desk);
    ScopedTestClock test_clock;
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    cloud.answer("/reportActivity", {.status = 500});
    AgentConfig record = new_agent_config();
    auto config = make_shared_config(record);
    auto reporter = new_activity_reporter(config).value();
    auto monitor = new_app_monitor(config, reporter);
    test_clock->set_utc(UtcTime(std::chrono::seconds(1767225600)));
    desk->set_utc_offset(345);
    desk->set_idle_seconds(std::nullopt);
    report_heartbeat(*monitor, "win_a");
    test_clock->advance(250ms);
    report_app_closed(*monitor, "win_a");
    auto queue = reporter->queue->lock();
    ASSERT_EQ(queue->size(), 2u);
    EXPECT_EQ((*queue)[0].timestamp, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ((*queue)[1].timestamp, "2026-01-01T00:00:00.250+00:00");
    EXPECT_EQ((*queue)[0].tz_offset, 345);
    EXPECT_FALSE((*queue)[0].idle_sec);
    EXPECT_EQ((*queue)[1].type, "app_change");
    EXPECT_FALSE((*queue)[1].app_name);
}

TEST(MonitorSample, QueryFailuresAndEmptySamplesAreNoSample)
{
    auto desk = std::make_shared<ScriptedSession>();
    TempDataDir dir(desk);
    LogCapture log;
    desk->set_foreground(std::unexpected(std::string("BadWindow")));
    EXPECT_FALSE(sample_foreground_app());
    EXPECT_TRUE(log.contains("Failed to get active window: \"BadWindow\"", "debug"));
    desk->set_foreground(ActiveWindow {"", "/usr/bin/x", ""});
    EXPECT_FALSE(sample_foreground_app());
    desk->set_foreground(ActiveWindow {"Title only", "", ""});
    auto sample = sample_foreground_app();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->process_name, "");
    desk->set_foreground(ActiveWindow {"", "", "Name only"});
    sample = sample_foreground_app();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->process_name, "Name only"); // no file name: the application's name
}

TEST(MonitorSample, ProcessNameIsTheLastPathComponentAsText)
{
    auto desk = std::make_shared<ScriptedSession>();
    TempDataDir dir(desk);
    struct Case {
        std::string exe_path;
        std::string process_name;
    };
    const std::vector<Case> cases {
        {"/usr/bin/gedit", "gedit"},
        {"C:\\Program Files\\Überwachung\\Überwachung.exe", "Überwachung.exe"},
        {"C:/Games/mixed\\\xE6\xB8\xB8\xE6\x88\x8F.exe", "\xE6\xB8\xB8\xE6\x88\x8F.exe"},
        {"/opt/app\\sub/tool", "tool"},
        {"gedit", "gedit"},
        {"/usr/bin/bad\xFFname", "bad\xEF\xBF\xBDname"},
        // Nothing after the last separator: the application's name.
        {"/usr/bin/", "Editor"},
        {"C:\\Tools\\", "Editor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe_path);
        desk->set_foreground(ActiveWindow {"Title", c.exe_path, "Editor"});
        auto sample = sample_foreground_app();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->process_name, c.process_name);
    }
}

} // namespace
} // namespace kestrimond
