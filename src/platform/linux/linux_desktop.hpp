#pragma once

#include <memory>

#include "platform/desktop.hpp"

namespace kestrimond {

// The Desktop of a Linux session: the foreground and idle probes of the session chosen at creation (see
// session.hpp), POSIX files with private permissions, getrandom, the local time zone, xdg-open.
std::shared_ptr<Desktop> make_linux_desktop();

} // namespace kestrimond
