#include "platform/linux/session_end.hpp"

#include <csignal>
#include <utility>

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <wayland-client.h>

#include "support/log.hpp"

namespace kestrimond {

namespace {

// Set once on the main thread, before any watch is in place; read only on the main thread.
std::function<void(const std::string&)>* end_handler = nullptr;
bool ended = false;

// The frame's X connection, and the process-wide I/O error handler that was in place before ours (GDK's, or
// the X11 probes', which hands on errors of displays other than its own).
Display* frame_display = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

void end_session(const std::string& why)
{
    if (ended || !end_handler)
        return;
    ended = true;
    log_for(target::lib)->info("The session ends the agent: {}", why);
    (*end_handler)(why);
}

gboolean on_signal(gpointer name)
{
    end_session(static_cast<const char*>(name));
    return G_SOURCE_CONTINUE;
}

// Xlib calls this on the thread whose request found the connection broken: for the frame's display that is
// the main thread, inside GDK's event handling. Returning would let Xlib end the process, so the end runs
// here, at once.
int on_x_io_error(Display* display)
{
    if (display == frame_display)
        end_session("the connection to the X display was lost");
    return previous_io_error_handler ? previous_io_error_handler(display) : 0;
}

// GDK ends the process as soon as its own source sees the compositor's socket hang up; a source of higher
// priority is checked first and ends the agent in order instead.
gboolean on_wayland_hangup(gint, GIOCondition, gpointer)
{
    end_session("the connection to the Wayland compositor was lost");
    return G_SOURCE_REMOVE;
}

void on_display_closed(GdkDisplay*, gboolean, gpointer)
{
    end_session("the display was closed");
}

} // namespace

void watch_session_end(std::function<void(const std::string& why)> end)
{
    end_handler = new std::function<void(const std::string&)>(std::move(end));
    // The signals are turned into main-loop events: nothing runs in an asynchronous signal handler.
    g_unix_signal_add(SIGTERM, on_signal, const_cast<char*>("SIGTERM received"));
    g_unix_signal_add(SIGINT, on_signal, const_cast<char*>("SIGINT received"));
    g_unix_signal_add(SIGHUP, on_signal, const_cast<char*>("SIGHUP received"));

    GdkDisplay* display = gdk_display_get_default();
    const char* kind = "the display";
    if (display)
        g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
    if (display && GDK_IS_X11_DISPLAY(display)) {
        frame_display = gdk_x11_display_get_xdisplay(display);
        previous_io_error_handler = XSetIOErrorHandler(on_x_io_error);
        kind = "the X display";
    } else if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
        const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
        g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
            on_wayland_hangup, nullptr, nullptr);
        kind = "the Wayland compositor";
    }
    log_for(target::lib)->info("The agent ends in order on SIGTERM, SIGINT, SIGHUP or the loss of {}", kind);
}

} // namespace kestrimond
