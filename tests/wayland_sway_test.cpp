// The sway session, live: a headless sway with XWayland (started by scripts/with-sway, which also runs this
// program as an unprivileged user), native and XWayland clients, the foreground and idle probes, and the
// real kestrimond-agent program against the development cloud on 127.0.0.1:8787. Screenshots go into
// $KESTRIMOND_TEST_OUTPUT for a person to look at.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <wayland-client.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "dev-cloud/dev_cloud.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/sway_probes.hpp"
#include "platform/linux/wayland_idle.hpp"
#include "xdg-activation-v1-client-protocol.h"
#include "support/agent_suite.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::DesktopProcess;
using testing::eventually;
using testing::FakeStatusNotifierWatcher;
using testing::read_file;
using testing::reports_of;
using testing::run_command;
using testing::TempDataDir;
using testing::wait_for_app_change;

constexpr std::string_view GTK_WINDOW_MODE = "--gtk-test-window";
constexpr std::string_view TOKEN_MODE = "--activation-token";
constexpr int CLOUD_PORT = testing::DEV_CLOUD_PORT;

// ---- The GTK window program -----------------------------------------------------------------------------

// argv: GTK_WINDOW_MODE, title. One plain window that stays until the process is ended; the backend
// (native Wayland or XWayland) comes from GDK_BACKEND.
int run_gtk_window(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    g_set_prgname("kestrimond-gtk-test");
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// ---- The launcher's activation token -------------------------------------------------------------------

// argv: TOKEN_MODE. Asks the compositor for an activation token as a launcher does before it starts a
// program, and prints it. No seat or serial goes with the request: the headless session has no input.
int print_activation_token()
{
    struct Request {
        xdg_activation_v1* activation = nullptr;
        std::optional<std::string> token;
    } request;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return 1;
    static const wl_registry_listener registry_listener {
        .global =
            [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
                if (std::string_view(interface) == xdg_activation_v1_interface.name)
                    static_cast<Request*>(data)->activation = static_cast<xdg_activation_v1*>(
                        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &request);
    wl_display_roundtrip(display);
    if (!request.activation)
        return 2;
    static const xdg_activation_token_v1_listener token_listener {
        .done = [](void* data, xdg_activation_token_v1*,
                    const char* token) { static_cast<Request*>(data)->token = token; },
    };
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &token_listener, &request);
    xdg_activation_token_v1_set_app_id(token, "kestrimond-agent");
    xdg_activation_token_v1_commit(token);
    while (!request.token && wl_display_dispatch(display) >= 0) { }
    if (!request.token)
        return 3;
    std::cout << *request.token;
    xdg_activation_token_v1_destroy(token);
    xdg_activation_v1_destroy(request.activation);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}

// ---- Helpers --------------------------------------------------------------------------------------------

std::filesystem::path own_executable()
{
    return std::filesystem::read_symlink("/proc/self/exe");
}

bool swaymsg(const std::string& command)
{
    return run_command({"swaymsg", command}).exit_code == 0;
}

json sway_tree()
{
    auto answer = run_command({"swaymsg", "-r", "-t", "get_tree"});
    auto tree = json::parse(answer.output, nullptr, false);
    return tree.is_discarded() ? json::object() : tree;
}

// The window node of process `pid` in sway's tree; null when it has none (yet).
json window_of(const json& node, pid_t pid)
{
    if (node.value("pid", 0) == pid && node.value("type", "") != "workspace")
        return node;
    for (const char* children : {"nodes", "floating_nodes"})
        if (node.contains(children))
            for (const auto& child : node[children])
                if (auto found = window_of(child, pid); !found.is_null())
                    return found;
    return nullptr;
}

// The agent's window lives in a window process that the agent starts; its pid, once it runs (0: never).
pid_t window_process_of(pid_t agent)
{
    pid_t found = 0;
    eventually([&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string line = read_file(entry.path() / "stat");
            if (line.rfind(')') == std::string::npos)
                continue;
            // pid (name) state ppid ...: the name may hold spaces, so read after its closing parenthesis.
            std::istringstream rest(line.substr(line.rfind(')') + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == agent) {
                found = static_cast<pid_t>(std::stol(entry.path().filename().string()));
                return true;
            }
        }
        return false;
    });
    return found;
}

json wait_for_window(pid_t pid)
{
    json found;
    eventually([&] {
        found = window_of(sway_tree(), pid);
        return !found.is_null();
    });
    return found;
}

// A picture of the whole output, for a person to look at; returns its path.
std::string screenshot(const std::string& name)
{
    const char* folder = std::getenv("KESTRIMOND_TEST_OUTPUT");
    const auto path
        = (std::filesystem::path(folder ? folder : "/tmp") / fmt::format("sway_{}.png", name)).string();
    run_command({"grim", path});
    return path;
}

// The probes' answer once the window of process `pid` with this title has the focus (polled: a focus
// switch reaches the tree a moment after swaymsg returns).
std::expected<ActiveWindow, std::string> foreground_once_focused(pid_t pid, const std::string& title)
{
    std::expected<ActiveWindow, std::string> window = std::unexpected("never asked");
    eventually([&] {
        auto focus = focused_window_in_tree(sway_tree().dump());
        if (!focus || focus->pid != pid)
            return false;
        window = sway_foreground_window();
        return window && window->title == title;
    });
    return window;
}

class SwaySession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("SWAYSOCK"), nullptr) << "run under scripts/with-sway";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "sway started without XWayland";
    }
};

TEST_F(SwaySession, TheSessionIsChosenAsSway)
{
    EXPECT_EQ(choose_session(system_session_environment()), SessionKind::sway);
}

TEST_F(SwaySession, FocusSwitchesNameEachWindowsProcess)
{
    const std::string self = own_executable().string();
    DesktopProcess foot({"foot", "--app-id=kestrimond-foot", "--title=Native foot", "sleep", "600"});
    DesktopProcess gtk({"env", "GDK_BACKEND=wayland", self, std::string(GTK_WINDOW_MODE), "Native GTK"});
    DesktopProcess x11({"xmessage", "-title", "XWayland xmessage", "An X11 client"});
    ASSERT_TRUE(foot.started() && gtk.started() && x11.started());

    struct Client {
        const DesktopProcess& process;
        const char* title;
        const char* executable;
        const char* app_id; // as sway's tree names it
        const char* shell;
    };
    const std::vector<Client> clients = {
        {foot, "Native foot", "/usr/bin/foot", "kestrimond-foot", "xdg_shell"},
        {gtk, "Native GTK", self.c_str(), "kestrimond-gtk-test", "xdg_shell"},
        {x11, "XWayland xmessage", "/usr/bin/xmessage", "Xmessage", "xwayland"},
    };
    for (const auto& client : clients) {
        const json node = wait_for_window(client.process.pid());
        ASSERT_FALSE(node.is_null()) << client.title << " never mapped a window";
        EXPECT_EQ(node.value("shell", ""), client.shell) << client.title;
    }

    // Twice round, so that every window takes the focus from another kind of window.
    for (int round = 0; round < 2; ++round) {
        for (const auto& client : clients) {
            ASSERT_TRUE(swaymsg(fmt::format("[pid={}] focus", client.process.pid()))) << client.title;
            auto window = foreground_once_focused(client.process.pid(), client.title);
            ASSERT_TRUE(window.has_value()) << client.title << ": " << window.error();
            EXPECT_EQ(window->exe_path, client.executable) << client.title;
            EXPECT_EQ(window->app_name, std::filesystem::path(client.executable).stem().string());
            auto focus = focused_window_in_tree(sway_tree().dump());
            ASSERT_TRUE(focus.has_value());
            EXPECT_EQ(focus->app_id, client.app_id) << client.title;
        }
    }
    std::cout << "three clients: " << screenshot("1_clients") << "\n";
}

TEST_F(SwaySession, AnEmptyWorkspaceHasNoForegroundWindow)
{
    DesktopProcess foot({"foot", "--app-id=kestrimond-foot", "--title=Left behind", "sleep", "600"});
    ASSERT_FALSE(wait_for_window(foot.pid()).is_null());
    ASSERT_TRUE(swaymsg("workspace 9"));
    ASSERT_TRUE(eventually([] { return !sway_foreground_window().has_value(); }));
    EXPECT_EQ(sway_foreground_window().error(), "No window has the focus");
    ASSERT_TRUE(swaymsg("workspace 1"));
    EXPECT_TRUE(foreground_once_focused(foot.pid(), "Left behind").has_value());
}

TEST_F(SwaySession, IdleTimeGrowsAndInputResetsIt)
{
    ASSERT_TRUE(wayland_idle_available()) << "sway offers no idle protocol";
    // No input device exists in the headless session: idleness only grows until the seat's cursor moves.
    ASSERT_TRUE(eventually([] { return wayland_idle_seconds().value_or(0) >= 3; }));
    const auto before = wayland_idle_seconds().value_or(0);
    ASSERT_TRUE(swaymsg("seat seat0 cursor move 5 5"));
    ASSERT_TRUE(eventually([&] { return wayland_idle_seconds().value_or(before) < before; }))
        << "still idle for " << wayland_idle_seconds().value_or(0) << " s";
    // Then it grows again, from zero.
    ASSERT_TRUE(eventually([] { return wayland_idle_seconds().value_or(0) >= 2; }));
}

// ---- The real agent under sway --------------------------------------------------------------------------

TEST_F(SwaySession, TheAgentReportsNativeAndXWaylandFocusSwitches)
{
    dev_cloud::DevCloud cloud;
    auto listening = cloud.start(CLOUD_PORT);
    ASSERT_TRUE(listening.has_value())
        << "the development cloud cannot listen on port " << CLOUD_PORT << ": " << listening.error();
    TempDataDir data;

    // A record that is paired already: the agent starts monitoring at once.
    const std::string device_id = "win_sway-" + std::to_string(getpid());
    ASSERT_TRUE(testing::write_paired_record(CLOUD_PORT, data, device_id, {.parent_name = "Pat"}));

    // The other windows open before the agent starts: sway focuses each new window as it maps, and all of
    // that happens before monitoring, so below only the agent's own window and the test move the focus.
    DesktopProcess foot({"foot", "--app-id=kestrimond-foot", "--title=Agent test foot", "sleep", "600"});
    DesktopProcess x11({"xmessage", "-title", "Agent test xmessage", "An X11 client"});
    ASSERT_FALSE(wait_for_window(foot.pid()).is_null());
    ASSERT_FALSE(wait_for_window(x11.pid()).is_null());

    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    ASSERT_TRUE(agent.started());
    // The frame is a native Wayland client of sway, not an XWayland window.
    const pid_t window_process = window_process_of(agent.pid());
    ASSERT_GT(window_process, 0) << "the agent started no window process\n" << agent.log();
    const json frame = wait_for_window(window_process);
    ASSERT_FALSE(frame.is_null()) << "the agent's window never appeared\n" << agent.log();
    EXPECT_EQ(frame.value("shell", ""), "xdg_shell");
    ASSERT_TRUE(eventually([&] { return !reports_of(cloud, device_id).empty(); })) << agent.log();
    std::cout << "the agent's window under sway: " << screenshot("2_agent") << "\n";

    // Each step waits for a report of the window it focused after the report of the step before: reports
    // go out in the order of the samples, and the steps alternate, so every step needs a report of its own.
    std::size_t from = 0;
    for (auto [pid, name] : {std::pair {window_process, "kestrimond-agent"}, std::pair {foot.pid(), "foot"},
             std::pair {x11.pid(), "xmessage"}, std::pair {foot.pid(), "foot"}}) {
        ASSERT_TRUE(swaymsg(fmt::format("[pid={}] focus", pid)));
        const auto found = wait_for_app_change(cloud, device_id, from, name);
        ASSERT_TRUE(found) << name << "\n"
                           << json(reports_of(cloud, device_id)).dump(1) << "\n"
                           << agent.log();
        const json report = reports_of(cloud, device_id).at(*found);
        EXPECT_EQ(report["appName"], name);
        EXPECT_TRUE(report["idleSec"].is_number_unsigned()) << report.dump();
        from = *found + 1;
    }
    std::cout << "after the focus switches: " << screenshot("3_switching") << "\n";
}

// ---- The agent's window and tray under sway -------------------------------------------------------------

// The development cloud and a data folder for agents that start unpaired and show their window.
class SwayAgent : public SwaySession {
protected:
    void SetUp() override
    {
        SwaySession::SetUp();
        auto listening = cloud.start(CLOUD_PORT);
        ASSERT_TRUE(listening.has_value())
            << "the development cloud cannot listen on port " << CLOUD_PORT << ": " << listening.error();
    }

    // Starts the agent and waits for its window in sway's tree.
    json start_agent(AgentProcess& agent)
    {
        if (!agent.started())
            return nullptr;
        const pid_t window_process = window_process_of(agent.pid());
        if (window_process <= 0)
            return nullptr;
        this->window_process = window_process;
        return wait_for_window(window_process);
    }

    dev_cloud::DevCloud cloud;
    TempDataDir data;
    pid_t window_process = 0;
};

// A GTK critical in the log means the frame used GTK wrongly (the tray's status icon on Wayland did).
bool has_gtk_critical(const std::string& log)
{
    return log.find("-CRITICAL") != std::string::npos;
}

constexpr std::string_view NO_TRAY_LINE = "No tray on this desktop: the window is shown by starting";
constexpr std::string_view HOST_LINE = "Tray: the icon is shown by the desktop's StatusNotifier host";

TEST_F(SwayAgent, TheWindowHasNoTitleBarAndTheTrayWaitsForAHost)
{
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    const json frame = start_agent(agent);
    ASSERT_FALSE(frame.is_null()) << "the agent's window never appeared\n" << agent.log();
    // The frameless window draws its own frame: sway adds no title bar. Sway may list the window before it
    // has taken in the window's decoration request (its border is "none" then), so the border is read until
    // set.
    json node = frame;
    EXPECT_TRUE(eventually([&] {
        node = window_of(sway_tree(), window_process);
        return node.value("border", "") == "csd";
    })) << node.dump(1);
    std::cout << "the agent's frameless window: " << screenshot("4_frameless") << "\n";

    // No StatusNotifier watcher runs: no tray, and the log says how the window is shown.
    ASSERT_TRUE(eventually([&] { return agent.log().find(NO_TRAY_LINE) != std::string::npos; }))
        << agent.log();
    EXPECT_FALSE(has_gtk_critical(agent.log())) << agent.log();

    // A panel that hosts StatusNotifier items starts later: the icon registers with it.
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.serve());
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }))
        << "the tray icon did not register with the later host\n"
        << agent.log();
    EXPECT_TRUE(eventually([&] { return agent.log().find(HOST_LINE) != std::string::npos; })) << agent.log();
    EXPECT_FALSE(has_gtk_critical(agent.log())) << agent.log();
}

// A floating window over the whole output, with the focus: the agent's window is covered.
void cover_with(const DesktopProcess& cover)
{
    swaymsg(fmt::format("[pid={}] floating enable, resize set 1280 1024, move position 0 0", cover.pid()));
    swaymsg(fmt::format("[pid={}] focus", cover.pid()));
}

std::string activation_token()
{
    return run_command({own_executable().string(), std::string(TOKEN_MODE)}).output;
}

TEST_F(SwayAgent, ALaterLaunchWithATokenBringsTheCoveredWindowForward)
{
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    ASSERT_FALSE(start_agent(agent).is_null()) << agent.log();
    DesktopProcess cover({"foot", "--app-id=kestrimond-cover", "--title=Covering foot", "sleep", "600"});
    ASSERT_FALSE(wait_for_window(cover.pid()).is_null());
    auto agent_window = [&] { return window_of(sway_tree(), window_process); };
    auto covered = [&] {
        cover_with(cover);
        return eventually([&] {
            const json node = window_of(sway_tree(), cover.pid());
            return node.value("focused", false) && !agent_window().value("focused", true);
        });
    };
    auto launch_again = [&](const std::vector<std::string>& environment, const std::string& name) {
        AgentProcess second(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / (name + ".log"), environment);
        EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
    };

    // Without a token the request is GTK's own, made without any input event: sway refuses it. With the
    // launcher's token, sway's default (focus_on_window_activation urgent) marks the window urgent, which
    // sway never does to the focused window: so neither launch took the focus from the covering window.
    ASSERT_TRUE(covered());
    launch_again({"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}, "no-token");
    std::string token = activation_token();
    ASSERT_FALSE(token.empty());
    launch_again({"XDG_ACTIVATION_TOKEN=" + token}, "urgent");
    EXPECT_TRUE(eventually([&] { return agent_window().value("urgent", false); })) << agent_window().dump(
        1) << "\n" << agent.log();
    std::cout << "sway marks the window urgent: " << screenshot("5_urgent") << "\n";

    // A sway that lets activations take the focus brings the window forward for the token.
    ASSERT_TRUE(swaymsg("focus_on_window_activation focus"));
    ASSERT_TRUE(covered());
    token = activation_token();
    launch_again({"XDG_ACTIVATION_TOKEN=" + token}, "focus");
    EXPECT_TRUE(eventually([&] { return agent_window().value("focused", false); })) << agent_window().dump(
        1) << "\n" << agent.log();
    std::cout << "the window in front again: " << screenshot("6_forward") << "\n";
    // The X11 startup id of a launcher on XWayland is the same token on Wayland.
    ASSERT_TRUE(covered());
    token = activation_token();
    launch_again({"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID=" + token}, "startup-id");
    EXPECT_TRUE(eventually([&] { return agent_window().value("focused", false); }));
    ASSERT_TRUE(swaymsg("focus_on_window_activation urgent"));
    EXPECT_FALSE(has_gtk_critical(agent.log())) << agent.log();
}

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == kestrimond::GTK_WINDOW_MODE)
        return kestrimond::run_gtk_window(argc, argv);
    if (argc > 1 && argv[1] == kestrimond::TOKEN_MODE)
        return kestrimond::print_activation_token();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
