#include "platform/linux/kwin_probes.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace kestrimond {
namespace {

using namespace std::chrono_literals;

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

// A private session bus with a process that owns org.kde.KWin and answers /Scripting the way KWin does.
// On "start" it reports the window given in `first_report` to the agent, as the script would.
class FakeKWin {
public:
    std::atomic<int> loaded = 0;
    std::atomic<int> started = 0;
    std::string script_path; // written on the serving thread before `loaded` is raised

    FakeKWin()
    {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        runtime_ = std::filesystem::temp_directory_path() / ("kwin-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(runtime_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        connection_ = connect();
        ready_ = connection_ != nullptr;
        if (!ready_)
            return;
        context_ = g_main_context_new();
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        serving_.wait(lock, [&] { return serving_flag_; });
    }

    ~FakeKWin()
    {
        if (thread_.joinable()) {
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
            thread_.join();
        }
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
        std::filesystem::remove_all(runtime_);
    }

    bool ready() const { return ready_ && owns_name_; }

    // A new connection to the private bus (another process's, as the bus sees it).
    GDBusConnection* connect() const
    {
        return g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }

    // Calls the agent's object from `connection` as the script does; true when the call was accepted.
    static bool report(
        GDBusConnection* connection, pid_t pid, const char* resource_class, const char* caption)
    {
        GVariant* reply = g_dbus_connection_call_sync(connection, "com.kestrimond.agent.Foreground",
            "/com/kestrimond/agent/Foreground", "com.kestrimond.agent.Foreground", "Activated",
            g_variant_new("(iss)", pid, resource_class, caption), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return reply != nullptr;
    }

    GDBusConnection* connection() const { return connection_; }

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

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeKWin*>(data);
        std::string_view name = method;
        if (name == "isScriptLoaded" || name == "unloadScript") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "loadScript") {
            const gchar* path = nullptr;
            const gchar* plugin = nullptr;
            g_variant_get(parameters, "(&s&s)", &path, &plugin);
            self->script_path = path;
            ++self->loaded;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 7));
        } else {
            ++self->started;
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void run()
    {
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(SCRIPTING_XML, nullptr);
        static const GDBusInterfaceVTable vtable {on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(
            connection_, "/Scripting", node->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply
            = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.kde.KWin", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            owns_name_ = answer == 1;
            g_variant_unref(reply);
        }
        loop_ = g_main_loop_new(context_, FALSE);
        {
            std::lock_guard lock(mutex_);
            serving_flag_ = true;
        }
        serving_.notify_all();
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    GTestDBus* bus_ = nullptr;
    std::filesystem::path runtime_;
    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    bool owns_name_ = false;
    std::mutex mutex_;
    std::condition_variable serving_;
    bool serving_flag_ = false;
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
    std::ifstream script(kwin.script_path);
    std::string text((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("workspace.windowActivated"), std::string::npos);
    EXPECT_NE(text.find("workspace.clientActivated"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(kwin.script_path).permissions() & std::filesystem::perms::all,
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

    GDBusConnection* other = kwin.connect();
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(FakeKWin::report(other, 1, "spoofed", "Spoofed window"));
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    g_object_unref(other);
    auto current = (*watch)->current();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->pid, 4242);
    EXPECT_EQ(current->caption, "Real window");
}

TEST(KWinWatch, WithoutKWinTheStartFails)
{
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    ::setenv("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().c_str(), 1);
    auto watch = KWinWatch::start();
    ASSERT_FALSE(watch.has_value());
    EXPECT_NE(watch.error().find("KWin refused"), std::string::npos) << watch.error();
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

} // namespace
} // namespace kestrimond
