#pragma once

#include <functional>
#include <string>

namespace kestrimond {

// How the session ends the agent: a termination signal (SIGTERM at logout and shutdown, SIGINT, SIGHUP), or
// the loss of the display the frame draws on (the X server's connection breaks, the Wayland compositor goes
// away, GDK closes the display). Main thread, once the frame exists: from then on the first of these calls
// `end` on the main thread with a short text saying which; later ones are ignored. `end` is meant to end the
// process; should it return after a display loss, GDK's own handling follows (it ends the process with 1).
void watch_session_end(std::function<void(const std::string& why)> end);

} // namespace kestrimond
