// Against a real headless GNOME Shell (scripts/with-gnome), with the agent's extension installed and enabled
// before the Shell started.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "platform/linux/gnome_probes.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/session.hpp"
#include "support/agent_process.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::DesktopProcess;
using testing::eventually;
using testing::TempDataDir;

constexpr std::string_view GTK_WINDOW_MODE = "--gtk-test-window";
constexpr std::string_view INSTALL_MODE = "--install-extension";
constexpr std::string_view LAUNCHER_MODE = "--gtk-launcher";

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

// argv: LAUNCHER_MODE, title, file. A window that, once it is shown, asks the Shell for an activation
// token as a launcher does before it starts a program (GTK's launch context) and writes it to the file.
int run_gtk_launcher(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 1024);
    // The headless Shell has no keyboard, so GTK never sees its window active: the token is asked for once
    // the window is on the screen.
    g_signal_connect(window, "map-event",
        G_CALLBACK(+[](GtkWindow* self, GdkEvent*, gpointer file) -> gboolean {
            if (g_object_get_data(G_OBJECT(self), "asked"))
                return FALSE;
            g_object_set_data(G_OBJECT(self), "asked", self);
            // Written first: a launcher whose request the Shell never answers leaves this in the file.
            std::ofstream(static_cast<const char*>(file)) << "(no answer)";
            GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
            GAppInfo* program = g_app_info_create_from_commandline("kestrimond-agent", "Kestrimond Agent",
                G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION, nullptr);
            gchar* token = program
                ? g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), program, nullptr)
                : nullptr;
            std::ofstream(static_cast<const char*>(file)) << (token ? token : "");
            g_free(token);
            if (program)
                g_object_unref(program);
            g_object_unref(context);
            return FALSE;
        }),
        argv[3]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// argv: INSTALL_MODE, the Shell's major version. Installs and enables the extension as the agent does.
int install_extension(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto folder = gnome_extensions_dir();
    if (!folder)
        return 1;
    auto installed = install_gnome_extension(*folder, std::atoi(argv[2]));
    auto enabled = enable_gnome_extension();
    return installed && enabled ? 0 : 1;
}

// The Desktop's answer once the window with this title has the focus (a new window takes the focus as it
// maps, and the window below takes it back when the one above closes); an error when it does not get it.
std::expected<ActiveWindow, std::string> foreground_titled(const std::string& title)
{
    std::expected<ActiveWindow, std::string> window = std::unexpected("never asked");
    if (eventually([&] {
            window = make_linux_session()->foreground_window();
            return window && window->title == title;
        }))
        return window;
    return std::unexpected(fmt::format("\"{}\" never got the focus; the last answer: {}", title,
        window ? "\"" + window->title + "\"" : window.error()));
}

class GnomeShellSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The Shell takes its bus name early and loads extensions a moment later.
        std::string problem;
        ASSERT_TRUE(eventually([&] {
            auto focused = gnome_focused_window();
            if (!focused)
                problem = focused.error().message;
            return focused.has_value();
        })) << "The extension never answered: "
            << problem;
    }
};

TEST_F(GnomeShellSession, TheSessionIsChosenAsGnome)
{
    EXPECT_EQ(choose_session(system_session_environment()), SessionKind::gnome);
    auto major = gnome_shell_major_version();
    ASSERT_TRUE(major) << major.error();
    EXPECT_GE(*major, 43);
}

TEST_F(GnomeShellSession, TheFocusedWindowIsNamedAfterEachSwitch)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    DesktopProcess first({"env", "GDK_BACKEND=wayland", self, std::string(GTK_WINDOW_MODE), "First GTK"});
    ASSERT_TRUE(first.started());
    auto shown = foreground_titled("First GTK");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(shown->exe_path, self);
    EXPECT_EQ(shown->app_name, std::filesystem::path(self).stem().string());
    auto focused = gnome_focused_window();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->pid, first.pid());
    {
        DesktopProcess second(
            {"env", "GDK_BACKEND=wayland", self, std::string(GTK_WINDOW_MODE), "Second GTK"});
        auto next = foreground_titled("Second GTK");
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_EQ(gnome_focused_window().value_or(GnomeFocusedWindow {}).pid, second.pid());
    }
    auto back = foreground_titled("First GTK");
    ASSERT_TRUE(back.has_value()) << back.error();
}

TEST_F(GnomeShellSession, IdleTimeIsRead)
{
    ASSERT_TRUE(eventually([] { return gnome_idle_seconds().value_or(0) >= 2; }));
}

// The real agent in a GNOME Shell without an indicator extension: no StatusNotifier host, so no tray, no GTK
// critical, and the log says how the window is shown. It starts unpaired, without a cloud to reach.
TEST_F(GnomeShellSession, TheAgentStartsWithoutATrayAndSaysHowItsWindowIsShown)
{
    TempDataDir data;
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] {
        return agent.log().find("No tray on this desktop: the window is shown by starting")
            != std::string::npos;
    })) << agent.log();
    // The window process has shown the window by the time the Shell gives it the focus.
    ASSERT_TRUE(foreground_titled("Kestrimond Agent").has_value()) << agent.log();
    EXPECT_EQ(agent.log().find("-CRITICAL"), std::string::npos) << agent.log();
}

// What the Shell does with a later launch while another window covers the agent's: without a token, and with
// the token that the covering launcher got from the Shell through GTK (made without an input event, which
// the headless Shell has none of). The outcome, read for 5 s, is printed for the record, not asserted.
TEST_F(GnomeShellSession, ALaterLaunchOverACoveringWindow)
{
    TempDataDir data;
    AgentProcess agent(KESTRIMOND_AGENT_EXECUTABLE, {}, data.root() / "agent.log");
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(foreground_titled("Kestrimond Agent").has_value()) << agent.log();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int launches = 0;
    auto launch_over_a_cover = [&](bool with_token) {
        const auto token_file = data.root() / fmt::format("token-{}", ++launches);
        const std::string title = fmt::format("Launcher {}", launches);
        DesktopProcess launcher(
            {"env", "GDK_BACKEND=wayland", self, std::string(LAUNCHER_MODE), title, token_file.string()});
        EXPECT_TRUE(foreground_titled(title).has_value());
        std::string token;
        EXPECT_TRUE(eventually(
            [&] {
                std::ostringstream text;
                text << std::ifstream(token_file).rdbuf();
                token = text.str();
                return !token.empty() && token != "(no answer)";
            },
            std::chrono::seconds(10)));
        std::vector<std::string> environment {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
        if (with_token)
            environment[0] = "XDG_ACTIVATION_TOKEN=" + token;
        AgentProcess second(KESTRIMOND_AGENT_EXECUTABLE, {},
            data.root() / fmt::format("second-{}.log", launches), environment);
        EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.log();
        const bool forward = eventually(
            [] {
                const auto window = make_linux_session()->foreground_window();
                return window && window->title == "Kestrimond Agent";
            },
            std::chrono::seconds(5));
        std::cout << "GNOME Shell and a later launch "
                  << (with_token ? "with the launcher's token \"" + token + "\"" : "without a token")
                  << ": the window " << (forward ? "came forward" : "stayed behind") << "\n";
        return forward;
    };
    launch_over_a_cover(false);
    launch_over_a_cover(true);
    EXPECT_EQ(agent.log().find("-CRITICAL"), std::string::npos) << agent.log();
}

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == kestrimond::GTK_WINDOW_MODE)
        return kestrimond::run_gtk_window(argc, argv);
    if (argc > 1 && argv[1] == kestrimond::LAUNCHER_MODE)
        return kestrimond::run_gtk_launcher(argc, argv);
    if (argc > 1 && argv[1] == kestrimond::INSTALL_MODE)
        return kestrimond::install_extension(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
