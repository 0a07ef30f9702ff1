#include "platform/linux/x11_probes.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <sys/types.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>

#include "platform/linux/system.hpp"

namespace kestrimond {
namespace {

// The probes' own connection to the display. Guarded by `connection_mutex`.
struct Connection {
    Display* display = nullptr;
    Window root = 0;
    Atom net_active_window = 0;
    Atom net_wm_name = 0;
    Atom net_wm_pid = 0;
    Atom utf8_string = 0;
    bool has_client_ids = false; // X Resource extension 1.2 or later
    bool has_screensaver = false;
};

std::mutex connection_mutex;
Connection connection;
std::once_flag xlib_setup;

// Xlib's error handlers are process-wide and are called on the thread whose request failed. For our
// display that is always a thread holding `connection_mutex`; errors on displays of others (the GUI
// toolkit's) go on to the handlers that were installed before ours.
std::atomic<Display*> our_display {nullptr};
std::atomic<int> last_error_code {0};
std::atomic<bool> connection_broken {false};
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event)
{
    if (display == our_display.load()) {
        last_error_code = event->error_code;
        return 0;
    }
    return previous_error_handler ? previous_error_handler(display, event) : 0;
}

int on_x_io_error(Display* display)
{
    if (display == our_display.load()) {
        connection_broken = true;
        return 0;
    }
    return previous_io_error_handler ? previous_io_error_handler(display) : 0;
}

// Xlib ends the process after a broken connection unless the display's exit handler returns; ours
// returns, and the next probe opens a new connection.
void on_x_io_error_exit(Display*, void*)
{
    connection_broken = true;
}

void close_connection()
{
    // `our_display` still names the display while it closes, so that a failure on the way goes to our
    // handlers and not to a toolkit's handler that would end the process.
    XCloseDisplay(connection.display);
    our_display = nullptr;
    connection = Connection {};
    connection_broken = false;
}

// The open connection, opened now when there is none (at first use, or after the last one broke and was
// closed); nullptr when the display cannot be opened. The caller holds `connection_mutex`.
Connection* open_connection()
{
    if (connection.display)
        return &connection;

    std::call_once(xlib_setup, [] {
        XInitThreads();
        previous_error_handler = XSetErrorHandler(on_x_error);
        previous_io_error_handler = XSetIOErrorHandler(on_x_io_error);
    });
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    our_display = display;
    connection_broken = false;
    XSetIOErrorExitHandler(display, on_x_io_error_exit, nullptr);

    Connection opened;
    opened.display = display;
    opened.root = DefaultRootWindow(display);
    char* names[] = {const_cast<char*>("_NET_ACTIVE_WINDOW"), const_cast<char*>("_NET_WM_NAME"),
        const_cast<char*>("_NET_WM_PID"), const_cast<char*>("UTF8_STRING")};
    Atom atoms[4] = {};
    XInternAtoms(display, names, 4, False, atoms);
    opened.net_active_window = atoms[0];
    opened.net_wm_name = atoms[1];
    opened.net_wm_pid = atoms[2];
    opened.utf8_string = atoms[3];

    int event_base = 0;
    int error_base = 0;
    opened.has_screensaver = XScreenSaverQueryExtension(display, &event_base, &error_base);
    int major = 0;
    int minor = 0;
    opened.has_client_ids = XResQueryExtension(display, &event_base, &error_base)
        && XResQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
    connection = opened;
    return &connection;
}

struct XFreeDeleter {
    void operator()(unsigned char* data) const
    {
        if (data)
            XFree(data);
    }
};

// A property as the server returned it; `type` is None when the window does not have it.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    std::unique_ptr<unsigned char, XFreeDeleter> data;

    // The first 32-bit item (Xlib hands format-32 items over as longs).
    std::optional<unsigned long> first_cardinal() const
    {
        if (type == None || format != 32 || items == 0 || !data)
            return std::nullopt;
        return reinterpret_cast<const unsigned long*>(data.get())[0];
    }
};

// Reads up to `max_longs` 32-bit units of the property. nullopt when the request failed, above all
// because the window no longer exists.
std::optional<Property> read_property(
    const Connection& c, Window window, Atom property, Atom type, long max_longs)
{
    last_error_code = 0;
    Property result;
    unsigned long bytes_after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(c.display, window, property, 0, max_longs, False, type, &result.type,
        &result.format, &result.items, &bytes_after, &data);
    result.data.reset(data);
    if (status != Success || last_error_code != 0 || connection_broken)
        return std::nullopt;
    return result;
}

// Converts a text property of any encoding (UTF8_STRING, STRING, COMPOUND_TEXT) to UTF-8. Xlib's
// conversion of these encodings works in the C locale too. Empty when it cannot convert.
std::string text_property_to_utf8(Display* display, const Property& property)
{
    if (property.type == None || property.format != 8 || !property.data)
        return {};
    XTextProperty text {property.data.get(), property.type, property.format, property.items};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) < Success || !list)
        return {};
    std::string converted = count > 0 && list[0] ? list[0] : "";
    XFreeStringList(list);
    return converted;
}

// The largest title read, in 32-bit units (16 KiB).
constexpr long MAX_TITLE_LONGS = 4096;

struct WindowFacts {
    Window window = 0;
    std::string title;
    pid_t pid = 0;
};

std::string gone_error(Window window)
{
    return fmt::format("The active window 0x{:x} is gone", window);
}

// Which process the window belongs to: its _NET_WM_PID, else the X server's record of the client that
// created it (known for local clients). 0 when neither tells.
std::expected<pid_t, std::string> window_pid(const Connection& c, Window window)
{
    auto pid_property = read_property(c, window, c.net_wm_pid, XA_CARDINAL, 1);
    if (!pid_property)
        return std::unexpected(gone_error(window));
    if (auto pid = pid_property->first_cardinal(); pid && *pid > 0 && *pid <= 0x7fffffff)
        return static_cast<pid_t>(*pid);

    if (!c.has_client_ids)
        return 0;
    XResClientIdSpec spec {window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    last_error_code = 0;
    pid_t pid = 0;
    if (XResQueryClientIds(c.display, 1, &spec, &count, &ids) == Success && last_error_code == 0) {
        for (long i = 0; i < count && pid <= 0; ++i)
            pid = XResGetClientPid(&ids[i]);
    }
    if (ids)
        XResClientIdsDestroy(count, ids);
    return pid > 0 ? pid : 0;
}

// The X side of the query: the active window, its title and its process id. The caller holds
// `connection_mutex`.
std::expected<WindowFacts, std::string> query_active_window(const Connection& c)
{
    auto active = read_property(c, c.root, c.net_active_window, XA_WINDOW, 1);
    if (!active)
        return std::unexpected("Cannot read the active window of the X display");
    auto window = active->first_cardinal();
    if (!window || *window == None)
        return std::unexpected("No active window");

    WindowFacts facts;
    facts.window = *window;
    auto net_name = read_property(c, facts.window, c.net_wm_name, c.utf8_string, MAX_TITLE_LONGS);
    if (!net_name)
        return std::unexpected(gone_error(facts.window));
    if (net_name->type == c.utf8_string && net_name->format == 8 && net_name->data)
        facts.title.assign(reinterpret_cast<const char*>(net_name->data.get()), net_name->items);
    if (facts.title.empty()) {
        auto wm_name = read_property(c, facts.window, XA_WM_NAME, AnyPropertyType, MAX_TITLE_LONGS);
        if (!wm_name)
            return std::unexpected(gone_error(facts.window));
        facts.title = text_property_to_utf8(c.display, *wm_name);
    }

    auto pid = window_pid(c, facts.window);
    if (!pid)
        return std::unexpected(pid.error());
    if (*pid == 0)
        return std::unexpected(fmt::format("Cannot find the process of window 0x{:x}", facts.window));
    facts.pid = *pid;
    return facts;
}

// The path of the process's executable; one that was removed after the start is reported by its path.
std::expected<std::string, std::string> executable_path_of(pid_t pid)
{
    auto executable = executable_of(pid);
    if (!executable)
        return std::unexpected(
            fmt::format("Cannot read the executable of process {}: {}", pid, executable.error()));
    return std::move(executable->path);
}

} // namespace

std::expected<ActiveWindow, std::string> x11_foreground_window()
{
    std::expected<WindowFacts, std::string> facts;
    {
        std::lock_guard lock(connection_mutex);
        Connection* c = open_connection();
        if (!c)
            return std::unexpected("Cannot open the X display");
        facts = query_active_window(*c);
        if (connection_broken) {
            close_connection();
            return std::unexpected("The connection to the X display was lost");
        }
    }
    if (!facts)
        return std::unexpected(std::move(facts.error()));

    auto exe = executable_path_of(facts->pid);
    if (!exe)
        return std::unexpected(std::move(exe.error()));
    ActiveWindow window;
    window.title = std::move(facts->title);
    window.app_name = std::filesystem::path(*exe).stem().string();
    window.exe_path = std::move(*exe);
    return window;
}

std::optional<std::uint64_t> x11_idle_seconds()
{
    std::lock_guard lock(connection_mutex);
    Connection* c = open_connection();
    if (!c || !c->has_screensaver)
        return std::nullopt;
    XScreenSaverInfo info {};
    Status ok = XScreenSaverQueryInfo(c->display, c->root, &info);
    if (connection_broken) {
        close_connection();
        return std::nullopt;
    }
    if (!ok)
        return std::nullopt;
    return info.idle / 1000;
}

} // namespace kestrimond
