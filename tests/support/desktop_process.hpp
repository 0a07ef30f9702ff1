#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrimond::testing {

// A helper program of a desktop test (dunst, trayer, ...), started without a shell and ended by its process
// id when the object goes away.
class DesktopProcess {
public:
    explicit DesktopProcess(std::vector<std::string> argv);
    ~DesktopProcess();
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct CommandOutput {
    int exit_code = -1;
    std::string output; // standard output
};

// Runs a program to its end (without a shell) and returns its standard output and exit code.
CommandOutput run_command(const std::vector<std::string>& argv);

} // namespace kestrimond::testing
