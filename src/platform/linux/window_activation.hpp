#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The GTK type of the functions below, declared here so that this header pulls in no GTK header.
typedef struct _GtkWindow GtkWindow;

namespace kestrimond {

// Brings a shown window forward for a request of the user (a later launch, the tray). With the activation
// token (Wayland's xdg-activation) or startup id (X11) of the launch that asked, the desktop can tell the
// request from focus stealing and let the window take the focus from another application. A window that is
// still not active a second later is marked as demanding attention until it gets the focus, so that a desktop
// that refuses (no token, its focus-stealing prevention) at least shows it waiting. Main thread only.
void present_window(GtkWindow* window, const std::optional<std::string>& activation_token);

// The X server time that a startup id carries ("..._TIME<number>" at its end), or 0 (the current time)
// when it carries none.
std::uint32_t startup_id_time(std::string_view startup_id);

} // namespace kestrimond
