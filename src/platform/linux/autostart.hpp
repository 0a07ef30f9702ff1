#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// Start at login for the current user: an XDG autostart entry named after the product.

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path, else $HOME/.config/autostart.
std::expected<std::filesystem::path, std::string> autostart_dir();
// "kestrimond-agent.desktop" for "Kestrimond Agent": lower case, blanks as hyphens.
std::string autostart_entry_name(std::string_view product_name);
// The value of an Exec key that runs `argv` exactly: arguments quoted where the desktop-entry rules ask for
// it, "%" doubled, and backslashes escaped once more for the string value.
std::string desktop_exec_value(const std::vector<std::string>& argv);
// The whole entry text: it runs `argv` and is skipped by the desktop once `argv[0]` is gone (TryExec).
std::string autostart_entry_text(std::string_view product_name, const std::vector<std::string>& argv);

// Enabled: the entry exists and does not say Hidden=true. The error is the system's text for an entry
// that exists but cannot be read.
std::expected<bool, std::string> autostart_entry_enabled(const std::filesystem::path& entry);
// Writes the entry (replacing it atomically), creating its folder when missing.
std::expected<void, std::string> write_autostart_entry(
    const std::filesystem::path& entry, std::string_view product_name, const std::vector<std::string>& argv);

} // namespace kestrimond
