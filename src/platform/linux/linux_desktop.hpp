#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace kestrimond {

// The Desktop of a Linux session: the foreground and idle probes of the session chosen at creation (see
// session.hpp), POSIX files with private permissions, getrandom, the local time zone, xdg-open.
std::shared_ptr<Desktop> make_linux_desktop();

// Creates the folder and its missing parents; the folders it creates are private to the user (0700).
std::expected<void, std::string> create_private_folders(const std::filesystem::path& dir);

// Opens the folder (creating it as above when it is missing) and makes it private to the user: 0700 when
// its mode gave more. Fails when the folder belongs to another user. The caller closes the descriptor.
std::expected<int, std::string> open_private_folder(const std::filesystem::path& dir);

} // namespace kestrimond
