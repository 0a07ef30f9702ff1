#include "platform/linux/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/log.hpp"

namespace kestrimond {

namespace {

// A launch hands over at most this much; anything longer is dropped unread.
constexpr std::size_t max_message_bytes = 1 << 20;
constexpr int handover_timeout_ms = 5000;
constexpr char ack = '\x06';

std::string system_error(std::string_view what)
{
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// The socket's abstract name: a NUL byte, then "<identifier>.single-instance.<uid>".
std::pair<sockaddr_un, socklen_t> socket_address(std::string_view identifier)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string name = fmt::format("{}.single-instance.{}", identifier, getuid());
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)};
}

std::optional<uid_t> peer_uid(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

// The working folder, then every argument, each ended by a NUL byte.
std::string encode(const std::vector<std::string>& arguments, const std::string& working_folder)
{
    std::string message = working_folder;
    message += '\0';
    for (const auto& argument : arguments) {
        message += argument;
        message += '\0';
    }
    return message;
}

SecondLaunch decode(const std::string& message)
{
    SecondLaunch launch;
    std::size_t start = 0;
    bool first = true;
    while (start < message.size()) {
        auto end = message.find('\0', start);
        if (end == std::string::npos)
            end = message.size();
        std::string part = message.substr(start, end - start);
        if (first)
            launch.working_folder = std::move(part);
        else
            launch.arguments.push_back(std::move(part));
        first = false;
        start = end + 1;
    }
    return launch;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

} // namespace

struct SingleInstanceListener::Impl {
    struct Connection {
        Impl* owner = nullptr;
        int fd = -1;
        guint watch = 0;
        guint timeout = 0;
        std::string received;
    };

    int fd = -1;
    guint watch = 0;
    std::list<Connection> connections;
    std::function<void(SecondLaunch)> on_second_launch;

    ~Impl()
    {
        while (!connections.empty())
            close_connection(&connections.front());
        if (watch)
            g_source_remove(watch);
        if (fd >= 0)
            close(fd);
    }

    void close_connection(Connection* connection)
    {
        if (connection->watch)
            g_source_remove(connection->watch);
        if (connection->timeout)
            g_source_remove(connection->timeout);
        close(connection->fd);
        connections.remove_if([connection](const Connection& c) { return &c == connection; });
    }

    static gboolean on_incoming(gint, GIOCondition, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        for (;;) {
            const int client = accept4(self->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                break;
            const auto uid = peer_uid(client);
            if (!uid || *uid != getuid()) {
                // Another user's process: refused before anything is read from it.
                close(client);
                continue;
            }
            auto& connection = self->connections.emplace_back();
            connection.owner = self;
            connection.fd = client;
            connection.watch = g_unix_fd_add(
                client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, &connection);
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
            const auto count = recv(connection->fd, buffer, sizeof(buffer), 0);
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
            (void)send_all(connection->fd, std::string_view(&ack, 1));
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
        impl_->watch = g_unix_fd_add(impl_->fd, G_IO_IN, Impl::on_incoming, impl_.get());
}

namespace {

enum class HandOver { done, nobody_listening };

std::expected<HandOver, std::string> try_hand_over(
    const sockaddr_un& address, socklen_t length, const std::string& message)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(system_error("The single-instance socket cannot be made"));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        return HandOver::nobody_listening;
    }
    // The name is not private to this user: only an instance of the same user gets the arguments.
    const auto uid = peer_uid(fd);
    if (!uid || *uid != getuid()) {
        close(fd);
        return std::unexpected("The single-instance socket is held by a process of another user");
    }
    if (!send_all(fd, message)) {
        close(fd);
        return HandOver::nobody_listening;
    }
    shutdown(fd, SHUT_WR);
    // Wait for the running instance to confirm that it read the launch.
    pollfd waiting {fd, POLLIN, 0};
    char answer = 0;
    if (poll(&waiting, 1, handover_timeout_ms) > 0)
        (void)recv(fd, &answer, 1, 0);
    close(fd);
    if (answer != ack)
        log_for(target::lib)->warn("The running instance did not confirm the hand-over");
    return HandOver::done;
}

} // namespace

std::expected<SingleInstanceClaim, std::string> claim_single_instance(
    std::string_view identifier, const std::vector<std::string>& arguments, const std::string& working_folder)
{
    const auto [address, length] = socket_address(identifier);
    const std::string message = encode(arguments, working_folder);
    // Binding and connecting can race with another launch starting at the same moment: a few rounds settle
    // which of the two is first.
    for (int round = 0; round < 5; ++round) {
        auto handed = try_hand_over(address, length, message);
        if (!handed)
            return std::unexpected(handed.error());
        if (*handed == HandOver::done)
            return SingleInstanceClaim {.handed_over = true};

        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(system_error("The single-instance socket cannot be made"));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
            auto impl = std::make_unique<SingleInstanceListener::Impl>();
            impl->fd = fd;
            return SingleInstanceClaim {
                .listener = std::make_unique<SingleInstanceListener>(std::move(impl))};
        }
        const int bind_error = errno;
        close(fd);
        if (bind_error != EADDRINUSE) {
            errno = bind_error;
            return std::unexpected(system_error("The single-instance socket cannot be bound"));
        }
    }
    return std::unexpected("The single-instance socket is busy");
}

std::vector<std::string> current_process_arguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < content.size()) {
        auto end = content.find('\0', start);
        if (end == std::string::npos)
            end = content.size();
        arguments.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string current_working_folder()
{
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

} // namespace kestrimond
