#include "platform/linux/kwin_probes.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/fake_dbus.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::connect_to_bus;
using testing::DBusConnectionPtr;
using testing::FakeDBusCall;
using testing::FakeDBusService;
using testing::PrivateSessionBus;
using testing::read_file;
using testing::ScopedEnvironmentVariable;

// ---- The brief gap between two activations ------------------------------------------------------------

KWinActivation window(pid_t pid, const char* caption)
{
    return {pid, "class", caption};
}

TEST(KWinForeground, AGapShorterThanATickKeepsTheWindowBeforeIt)
{
    const SteadyTime t0 {};
    struct Step {
        const char* label;
        std::vector<std::pair<KWinActivation, std::chrono::milliseconds>> reports;
        std::chrono::milliseconds asked_at;
        pid_t expected; // 0: no window
    };
    const std::vector<Step> steps = {
        {"nothing reported yet", {}, 0ms, 0},
        {"one window", {{window(10, "a"), 0ms}}, 100ms, 10},
        {"a gap asked inside", {{window(10, "a"), 0ms}, {window(0, ""), 1000ms}}, 1500ms, 10},
        {"a gap just before 3 s", {{window(10, "a"), 0ms}, {window(0, ""), 1000ms}}, 3999ms, 10},
        {"a gap of 3 s is a closed window", {{window(10, "a"), 0ms}, {window(0, ""), 1000ms}}, 4000ms, 0},
        {"the next window ends the gap",
            {{window(10, "a"), 0ms}, {window(0, ""), 1000ms}, {window(20, "b"), 1100ms}}, 1200ms, 20},
        // A second empty report does not restart the grace.
        {"two empty reports", {{window(10, "a"), 0ms}, {window(0, ""), 1000ms}, {window(0, ""), 3500ms}},
            4100ms, 0},
        {"a gap with nothing before it", {{window(0, ""), 0ms}}, 100ms, 0},
        // A window of an unknown process is a window: it ends a gap and starts none.
        {"a window without a process", {{window(10, "a"), 0ms}, {window(-1, "x"), 1000ms}}, 1100ms, -1},
        {"a gap after it", {{window(-1, "x"), 0ms}, {window(0, ""), 1000ms}}, 1500ms, -1},
    };
    for (const auto& step : steps) {
        KWinForeground foreground;
        for (const auto& [report, at] : step.reports)
            foreground.activated(report, t0 + at);
        auto current = foreground.current(t0 + step.asked_at);
        EXPECT_EQ(current ? current->pid : 0, step.expected) << step.label;
    }
}

// ---- The script's receiver, against a stand-in for KWin on a private bus ------------------------------

// A runtime folder of the test's own ($XDG_RUNTIME_DIR), where the agent writes the script for KWin.
class RuntimeDir {
public:
    RuntimeDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kwin-test-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            root_ = pattern;
        variable_.emplace("XDG_RUNTIME_DIR", root_.string());
    }
    ~RuntimeDir()
    {
        variable_.reset();
        if (!root_.empty())
            std::filesystem::remove_all(root_);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

private:
    std::filesystem::path root_;
    std::optional<ScopedEnvironmentVariable> variable_;
};

// A private session bus with a process that owns org.kde.KWin and answers /Scripting the way KWin does.
class FakeKWin {
public:
    std::atomic<int> loaded = 0;
    std::atomic<int> started = 0;

    FakeKWin()
    {
        ready_ = service_.serve("org.kde.KWin",
            {{.path = "/Scripting",
                .interface_xml = SCRIPTING_XML,
                .on_call = [this](const FakeDBusCall& call) { answer(call); }}});
    }

    bool ready() const { return ready_; }

    // The script file that the agent handed to KWin.
    std::string script_path()
    {
        std::lock_guard lock(mutex_);
        return script_path_;
    }

    // A new connection to the private bus (another process's, as the bus sees it).
    DBusConnectionPtr connect() const { return connect_to_bus(bus_.address()); }

    // Calls the agent's object from `connection` as the script does; true when the call was accepted.
    static bool report(
        GDBusConnection* connection, pid_t pid, const char* resource_class, const char* caption)
    {
        GVariant* reply = g_dbus_connection_call_sync(connection, "com.kestrimond.agent.Foreground",
            "/com/kestrimond/agent/Foreground", "com.kestrimond.agent.Foreground", "Activated",
            g_variant_new("(iss)", pid, resource_class, caption), nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<gint>(testing::WAIT_LIMIT.count()), nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    // KWin's own connection, from which the script's reports come.
    GDBusConnection* connection() const { return service_.connection(); }

private:
    static constexpr const char* SCRIPTING_XML = R"(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="isScriptLoaded"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
    <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
    <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/></method>
    <method name="start"/>
  </interface>
</node>)";

    void answer(const FakeDBusCall& call)
    {
        if (call.method == "isScriptLoaded" || call.method == "unloadScript") {
            g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(b)", FALSE));
        } else if (call.method == "loadScript") {
            const gchar* path = nullptr;
            const gchar* plugin = nullptr;
            g_variant_get(call.parameters, "(&s&s)", &path, &plugin);
            {
                std::lock_guard lock(mutex_);
                script_path_ = path;
            }
            ++loaded;
            g_dbus_method_invocation_return_value(call.invocation, g_variant_new("(i)", 7));
        } else {
            ++started;
            g_dbus_method_invocation_return_value(call.invocation, nullptr);
        }
    }

    PrivateSessionBus bus_;
    RuntimeDir runtime_; // after the bus, which clears XDG_RUNTIME_DIR
    FakeDBusService service_ {bus_.address()};
    bool ready_ = false;
    std::mutex mutex_;
    std::string script_path_;
};

TEST(KWinWatch, LoadsTheScriptAndTakesKWinsReports)
{
    FakeKWin kwin;
    ASSERT_TRUE(kwin.ready());
    auto watch = KWinWatch::start();
    ASSERT_TRUE(watch.has_value()) << watch.error();
    EXPECT_EQ(kwin.loaded, 1);
    EXPECT_EQ(kwin.started, 1);
    // The script handed to KWin is the embedded one, written where only the user can reach it.
    const auto script_path = kwin.script_path();
    const auto text = read_file(script_path);
    EXPECT_NE(text.find("workspace.windowActivated"), std::string::npos);
    EXPECT_NE(text.find("workspace.clientActivated"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(script_path).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    EXPECT_FALSE((*watch)->current().has_value());
    ASSERT_TRUE(FakeKWin::report(kwin.connection(), getpid(), "org.example.App", "A caption"));
    auto current = (*watch)->current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->pid, getpid());
    EXPECT_EQ(current->resource_class, "org.example.App");
    EXPECT_EQ(current->caption, "A caption");
}

TEST(KWinWatch, ReportsFromAnyoneButKWinAreRefused)
{
    FakeKWin kwin;
    ASSERT_TRUE(kwin.ready());
    auto watch = KWinWatch::start();
    ASSERT_TRUE(watch.has_value()) << watch.error();
    ASSERT_TRUE(FakeKWin::report(kwin.connection(), 4242, "real", "Real window"));

    auto other = kwin.connect();
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(FakeKWin::report(other.get(), 1, "spoofed", "Spoofed window"));
    other.reset();
    auto current = (*watch)->current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->pid, 4242);
    EXPECT_EQ(current->caption, "Real window");
}

TEST(KWinWatch, WithoutKWinTheStartFails)
{
    PrivateSessionBus bus; // nobody owns org.kde.KWin
    RuntimeDir runtime;
    auto watch = KWinWatch::start();
    ASSERT_FALSE(watch.has_value());
    EXPECT_NE(watch.error().find("KWin refused"), std::string::npos) << watch.error();
}

} // namespace
} // namespace kestrimond
