// The Linux frame under a real X11 desktop (Xvfb, openbox, a session bus) with a local window, whose page is
// in this process: the window, the page bridge, the page's scheme and policy, events, the tray and
// notifications. The window loads the test page of tests/frame_page, which records what it sees in
// `window.pageLog`.
#include "platform/linux/frame.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// gtest before the X11 headers, whose macro None would break it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/local_window.hpp"
#include "platform/linux/remote_window.hpp"
#include "platform/linux/window/page_view.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_dbus.hpp"
#include "support/files.hpp"
#include "support/status_notifier_watcher.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond::testing {
std::span<const EmbeddedFile> test_page_files();
}

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DesktopProcess;
using testing::eventually_pumping;
using testing::FakeDBusCall;
using testing::FakeDBusService;
using testing::FakeStatusNotifierWatcher;
using testing::run_command;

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

// A round trip through the window manager: asks it for the frame extents of a new, unmapped window and waits
// for its answer. What this process asked of the window manager before (on GDK's connection, in order) has
// been handled by then.
bool window_manager_round_trip()
{
    Display* display = gdk_x11_get_default_xdisplay();
    const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
        &request);
    XFlush(display);
    const bool answered = eventually_pumping([&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(
            display, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
        if (data)
            XFree(data);
        return type == XA_CARDINAL;
    });
    XDestroyWindow(display, probe);
    XFlush(display);
    return answered;
}

// Whether a GTK menu of this process is open: on the screen, with the keyboard grabbed, so that keys reach
// it.
bool menu_open()
{
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(window)
            && x_geometry(GDK_WINDOW_XID(gtk_widget_get_window(window))).viewable)
            shown = true;
    }
    g_list_free(windows);
    GdkDisplay* display = gdk_display_get_default();
    return shown
        && gdk_display_device_is_grabbed(
            display, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
}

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
        auto window = LocalWindow::create({.config = app_config(),
            .page_view = web_page_view(),
            .page_files = testing::test_page_files(),
            .icon_files = embedded_icon_files()});
        ASSERT_TRUE(window.has_value()) << window.error();
        local = window->get();
        auto created = Frame::create(
            {.config = app_config(), .window = std::move(*window), .icon_files = embedded_icon_files()});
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
        // Shared with the callback, which may still come after the test gave up waiting.
        auto result = std::make_shared<std::optional<std::expected<json, std::string>>>();
        local->call_page_function(body, arguments, [result](auto answer) { *result = std::move(answer); });
        if (!eventually_pumping([&] { return result->has_value(); }))
            return std::unexpected("the page did not answer in time");
        return **result;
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
        ASSERT_TRUE(eventually_pumping([&] {
            auto answer = page("return !!(window.pageLog && window.pageLog.scriptRan);");
            ready = answer && *answer == true;
            return ready;
        })) << "the test page did not load";
    }

    GtkWindow* window() const { return GTK_WINDOW(local->native_window()); }
    unsigned long xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(local->native_window())); }

    void show_and_wait()
    {
        ASSERT_TRUE(app->show_window().has_value());
        ASSERT_TRUE(eventually_pumping(
            [&] { return gtk_widget_get_mapped(local->native_window()) && x_geometry(xid()).viewable; }));
        // Whatever the window manager does with a window it maps (its place, its frame) is done by then.
        ASSERT_TRUE(window_manager_round_trip());
    }

    // Waits for one whole cycle of the window's frame clock: a size change that GTK queued before has been
    // laid out and sent to the X server by then.
    void frame_clock_cycle()
    {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(local->native_window());
        ASSERT_NE(clock, nullptr);
        bool painted = false;
        const gulong handler = g_signal_connect(clock, "after-paint",
            G_CALLBACK(+[](GdkFrameClock*, gpointer data) { *static_cast<bool*>(data) = true; }), &painted);
        gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
        const bool cycled = eventually_pumping([&] { return painted; });
        g_signal_handler_disconnect(clock, handler);
        ASSERT_TRUE(cycled);
    }

    // A round trip through the event path: the page listens to an event of its own, the test emits it after
    // everything it emitted before, and waits until the page has it. Whatever was emitted before has been
    // delivered by then, or waits for its listener.
    void event_round_trip()
    {
        const auto seen = page_value(R"JS(
            if (!window.pageLog.markers) {
              window.pageLog.markers = [];
              await window.__KESTRIMOND__.listen('test-marker', (payload) => window.pageLog.markers.push(payload));
            }
            return window.pageLog.markers.length;)JS");
        ASSERT_TRUE(seen.is_number_integer()) << seen;
        ASSERT_TRUE(app->emit("test-marker", seen.get<int>()).has_value());
        ASSERT_TRUE(eventually_pumping([&] {
            return page_value("return window.pageLog.markers.length;") == seen.get<int>() + 1;
        })) << "the page did not get the marker event";
    }

    std::unique_ptr<GtkCriticals> criticals;
    std::unique_ptr<Frame> frame;
    LocalWindow* local = nullptr; // the frame's window
    AppHandlePtr app;
};

// ---- Start-up -------------------------------------------------------------------------------------------

TEST(FrameCreate, MissingPageViewPageOrTrayIconFileIsAStartUpFailure)
{
    // A program built without the web view (the resident agent process) cannot show the window itself.
    auto no_view = LocalWindow::create({.config = app_config(),
        .page_files = testing::test_page_files(),
        .icon_files = embedded_icon_files()});
    ASSERT_FALSE(no_view.has_value());
    EXPECT_EQ(no_view.error(), "This program has no web view for the window main");

    auto no_page = LocalWindow::create({.config = app_config(),
        .page_view = web_page_view(),
        .page_files = {},
        .icon_files = embedded_icon_files()});
    ASSERT_FALSE(no_page.has_value());
    EXPECT_EQ(no_page.error(), "The page index.html of the window main is not embedded");

    auto window = LocalWindow::create({.config = app_config(),
        .page_view = web_page_view(),
        .page_files = testing::test_page_files(),
        .icon_files = embedded_icon_files()});
    ASSERT_TRUE(window.has_value()) << window.error();
    auto no_icon = Frame::create({.config = app_config(), .window = std::move(*window), .icon_files = {}});
    ASSERT_FALSE(no_icon.has_value());
    EXPECT_EQ(no_icon.error(), "The tray icon file icons/icon.png is not embedded in the program");
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

TEST(FrameCreate, WithoutATrayIconInTheConfigurationThereIsNone)
{
    auto config = app_config();
    config.tray_icon.reset();
    auto window = LocalWindow::create({.config = config,
        .page_view = web_page_view(),
        .page_files = testing::test_page_files(),
        .icon_files = embedded_icon_files()});
    ASSERT_TRUE(window.has_value()) << window.error();
    auto frame = Frame::create(
        {.config = config, .window = std::move(*window), .icon_files = embedded_icon_files()});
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

TEST(FrameWithARemoteWindow, ShowStartsTheWindowProcessWhoseCallsAndCloseRequestsReachTheHandlers)
{
    // A stand-in window process: one command call and a close request on the inherited channel, then it
    // keeps what it is sent until the channel closes.
    testing::TempDataDir dir;
    const auto received = (dir.root() / "received").string();
    std::string escaped;
    for (unsigned char byte :
        encode_window_message(CommandCall {1, "get_status", nlohmann::ordered_json::object()})
            + encode_window_message(CloseRequested {}))
        escaped += fmt::format("\\{:03o}", byte);
    auto window = std::make_unique<RemoteWindow>(WindowHostOptions {
        {"/bin/sh", "-c", fmt::format("printf '{}' >&3; exec cat <&3 > '{}'", escaped, received)}, 60'000ms});
    auto* remote = window.get();
    auto frame = Frame::create(
        {.config = app_config(), .window = std::move(window), .icon_files = embedded_icon_files()});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    std::vector<std::string> calls;
    int close_requests = 0;
    (*frame)->set_command_handler([&](std::string name, json, CommandReply reply) {
        calls.push_back(name);
        reply(json {{"isPaired", false}});
    });
    (*frame)->set_window_event_handler([&](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::close_requested)
            ++close_requests;
    });
    auto app = (*frame)->app_handle();
    EXPECT_TRUE(app->has_main_window());
    EXPECT_FALSE(remote->process());

    ASSERT_TRUE(app->show_window().has_value());
    ASSERT_TRUE(eventually_pumping([&] { return close_requests == 1; }));
    EXPECT_EQ(calls, std::vector<std::string> {"get_status"});
    ASSERT_TRUE(remote->process());
    const pid_t process = *remote->process();
    (void)app->emit("status-update", "paired");
    ASSERT_TRUE(eventually_pumping([&] {
        return testing::read_file(received).find(R"("event":"status-update")") != std::string::npos;
    }));
    EXPECT_NE(testing::read_file(received).find(R"("kind":"answer","id":1)"), std::string::npos);

    // The frame ends its window process with it.
    frame->reset();
    EXPECT_NE(::kill(process, 0), 0);
}

// ---- Window ---------------------------------------------------------------------------------------------

TEST_F(FrameTest, WindowIsCreatedHiddenThenShownCentredWithoutFrame)
{
    EXPECT_TRUE(app->has_main_window());
    EXPECT_FALSE(gtk_widget_get_visible(local->native_window()));
    EXPECT_STREQ(gtk_window_get_title(window()), "Kestrimond Agent");
    // The page loads while the window is still hidden.
    wait_for_page();
    EXPECT_FALSE(gtk_widget_get_mapped(local->native_window()));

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

// The colour of one pixel of the screen, as 0xRRGGBB.
std::uint32_t screen_pixel(int x, int y)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!pixbuf)
        return 0xFFFFFFFFu;
    const guchar* rgb = gdk_pixbuf_read_pixels(pixbuf);
    const std::uint32_t colour = (std::uint32_t(rgb[0]) << 16) | (std::uint32_t(rgb[1]) << 8) | rgb[2];
    g_object_unref(pixbuf);
    return colour;
}

TEST(LocalWindowCover, ShownBeforeThePageInTheGroundColourWhichCoversThePageUntilItSaysItIsDrawn)
{
    // The program's page's ground, and the test page's drag strip (its top 36 pixels).
    ASSERT_EQ(std::strlen(page_ground_colour), 7u) << page_ground_colour;
    const auto ground = static_cast<std::uint32_t>(std::stoul(page_ground_colour + 1, nullptr, 16));
    constexpr std::uint32_t strip = 0x285A8C;
    const struct {
        const char* name;
        bool page_says_drawn;
    } cases[] = {{"the page says it is drawn", true}, {"the page never says so", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = make_main_window(app_config());
        ASSERT_TRUE(made.has_value()) << made.error();
        GtkWidget* native = *made;
        // Before any page: the window is on the screen in the ground colour.
        gtk_widget_show(native);
        ASSERT_TRUE(eventually_pumping([&] {
            return gtk_widget_get_mapped(native)
                && x_geometry(GDK_WINDOW_XID(gtk_widget_get_window(native))).viewable;
        }));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(gtk_widget_get_window(native), &x, &y);
        ASSERT_TRUE(eventually_pumping([&] { return screen_pixel(x + 10, y + 10) == ground; }));

        std::vector<bool> uncovered;
        auto window = LocalWindow::create({.config = app_config(),
            .page_view = web_page_view(),
            .page_files = testing::test_page_files(),
            .icon_files = embedded_icon_files(),
            .window = native,
            .cover_until_drawn = true,
            // Never within the test's waits, or at once.
            .cover_limit = c.page_says_drawn ? std::chrono::milliseconds(600'000) : std::chrono::milliseconds(1)});
        ASSERT_TRUE(window.has_value()) << window.error();
        auto& local = **window;
        EXPECT_EQ(local.native_window(), native);
        local.set_event_handler([&](WindowEvent& event) {
            if (event.kind == WindowEvent::Kind::page_uncovered)
                uncovered.push_back(event.page_drawn);
        });
        auto page = [&](const std::string& body) {
            auto result = std::make_shared<std::optional<std::expected<json, std::string>>>();
            local.call_page_function(body, json::object(), [result](auto answer) { *result = std::move(answer); });
            EXPECT_TRUE(eventually_pumping([&] { return result->has_value(); }));
            return result->value_or(std::unexpected(std::string("no answer")));
        };

        if (c.page_says_drawn) {
            // The page has loaded and drawn its strip, under the cover.
            ASSERT_TRUE(eventually_pumping([&] {
                auto ran = page("return !!(window.pageLog && window.pageLog.scriptRan);");
                return ran && *ran == true;
            }));
            EXPECT_TRUE(local.page_covered());
            EXPECT_EQ(screen_pixel(x + 10, y + 10), ground);
            EXPECT_TRUE(uncovered.empty());
            auto said = page("await window.__KESTRIMOND__.window.drawn(); return true;");
            ASSERT_TRUE(said.has_value()) << said.error();
            EXPECT_EQ(uncovered, std::vector<bool> {true});
        } else {
            ASSERT_TRUE(eventually_pumping([&] { return !uncovered.empty(); }));
            EXPECT_EQ(uncovered, std::vector<bool> {false});
        }
        EXPECT_FALSE(local.page_covered());
        ASSERT_TRUE(eventually_pumping([&] { return screen_pixel(x + 10, y + 10) == strip; }))
            << fmt::format("{:06x}", screen_pixel(x + 10, y + 10));
        // Said again (a reloaded page): nothing more happens.
        auto again = page("await window.__KESTRIMOND__.window.drawn(); return true;");
        EXPECT_TRUE(again.has_value());
        EXPECT_EQ(uncovered.size(), 1u);
        window->reset();
        while (g_main_context_iteration(nullptr, FALSE)) { }
    }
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
    ASSERT_TRUE(eventually_pumping([&] { return gtk_widget_get_mapped(local->native_window()) != FALSE; }));
    ASSERT_TRUE(eventually_pumping([&] { return x_geometry(xid()).viewable; }));

    // The page's minimise button, then a second launch's unminimise and focus.
    ASSERT_TRUE(page("await window.__KESTRIMOND__.window.minimize(); return true;").has_value());
    auto iconified = [&] {
        return (gdk_window_get_state(gtk_widget_get_window(local->native_window()))
                   & GDK_WINDOW_STATE_ICONIFIED)
            != 0;
    };
    ASSERT_TRUE(eventually_pumping(iconified));
    ASSERT_TRUE(from_worker([&] { return app->unminimize_window(); }).has_value());
    ASSERT_TRUE(from_worker([&] { return app->focus_window(); }).has_value());
    ASSERT_TRUE(eventually_pumping([&] { return !iconified() && gtk_window_is_active(window()); }));

    // The page's close button hides the window; the page keeps running.
    ASSERT_TRUE(page("await window.__KESTRIMOND__.window.hide(); return true;").has_value());
    ASSERT_TRUE(eventually_pumping([&] { return !gtk_widget_get_visible(local->native_window()); }));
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
    ASSERT_TRUE(eventually_pumping([&] { return !gtk_widget_get_visible(local->native_window()); }));
    EXPECT_TRUE(app->has_main_window());
    EXPECT_TRUE(app->show_window().has_value());
}

TEST_F(FrameTest, CloseRequestNotKeptDestroysTheWindow)
{
    show_and_wait();
    gtk_window_close(window());
    ASSERT_TRUE(eventually_pumping([&] { return !app->has_main_window(); }));
    EXPECT_FALSE(app->show_window().has_value());
    EXPECT_FALSE(app->focus_window().has_value());
}

TEST_F(FrameTest, DragRegionMovesTheWindowAndTheRestDoesNot)
{
    show_and_wait();
    wait_for_page();
    // The page counts the presses it sees; its listener comes after the bridge's own.
    page_value(R"JS(
        window.pageLog.presses = 0;
        document.addEventListener('mousedown', () => { window.pageLog.presses += 1; }, true);
        return true;)JS");
    auto drag = [&](int from_x, int from_y, int by_x, int by_y) {
        const auto presses = page_value("return window.pageLog.presses;");
        xdotool({"mousemove", std::to_string(from_x), std::to_string(from_y)});
        xdotool({"mousedown", "1"});
        // The press reached the page; a call through the bridge after it has come back, so whatever the page
        // asked of the frame on the press is done; and the window manager has handled what the frame asked.
        ASSERT_TRUE(
            eventually_pumping([&] { return page_value("return window.pageLog.presses;") != presses; }));
        ASSERT_TRUE(page("return await window.__KESTRIMOND__.app.getVersion();").has_value());
        ASSERT_TRUE(window_manager_round_trip());
        for (int step = 1; step <= 5; ++step)
            xdotool({"mousemove", std::to_string(from_x + by_x * step / 5),
                std::to_string(from_y + by_y * step / 5)});
        xdotool({"mouseup", "1"});
        // The window manager has had every motion and the release.
        ASSERT_TRUE(window_manager_round_trip());
    };

    // A press below the drag strip moves nothing.
    const auto before = x_geometry(xid());
    ASSERT_NO_FATAL_FAILURE(drag(before.x + 200, before.y + 300, 60, 40));
    const auto unmoved = x_geometry(xid());
    EXPECT_EQ(unmoved.x, before.x);
    EXPECT_EQ(unmoved.y, before.y);

    // A press on the strip (its top 36 pixels) drags the window along.
    ASSERT_NO_FATAL_FAILURE(drag(unmoved.x + 200, unmoved.y + 18, 60, 40));
    Geometry after;
    EXPECT_TRUE(eventually_pumping([&] {
        after = x_geometry(xid());
        return std::abs(after.x - unmoved.x - 60) <= 6 && std::abs(after.y - unmoved.y - 40) <= 6;
    }));
    EXPECT_NEAR(after.x - unmoved.x, 60, 6);
    EXPECT_NEAR(after.y - unmoved.y, 40, 6);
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

    // The version the program was built as.
    EXPECT_EQ(page_value("return await window.__KESTRIMOND__.app.getVersion();"), KESTRIMOND_VERSION);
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
    // A size or frame that GTK had been asked for would have reached the X server and the window manager.
    ASSERT_NO_FATAL_FAILURE(frame_clock_cycle());
    ASSERT_TRUE(window_manager_round_trip());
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
    ASSERT_NO_FATAL_FAILURE(event_round_trip());
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 0);

    const auto unlisten_type = page_value(R"JS(
        const unlisten = await window.__KESTRIMOND__.listen('pairing-code', (payload) => {
          window.pageLog.events.push(['pairing-code', payload]);
        });
        window.pageLog.unlistenPairing = unlisten;
        return typeof unlisten;)JS");
    EXPECT_EQ(unlisten_type, "function");
    ASSERT_TRUE(eventually_pumping([&] { return page_value("return window.pageLog.events.length;") == 2; }));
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
    ASSERT_TRUE(eventually_pumping([&] { return page_value("return window.pageLog.events.length;") == 5; }));
    EXPECT_EQ(page_value("return window.pageLog.events.slice(2);"),
        json::array(
            {json::array({"pairing-code", "777777"}), json::array({"status-update", "waiting_for_pairing"}),
                json::array({"status-update", "paired"})}));

    // After unlisten the event waits again, for the next listener.
    page_value("await window.pageLog.unlistenPairing(); return true;");
    (void)app->emit("pairing-code", "999999");
    ASSERT_NO_FATAL_FAILURE(event_round_trip());
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 5);
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('pairing-code', (payload) => {
          window.pageLog.events.push(['pairing-code', payload]);
        });
        return true;)JS");
    ASSERT_TRUE(eventually_pumping([&] { return page_value("return window.pageLog.events.length;") == 6; }));
    EXPECT_EQ(page_value("return window.pageLog.events[5];"), json::array({"pairing-code", "999999"}));
}

TEST_F(FrameTest, ReloadedPageGetsEventsOnlyAfterItListensAgain)
{
    wait_for_page();
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('child-notice', (payload) => window.pageLog.events.push(payload));
        return true;)JS");
    page_value("window.pageLog.oldDocument = true; return true;");
    webkit_web_view_reload(local->web_view());
    ASSERT_TRUE(eventually_pumping([&] {
        return page_value("return !!(window.pageLog && window.pageLog.scriptRan && "
                          "!window.pageLog.oldDocument);")
            == true;
    }));
    // The old document's subscription does not carry over: the event waits for the new one to listen.
    (void)app->emit("child-notice", json {{"id", "n-1"}, {"title", "Time for a break"}});
    ASSERT_NO_FATAL_FAILURE(event_round_trip());
    EXPECT_EQ(page_value("return window.pageLog.events.length;"), 0);
    page_value(R"JS(
        await window.__KESTRIMOND__.listen('child-notice', (payload) => window.pageLog.events.push(payload));
        return true;)JS");
    ASSERT_TRUE(eventually_pumping([&] { return page_value("return window.pageLog.events.length;") == 1; }));
    EXPECT_EQ(page_value("return window.pageLog.events[0];"),
        (json {{"id", "n-1"}, {"title", "Time for a break"}}));
}

// ---- Scheme and policy -----------------------------------------------------------------------------------

TEST_F(FrameTest, PageComesFromTheOwnSchemeUnderThePolicy)
{
    wait_for_page();
    EXPECT_EQ(page_value("return location.href;"), "kestrimond://app/index.html");
    EXPECT_EQ(local->page_uri(), "kestrimond://app/index.html");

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

// The address of a navigation policy decision; empty for other decisions.
std::string navigation_uri(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return "";
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

TEST_F(FrameTest, NavigationAwayFromThePageIsRefused)
{
    wait_for_page();
    // Every navigation the web view decides on, and those that the frame leaves to the web view's default
    // (which lets them load): a handler connected after the frame's is reached only when the frame's did
    // not decide.
    struct Navigations {
        WebKitWebView* view;
        std::vector<std::string> asked;
        std::vector<std::string> not_refused;
    } navigations {local->web_view(), {}, {}};
    const guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(
        decide_policy, 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            auto* seen = static_cast<Navigations*>(data);
            if (g_value_get_object(&values[0]) == seen->view)
                seen->asked.push_back(navigation_uri(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1])),
                    static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]))));
            return TRUE;
        },
        &navigations, nullptr);
    const gulong handler = g_signal_connect(local->web_view(), "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) -> gboolean {
            static_cast<Navigations*>(data)->not_refused.push_back(navigation_uri(decision, type));
            return FALSE;
        }),
        &navigations);

    page_value(
        "window.pageLog.sameDocument = true; location.href = 'https://example.invalid/'; return true;");
    const bool decided = eventually_pumping([&] {
        return std::ranges::find(navigations.asked, "https://example.invalid/") != navigations.asked.end();
    });
    g_signal_handler_disconnect(local->web_view(), handler);
    g_signal_remove_emission_hook(decide_policy, hook);
    ASSERT_TRUE(decided) << "the web view did not ask about the navigation";
    EXPECT_THAT(navigations.not_refused, ::testing::Not(::testing::Contains("https://example.invalid/")));
    EXPECT_STREQ(webkit_web_view_get_uri(local->web_view()), "kestrimond://app/index.html");
    EXPECT_EQ(page_value("return window.open('https://example.invalid/') === null;"), true);
    EXPECT_EQ(page_value("return window.pageLog.sameDocument === true;"), true);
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
    ASSERT_TRUE(eventually_pumping([&] { return frame->tray_menu_shown() == first; }));

    const TrayMenu second = {
        {"status", "Durum: Eşleşmedi", false},
        {"show", "Pencereyi Göster", true},
        {"toggle_pause", "İzlemeyi Sürdür", false},
    };
    ASSERT_TRUE(app->set_tray_menu(second).has_value());
    ASSERT_TRUE(eventually_pumping([&] { return frame->tray_menu_shown() == second; }));
}

TEST_F(FrameTest, StatusIconInTheSystemTrayReportsClicksAndOpensTheMenu)
{
    // An XEmbed system tray and no StatusNotifier watcher: the fallback icon sits in the tray.
    DesktopProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
        "32", "--SetDockType", "true", "--expand", "false", "--transparent", "false"});
    ASSERT_TRUE(tray.started());
    ASSERT_TRUE(eventually_pumping([&] { return frame->tray_uses_status_icon(); }))
        << "the status icon did not embed in the system tray";

    std::vector<TrayIconEvent> icon_events;
    std::vector<std::string> chosen;
    frame->set_tray_icon_handler([&](const TrayIconEvent& event) { icon_events.push_back(event); });
    frame->set_tray_menu_handler([&](const std::string& id) { chosen.push_back(id); });
    const TrayMenu menu
        = {{"status", "Status: Not paired", false}, {"show", "Show Window", true}, {"quit", "Quit", true}};
    ASSERT_TRUE(app->set_tray_menu(menu).has_value());
    ASSERT_TRUE(eventually_pumping([&] { return frame->tray_menu_shown() == menu; }));

    // Where the icon sits: the plug window named after the package, once the tray shows it.
    std::string found;
    std::optional<Geometry> icon;
    ASSERT_TRUE(eventually_pumping([&] {
        found = run_command({"xdotool", "search", "--classname", "^kestrimond-agent$"}).output;
        std::istringstream ids(found);
        for (std::string id; std::getline(ids, id);) {
            const auto geometry = x_geometry(std::stoul(id));
            if (geometry.viewable && geometry.width > 1 && geometry.height > 1)
                icon = geometry;
        }
        return icon.has_value();
    })) << found;
    const auto x = std::to_string(icon->x + icon->width / 2);
    const auto y = std::to_string(icon->y + icon->height / 2);

    // A left click: pressed and released reach the handler; the menu opens on the release and, once it is
    // open, the keyboard picks its first enabled item.
    xdotool({"mousemove", x, y});
    xdotool({"click", "1"});
    ASSERT_TRUE(eventually_pumping([&] { return icon_events.size() >= 2; }));
    EXPECT_EQ(icon_events[0].kind, TrayIconEvent::Kind::click);
    EXPECT_EQ(icon_events[0].button, MouseButton::left);
    EXPECT_EQ(icon_events[0].state, ButtonState::pressed);
    EXPECT_EQ(icon_events[1].button, MouseButton::left);
    EXPECT_EQ(icon_events[1].state, ButtonState::released);
    ASSERT_TRUE(eventually_pumping(menu_open)) << "the menu did not open";
    xdotool({"key", "Down"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(eventually_pumping([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::string> {"show"});
    ASSERT_TRUE(eventually_pumping([] { return !menu_open(); }));

    // A right click is reported as such and opens the menu too.
    icon_events.clear();
    xdotool({"click", "3"});
    ASSERT_TRUE(eventually_pumping([&] { return !icon_events.empty(); }));
    EXPECT_EQ(icon_events[0].button, MouseButton::right);
    ASSERT_TRUE(eventually_pumping(menu_open)) << "the menu did not open";
    xdotool({"key", "Escape"});
    ASSERT_TRUE(eventually_pumping([] { return !menu_open(); }));
}

TEST_F(FrameTest, StatusNotifierItemExportsTheMenuModel)
{
    // A panel with a StatusNotifier watcher appears after the frame started without one.
    FakeStatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.serve());
    ASSERT_TRUE(eventually_pumping([&] { return !watcher.items().empty(); }))
        << "the tray icon did not register with the StatusNotifier watcher";
    const auto [bus_name, item_path] = watcher.items().back();

    // Asks the item over the bus; the answer is served by this thread's loop.
    // The answer is shared with the callback, which may still come after the test gave up waiting.
    struct Answer {
        GVariant* reply = nullptr;
        bool done = false;
        ~Answer()
        {
            if (reply)
                g_variant_unref(reply);
        }
    };
    auto call = [&](const char* path, const char* interface, const char* method, GVariant* parameters) {
        auto answer = std::make_shared<Answer>();
        g_dbus_connection_call(
            watcher.connection(), bus_name.c_str(), path, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(testing::WAIT_LIMIT.count()), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
                (*answer)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                (*answer)->done = true;
            },
            new std::shared_ptr<Answer>(answer));
        EXPECT_TRUE(eventually_pumping([&] { return answer->done; })) << method;
        // The caller owns the reply it gets.
        return std::exchange(answer->reply, nullptr);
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
    EXPECT_TRUE(eventually_pumping([&] {
        seen = exported_menu();
        return seen == expected;
    }));
    EXPECT_EQ(seen, expected);

    // Replaced whole: the next model is all the panel sees.
    ASSERT_TRUE(app->set_tray_menu({{"quit", "Avsluta", true}}).has_value());
    EXPECT_TRUE(eventually_pumping([&] {
        seen = exported_menu();
        return seen == TrayMenu {{"", "Avsluta", true}};
    }));
    EXPECT_EQ(seen, (TrayMenu {{"", "Avsluta", true}}));
}

// ---- Notifications ---------------------------------------------------------------------------------------

TEST_F(FrameTest, NotificationReachesTheDaemon)
{
    DesktopProcess daemon({"dunst"});
    ASSERT_TRUE(daemon.started());
    // Wait until dunst owns the notification name. (Asking the daemon itself would start another one
    // through the bus's activation while ours is still starting.)
    ASSERT_TRUE(eventually_pumping([] {
        return run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                               "org.freedesktop.Notifications"})
                   .output.find("true")
            != std::string::npos;
    }));

    std::expected<void, std::string> with_body, title_only, with_markup;
    std::thread([&] {
        with_body = app->show_notification("Time for a break", std::string("You have played for two hours."));
        title_only = app->show_notification("Homework first", std::nullopt);
        with_markup = app->show_notification("Tom & Jerry", std::string("<b>Snacks</b> & <i>games</i> < 2h"));
    }).join();
    ASSERT_TRUE(with_body.has_value()) << with_body.error();
    ASSERT_TRUE(title_only.has_value()) << title_only.error();
    ASSERT_TRUE(with_markup.has_value()) << with_markup.error();

    // dunst keeps what it showed in its history once the notification is closed; each has been taken by the
    // daemon (the call returned its id), and each is closed whether it is shown yet or still waits.
    std::string history;
    std::map<std::string, std::string> bodies; // by title
    ASSERT_TRUE(eventually_pumping([&] {
        run_command({"dunstctl", "close-all"});
        history = run_command({"dunstctl", "history"}).output;
        const auto parsed = json::parse(history, nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("data") || parsed["data"].empty())
            return false;
        bodies.clear();
        for (const auto& entry : parsed["data"][0])
            bodies[entry["summary"]["data"].get<std::string>()] = entry["body"]["data"].get<std::string>();
        return bodies.size() == 3;
    })) << history;
    EXPECT_EQ(bodies["Time for a break"], "You have played for two hours.");
    EXPECT_EQ(bodies["Homework first"], "");
    // The cloud's text goes to the server escaped, so that a server reading markup shows it as written.
    EXPECT_EQ(bodies["Tom & Jerry"], "&lt;b&gt;Snacks&lt;/b&gt; &amp; &lt;i&gt;games&lt;/i&gt; &lt; 2h");
}

} // namespace
} // namespace kestrimond
