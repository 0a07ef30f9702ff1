#include "platform/linux/system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace kestrimond {

std::expected<std::string, int> read_all(int fd, std::size_t keep)
{
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return content;
        content.append(buffer, std::min(keep - content.size(), static_cast<std::size_t>(n)));
    }
}

namespace {

// Puts all of `bytes` through `put` (a write or a send), retrying short puts and interruptions.
template <typename Put> std::expected<void, int> put_all(std::string_view bytes, Put put)
{
    while (!bytes.empty()) {
        const ssize_t n = put(bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::expected<void, int> write_all(int fd, std::string_view bytes)
{
    return put_all(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

std::expected<void, int> send_all(int fd, std::string_view bytes, int flags)
{
    return put_all(bytes, [fd, flags](std::string_view rest) {
        return ::send(fd, rest.data(), rest.size(), flags | MSG_NOSIGNAL);
    });
}

std::expected<int, int> wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(errno);
    }
    return status;
}

std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : options.environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (options.stdin_null)
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const auto& [from, to] : options.dup2)
        ::posix_spawn_file_actions_adddup2(&actions, from, to);
    if (options.close_from >= 0)
        ::posix_spawn_file_actions_addclosefrom_np(&actions, options.close_from);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    short flags = 0;
    sigset_t none;
    sigemptyset(&none);
    if (options.unblock_signals) {
        ::posix_spawnattr_setsigmask(&attributes, &none);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : options.default_signals)
        sigaddset(&defaults, signal);
    if (!options.default_signals.empty()) {
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    char** environment = options.replace_environment ? env.data() : environ;
    const int error = options.search_path
        ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environment)
        : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected(error);
    return pid;
}

namespace {

std::expected<ExecutablePath, std::string> executable_at(const std::string& link)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    if (error)
        return std::unexpected(error.message());
    ExecutablePath executable {target.string()};
    constexpr std::string_view deleted = " (deleted)";
    if (executable.path.ends_with(deleted)) {
        executable.path.resize(executable.path.size() - deleted.size());
        executable.deleted = true;
    }
    return executable;
}

} // namespace

std::expected<ExecutablePath, std::string> executable_of(pid_t pid)
{
    return executable_at(fmt::format("/proc/{}/exe", pid));
}

std::expected<ExecutablePath, std::string> current_executable()
{
    return executable_at("/proc/self/exe");
}

std::expected<std::string, std::string> current_executable_path()
{
    // Once an update has replaced the program's file, the link names the old one with the deleted mark; the
    // path itself then holds the new program, which is the one to start.
    auto executable = current_executable();
    if (!executable)
        return std::unexpected(
            fmt::format("The path of the running executable cannot be read: {}", executable.error()));
    return std::move(executable->path);
}

std::vector<std::string> current_process_arguments()
{
    UniqueFd file(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    const std::string content = file.valid() ? read_all(file.get()).value_or(std::string()) : std::string();
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\0', start);
        if (end == std::string::npos)
            end = content.size();
        arguments.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

} // namespace kestrimond
