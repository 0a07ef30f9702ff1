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

namespace kestrimond {

// The messages between the resident agent process and its window process, which shows the page. The two
// talk over one private socket pair; each message is a 4-byte big-endian length followed by that many bytes
// of a JSON object whose "kind" names the message. Neither side trusts the other's bytes more than the
// format: a message that does not read as one of these is an error, and the reader stops there.

// Window to resident: the page called a command; the answer carries the same id.
struct CommandCall {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// Resident to window: the one answer of a command call.
struct CommandAnswer {
    std::uint64_t id = 0;
    CommandResult result;
};

// Resident to window: an event for the page's listeners.
struct PageEvent {
    std::string event;
    nlohmann::ordered_json payload;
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
// last, for a window process that has just started.
struct WindowOperation {
    enum class Kind { show, hide, unminimize, focus };
    Kind kind = Kind::show;
    std::optional<WindowGeometry> place = std::nullopt;
};

// Window to resident: the window became visible or hidden (by the resident's operation, the page's own
// hide button or the window manager), with its place at that moment.
struct WindowShown {
    bool visible = false;
    std::optional<WindowGeometry> geometry;
};

// Window to resident: the window manager asked to close the window; the resident answers with an operation.
struct CloseRequested { };

using WindowMessage
    = std::variant<CommandCall, CommandAnswer, PageEvent, WindowOperation, WindowShown, CloseRequested>;

// The most bytes of one message's JSON text; a longer announced length is an error.
inline constexpr std::size_t max_window_message_bytes = 8 * 1024 * 1024;

// The message as it goes over the socket: length prefix and JSON text.
std::string encode_window_message(const WindowMessage& message);

// Reads messages out of the bytes of a stream as they arrive, in any pieces.
class WindowMessageReader {
public:
    // Appends bytes received from the socket.
    void feed(std::string_view bytes);
    // The next whole message; nothing while its bytes are still incomplete; an error for bytes that are
    // not a message (after which the stream cannot be trusted and every later call gives the error again).
    std::optional<std::expected<WindowMessage, std::string>> next();

private:
    std::string buffer_;
    std::size_t read_ = 0;
    std::optional<std::string> error_;
};

} // namespace kestrimond
