#include "platform/linux/window_host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/main_thread.hpp"
#include "support/log.hpp"

extern char** environ;

namespace kestrimond {

namespace {

constexpr const char* window_process_argument = "--window-process";

} // namespace

// One window process and its end of the channel. A new one is made for every process, so that a late
// answer to a page of an ended process finds its session closed instead of the next page.
struct WindowSession {
    pid_t pid = -1;
    int socket = -1;
    guint read_source = 0;
    guint write_source = 0;
    guint child_source = 0;
    WindowMessageReader reader;
    std::string outbox;
    bool open = true;
};

struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
    WindowHostOptions options;
    CommandHandler commands;
    std::function<void()> on_close_request;
    std::shared_ptr<WindowSession> session;
    std::optional<WindowGeometry> place;
    bool visible = false;
    guint grace_source = 0;

    ~Impl()
    {
        cancel_grace();
        end_session();
    }

    std::expected<void, std::string> start();
    void send(const WindowMessage& message);
    void flush();
    void received(const WindowMessage& message);
    void end_session();
    void start_grace();
    void cancel_grace();
};

namespace {

gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
gboolean on_writable(gint fd, GIOCondition condition, gpointer data);

// The sources hold a weak reference: the host may go away before GLib drops them.
using WeakImpl = std::weak_ptr<WindowHost::Impl>;

WeakImpl* weak_copy(const std::shared_ptr<WindowHost::Impl>& impl)
{
    return new WeakImpl(impl);
}

void free_weak(gpointer data)
{
    delete static_cast<WeakImpl*>(data);
}

} // namespace

std::expected<void, std::string> WindowHost::Impl::start()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(fmt::format("The window channel cannot be made: {}", std::strerror(errno)));
    int ours = pair[0];
    int theirs = pair[1];
    // dup2 onto the same number would keep close-on-exec set, so the child's end must not already be it.
    if (theirs == window_channel_fd) {
        theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, window_channel_fd + 1);
        ::close(pair[1]);
    }

    std::vector<std::string> arguments = options.command;
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, theirs, window_channel_fd);
    // Nothing else of the agent's reaches the window process: no lock, no listening socket, no file.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, window_channel_fd + 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(theirs);
    if (error != 0) {
        ::close(ours);
        return std::unexpected(fmt::format("The window process cannot be started: {}", std::strerror(error)));
    }
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);

    session = std::make_shared<WindowSession>();
    session->pid = pid;
    session->socket = ours;
    session->read_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, ours,
        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, weak_copy(shared_from_this()),
        free_weak);
    session->child_source = g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer) {
            log_for(target::lib)->info("The window process {} ended ({})", child, status);
            g_spawn_close_pid(child);
        },
        nullptr);
    log_for(target::lib)->info("Started the window process {}", pid);
    return {};
}

void WindowHost::Impl::send(const WindowMessage& message)
{
    if (!session || !session->open)
        return;
    session->outbox += encode_window_message(message);
    flush();
}

void WindowHost::Impl::flush()
{
    auto& s = *session;
    while (!s.outbox.empty()) {
        const ssize_t sent = ::send(s.socket, s.outbox.data(), s.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            s.outbox.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The window process is busy: the rest goes when it reads again; the main thread never waits.
            if (s.write_source == 0)
                s.write_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, s.socket, G_IO_OUT, on_writable,
                    weak_copy(shared_from_this()), free_weak);
            return;
        }
        end_session();
        return;
    }
    if (s.write_source != 0) {
        g_source_remove(s.write_source);
        s.write_source = 0;
    }
}

void WindowHost::Impl::received(const WindowMessage& message)
{
    if (const auto* call = std::get_if<CommandCall>(&message)) {
        const auto id = call->id;
        std::weak_ptr<WindowSession> target = session;
        std::weak_ptr<Impl> host = weak_from_this();
        auto reply = [id, target, host](CommandResult result) {
            post_to_main_thread([id, target, host, result = std::move(result)]() mutable {
                auto impl = host.lock();
                auto open = target.lock();
                // An answer for a page whose process has ended goes nowhere.
                if (!impl || !open || impl->session != open)
                    return;
                impl->send(CommandAnswer {id, std::move(result)});
            });
        };
        if (!commands) {
            reply(std::unexpected(command_not_found_error(call->command)));
            return;
        }
        commands(call->command, call->args, std::move(reply));
        return;
    }
    if (const auto* shown = std::get_if<WindowShown>(&message)) {
        visible = shown->visible;
        if (shown->geometry)
            place = shown->geometry;
        if (visible)
            cancel_grace();
        else
            start_grace();
        return;
    }
    if (std::holds_alternative<CloseRequested>(message)) {
        if (on_close_request)
            on_close_request();
        return;
    }
    log_for(target::lib)->warn("The window process sent a message meant for it");
}

void WindowHost::Impl::end_session()
{
    if (!session)
        return;
    auto ended = std::move(session);
    session.reset();
    ended->open = false;
    if (ended->read_source)
        g_source_remove(ended->read_source);
    if (ended->write_source)
        g_source_remove(ended->write_source);
    // Closing our end is what ends the window process: it reads the end of its channel and exits. The child
    // watch reaps it.
    ::close(ended->socket);
    visible = false;
    cancel_grace();
}

void WindowHost::Impl::start_grace()
{
    cancel_grace();
    if (!session)
        return;
    const auto milliseconds = static_cast<guint>(std::max<std::int64_t>(0, options.grace_period.count()));
    grace_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, milliseconds,
        [](gpointer data) -> gboolean {
            if (auto impl = static_cast<WeakImpl*>(data)->lock()) {
                impl->grace_source = 0;
                log_for(target::lib)->info("The window stayed hidden; ending its process");
                impl->end_session();
            }
            return G_SOURCE_REMOVE;
        },
        weak_copy(shared_from_this()), free_weak);
}

void WindowHost::Impl::cancel_grace()
{
    if (grace_source != 0) {
        g_source_remove(grace_source);
        grace_source = 0;
    }
}

namespace {

gboolean on_readable(gint fd, GIOCondition, gpointer data)
{
    auto impl = static_cast<WeakImpl*>(data)->lock();
    if (!impl || !impl->session || impl->session->socket != fd)
        return G_SOURCE_REMOVE;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            impl->session->reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The window process ended (or crashed): the next show starts a new one.
        log_for(target::lib)->info("The window process closed its channel");
        impl->session->read_source = 0;
        impl->end_session();
        return G_SOURCE_REMOVE;
    }
    auto session = impl->session;
    while (session && impl->session == session) {
        auto next = session->reader.next();
        if (!next)
            break;
        if (!*next) {
            log_for(target::lib)->error("The window process sent a bad message: {}", next->error());
            session->read_source = 0;
            impl->end_session();
            return G_SOURCE_REMOVE;
        }
        impl->received(**next);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_writable(gint, GIOCondition, gpointer data)
{
    auto impl = static_cast<WeakImpl*>(data)->lock();
    if (!impl || !impl->session)
        return G_SOURCE_REMOVE;
    impl->session->write_source = 0;
    impl->flush();
    // flush added a new watch when the socket is still full.
    return G_SOURCE_REMOVE;
}

} // namespace

WindowHost::WindowHost(
    WindowHostOptions options, CommandHandler commands, std::function<void()> on_close_request)
    : impl_(std::make_shared<Impl>())
{
    impl_->options = std::move(options);
    impl_->commands = std::move(commands);
    impl_->on_close_request = std::move(on_close_request);
}

WindowHost::~WindowHost() = default;

std::expected<void, std::string> WindowHost::show()
{
    impl_->cancel_grace();
    if (!impl_->session) {
        auto started = impl_->start();
        if (!started)
            return started;
    }
    impl_->visible = true;
    impl_->send(WindowOperation {WindowOperation::Kind::show, impl_->place});
    return {};
}

void WindowHost::hide()
{
    if (!impl_->session)
        return;
    impl_->send(WindowOperation {WindowOperation::Kind::hide});
    impl_->visible = false;
    impl_->start_grace();
}

void WindowHost::unminimize()
{
    impl_->send(WindowOperation {WindowOperation::Kind::unminimize});
}

void WindowHost::focus()
{
    impl_->send(WindowOperation {WindowOperation::Kind::focus});
}

void WindowHost::emit(const std::string& event, const nlohmann::ordered_json& payload)
{
    impl_->send(PageEvent {event, payload});
}

std::optional<pid_t> WindowHost::process() const
{
    if (!impl_->session)
        return std::nullopt;
    return impl_->session->pid;
}

bool WindowHost::visible() const
{
    return impl_->visible;
}

bool is_window_process(const std::vector<std::string>& arguments)
{
    return std::ranges::find(arguments, std::string(window_process_argument)) != arguments.end();
}

} // namespace kestrimond
