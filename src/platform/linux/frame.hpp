#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "platform/app_handle.hpp"
#include "platform/embedded_file.hpp"
#include "platform/page_bridge.hpp"

// GTK types of the accessors below, declared here so that this header pulls in no GTK header.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrimond {

// The Linux desktop frame: GTK 3 on the main thread, one WebKitGTK window showing the embedded page from the
// frame's own URI scheme, the page bridge `window.__KESTRIMOND__`, the tray icon and the desktop
// notifications. Everything here runs on the main thread (the thread that created the frame) unless a line
// says otherwise; worker threads reach the frame through its AppHandle.

// A window event of the window "main". For a close request the handler sets `prevent_close` to keep the
// window; otherwise the window is destroyed.
struct WindowEvent {
    enum class Kind { close_requested, focused, unfocused };
    Kind kind;
    bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent& event)>;

// A pointer event of the tray icon. A click is reported twice, once pressed and once released; a
// double click adds a double_click event between the presses.
enum class MouseButton { left, middle, right, other };
enum class ButtonState { pressed, released };
struct TrayIconEvent {
    enum class Kind { click, double_click };
    Kind kind;
    MouseButton button;
    ButtonState state;
};
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;
// Receives the id of the chosen tray menu item.
using TrayMenuHandler = std::function<void(const std::string& id)>;

// The page of the window "main" in its web view (platform/linux/window/page_view.hpp). A frame that shows the
// window needs one; the resident agent process, whose window lives in a window process, goes without, and so
// without a web engine.
class PageView;
class PageViewFactory;

// What one process of the frame holds. The agent runs its resident process with the tray only, its window
// "main" living in a window process that holds the window only; tests and tools run both in one process.
enum class FrameParts { window_and_tray, tray_only, window_only };

struct FrameOptions {
    AppConfig config;
    FrameParts parts = FrameParts::window_and_tray;
    // tray_only: the program and arguments of the window process, and how long a hidden window's process
    // lives on (a child who closes the window and opens it again at once finds the page as it was).
    std::vector<std::string> window_process_command = {};
    std::chrono::milliseconds window_grace_period {60'000};
    // window_and_tray and window_only: the page of the window.
    std::shared_ptr<const PageViewFactory> page_view = {};
    std::span<const EmbeddedFile> page_files = {};
    std::span<const EmbeddedFile> icon_files; // named by their configured paths ("icons/icon.png")
    std::string uri_scheme = "kestrimond"; // the page is served as <scheme>://app/<file>
};

class Frame {
public:
    // Initialises GTK on the calling thread, which becomes the main thread, and creates from the
    // configuration the window "main" (not yet shown) with its web view loading the page, and the tray
    // icon. Fails when there is no display, or when the configured page or tray icon file is not embedded.
    static std::expected<std::unique_ptr<Frame>, std::string> create(FrameOptions options);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Set before the event loop runs. Every page call whose name is not a frame operation goes to the
    // command handler; without one it is refused with command_not_found_error.
    void set_command_handler(CommandHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_tray_icon_handler(TrayIconHandler handler);
    void set_tray_menu_handler(TrayMenuHandler handler);

    // The handle that tasks and handlers use. It stays valid after the frame is gone; window and tray
    // operations then fail.
    AppHandlePtr app_handle() const;

    // Runs the event loop on the main thread until quit().
    void run();
    void quit();

    // The URI of the window's page ("kestrimond://app/index.html").
    std::string page_uri() const;

    // For tests and diagnostics.
    // tray_only: the window process, while one runs.
    std::optional<int> window_process() const;
    GtkWidget* native_window() const;
    WebKitWebView* web_view() const;
    // The current tray menu as the tray shows it (labels and enabled flags of its items).
    TrayMenu tray_menu_shown() const;
    // Whether the tray icon sits in an XEmbed system tray (the GtkStatusIcon fallback) at the moment.
    bool tray_uses_status_icon() const;
    // Calls the body of an async JavaScript function in the page with `arguments` bound by name and
    // hands its (awaited) result over as JSON, or the exception's text. The callback runs on the main thread.
    void call_page_function(const std::string& body, const nlohmann::json& arguments,
        std::function<void(std::expected<nlohmann::json, std::string>)> done);

    struct Impl;

private:
    explicit Frame(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond
