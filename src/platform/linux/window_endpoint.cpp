#include "platform/linux/window_endpoint.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace kestrimond {

namespace {

// One read of the socket, and the most read in one turn of the main loop before other sources are served
// (the socket's source fires again while bytes wait).
constexpr std::size_t read_chunk_bytes = 64 * 1024;
constexpr std::size_t max_read_per_turn = 1024 * 1024;

} // namespace

struct WindowEndpoint::State {
    UniqueFd socket;
    MessageHandler on_message;
    EndHandler on_end;
    WindowMessageReader reader;
    // The bytes not yet sent are outbox[sent..]; the sent front is dropped once it is half of the string.
    std::string outbox;
    std::size_t sent = 0;
    std::size_t high_water = 0;
    guint read_source = 0;
    guint write_source = 0;
    guint resume_source = 0;
    bool open = true;
    bool paused = false;

    std::size_t pending() const { return outbox.size() - sent; }
};

namespace {

using State = WindowEndpoint::State;
// The sources hold a weak reference: the endpoint may go away before GLib drops them.
using WeakState = std::weak_ptr<State>;

gpointer weak_copy(const std::shared_ptr<State>& state)
{
    return new WeakState(state);
}

void free_weak(gpointer data)
{
    delete static_cast<WeakState*>(data);
}

std::shared_ptr<State> state_of(gpointer data)
{
    return static_cast<WeakState*>(data)->lock();
}

void remove_source(guint& source)
{
    if (source != 0)
        g_source_remove(source);
    source = 0;
}

void close_now(State& state)
{
    if (!state.open)
        return;
    state.open = false;
    remove_source(state.read_source);
    remove_source(state.write_source);
    remove_source(state.resume_source);
    state.socket.reset();
    state.outbox.clear();
    state.outbox.shrink_to_fit();
    state.sent = 0;
}

// Closes the channel at once and tells the owner from the main loop, so that no call of the owner finds its
// endpoint's handler running inside it.
void end(const std::shared_ptr<State>& state, ChannelEnd why, std::string detail)
{
    if (!state->open)
        return;
    close_now(*state);
    struct Ending {
        WeakState state;
        ChannelEnd why;
        std::string detail;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* ending = static_cast<Ending*>(data);
            if (auto alive = ending->state.lock(); alive && alive->on_end)
                alive->on_end(ending->why, ending->detail);
            return G_SOURCE_REMOVE;
        },
        new Ending {state, why, std::move(detail)}, [](gpointer data) { delete static_cast<Ending*>(data); });
}

gboolean on_readable(gint, GIOCondition, gpointer data);
gboolean on_writable(gint, GIOCondition, gpointer data);

void watch_readable(const std::shared_ptr<State>& state)
{
    if (state->read_source == 0)
        state->read_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, state->socket.get(),
            static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, weak_copy(state),
            free_weak);
}

// Hands over the messages received so far, then reads more, until the socket has nothing, the turn's share
// is read, or the owner paused or closed the channel.
void pump(const std::shared_ptr<State>& state)
{
    std::size_t read_this_turn = 0;
    char buffer[read_chunk_bytes];
    while (state->open && !state->paused) {
        if (auto next = state->reader.next()) {
            if (!*next) {
                end(state, ChannelEnd::bad_message, next->error());
                return;
            }
            state->on_message(std::move(**next));
            continue;
        }
        if (read_this_turn >= max_read_per_turn)
            return;
        const ssize_t got = ::recv(state->socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            state->reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            read_this_turn += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A peer that closed with bytes of ours unread shows as a reset, after its own bytes were read.
        if (got < 0 && errno != ECONNRESET) {
            end(state, ChannelEnd::failed,
                fmt::format("reading the channel failed: {}", std::strerror(errno)));
            return;
        }
        auto finished = state->reader.finish();
        if (finished)
            end(state, ChannelEnd::peer_closed, "the peer closed the channel");
        else
            end(state, ChannelEnd::truncated, finished.error());
        return;
    }
}

gboolean on_readable(gint, GIOCondition, gpointer data)
{
    auto state = state_of(data);
    if (!state || !state->open)
        return G_SOURCE_REMOVE;
    pump(state);
    // Pausing or closing removed this source already.
    return state->open && !state->paused ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void flush(const std::shared_ptr<State>& state)
{
    while (state->pending() > 0) {
        const ssize_t sent = ::send(state->socket.get(), state->outbox.data() + state->sent, state->pending(),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            state->sent += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer is busy: the rest goes when it reads again; nothing waits here.
            if (state->write_source == 0)
                state->write_source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, state->socket.get(), G_IO_OUT,
                    on_writable, weak_copy(state), free_weak);
            return;
        }
        // A peer that went away while we were writing shows here first.
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
            end(state, ChannelEnd::peer_closed, "the peer closed the channel");
        else
            end(state, ChannelEnd::failed,
                fmt::format("writing the channel failed: {}", std::strerror(sent < 0 ? errno : EIO)));
        return;
    }
    state->outbox.clear();
    state->sent = 0;
    remove_source(state->write_source);
}

gboolean on_writable(gint, GIOCondition, gpointer data)
{
    auto state = state_of(data);
    if (!state || !state->open)
        return G_SOURCE_REMOVE;
    state->write_source = 0;
    flush(state);
    // flush added a new source when the socket is still full.
    return G_SOURCE_REMOVE;
}

} // namespace

WindowEndpoint::WindowEndpoint(UniqueFd socket, MessageHandler on_message, EndHandler on_end)
    : state_(std::make_shared<State>())
{
    const int fd = socket.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    state_->socket = std::move(socket);
    state_->on_message = std::move(on_message);
    state_->on_end = std::move(on_end);
    watch_readable(state_);
}

WindowEndpoint::~WindowEndpoint()
{
    close();
}

std::expected<void, std::string> WindowEndpoint::send(const WindowMessage& message)
{
    if (!state_->open)
        return std::unexpected(std::string("The window channel is closed"));
    std::string bytes = encode_window_message(message);
    if (auto fits = window_message_fits(bytes); !fits)
        return std::unexpected(fits.error());
    if (state_->pending() + bytes.size() > max_window_outbox_bytes) {
        auto detail = fmt::format("the peer stopped reading: {} bytes wait to be sent", state_->pending());
        end(state_, ChannelEnd::outbox_full, detail);
        return std::unexpected(detail);
    }
    if (state_->sent > 0 && state_->sent >= state_->outbox.size() / 2) {
        state_->outbox.erase(0, state_->sent);
        state_->sent = 0;
    }
    state_->outbox += bytes;
    state_->high_water = std::max(state_->high_water, state_->pending());
    // While the socket is known to be full, the bytes wait for its source.
    if (state_->write_source == 0)
        flush(state_);
    if (!state_->open)
        return std::unexpected(std::string("The window channel failed"));
    return {};
}

void WindowEndpoint::pause_reading()
{
    if (!state_->open || state_->paused)
        return;
    state_->paused = true;
    remove_source(state_->read_source);
    remove_source(state_->resume_source);
}

void WindowEndpoint::resume_reading()
{
    if (!state_->open || !state_->paused)
        return;
    state_->paused = false;
    watch_readable(state_);
    // Messages received before the pause may wait in the reader with nothing more to come on the socket.
    if (state_->resume_source == 0)
        state_->resume_source = g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto state = state_of(data); state && state->open) {
                    state->resume_source = 0;
                    pump(state);
                }
                return G_SOURCE_REMOVE;
            },
            weak_copy(state_), free_weak);
}

bool WindowEndpoint::reading_paused() const
{
    return state_->paused;
}

void WindowEndpoint::close()
{
    close_now(*state_);
}

bool WindowEndpoint::is_open() const
{
    return state_->open;
}

std::size_t WindowEndpoint::outbox_bytes() const
{
    return state_->pending();
}

std::size_t WindowEndpoint::outbox_high_water() const
{
    return state_->high_water;
}

} // namespace kestrimond
