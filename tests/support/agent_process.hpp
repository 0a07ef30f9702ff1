#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/wait.hpp"

namespace kestrimond::testing {

// One run of the agent program in a desktop test, watched from outside. Started without a shell with the
// test's environment, its log filter at info (KESTRIMOND_LOG) and the `extra_environment` entries
// ("NAME=value", each replacing a variable of that name; "NAME" alone removes it); standard output and error are appended to
// `log_path`. Ended by its process id when the object goes away (SIGTERM, then SIGKILL when it has not ended
// within the wait limit), unless it has ended itself.
class AgentProcess {
public:
    AgentProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
        std::filesystem::path log_path, const std::vector<std::string>& extra_environment = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until the process has ended by itself; its exit code (-1 when a signal ended it), or nothing
    // when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = WAIT_LIMIT);
    // Whether it still runs; does not wait.
    bool running();
    // Everything it has written so far.
    std::string log() const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::filesystem::path log_path_;
};

} // namespace kestrimond::testing
