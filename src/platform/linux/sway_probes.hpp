#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/desktop.hpp"

// The sway side of the Linux Desktop: the focused window, asked over sway's i3-compatible IPC socket
// ($SWAYSOCK). Idle time in a sway session comes from wayland_idle.

namespace kestrimond {

// The focused window as sway's tree describes it.
struct SwayFocus {
    pid_t pid = 0;
    std::string app_id; // the Wayland app_id, or the X11 class of an XWayland window
    std::string title; // the node's name
};

// The focused window in a get_tree answer: the node marked focused, searched through the tiled and the
// floating nodes. The error names a malformed answer or a focus that is on no window (an empty workspace).
std::expected<SwayFocus, std::string> focused_window_in_tree(std::string_view tree_json);

// The focused window of the sway that $SWAYSOCK names: its title, its process's executable (from
// /proc/PID/exe) and that file's name without its extension as the application name. One connection is
// kept for the life of the process and opened again after it broke; each call locks its mutex.
std::expected<ActiveWindow, std::string> sway_foreground_window();

// The window of process `pid` with this title: the executable from /proc/PID/exe (without the kernel's
// " (deleted)" mark) and its file name without the extension as the application name.
std::expected<ActiveWindow, std::string> active_window_of_process(pid_t pid, std::string title);

} // namespace kestrimond
