// Start at login: the XDG autostart entry, its Exec line as a desktop launches it, and the AppHandle's
// query and enable. No display is needed.
#include "platform/linux/autostart.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "app_config.hpp"
#include "platform/linux/frame_impl.hpp"
#include "platform/linux/linux_app_handle.hpp"
#include "support/temp_data_dir.hpp"

namespace kestrimond {
namespace {

using testing::TempDataDir;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

AppHandlePtr handle_without_frame()
{
    auto shared = std::make_shared<FrameShared>();
    shared->identity = app_config().identity;
    return make_linux_app_handle(shared);
}

TEST(AutostartEntry, NamedAfterTheProduct)
{
    EXPECT_EQ(autostart_entry_name("Kestrimond Agent"), "kestrimond-agent.desktop");
}

TEST(AutostartEntry, ExecValueQuotesOnlyWhereTheRulesAskForIt)
{
    const struct {
        std::vector<std::string> argv;
        std::string exec;
    } cases[] = {
        {{"/usr/bin/kestrimond-agent", "--minimized"}, "/usr/bin/kestrimond-agent --minimized"},
        {{"/opt/Kestrimond Agent/agent", "--minimized"}, R"("/opt/Kestrimond Agent/agent" --minimized)"},
        // Inside quotes ", `, $ and \ are escaped; the string value then doubles every backslash.
        {{R"(/tmp/a$b"c\d)"}, R"("/tmp/a\\$b\\"c\\\\d")"},
        {{"/tmp/it`s"}, R"("/tmp/it\\`s")"},
        // A percent sign would be a field code.
        {{"/tmp/100%/agent"}, "/tmp/100%%/agent"},
        {{"/tmp/agent", ""}, R"(/tmp/agent "")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_exec_value(c.argv), c.exec) << c.argv[0];
}

// What a desktop does with the entry: GLib reads it and launches its Exec line. A small script records the
// arguments it was started with, from a folder whose name needs every kind of escape.
TEST(AutostartEntry, DesktopLaunchesTheExactArguments)
{
    TempDataDir temp;
    const auto folder = temp.root() / R"(odd "folder" with $pace, `ticks` and \ backslash)";
    std::filesystem::create_directories(folder);
    const auto script = folder / "record.sh";
    const auto record = temp.root() / "arguments.txt";
    write_file(
        script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    const auto entry = temp.root() / "entry.desktop";
    write_file(entry, autostart_entry_text("Kestrimond Agent", {script.string(), "--minimized"}));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Kestrimond Agent");
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_object_unref(info);
    for (int i = 0; i < 200 && read_file(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(read_file(record), "--minimized\n");
}

TEST(AutostartEntry, EnabledWhenPresentAndNotHidden)
{
    TempDataDir temp;
    const auto entry = temp.root() / "autostart" / "kestrimond-agent.desktop";
    EXPECT_EQ(autostart_entry_enabled(entry), false);

    const struct {
        std::string content;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/bin/true --minimized\n", true},
        {"[Desktop Entry]\nExec=/bin/true\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        // Another group's key does not count.
        {"[Desktop Entry]\nExec=/bin/true\n[Desktop Action quit]\nHidden=true\n", true},
        {"", true},
    };
    for (const auto& c : cases) {
        write_file(entry, c.content);
        EXPECT_EQ(autostart_entry_enabled(entry), c.enabled) << c.content;
    }
}

TEST(AutostartFolder, FromXdgConfigHomeElseHome)
{
    TempDataDir temp;
    EXPECT_EQ(autostart_dir(), temp.root() / "autostart");

    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", "/home/ada", 1);
    setenv("XDG_CONFIG_HOME", "relative/config", 1); // not absolute: ignored
    EXPECT_EQ(autostart_dir(), std::filesystem::path("/home/ada/.config/autostart"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart_dir(), std::filesystem::path("/home/ada/.config/autostart"));
    setenv("HOME", old_home.c_str(), 1);
}

TEST(AutostartHandle, EnableWritesTheEntryRunningThisExecutableMinimized)
{
    TempDataDir temp;
    auto app = handle_without_frame();
    EXPECT_EQ(app->autostart_is_enabled(), false);

    ASSERT_TRUE(app->autostart_enable().has_value());
    const auto entry = temp.root() / "autostart" / "kestrimond-agent.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(app->autostart_is_enabled(), true);

    const auto executable = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto content = read_file(entry);
    EXPECT_NE(
        content.find("\nExec=" + desktop_exec_value({executable}) + " --minimized\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("\nName=Kestrimond Agent\n"), std::string::npos) << content;
    EXPECT_TRUE(content.starts_with("[Desktop Entry]\n"));
    // Written atomically: nothing is left beside it.
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

    // Hidden by the user's desktop settings: disabled until enabled again.
    write_file(entry, content + "Hidden=true\n");
    EXPECT_EQ(app->autostart_is_enabled(), false);
    ASSERT_TRUE(app->autostart_enable().has_value());
    EXPECT_EQ(app->autostart_is_enabled(), true);
}

TEST(AutostartHandle, EnableFailsWhenTheFolderCannotBeMade)
{
    TempDataDir temp;
    // A file where the autostart folder should be.
    write_file(temp.root() / "autostart", "not a folder");
    auto app = handle_without_frame();
    EXPECT_FALSE(app->autostart_enable().has_value());
}

TEST(LinuxAppHandleWithoutFrame, WindowAndTrayOperationsFail)
{
    auto app = handle_without_frame();
    EXPECT_FALSE(app->has_main_window());
    EXPECT_FALSE(app->has_tray_icon());
    EXPECT_EQ(app->show_window().error(), "The window main does not exist");
    EXPECT_FALSE(app->hide_window().has_value());
    EXPECT_FALSE(app->unminimize_window().has_value());
    EXPECT_FALSE(app->focus_window().has_value());
    EXPECT_EQ(app->set_tray_menu({{"quit", "Quit", true}}).error(), "The tray icon main does not exist");
}

} // namespace
} // namespace kestrimond
