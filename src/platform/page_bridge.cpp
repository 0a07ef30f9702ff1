#include "platform/page_bridge.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kestrimond {

std::string command_not_found_error(std::string_view command)
{
    return fmt::format("command {} not found", command);
}

std::string missing_argument_error(std::string_view command, std::string_view key)
{
    return fmt::format(
        "invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command, key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view expected)
{
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

std::string permission_error(std::string_view operation)
{
    return fmt::format(
        "{} not allowed: the application configuration does not grant it to the page", operation);
}

std::string command_dropped_error(std::string_view command)
{
    return fmt::format("command {} ended without an answer", command);
}

namespace {

template <class Json> std::string dump_json(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view text)
{
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
        return std::unexpected(std::string(malformed_call_error));
    PageCall call {message["command"].get<std::string>()};
    if (message.contains("args"))
        call.args = std::move(message["args"]);
    return call;
}

std::string page_reply_text(const CommandResult& result)
{
    nlohmann::ordered_json envelope;
    if (result) {
        envelope["ok"] = true;
        envelope["value"] = *result;
    } else {
        envelope["ok"] = false;
        envelope["error"] = result.error();
    }
    return dump_json(envelope);
}

std::string page_event_script(std::string_view event, const nlohmann::ordered_json& payload)
{
    return fmt::format("window.__KESTRIMOND__ && window.__KESTRIMOND__.__deliver({}, {});",
        dump_json(nlohmann::json(event)), dump_json(payload));
}

// One frame operation being run: what its entry in the table may reach.
struct FrameOperationCall {
    PageBridge& bridge;
    std::string_view operation; // the whole name, "frame:window|minimize"
    const nlohmann::json& args;

    PageWindow& window() const { return bridge.window_; }
    const AppIdentity& identity() const { return bridge.config_.identity; }
    void listen(const std::string& event) const { bridge.listen(event); }
    void unlisten(const std::string& event) const { bridge.unlisten(event); }
    void emit(const std::string& event, nlohmann::ordered_json payload) const
    {
        bridge.emit(event, std::move(payload));
    }

    // The string argument `key`.
    std::expected<std::string, std::string> text_arg(const char* key) const
    {
        if (!args.is_object() || !args.contains(key))
            return std::unexpected(missing_argument_error(operation, key));
        if (!args[key].is_string())
            return std::unexpected(invalid_argument_error(operation, key, "a string"));
        return args[key].get<std::string>();
    }
};

namespace {

using Call = const FrameOperationCall&;

// A window operation's answer: null, or the operation's error.
CommandResult done(std::expected<void, std::string> result)
{
    if (!result)
        return std::unexpected(result.error());
    return nlohmann::ordered_json(nullptr);
}

// A query of the window's state.
template <class Read> CommandResult query(Call call, Read read)
{
    auto state = call.window().state();
    if (!state)
        return std::unexpected(state.error());
    return read(*state);
}

// An operation on the event named by the argument "event": null, or the argument's error.
template <class Act> CommandResult with_event(Call call, Act act)
{
    auto event = call.text_arg("event");
    if (!event)
        return std::unexpected(event.error());
    act(*event);
    return nlohmann::ordered_json(nullptr);
}

CommandResult emit_to_page(Call call)
{
    return with_event(call, [&](const std::string& event) {
        call.emit(event, call.args.value("payload", nlohmann::json(nullptr)));
    });
}

struct FrameOperation {
    std::string_view name; // without frame_operation_prefix
    CommandResult (*run)(Call call);
};

// Every frame operation this frame answers. A granted name that is not here is "not available".
constexpr FrameOperation frame_operations[] = {
    {"app|version", [](Call c) -> CommandResult { return c.identity().version; }},
    {"app|name", [](Call c) -> CommandResult { return c.identity().product_name; }},
    {"app|identifier", [](Call c) -> CommandResult { return c.identity().identifier; }},
    {"app|frame_version",
        [](Call c) -> CommandResult {
            auto version = c.window().engine_version();
            if (!version)
                return std::unexpected(version.error());
            return *version;
        }},
    {"event|listen",
        [](Call c) { return with_event(c, [&](const std::string& event) { c.listen(event); }); }},
    {"event|unlisten",
        [](Call c) { return with_event(c, [&](const std::string& event) { c.unlisten(event); }); }},
    // The page emits to itself: there is one window, and no other listener.
    {"event|emit", emit_to_page},
    {"event|emit_to", emit_to_page},
    {"window|show", [](Call c) { return done(c.window().show()); }},
    {"window|hide", [](Call c) { return done(c.window().hide()); }},
    {"window|minimize", [](Call c) { return done(c.window().minimize()); }},
    {"window|set_focus", [](Call c) { return done(c.window().focus()); }},
    {"window|start_dragging", [](Call c) { return done(c.window().start_dragging()); }},
    {"window|drawn", [](Call c) { return done(c.window().page_drawn()); }},
    {"window|close",
        [](Call c) -> CommandResult {
            c.window().close();
            return nlohmann::ordered_json(nullptr);
        }},
    {"window|title", [](Call c) { return query(c, [](const PageWindowState& s) { return s.title; }); }},
    {"window|is_visible",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.visible; }); }},
    {"window|is_focused",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.focused; }); }},
    {"window|is_minimized",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.minimized; }); }},
    {"window|is_maximized",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.maximized; }); }},
    {"window|is_decorated",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.decorated; }); }},
    {"window|is_resizable",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.resizable; }); }},
    {"window|scale_factor",
        [](Call c) { return query(c, [](const PageWindowState& s) { return s.scale_factor; }); }},
    {"window|inner_size",
        [](Call c) {
            return query(c, [](const PageWindowState& s) {
                return nlohmann::ordered_json {{"width", s.inner_width}, {"height", s.inner_height}};
            });
        }},
};

} // namespace

PageBridge::PageBridge(AppConfig config, PageWindow& window)
    : config_(std::move(config))
    , window_(window)
{
}

void PageBridge::set_command_handler(CommandHandler handler)
{
    commands_ = std::move(handler);
}

void PageBridge::call(std::string command, nlohmann::json args, CommandReply reply)
{
    if (command.starts_with(frame_operation_prefix)) {
        if (!operation_granted(config_, command))
            reply(std::unexpected(permission_error(command)));
        else
            reply(run_frame_operation(command, args));
        return;
    }
    if (!commands_) {
        reply(std::unexpected(command_not_found_error(command)));
        return;
    }
    commands_(std::move(command), std::move(args), std::move(reply));
}

CommandResult PageBridge::run_frame_operation(std::string_view operation, const nlohmann::json& args)
{
    const auto name = operation.substr(frame_operation_prefix.size());
    const auto* found = std::ranges::find(frame_operations, name, &FrameOperation::name);
    if (found == std::ranges::end(frame_operations))
        return std::unexpected(fmt::format("{} is not available in this frame", operation));
    return found->run(FrameOperationCall {*this, operation, args});
}

void PageBridge::emit(const std::string& event, nlohmann::ordered_json payload)
{
    if (listened_.contains(event)) {
        window_.deliver(event, payload);
        return;
    }
    auto& waiting = queued_[event];
    waiting.push_back(std::move(payload));
    while (waiting.size() > max_queued_events)
        waiting.pop_front();
}

void PageBridge::listen(const std::string& event)
{
    listened_.insert(event);
    auto found = queued_.find(event);
    if (found == queued_.end())
        return;
    auto waiting = std::move(found->second);
    queued_.erase(found);
    for (const auto& payload : waiting)
        window_.deliver(event, payload);
}

void PageBridge::unlisten(const std::string& event)
{
    listened_.erase(event);
}

void PageBridge::page_reset()
{
    listened_.clear();
}

} // namespace kestrimond
