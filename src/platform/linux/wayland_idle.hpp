#pragma once

#include <cstdint>
#include <optional>

// Idle time in a Wayland session that offers ext_idle_notifier_v1 (preferred) or KDE's org_kde_kwin_idle.
// Both only announce threshold crossings: the compositor says "idle" once no input came for the timeout we
// asked for, and "resumed" at the next input. The idle figure is therefore the time since the idle
// announcement plus that timeout, and zero while the user is active.

namespace kestrimond {

// Whole seconds since the last input, from the compositor named by $WAYLAND_DISPLAY. The first call
// connects and starts one thread that receives the announcements for the life of the process; a call after
// the connection broke connects again. nullopt when there is no Wayland display or it offers neither
// protocol. Locks a mutex of its own for the duration of the call.
std::optional<std::uint64_t> wayland_idle_seconds();

// Whether the compositor offers one of the two idle protocols (connects as wayland_idle_seconds does).
bool wayland_idle_available();

} // namespace kestrimond
