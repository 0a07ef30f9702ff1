#include "platform/linux/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/runtime_folder.hpp"
#include "platform/linux/system.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

// A launch hands over at most this much; anything longer is dropped unread.
constexpr std::size_t max_message_bytes = 1 << 20;
// How long the instance keeps a connection that has not sent its whole launch yet.
constexpr int handover_timeout_ms = 5000;
constexpr char ack = '\x06';

std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

// The launch's optional fields ("name=value"), then the working folder, then every argument, each ended by a
// NUL byte. The working folder is absolute or empty, so an entry before it that is not empty and does not
// start with '/' is a field: a launch of an older version, which sends none, is read as before, and fields
// of a newer one that this version does not know are skipped.
constexpr std::string_view activation_token_field = "activation-token=";

std::string encode(const SecondLaunch& launch)
{
    std::string message;
    if (launch.activation_token) {
        message += activation_token_field;
        message += *launch.activation_token;
        message += '\0';
    }
    message += launch.working_folder;
    message += '\0';
    for (const auto& argument : launch.arguments) {
        message += argument;
        message += '\0';
    }
    return message;
}

SecondLaunch decode(const std::string& message)
{
    SecondLaunch launch;
    std::size_t start = 0;
    bool in_fields = true;
    bool first = true;
    while (start < message.size()) {
        auto end = message.find('\0', start);
        if (end == std::string::npos)
            end = message.size();
        std::string part = message.substr(start, end - start);
        start = end + 1;
        if (in_fields && !part.empty() && part.front() != '/') {
            if (part.starts_with(activation_token_field)) {
                auto token = part.substr(activation_token_field.size());
                if (is_activation_token(token))
                    launch.activation_token = std::move(token);
            }
            continue;
        }
        in_fields = false;
        if (first)
            launch.working_folder = std::move(part);
        else
            launch.arguments.push_back(std::move(part));
        first = false;
    }
    return launch;
}

// The files of the claims this process holds, removed by their owners' destructors or all at once by
// release_single_instance. Never destroyed: the process may end from any thread.
class HeldFiles {
public:
    static HeldFiles& get()
    {
        static auto* files = new HeldFiles;
        return *files;
    }

    // Records the file at `path`, which this process made while holding the claim; yields its entry. The
    // file is removed only while `path` still names it.
    std::uint64_t add(std::filesystem::path path, const struct stat& info)
    {
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit(release_single_instance); });
        std::lock_guard guard(mutex_);
        const auto entry = next_++;
        files_.emplace(entry, File {std::move(path), info.st_dev, info.st_ino, ::getpid()});
        return entry;
    }

    // Removes the file of `entry`, unless that was done already. Locks the process-wide list briefly.
    void remove(std::uint64_t entry)
    {
        std::lock_guard guard(mutex_);
        if (auto found = files_.find(entry); found != files_.end()) {
            remove_file(found->second);
            files_.erase(found);
        }
    }

    // Removes every file, the latest first (the socket before the lock file that guards it).
    void remove_all()
    {
        std::lock_guard guard(mutex_);
        for (auto file = files_.rbegin(); file != files_.rend(); ++file)
            remove_file(file->second);
        files_.clear();
    }

private:
    struct File {
        std::filesystem::path path;
        dev_t device;
        ino_t inode;
        pid_t owner; // a forked child inherits the list, but holds nothing
    };

    static void remove_file(const File& file)
    {
        struct stat now { };
        if (file.owner != ::getpid() || ::lstat(file.path.c_str(), &now) != 0 || now.st_dev != file.device
            || now.st_ino != file.inode)
            return;
        if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
            log_for(target::lib)
                ->warn("Could not remove {}: {}", file.path.filename().string(), std::strerror(errno));
    }

    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, File> files_;
};

} // namespace

struct SingleInstanceListener::Impl {
    struct Connection {
        Impl* owner = nullptr;
        UniqueFd fd;
        guint watch = 0;
        guint timeout = 0;
        std::string received;
    };

    UniqueFd fd;
    std::uint64_t socket_file = 0; // the socket's file among the held files, 0 when not recorded
    guint watch = 0;
    std::list<Connection> connections;
    std::function<void(SecondLaunch)> on_second_launch;

    ~Impl()
    {
        while (!connections.empty())
            close_connection(&connections.front());
        if (watch)
            g_source_remove(watch);
        if (socket_file)
            HeldFiles::get().remove(socket_file);
    }

    void close_connection(Connection* connection)
    {
        if (connection->watch)
            g_source_remove(connection->watch);
        if (connection->timeout)
            g_source_remove(connection->timeout);
        connections.remove_if([connection](const Connection& c) { return &c == connection; });
    }

    static gboolean on_incoming(gint, GIOCondition, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        for (;;) {
            UniqueFd client(accept4(self->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!client.valid())
                break;
            // Another user's process is refused before anything is read from it.
            if (const auto uid = peer_uid(client.get()); !uid || *uid != getuid())
                continue;
            auto& connection = self->connections.emplace_back();
            connection.owner = self;
            connection.fd = std::move(client);
            connection.watch = g_unix_fd_add(connection.fd.get(),
                static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, &connection);
            connection.timeout = g_timeout_add(handover_timeout_ms, on_timeout, &connection);
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_timeout(gpointer data)
    {
        auto* connection = static_cast<Connection*>(data);
        connection->timeout = 0;
        connection->owner->close_connection(connection);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_readable(gint, GIOCondition, gpointer data)
    {
        auto* connection = static_cast<Connection*>(data);
        Impl* self = connection->owner;
        char buffer[4096];
        for (;;) {
            const auto count = recv(connection->fd.get(), buffer, sizeof(buffer), 0);
            if (count > 0) {
                connection->received.append(buffer, static_cast<std::size_t>(count));
                if (connection->received.size() > max_message_bytes) {
                    connection->watch = 0;
                    self->close_connection(connection);
                    return G_SOURCE_REMOVE;
                }
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return G_SOURCE_CONTINUE;
            if (count < 0 && errno == EINTR)
                continue;
            break; // end of the message, or an error
        }
        const bool complete = !connection->received.empty();
        SecondLaunch launch = decode(connection->received);
        if (complete)
            (void)send_all(connection->fd.get(), std::string_view(&ack, 1));
        connection->watch = 0;
        self->close_connection(connection);
        if (complete && self->on_second_launch)
            self->on_second_launch(std::move(launch));
        return G_SOURCE_REMOVE;
    }
};

SingleInstanceListener::SingleInstanceListener(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

SingleInstanceListener::~SingleInstanceListener() = default;

void SingleInstanceListener::listen(std::function<void(SecondLaunch)> on_second_launch)
{
    impl_->on_second_launch = std::move(on_second_launch);
    if (!impl_->watch)
        impl_->watch = g_unix_fd_add(impl_->fd.get(), G_IO_IN, Impl::on_incoming, impl_.get());
}

namespace {

constexpr std::string_view lock_file_name = "instance.lock";
constexpr std::string_view folder_socket_name = "instance.sock";

std::string system_error(std::string_view what, int error)
{
    return fmt::format("{}: {}", what, std::strerror(error));
}

// A stable name for the data folder, so that agents with different data folders never share a socket.
std::uint64_t folder_hash(const std::filesystem::path& dir)
{
    std::error_code error;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(dir, error), error);
    const std::string text = (error ? dir : absolute).string();
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::optional<std::pair<sockaddr_un, socklen_t>> socket_address(const std::filesystem::path& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return std::pair {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1)};
}

bool is_own_regular_file(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Whether `name` in `folder` is the file `info` describes (a link is not followed).
bool names_file(int folder, std::string_view name, const struct stat& info)
{
    struct stat now { };
    return ::fstatat(folder, std::string(name).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
        && now.st_dev == info.st_dev && now.st_ino == info.st_ino;
}

// Removes what stands at `name`, a folder too when it is empty.
void remove_entry(int folder, const std::string& name)
{
    if (::unlinkat(folder, name.c_str(), 0) == 0)
        return;
    if ((errno == EISDIR || errno == EPERM) && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0)
        return;
    log_for(target::lib)->warn("Could not remove {} from the data folder: {}", name, std::strerror(errno));
}

// Opening the lock file fails in these ways when its name is taken by a link, a folder or another
// user's file: such an entry is put aside.
bool names_foreign_entry(int error)
{
    return error == ELOOP || error == EACCES || error == EPERM || error == EISDIR || error == ENXIO
        || error == ENODEV || error == ETXTBSY;
}

// Puts a lock file of this user, locked, in the place of the foreign entry at the lock file's name.
// Yields the descriptor when the new file holds the name, or -1 when the caller looks again.
//
// The two names are exchanged in one step, so the entry that was displaced can be inspected afterwards:
// when it turns out to be another launch's lock file (which took the name meanwhile), it gets its place
// back. A lock file of this user is therefore never removed or replaced but by its holder, and each
// instance can trust that the name it verified after locking keeps naming its file while it holds it.
std::expected<int, std::string> replace_foreign_lock_file(int folder)
{
    std::string candidate;
    UniqueFd fd;
    for (int attempt = 0; !fd.valid(); ++attempt) {
        candidate = fmt::format("{}.{}.{}", lock_file_name, ::getpid(), attempt);
        fd.reset(
            ::openat(folder, candidate.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid() && (errno != EEXIST || attempt >= 100))
            return std::unexpected(system_error("The single-instance lock file cannot be made", errno));
    }
    struct stat mine { };
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &mine) != 0) {
        const int error = errno;
        ::unlinkat(folder, candidate.c_str(), 0);
        return std::unexpected(system_error("The single-instance lock file cannot be locked", error));
    }
    const std::string target(lock_file_name);
    auto give_up = [&] {
        if (names_file(folder, candidate, mine))
            ::unlinkat(folder, candidate.c_str(), 0);
        fd.reset();
        return -1;
    };

    if (::renameat2(folder, candidate.c_str(), folder, target.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            // The entry went away meanwhile: the name is free for the next look.
            return give_up();
        }
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
            give_up();
            return std::unexpected(system_error("The single-instance lock file cannot be replaced", error));
        }
        // A file system that cannot exchange two names (NFS, for one): the foreign entry is replaced
        // outright. Only two launches of this user that meet a foreign entry at the same moment could then
        // both run.
        if (::renameat(folder, candidate.c_str(), folder, target.c_str()) != 0) {
            remove_entry(folder, target);
            if (::renameat(folder, candidate.c_str(), folder, target.c_str()) != 0)
                return give_up();
        }
        log_for(target::lib)->warn("Replaced a single-instance lock file that was not this user's own");
        return names_file(folder, target, mine) ? fd.release() : give_up();
    }

    // `candidate` now names what stood at the lock file's name.
    struct stat displaced { };
    if (::fstatat(folder, candidate.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0
        && is_own_regular_file(displaced)) {
        ::renameat2(folder, candidate.c_str(), folder, target.c_str(), RENAME_EXCHANGE);
        return give_up();
    }
    remove_entry(folder, candidate);
    log_for(target::lib)->warn("Replaced a single-instance lock file that was not this user's own");
    return names_file(folder, target, mine) ? fd.release() : -1;
}

struct LockAttempt {
    int fd = -1; // the held lock file, or -1 when another process holds the lock
};

// Locks the lock file in `folder` without waiting. The lock counts only when, once it is taken, the name
// still names the locked file; and a held lock means a running instance only while the name names its file
// (an ending instance removes the file before it lets go).
std::expected<LockAttempt, std::string> take_lock(int folder)
{
    const std::string name(lock_file_name);
    for (int round = 0; round < 20; ++round) {
        // No link is followed, and a named pipe put in the place does not block the open.
        UniqueFd fd(
            ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat info { };
        if (fd.valid() && ::fstat(fd.get(), &info) != 0)
            return std::unexpected(system_error("The single-instance lock file cannot be read", errno));
        if (!fd.valid() && errno == EINTR)
            continue;
        if (!fd.valid()) {
            const int error = errno;
            struct stat entry { };
            const bool own = ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0
                && is_own_regular_file(entry);
            if (own || !names_foreign_entry(error))
                return std::unexpected(system_error("The single-instance lock file cannot be opened", error));
        }
        if (!fd.valid() || !is_own_regular_file(info)) {
            fd.reset();
            auto replaced = replace_foreign_lock_file(folder);
            if (!replaced)
                return std::unexpected(replaced.error());
            if (*replaced >= 0)
                return LockAttempt {*replaced};
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            fd.reset();
            if (error == EWOULDBLOCK && names_file(folder, name, info))
                return LockAttempt {};
            if (error == EWOULDBLOCK)
                continue;
            if (error == EINTR)
                continue;
            return std::unexpected(system_error("The single-instance lock file cannot be locked", error));
        }
        if (names_file(folder, name, info))
            return LockAttempt {fd.release()};
    }
    return std::unexpected(std::string("The single-instance lock file keeps changing"));
}

// The lock holder's socket: whatever file stands at the path was left by an instance that has ended (the
// lock says no other runs), so it is removed and the path bound anew.
std::expected<std::unique_ptr<SingleInstanceListener>, std::string> serve_socket(
    const std::filesystem::path& path)
{
    const auto address = socket_address(path);
    if (!address)
        return std::unexpected(fmt::format("The single-instance socket path is too long: {}", path.string()));
    for (int round = 0; round < 5; ++round) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(system_error("The old single-instance socket cannot be removed", errno));
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return std::unexpected(system_error("The single-instance socket cannot be made", errno));
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0
            && ::listen(fd.get(), 16) == 0) {
            auto impl = std::make_unique<SingleInstanceListener::Impl>();
            impl->fd = std::move(fd);
            if (struct stat bound {}; ::lstat(path.c_str(), &bound) == 0)
                impl->socket_file = HeldFiles::get().add(path, bound);
            return std::make_unique<SingleInstanceListener>(std::move(impl));
        }
        const int error = errno;
        fd.reset();
        if (error != EADDRINUSE)
            return std::unexpected(system_error("The single-instance socket cannot be bound", error));
    }
    return std::unexpected(std::string("The single-instance socket is busy"));
}

// Hands the launch to the instance that serves `path`: waits up to `wait` for the socket to accept (the
// instance may be binding it right now, in the place of a socket that a crashed instance or another user
// left), then as long again for the instance's confirmation. Nothing is sent to another user's process.
std::expected<void, std::string> hand_over(
    const std::filesystem::path& path, const std::string& message, std::chrono::milliseconds wait)
{
    const auto address = socket_address(path);
    if (!address)
        return std::unexpected(fmt::format("the socket path is too long: {}", path.string()));
    const gint64 wait_us = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    const gint64 deadline = g_get_monotonic_time() + wait_us;
    UniqueFd fd;
    bool met_other_user = false;
    for (;;) {
        // Not blocking: the queue of an instance that hangs may be full, and connecting would wait forever.
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            return std::unexpected(system_error("no socket can be made", errno));
        std::string problem;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0) {
            const auto uid = peer_uid(fd.get());
            if (uid && *uid == ::getuid()) {
                // Sending waits as long as the socket did at most, for an instance that does not read.
                timeval limit {.tv_sec = static_cast<time_t>(wait_us / G_USEC_PER_SEC),
                    .tv_usec = static_cast<suseconds_t>(wait_us % G_USEC_PER_SEC)};
                ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
                ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                break;
            }
            met_other_user = true;
        } else {
            const int error = errno;
            if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN && error != EINTR)
                return std::unexpected(system_error("its socket cannot be reached", error));
            problem = error == EAGAIN ? "its socket takes no more connections"
                                      : system_error("nobody serves its socket", error);
        }
        fd.reset();
        if (g_get_monotonic_time() >= deadline)
            return std::unexpected(
                met_other_user ? "its socket is served by a process of another user" : problem);
        g_usleep(20 * 1000);
    }
    if (auto sent = send_all(fd.get(), message); !sent)
        return std::unexpected(system_error("the launch cannot be sent", sent.error()));
    ::shutdown(fd.get(), SHUT_WR);
    pollfd waiting {fd.get(), POLLIN, 0};
    char answer = 0;
    if (::poll(&waiting, 1, static_cast<int>(wait.count())) > 0)
        (void)::recv(fd.get(), &answer, 1, 0);
    fd.reset();
    if (answer != ack)
        return std::unexpected(std::string("it did not confirm the hand-over"));
    return {};
}

} // namespace

InstanceLock::InstanceLock(int fd, std::filesystem::path path)
    : fd_(fd)
    , file_(0)
{
    if (struct stat info {}; ::fstat(fd_, &info) == 0)
        file_ = HeldFiles::get().add(std::move(path), info);
}

InstanceLock::~InstanceLock()
{
    if (file_)
        HeldFiles::get().remove(file_);
    ::close(fd_);
}

void release_single_instance()
{
    HeldFiles::get().remove_all();
}

std::filesystem::path single_instance_lock_path(const std::filesystem::path& data_dir)
{
    return data_dir / lock_file_name;
}

std::filesystem::path single_instance_socket_path(
    std::string_view identifier, const std::filesystem::path& data_dir)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && is_own_private_folder(runtime))
        return std::filesystem::path(runtime)
            / fmt::format("{}-{:016x}.sock", identifier, folder_hash(data_dir));
    return data_dir / folder_socket_name;
}

std::expected<SingleInstanceClaim, std::string> claim_single_instance(std::string_view identifier,
    const std::filesystem::path& data_dir, const SecondLaunch& launch,
    std::chrono::milliseconds handover_wait)
{
    auto folder = open_private_folder(data_dir);
    if (!folder)
        return std::unexpected(
            fmt::format("The data folder {} cannot be made private: {}", data_dir.string(), folder.error()));
    // The folder is closed as soon as the lock is taken.
    auto attempt = take_lock(UniqueFd(*folder).get());
    if (!attempt)
        return std::unexpected(attempt.error());
    const auto socket_path = single_instance_socket_path(identifier, data_dir);

    if (attempt->fd < 0) {
        // Another instance of this user runs: this launch never runs as a second one, whether or not the
        // running one takes it over.
        if (auto handed = hand_over(socket_path, encode(launch), handover_wait); !handed)
            log_for(target::lib)
                ->error("The running instance did not take this launch over: {}", handed.error());
        return SingleInstanceClaim {.another_instance_runs = true};
    }

    std::error_code error;
    auto lock_path = std::filesystem::absolute(single_instance_lock_path(data_dir), error);
    SingleInstanceClaim claim {.lock = std::make_unique<InstanceLock>(
                                   attempt->fd, error ? single_instance_lock_path(data_dir) : lock_path)};
    if (auto listener = serve_socket(socket_path))
        claim.listener = std::move(*listener);
    else
        log_for(target::lib)->error("{}; a later launch cannot hand over to this instance", listener.error());
    return claim;
}

bool is_activation_token(std::string_view text)
{
    if (text.empty() || text.size() > max_activation_token_bytes
        || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    return std::ranges::none_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::optional<std::string> activation_token_from_environment()
{
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* value = std::getenv(name); value && is_activation_token(value))
            return std::string(value);
    return std::nullopt;
}

std::string current_working_folder()
{
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

} // namespace kestrimond
