#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// One running instance per data folder, which is one per user. The claim is an exclusive lock (flock) on
// "instance.lock" in the data folder, made private to the user (0700) before the lock file is trusted; it
// is held for the life of the process and its descriptor is closed on exec, so that a restart or a later
// launch takes it once this process is gone. No other user can open the file, and an entry there that is
// not this user's own regular file (left while the folder was open to others) is put aside, never locked.
//
// The lock holder serves a Unix socket at a path in $XDG_RUNTIME_DIR (in the data folder when that is
// unset or not private to the user); being the holder, it removes whatever file a crashed instance left at
// that path and binds anew. A later launch that finds the lock held hands its arguments and working folder
// over through the socket and ends. Connections from other users are refused unread, and a launch hands
// nothing to a socket that another user serves.
//
// An instance that ends normally removes its socket and then its lock file, while it still holds the lock;
// only the holder ever removes them. The claim therefore never rests on the lock file's existence: a lock
// counts only while the name still names the locked file, so a launch that locked a file its holder has
// just removed looks again, and one that finds a removed file still locked does not take it for a running
// instance.

// What a later launch hands over.
struct SecondLaunch {
    std::vector<std::string> arguments; // the executable's own path first
    std::string working_folder;
    // The launch's activation token (Wayland) or startup id (X11), with which the running instance may
    // bring its window forward; a launch of an older version, or one started without either, has none.
    std::optional<std::string> activation_token = std::nullopt;
};

// The longest activation token or startup id that a launch hands over.
inline constexpr std::size_t max_activation_token_bytes = 1024;

// Whether `text` can be an activation token or startup id: 1 to max_activation_token_bytes of UTF-8 text
// without control characters.
bool is_activation_token(std::string_view text);

// The launch's own activation token: XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID, when one of them is set
// and is one.
std::optional<std::string> activation_token_from_environment();

// The first instance's end: it serves the socket on the main thread's event loop.
class SingleInstanceListener {
public:
    // Stops serving and removes the socket's file.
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

// The held lock: destroying it removes the lock file (when its name still names the locked file) and then
// releases the claim. The end or exec of the process releases it too, and leaves the file.
class InstanceLock {
public:
    InstanceLock(int fd, std::filesystem::path path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_;
    std::uint64_t file_; // the lock file's entry in the files that release_single_instance removes
};

struct SingleInstanceClaim {
    // True when another instance of this user holds the claim: the launch was handed over to it, or the
    // hand-over failed and the reason was logged. Either way the caller runs nothing and exits with code 0.
    bool another_instance_runs = false;
    // Set when this process is the first instance; kept for as long as the process runs.
    std::unique_ptr<InstanceLock> lock;
    // Set when this process is the first instance and its socket could be bound (a failure is logged).
    std::unique_ptr<SingleInstanceListener> listener;
};

inline constexpr std::chrono::milliseconds default_handover_wait {5000};

// Claims the instance for the data folder `data_dir` (created when missing), or hands `launch` to the
// instance that holds it, waiting up to `handover_wait` in real time for its socket and then as long again
// for its confirmation. Fails only when the folder cannot be made private or the lock file cannot be opened.
std::expected<SingleInstanceClaim, std::string> claim_single_instance(std::string_view identifier,
    const std::filesystem::path& data_dir, const SecondLaunch& launch,
    std::chrono::milliseconds handover_wait = default_handover_wait);

// Removes the socket and the lock file of every claim this process holds, while it still holds them; for an
// exit that runs no destructors (std::_Exit), right before it. Later launches may then claim at once.
// Safe from any thread; does nothing for a process that holds no claim. A process that holds a claim also
// runs it at std::exit.
void release_single_instance();

// Where the claim's files are: the lock file, and the socket of the instance of `data_dir`.
std::filesystem::path single_instance_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path single_instance_socket_path(
    std::string_view identifier, const std::filesystem::path& data_dir);

// The launch's own working folder (its arguments: current_process_arguments()).
std::string current_working_folder();

} // namespace kestrimond
