#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

// The X11 headers define macros (None, Bool, Status, ...) that break gtest: a test includes gtest first.
#include <X11/Xlib.h>

namespace kestrimond::testing {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& r);

// A connection of the test's own to the display, for the desktop suites that watch a program's windows from
// outside. Every query tolerates windows that vanish under it: it then answers as for a missing window.
class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool open() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // The client windows titled `title`, of process `pid` when it is given (_NET_WM_PID), mapped or not,
    // in the order of the window tree.
    std::vector<Window> windows_titled(const std::string& title, std::optional<pid_t> pid = std::nullopt);

    bool viewable(Window window);
    // The window's place on the screen.
    Rect rect(Window window);
    // A 32-bit property as a list of numbers (empty when the window has none).
    std::vector<unsigned long> cardinals(Window window, const char* property);
    // Its first number.
    std::optional<unsigned long> cardinal(Window window, const char* property);
    std::string name_of(Window window);

    // Asks the window manager to close the window, as its close command or a task bar would: it sends the
    // client the WM_DELETE_WINDOW message.
    void request_close(Window window);

    // Visits every window below `window`, depth first.
    void walk(Window window, const std::function<void(Window)>& visit);

protected:
    // Runs an X request with errors ignored (the window may have gone); false when it failed.
    bool quietly(const std::function<bool()>& request);

    Display* display_ = nullptr;
};

} // namespace kestrimond::testing
