// The KDE Plasma session, live: KWin on a virtual output with XWayland (started by scripts/with-kwin, which
// runs this program inside it), a native GTK window and an XWayland window, the script that the agent
// loads into KWin, and the idle figure.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "platform/linux/kwin_probes.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/wayland_idle.hpp"
#include "support/agent_process.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_dbus.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::DesktopProcess;
using testing::eventually;
using testing::FakeDBusCall;
using testing::FakeDBusService;
using testing::FakeStatusNotifierWatcher;
using testing::run_command;
using testing::TempDataDir;

constexpr std::string_view GTK_WINDOW_MODE = "--gtk-test-window";

// argv: GTK_WINDOW_MODE, title. One plain window until the process is ended; GDK_BACKEND picks the backend.
int run_gtk_window(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Runs a one-off KWin script.
bool run_kwin_script(const std::string& purpose, const std::string& script)
{
    static int count = 0;
    const std::string name = "kestrimond-test-" + purpose + "-" + std::to_string(++count);
    const auto path = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (name + ".js");
    std::ofstream(path) << script;
    auto loaded = run_command({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
        "/Scripting", "--method", "org.kde.kwin.Scripting.loadScript", path.string(), name});
    auto started = run_command({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
        "/Scripting", "--method", "org.kde.kwin.Scripting.start"});
    return loaded.exit_code == 0 && started.exit_code == 0;
}

// Activates the window with this caption through a one-off KWin script, as a click would.
bool activate(const std::string& caption)
{
    return run_kwin_script("activate",
        "const wanted = \"" + caption + "\";\n"
            + "const all = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
            + "for (const w of all) if (w.caption === wanted) {\n"
            + "  if (workspace.windowList) workspace.activeWindow = w; else workspace.activeClient = w;\n"
            + "}\n");
}

// A window as KWin's scripting sees it.
struct KWinWindow {
    bool found = false;
    // Whether KWin draws a decoration of its own around the window: its frame is larger than the window's
    // surface. (KWin 5.27's noBorder is the user's choice of no border, false for every window here.)
    bool decorated = false;
    bool demands_attention = false;
    bool active = false;
};

// Asks KWin, through a one-off script that calls the test back over the session bus, for the state of the
// window with this caption.
class KWinWindowState {
public:
    KWinWindowState()
    {
        served_ = service_.serve(SERVICE,
            {{.path = "/State",
                .interface_xml = R"XML(<node><interface name="com.kestrimond.test.KWinState">
  <method name="Window"><arg type="s" direction="in"/></method>
</interface></node>)XML",
                .on_call = [this](const FakeDBusCall& call) {
                    // "caption|decorated|demandsAttention|active", the flags as "true" or "false".
                    const gchar* text = nullptr;
                    g_variant_get(call.parameters, "(&s)", &text);
                    std::vector<std::string> parts;
                    std::istringstream fields(text);
                    for (std::string part; std::getline(fields, part, '|');)
                        parts.push_back(part);
                    std::lock_guard lock(mutex_);
                    if (parts.size() == 1 && parts[0] == "done")
                        ++rounds_;
                    if (parts.size() == 4) {
                        windows_[parts[0]]
                            = {true, parts[1] == "true", parts[2] == "true", parts[3] == "true"};
                    }
                    g_dbus_method_invocation_return_value(call.invocation, nullptr);
                }}});
    }

    // The window's state once KWin has answered; not found when it has no such window.
    KWinWindow of(const std::string& caption)
    {
        int round = 0;
        {
            std::lock_guard lock(mutex_);
            windows_.clear();
            round = rounds_;
        }
        if (!served_)
            return {};
        const bool ran = run_kwin_script("state",
            "const all = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
            "const active = workspace.windowList ? workspace.activeWindow : workspace.activeClient;\n"
            "for (const w of all) {\n"
            "  const frame = w.frameGeometry, surface = w.bufferGeometry;\n"
            "  const decorated = frame.width > surface.width || frame.height > surface.height;\n"
            "  callDBus(\""
                + std::string(SERVICE)
                + "\", \"/State\", \"com.kestrimond.test.KWinState\", \"Window\",\n"
                  "    [w.caption, decorated, w.demandsAttention, w === active].join(\"|\"));\n"
                  "}\n"
                  "callDBus(\""
                + std::string(SERVICE)
                + "\", \"/State\", \"com.kestrimond.test.KWinState\", \"Window\", \"done\");\n");
        // Calls from one connection arrive in order: once "done" came, every window of the round has.
        KWinWindow found;
        if (ran && eventually([&] {
                std::lock_guard lock(mutex_);
                return rounds_ > round;
            })) {
            std::lock_guard lock(mutex_);
            if (auto entry = windows_.find(caption); entry != windows_.end())
                found = entry->second;
        }
        return found;
    }

    // The captions of every window KWin reported so far, for a failure message.
    std::string captions()
    {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [caption, window] : windows_)
            text += "\"" + caption + "\" ";
        return (served_ ? "" : "(not served) ") + (text.empty() ? std::string("none") : text);
    }

private:
    static constexpr const char* SERVICE = "com.kestrimond.test.KWinState";
    FakeDBusService service_ {testing::session_bus_address()};
    bool served_ = false;
    std::mutex mutex_;
    std::map<std::string, KWinWindow> windows_;
    int rounds_ = 0;
};

// The Desktop's answer (the KWin script, and X11 for XWayland windows of unknown processes) once the window
// with this title is the active one (a new window takes the focus as it maps, and the window below takes it
// back when the one above closes); an error when it does not become the active one.
std::expected<ActiveWindow, std::string> foreground_titled(const std::string& title)
{
    std::expected<ActiveWindow, std::string> window = std::unexpected("never asked");
    if (eventually([&] {
            window = make_linux_session()->foreground_window();
            return window && window->title == title;
        }))
        return window;
    return std::unexpected(fmt::format("\"{}\" never became the active window; the last answer: {}", title,
        window ? "\"" + window->title + "\"" : window.error()));
}

// The same once KWin has activated the window with this title on request: KWin keeps the focus from a new
// window that brings no activation of its own, and a request made before KWin manages the window finds
// nothing, so it is asked again until the window is the active one.
std::expected<ActiveWindow, std::string> activated_titled(const std::string& title)
{
    std::expected<ActiveWindow, std::string> window = std::unexpected("never asked");
    bool refused = false;
    eventually([&] {
        window = make_linux_session()->foreground_window();
        if (window && window->title == title)
            return true;
        refused = !activate(title);
        return refused;
    });
    if (window && window->title == title)
        return window;
    if (refused)
        return std::unexpected("KWin did not run the activation script");
    return std::unexpected(fmt::format("\"{}\" was not activated; the last answer: {}", title,
        window ? "\"" + window->title + "\"" : window.error()));
}

TEST(KWinSession, TheSessionIsChosenAsKde)
{
    EXPECT_EQ(choose_session(system_session_environment()), SessionKind::kde);
}

TEST(KWinSession, ActivationsNameEachWindowsProcess)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    DesktopProcess native({"env", "GDK_BACKEND=wayland", self, std::string(GTK_WINDOW_MODE), "Native GTK"});
    ASSERT_TRUE(native.started());
    auto first = foreground_titled("Native GTK");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(kwin_script_running());
    EXPECT_EQ(first->exe_path, self);

    {
        DesktopProcess x11({"xmessage", "-title", "XWayland xmessage", "An X11 client"});
        auto second = activated_titled("XWayland xmessage");
        ASSERT_TRUE(second.has_value()) << second.error();
        EXPECT_EQ(second->title, "XWayland xmessage");
        EXPECT_EQ(second->exe_path, "/usr/bin/xmessage");
        EXPECT_EQ(second->app_name, "xmessage");
    }
    // The X11 window is gone: the native one is activated again (KWin may leave the focus nowhere).
    auto again = activated_titled("Native GTK");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->app_name, std::filesystem::path(self).stem().string());
}

TEST(KWinSession, IdleTimeGrows)
{
    ASSERT_TRUE(wayland_idle_available()) << "KWin offers no idle protocol";
    ASSERT_TRUE(eventually([] { return wayland_idle_seconds().value_or(0) >= 3; }));
}

// The real agent in KWin, with a panel's StatusNotifier watcher on the bus from the start. It starts unpaired
// and without a cloud to reach: its window shows the pairing screen's error, which does not matter here.
TEST(KWinSession, TheAgentsWindowHasNoDecorationItsIconGoesToTheHostAndALaterLaunchIsAttendedTo)
{
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.serve());
    TempDataDir data;
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }))
        << "the tray icon did not register with the host\n"
        << agent.log();

    KWinWindowState state;
    KWinWindow window;
    ASSERT_TRUE(eventually([&] { return (window = state.of("Kestrimond Agent")).found; }))
        << "KWin's windows: " << state.captions() << "\n"
        << agent.log();
    // The window draws its own frame and says so: KWin adds no title bar or border.
    EXPECT_FALSE(window.decorated);
    const auto log = agent.log();
    EXPECT_EQ(log.find("-CRITICAL"), std::string::npos) << log;
    EXPECT_EQ(log.find("No tray on this desktop"), std::string::npos) << log;

    // A later launch while another window covers it. KWin has no token for it here (the test is no launcher
    // that KWin would give one): what KWin does with the request is printed for the record.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    DesktopProcess cover({"env", "GDK_BACKEND=wayland", self, std::string(GTK_WINDOW_MODE), "Covering GTK"});
    ASSERT_TRUE(activated_titled("Covering GTK").has_value());
    // A plain GTK window leaves its decoration to KWin: this session does draw decorations.
    EXPECT_TRUE(eventually([&] { return state.of("Covering GTK").decorated; }))
        << "KWin decorates no window here (its Breeze decoration is missing?)";
    AgentProcess second(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "second.log");
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    // The answer is read once KWin has settled on one of the two outcomes, or after the wait limit.
    eventually([&] {
        window = state.of("Kestrimond Agent");
        return window.active || window.demands_attention;
    });
    std::cout << "KWin and a later launch without a token: active " << window.active << ", demands attention "
              << window.demands_attention << "\n";
    EXPECT_TRUE(window.active || window.demands_attention);
    EXPECT_FALSE(window.decorated);

    // Closed from KWin, the window is hidden; shown again by a later launch, it is still without KWin's
    // decoration (GTK gives up the decoration request when the window is hidden and makes it again).
    ASSERT_TRUE(run_kwin_script("close",
        "const all = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
        "for (const w of all) if (w.caption === \"Kestrimond Agent\") w.closeWindow();\n"));
    ASSERT_TRUE(eventually([&] { return !state.of("Kestrimond Agent").found; })) << agent.log();
    AgentProcess third(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "third.log");
    EXPECT_EQ(third.wait_exit(), std::optional<int>(0)) << third.log();
    ASSERT_TRUE(eventually([&] { return (window = state.of("Kestrimond Agent")).found; })) << agent.log();
    EXPECT_FALSE(window.decorated);
}

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == kestrimond::GTK_WINDOW_MODE)
        return kestrimond::run_gtk_window(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
