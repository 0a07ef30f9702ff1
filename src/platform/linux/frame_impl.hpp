#pragma once

// The frame's inside, shared by frame.cpp and the AppHandle. Main thread only, except FrameShared.

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include <gtk/gtk.h>

#include "platform/linux/frame.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/window_host.hpp"

namespace kestrimond {

// The host of the window's page: <scheme>://app/<file>.
inline constexpr const char* page_host = "app";

// What a page view serves and where it sends the page's calls.
struct PageViewSetup {
    std::string uri_scheme; // the page is served as <scheme>://app/<file>
    std::string content_security_policy;
    std::span<const EmbeddedFile> page_files;
    PageBridge& bridge; // outlives the view
};

// The window's web view and its page, made by a PageViewFactory for one window. Main thread only.
class PageView {
public:
    virtual ~PageView() = default;
    // The view's widget, which the window holds.
    virtual GtkWidget* widget() const = 0;
    virtual WebKitWebView* web_view() const = 0;
    virtual void load(const std::string& uri) = 0;
    // Runs page_event_script in the page.
    virtual void deliver(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    virtual void call_function(const std::string& body, const nlohmann::json& arguments,
        std::function<void(std::expected<nlohmann::json, std::string>)> done)
        = 0;
    // The web engine and its version, as "app|frame_version" tells it.
    virtual std::string engine_version() const = 0;
};

class PageViewFactory {
public:
    virtual ~PageViewFactory() = default;
    virtual std::unique_ptr<PageView> make(const PageViewSetup& setup) const = 0;
};

// What outlives the frame: the AppHandle and the work posted to the main thread hold it and find the frame
// through it (null once the frame is gone).
struct FrameShared {
    Frame::Impl* impl = nullptr; // read and written on the main thread only
    std::atomic<bool> window_alive {false};
    std::atomic<bool> tray_alive {false};
    AppIdentity identity;
};

struct Frame::Impl final : PageWindow {
    std::shared_ptr<FrameShared> shared;
    FrameOptions options;
    const WindowConfig* window_config = nullptr;
    AppHandlePtr handle;

    GtkWidget* window = nullptr;
    std::unique_ptr<PageView> page;
    // The page view of a window that was destroyed.
    std::unique_ptr<PageView> retired_page;
    std::unique_ptr<LinuxTray> tray;
    // tray_only: the window "main" in its own process.
    std::unique_ptr<WindowHost> host;
    GMainLoop* loop = nullptr;

    CommandHandler command_handler;
    WindowEventHandler window_handler;
    std::unique_ptr<PageBridge> bridge;

    // The last press of the primary button in the web view, for a move drag the page asks for.
    struct {
        bool held = false;
        guint button = 1;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    } press;

    ~Impl() override;

    // Window "main".
    std::expected<void, std::string> show_window();
    std::expected<void, std::string> hide_window();
    std::expected<void, std::string> unminimize_window();
    std::expected<void, std::string> focus_window();
    // A close request from the window manager or the page; true when the handler kept the window.
    bool close_requested();
    void window_destroyed();
    void emit(const std::string& event, nlohmann::ordered_json payload);

    // What the page's frame operations reach.
    std::expected<void, std::string> show() override { return show_window(); }
    std::expected<void, std::string> hide() override { return hide_window(); }
    std::expected<void, std::string> minimize() override;
    std::expected<void, std::string> focus() override { return focus_window(); }
    std::expected<void, std::string> start_dragging() override;
    void close() override;
    std::expected<PageWindowState, std::string> state() const override;
    std::expected<std::string, std::string> engine_version() const override;
    void deliver(const std::string& event, const nlohmann::ordered_json& payload) override;
};

} // namespace kestrimond
