#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/unique_fd.hpp"
#include "platform/window_channel.hpp"

namespace kestrimond {

// One end of the window channel, the same in the resident process and in the window process: the socket,
// its GLib sources on the main thread's loop, a bounded outbox and the message reader. Nothing here blocks:
// what the socket does not take at once waits in the outbox until the peer reads, and messages are handed
// over as they arrive. Main thread only (the thread that runs GLib's default main context).

// The most bytes that wait in the outbox for a peer that does not read. A peer that lets more pile up has
// stopped reading: the channel closes (ChannelEnd::outbox_full).
inline constexpr std::size_t max_window_outbox_bytes = 4 * 1024 * 1024;

// Why a channel closed other than by its owner.
enum class ChannelEnd {
    peer_closed, // the peer closed its end between two messages
    truncated, // the peer closed its end inside a message
    bad_message, // bytes that are not a message (the reader's rules)
    outbox_full, // the outbox would pass max_window_outbox_bytes
    failed, // the socket failed
};

class WindowEndpoint {
public:
    using MessageHandler = std::function<void(WindowMessage message)>;
    // Runs once, from the main loop (never inside a call of the owner), after the channel closed by itself.
    using EndHandler = std::function<void(ChannelEnd why, const std::string& detail)>;

    // Takes the socket (a connected stream socket; made non-blocking here) and starts reading. A handler
    // may close or destroy the endpoint.
    WindowEndpoint(UniqueFd socket, MessageHandler on_message, EndHandler on_end);
    // Closes the channel; the end handler does not run.
    ~WindowEndpoint();
    WindowEndpoint(const WindowEndpoint&) = delete;
    WindowEndpoint& operator=(const WindowEndpoint&) = delete;

    // Queues the message and sends what the socket takes at once. A message longer than
    // max_window_message_bytes is refused and the channel stays open; one that would pass the outbox's bound
    // closes the channel (outbox_full); on a closed channel nothing is sent. The error says which.
    std::expected<void, std::string> send(const WindowMessage& message);

    // While paused, no message is handed over and the socket is not read, so that a peer that sends faster
    // than its messages are served waits in its own writes. Resuming hands over what was received already.
    void pause_reading();
    void resume_reading();
    bool reading_paused() const;

    // Closes the socket and drops what waits in the outbox; the end handler does not run.
    void close();
    bool is_open() const;

    // The bytes waiting in the outbox, and the most that ever waited (never above max_window_outbox_bytes).
    std::size_t outbox_bytes() const;
    std::size_t outbox_high_water() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace kestrimond
