#include "tray.hpp"

#include <set>

#include <gtest/gtest.h>

#include "cloud.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"

namespace kestrimond {
namespace {

using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::record_of;
using testing::RecordingAppHandle;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::TempDataDir;
using testing::waiting_record;

TEST(TrayMenu, HasSixItemsInOrder)
{
    TrayMenu menu = build_tray_menu(paired_record());
    const TrayMenu expected {
        {"status", "Status: Connected (Ada)", false},
        {"separator1", "───────────", false},
        {"show", "Show Window", true},
        {"toggle_pause", "Pause Monitoring", true},
        {"separator2", "───────────", false},
        {"quit", "Quit", true},
    };
    ASSERT_EQ(menu, expected);
    EXPECT_EQ(menu[1].label.size(), 33u);
}

TEST(TrayMenu, LabelsFollowTheRecord)
{
    // Each case is the paired or the waiting record with its language, pause and child's name.
    enum class Pairing { paired, waiting };
    enum class Monitoring { running, paused };
    struct Case {
        Pairing pairing;
        std::string language;
        Monitoring monitoring;
        std::optional<std::string> child;
        std::string status, toggle;
        bool toggle_enabled;
    };
    using enum Pairing;
    using enum Monitoring;
    const std::vector<Case> cases {
        {paired, "en", running, std::nullopt, "Status: Connected (?)", "Pause Monitoring", true},
        {paired, "en", running, "", "Status: Connected ()", "Pause Monitoring", true},
        {waiting, "en", paused, "Ada", "Status: Not paired", "Resume Monitoring", false},
        {waiting, "pt-BR", running, {}, "Status: Not paired", "Pause Monitoring", false},
        {waiting, "EN", running, {}, "Status: Not paired", "Pause Monitoring", false},
        {waiting, "", running, {}, "Status: Not paired", "Pause Monitoring", false},
        {paired, "no", paused, "Ola", "Status: Tilkoblet (Ola)", "Gjenoppta overvåking", true},
        {waiting, "fr", running, {}, "État : Non jumelé", "Mettre en pause", false},
        {paired, "zh", running, "小明", "状态：已连接 (小明)", "暂停监控", true},
        {paired, "de", paused, "Lea", "Status: Verbunden (Lea)", "Überwachung fortsetzen", true},
    };
    for (const auto& c : cases) {
        AgentConfig record = c.pairing == paired ? paired_record() : waiting_record();
        record.language = c.language;
        record.is_paused = c.monitoring == paused;
        record.child_name = c.child;
        TrayMenu menu = build_tray_menu(record);
        ASSERT_EQ(menu.size(), 6u);
        EXPECT_EQ(menu[0].label, c.status);
        EXPECT_EQ(menu[3].label, c.toggle);
        EXPECT_EQ(menu[3].enabled, c.toggle_enabled) << c.status;
    }
}

TEST(TrayLabels, EveryLanguageHasItsRow)
{
    std::set<std::string_view> languages;
    for (const auto& row : TRAY_LABELS) {
        languages.insert(row.language);
        for (auto text : {row.connected, row.not_paired, row.show, row.pause, row.resume, row.quit})
            EXPECT_FALSE(text.empty()) << row.language;
    }
    EXPECT_EQ(languages.size(), 15u);
}

TEST(TrayIcon, OnlyLeftClicksBringTheWindowForward)
{
    using Button = TrayPointerEvent::Button;
    using Kind = TrayPointerEvent::Kind;
    RecordingAppHandle app;
    on_tray_icon_event(app, {Button::Left, Kind::Press});
    on_tray_icon_event(app, {Button::Left, Kind::Release});
    EXPECT_EQ(app.window_ops(), (std::vector<std::string> {"show", "focus", "show", "focus"}));
    for (auto event :
        {TrayPointerEvent {Button::Right, Kind::Press}, TrayPointerEvent {Button::Middle, Kind::Release},
            TrayPointerEvent {Button::Left, Kind::DoubleClick}, TrayPointerEvent {Button::Left, Kind::Enter},
            TrayPointerEvent {Button::Left, Kind::Move}, TrayPointerEvent {Button::Left, Kind::Leave}})
        on_tray_icon_event(app, event);
    EXPECT_EQ(app.window_ops().size(), 4u);
}

class TrayTasks : public ::testing::Test {
protected:
    TempDataDir dir;
    ScopedTestClock test_clock;
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    SharedConfig config = make_shared_config(paired_record());
};

TEST_F(TrayTasks, SetupUsesTheRecordOrAFreshOneWhenBusy)
{
    ASSERT_TRUE(setup_tray(*app, config));
    {
        const auto menus = app->tray_menus();
        ASSERT_FALSE(menus.empty());
        ASSERT_EQ(menus.back().size(), 6u);
        EXPECT_EQ(menus.back()[0].label, "Status: Connected (Ada)");
    }
    {
        auto held = config->lock();
        ASSERT_TRUE(setup_tray(*app, config));
    }
    const auto menus = app->tray_menus();
    ASSERT_FALSE(menus.empty());
    ASSERT_EQ(menus.back().size(), 6u);
    EXPECT_EQ(menus.back()[0].label, "Status: Not paired");
    app->tray_exists = false;
    auto missing = setup_tray(*app, config);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("application configuration"), std::string::npos);
}

TEST_F(TrayTasks, PauseWhilePairedAsksTheParentAndOpensTheWaitingCard)
{
    LogCapture log;
    cloud.answer("/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"p-9"})"});
    tray_toggle_pause(app, config);
    EXPECT_FALSE(record_of(config).is_paused);
    EXPECT_EQ(record_of(config).pending_action_id, "p-9");
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, "action-pending");
    EXPECT_EQ(app->events()[0].payload.dump(), R"({"actionId":"p-9","actionType":"pause"})");
    EXPECT_TRUE(log.contains("Pause approval requested: p-9", "info"));
}

TEST_F(TrayTasks, ResumeAndPauseWhileUnpairedNeedNoApproval)
{
    LogCapture log;
    {
        auto guard = config->lock();
        guard->is_paused = true;
    }
    tray_toggle_pause(app, config);
    EXPECT_FALSE(record_of(config).is_paused);
    EXPECT_TRUE(log.contains("Monitoring resumed", "info"));
    {
        auto guard = config->lock();
        guard->is_paired = false;
    }
    tray_toggle_pause(app, config);
    EXPECT_TRUE(record_of(config).is_paused);
    EXPECT_TRUE(log.contains("Monitoring paused", "info"));
    EXPECT_EQ(cloud.request_count("/requestAgentAction"), 0u);
    EXPECT_EQ(app->event_names(), (std::vector<std::string> {"status-update", "status-update"}));
}

TEST_F(TrayTasks, FailingApprovalRequestOnlyLogs)
{
    LogCapture log;
    cloud.answer("/requestAgentAction", {.status = 500, .body = "down"});
    tray_quit(app, config);
    tray_toggle_pause(app, config);
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->window_ops().empty());
    EXPECT_FALSE(app->exit_code());
    EXPECT_TRUE(log.contains(
        "Failed to request quit approval: Request action failed (500 Internal Server Error): down", "error"));
    EXPECT_TRUE(log.contains(
        "Failed to request pause approval: Request action failed (500 Internal Server Error): down",
        "error"));
}

TEST_F(TrayTasks, QuitWhilePairedAsksAndBringsTheWindowForward)
{
    cloud.answer("/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"q-1"})"});
    tray_quit(app, config);
    EXPECT_FALSE(app->exit_code());
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].payload.dump(), R"({"actionId":"q-1","actionType":"quit"})");
    EXPECT_EQ(app->window_ops(), (std::vector<std::string> {"show", "focus"}));
}

TEST_F(TrayTasks, QuitWhileUnpairedSignalsAndExits)
{
    {
        auto guard = config->lock();
        guard->is_paired = false;
    }
    tray_quit(app, config);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 1u);
    EXPECT_EQ(app->exit_code(), 0);
    cloud.stop();
    auto offline = std::make_shared<RecordingAppHandle>();
    tray_quit(offline, config);
    EXPECT_EQ(offline->exit_code(), 0);
}

TEST_F(TrayTasks, MenuEventsStartTheirTasks)
{
    on_tray_menu_event(app, config, "show");
    EXPECT_EQ(app->window_ops(), (std::vector<std::string> {"show", "focus"}));
    {
        auto guard = config->lock();
        guard->is_paired = false;
    }
    on_tray_menu_event(app, config, "toggle_pause");
    ASSERT_TRUE(app->wait_for_events(1));
    EXPECT_EQ(app->events()[0].payload, "paused");
    on_tray_menu_event(app, config, "status");
    on_tray_menu_event(app, config, "quit");
    EXPECT_TRUE(app->wait_for_exit());
}

} // namespace
} // namespace kestrimond
