#pragma once

#include <memory>

#include "platform/desktop.hpp"

namespace kestrimond {

// The Desktop of a Linux X11 session: EWMH and XScreenSaver probes, POSIX files with private permissions,
// getrandom, the local time zone, xdg-open.
std::shared_ptr<Desktop> make_linux_desktop();

} // namespace kestrimond
