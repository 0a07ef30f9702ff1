// The KDE Plasma session, live: KWin on a virtual output with XWayland (started by scripts/with-kwin, which
// runs this program inside it), a native GTK window and an XWayland window, the script that the agent
// loads into KWin, and the idle figure.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "platform/linux/kwin_probes.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/session.hpp"
#include "platform/linux/wayland_idle.hpp"
#include "support/desktop_process.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::DesktopProcess;
using testing::eventually;
using testing::run_command;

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

// Activates the window with this caption through a one-off KWin script, as a click would.
bool activate(const std::string& caption)
{
    static int count = 0;
    const std::string name = "kestrimond-test-activate-" + std::to_string(++count);
    const auto path = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (name + ".js");
    std::ofstream(path)
        << "const wanted = \"" << caption << "\";\n"
        << "const all = workspace.windowList ? workspace.windowList() : workspace.clientList();\n"
        << "for (const w of all) if (w.caption === wanted) {\n"
        << "  if (workspace.windowList) workspace.activeWindow = w; else workspace.activeClient = w;\n"
        << "}\n";
    auto loaded = run_command({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
        "/Scripting", "--method", "org.kde.kwin.Scripting.loadScript", path.string(), name});
    auto started = run_command({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path",
        "/Scripting", "--method", "org.kde.kwin.Scripting.start"});
    return loaded.exit_code == 0 && started.exit_code == 0;
}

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

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == kestrimond::GTK_WINDOW_MODE)
        return kestrimond::run_gtk_window(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
