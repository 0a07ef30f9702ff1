#include "platform/window_channel.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kestrimond {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t length_bytes = 4;

constexpr std::array<std::pair<WindowOperation::Kind, std::string_view>, 4> operation_names {{
    {WindowOperation::Kind::show, "show"},
    {WindowOperation::Kind::hide, "hide"},
    {WindowOperation::Kind::unminimize, "unminimize"},
    {WindowOperation::Kind::focus, "focus"},
}};

// An answer as it goes over the channel: "value" (any JSON, null included) when the call succeeded, "error"
// when it failed.
struct AnswerRecord {
    std::uint64_t id = 0;
    std::optional<Json> value;
    std::optional<std::string> error;
};

} // namespace

// The operation of a window message, by its name.
template <> struct JsonValue<WindowOperation::Kind> {
    static std::expected<WindowOperation::Kind, JsonReadError> read(const JsonNode& node)
    {
        if (node.type != JsonNode::Type::String)
            return std::unexpected(invalid_type(node, "a window operation"));
        for (const auto& [kind, name] : operation_names)
            if (name == node.string)
                return kind;
        return std::unexpected(
            JsonReadError {fmt::format("unknown window operation {}", node.string), node.offset});
    }
    static Json write(WindowOperation::Kind kind)
    {
        for (const auto& [known, name] : operation_names)
            if (known == kind)
                return std::string(name);
        return "show";
    }
};

const JsonRecordSpec<CommandCall>& json_spec(const CommandCall*)
{
    using M = CommandCall;
    static const JsonRecordSpec<M> spec {
        "CommandCall",
        {
            field("id", &M::id, required),
            field("command", &M::command, required),
            field("args", &M::args, defaulted(nlohmann::json::object())),
        },
    };
    return spec;
}

const JsonRecordSpec<PageEvent>& json_spec(const PageEvent*)
{
    using M = PageEvent;
    static const JsonRecordSpec<M> spec {
        "PageEvent",
        {
            field("event", &M::event, required),
            field("payload", &M::payload, defaulted(Json(nullptr))),
        },
    };
    return spec;
}

const JsonRecordSpec<WindowGeometry>& json_spec(const WindowGeometry*)
{
    using M = WindowGeometry;
    static const JsonRecordSpec<M> spec {
        "WindowGeometry",
        {
            field("x", &M::x, required),
            field("y", &M::y, required),
            field("width", &M::width, required),
            field("height", &M::height, required),
        },
    };
    return spec;
}

const JsonRecordSpec<WindowOperation>& json_spec(const WindowOperation*)
{
    using M = WindowOperation;
    static const JsonRecordSpec<M> spec {
        "WindowOperation",
        {
            field("operation", &M::operation, required),
            field("geometry", &M::place, optional_field, AbsentAs::Omitted),
            field("activation_token", &M::activation_token, optional_field, AbsentAs::Omitted),
        },
    };
    return spec;
}

const JsonRecordSpec<WindowShown>& json_spec(const WindowShown*)
{
    using M = WindowShown;
    static const JsonRecordSpec<M> spec {
        "WindowShown",
        {
            field("visible", &M::visible, required),
            field("geometry", &M::geometry, optional_field, AbsentAs::Omitted),
        },
    };
    return spec;
}

const JsonRecordSpec<CloseRequested>& json_spec(const CloseRequested*)
{
    static const JsonRecordSpec<CloseRequested> spec {"CloseRequested", {}};
    return spec;
}

namespace {

const JsonRecordSpec<AnswerRecord>& json_spec(const AnswerRecord*)
{
    using M = AnswerRecord;
    // "value" is present whenever the call succeeded, also with null, so its field keeps null as a value.
    JsonField<M> value;
    value.key = "value";
    value.missing = Missing::Absent;
    value.absent_as = AbsentAs::Omitted;
    value.read = [](const JsonNode& node, M& record) -> std::expected<void, JsonReadError> {
        record.value = ordered_json_from_node(node);
        return {};
    };
    value.set_default = [](M& record) { record.value.reset(); };
    value.write = [](const M& record, Json& out) {
        if (!record.value)
            return false;
        out = *record.value;
        return true;
    };
    static const JsonRecordSpec<M> spec {
        "CommandAnswer",
        {
            field("id", &M::id, required),
            std::move(value),
            field("error", &M::error, optional_field, AbsentAs::Omitted),
        },
    };
    return spec;
}

// Every message but the answer is its own record.
template <class M> Json write_message(const M& message)
{
    return to_json(message);
}

Json write_message(const CommandAnswer& answer)
{
    AnswerRecord record {answer.id, std::nullopt, std::nullopt};
    if (answer.result)
        record.value = *answer.result;
    else
        record.error = answer.result.error();
    return to_json(record);
}

template <class M> std::expected<M, JsonReadError> read_message(const JsonNode& body)
{
    return JsonValue<M>::read(body);
}

template <> std::expected<CommandAnswer, JsonReadError> read_message<CommandAnswer>(const JsonNode& body)
{
    auto record = JsonValue<AnswerRecord>::read(body);
    if (!record)
        return std::unexpected(record.error());
    if (record->value && record->error)
        return std::unexpected(JsonReadError {"the answer has both a value and an error text", body.offset});
    if (record->value)
        return CommandAnswer {record->id, std::move(*record->value)};
    if (record->error)
        return CommandAnswer {record->id, std::unexpected(std::move(*record->error))};
    return std::unexpected(JsonReadError {"the answer has neither a value nor an error text", body.offset});
}

// A place farther out than any screen reaches is not a place: the next window must not be put there.
constexpr int max_window_coordinate = 1'000'000;

std::expected<void, JsonReadError> check_place(
    const std::optional<WindowGeometry>& place, const JsonNode& body)
{
    if (!place)
        return {};
    for (const int value : {place->x, place->y, place->width, place->height})
        if (value < -max_window_coordinate || value > max_window_coordinate)
            return std::unexpected(JsonReadError {"the geometry is out of range", body.offset});
    return {};
}

// The two messages that carry a place are read by their tables, then their place is checked.
template <class M>
std::expected<M, JsonReadError> read_placed(const JsonNode& body, std::optional<WindowGeometry> M::*place)
{
    auto message = JsonValue<M>::read(body);
    if (!message)
        return message;
    if (auto checked = check_place((*message).*place, body); !checked)
        return std::unexpected(checked.error());
    return message;
}

template <> std::expected<WindowShown, JsonReadError> read_message<WindowShown>(const JsonNode& body)
{
    return read_placed(body, &WindowShown::geometry);
}

template <> std::expected<WindowOperation, JsonReadError> read_message<WindowOperation>(const JsonNode& body)
{
    return read_placed(body, &WindowOperation::place);
}

// The message's "kind" (given once, as text).
std::expected<std::string_view, JsonReadError> kind_of(const JsonNode& body)
{
    const JsonNode* kind = nullptr;
    for (const auto& [key, value] : body.members) {
        if (key != "kind")
            continue;
        if (kind)
            return std::unexpected(JsonReadError {"duplicate field `kind`", value.offset});
        kind = &value;
    }
    if (!kind)
        return std::unexpected(JsonReadError {"missing field `kind`", body.offset});
    if (kind->type != JsonNode::Type::String)
        return std::unexpected(invalid_type(*kind, "a message kind"));
    return std::string_view(kind->string);
}

// The message of the kind the body names, read by that kind's field table ("kind" itself is not a field).
std::expected<WindowMessage, JsonReadError> message_from(const JsonNode& body)
{
    if (body.type != JsonNode::Type::Object)
        return std::unexpected(invalid_type(body, "a message object"));
    auto kind = kind_of(body);
    if (!kind)
        return std::unexpected(kind.error());
    std::optional<std::expected<WindowMessage, JsonReadError>> read;
    auto read_as = [&]<class M>(std::type_identity<M>) {
        if (read || M::kind != *kind)
            return;
        auto message = read_message<M>(body);
        if (message)
            read = WindowMessage(std::move(*message));
        else
            read = std::unexpected(message.error());
    };
    [&]<class... M>(std::variant<M...>*) { (read_as(std::type_identity<M> {}), ...); }(
        static_cast<WindowMessage*>(nullptr));
    if (!read)
        return std::unexpected(JsonReadError {fmt::format("unknown message kind {}", *kind), body.offset});
    return std::move(*read);
}

} // namespace

std::string encode_window_message(const WindowMessage& message)
{
    Json body = std::visit(
        [](const auto& m) {
            Json out {{"kind", std::string(std::decay_t<decltype(m)>::kind)}};
            out.update(write_message(m));
            return out;
        },
        message);
    const std::string text = write_json(body, JsonLayout::Compact);
    std::string out;
    out.reserve(length_bytes + text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    out += text;
    return out;
}

std::expected<void, std::string> window_message_fits(std::string_view encoded)
{
    const std::string_view text = encoded.substr(std::min(encoded.size(), length_bytes));
    if (text.size() > max_window_message_bytes)
        return std::unexpected(fmt::format("A message of {} bytes is longer than the {} bytes allowed",
            text.size(), max_window_message_bytes));
    if (auto body = parse_json_text(text, max_window_message_depth); !body)
        return std::unexpected(fmt::format("A message breaks the channel's rules: {}", body.error()));
    return {};
}

void WindowMessageReader::feed(std::string_view bytes)
{
    // What was read already is dropped before the buffer grows, so it holds at most one message and a bit.
    if (read_ > 0) {
        buffer_.erase(0, read_);
        read_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::expected<WindowMessage, std::string>> WindowMessageReader::next()
{
    if (error_)
        return std::unexpected(*error_);
    const std::string_view rest = std::string_view(buffer_).substr(read_);
    if (rest.size() < length_bytes)
        return std::nullopt;
    std::size_t size = 0;
    for (std::size_t i = 0; i < length_bytes; ++i)
        size = (size << 8) | static_cast<unsigned char>(rest[i]);
    if (size > max_window_message_bytes) {
        error_ = fmt::format(
            "a message of {} bytes is longer than the {} bytes allowed", size, max_window_message_bytes);
        // Nothing of it is kept: the stream is given up.
        buffer_.clear();
        read_ = 0;
        return std::unexpected(*error_);
    }
    if (rest.size() < length_bytes + size)
        return std::nullopt;
    read_ += length_bytes + size;
    const std::string_view text = rest.substr(length_bytes, size);
    auto body = parse_json_text(text, max_window_message_depth);
    if (!body) {
        error_ = fmt::format("a message cannot be read: {}", body.error());
        return std::unexpected(*error_);
    }
    auto message = message_from(*body);
    if (!message) {
        error_ = message.error().message + json_position_suffix(text, message.error().offset);
        return std::unexpected(*error_);
    }
    return std::move(*message);
}

std::expected<void, std::string> WindowMessageReader::finish() const
{
    if (error_)
        return std::unexpected(*error_);
    if (buffered_bytes() > 0)
        return std::unexpected(
            fmt::format("the stream ended inside a message ({} bytes of it)", buffered_bytes()));
    return {};
}

} // namespace kestrimond
