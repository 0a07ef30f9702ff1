#pragma once

#include <cstdint>
#include <optional>

// The GNOME side of the Linux Desktop. GNOME offers no public way to read the focused window (that needs
// the agent's own Shell extension, not built yet: until then the X11 probes see XWayland windows only);
// idle time comes from the Shell's own idle monitor on the session bus.

namespace kestrimond {

// Whole seconds since the last input, from org.gnome.Mutter.IdleMonitor's GetIdletime (milliseconds) on
// the session bus. nullopt when there is no session bus or the Shell does not answer within 2 s. Blocks
// for the call; safe from any thread.
std::optional<std::uint64_t> gnome_idle_seconds();

} // namespace kestrimond
