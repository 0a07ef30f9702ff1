// End to end: the real kestrimond-agent program on an X11 desktop (Xvfb, openbox, a session bus) against
// the development cloud, run in this process on 127.0.0.1:8787 (the address the dev build talks to). Each
// case starts the program in a temporary data folder and watches it from outside: the X server's windows,
// what the cloud received, the files in the data folder, the notification daemon. Screenshots go into the
// build folder (tests/e2e_*.png) for a person to look at.
//
// The suite needs port 8787 and the user's single-instance name for itself: it stops at once when another
// development cloud or another agent of this user is running.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

// gtest before the X11 headers, whose macro None would break it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "config.hpp"
#include "dev-cloud/dev_cloud.hpp"
#include "notices.hpp"
#include "support/agent_suite.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/process_tree.hpp"
#include "support/temp_data_dir.hpp"
#include "support/time.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::AgentSuite;
using testing::DesktopProcess;
using testing::eventually;
using testing::read_file;
using testing::Rect;
using testing::run_command;
using testing::web_processes_of;
using testing::window_process_of;

constexpr const char* WINDOW_TITLE = "Kestrimond Agent";
// The monitor samples every 3 s and the pairing wait polls every 5 s, in real time here: a report that
// follows an event is due within a few seconds. Every wait is for a condition, with the support's limit
// (a minute), which leaves room for a loaded machine.

std::filesystem::path build_folder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A picture of the whole screen, saved into the build folder; returns its path.
std::string screenshot(const std::string& name)
{
    const auto path = (build_folder() / fmt::format("e2e_{}.png", name)).string();
    run_command({"import", "-window", "root", path});
    return path;
}

// How often `piece` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// The pixels of a part of the screen, as 8-bit RGB.
std::string screen_pixels(int x, int y, int width, int height)
{
    return run_command({"import", "-window", "root", "-crop", fmt::format("{}x{}+{}+{}", width, height, x, y),
                           "+repage", "-depth", "8", "rgb:-"})
        .output;
}

// How many pixels of two pictures of the same size differ clearly in a colour; every pixel when the sizes
// differ.
std::size_t pixels_apart(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.size() % 3 != 0)
        return std::max(a.size(), b.size()) / 3 + 1;
    std::size_t apart = 0;
    for (std::size_t i = 0; i < a.size(); i += 3)
        for (std::size_t c = 0; c < 3; ++c)
            if (std::abs(
                    int(static_cast<unsigned char>(a[i + c])) - int(static_cast<unsigned char>(b[i + c])))
                > 40) {
                ++apart;
                break;
            }
    return apart;
}

// ---- Processes as /proc shows them ----------------------------------------------------------------------

// Whether a process has a library of the web engine mapped.
bool maps_web_engine(pid_t pid)
{
    return read_file(fmt::format("/proc/{}/maps", pid)).find("libwebkit2gtk") != std::string::npos;
}

// Whether a process has an OpenGL driver mapped (Mesa's, such as swrast_dri.so under Xvfb).
bool maps_gl_driver(pid_t pid)
{
    return read_file(fmt::format("/proc/{}/maps", pid)).find("_dri.so") != std::string::npos;
}

// ---- The X server as the test sees it -------------------------------------------------------------------

// The test's connection to the display, with what this suite asks of it beyond the shared queries.
class AgentScreen : public testing::XSession {
public:
    // The agent's window "main", when it exists on the X server.
    std::optional<Window> agent_window(pid_t pid)
    {
        const auto windows = windows_titled(WINDOW_TITLE, pid);
        if (windows.empty())
            return std::nullopt;
        for (Window window : windows)
            if (viewable(window))
                return window;
        return windows.front();
    }

    Rect screen()
    {
        const int number = DefaultScreen(display_);
        return {0, 0, DisplayWidth(display_, number), DisplayHeight(display_, number)};
    }

    std::optional<Window> active_window() { return cardinal(root(), "_NET_ACTIVE_WINDOW"); }

    // Watches the top-level windows (window manager frames, menus, ...) from now on.
    void watch_maps()
    {
        XSelectInput(display_, root(), SubstructureNotifyMask);
        drain_maps();
    }
    // The top-level windows mapped on the screen since the last call. Windows mapped outside the screen
    // (GTK's invisible helper windows) do not count.
    std::vector<Window> drain_maps()
    {
        XSync(display_, False);
        std::vector<Window> mapped;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == CreateNotify)
                places_[event.xcreatewindow.window] = {event.xcreatewindow.x, event.xcreatewindow.y,
                    event.xcreatewindow.width, event.xcreatewindow.height};
            else if (event.type == ConfigureNotify)
                places_[event.xconfigure.window] = {
                    event.xconfigure.x, event.xconfigure.y, event.xconfigure.width, event.xconfigure.height};
            else if (event.type == MapNotify && on_screen(event.xmap.window))
                mapped.push_back(event.xmap.window);
        }
        return mapped;
    }

    // Whether `target` is `window` or lies inside it (a client inside its frame).
    bool contains(Window window, Window target)
    {
        bool found = window == target;
        if (!found)
            walk(window, [&](Window child) { found = found || child == target; });
        return found;
    }

private:
    bool on_screen(Window window)
    {
        const auto found = places_.find(window);
        if (found == places_.end())
            return true; // created before the watch: assume the worst
        const Rect place = found->second;
        const Rect whole = screen();
        return place.x + place.width > 0 && place.y + place.height > 0 && place.x < whole.width
            && place.y < whole.height;
    }

    std::map<Window, Rect> places_;
};

// Makes `window` the active window through the window manager and waits until it is.
bool activate(Window window)
{
    return run_command({"xdotool", "windowactivate", "--sync", fmt::format("{}", window)}).exit_code == 0;
}

// ---- The suite ------------------------------------------------------------------------------------------

class AgentEndToEnd : public AgentSuite {
protected:
    void SetUp() override
    {
        AgentSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(x.open()) << "no X display";
        ASSERT_EQ(control("/_control/reset", json::object())["status"], 200);
    }

    // A data folder whose record is already paired with the cloud, as after an earlier run: the agent
    // starts monitoring at once. Returns the device id.
    std::string prepare_paired_device(const std::function<void(AgentConfig&)>& adjust = {})
    {
        const std::string device_id = "win_e2e-" + std::to_string(getpid());
        AgentSuite::prepare_paired_device(device_id, {.parent_name = "Pat", .adjust = adjust});
        return device_id;
    }

    json stored_record() const
    {
        auto parsed = json::parse(data->read("config.json"), nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }

    static json cloud_device(const std::string& device_id)
    {
        const json state = cloud->state();
        for (const auto& device : state["devices"])
            if (device["deviceId"] == device_id)
                return device;
        return nullptr;
    }

    // The agent's window, which its window process shows.
    std::optional<Window> agent_window(pid_t agent)
    {
        const auto process = window_process_of(agent);
        if (!process)
            return std::nullopt;
        return x.agent_window(*process);
    }

    // Waits until the agent's window is on the screen; returns it.
    std::optional<Window> wait_for_shown_window(pid_t pid)
    {
        std::optional<Window> shown;
        eventually([&] {
            auto window = agent_window(pid);
            if (window && x.viewable(*window))
                shown = window;
            return shown.has_value();
        });
        return shown;
    }

    // What the agent's window shows once it has stopped changing: three pictures in a row alike but for a
    // spinning ring's turn.
    std::string settled_pixels(Window window)
    {
        std::vector<std::string> recent;
        eventually([&] {
            const Rect r = x.rect(window);
            recent.push_back(screen_pixels(r.x, r.y, r.width, r.height));
            if (recent.size() > 3)
                recent.erase(recent.begin());
            return recent.size() == 3 && pixels_apart(recent[0], recent[1]) < tolerated_pixels
                && pixels_apart(recent[1], recent[2]) < tolerated_pixels;
        });
        return recent.back();
    }

    // Shows the window of a running agent, hides it until its process has ended after the grace period, and
    // shows it again with a second launch: the new page must draw what the first one drew. `drawn` is the
    // page's first call of a command that it makes once the view is up: each page is pictured only after
    // its own call, since a loaded machine may draw a page's final state a while after its script set it.
    void expect_same_page_after_hide_and_show(
        AgentProcess& agent, const std::string& name, const std::string& drawn)
    {
        const std::string drawn_line = fmt::format("The page called {} first", drawn);
        const auto window = wait_for_shown_window(agent.pid());
        ASSERT_TRUE(window) << "the window never appeared";
        ASSERT_TRUE(eventually([&] { return count_of(agent.log(), drawn_line) == 1; })) << agent.log();
        const std::string before = settled_pixels(*window);
        std::cout << name << " before the hide: " << screenshot(name + "_before") << "\n";

        x.request_close(*window);
        ASSERT_TRUE(eventually([&] { return !window_process_of(agent.pid()); }))
            << "the window process outlived the grace period";
        auto& second = start_agent();
        EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
        const auto shown = wait_for_shown_window(agent.pid());
        ASSERT_TRUE(shown) << "a second launch did not show the window";
        ASSERT_TRUE(eventually([&] { return count_of(agent.log(), drawn_line) == 2; })) << agent.log();
        std::size_t apart = 0;
        EXPECT_TRUE(eventually([&] {
            apart = pixels_apart(before, settled_pixels(*shown));
            return apart < tolerated_pixels;
        })) << apart
            << " pixels differ";
        std::cout << name << " after the show: " << screenshot(name + "_after") << "\n";
    }

    // Pixels that may differ between two pictures of one page: a spinning ring's.
    static constexpr std::size_t tolerated_pixels = 4000;

    // A small window of another program, on the screen; `program` is "xmessage" or "xev".
    Window open_other_window(const std::string& program, const std::string& title)
    {
        std::vector<std::string> argv {program};
        if (program == "xmessage")
            argv.insert(argv.end(), {"-title", title, "-geometry", "+20+20", "Another application"});
        else
            argv.insert(argv.end(), {"-name", title, "-geometry", "200x120+900+20"});
        others.push_back(std::make_unique<DesktopProcess>(argv));
        std::optional<Window> found;
        EXPECT_TRUE(eventually([&] {
            for (Window window : x.windows_titled(title))
                if (x.viewable(window))
                    found = window;
            return found.has_value();
        })) << program
            << " opened no window";
        return found.value_or(0);
    }

    AgentScreen x;
    std::vector<std::unique_ptr<DesktopProcess>> others;
};

// ---- Cases ----------------------------------------------------------------------------------------------

TEST_F(AgentEndToEnd, FirstStartShowsThePairingCodeAndPairingTurnsToMonitoring)
{
    auto& agent = start_agent();

    // The window: centred, 400 x 700, no frame, title bar or border drawn by the window manager.
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window) << "the window never appeared";
    const Rect screen = x.screen();
    ASSERT_TRUE(eventually([&] { return x.rect(*window).width == 400; }));
    EXPECT_EQ(x.rect(*window), (Rect {(screen.width - 400) / 2, (screen.height - 700) / 2, 400, 700}));
    EXPECT_EQ(x.cardinals(*window, "_NET_FRAME_EXTENTS"), (std::vector<unsigned long> {0, 0, 0, 0}));
    const auto motif = x.cardinals(*window, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 0x2) << "the decorations field is not set";
    EXPECT_EQ(motif[2], 0u) << "decorations asked for";

    // The device registered once: the page, loaded while the engine's registration may still be under
    // way, is answered that code rather than another one, which would end the first.
    std::string device_id;
    ASSERT_TRUE(eventually([&] {
        const auto log = agent.log();
        if (log.find("Agent registered with pairing code") == std::string::npos
            || log.find("The page called get_notices first") == std::string::npos)
            return false;
        const json record = stored_record();
        device_id = record.value("device_id", "");
        const json device = cloud_device(device_id);
        return device.is_object() && !device["isPaired"].get<bool>()
            && record["pairing_code"] == device["pairingCode"];
    })) << stored_record().dump();
    EXPECT_EQ(count_of(agent.log(), "Agent registered with pairing code"), 1u) << agent.log();
    EXPECT_EQ(cloud->state()["devices"].size(), 1u);
    const std::string code = cloud_device(device_id)["pairingCode"];
    EXPECT_EQ(code.size(), 6u);

    // Start at login: the entry runs this executable with "--minimized".
    const auto entry = read_file(data->root() / "autostart" / "kestrimond-agent.desktop");
    EXPECT_NE(
        entry.find(fmt::format("\nExec={} --minimized\n", KESTRIMOND_AGENT_EXECUTABLE)), std::string::npos)
        << entry;
    EXPECT_NE(entry.find("\nName=Kestrimond Agent\n"), std::string::npos) << entry;
    EXPECT_NE(agent.log().find("Autostart enabled"), std::string::npos);

    std::cout << "pairing view with code " << code << ": " << screenshot("1_pairing_code") << "\n";

    // A parent pairs it: the pairing wait notices, monitoring starts and the first report arrives.
    const json paired
        = control("/_control/pair", {{"code", code}, {"childName", "Ada"}, {"parentName", "Pat"}});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    ASSERT_TRUE(eventually([&] { return !reports_of(device_id).empty(); })) << "no report after pairing";
    const json record = stored_record();
    EXPECT_EQ(record["is_paired"], true);
    EXPECT_EQ(record["agent_token"], paired["agentToken"]);
    EXPECT_EQ(record["child_name"], "Ada");
    const json first = reports_of(device_id).front();
    EXPECT_EQ(first["type"], "app_change");
    EXPECT_EQ(first["agentToken"], paired["agentToken"]);
    // Monitoring began with the pairing: the cloud, which keeps the reports it refuses too, received nothing
    // from the device before that first report.
    const json received = cloud->state()["reports"];
    for (const auto& report : received) {
        if (report["body"].value("deviceId", "") == device_id) {
            EXPECT_EQ(report["status"], 200) << "an unpaired device reported: " << report.dump();
        }
    }
    // The page turns to the connected view on the "paired" event; the picture shows it.
    EXPECT_NE(agent.log().find("Pairing complete, starting monitoring"), std::string::npos);
    std::cout << "connected view: " << screenshot("2_connected") << "\n";
    EXPECT_TRUE(agent.running());
}

TEST_F(AgentEndToEnd, SwitchingWindowsReportsTheNewProcess)
{
    const auto device_id = prepare_paired_device();
    // Two windows of two other programs, open before the agent starts: whatever the window manager focuses
    // as they map, xev is in front when monitoring begins, so a report of xmessage can only follow the test's
    // own switch to it.
    const Window first = open_other_window("xmessage", "e2e first window");
    const Window second = open_other_window("xev", "e2e second window");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(activate(second));
    auto& agent = start_agent();
    ASSERT_TRUE(wait_for_shown_window(agent.pid()));

    // The test's switches, each reported with the executable's name: to xmessage, to xev, back to xmessage.
    ASSERT_TRUE(activate(first));
    const auto on_first = wait_for_app_change(device_id, 0, "xmessage");
    ASSERT_TRUE(on_first) << json(reports_of(device_id)).dump(1);
    ASSERT_TRUE(activate(second));
    const auto on_second = wait_for_app_change(device_id, *on_first + 1, "xev");
    ASSERT_TRUE(on_second) << json(reports_of(device_id)).dump(1);
    ASSERT_TRUE(activate(first));
    const auto back = wait_for_app_change(device_id, *on_second + 1, "xmessage");
    ASSERT_TRUE(back) << json(reports_of(device_id)).dump(1);

    const auto reports = reports_of(device_id);
    const json& switched = reports[*on_second];
    EXPECT_EQ(switched["appName"], "xev");
    EXPECT_EQ(switched["platform"], "windows");
    EXPECT_TRUE(switched["tzOffset"].is_number_integer());
    EXPECT_FALSE(switched.value("queued", true));
    // One report per change: the switch to xev is reported once, not on every 3-second sample. Reports go
    // out in the order of the samples, so a second one would have come before the report of the switch back.
    const auto xev_reports = std::count_if(reports.begin() + *on_first + 1, reports.begin() + *back,
        [](const json& report) { return report["processName"] == "xev"; });
    EXPECT_EQ(xev_reports, 1) << json(reports).dump(1);
    std::cout << "two other windows beside the agent: " << screenshot("3_switching") << "\n";
}

TEST_F(AgentEndToEnd, SecondLaunchExitsAndBringsTheWindowForward)
{
    const auto device_id = prepare_paired_device();
    auto& agent = start_agent();
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window);
    const Window other = open_other_window("xmessage", "e2e other window");
    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(wait_for_app_change(device_id, 0, "xmessage"));
    const auto before = reports_of(device_id).size();

    auto& second = start_agent({"--minimized"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    EXPECT_TRUE(eventually([&] { return x.active_window() == std::optional<unsigned long>(*window); }))
        << "the window did not come forward";
    // The monitor sees the agent's own window in front again; the second launch added no device.
    EXPECT_TRUE(wait_for_app_change(device_id, before, "kestrimond-agent"));
    EXPECT_EQ(cloud->state()["devices"].size(), 1u);
    EXPECT_TRUE(agent.running());
    // The second launch started nothing: no log line of its own beyond the hand-over.
    EXPECT_EQ(second.log().find("Autostart"), std::string::npos) << second.log();
}

TEST_F(AgentEndToEnd, SecondLaunchHandsItsStartupIdToTheCoveredWindow)
{
    prepare_paired_device();
    auto& agent = start_agent();
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window);
    const Window other = open_other_window("xmessage", "e2e covering window");
    ASSERT_TRUE(activate(other));

    // As a launcher starts a program with startup notification: the window manager learns the launch's id
    // from the window (_NET_STARTUP_ID) and brings the window forward.
    const std::string startup_id = "kestrimond-e2e-launcher-42";
    auto& second = start_agent({}, {"DESKTOP_STARTUP_ID=" + startup_id, "XDG_ACTIVATION_TOKEN"});
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    EXPECT_TRUE(eventually([&] { return x.active_window() == std::optional<unsigned long>(*window); }))
        << "the window did not come forward";
    EXPECT_TRUE(eventually([&] {
        const auto property
            = run_command({"xprop", "-id", fmt::format("{:#x}", *window), "_NET_STARTUP_ID"}).output;
        return property.find(startup_id) != std::string::npos;
    })) << "the window does not carry the launch's startup id";
    // The window has the focus: it is not left marked as demanding attention.
    EXPECT_TRUE(eventually([&] {
        const auto hints = run_command({"xprop", "-id", fmt::format("{:#x}", *window), "WM_HINTS"}).output;
        return hints.find("urgency") == std::string::npos && hints.find("Urgency") == std::string::npos;
    }));
}

TEST_F(AgentEndToEnd, MinimizedStartStaysHiddenUntilASecondLaunch)
{
    const auto device_id = prepare_paired_device();
    x.watch_maps();
    auto& agent = start_agent({"--minimized"});

    // The agent runs and reports, yet shows nothing (the window decision is carried out on the main loop's
    // first turn, as the engine starts).
    const Window other = open_other_window("xmessage", "e2e other window");
    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(wait_for_app_change(device_id, 0, "xmessage")) << agent.log();
    const auto window = agent_window(agent.pid());
    EXPECT_FALSE(window && x.viewable(*window)) << "the window is on the screen";
    // Nothing of the window exists yet: no window process, no web engine process.
    EXPECT_FALSE(window_process_of(agent.pid()));
    EXPECT_TRUE(web_processes_of(agent.pid()).empty());
    EXPECT_FALSE(maps_web_engine(agent.pid())) << "the resident process has the web engine loaded";
    EXPECT_FALSE(maps_gl_driver(agent.pid())) << "the resident process has a GL driver loaded";
    for (Window mapped : x.drain_maps())
        EXPECT_TRUE(x.contains(mapped, other)) << "a window other than the other program's was mapped";
    std::cout << "started minimized: " << screenshot("4_minimized") << "\n";

    auto& second = start_agent();
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    const auto shown = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(shown) << "a second launch did not show the window";
    EXPECT_TRUE(eventually([&] { return x.active_window() == std::optional<unsigned long>(*shown); }));
    EXPECT_EQ(x.rect(*shown).width, 400);
    // The web engine is the window process's alone, even while the window is shown.
    const auto process = window_process_of(agent.pid());
    ASSERT_TRUE(process);
    EXPECT_TRUE(maps_web_engine(*process));
    EXPECT_FALSE(maps_web_engine(agent.pid()));
    EXPECT_FALSE(maps_gl_driver(agent.pid()));
}

// Openbox has no system tray and no StatusNotifier watcher runs on the session bus.
TEST_F(AgentEndToEnd, WithoutAnyTrayOneLineSaysHowToShowTheWindowAndATrayStartedLaterGetsTheIcon)
{
    const std::string no_tray_line = "No tray on this desktop: the window is shown by starting";
    const std::string embedded_line = "Tray: the icon is shown in the system tray";
    const std::vector<std::string> trayer = {"trayer", "--edge", "top", "--align", "right", "--widthtype",
        "request", "--height", "32", "--SetDockType", "true", "--expand", "false", "--transparent", "false"};
    std::unique_ptr<DesktopProcess> tray;
    {
        AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data->root() / "without-tray.log");
        ASSERT_TRUE(agent.started());
        ASSERT_TRUE(eventually([&] { return count_of(agent.log(), no_tray_line) == 1; })) << agent.log();
        EXPECT_EQ(agent.log().find("-CRITICAL"), std::string::npos) << agent.log();

        // A system tray that starts later embeds the icon that waited for it.
        tray = std::make_unique<DesktopProcess>(trayer);
        ASSERT_TRUE(tray->started());
        ASSERT_TRUE(eventually([&] { return count_of(agent.log(), embedded_line) == 1; })) << agent.log();
        EXPECT_EQ(count_of(agent.log(), no_tray_line), 1u) << agent.log();
    }

    // With the tray there from the start, the icon goes into it and nothing is said about a missing tray.
    auto& agent = start_agent();
    ASSERT_TRUE(eventually([&] { return count_of(agent.log(), embedded_line) == 1; })) << agent.log();
    EXPECT_EQ(count_of(agent.log(), no_tray_line), 0u) << agent.log();
}

TEST_F(AgentEndToEnd, CloseRequestHidesTheWindowAndMonitoringGoesOn)
{
    const auto device_id = prepare_paired_device();
    auto& agent = start_agent();
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_app_change(device_id, 0, "kestrimond-agent")) << agent.log();

    x.request_close(*window);
    ASSERT_TRUE(eventually([&] { return !x.viewable(*window); })) << "the window stayed";
    std::cout << "after the close request: " << screenshot("5_closed") << "\n";
    const auto before = reports_of(device_id).size();
    const Window other = open_other_window("xmessage", "e2e other window");
    ASSERT_TRUE(activate(other));
    EXPECT_TRUE(wait_for_app_change(device_id, before, "xmessage")) << "no report after the close";
    EXPECT_TRUE(agent.running());
    // The window still exists, hidden, and a second launch brings it back.
    auto& second = start_agent();
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
    EXPECT_TRUE(wait_for_shown_window(agent.pid()));
}

TEST_F(AgentEndToEnd, ApprovedQuitInTheRecordEndsAtOnceWithoutAWindow)
{
    AgentConfig record = new_agent_config();
    record.quit_approved = true;
    std::filesystem::create_directories(data->data_dir());
    save_config(record);
    const auto saved = data->read("config.json");
    x.watch_maps();

    auto& agent = start_agent();
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.log();
    EXPECT_TRUE(x.drain_maps().empty()) << "a window was shown";
    EXPECT_NE(agent.log().find("Agent was quit by parental approval, exiting."), std::string::npos)
        << agent.log();
    // Nothing else ran: no registration, no start-at-login entry, the record unchanged.
    EXPECT_TRUE(cloud->state()["devices"].empty());
    EXPECT_FALSE(std::filesystem::exists(data->root() / "autostart"));
    EXPECT_EQ(data->read("config.json"), saved);
}

TEST_F(AgentEndToEnd, NoticeWithAReportAnswerRaisesANotificationAndTheCard)
{
    DesktopProcess daemon({"dunst"});
    ASSERT_TRUE(daemon.started());
    // Asking the bus who owns the name starts no daemon of its own (as a call to the name would).
    ASSERT_TRUE(eventually([&] {
        return run_command(
                   {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                       "org.freedesktop.Notifications"})
                   .output
            == fmt::format("(uint32 {},)\n", daemon.pid());
    })) << "dunst does not own the notification name";
    const auto device_id = prepare_paired_device();
    auto& agent = start_agent();
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_for_app_change(device_id, 0, "kestrimond-agent")) << agent.log();

    const json attached = control("/_control/notice",
        {{"deviceId", device_id}, {"id", "notice-e2e-1"}, {"kind", "limit"}, {"title", "Time for a break"},
            {"body", "You have played for two hours."}, {"why", "Your daily game time is used up."},
            {"todo", "Take a walk or read a book."}, {"gameName", "Block World"}, {"minutes", 120},
            {"limit", 120}});
    ASSERT_EQ(attached["status"], 200) << attached.dump();
    // The next report (a change of application) carries it in its answer.
    const Window other = open_other_window("xmessage", "e2e other window");
    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(eventually([&] { return !cloud_device(device_id)["deliveredNotices"].empty(); }));

    // The agent keeps it...
    ASSERT_TRUE(eventually([&] {
        return data->read("notices.json").find("notice-e2e-1") != std::string::npos;
    })) << data->read("notices.json");
    // ...and the daemon shows it.
    ASSERT_TRUE(eventually([] {
        return run_command({"dunstctl", "count", "displayed"}).output.starts_with("1");
    })) << "no notification on the screen";
    // The card, in the agent's window brought to the front.
    ASSERT_TRUE(activate(*window));
    std::cout << "notification and notice card: " << screenshot("6_notice") << "\n";

    run_command({"dunstctl", "close-all"});
    std::string history;
    ASSERT_TRUE(eventually([&] {
        history = run_command({"dunstctl", "history"}).output;
        return history.find("Time for a break") != std::string::npos;
    })) << history;
    const auto parsed = json::parse(history, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << history;
    ASSERT_EQ(parsed["data"][0].size(), 1u) << history;
    const json& shown = parsed["data"][0][0];
    EXPECT_EQ(shown["summary"]["data"], "Time for a break");
    EXPECT_EQ(shown["body"]["data"], "You have played for two hours.");
    EXPECT_EQ(shown["appname"]["data"], "Kestrimond Agent");
}

TEST_F(AgentEndToEnd, HiddenWindowEndsItsProcessAfterTheGracePeriodAndComesBackTheSame)
{
    auto& agent = start_agent({}, {"KESTRIMOND_WINDOW_GRACE_MS=1500"});
    const auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window) << "the window never appeared";
    ASSERT_TRUE(eventually(
        [&] { return agent.log().find("The page called get_notices first") != std::string::npos; }));
    const std::string code = stored_record().value("pairing_code", "");
    ASSERT_FALSE(code.empty());
    const auto first_process = window_process_of(agent.pid());
    ASSERT_TRUE(first_process);
    const Rect place = x.rect(*window);

    // Hidden: after the grace period neither the window process nor a web engine process is left.
    x.request_close(*window);
    ASSERT_TRUE(eventually([&] { return !window_process_of(agent.pid()); }))
        << "the window process outlived the grace period";
    EXPECT_TRUE(eventually([&] { return web_processes_of(agent.pid()).empty(); }));
    EXPECT_TRUE(agent.running());

    // Shown again: a new window process, the same place, and the page is answered the code of this run
    // again without a new registration.
    auto& second = start_agent();
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    const auto shown = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(shown) << "a second launch did not show the window";
    EXPECT_NE(window_process_of(agent.pid()), first_process);
    ASSERT_TRUE(eventually([&] { return count_of(agent.log(), "The page called get_notices first") == 2; }))
        << agent.log();
    // The window manager may place the window a moment after it maps.
    EXPECT_TRUE(eventually([&] { return x.rect(*shown) == place; }))
        << x.rect(*shown) << " instead of " << place;
    EXPECT_EQ(stored_record().value("pairing_code", ""), code);
    EXPECT_EQ(count_of(agent.log(), "Agent registered with pairing code"), 1u) << agent.log();
    // Each page asked for the code while unpaired; both were answered the one code of this run.
    EXPECT_EQ(count_of(agent.log(), "The page called register_agent first"), 2u) << agent.log();
    const json device = cloud_device(stored_record().value("device_id", ""));
    ASSERT_TRUE(device.is_object());
    EXPECT_EQ(device["pairingCode"], code);
    std::cout << "pairing view after hide and show: " << screenshot("7_shown_again") << "\n";
}

TEST_F(AgentEndToEnd, PairedAgentReportsWithoutAWindowProcessAndAKilledOneIsReplacedAtTheNextShow)
{
    const auto device_id = prepare_paired_device();
    auto& agent = start_agent({}, {"KESTRIMOND_WINDOW_GRACE_MS=1500"});
    ASSERT_TRUE(wait_for_shown_window(agent.pid()));
    ASSERT_TRUE(eventually(
        [&] { return agent.log().find("The page called get_notices first") != std::string::npos; }));
    const auto process = window_process_of(agent.pid());
    ASSERT_TRUE(process);
    EXPECT_TRUE(maps_web_engine(*process));

    // A crash of the window process: the agent goes on reporting.
    ASSERT_EQ(kill(*process, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !window_process_of(agent.pid()); }));
    const Window other = open_other_window("xmessage", "e2e other window");
    ASSERT_TRUE(activate(other));
    ASSERT_TRUE(wait_for_app_change(device_id, 0, "xmessage")) << agent.log();
    EXPECT_TRUE(agent.running());

    // The next show starts a new window process, whose page draws the paired device from the start.
    auto& second = start_agent();
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    ASSERT_TRUE(wait_for_shown_window(agent.pid())) << agent.log();
    EXPECT_NE(window_process_of(agent.pid()), process);
    EXPECT_TRUE(eventually([&] { return count_of(agent.log(), "The page called get_notices first") == 2; }))
        << agent.log();
    EXPECT_EQ(count_of(agent.log(), "The page called register_agent first"), 0u);
    EXPECT_TRUE(agent.running());
}

TEST_F(AgentEndToEnd, AWaitingCardComesBackTheSameAfterTheGracePeriod)
{
    // A pause that the parent has not answered yet, as an earlier run left it.
    prepare_paired_device([](AgentConfig& record) {
        const json requested = control("/requestAgentAction",
            {{"deviceId", record.device_id}, {"agentToken", record.agent_token.value_or("")},
                {"actionType", "pause"}});
        ASSERT_TRUE(requested.contains("actionId")) << requested.dump();
        record.pending_action_id = requested["actionId"].get<std::string>();
        record.pending_action_type = "pause";
    });
    auto& agent = start_agent({}, {"KESTRIMOND_WINDOW_GRACE_MS=1500"});
    // The card is put up before the page's last call at its start. The agent, not the page, asks the cloud
    // for the decision.
    expect_same_page_after_hide_and_show(agent, "8_waiting_card", "get_notices");
    EXPECT_EQ(count_of(agent.log(), "The page called check_pending_action first"), 0u) << agent.log();
}

TEST_F(AgentEndToEnd, ADeadCodeOfAnEarlierRunIsReplacedAtStartWithOneRegistration)
{
    // An unpaired record holding a code that the cloud never issued to this device, as after the cloud
    // forgot an earlier run's registration.
    const std::string dead_code = "135790";
    AgentConfig record = new_agent_config();
    record.pairing_code = dead_code;
    std::filesystem::create_directories(data->data_dir());
    save_config(record);

    auto& agent = start_agent();
    ASSERT_TRUE(wait_for_shown_window(agent.pid())) << "the window never appeared";
    std::string code;
    ASSERT_TRUE(eventually([&] {
        const json device = cloud_device(record.device_id);
        if (!device.is_object() || agent.log().find("The page called get_notices first") == std::string::npos)
            return false;
        code = device["pairingCode"];
        return stored_record().value("pairing_code", "") == code;
    })) << stored_record().dump();
    EXPECT_NE(code, dead_code);
    EXPECT_EQ(cloud->state()["devices"].size(), 1u);
    EXPECT_EQ(count_of(agent.log(), "Agent registered with pairing code"), 1u) << agent.log();
    // The page asked for the code of this run (which it then shows) and that made no second registration.
    EXPECT_EQ(count_of(agent.log(), "The page called register_agent first"), 1u) << agent.log();
    EXPECT_EQ(agent.log().find("Failed to register agent"), std::string::npos) << agent.log();
    const auto window = agent_window(agent.pid());
    ASSERT_TRUE(window);
    settled_pixels(*window);
    std::cout << "the new code " << code << " in place of " << dead_code << ": "
              << screenshot("10_dead_code_replaced") << "\n";
}

TEST_F(AgentEndToEnd, APauseApprovedWithoutAWindowProcessIsAppliedByTheAgentsOwnPoll)
{
    // A pause requested before this start and not answered yet.
    std::string action_id;
    prepare_paired_device([&](AgentConfig& record) {
        const json requested = control("/requestAgentAction",
            {{"deviceId", record.device_id}, {"agentToken", record.agent_token.value_or("")},
                {"actionType", "pause"}});
        ASSERT_TRUE(requested.contains("actionId")) << requested.dump();
        action_id = requested["actionId"].get<std::string>();
        record.pending_action_id = action_id;
        record.pending_action_type = "pause";
    });
    // Started hidden: no window process, no page.
    auto& agent = start_agent({"--minimized"}, {"KESTRIMOND_LOG=info,kestrimond_agent_lib=debug"});
    // The decision comes after the sync task's first cycle (at its start), whose next one is 30 s away.
    ASSERT_TRUE(eventually([&] { return agent.log().find("Sync cycle done") != std::string::npos; }))
        << agent.log();
    EXPECT_FALSE(window_process_of(agent.pid()));

    const auto approved_at = std::chrono::steady_clock::now();
    const json decided = control("/_control/decide", {{"actionId", action_id}, {"decision", "approved"}});
    ASSERT_EQ(decided["status"], 200) << decided.dump();
    ASSERT_TRUE(eventually([&] { return stored_record().value("is_paused", false); })) << agent.log();
    const auto applied_after = std::chrono::steady_clock::now() - approved_at;
    EXPECT_TRUE(stored_record()["pending_action_id"].is_null()) << stored_record().dump();
    // The agent's 5 s poll applied it, not the 30 s sync, and no window process was started for it.
    // (The poll's line follows the saved record.)
    const std::string applied_by_the_poll = R"(The approval poll applied the parent's decision: )"
                                            R"({"actionType":"pause","isPaused":true,"status":"approved"})";
    EXPECT_TRUE(eventually([&] { return count_of(agent.log(), applied_by_the_poll) == 1; })) << agent.log();
    EXPECT_FALSE(window_process_of(agent.pid()));
    EXPECT_TRUE(agent.running());
    std::cout << "applied " << std::chrono::duration_cast<std::chrono::milliseconds>(applied_after).count()
              << " ms after the parent's approval\n";
}

TEST_F(AgentEndToEnd, ANoticeCardComesBackTheSameAfterTheGracePeriod)
{
    prepare_paired_device();
    // A notice taken in a minute ago, as the agent keeps it.
    const auto minute_ago = format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - std::chrono::minutes(1)));
    NoticeStore store;
    store.seen.push_back("notice-e2e-2");
    store.recent.push_back(Notice {.id = "notice-e2e-2",
        .kind = "limit",
        .title = "Time for a break",
        .body = "You have played for two hours.",
        .why = "Your daily game time is used up.",
        .todo = "Take a walk\nRead a book",
        .gameName = "Block World",
        .createdAt = minute_ago,
        .receivedAt = minute_ago});
    data->write("notices.json", serialize_notice_store(store));
    auto& agent = start_agent({}, {"KESTRIMOND_WINDOW_GRACE_MS=1500"});
    // The card is put up with the answer to the page's last call at its start.
    expect_same_page_after_hide_and_show(agent, "9_notice_card", "get_notices");
}

} // namespace
} // namespace kestrimond
