#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// The package that the helper installs, and only that one.
inline constexpr std::string_view installable_package_name = "kestrimond-agent";
// The platform that a release of this package is signed for.
inline constexpr std::string_view installable_platform = "linux-x86_64";
// Where the shipped helper stages the files it checks: a folder that only root can write.
inline constexpr std::string_view update_staging_root = "/var/lib/kestrimond-agent/updates";
// A package larger than this is refused before it is copied whole.
inline constexpr std::uintmax_t max_update_package_bytes = 512ull * 1024 * 1024;

// Where the helper works and what it trusts. The shipped helper fills it from constants and its build-time
// key only; nothing of its environment or its caller changes it.
struct InstallSetup {
    std::filesystem::path staging_root;
    std::string public_key; // base64 of the release's minisign public-key file
    // Empty: the system's own package database, and apt-get installs. Set: a separate dpkg root that dpkg
    // installs into (tests).
    std::optional<std::filesystem::path> dpkg_root;
    // Called once the files are staged, before any check (tests change the caller's files here).
    std::function<void()> after_staging;
};

// Installs a release of the agent: copies `package` and `signature` (the .minisig file, or its base64) into
// a new folder below the staging root before reading them, verifies the signature with the release key,
// checks the package's name, architecture and version (the signed version, newer than the installed one),
// then installs the staged copy with the system's package tools so that new dependencies are resolved.
// Returns the installed version, or why nothing was installed. The staged folder is removed either way.
// Blocks while the package tools run.
std::expected<std::string, std::string> install_update(
    const InstallSetup& setup, const std::filesystem::path& package, const std::filesystem::path& signature);

// What a finished program left behind.
struct ProgramResult {
    int exit_code = -1; // -1 when it ended by a signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] an absolute path, no shell) with exactly `environment`, and waits for it.
std::expected<ProgramResult, std::string> run_program(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment);

} // namespace kestrimond
