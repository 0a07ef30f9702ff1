#pragma once

#include <expected>
#include <string>

#include "app_config.hpp"

namespace kestrimond {

// Initialises GTK once per process on the calling thread, which becomes the main thread (the frame's and the
// window's). Later calls only tell whether the first one succeeded. Fails when no display can be opened.
std::expected<void, std::string> start_gtk(const AppIdentity& identity);

} // namespace kestrimond
