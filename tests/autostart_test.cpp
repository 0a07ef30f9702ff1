// Start at login: the XDG autostart entry and its Exec line as a desktop launches it. No display is needed.
#include "platform/linux/autostart.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using testing::eventually;
using testing::read_file;
using testing::ScopedEnvironmentVariable;
using testing::TempDataDir;
using testing::write_file;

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
// arguments it was started with, from a folder whose name needs every kind of escape. It writes them beside
// the record and renames that over it, so the record appears whole. Once the program is gone, as after the
// package's removal, GLib no longer takes the entry (TryExec).
TEST(AutostartEntry, DesktopLaunchesTheExactArgumentsUntilTheProgramIsGone)
{
    TempDataDir temp;
    const auto folder = temp.root() / R"(odd "folder" with $pace, `ticks` and \ backslash)";
    std::filesystem::create_directories(folder);
    const auto script = folder / "record.sh";
    const auto record = temp.root() / "arguments.txt";
    write_file(script,
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + ".tmp\"\nmv \""
            + record.string() + ".tmp\" \"" + record.string() + "\"\n");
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
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record); }))
        << "the entry's command never ran";
    EXPECT_EQ(read_file(record), "--minimized\n");

    std::filesystem::remove(script);
    info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_EQ(info, nullptr) << read_file(entry);
    if (info)
        g_object_unref(info);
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

    ScopedEnvironmentVariable home("HOME", "/home/ada");
    {
        ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored
        EXPECT_EQ(autostart_dir(), std::filesystem::path("/home/ada/.config/autostart"));
    }
    ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_dir(), std::filesystem::path("/home/ada/.config/autostart"));
}

} // namespace
} // namespace kestrimond
