#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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
// key and version only; nothing of its environment or its caller changes it.
struct InstallSetup {
    std::filesystem::path staging_root;
    std::string public_key; // base64 of the release's minisign public-key file
    // The helper's own version: no release older than this is ever installed.
    std::string helper_version;
    // How long a run waits for another run to finish before it refuses.
    std::chrono::milliseconds lock_wait = std::chrono::seconds(60);
    // What must stay free on the staging file system besides the staged files.
    std::uintmax_t free_space_margin = 256ull * 1024 * 1024;

    // Empty: the system's own package database, and apt-get installs. Set: a separate dpkg root that dpkg
    // installs into (tests).
    std::optional<std::filesystem::path> dpkg_root;
    // With a dpkg root only: what runs in the place of /usr/bin/dpkg to install (tests hold dpkg with it).
    std::optional<std::filesystem::path> install_program;
    // Called once while another run holds the lock and this one waits for it (tests).
    std::function<void()> waiting_for_lock;
    // Called once the first part of the package is staged, while the copy is under way (tests).
    std::function<void()> during_copy;
    // Called once the files are staged, before any check (tests change the caller's files here).
    std::function<void()> after_staging;
};

// The user the helper works for: the package and the signature are opened with this user's rights only.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // every group of the user, the primary one included
};

// The user whose id pkexec put in PKEXEC_UID (absent: the helper was started directly, and the caller is
// its real user), with the groups that the system's user database gives that user.
std::expected<Caller, std::string> caller_named_by(std::optional<std::string_view> pkexec_uid);

// Makes the process one that its caller can no longer interrupt: the signals of a terminal (SIGINT,
// SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP), SIGPIPE and SIGXFSZ are ignored, and the CPU-time, file-size
// and memory limits that the caller may have set are lifted (or raised to their hard limits where the
// process may not lift them). Process-wide; the helper calls it first.
std::expected<void, std::string> hold_against_the_terminal();

// Installs a release of the agent: opens `package` and `signature` (the .minisig file, or its base64) with
// the caller's rights, waits (bounded) until no other run is at work, copies them into a new folder below
// the staging root before reading them, verifies the signature with the release key, checks the package's
// name, architecture and version (the signed version; newer than the installed one, not older than what
// dpkg records in any other state, not older than the helper), then installs the staged copy with the
// system's package tools so that new dependencies are resolved. Returns the installed version, or why
// nothing was installed. The staged folder is removed either way, and folders that an earlier run left
// behind are removed first. Blocks while it waits and while the package tools run. For a caller other than
// the process's own user it changes the process's groups while it opens the files: the process must then
// be single-threaded.
std::expected<std::string, std::string> install_update(const InstallSetup& setup, const Caller& caller,
    const std::filesystem::path& package, const std::filesystem::path& signature);

// What a finished program left behind.
struct ProgramResult {
    int exit_code = -1; // -1 when it ended by a signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] an absolute path, no shell) with exactly `environment`, in a session of its own
// without a terminal (standard input /dev/null) and with default signal handling, and waits for it.
std::expected<ProgramResult, std::string> run_program(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment);

} // namespace kestrimond
