// End to end: every way a person shows and hides the window of the real kestrimond-agent program on an X11
// desktop (Xvfb, openbox, an XEmbed system tray, a session bus), inside and after the window process's grace
// period, and what the agent's end or restart leaves behind. The development cloud runs in this process on
// 127.0.0.1:8787 (the address the dev build talks to). The test drives the desktop as a person would: it
// clicks the tray icon and the page's own buttons with the pointer, picks the tray menu's item with the
// keyboard, asks the window manager to close the window and launches the program a second time.
//
// The suite needs port 8787 and the user's single-instance name for itself: it stops at once when another
// development cloud or another agent of this user is running.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest before the X11 headers, whose macro None would break it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/agent_suite.hpp"
#include "support/desktop_process.hpp"
#include "support/process_tree.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"
#include "support/x_session.hpp"

namespace kestrimond {
namespace {

using testing::AgentProcess;
using testing::AgentSuite;
using testing::DesktopProcess;
using testing::eventually;
using testing::Rect;
using testing::run_command;
using testing::window_process_of;

constexpr const char* WINDOW_TITLE = "Kestrimond Agent";
// The window as the application configuration makes it.
constexpr int WINDOW_WIDTH = 400;
constexpr int WINDOW_HEIGHT = 700;
// A grace period that no case outlasts, and one that each case waits out.
constexpr const char* LONG_GRACE = "KESTRIMOND_WINDOW_GRACE_MS=600000";
constexpr const char* SHORT_GRACE = "KESTRIMOND_WINDOW_GRACE_MS=300";
// The line the page's window process logs once the page has drawn its status.
constexpr const char* PAGE_DRAWN = "The page said it was drawn";

std::size_t count_of(const std::string& text, const std::string& piece)
{
    std::size_t count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

bool xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_command(argv).exit_code == 0;
}

// The test's connection to the display, with what this suite asks of it beyond the shared queries.
class WindowScreen : public testing::XSession {
public:
    // The window titled as the agent's window, of process `pid`.
    std::optional<Window> agent_window(pid_t pid)
    {
        const auto windows = windows_titled(WINDOW_TITLE, pid);
        if (windows.empty())
            return std::nullopt;
        return windows.front();
    }

    // A mapped, viewable popup menu (the tray's menu), when one is open.
    bool menu_open()
    {
        const Atom popup = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
        bool open = false;
        walk(root(), [&](Window window) {
            open = open || (viewable(window) && cardinal(window, "_NET_WM_WINDOW_TYPE") == popup);
        });
        return open;
    }

    // The ICCCM state the window manager gave the client: 1 normal, 3 iconic; nothing when withdrawn.
    std::optional<unsigned long> wm_state(Window window)
    {
        const auto state = cardinal(window, "WM_STATE");
        if (!state || *state == WithdrawnState)
            return std::nullopt;
        return state;
    }
};

// How a case hides the window, and how it shows it again.
enum class Hide { page_close_button, page_minimise_button, window_manager_close };
enum class Show { tray_click, tray_menu, second_launch };
// Whether the show comes while the hidden window's process lives on, or after it ended.
enum class When { inside_grace, after_grace };

struct ShowHideCase {
    Hide hide;
    Show show;
    When when;
};

std::string name_of(const ShowHideCase& c)
{
    const char* hide = c.hide == Hide::page_close_button ? "PageClose"
        : c.hide == Hide::page_minimise_button           ? "PageMinimise"
                                                         : "WindowManagerClose";
    const char* show = c.show == Show::tray_click ? "TrayClick"
        : c.show == Show::tray_menu               ? "TrayMenu"
                                                  : "SecondLaunch";
    return fmt::format("{}Then{}{}", hide, show, c.when == When::inside_grace ? "InsideGrace" : "AfterGrace");
}

class WindowEndToEnd : public AgentSuite {
protected:
    static void SetUpTestSuite()
    {
        // Orphans of the agent's processes come to the test, where a process left behind is seen.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        start_cloud();
        // An XEmbed system tray (no StatusNotifier watcher runs): the agent's icon sits in it.
        tray = std::make_unique<DesktopProcess>(
            std::vector<std::string> {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                "--height", "32", "--SetDockType", "true", "--expand", "false", "--transparent", "false"});
    }

    static void TearDownTestSuite()
    {
        tray.reset();
        AgentSuite::TearDownTestSuite();
    }

    void SetUp() override
    {
        AgentSuite::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(x.open()) << "no X display";
        ASSERT_TRUE(tray->started()) << "trayer did not start";
    }

    // The agent's window, while its window process has one.
    std::optional<Window> agent_window(pid_t agent)
    {
        const auto process = window_process_of(agent);
        if (!process)
            return std::nullopt;
        return x.agent_window(*process);
    }

    // Waits until the agent's window is on the screen; returns it.
    std::optional<Window> wait_for_shown_window(pid_t agent)
    {
        std::optional<Window> shown;
        eventually([&] {
            auto window = agent_window(agent);
            if (window && x.viewable(*window))
                shown = window;
            return shown.has_value();
        });
        return shown;
    }

    // Waits until `count` pages have drawn their status (one per window process so far).
    bool wait_for_pages_drawn(AgentProcess& agent, std::size_t count)
    {
        return eventually([&] { return count_of(agent.log(), PAGE_DRAWN) == count; });
    }

    // The agent's tray icon: its window in the system tray, once the tray shows it.
    std::optional<Rect> tray_icon()
    {
        std::optional<Rect> icon;
        eventually([&] {
            std::istringstream ids(
                run_command({"xdotool", "search", "--classname", "^kestrimond-agent$"}).output);
            for (std::string id; std::getline(ids, id);) {
                const Window window = std::stoul(id);
                const Rect r = x.rect(window);
                // The agent's own window has the same class; the icon is the small one.
                if (x.viewable(window) && r.width > 1 && r.width <= 64 && r.height > 1 && r.height <= 64)
                    icon = r;
            }
            return icon.has_value();
        });
        return icon;
    }

    // Clicks the tray icon with `button`; the menu opens (on the release of the left button, on the press
    // of the right one).
    void click_tray_icon(int button)
    {
        const auto icon = tray_icon();
        ASSERT_TRUE(icon) << "the tray icon is not in the system tray";
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(icon->x + icon->width / 2),
            std::to_string(icon->y + icon->height / 2), "click", std::to_string(button)}));
        ASSERT_TRUE(eventually([&] { return x.menu_open(); })) << "the tray menu did not open";
    }

    // Clicks the page's own button at `from_right` pixels from the window's right edge, 22 from its top
    // (the centres of the 28-pixel buttons: minimise 56, close 24).
    void click_page_button(Window window, int from_right)
    {
        const Rect r = x.rect(window);
        ASSERT_TRUE(xdotool({"mousemove", std::to_string(r.x + r.width - from_right),
            std::to_string(r.y + 22), "click", "1"}));
    }

    void hide(Window window, Hide how)
    {
        switch (how) {
        case Hide::page_close_button:
            click_page_button(window, 24);
            break;
        case Hide::page_minimise_button:
            click_page_button(window, 56);
            break;
        case Hide::window_manager_close:
            x.request_close(window);
            break;
        }
    }

    void show(Show how)
    {
        switch (how) {
        case Show::tray_click:
            // The left click shows the window, and its release opens the menu, which the test closes.
            click_tray_icon(1);
            ASSERT_TRUE(xdotool({"key", "Escape"}));
            break;
        case Show::tray_menu:
            // The right click only opens the menu; its first enabled item shows the window.
            click_tray_icon(3);
            ASSERT_TRUE(xdotool({"key", "Down"}));
            ASSERT_TRUE(xdotool({"key", "Return"}));
            break;
        case Show::second_launch: {
            auto& second = start_agent();
            EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
            break;
        }
        }
        ASSERT_TRUE(eventually([&] { return !x.menu_open(); })) << "the tray menu stayed open";
    }

    static inline std::unique_ptr<DesktopProcess> tray;

    WindowScreen x;
};

// ---- Every way of showing and hiding --------------------------------------------------------------------

class ShowAndHide : public WindowEndToEnd, public ::testing::WithParamInterface<ShowHideCase> { };

// Each case hides and shows the window twice: first where the window manager put it, then after the test
// moved it. After each show the window is on the screen at the place and in the size it had when it was
// hidden; inside the grace period the same window process shows it, after the grace period a new one.
TEST_P(ShowAndHide, TheWindowComesBackWhereItWas)
{
    const ShowHideCase c = GetParam();
    const bool minimise = c.hide == Hide::page_minimise_button;
    // A minimised window keeps its process however short the grace period.
    auto& agent = start_agent({}, {c.when == When::inside_grace && !minimise ? LONG_GRACE : SHORT_GRACE});
    auto window = wait_for_shown_window(agent.pid());
    ASSERT_TRUE(window) << "the window never appeared";
    std::size_t pages = 1;
    ASSERT_TRUE(wait_for_pages_drawn(agent, pages)) << agent.log();

    const std::vector<std::optional<Rect>> moves {std::nullopt, Rect {137, 91, WINDOW_WIDTH, WINDOW_HEIGHT}};
    for (std::size_t round = 0; round < moves.size(); ++round) {
        SCOPED_TRACE(fmt::format("round {}", round + 1));
        if (const auto& to = moves[round]) {
            ASSERT_TRUE(xdotool({"windowmove", "--sync", std::to_string(*window), std::to_string(to->x),
                std::to_string(to->y)}));
            ASSERT_TRUE(eventually([&] { return x.rect(*window) == *to; })) << x.rect(*window);
        }
        const Rect place = x.rect(*window);
        ASSERT_EQ(place.width, WINDOW_WIDTH);
        ASSERT_EQ(place.height, WINDOW_HEIGHT);
        const auto process = window_process_of(agent.pid());
        ASSERT_TRUE(process);

        hide(*window, c.hide);
        ASSERT_TRUE(eventually([&] { return !x.viewable(*window); })) << "the window stayed on the screen";
        if (minimise)
            EXPECT_TRUE(eventually([&] {
                return x.wm_state(*window) == std::optional<unsigned long>(IconicState);
            })) << "the window is not minimised";
        else
            EXPECT_TRUE(eventually([&] { return !x.wm_state(*window); })) << "the window is not withdrawn";
        if (c.when == When::after_grace) {
            ASSERT_TRUE(eventually([&] { return !window_process_of(agent.pid()); }))
                << "the window process outlived the grace period";
            // The agent reaped it: no zombie is left under the agent.
            EXPECT_TRUE(eventually([&] { return testing::zombie_children_of(agent.pid()).empty(); }));
        }

        show(c.show);
        const auto shown = wait_for_shown_window(agent.pid());
        ASSERT_TRUE(shown) << "the window did not come back";
        // The window manager marks the window's state a moment after it is mapped.
        EXPECT_TRUE(eventually([&] { return x.wm_state(*shown) == std::optional<unsigned long>(NormalState); }))
            << "the window is not in the normal state";
        if (c.when == When::after_grace) {
            EXPECT_NE(window_process_of(agent.pid()), process);
            ASSERT_TRUE(wait_for_pages_drawn(agent, ++pages)) << agent.log();
        } else {
            EXPECT_EQ(window_process_of(agent.pid()), process) << "a new window process showed the window";
        }
        // The window manager may place the window a moment after it maps.
        EXPECT_TRUE(eventually([&] { return x.rect(*shown) == place; }))
            << x.rect(*shown) << " instead of " << place;
        window = shown;
    }
    EXPECT_TRUE(agent.running());
}

std::vector<ShowHideCase> show_hide_cases()
{
    std::vector<ShowHideCase> cases;
    for (Show show : {Show::tray_click, Show::tray_menu, Show::second_launch}) {
        for (Hide hide : {Hide::page_close_button, Hide::window_manager_close})
            for (When when : {When::inside_grace, When::after_grace})
                cases.push_back({hide, show, when});
        // A minimised window is not hidden: its process stays, and it comes back from the task bar's place.
        cases.push_back({Hide::page_minimise_button, show, When::inside_grace});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ShowAndHide, ::testing::ValuesIn(show_hide_cases()),
    [](const ::testing::TestParamInfo<ShowHideCase>& info) { return name_of(info.param); });

// ---- No process left behind -----------------------------------------------------------------------------

// The state the window is in when the agent ends or restarts.
enum class WindowState { shown, hidden_inside_grace };

class ProcessesLeftBehind : public WindowEndToEnd {
protected:
    // Starts an agent whose window process runs, shown or hidden; returns its window process.
    std::optional<pid_t> agent_with_window_process(AgentProcess& agent, WindowState state)
    {
        const auto window = wait_for_shown_window(agent.pid());
        EXPECT_TRUE(window) << "the window never appeared";
        EXPECT_TRUE(wait_for_pages_drawn(agent, 1)) << agent.log();
        if (!window)
            return std::nullopt;
        if (state == WindowState::hidden_inside_grace) {
            x.request_close(*window);
            EXPECT_TRUE(eventually([&] { return !x.viewable(*window); }));
        }
        return window_process_of(agent.pid());
    }

    // After the agent (or the program it was) ended: the window process is gone, reaped (no zombie is left
    // anywhere: an orphan would have come to this test), and the web engine's processes end too.
    void expect_gone(pid_t window, const std::vector<pid_t>& web)
    {
        const auto entry = testing::process_entry(window);
        EXPECT_FALSE(entry) << "the window process " << window << " is left behind, in state " << entry->state
                            << " under " << entry->parent;
        for (pid_t pid : web) {
            EXPECT_TRUE(eventually([&] { return !testing::alive(pid); }))
                << "the web process " << pid << " runs on";
            // One that ended under this test (an orphan of the window process) is reaped here.
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        }
    }
};

class RestartLeavesNothing : public ProcessesLeftBehind,
                             public ::testing::WithParamInterface<WindowState> { };

// A restart (as after an installed update) ends and reaps the window process before the program is replaced:
// the new program has no child it does not know of, and shows a window process of its own.
TEST_P(RestartLeavesNothing, TheOldWindowProcessIsReapedBeforeTheNewProgramRuns)
{
    auto& agent = start_agent({}, {LONG_GRACE});
    const auto window = agent_with_window_process(agent, GetParam());
    ASSERT_TRUE(window) << "no window process";
    const auto web = testing::web_processes_of(*window);
    EXPECT_FALSE(web.empty()) << "the window process runs no web engine";

    ASSERT_EQ(::kill(agent.pid(), SIGUSR2), 0);
    // The same process runs the program again, which shows its window from a new window process.
    ASSERT_TRUE(eventually([&] { return count_of(agent.log(), "Started the window process") == 2; }))
        << agent.log();
    ASSERT_TRUE(wait_for_shown_window(agent.pid())) << agent.log();
    expect_gone(*window, web);
    EXPECT_TRUE(testing::zombie_children_of(agent.pid()).empty());
    const auto now = window_process_of(agent.pid());
    EXPECT_TRUE(now && *now != *window);
    EXPECT_TRUE(agent.running());
}

INSTANTIATE_TEST_SUITE_P(WindowStates, RestartLeavesNothing,
    ::testing::Values(WindowState::shown, WindowState::hidden_inside_grace),
    [](const ::testing::TestParamInfo<WindowState>& info) {
        return std::string(info.param == WindowState::shown ? "Shown" : "HiddenInsideGrace");
    });

// The tray's Quit of an unpaired agent ends the process at once: its window process is ended and reaped
// before it.
TEST_F(ProcessesLeftBehind, QuitReapsTheWindowProcessBeforeTheAgentEnds)
{
    auto& agent = start_agent({}, {LONG_GRACE});
    const auto window = agent_with_window_process(agent, WindowState::shown);
    ASSERT_TRUE(window) << "no window process";
    const auto web = testing::web_processes_of(*window);

    // The menu's enabled items of an unpaired agent: Show Window, then Quit.
    click_tray_icon(3);
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_EQ(agent.wait_exit(), std::optional<int>(0)) << agent.log();
    expect_gone(*window, web);
}

} // namespace
} // namespace kestrimond
