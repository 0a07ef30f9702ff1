#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrimond {

// The user's runtime folder ($XDG_RUNTIME_DIR) holds the session bus's socket, the Wayland display, the
// hand-over socket of a running instance and the tray's icons. A folder that another user owns or may write
// to can hand the agent a socket of that user's making, so the agent trusts it only when it is the user's
// own and private.

// Whether `dir` is an absolute path to a folder (not a link to one) that this user owns and that no group or
// other user may enter.
bool is_own_private_folder(const std::filesystem::path& dir);

// What to do with a process's environment: the values of XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS, and
// whether the folder passes is_own_private_folder. The variables to unset, and why (empty when the folder is
// trusted or unset).
struct RuntimeFolderVerdict {
    bool forget_runtime_folder = false;
    bool forget_bus_address = false;
    std::string reason;
};
RuntimeFolderVerdict judge_runtime_folder(const std::optional<std::string>& runtime_folder,
    const std::optional<std::string>& bus_address, bool folder_is_private);

// Called first at start, before any library reads the environment or any thread runs: a runtime folder that
// is not the user's own private folder is forgotten (XDG_RUNTIME_DIR unset, and a session bus address that
// lies in it with it), so that nothing in the agent connects to or writes in it. The agent then uses its data
// folder (the hand-over socket), the user's cache folder (the tray's icons), or goes without (a session bus
// found only there). Logs once why.
void distrust_foreign_runtime_folder();

} // namespace kestrimond
