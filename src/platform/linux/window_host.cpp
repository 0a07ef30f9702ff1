#include "platform/linux/window_host.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/main_thread.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/window_endpoint.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

constexpr const char* window_process_argument = "--window-process";
constexpr std::string_view window_place_prefix = "--window-place=";

struct Spawned {
    pid_t pid;
    UniqueFd channel;
};

// Starts the window process with the other end of a new socket pair as its descriptor window_channel_fd.
std::expected<Spawned, std::string> spawn_window_process(std::vector<std::string> arguments)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(fmt::format("The window channel cannot be made: {}", std::strerror(errno)));
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // dup2 onto the same number would keep close-on-exec set, so the child's end must not already be it.
    if (theirs.get() == window_channel_fd)
        theirs = UniqueFd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, window_channel_fd + 1));

    // Nothing else of the agent's reaches the window process: no lock, no listening socket, no file.
    auto pid = spawn(arguments,
        {.dup2 = {{theirs.get(), window_channel_fd}},
            .close_from = window_channel_fd + 1,
            .default_signals = {SIGPIPE, SIGCHLD}});
    if (!pid)
        return std::unexpected(
            fmt::format("The window process cannot be started: {}", std::strerror(pid.error())));
    return Spawned {*pid, std::move(ours)};
}

// The window processes that have not been reaped yet. The main thread watches each through a pidfd and
// reaps it when it ends; end_window_processes() may run on any thread just before the agent exits or execs.
// Only what holds the lock reaps, so a process id is never signalled after it could have been reused.
class WindowProcesses {
public:
    static WindowProcesses& instance()
    {
        static WindowProcesses processes;
        return processes;
    }

    // Main thread: starts a window process and watches it. Once end_all has run (the agent is about to exit
    // or replace itself) none is started: it would outlive the agent or pass to the new program.
    std::expected<Spawned, std::string> start(std::vector<std::string> arguments)
    {
        std::lock_guard guard(lock_);
        if (ending_)
            return std::unexpected(std::string("The agent is ending; no window process is started"));
        sweep_locked();
        auto spawned = spawn_window_process(std::move(arguments));
        if (!spawned)
            return spawned;
        const pid_t pid = spawned->pid;
        Entry entry {pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), 0, false};
        // Without pidfds (a kernel before 5.3) an ended process is reaped by the next start or end.
        if (entry.pidfd.valid())
            entry.source = g_unix_fd_add(entry.pidfd.get(), G_IO_IN, on_ended, GINT_TO_POINTER(pid));
        entries_.push_back(std::move(entry));
        return spawned;
    }

    // Main thread: kills the process; the watch reaps it.
    void kill(pid_t pid)
    {
        std::lock_guard guard(lock_);
        if (auto* entry = find(pid); entry && !entry->reaped)
            ::kill(pid, SIGKILL);
    }

    // Main thread: kills the process and reaps it now.
    void end_now(pid_t pid)
    {
        std::lock_guard guard(lock_);
        auto* entry = find(pid);
        if (!entry)
            return;
        if (!entry->reaped)
            kill_and_reap(pid);
        if (entry->source != 0)
            g_source_remove(entry->source);
        std::erase_if(entries_, [pid](const Entry& e) { return e.pid == pid; });
    }

    // Any thread: kills and reaps every window process. The watches stay for the main thread to drop.
    void end_all()
    {
        std::lock_guard guard(lock_);
        ending_ = true;
        for (auto& entry : entries_) {
            if (entry.reaped)
                continue;
            kill_and_reap(entry.pid);
            entry.reaped = true;
        }
    }

private:
    struct Entry {
        pid_t pid;
        UniqueFd pidfd;
        guint source;
        bool reaped;
    };

    static gboolean on_ended(gint, GIOCondition, gpointer data)
    {
        instance().reap(GPOINTER_TO_INT(data));
        return G_SOURCE_REMOVE;
    }

    void reap(pid_t pid)
    {
        std::lock_guard guard(lock_);
        auto* entry = find(pid);
        if (!entry)
            return;
        if (!entry->reaped) {
            log_for(target::lib)->info("The window process {} ended ({})", pid, wait_for(pid).value_or(0));
        }
        // The source that called is removed by its return value.
        std::erase_if(entries_, [pid](const Entry& e) { return e.pid == pid; });
    }

    void sweep_locked()
    {
        std::erase_if(entries_, [](const Entry& entry) {
            if (entry.pidfd.valid())
                return false;
            int status = 0;
            return entry.reaped || ::waitpid(entry.pid, &status, WNOHANG) != 0;
        });
    }

    static void kill_and_reap(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        (void)wait_for(pid);
        log_for(target::lib)->info("Ended the window process {}", pid);
    }

    Entry* find(pid_t pid)
    {
        auto found = std::ranges::find(entries_, pid, &Entry::pid);
        return found == entries_.end() ? nullptr : &*found;
    }

    std::mutex lock_;
    std::vector<Entry> entries_;
    bool ending_ = false;
};

} // namespace

// One window process and its end of the channel. A new one is made for every process, so that a late
// answer to a page of an ended process finds its session closed instead of the next page.
struct WindowSession {
    pid_t pid = -1;
    std::unique_ptr<WindowEndpoint> channel;
    std::size_t calls_in_flight = 0;
};

struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
    WindowHostOptions options;
    CommandHandler commands;
    std::function<void()> on_close_request;
    std::shared_ptr<WindowSession> session;
    std::optional<WindowGeometry> place;
    bool visible = false;
    guint grace_source = 0;

    // How a session ends: a window process whose channel closes ends by itself; one that misbehaved is
    // killed; the host that goes away waits for its process.
    enum class Ending { let_exit, kill, kill_and_reap };

    ~Impl()
    {
        cancel_grace();
        end_session(Ending::kill_and_reap);
    }

    std::expected<void, std::string> start();
    void send(const WindowMessage& message);
    void received(const WindowMessage& message);
    void call(const CommandCall& call);
    void answered(const std::shared_ptr<WindowSession>& from, std::uint64_t id, CommandResult result);
    void channel_ended(const std::shared_ptr<WindowSession>& from, ChannelEnd why, const std::string& detail);
    void end_session(Ending how);
    void start_grace();
    void cancel_grace();
};

namespace {

using WeakImpl = std::weak_ptr<WindowHost::Impl>;

// The reply channel of one call of the window process: the first answer goes back; a reply dropped
// unanswered answers with command_dropped_error, so that the call's place among those in flight is freed.
class CallReply {
public:
    CallReply(WeakImpl host, std::weak_ptr<WindowSession> session, std::uint64_t id, std::string command)
        : host_(std::move(host))
        , session_(std::move(session))
        , id_(id)
        , command_(std::move(command))
    {
    }
    ~CallReply() { answer(std::unexpected(command_dropped_error(command_))); }
    CallReply(const CallReply&) = delete;
    CallReply& operator=(const CallReply&) = delete;

    // Any thread.
    void answer(CommandResult result)
    {
        if (answered_.exchange(true))
            return;
        post_to_main_thread(
            [host = host_, session = session_, id = id_, result = std::move(result)]() mutable {
                auto impl = host.lock();
                auto from = session.lock();
                // An answer for a page whose process has ended goes nowhere.
                if (impl && from)
                    impl->answered(from, id, std::move(result));
            });
    }

private:
    WeakImpl host_;
    std::weak_ptr<WindowSession> session_;
    std::uint64_t id_;
    std::string command_;
    std::atomic<bool> answered_ {false};
};

} // namespace

std::expected<void, std::string> WindowHost::Impl::start()
{
    auto command = options.command;
    if (place)
        command.push_back(window_place_argument(*place));
    auto spawned = WindowProcesses::instance().start(std::move(command));
    if (!spawned)
        return std::unexpected(spawned.error());

    auto fresh = std::make_shared<WindowSession>();
    fresh->pid = spawned->pid;
    std::weak_ptr<WindowSession> weak_session = fresh;
    WeakImpl host = weak_from_this();
    fresh->channel = std::make_unique<WindowEndpoint>(
        std::move(spawned->channel),
        [host, weak_session](WindowMessage message) {
            auto impl = host.lock();
            if (impl && impl->session && impl->session == weak_session.lock())
                impl->received(message);
        },
        [host, weak_session](ChannelEnd why, const std::string& detail) {
            auto impl = host.lock();
            auto from = weak_session.lock();
            if (impl && from)
                impl->channel_ended(from, why, detail);
        });
    session = std::move(fresh);
    log_for(target::lib)->info("Started the window process {}", session->pid);
    return {};
}

void WindowHost::Impl::send(const WindowMessage& message)
{
    if (!session || !session->channel->is_open())
        return;
    auto sent = session->channel->send(message);
    if (sent || !session->channel->is_open())
        return;
    // Too long for the channel: a page's call still gets its one answer.
    if (const auto* answer = std::get_if<CommandAnswer>(&message)) {
        log_for(target::lib)->warn("The answer to a call of the page is not sent: {}", sent.error());
        (void)session->channel->send(CommandAnswer {answer->id, std::unexpected(sent.error())});
        return;
    }
    log_for(target::lib)->warn("A message to the window process is not sent: {}", sent.error());
}

void WindowHost::Impl::received(const WindowMessage& message)
{
    if (const auto* command_call = std::get_if<CommandCall>(&message)) {
        call(*command_call);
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

void WindowHost::Impl::call(const CommandCall& command_call)
{
    auto from = session;
    if (++from->calls_in_flight >= max_window_calls_in_flight)
        from->channel->pause_reading();
    auto reply = std::make_shared<CallReply>(weak_from_this(), from, command_call.id, command_call.command);
    CommandReply answer = [reply](CommandResult result) { reply->answer(std::move(result)); };
    if (!commands) {
        answer(std::unexpected(command_not_found_error(command_call.command)));
        return;
    }
    commands(command_call.command, command_call.args, std::move(answer));
}

void WindowHost::Impl::answered(
    const std::shared_ptr<WindowSession>& from, std::uint64_t id, CommandResult result)
{
    if (session != from)
        return;
    --from->calls_in_flight;
    send(CommandAnswer {id, std::move(result)});
    // send may have ended the session (the window process stopped reading).
    if (session == from && from->calls_in_flight < max_window_calls_in_flight)
        from->channel->resume_reading();
}

void WindowHost::Impl::channel_ended(
    const std::shared_ptr<WindowSession>& from, ChannelEnd why, const std::string& detail)
{
    if (session != from)
        return;
    if (why == ChannelEnd::peer_closed)
        // The window process ended (or crashed): the next show starts a new one.
        log_for(target::lib)->info("The window process closed its channel");
    else
        log_for(target::lib)->error("The window process {} is ended: {}", from->pid, detail);
    end_session(Ending::kill);
}

void WindowHost::Impl::end_session(Ending how)
{
    if (!session)
        return;
    auto ended = std::move(session);
    session.reset();
    // Closing our end is what ends a window process that reads: it reads the end of its channel and exits.
    ended->channel->close();
    if (how == Ending::kill)
        WindowProcesses::instance().kill(ended->pid);
    else if (how == Ending::kill_and_reap)
        WindowProcesses::instance().end_now(ended->pid);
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
                impl->end_session(Ending::let_exit);
            }
            return G_SOURCE_REMOVE;
        },
        new WeakImpl(shared_from_this()), [](gpointer data) { delete static_cast<WeakImpl*>(data); });
}

void WindowHost::Impl::cancel_grace()
{
    if (grace_source != 0) {
        g_source_remove(grace_source);
        grace_source = 0;
    }
}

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

void WindowHost::focus(std::optional<std::string> activation_token)
{
    impl_->send(WindowOperation {
        .operation = WindowOperation::Kind::focus, .activation_token = std::move(activation_token)});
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

std::string window_place_argument(const WindowGeometry& place)
{
    return fmt::format("{}{},{},{},{}", window_place_prefix, place.x, place.y, place.width, place.height);
}

std::optional<WindowGeometry> window_place_from(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        if (!argument.starts_with(window_place_prefix))
            continue;
        std::string_view rest = std::string_view(argument).substr(window_place_prefix.size());
        int values[4] = {};
        for (int i = 0; i < 4; ++i) {
            auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), values[i]);
            if (error != std::errc())
                return std::nullopt;
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (i < 3) {
                if (!rest.starts_with(','))
                    return std::nullopt;
                rest.remove_prefix(1);
            }
        }
        if (!rest.empty() || values[2] <= 0 || values[3] <= 0)
            return std::nullopt;
        return WindowGeometry {values[0], values[1], values[2], values[3]};
    }
    return std::nullopt;
}

void end_window_processes()
{
    WindowProcesses::instance().end_all();
}

} // namespace kestrimond
