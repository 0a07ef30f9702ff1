// The Linux frame under a real X11 desktop (Xvfb, openbox, a session bus): the window, the page bridge,
// the page's scheme and policy, events, the tray and notifications. The frame loads the test page of
// tests/frame_page, which records what it sees in `window.pageLog`.
#include "platform/linux/frame.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// gtest before the X11 headers, whose macro None would break it.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/window/page_view.hpp"
#include "support/desktop_process.hpp"

namespace kestrimond::testing {
std::span<const EmbeddedFile> test_page_files();
}

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DesktopProcess;
using testing::run_command;

// How long a wait for the window system, the web view or another program may take before the test gives up:
// waits end as soon as their condition holds, so this only has to be generous for a loaded two-core machine.
constexpr auto PATIENCE = 60s;

struct Geometry {
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    bool viewable = false;
};

// The window's place on the screen as the X server sees it.
Geometry x_geometry(unsigned long xid)
{
    const auto info = run_command({"xwininfo", "-id", fmt::format("{:#x}", xid)}).output;
    Geometry geometry;
    auto number = [&](const char* label) {
        std::smatch match;
        if (std::regex_search(info, match, std::regex(std::string(label) + R"(:\s+(-?\d+))")))
            return std::stoi(match[1]);
        return -1;
    };
    geometry.x = number("Absolute upper-left X");
    geometry.y = number("Absolute upper-left Y");
    geometry.width = number("Width");
    geometry.height = number("Height");
    geometry.viewable = info.find("Map State: IsViewable") != std::string::npos;
    return geometry;
}

Geometry root_geometry()
{
    const auto info = run_command({"xwininfo", "-root"}).output;
    Geometry geometry;
    std::smatch match;
    if (std::regex_search(info, match, std::regex(R"(Width:\s+(\d+))")))
        geometry.width = std::stoi(match[1]);
    if (std::regex_search(info, match, std::regex(R"(Height:\s+(\d+))")))
        geometry.height = std::stoi(match[1]);
    return geometry;
}

void xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    run_command(argv);
}

// A StatusNotifier watcher on the session bus, served on a thread of its own with its own connection, as a
// desktop's panel would run it. It records the items that register.
class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher()
    {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, PATIENCE, [&] { return ready_; });
    }
    ~FakeStatusNotifierWatcher()
    {
        if (loop_)
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        thread_.join();
    }

    bool ready()
    {
        std::lock_guard lock(mutex_);
        return ready_ && owned_;
    }
    // (bus name, object path) of each registered item.
    std::vector<std::pair<std::string, std::string>> items()
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    GDBusConnection* connection() const { return connection_; }

private:
    static constexpr const char* introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

    void serve()
    {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable
            = {[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                   auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
                   if (std::string_view(method) == "RegisterStatusNotifierItem") {
                       const gchar* service = nullptr;
                       g_variant_get(parameters, "(&s)", &service);
                       std::string path = service;
                       std::string name = sender;
                       if (!path.starts_with('/')) {
                           name = path;
                           path = "/StatusNotifierItem";
                       }
                       std::lock_guard lock(self->mutex_);
                       self->items_.emplace_back(name, path);
                   }
                   g_dbus_method_invocation_return_value(invocation, nullptr);
               },
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                    GError**, gpointer) -> GVariant* {
                    if (std::string_view(property) == "IsStatusNotifierHostRegistered")
                        return g_variant_new_boolean(TRUE);
                    if (std::string_view(property) == "ProtocolVersion")
                        return g_variant_new_int32(0);
                    return g_variant_new_strv(nullptr, 0);
                },
                nullptr, {}};
        g_dbus_connection_register_object(
            connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        const guint owner = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
                std::lock_guard lock(self->mutex_);
                self->owned_ = true;
            },
            nullptr, this, nullptr);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        g_bus_unown_name(owner);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::pair<std::string, std::string>> items_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
};

// Collects the criticals GTK and GDK log while it lives: a critical means the frame used GTK wrongly, even
// when nothing visible went wrong.
class GtkCriticals {
public:
    GtkCriticals()
    {
        for (const char* domain : domains_)
            handlers_.push_back(g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, on_log, this));
    }

    ~GtkCriticals()
    {
        for (std::size_t i = 0; i < handlers_.size(); ++i)
            g_log_remove_handler(domains_[i], handlers_[i]);
    }

    GtkCriticals(const GtkCriticals&) = delete;
    GtkCriticals& operator=(const GtkCriticals&) = delete;

    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static void on_log(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data)
    {
        auto* self = static_cast<GtkCriticals*>(data);
        std::lock_guard lock(self->mutex_);
        self->messages_.push_back(fmt::format("{}: {}", domain ? domain : "", message ? message : ""));
    }

    static constexpr const char* domains_[] = {"Gdk", "Gtk"};
    std::vector<guint> handlers_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        criticals = std::make_unique<GtkCriticals>();
        auto created = Frame::create({.config = app_config(),
            .page_view = web_page_view(), .page_files = testing::test_page_files(),
            .icon_files = embedded_icon_files()});
        ASSERT_TRUE(created.has_value()) << created.error();
        frame = std::move(*created);
        app = frame->app_handle();
    }

    void TearDown() override
    {
        frame.reset();
        // Let GTK finish the destruction before the next case builds its frame.
        while (g_main_context_iteration(nullptr, FALSE)) { }
        EXPECT_EQ(criticals->messages(), std::vector<std::string> {});
        criticals.reset();
    }

    // Runs `body` as an async function in the page (with `args` bound) and waits for its JSON result or
    // the text of its exception.
    std::expected<json, std::string> page(const std::string& body, const json& arguments = json::object())
    {
        std::optional<std::expected<json, std::string>> result;
        frame->call_page_function(body, arguments, [&](auto answer) { result = std::move(answer); });
        if (!frame->run_until([&] { return result.has_value(); }, PATIENCE))
            return std::unexpected("the page did not answer in time");
        return *result;
    }

    // The page's value, failing the test when the script threw.
    json page_value(const std::string& body, const json& arguments = json::object())
    {
        auto answer = page(body, arguments);
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(json());
    }

    void wait_for_page()
    {
        bool ready = false;
        ASSERT_TRUE(frame->run_until(
            [&] {
                auto answer = page("return !!(window.pageLog && window.pageLog.scriptRan);");
                ready = answer && *answer == true;
                return ready;
            },
            PATIENCE))
            << "the test page did not load";
    }

    void pump(std::chrono::milliseconds duration)
    {
        frame->run_until([] { return false; }, duration);
    }

    GtkWindow* window() const { return GTK_WINDOW(frame->native_window()); }
    unsigned long xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(frame->native_window())); }

    void show_and_wait()
    {
        ASSERT_TRUE(app->show_window().has_value());
        ASSERT_TRUE(frame->run_until(
            [&] { return gtk_widget_get_mapped(frame->native_window()) && x_geometry(xid()).viewable; },
            PATIENCE));
        // The window manager places the window right after mapping it.
        pump(300ms);
    }

    std::unique_ptr<GtkCriticals> criticals;
    std::unique_ptr<Frame> frame;
    AppHandlePtr app;
};

// ---- Start-up -------------------------------------------------------------------------------------------

TEST(FrameCreate, MissingPageViewPageOrTrayIconFileIsAStartUpFailure)
{
    // A program built without the web view (the resident agent process) cannot show the window itself.
    auto no_view = Frame::create(
        {.config = app_config(), .page_files = testing::test_page_files(), .icon_files = embedded_icon_files()});
    ASSERT_FALSE(no_view.has_value());
    EXPECT_EQ(no_view.error(), "This program has no web view for the window main");

    auto no_icon
        = Frame::create({.config = app_config(), .page_view = web_page_view(), .page_files = testing::test_page_files(), .icon_files = {}});
    ASSERT_FALSE(no_icon.has_value());
    EXPECT_EQ(no_icon.error(), "The tray icon file icons/icon.png is not embedded in the program");

    auto no_page
        = Frame::create({.config = app_config(), .page_view = web_page_view(), .page_files = {}, .icon_files = embedded_icon_files()});
    ASSERT_FALSE(no_page.has_value());
    EXPECT_EQ(no_page.error(), "The page index.html of the window main is not embedded");
}

TEST(FrameCreate, WithoutATrayIconInTheConfigurationThereIsNone)
{
    auto config = app_config();
    config.tray_icon.reset();
    auto frame = Frame::create(
        {.config = config, .page_view = web_page_view(), .page_files = testing::test_page_files(), .icon_files = embedded_icon_files()});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    auto app = (*frame)->app_handle();
    EXPECT_FALSE(app->has_tray_icon());
    EXPECT_FALSE(app->set_tray_menu({{"quit", "Quit", true}}).has_value());
    EXPECT_TRUE(app->has_main_window());
    frame->reset();
    while (g_main_context_iteration(nullptr, FALSE)) { }
    // The handle outlives the frame; its operations then fail.
    EXPECT_FALSE(app->has_main_window());
    EXPECT_FALSE(app->show_window().has_value());
}

// ---- Window ---------------------------------------------------------------------------------------------

TEST_F(FrameTest, WindowIsCreatedHiddenThenShownCentredWithoutFrame)
{
    EXPECT_TRUE(app->has_main_window());
    EXPECT_FALSE(gtk_widget_get_visible(frame->native_window()));
    EXPECT_STREQ(gtk_window_get_title(window()), "Kestrimond Agent");
    // The page loads while the window is still hidden.
    wait_for_page();
    EXPECT_FALSE(gtk_widget_get_mapped(frame->native_window()));

    show_and_wait();
    const auto screen = root_geometry();
    const auto geometry = x_geometry(xid());
    EXPECT_EQ(geometry.width, 400);
    EXPECT_EQ(geometry.height, 700);
    EXPECT_EQ(geometry.x, (screen.width - 400) / 2);
    EXPECT_EQ(geometry.y, (screen.height - 700) / 2);

    const auto hex = fmt::format("{:#x}", xid());
    // No frame: the window asks for no decorations and the window manager draws none.
    const auto hints = run_command({"xprop", "-id", hex, "_MOTIF_WM_HINTS"}).output;
    EXPECT_NE(hints.find("= 0x2, 0x0"), std::string::npos) << hints;
    const auto extents = run_command({"xprop", "-id", hex, "_NET_FRAME_EXTENTS"}).output;
    EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
    // Not resizable: the smallest and the largest size are the same.
    const auto normal = run_command({"xprop", "-id", hex, "WM_NORMAL_HINTS"}).output;
    EXPECT_NE(normal.find("minimum size: 400 by 700"), std::string::npos) << normal;
    EXPECT_NE(normal.find("maximum size: 400 by 700"), std::string::npos) << normal;

    // A picture of the window for a person to look at (in the build folder).
    run_command({"import", "-window", "root", "frame_window.png"});
}

TEST_F(FrameTest, WindowOperationsPostedFromAnotherThread)
{
    wait_for_page();
    auto from_worker = [&](auto operation) {
        std::expected<void, std::string> result;
        std::thread([&] { result = operation(); }).join();
        return result;
    };
    ASSERT_TRUE(from_worker([&] { return app->show_window(); }).has_value());
    ASSERT_TRUE(
        frame->run_until([&] { return gtk_widget_get_mapped(frame->native_window()) != FALSE; }, PATIENCE));
    ASSERT_TRUE(frame->run_until([&] { return x_geometry(xid()).viewable; }, PATIENCE));

    // The page's minimise button, then a second launch's unminimise and focus.
    ASSERT_TRUE(page("await window.__KESTRIMOND__.window.minimize(); return true;").has_value());
    auto iconified = [&] {
        return (gdk_window_get_state(gtk_widget_get_window(frame->native_window()))
                   & GDK_WINDOW_STATE_ICONIFIED)
            != 0;
    };
    ASSERT_TRUE(frame->run_until(iconified, PATIENCE));
    ASSERT_TRUE(from_worker([&] { return app->unminimize_window(); }).has_value());
    ASSERT_TRUE(from_worker([&] { return app->focus_window(); }).has_value());
    ASSERT_TRUE(frame->run_until([&] { return !iconified() && gtk_window_is_active(window()); }, PATIENCE));

    // The page's close button hides the window; the page keeps running.
    ASSERT_TRUE(page("await window.__KESTRIMOND__.window.hide(); return true;").has_value());
    ASSERT_TRUE(frame->run_until([&] { return !gtk_widget_get_visible(frame->native_window()); }, PATIENCE));
    EXPECT_EQ(page_value("return document.getElementById('state').textContent;"), "app.js ran");
}

TEST_F(FrameTest, CloseRequestKeptByTheHandlerHidesTheWindow)
{
    frame->set_window_event_handler([&](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::close_requested) {
            event.prevent_close = true;
            (void)app->hide_window();
        }
    });
    show_and_wait();
    gtk_window_close(window());
    ASSERT_TRUE(frame->run_until([&] { return !gtk_widget_get_visible(frame->native_window()); }, PATIENCE));
    EXPECT_TRUE(app->has_main_window());
    EXPECT_TRUE(app->show_window().has_value());
}

TEST_F(FrameTest, CloseRequestNotKeptDestroysTheWindow)
{
    show_and_wait();
    gtk_window_close(window());
    ASSERT_TRUE(frame->run_until([&] { return !app->has_main_window(); }, PATIENCE));
    EXPECT_FALSE(app->show_window().has_value());
    EXPECT_FALSE(app->focus_window().has_value());
}

TEST_F(FrameTest, DragRegionMovesTheWindowAndTheRestDoesNot)
{
    show_and_wait();
    wait_for_page();
    const auto before = x_geometry(xid());
    auto drag = [&](int from_x, int from_y, int by_x, int by_y) {
        xdotool({"mousemove", std::to_string(from_x), std::to_string(from_y)});
        pump(100ms);
        xdotool({"mousedown", "1"});
        pump(300ms);
        for (int step = 1; step <= 5; ++step) {
            xdotool({"mousemove", std::to_string(from_x + by_x * step / 5),
                std::to_string(from_y + by_y * step / 5)});
            pump(60ms);
        }
        xdotool({"mouseup", "1"});
        pump(400ms);
    };

    // A press below the drag strip moves nothing.
    drag(before.x + 200, before.y + 300, 60, 40);
    const auto unmoved = x_geometry(xid());
    EXPECT_EQ(unmoved.x, before.x);
    EXPECT_EQ(unmoved.y, before.y);

    // A press on the strip (its top 36 pixels) drags the window along.
    drag(before.x + 200, before.y + 18, 60, 40);
    const auto after = x_geometry(xid());
    EXPECT_NEAR(after.x - before.x, 60, 6);
    EXPECT_NEAR(after.y - before.y, 40, 6);
    EXPECT_EQ(after.width, 400);
    EXPECT_EQ(after.height, 700);
}

// ---- Page bridge ----------------------------------------------------------------------------------------

TEST_F(FrameTest, InvokeReachesTheCommandHandlerAndCarriesItsAnswer)
{
    std::vector<std::pair<std::string, json>> calls;
    frame->set_command_handler([&](std::string name, json args, CommandReply reply) {
        calls.emplace_back(name, args);
        if (name == "echo")
            reply(json {{"echo", args}});
        else if (name == "fail")
            reply(std::unexpected("Device is still paired. Ask a parent to approve unpairing first."));
        else if (name == "from_worker")
            std::thread([reply, n = args.value("n", 0)] { reply(n * 2); }).detach();
        else if (name == "twice") {
            reply(1);
            reply(2);
        } else if (name == "dropped") {
            // The reply channel goes away unanswered.
        } else
            reply(std::unexpected(command_not_found_error(name)));
    });
    wait_for_page();

    const struct {
        std::string command;
        json args;
        json expected; // {"value": ...} or {"error": ...}
    } cases[] = {
        {"echo", {{"which", "privacy"}, {"lang", "de"}},
            {{"value", {{"echo", {{"lang", "de"}, {"which", "privacy"}}}}}}},
        {"echo", nullptr, {{"value", {{"echo", json::object()}}}}}, // no arguments: an empty object
        {"fail", json::object(),
            {{"error", "Device is still paired. Ask a parent to approve unpairing first."}}},
        {"from_worker", {{"n", 21}}, {{"value", 42}}},
        {"twice", json::object(), {{"value", 1}}},
        {"dropped", json::object(), {{"error", command_dropped_error("dropped")}}},
        {"no_such_command", json::object(), {{"error", command_not_found_error("no_such_command")}}},
    };
    for (const auto& c : cases) {
        const auto answer = page_value(R"JS(
            try {
              const value = args.args === null
                ? await window.__KESTRIMOND__.invoke(args.command)
                : await window.__KESTRIMOND__.invoke(args.command, args.args);
              return { value };
            } catch (error) {
              return { error };
            })JS",
            {{"command", c.command}, {"args", c.args}});
        EXPECT_EQ(answer, c.expected) << c.command;
    }
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0].first, "echo");
    EXPECT_EQ(calls[0].second, (json {{"which", "privacy"}, {"lang", "de"}}));
}

TEST_F(FrameTest, FrameOperationsOutsideTheGrantedListAreRefused)
{
    bool handler_called = false;
    frame->set_command_handler([&](std::string, json, CommandReply reply) {
        handler_called = true;
        reply(nullptr);
    });
    show_and_wait();
    wait_for_page();

    EXPECT_EQ(page_value("return await window.__KESTRIMOND__.app.getVersion();"), "1.2.16");
    const struct {
        std::string operation;
        std::string error;
    } refused[] = {
        {"frame:window|set_size", permission_error("frame:window|set_size")},
        {"frame:window|set_decorations", permission_error("frame:window|set_decorations")},
        {"frame:updater|check", permission_error("frame:updater|check")},
        {"frame:updater|download_and_install", permission_error("frame:updater|download_and_install")},
        // Granted, but this frame has no developer tools.
        {"frame:webview|internal_toggle_devtools",
            "frame:webview|internal_toggle_devtools is not available in this frame"},
    };
    for (const auto& c : refused) {
        const auto answer = page_value(R"JS(
            try {
              const wish = { width: 800, height: 200, decorations: true };
              await window.__KESTRIMOND__.invoke(args.operation, wish);
              return 'accepted';
            } catch (error) {
              return error;
            })JS",
            {{"operation", c.operation}});
        EXPECT_EQ(answer, c.error) << c.operation;
    }
    EXPECT_FALSE(handler_called);
    pump(200ms);
    const auto geometry = x_geometry(xid());
    EXPECT_EQ(geometry.width, 400);
    EXPECT_EQ(geometry.height, 700);
    EXPECT_FALSE(gtk_window_get_decorated(window()));
}

// ---- Events ----------------------------------------------------------------------------------------------

TEST_F(FrameTest, EventsWaitForTheListenerAndArriveInOrder)
{
    // Emitted from a worker thread while the page is still loading.
    std::thread([&] {
        (void)app->emit("pairing-code", "482913");
        (void)app->emit("status-update", "waiting_for_pairing");
        (void)app->emit("pairing-code", "100200");
    }).join();
    wait_for_page();
    pump(200ms);
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 0);

    const auto unlisten_type = page_value(R"JS(
        const unlisten = await window.__KESTRIMOND__.listen('pairing-code', (payload) => {
          window.pageLog.events.push(['pairing-code', payload]);
        });
        window.pageLog.unlistenPairing = unlisten;
        return typeof unlisten;)JS");
    EXPECT_EQ(unlisten_type, "function");
    ASSERT_TRUE(
        frame->run_until([&] { return page_value("return window.pageLog.events.length;") == 2; }, PATIENCE));
    EXPECT_EQ(page_value("return window.pageLog.events;"),
        json::array({json::array({"pairing-code", "482913"}), json::array({"pairing-code", "100200"})}));

    // Listened to now: delivered at once, the queued event of the other name with it once listened to.
    (void)app->emit("pairing-code", "777777");
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('status-update', (payload) => {
          window.pageLog.events.push(['status-update', payload]);
        });
        return true;)JS");
    (void)app->emit("status-update", "paired");
    ASSERT_TRUE(
        frame->run_until([&] { return page_value("return window.pageLog.events.length;") == 5; }, PATIENCE));
    EXPECT_EQ(page_value("return window.pageLog.events.slice(2);"),
        json::array(
            {json::array({"pairing-code", "777777"}), json::array({"status-update", "waiting_for_pairing"}),
                json::array({"status-update", "paired"})}));

    // After unlisten the event waits again.
    page_value("await window.pageLog.unlistenPairing(); return true;");
    (void)app->emit("pairing-code", "999999");
    pump(300ms);
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 5);
}

TEST_F(FrameTest, ReloadedPageGetsEventsOnlyAfterItListensAgain)
{
    wait_for_page();
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('child-notice', (payload) => window.pageLog.events.push(payload));
        return true;)JS");
    page_value("window.pageLog.oldDocument = true; return true;");
    webkit_web_view_reload(frame->web_view());
    ASSERT_TRUE(frame->run_until(
        [&] {
            return page_value("return !!(window.pageLog && window.pageLog.scriptRan && "
                              "!window.pageLog.oldDocument);")
                == true;
        },
        PATIENCE));
    // The old document's subscription does not carry over: the event waits for the new one to listen.
    (void)app->emit("child-notice", json {{"id", "n-1"}, {"title", "Time for a break"}});
    pump(300ms);
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 0);
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('child-notice', (payload) => window.pageLog.events.push(payload));
        return true;)JS");
    ASSERT_TRUE(
        frame->run_until([&] { return page_value("return window.pageLog.events.length;") == 1; }, PATIENCE));
    EXPECT_EQ(page_value("return window.pageLog.events[0];"),
        (json {{"id", "n-1"}, {"title", "Time for a break"}}));
}

// ---- Scheme and policy -----------------------------------------------------------------------------------

TEST_F(FrameTest, PageComesFromTheOwnSchemeUnderThePolicy)
{
    wait_for_page();
    EXPECT_EQ(page_value("return location.href;"), "kestrimond://app/index.html");
    EXPECT_EQ(frame->page_uri(), "kestrimond://app/index.html");

    // The policy of the page's response header is the configured one, and the inline script broke it.
    const auto violations = page_value("return window.policyViolations;");
    ASSERT_EQ(violations.size(), 1u) << violations;
    EXPECT_EQ(violations[0]["directive"], "script-src-elem");
    EXPECT_EQ(violations[0]["policy"], app_config().content_security_policy);
    // Scripts of the page's own origin run; the inline one does not.
    EXPECT_EQ(page_value("return typeof window.inlineScriptRan;"), "undefined");
    EXPECT_EQ(page_value("return window.pageLog.scriptRan;"), true);
    // Stored compressed, served plain: the style sheet applies; the image decodes.
    EXPECT_EQ(page_value("return getComputedStyle(document.body).backgroundColor;"), "rgb(18, 52, 86)");
    EXPECT_EQ(page_value(R"JS(
        const image = document.getElementById('icon');
        if (!image.complete) await new Promise((resolve) => image.addEventListener('load', resolve));
        return image.naturalWidth;)JS"),
        64);
    // A file that is not embedded is not found.
    EXPECT_EQ(page_value(R"JS(
        return await new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve('loaded');
          image.onerror = () => resolve('missing');
          image.src = 'missing.png';
        });)JS"),
        "missing");
}

TEST_F(FrameTest, NavigationAwayFromThePageIsRefused)
{
    wait_for_page();
    page_value("location.href = 'https://example.invalid/'; return true;");
    pump(800ms);
    EXPECT_STREQ(webkit_web_view_get_uri(frame->web_view()), "kestrimond://app/index.html");
    EXPECT_EQ(page_value("return window.open('https://example.invalid/') === null;"), true);
    EXPECT_EQ(page_value("return window.pageLog.scriptRan;"), true);
}

// ---- Tray ------------------------------------------------------------------------------------------------

TEST_F(FrameTest, TrayMenuIsReplacedWhole)
{
    EXPECT_TRUE(app->has_tray_icon());
    const TrayMenu first = {
        {"status", "Status: Connected (Ada)", false},
        {"separator1", "───────────", false},
        {"show", "Show Window", true},
        {"toggle_pause", "Pause Monitoring", true},
        {"separator2", "───────────", false},
        {"quit", "Quit", true},
    };
    std::thread([&] { ASSERT_TRUE(app->set_tray_menu(first).has_value()); }).join();
    ASSERT_TRUE(frame->run_until([&] { return frame->tray_menu_shown() == first; }, PATIENCE));

    const TrayMenu second = {
        {"status", "Durum: Eşleşmedi", false},
        {"show", "Pencereyi Göster", true},
        {"toggle_pause", "İzlemeyi Sürdür", false},
    };
    ASSERT_TRUE(app->set_tray_menu(second).has_value());
    ASSERT_TRUE(frame->run_until([&] { return frame->tray_menu_shown() == second; }, PATIENCE));
}

TEST_F(FrameTest, StatusIconInTheSystemTrayReportsClicksAndOpensTheMenu)
{
    // An XEmbed system tray and no StatusNotifier watcher: the fallback icon sits in the tray.
    DesktopProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
        "32", "--SetDockType", "true", "--expand", "false", "--transparent", "false"});
    ASSERT_TRUE(tray.started());
    ASSERT_TRUE(frame->run_until([&] { return frame->tray_uses_status_icon(); }, PATIENCE))
        << "the status icon did not embed in the system tray";

    std::vector<TrayIconEvent> icon_events;
    std::vector<std::string> chosen;
    frame->set_tray_icon_handler([&](const TrayIconEvent& event) { icon_events.push_back(event); });
    frame->set_tray_menu_handler([&](const std::string& id) { chosen.push_back(id); });
    ASSERT_TRUE(app->set_tray_menu({{"status", "Status: Not paired", false}, {"show", "Show Window", true},
                                       {"quit", "Quit", true}})
                    .has_value());
    pump(500ms);

    // Where the icon sits: the plug window named after the package.
    const auto found = run_command({"xdotool", "search", "--classname", "^kestrimond-agent$"}).output;
    std::optional<Geometry> icon;
    std::istringstream ids(found);
    for (std::string id; std::getline(ids, id);) {
        const auto geometry = x_geometry(std::stoul(id));
        if (geometry.viewable)
            icon = geometry;
    }
    ASSERT_TRUE(icon.has_value()) << found;
    const auto x = std::to_string(icon->x + icon->width / 2);
    const auto y = std::to_string(icon->y + icon->height / 2);

    // A left click: pressed and released reach the handler; the menu opens on the release and the
    // keyboard picks its first enabled item.
    xdotool({"mousemove", x, y});
    pump(200ms);
    xdotool({"click", "1"});
    ASSERT_TRUE(frame->run_until([&] { return icon_events.size() >= 2; }, PATIENCE));
    EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::click);
    EXPECT_EQ(icon_events[0].button, MouseButton::left);
    EXPECT_EQ(icon_events[0].state, ButtonState::pressed);
    EXPECT_EQ(icon_events[1].button, MouseButton::left);
    EXPECT_EQ(icon_events[1].state, ButtonState::released);
    pump(500ms);
    xdotool({"key", "Down"});
    pump(100ms);
    xdotool({"key", "Return"});
    ASSERT_TRUE(frame->run_until([&] { return !chosen.empty(); }, PATIENCE));
    EXPECT_EQ(chosen, std::vector<std::string> {"show"});

    // A right click is reported as such and opens the menu too.
    icon_events.clear();
    xdotool({"click", "3"});
    ASSERT_TRUE(frame->run_until([&] { return !icon_events.empty(); }, PATIENCE));
    EXPECT_EQ(icon_events[0].button, MouseButton::right);
    pump(300ms);
    xdotool({"key", "Escape"});
    pump(200ms);
}

TEST_F(FrameTest, StatusNotifierItemExportsTheMenuModel)
{
    // A panel with a StatusNotifier watcher appears after the frame started without one.
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(frame->run_until([&] { return watcher.ready(); }, PATIENCE));
    ASSERT_TRUE(frame->run_until([&] { return !watcher.items().empty(); }, PATIENCE))
        << "the tray icon did not register with the StatusNotifier watcher";
    const auto [bus_name, item_path] = watcher.items().back();

    // Asks the item over the bus; the answer is served by this thread's loop.
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* parameters) {
        GVariant* reply = nullptr;
        bool done = false;
        struct Pending {
            GVariant** reply;
            bool* done;
        };
        auto* pending = new Pending {&reply, &done};
        g_dbus_connection_call(
            watcher.connection(), bus_name.c_str(), path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                *pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                *pending->done = true;
            },
            pending);
        frame->run_until([&] { return done; }, PATIENCE);
        return reply;
    };
    auto property = [&](const char* name) -> std::string {
        GVariant* reply = call(item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply)
            return "";
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        std::string text = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)
                || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(boxed, nullptr)
            : "";
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return text;
    };
    EXPECT_EQ(property("Title"), "Kestrimond Agent");
    const auto menu_path = property("Menu");
    ASSERT_FALSE(menu_path.empty());

    // The menu as the panel reads it: labels and enabled flags of the top-level items.
    auto exported_menu = [&] {
        TrayMenu menu;
        GVariant* reply = call(menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply)
            return menu;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            GVariant* properties = g_variant_get_child_value(child, 1);
            const gchar* label = "";
            gboolean enabled = TRUE;
            g_variant_lookup(properties, "label", "&s", &label);
            g_variant_lookup(properties, "enabled", "b", &enabled);
            menu.push_back({"", label, enabled != FALSE});
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return menu;
    };
    const TrayMenu model = {
        {"status", "Status: Connected (Ada)", false},
        {"separator1", "───────────", false},
        {"show", "Show Window", true},
        {"toggle_pause", "Resume Monitoring", false},
        {"separator2", "───────────", false},
        {"quit", "Quit", true},
    };
    ASSERT_TRUE(app->set_tray_menu(model).has_value());
    TrayMenu expected;
    for (const auto& item : model)
        expected.push_back({"", item.label, item.enabled});
    TrayMenu seen;
    EXPECT_TRUE(frame->run_until(
        [&] {
            seen = exported_menu();
            return seen == expected;
        },
        PATIENCE));
    EXPECT_EQ(seen, expected);

    // Replaced whole: the next model is all the panel sees.
    ASSERT_TRUE(app->set_tray_menu({{"quit", "Avsluta", true}}).has_value());
    EXPECT_TRUE(frame->run_until(
        [&] {
            seen = exported_menu();
            return seen == TrayMenu {{"", "Avsluta", true}};
        },
        PATIENCE));
    EXPECT_EQ(seen, (TrayMenu {{"", "Avsluta", true}}));
}

// ---- Notifications ---------------------------------------------------------------------------------------

TEST_F(FrameTest, NotificationReachesTheDaemon)
{
    DesktopProcess daemon({"dunst"});
    ASSERT_TRUE(daemon.started());
    // Wait until dunst owns the notification name.
    ASSERT_TRUE(frame->run_until(
        [] {
            return run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                   "--object-path", "/org/freedesktop/Notifications", "--method",
                                   "org.freedesktop.Notifications.GetServerInformation"})
                       .output.find("dunst")
                != std::string::npos;
        },
        PATIENCE));

    std::expected<void, std::string> with_body, title_only, with_markup;
    std::thread([&] {
        with_body = app->show_notification("Time for a break", std::string("You have played for two hours."));
        title_only = app->show_notification("Homework first", std::nullopt);
        with_markup = app->show_notification("Tom & Jerry", std::string("<b>Snacks</b> & <i>games</i> < 2h"));
    }).join();
    ASSERT_TRUE(with_body.has_value()) << with_body.error();
    ASSERT_TRUE(title_only.has_value()) << title_only.error();
    ASSERT_TRUE(with_markup.has_value()) << with_markup.error();

    // dunst keeps what it showed in its history once the notification is closed.
    run_command({"dunstctl", "close-all"});
    std::string history;
    ASSERT_TRUE(frame->run_until(
        [&] {
            history = run_command({"dunstctl", "history"}).output;
            return history.find("Homework first") != std::string::npos;
        },
        PATIENCE))
        << history;
    const auto parsed = json::parse(history, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << history;
    std::map<std::string, std::string> bodies;
    for (const auto& entry : parsed["data"][0])
        bodies[entry["summary"]["data"].get<std::string>()] = entry["body"]["data"].get<std::string>();
    EXPECT_EQ(bodies["Time for a break"], "You have played for two hours.");
    EXPECT_EQ(bodies["Homework first"], "");
    // The cloud's text goes to the server escaped, so that a server reading markup shows it as written.
    EXPECT_EQ(bodies["Tom & Jerry"], "&lt;b&gt;Snacks&lt;/b&gt; &amp; &lt;i&gt;games&lt;/i&gt; &lt; 2h");
}

} // namespace
} // namespace kestrimond
