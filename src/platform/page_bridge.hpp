#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_config.hpp"

namespace kestrimond {

// The page bridge: what the page's global object `window.__KESTRIMOND__` (the embedded bridge script)
// reaches. Every call of the page is either a frame operation ("frame:<group>|<operation>", answered here
// from the table of frame operations when the application configuration grants it) or a command of the agent
// (handed to the command handler). Events go the other way, held until the page listens to them. Nothing here
// knows the web engine or the toolkit: the window that shows the page plugs in through PageWindow.

// The one answer of a command call: its JSON result, or its error text (the page's rejection value). Object
// keys go out in the result's own order: maps are built sorted, records keep their field order.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// The reply channel of one call. It may be called from any thread; only the first answer counts. A call
// whose reply channel is dropped unanswered is rejected with command_dropped_error.
using CommandReply = std::function<void(CommandResult)>;
// Receives every page call whose name is not a frame operation, on the main thread.
using CommandHandler = std::function<void(std::string name, nlohmann::json args, CommandReply reply)>;

// The frame's error texts.
// A name that no command answers to.
std::string command_not_found_error(std::string_view command);
// A required argument that is missing, or not of the expected JSON type.
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view expected);
// A frame operation that the application configuration does not grant to the page.
std::string permission_error(std::string_view operation);
// A command that dropped its reply channel without answering.
std::string command_dropped_error(std::string_view command);
// A call of the page that is not the bridge script's JSON object {"command": "...", "args": ...}.
inline constexpr std::string_view malformed_call_error = "The page bridge received a malformed call";
// A window operation or query while the window "main" (or its page) is gone.
inline constexpr std::string_view no_window_error = "The window main does not exist";

// One call of the page as the bridge script posts it.
struct PageCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object(); // an object when the page gave none
};
// Reads the text the bridge script posts; fails with malformed_call_error.
std::expected<PageCall, std::string> parse_page_call(std::string_view text);
// The text the bridge script reads back: {"ok":true,"value":...} or {"ok":false,"error":"..."}, so that a
// rejection carries the error text itself. Text that is not UTF-8 is replaced, never refused.
std::string page_reply_text(const CommandResult& result);
// The script that hands an event to the page's listeners of `event`.
std::string page_event_script(std::string_view event, const nlohmann::ordered_json& payload);

// What the window's queries answer.
struct PageWindowState {
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool decorated = false;
    bool resizable = false;
    int scale_factor = 1;
    int inner_width = 0; // the page's area, in device pixels
    int inner_height = 0;
};

// The window that shows the page, as the frame operations reach it. Main thread only; an operation on a
// window that is gone fails with no_window_error.
class PageWindow {
public:
    virtual ~PageWindow() = default;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> minimize() = 0;
    virtual std::expected<void, std::string> focus() = 0;
    // Starts a move drag from the press of the primary button that led to this call, if it is still held.
    virtual std::expected<void, std::string> start_dragging() = 0;
    // Asks to close the window, as the window manager's close would; the program may keep it.
    virtual void close() = 0;
    // The page has drawn what it shows first: a window that keeps a new page covered by the page's ground
    // colour until then uncovers it.
    virtual std::expected<void, std::string> page_drawn() = 0;
    virtual std::expected<PageWindowState, std::string> state() const = 0;
    // The web engine and its version ("WebKitGTK 2.48.1").
    virtual std::expected<std::string, std::string> engine_version() const = 0;
    // Runs the page's listeners of `event` (page_event_script).
    virtual void deliver(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// The events a page that does not listen (yet) is kept, per event name: the oldest go first beyond this.
inline constexpr std::size_t max_queued_events = 100;

// The bridge of one window's page. Main thread only, except the replies, which may come from any thread.
class PageBridge {
public:
    // `window` outlives the bridge.
    PageBridge(AppConfig config, PageWindow& window);

    // Every call that is not a frame operation goes here; without a handler it is refused with
    // command_not_found_error.
    void set_command_handler(CommandHandler handler);

    // Routes one call of the page and answers it through `reply` (frame operations at once, commands when
    // the handler answers).
    void call(std::string command, nlohmann::json args, CommandReply reply);
    // Hands the event to the page's listeners, or keeps it until the page listens to it.
    void emit(const std::string& event, nlohmann::ordered_json payload);
    // A new document is loading: it has no listeners yet, so from now on events wait for it.
    void page_reset();

private:
    CommandResult run_frame_operation(std::string_view operation, const nlohmann::json& args);
    void listen(const std::string& event);
    void unlisten(const std::string& event);

    AppConfig config_;
    PageWindow& window_;
    CommandHandler commands_;
    std::set<std::string> listened_;
    std::map<std::string, std::deque<nlohmann::ordered_json>> queued_;

    friend struct FrameOperationCall;
};

} // namespace kestrimond
