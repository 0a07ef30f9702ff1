#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/page_bridge.hpp"
#include "support/json_record.hpp"

namespace kestrimond {

// The messages between the resident agent process and its window process, which shows the page. The two
// talk over one private socket pair; each message is a 4-byte big-endian length followed by that many bytes
// of a JSON object whose "kind" names the message and whose other keys are the message's fields. Each
// message is a record with a field table (window_channel.cpp), read by the strict record rules. Neither side
// trusts the other's bytes more than the format: a message that does not read as one of these, is longer
// than max_window_message_bytes or nests deeper than max_window_message_depth is an error, and the reader
// stops there.

// The most bytes of one message's JSON text; a longer announced length is an error.
inline constexpr std::size_t max_window_message_bytes = 1024 * 1024;
// The deepest nesting of arrays and objects in one message, the message's own object counted.
inline constexpr std::size_t max_window_message_depth = 64;

// Window to resident: the page called a command; the answer carries the same id.
struct CommandCall {
    static constexpr std::string_view kind = "call";
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object(); // missing: an empty object
};

// Resident to window: the one answer of a command call, its result as "value" or its error text as "error"
// (exactly one of the two).
struct CommandAnswer {
    static constexpr std::string_view kind = "answer";
    std::uint64_t id = 0;
    CommandResult result;
};

// Resident to window: an event for the page's listeners.
struct PageEvent {
    static constexpr std::string_view kind = "event";
    std::string event;
    nlohmann::ordered_json payload; // missing: null
};

// The window's place on the screen, kept by the resident process for the next window process.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const WindowGeometry&) const = default;
};

// Resident to window: an operation on the window "main". A show may carry the place where the window was
// last, for a window process that has just started; a focus may carry the activation token or startup id
// of the launch that asked for the window.
struct WindowOperation {
    static constexpr std::string_view kind = "window";
    enum class Kind { show, hide, unminimize, focus };
    Kind operation = Kind::show;
    std::optional<WindowGeometry> place = std::nullopt; // "geometry"
    std::optional<std::string> activation_token = std::nullopt;
};

// Window to resident: the window became visible or hidden (by the resident's operation, the page's own
// hide button or the window manager), with its place at that moment.
struct WindowShown {
    static constexpr std::string_view kind = "shown";
    bool visible = false;
    std::optional<WindowGeometry> geometry;
};

// Window to resident: the window manager asked to close the window; the resident answers with an operation.
struct CloseRequested {
    static constexpr std::string_view kind = "close_requested";
};

using WindowMessage
    = std::variant<CommandCall, CommandAnswer, PageEvent, WindowOperation, WindowShown, CloseRequested>;

// The field tables of the messages (CommandAnswer goes through a record of its own, see window_channel.cpp).
const JsonRecordSpec<CommandCall>& json_spec(const CommandCall*);
const JsonRecordSpec<PageEvent>& json_spec(const PageEvent*);
const JsonRecordSpec<WindowGeometry>& json_spec(const WindowGeometry*);
const JsonRecordSpec<WindowOperation>& json_spec(const WindowOperation*);
const JsonRecordSpec<WindowShown>& json_spec(const WindowShown*);
const JsonRecordSpec<CloseRequested>& json_spec(const CloseRequested*);

// The message as it goes over the socket: length prefix and JSON text. The sender checks it with
// window_message_fits before it sends it.
std::string encode_window_message(const WindowMessage& message);
// Whether the peer will read the encoded message: not longer than max_window_message_bytes, not deeper than
// max_window_message_depth. The error says which rule it breaks.
std::expected<void, std::string> window_message_fits(std::string_view encoded);

// Reads messages out of the bytes of a stream as they arrive, in any pieces. It holds at most the message
// being received and the bytes that came with it: a longer announced length is refused before its bytes
// are kept.
class WindowMessageReader {
public:
    // Appends bytes received from the socket.
    void feed(std::string_view bytes);
    // The next whole message; nothing while its bytes are still incomplete; an error for bytes that are
    // not a message (after which the stream cannot be trusted and every later call gives the error again).
    std::optional<std::expected<WindowMessage, std::string>> next();
    // The stream has ended: an error when it ended inside a message (a truncated message) or after a bad one.
    std::expected<void, std::string> finish() const;
    // The bytes received and not yet read as messages.
    std::size_t buffered_bytes() const { return buffer_.size() - read_; }

private:
    std::string buffer_;
    std::size_t read_ = 0;
    std::optional<std::string> error_;
};

} // namespace kestrimond
