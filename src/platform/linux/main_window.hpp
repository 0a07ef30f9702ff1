#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/page_bridge.hpp"

namespace kestrimond {

// The window "main" as the frame holds it. There are two kinds, and the frame does not tell them apart:
// - LocalWindow (platform/linux/local_window.hpp): a GTK window with the page's web view, in this process;
//   the window process holds one, and tests that need the page in-process.
// - RemoteWindow (platform/linux/remote_window.hpp): the resident agent's handle on a window process that
//   holds a LocalWindow, started when the window is shown and ended a while after it was hidden.
// Main thread only.

// A window event of the window "main". For a close request the handler sets `prevent_close` to keep the
// window; otherwise the window is destroyed, and a destroyed event follows. A window that kept its new page
// covered tells when it uncovered it: `page_drawn` when the page said it was drawn, else its limit ran out.
struct WindowEvent {
    enum class Kind { close_requested, focused, unfocused, destroyed, page_uncovered };
    Kind kind;
    bool prevent_close = false;
    bool page_drawn = false;
};
using WindowEventHandler = std::function<void(WindowEvent& event)>;

class MainWindow {
public:
    virtual ~MainWindow() = default;

    // Set before the event loop runs. Every call of the page that is not a frame operation goes to the
    // command handler; without one it is refused with command_not_found_error.
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_event_handler(WindowEventHandler handler) = 0;

    // Each fails with no_window_error once the window is destroyed; a remote window's show fails when its
    // process cannot be started.
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> focus() = 0;
    // The activation token (Wayland) or startup id (X11) of a launch that asked for the window: the next
    // focus brings the window forward with it, so that the desktop lets it take the focus.
    virtual void use_activation_token(std::string token) = 0;
    // Hands the event to the page's listeners (PageBridge::emit). A remote window without a process drops
    // it: a page that is not there draws itself from the commands when it is next loaded.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

} // namespace kestrimond
