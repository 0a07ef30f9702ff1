/*
 * Starts the agent executable with posix_spawn, with its arguments and environment passed as
 * null-terminated C string arrays, standard input from /dev/null, and standard output and error
 * appended to the log file. The exit status is collected by polling waitpid with WNOHANG inside
 * eventually. It is cached in exit_code_ so the child is reaped only once. The destructor and
 * running() both go through wait_exit, so they share that cache.
 */
#include "support/agent_process.hpp"

#include <algorithm>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/files.hpp"

extern char** environ;

namespace kestrimond::testing {

namespace {

// The pointers point into `texts`, so `texts` must outlive them and must not be resized while they
// are in use; the trailing null ends the array as posix_spawn expects.
std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string_view variable_name(std::string_view entry)
{
    // With no '=', find returns npos and the whole entry is the name, so "NAME" and "NAME=x" have
    // the same name.
    return entry.substr(0, entry.find('='));
}

// The test's environment with the log filter at info and `extra` ("NAME=value") put in place of variables of
// the same names; an entry "NAME" without a value only removes the variable.
std::vector<std::string> agent_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    // Any KESTRIMOND_LOG entry in `extra`, with or without a value, suppresses the info default;
    // "KESTRIMOND_LOG" alone leaves the agent with no filter variable at all.
    const bool own_filter = std::ranges::any_of(
        extra, [](const std::string& entry) { return variable_name(entry) == "KESTRIMOND_LOG"; });
    if (!own_filter)
        entries.emplace_back("KESTRIMOND_LOG=info");
    entries.insert(entries.end(), extra.begin(), extra.end());
    std::vector<std::string> environment;
    // Drops each inherited variable whose name matches an own entry; e.g. own "HOME" drops
    // inherited "HOME=/x" and, lacking '=', is not added back below.
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = false;
        for (const auto& own : entries)
            replaced = replaced || variable_name(*entry) == variable_name(own);
        if (!replaced)
            environment.emplace_back(*entry);
    }
    for (const auto& own : entries)
        if (own.find('=') != std::string::npos)
            environment.push_back(own);
    return environment;
}

} // namespace

AgentProcess::AgentProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    std::filesystem::path log_path, const std::vector<std::string>& extra_environment)
    : log_path_(std::move(log_path))
{
    std::vector<std::string> argv {executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto environment = agent_environment(extra_environment);
    auto argv_pointers = c_strings(argv);
    auto environment_pointers = c_strings(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND keeps earlier content, so a log file reused by a later run only grows.
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Duplicating descriptor 1 onto 2 makes standard error share the same append-mode log, so both
    // streams land in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // On failure pid_ is set to -1, so started() is false and wait_exit and the destructor do
    // nothing.
    if (posix_spawn(
            &pid_, argv_pointers[0], &actions, nullptr, argv_pointers.data(), environment_pointers.data())
        != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess()
{
    // When the exit was already collected, the pid has been reaped and must not be signalled
    // again.
    if (pid_ <= 0 || exit_code_)
        return;
    kill(pid_, SIGTERM);
    // The default wait limit gives the process time to end on SIGTERM; only after that does
    // SIGKILL follow with a blocking waitpid that reaps it.
    if (!wait_exit()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> AgentProcess::wait_exit(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return std::nullopt;
    eventually(
        [&] {
            int status = 0;
            // Checking exit_code_ first keeps waitpid from being called again for a child that is
            // already reaped.
            if (!exit_code_ && waitpid(pid_, &status, WNOHANG) == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code_.has_value();
        },
        limit);
    return exit_code_;
}

bool AgentProcess::running()
{
    // Running means it was spawned and no exit was collected with a zero wait limit.
    return started() && !wait_exit(std::chrono::milliseconds(0));
}

std::string AgentProcess::log() const
{
    return read_file(log_path_);
}

} // namespace kestrimond::testing
