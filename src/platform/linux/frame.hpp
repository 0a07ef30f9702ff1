#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "platform/app_handle.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/main_window.hpp"
#include "platform/page_bridge.hpp"

namespace kestrimond {

// The Linux desktop frame of one process: GTK 3 on the main thread, the tray icon, the desktop notifications
// and one window "main" (platform/linux/main_window.hpp), local or remote, which the frame does not tell
// apart. The resident agent process holds a RemoteWindow, whose page lives in a window process; tests that
// need the page in-process hold a LocalWindow. Everything here runs on the main thread (the thread that
// created the frame) unless a line says otherwise; worker threads reach the frame through its AppHandle.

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

struct FrameOptions {
    AppConfig config;
    std::unique_ptr<MainWindow> window;
    std::span<const EmbeddedFile> icon_files; // named by their configured paths ("icons/icon.png")
};

class Frame {
public:
    // Initialises GTK on the calling thread when it is not yet (it becomes the main thread), creates the tray
    // icon from the configuration and takes the window. Fails when there is no display, or when the
    // configured tray icon file is not embedded.
    static std::expected<std::unique_ptr<Frame>, std::string> create(FrameOptions options);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // Set before the event loop runs. The command and window event handlers are the window's (MainWindow).
    void set_command_handler(CommandHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_tray_icon_handler(TrayIconHandler handler);
    void set_tray_menu_handler(TrayMenuHandler handler);

    // The activation token or startup id of a later launch, for the window's next focus
    // (MainWindow::use_activation_token).
    void use_activation_token(std::string token);

    // The handle that tasks and handlers use. It stays valid after the frame is gone; window and tray
    // operations then fail.
    AppHandlePtr app_handle() const;

    // Runs the event loop on the main thread until quit().
    void run();
    void quit();

    // For tests and diagnostics.
    // The current tray menu as the tray shows it (labels and enabled flags of its items).
    TrayMenu tray_menu_shown() const;
    // Whether the tray icon sits in an XEmbed system tray (the GtkStatusIcon fallback) at the moment.
    bool tray_uses_status_icon() const;
    // Whether the tray icon is registered with a StatusNotifier watcher at the moment.
    bool tray_registered_with_host() const;

    struct Impl;

private:
    explicit Frame(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond
