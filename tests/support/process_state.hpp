#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kestrimond::testing {

// What a process keeps for its whole life (its environment, what it set up once), kept apart between the
// cases of one test program.

// Sets (or with nullopt unsets) one environment variable while it lives and puts the old value back: the
// session bus, the runtime folder and the settings are found through the environment.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs `body` in a new process of this test program (a re-executed death-test child), for what a process
// sets up once and keeps: its session bus connection, the settings schemas it found, a line logged once per
// process. The child's failed expectations are written to its standard error and fail the calling test.
void expect_in_own_process(const std::function<void()>& body);

} // namespace kestrimond::testing
