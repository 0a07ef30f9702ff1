#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrimond::testing {

// Processes as /proc shows them, for tests that check which processes a program leaves behind. Each call is
// one pass over /proc: tests poll these.

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?'; // 'R', 'S', 'Z' (a zombie: ended, not reaped), ...
    std::string command; // the arguments joined by spaces; empty for a zombie
};

// The process, while /proc has it (a zombie included).
std::optional<ProcessEntry> process_entry(pid_t pid);

// Every process below `ancestor` (children, their children, ...), zombies included, by process id.
std::map<pid_t, ProcessEntry> descendants_of(pid_t ancestor);

// The zombies among the children of `parent`: processes that ended and that it has not reaped.
std::vector<pid_t> zombie_children_of(pid_t parent);

// The agent's window process (a child started with "--window-process"), while one runs.
std::optional<pid_t> window_process_of(pid_t agent);

// The web engine's processes below `ancestor` that have not ended.
std::vector<pid_t> web_processes_of(pid_t ancestor);

// Whether the process exists and has not ended (a zombie has ended).
bool alive(pid_t pid);

} // namespace kestrimond::testing
