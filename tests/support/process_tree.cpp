/*
 * Takes snapshots of processes from /proc. process_entry parses a process's stat and cmdline
 * files. descendants_of scans every process once, groups them by parent, then walks down from the
 * ancestor. The other queries filter that result.
 */
#include "support/process_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "support/files.hpp"

namespace kestrimond::testing {

namespace {

// Every process /proc lists.
std::vector<ProcessEntry> all_processes()
{
    std::vector<ProcessEntry> entries;
    std::error_code error;
    // The error_code overload means an unreadable /proc yields an empty list instead of throwing
    // on open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only all-digit names are processes; entries such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends between the listing and the read gives nullopt and is dropped.
        if (auto process = process_entry(std::stoi(name)))
            entries.push_back(std::move(*process));
    }
    return entries;
}

} // namespace

std::optional<ProcessEntry> process_entry(pid_t pid)
{
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // "pid (comm) state ppid ...": the name may hold anything, so the fields are read after its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // For example, "42 (a) b) S 7 …" ends its name at the last ')', leaving " S 7 …", which reads
    // as state 'S' and parent 7.
    std::istringstream rest(stat.substr(close + 1));
    ProcessEntry entry;
    entry.pid = pid;
    if (!(rest >> entry.state >> entry.parent))
        return std::nullopt;
    entry.command = read_file(fmt::format("/proc/{}/cmdline", pid));
    // cmdline separates arguments with NULs, so "app\0--window-process\0" becomes "app
    // --window-process " with a trailing space.
    std::replace(entry.command.begin(), entry.command.end(), '\0', ' ');
    return entry;
}

std::map<pid_t, ProcessEntry> descendants_of(pid_t ancestor)
{
    std::multimap<pid_t, ProcessEntry> children;
    for (auto& entry : all_processes())
        children.emplace(entry.parent, std::move(entry));
    std::map<pid_t, ProcessEntry> found;
    std::vector<pid_t> below {ancestor};
    while (!below.empty()) {
        const pid_t parent = below.back();
        below.pop_back();
        // A pid is pushed only the first time it is added, so no process is walked twice. The
        // ancestor itself is not put in the result.
        for (auto [child, end] = children.equal_range(parent); child != end; ++child)
            if (found.emplace(child->second.pid, child->second).second)
                below.push_back(child->second.pid);
    }
    return found;
}

std::vector<pid_t> zombie_children_of(pid_t parent)
{
    std::vector<pid_t> zombies;
    // Scans all descendants but keeps only the direct children of `parent`.
    for (const auto& [pid, entry] : descendants_of(parent))
        if (entry.parent == parent && entry.state == 'Z')
            zombies.push_back(pid);
    return zombies;
}

std::optional<pid_t> window_process_of(pid_t agent)
{
    // The map is ordered, so the lowest matching pid wins.
    for (const auto& [pid, entry] : descendants_of(agent))
        if (entry.parent == agent && entry.state != 'Z'
            && entry.command.find("--window-process") != std::string::npos)
            return pid;
    return std::nullopt;
}

std::vector<pid_t> web_processes_of(pid_t ancestor)
{
    std::vector<pid_t> found;
    // Matches at any depth, not only among direct children.
    for (const auto& [pid, entry] : descendants_of(ancestor))
        if (entry.state != 'Z' && entry.command.find("WebKit") != std::string::npos)
            found.push_back(pid);
    return found;
}

bool alive(pid_t pid)
{
    // A zombie still has its /proc entry, so existence alone does not prove the process is alive.
    const auto entry = process_entry(pid);
    return entry && entry.value().state != 'Z';
}

} // namespace kestrimond::testing
