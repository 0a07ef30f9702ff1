#include "platform/window_channel.hpp"

#include <array>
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

std::string_view operation_name(WindowOperation::Kind kind)
{
    for (const auto& [known, name] : operation_names)
        if (known == kind)
            return name;
    return "show";
}

Json geometry_json(const WindowGeometry& place)
{
    return Json {{"x", place.x}, {"y", place.y}, {"width", place.width}, {"height", place.height}};
}

Json to_json(const WindowMessage& message)
{
    return std::visit(
        [](const auto& m) -> Json {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CommandCall>) {
                return Json {{"kind", "call"}, {"id", m.id}, {"command", m.command}, {"args", Json(m.args)}};
            } else if constexpr (std::is_same_v<M, CommandAnswer>) {
                Json out {{"kind", "answer"}, {"id", m.id}};
                if (m.result)
                    out["value"] = *m.result;
                else
                    out["error"] = m.result.error();
                return out;
            } else if constexpr (std::is_same_v<M, PageEvent>) {
                return Json {{"kind", "event"}, {"event", m.event}, {"payload", m.payload}};
            } else if constexpr (std::is_same_v<M, WindowOperation>) {
                Json out {{"kind", "window"}, {"operation", operation_name(m.kind)}};
                if (m.place)
                    out["geometry"] = geometry_json(*m.place);
                return out;
            } else if constexpr (std::is_same_v<M, WindowShown>) {
                Json out {{"kind", "shown"}, {"visible", m.visible}};
                if (m.geometry)
                    out["geometry"] = geometry_json(*m.geometry);
                return out;
            } else {
                return Json {{"kind", "close_requested"}};
            }
        },
        message);
}

std::expected<std::string, std::string> text_field(const Json& body, const char* key)
{
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return std::unexpected(fmt::format("the message has no text {}", key));
    return found->get<std::string>();
}

std::expected<std::uint64_t, std::string> id_field(const Json& body)
{
    auto found = body.find("id");
    if (found == body.end() || !found->is_number_unsigned())
        return std::unexpected(std::string("the message has no id"));
    return found->get<std::uint64_t>();
}

std::expected<int, std::string> int_field(const Json& body, const char* key)
{
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer())
        return std::unexpected(fmt::format("the geometry has no whole number {}", key));
    const auto value = found->get<std::int64_t>();
    if (value < -1'000'000 || value > 1'000'000)
        return std::unexpected(fmt::format("the geometry's {} is out of range", key));
    return static_cast<int>(value);
}

// The optional "geometry" of a message.
std::expected<std::optional<WindowGeometry>, std::string> geometry_field(const Json& body)
{
    auto geometry = body.find("geometry");
    if (geometry == body.end() || geometry->is_null())
        return std::nullopt;
    if (!geometry->is_object())
        return std::unexpected(std::string("the geometry is not an object"));
    WindowGeometry place;
    for (auto [key, field] : {std::pair {"x", &place.x}, std::pair {"y", &place.y},
             std::pair {"width", &place.width}, std::pair {"height", &place.height}}) {
        auto value = int_field(*geometry, key);
        if (!value)
            return std::unexpected(value.error());
        *field = *value;
    }
    return place;
}

std::expected<WindowMessage, std::string> from_json(Json body)
{
    if (!body.is_object())
        return std::unexpected(std::string("the message is not a JSON object"));
    auto kind = text_field(body, "kind");
    if (!kind)
        return std::unexpected(kind.error());

    if (*kind == "call") {
        auto id = id_field(body);
        auto command = text_field(body, "command");
        if (!id)
            return std::unexpected(id.error());
        if (!command)
            return std::unexpected(command.error());
        CommandCall call {*id, std::move(*command), nlohmann::json::object()};
        if (auto args = body.find("args"); args != body.end())
            call.args = nlohmann::json(*args);
        return call;
    }
    if (*kind == "answer") {
        auto id = id_field(body);
        if (!id)
            return std::unexpected(id.error());
        if (auto value = body.find("value"); value != body.end())
            return CommandAnswer {*id, std::move(*value)};
        auto error = text_field(body, "error");
        if (!error)
            return std::unexpected(std::string("the answer has neither a value nor an error text"));
        return CommandAnswer {*id, std::unexpected(std::move(*error))};
    }
    if (*kind == "event") {
        auto event = text_field(body, "event");
        if (!event)
            return std::unexpected(event.error());
        auto payload = body.find("payload");
        return PageEvent {std::move(*event), payload == body.end() ? Json(nullptr) : std::move(*payload)};
    }
    if (*kind == "window") {
        auto operation = text_field(body, "operation");
        if (!operation)
            return std::unexpected(operation.error());
        auto place = geometry_field(body);
        if (!place)
            return std::unexpected(place.error());
        for (const auto& [known, name] : operation_names)
            if (name == *operation)
                return WindowOperation {known, *place};
        return std::unexpected(fmt::format("unknown window operation {}", *operation));
    }
    if (*kind == "shown") {
        auto visible = body.find("visible");
        if (visible == body.end() || !visible->is_boolean())
            return std::unexpected(std::string("the message has no flag visible"));
        auto place = geometry_field(body);
        if (!place)
            return std::unexpected(place.error());
        WindowShown shown {visible->get<bool>(), *place};
        return shown;
    }
    if (*kind == "close_requested")
        return CloseRequested {};
    return std::unexpected(fmt::format("unknown message kind {}", *kind));
}

} // namespace

std::string encode_window_message(const WindowMessage& message)
{
    const std::string text = to_json(message).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(length_bytes + text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    out += text;
    return out;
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
        error_ = fmt::format("a message of {} bytes is longer than allowed", size);
        return std::unexpected(*error_);
    }
    if (rest.size() < length_bytes + size)
        return std::nullopt;
    read_ += length_bytes + size;
    auto body = Json::parse(rest.substr(length_bytes, size), nullptr, false);
    if (body.is_discarded()) {
        error_ = std::string("a message is not JSON");
        return std::unexpected(*error_);
    }
    auto message = from_json(std::move(body));
    if (!message)
        error_ = message.error();
    return message;
}

} // namespace kestrimond
