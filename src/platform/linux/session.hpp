#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which desktop session the agent runs in, and so which way in its foreground and idle probes take.
// Chosen once at start; the probes behind the Desktop differ per session, nothing above them does.

namespace kestrimond {

enum class SessionKind {
    x11, // an X11 session (or no display at all): EWMH and XScreenSaver
    sway, // sway or another compositor that speaks i3-compatible IPC on $SWAYSOCK
    kde, // KDE Plasma: KWin owns org.kde.KWin on the session bus
    gnome, // GNOME: the Shell owns org.gnome.Shell on the session bus
    unknown_wayland, // a Wayland session with no known way in: only XWayland windows are seen
};

// What the chooser looks at, so that tests can hand it a made-up session.
struct SessionEnvironment {
    // The value of an environment variable; nullopt when it is not set.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // Whether the name has an owner on the session bus (false when there is no session bus).
    std::function<bool(std::string_view bus_name)> bus_name_has_owner;
};

// Picks the session in this order: $SWAYSOCK set -> sway; an owner of org.kde.KWin -> KDE; of
// org.gnome.Shell -> GNOME; $WAYLAND_DISPLAY set -> an unknown Wayland session (with one warn line that
// names $XDG_CURRENT_DESKTOP); else X11. XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP are never trusted
// for the choice: bare compositors do not set them.
SessionKind choose_session(const SessionEnvironment& environment);

// The process's environment and its session bus (asked synchronously, with a timeout of a few seconds).
SessionEnvironment system_session_environment();

// A short name of the session for log lines ("X11", "sway", "KDE Plasma", "GNOME", "Wayland").
std::string_view session_name(SessionKind kind);

} // namespace kestrimond
