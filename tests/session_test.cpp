#include "platform/linux/session.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_dbus.hpp"
#include "support/log_capture.hpp"

namespace kestrimond {
namespace {

using testing::LogCapture;
using testing::LogLine;

// A made-up session: its environment variables and the names that have an owner on its bus. It records
// which bus names were asked about.
struct FakeSession {
    std::map<std::string, std::string> variables;
    std::set<std::string> owned_names;
    std::vector<std::string> asked;

    SessionEnvironment environment()
    {
        SessionEnvironment result;
        result.variable = [this](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(std::string(name));
            if (found == variables.end())
                return std::nullopt;
            return found->second;
        };
        result.bus_name_has_owner = [this](std::string_view name) {
            asked.emplace_back(name);
            return owned_names.contains(std::string(name));
        };
        return result;
    }
};

struct ChoiceCase {
    const char* label;
    std::map<std::string, std::string> variables;
    std::set<std::string> owned_names;
    SessionKind expected;
};

TEST(SessionChoice, FollowsTheOrderOfTheWaysIn)
{
    const std::vector<ChoiceCase> cases = {
        {"nothing at all", {}, {}, SessionKind::x11},
        {"an X11 display", {{"DISPLAY", ":0"}}, {}, SessionKind::x11},
        {"sway's socket", {{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}, {"WAYLAND_DISPLAY", "wayland-1"}},
            {}, SessionKind::sway},
        // sway's socket wins even where a KWin happens to own its name on the same bus.
        {"sway before KWin", {{"SWAYSOCK", "/tmp/s"}}, {"org.kde.KWin"}, SessionKind::sway},
        {"an empty SWAYSOCK is not set", {{"SWAYSOCK", ""}}, {}, SessionKind::x11},
        {"KWin on the bus", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"org.kde.KWin"}, SessionKind::kde},
        {"KWin before the Shell", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"org.kde.KWin", "org.gnome.Shell"},
            SessionKind::kde},
        {"the Shell on the bus", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"org.gnome.Shell"}, SessionKind::gnome},
        {"the Shell on X11", {{"DISPLAY", ":0"}}, {"org.gnome.Shell"}, SessionKind::gnome},
        {"an unknown compositor", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}}, {},
            SessionKind::unknown_wayland},
        // The hints are not trusted: a session that says GNOME but has no Shell on its bus is unknown.
        {"hints only",
            {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"XDG_SESSION_TYPE", "wayland"}},
            {}, SessionKind::unknown_wayland},
        {"hints without a display", {{"XDG_CURRENT_DESKTOP", "sway"}, {"XDG_SESSION_TYPE", "wayland"}}, {},
            SessionKind::x11},
    };
    for (const auto& c : cases) {
        FakeSession session {c.variables, c.owned_names, {}};
        EXPECT_EQ(choose_session(session.environment()), c.expected) << c.label;
    }
}

TEST(SessionChoice, SwayIsChosenWithoutAskingTheBus)
{
    FakeSession session {{{"SWAYSOCK", "/tmp/s"}}, {}, {}};
    EXPECT_EQ(choose_session(session.environment()), SessionKind::sway);
    EXPECT_TRUE(session.asked.empty());
}

TEST(SessionChoice, AnUnknownWaylandSessionIsLoggedOnceWithItsDesktop)
{
    LogCapture log;
    FakeSession session {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "Hyprland"}}, {}, {}};
    EXPECT_EQ(choose_session(session.environment()), SessionKind::unknown_wayland);
    std::vector<LogLine> warnings;
    for (const auto& line : log.lines())
        if (line.level == "warn")
            warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("\"Hyprland\""), std::string::npos) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find("XWayland"), std::string::npos) << warnings[0].message;
}

TEST(SessionChoice, KnownSessionsLogNoWarning)
{
    LogCapture log;
    FakeSession sway {{{"SWAYSOCK", "/tmp/s"}, {"WAYLAND_DISPLAY", "wayland-1"}}, {}, {}};
    FakeSession x11 {{{"DISPLAY", ":0"}}, {}, {}};
    choose_session(sway.environment());
    choose_session(x11.environment());
    for (const auto& line : log.lines())
        EXPECT_NE(line.level, "warn") << line.message;
}

TEST(SessionChoice, NoSessionBusMeansNoOwner)
{
    // The real environment with no bus address and no runtime folder: the answer is a plain "no owner",
    // never a bus of our own started on the side.
    testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
    auto environment = system_session_environment();
    EXPECT_FALSE(environment.bus_name_has_owner("org.freedesktop.DBus"));
}

} // namespace
} // namespace kestrimond
