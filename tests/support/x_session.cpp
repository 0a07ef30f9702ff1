#include "support/x_session.hpp"

#include <X11/Xutil.h>

namespace kestrimond::testing {

namespace {
bool request_failed = false;
}

std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

XSession::XSession()
    : display_(XOpenDisplay(nullptr))
{
}

XSession::~XSession()
{
    if (display_)
        XCloseDisplay(display_);
}

bool XSession::quietly(const std::function<bool()>& request)
{
    request_failed = false;
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) {
        request_failed = true;
        return 0;
    });
    const bool done = request();
    XSync(display_, False);
    XSetErrorHandler(old);
    return done && !request_failed;
}

std::vector<Window> XSession::windows_titled(const std::string& title, std::optional<pid_t> pid)
{
    std::vector<Window> found;
    walk(root(), [&](Window window) {
        if (name_of(window) != title)
            return;
        if (pid && cardinal(window, "_NET_WM_PID") != std::optional<unsigned long>(*pid))
            return;
        found.push_back(window);
    });
    return found;
}

bool XSession::viewable(Window window)
{
    XWindowAttributes attributes {};
    return quietly([&] { return XGetWindowAttributes(display_, window, &attributes) != 0; })
        && attributes.map_state == IsViewable;
}

Rect XSession::rect(Window window)
{
    XWindowAttributes attributes {};
    if (!quietly([&] { return XGetWindowAttributes(display_, window, &attributes) != 0; }))
        return {};
    int x = 0;
    int y = 0;
    Window child = 0;
    quietly([&] { return XTranslateCoordinates(display_, window, root(), 0, 0, &x, &y, &child) != 0; });
    return {x, y, attributes.width, attributes.height};
}

std::vector<unsigned long> XSession::cardinals(Window window, const char* property)
{
    std::vector<unsigned long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool read = quietly([&] {
        return XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 64, False,
                   AnyPropertyType, &type, &format, &count, &after, &data)
            == Success;
    });
    if (read && data && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        values.assign(longs, longs + count);
    }
    if (data)
        XFree(data);
    return values;
}

std::optional<unsigned long> XSession::cardinal(Window window, const char* property)
{
    auto values = cardinals(window, property);
    if (values.empty())
        return std::nullopt;
    return values.front();
}

std::string XSession::name_of(Window window)
{
    std::string name;
    XTextProperty text {};
    if (quietly([&] { return XGetWMName(display_, window, &text) != 0; }) && text.value)
        name.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    if (text.value)
        XFree(text.value);
    return name;
}

void XSession::request_close(Window window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2; // from a pager or task bar
    XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
}

void XSession::walk(Window window, const std::function<void(Window)>& visit)
{
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!quietly([&] { return XQueryTree(display_, window, &root_return, &parent, &children, &count) != 0; }))
        return;
    std::vector<Window> list(children, children + count);
    if (children)
        XFree(children);
    for (Window child : list) {
        visit(child);
        walk(child, visit);
    }
}

} // namespace kestrimond::testing
