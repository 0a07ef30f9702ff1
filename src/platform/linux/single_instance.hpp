#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// One running instance per user. The first instance listens on an abstract Unix socket named after the
// identifier and the user id; a later launch of the same user hands its arguments and working folder over
// and ends, before anything else of it starts. Connections from other users are refused unread.

// What a later launch handed over.
struct SecondLaunch {
    std::vector<std::string> arguments; // the executable's own path first
    std::string working_folder;
};

// The first instance's end: it serves the socket on the main thread's event loop.
class SingleInstanceListener {
public:
    ~SingleInstanceListener();
    SingleInstanceListener(const SingleInstanceListener&) = delete;
    SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

    // Starts serving later launches on the main loop; `on_second_launch` runs on the main thread for each.
    // Launches made before this call wait in the socket's queue.
    void listen(std::function<void(SecondLaunch)> on_second_launch);

    struct Impl;
    explicit SingleInstanceListener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

struct SingleInstanceClaim {
    // True when a running instance of this user took the launch over: the caller exits with code 0.
    bool handed_over = false;
    // Set when this process is the first instance.
    std::unique_ptr<SingleInstanceListener> listener;
};

// Claims the instance for this user, or hands `arguments` and `working_folder` to the running one (waiting
// up to 5 s, in real time, for it to take them). Fails when no socket can be made, or when the name is
// held by a process of another user.
std::expected<SingleInstanceClaim, std::string> claim_single_instance(std::string_view identifier,
    const std::vector<std::string>& arguments, const std::string& working_folder);

// The launch's own arguments (from /proc/self/cmdline) and working folder.
std::vector<std::string> current_process_arguments();
std::string current_working_folder();

} // namespace kestrimond
