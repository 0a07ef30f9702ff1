/*
 * Starts helper programs with posix_spawnp, which searches PATH and passes on this process's
 * environment. DesktopProcess sends the child's output and errors to /dev/null, and on destruction
 * ends it with SIGTERM and reaps it. run_command pipes the child's standard output back and waits
 * for its exit code.
 */
#include "support/desktop_process.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrimond::testing {

namespace {

// The pointers point into the strings of `argv`, so those strings must stay alive and unchanged
// while the pointers are used; the trailing null ends the list as exec-style calls need.
std::vector<char*> c_argv(std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

DesktopProcess::DesktopProcess(std::vector<std::string> argv)
{
    auto pointers = c_argv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is set to -1, so started() reports false and the destructor signals nothing.
    if (posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

DesktopProcess::~DesktopProcess()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaping keeps the ended child from lingering as a zombie.
    waitpid(pid_, &status, 0);
}

CommandOutput run_command(const std::vector<std::string>& argv)
{
    CommandOutput result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return result;
    // A copy is made because c_argv needs writable strings.
    auto copy = argv;
    auto pointers = c_argv(copy);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once the child exits.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return result;
    }
    char buffer[4096];
    ssize_t count;
    // All output is read before waitpid, so a child writing more than the pipe holds cannot block
    // forever.
    while ((count = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
        result.output.append(buffer, static_cast<std::size_t>(count));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, the same as one that never started.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace kestrimond::testing
