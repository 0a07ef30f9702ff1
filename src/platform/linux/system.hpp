#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/linux/unique_fd.hpp"

// The Linux plumbing the agent and its install helper share: whole reads and writes that retry an
// interruption, starting a program from an argument vector, and what /proc says of a process. Plain POSIX
// only (no GLib), so that the root helper links it without the desktop's libraries. Failures are errno
// values; each caller words its own error text.

namespace kestrimond {

// Reads `fd` to its end, retrying interruptions. At most `keep` bytes are kept; the rest is read and dropped.
std::expected<std::string, int> read_all(int fd, std::size_t keep = std::numeric_limits<std::size_t>::max());

// Writes all of `bytes`, retrying short writes and interruptions.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Sends all of `bytes` on a socket (with `flags`, MSG_NOSIGNAL added), retrying short sends and
// interruptions.
std::expected<void, int> send_all(int fd, std::string_view bytes, int flags = 0);

// Waits for the child `pid` to end, retrying interruptions; its wait status, or the errno of waitpid.
std::expected<int, int> wait_for(pid_t pid);

// How spawn() starts a program.
struct SpawnOptions {
    // The program is looked up in PATH when argv[0] names no folder.
    bool search_path = false;
    // Standard input is /dev/null.
    bool stdin_null = false;
    // Descriptors the program gets: each `from` of the caller is the program's `to`.
    std::vector<std::pair<int, int>> dup2;
    // Every descriptor from this number up is closed in the program (none when negative).
    int close_from = -1;
    // The program starts with no signal blocked.
    bool unblock_signals = true;
    // Signals set back to their default action in the program.
    std::vector<int> default_signals;
    // The program leads a session of its own (no controlling terminal).
    bool new_session = false;
    // The program's whole environment ("NAME=value" each); the caller's when false.
    bool replace_environment = false;
    std::vector<std::string> environment;
};

// Starts argv[0] with the arguments `argv`, never through a shell; the child's pid, or the error of
// posix_spawn. The caller reaps the child.
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A process's executable as /proc names it. The kernel marks an executable whose file was removed or
// replaced after the start with " (deleted)"; `path` is without the mark, and `deleted` tells it was there.
struct ExecutablePath {
    std::string path;
    bool deleted = false;
};

// The executable of process `pid` (from /proc/PID/exe); the error is the reading's message.
std::expected<ExecutablePath, std::string> executable_of(pid_t pid);

// The running program's executable (from /proc/self/exe); the error is the reading's message.
std::expected<ExecutablePath, std::string> current_executable();

// The running executable's path; after an update replaced the file, the path that now holds the new
// program. The error names what failed.
std::expected<std::string, std::string> current_executable_path();

// The launch's own arguments (from /proc/self/cmdline).
std::vector<std::string> current_process_arguments();

} // namespace kestrimond
