// Start at login: the XDG autostart entry and its Exec line as a desktop launches it. No display is needed.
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
    for (int i = 0; i < 2400 && read_file(record).empty(); ++i)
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
        {"[Desktop Entry]\nExec=/bin/true\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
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

} // namespace
} // namespace kestrimond
