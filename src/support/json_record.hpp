#pragma once

// Strict reading and writing of JSON records. A record type describes itself once with a field table
// (`json_spec`, found by argument-dependent lookup); the same table drives its reader and its writer.
//
// Reading rules, for every record: the text is one JSON value with only blank, tab, line feed and carriage
// return around it (a byte-order mark is refused, and so is a zero byte anywhere); keys are matched byte for
// byte; unknown keys are skipped whatever their value; a known key given twice is refused; the first missing
// required key in declaration order is named; JSON types are exact (a number with a fraction or an exponent
// is not an integer, integer ranges are checked); the array form lists the values in declaration order,
// trailing values that have a default may be missing; nesting is at most 128 deep (less where a reader asks
// for less); a text field may carry a bound on its length in characters. Messages carry the line and column
// of the text.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/text.hpp"

namespace kestrimond {

// A parsed JSON value that keeps what the strict rules need and nlohmann::json drops: repeated keys, the
// difference between integer and fraction, and where in the text each value stands.
struct JsonNode {
    enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    std::string string;
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;
    std::vector<std::size_t> key_offsets; // where each member's key ends
    std::size_t offset = 0; // where the value ends in the text (npos: no text)
};

inline constexpr std::size_t no_position = static_cast<std::size_t>(-1);

// A refusal: the rule's message and the offset in the text it applies to.
struct JsonReadError {
    std::string message;
    std::size_t offset = no_position;
};

// How deep arrays and objects may nest in a record's text, the outermost value counted.
inline constexpr std::size_t json_max_depth = 128;

// Parses `text` by the rules above into a tree, refusing nesting deeper than `max_depth`. The error message
// carries " at line L column C".
std::expected<JsonNode, std::string> parse_json_text(
    std::string_view text, std::size_t max_depth = json_max_depth);
// The same tree for a value that was already read as generic JSON (no positions).
JsonNode json_node_from(const nlohmann::json& value);
// Generic JSON from a tree (for fields that take any value).
nlohmann::json json_from_node(const JsonNode& node);
// The same, keeping the members of each object in the order of the text.
nlohmann::ordered_json ordered_json_from_node(const JsonNode& node);
// " at line L column C" for an offset into `text`; empty for no_position.
std::string json_position_suffix(std::string_view text, std::size_t offset);
// How a value is described in "invalid type: ..." messages (`string "x"`, `integer `5``, `map`, ...).
std::string describe_unexpected(const JsonNode& node);

inline JsonReadError invalid_type(const JsonNode& node, std::string_view expected)
{
    return {fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected), node.offset};
}

// The number of Unicode scalar values in UTF-8 text (every byte that does not continue a sequence).
std::size_t count_chars(std::string_view text);

// How a field behaves when its key is missing (object form) or its value is missing from the end of the
// array form.
enum class Missing {
    Refused, // object: "missing field"; array: "invalid length"
    Absent, // object: absent (nullopt); array: "invalid length" (an optional that has no default)
    Defaulted // object and array: the field's default value
};

// How an absent optional field is written.
enum class AbsentAs { Null, Omitted };

template <class R> struct JsonField {
    std::string_view key;
    Missing missing = Missing::Refused;
    AbsentAs absent_as = AbsentAs::Null;
    // The most characters (Unicode scalar values) a text value may have; 0: no bound. A longer text
    // refuses the whole record, so nothing of an over-long answer is ever stored, unless the field cuts.
    std::size_t max_chars = 0;
    // A longer text is cut to `max_chars` instead: for texts that are only shown (names), where a cut
    // one is still right; identifiers refuse, since a cut one would name something else.
    bool cut_longer = false;
    std::function<std::expected<void, JsonReadError>(const JsonNode&, R&)> read;
    std::function<void(R&)> set_default;
    // Writes the field; returns false when it is to be left out.
    std::function<bool(const R&, nlohmann::ordered_json&)> write;

    // The same field with a bound on the length of its text, for the field tables:
    // `field("agentToken", &R::agentToken, optional_field).at_most_chars(1024)`.
    JsonField at_most_chars(std::size_t chars) &&
    {
        max_chars = chars;
        return std::move(*this);
    }
    // The same field with a longer text cut to its first `chars` characters.
    JsonField cut_to_chars(std::size_t chars) &&
    {
        max_chars = chars;
        cut_longer = true;
        return std::move(*this);
    }
};

template <class R> struct JsonRecordSpec {
    std::string_view name; // "AgentConfig" -> "struct AgentConfig" in messages
    std::vector<JsonField<R>> fields;
};

// Value mapping per C++ type: read from a node, write to JSON, the expected kind for messages.
template <class T, class = void> struct JsonValue;

template <class R>
concept JsonRecord = requires(const R* record)
{
    {
        json_spec(record)
        } -> std::same_as<const JsonRecordSpec<R>&>;
};

template <> struct JsonValue<std::string> {
    static std::expected<std::string, JsonReadError> read(const JsonNode& node)
    {
        if (node.type != JsonNode::Type::String)
            return std::unexpected(invalid_type(node, "a string"));
        return node.string;
    }
    static nlohmann::ordered_json write(const std::string& value) { return value; }
};

template <> struct JsonValue<bool> {
    static std::expected<bool, JsonReadError> read(const JsonNode& node)
    {
        if (node.type != JsonNode::Type::Boolean)
            return std::unexpected(invalid_type(node, "a boolean"));
        return node.boolean;
    }
    static nlohmann::ordered_json write(bool value) { return value; }
};

template <> struct JsonValue<std::uint64_t> {
    static std::expected<std::uint64_t, JsonReadError> read(const JsonNode& node)
    {
        if (node.type == JsonNode::Type::Unsigned)
            return node.unsigned_integer;
        if (node.type == JsonNode::Type::Integer) {
            if (node.integer >= 0)
                return static_cast<std::uint64_t>(node.integer);
            return std::unexpected(JsonReadError {
                fmt::format("invalid value: integer `{}`, expected u64", node.integer), node.offset});
        }
        return std::unexpected(invalid_type(node, "u64"));
    }
    static nlohmann::ordered_json write(std::uint64_t value) { return value; }
};

template <> struct JsonValue<std::int32_t> {
    static std::expected<std::int32_t, JsonReadError> read(const JsonNode& node)
    {
        constexpr auto low = static_cast<std::int64_t>(INT32_MIN);
        constexpr auto high = static_cast<std::int64_t>(INT32_MAX);
        if (node.type == JsonNode::Type::Integer && node.integer >= low && node.integer <= high)
            return static_cast<std::int32_t>(node.integer);
        if (node.type == JsonNode::Type::Unsigned
            && node.unsigned_integer <= static_cast<std::uint64_t>(high))
            return static_cast<std::int32_t>(node.unsigned_integer);
        if (node.type == JsonNode::Type::Integer)
            return std::unexpected(JsonReadError {
                fmt::format("invalid value: integer `{}`, expected i32", node.integer), node.offset});
        if (node.type == JsonNode::Type::Unsigned)
            return std::unexpected(JsonReadError {
                fmt::format("invalid value: integer `{}`, expected i32", node.unsigned_integer),
                node.offset});
        return std::unexpected(invalid_type(node, "i32"));
    }
    static nlohmann::ordered_json write(std::int32_t value) { return value; }
};

template <> struct JsonValue<double> {
    static std::expected<double, JsonReadError> read(const JsonNode& node)
    {
        switch (node.type) {
        case JsonNode::Type::Float:
            return node.floating;
        case JsonNode::Type::Integer:
            return static_cast<double>(node.integer);
        case JsonNode::Type::Unsigned:
            return static_cast<double>(node.unsigned_integer);
        default:
            return std::unexpected(invalid_type(node, "f64"));
        }
    }
    // A value that is not finite is written as null, like every JSON writer must.
    static nlohmann::ordered_json write(double value) { return value; }
};

// Any JSON value, kept as generic JSON.
template <> struct JsonValue<nlohmann::json> {
    static std::expected<nlohmann::json, JsonReadError> read(const JsonNode& node)
    {
        return json_from_node(node);
    }
    static nlohmann::ordered_json write(const nlohmann::json& value)
    {
        return nlohmann::ordered_json::parse(value.dump());
    }
};

// Any JSON value, its objects' members kept in their order.
template <> struct JsonValue<nlohmann::ordered_json> {
    static std::expected<nlohmann::ordered_json, JsonReadError> read(const JsonNode& node)
    {
        return ordered_json_from_node(node);
    }
    static nlohmann::ordered_json write(const nlohmann::ordered_json& value) { return value; }
};

template <class T> struct JsonValue<std::optional<T>> {
    static std::expected<std::optional<T>, JsonReadError> read(const JsonNode& node)
    {
        if (node.type == JsonNode::Type::Null)
            return std::optional<T> {};
        auto value = JsonValue<T>::read(node);
        if (!value)
            return std::unexpected(value.error());
        return std::optional<T> {std::move(*value)};
    }
    static nlohmann::ordered_json write(const std::optional<T>& value)
    {
        if (!value)
            return nullptr;
        return JsonValue<T>::write(*value);
    }
};

template <class Sequence> struct JsonSequence {
    using Item = typename Sequence::value_type;
    static std::expected<Sequence, JsonReadError> read(const JsonNode& node)
    {
        if (node.type != JsonNode::Type::Array)
            return std::unexpected(invalid_type(node, "a sequence"));
        Sequence out;
        for (const auto& item : node.items) {
            auto value = JsonValue<Item>::read(item);
            if (!value)
                return std::unexpected(value.error());
            out.push_back(std::move(*value));
        }
        return out;
    }
    static nlohmann::ordered_json write(const Sequence& values)
    {
        auto out = nlohmann::ordered_json::array();
        for (const auto& value : values)
            out.push_back(JsonValue<Item>::write(value));
        return out;
    }
};

template <class T> struct JsonValue<std::vector<T>> : JsonSequence<std::vector<T>> {
};
template <class T> struct JsonValue<std::deque<T>> : JsonSequence<std::deque<T>> {
};

// Records: object form or array form, by the record's field table.
template <JsonRecord R> struct JsonValue<R> {
    static std::expected<R, JsonReadError> read(const JsonNode& node)
    {
        const JsonRecordSpec<R>& spec = json_spec(static_cast<const R*>(nullptr));
        R record {};
        if (node.type == JsonNode::Type::Object)
            return read_object(spec, node, std::move(record));
        if (node.type == JsonNode::Type::Array)
            return read_array(spec, node, std::move(record));
        return std::unexpected(invalid_type(node, fmt::format("struct {}", spec.name)));
    }

    static nlohmann::ordered_json write(const R& record)
    {
        const JsonRecordSpec<R>& spec = json_spec(static_cast<const R*>(nullptr));
        auto out = nlohmann::ordered_json::object();
        for (const auto& field : spec.fields) {
            nlohmann::ordered_json value;
            if (field.write(record, value))
                out[std::string(field.key)] = std::move(value);
        }
        return out;
    }

private:
    // Reads one field's value, refusing (or cutting) a text longer than the field allows.
    static std::expected<void, JsonReadError> read_field(
        const JsonField<R>& field, const JsonNode& node, R& record)
    {
        if (field.max_chars != 0 && node.type == JsonNode::Type::String) {
            const std::size_t chars = count_chars(node.string);
            if (chars > field.max_chars && field.cut_longer) {
                JsonNode cut = node;
                cut.string = take_chars(node.string, field.max_chars);
                return field.read(cut, record);
            }
            if (chars > field.max_chars)
                return std::unexpected(JsonReadError {
                    fmt::format("invalid length {}, expected a string of at most {} characters", chars,
                        field.max_chars),
                    node.offset});
        }
        return field.read(node, record);
    }

    static std::expected<R, JsonReadError> read_object(
        const JsonRecordSpec<R>& spec, const JsonNode& node, R record)
    {
        std::vector<bool> seen(spec.fields.size(), false);
        for (std::size_t m = 0; m < node.members.size(); ++m) {
            const auto& [key, value] = node.members[m];
            for (std::size_t f = 0; f < spec.fields.size(); ++f) {
                if (spec.fields[f].key != key)
                    continue;
                if (seen[f]) {
                    std::size_t at = m < node.key_offsets.size() ? node.key_offsets[m] : no_position;
                    return std::unexpected(JsonReadError {fmt::format("duplicate field `{}`", key), at});
                }
                seen[f] = true;
                if (auto done = read_field(spec.fields[f], value, record); !done)
                    return std::unexpected(done.error());
                break;
            }
        }
        for (std::size_t f = 0; f < spec.fields.size(); ++f) {
            if (seen[f])
                continue;
            const auto& field = spec.fields[f];
            if (field.missing == Missing::Refused)
                return std::unexpected(
                    JsonReadError {fmt::format("missing field `{}`", field.key), node.offset});
            field.set_default(record);
        }
        return record;
    }

    static std::expected<R, JsonReadError> read_array(
        const JsonRecordSpec<R>& spec, const JsonNode& node, R record)
    {
        for (std::size_t f = 0; f < spec.fields.size(); ++f) {
            const auto& field = spec.fields[f];
            if (f < node.items.size()) {
                if (auto done = read_field(field, node.items[f], record); !done)
                    return std::unexpected(done.error());
                continue;
            }
            if (field.missing != Missing::Defaulted)
                return std::unexpected(
                    JsonReadError {fmt::format("invalid length {}, expected struct {} with {} elements", f,
                                       spec.name, spec.fields.size()),
                        node.offset});
            field.set_default(record);
        }
        if (node.items.size() > spec.fields.size())
            return std::unexpected(
                JsonReadError {"trailing characters", node.items[spec.fields.size()].offset});
        return record;
    }
};

// Field table entries. `member` is the record's field; the mapping comes from its C++ type.
struct RequiredField { };
struct OptionalField { };
template <class T> struct DefaultedField {
    T value;
};
inline constexpr RequiredField required {};
inline constexpr OptionalField optional_field {};
template <class T> DefaultedField<T> defaulted(T value)
{
    return {std::move(value)};
}

namespace json_detail {
template <class R, class T> JsonField<R> base_field(std::string_view key, T R::*member)
{
    JsonField<R> field;
    field.key = key;
    field.read = [member](const JsonNode& node, R& record) -> std::expected<void, JsonReadError> {
        auto value = JsonValue<T>::read(node);
        if (!value)
            return std::unexpected(value.error());
        record.*member = std::move(*value);
        return {};
    };
    field.set_default = [](R&) {};
    field.write = [member](const R& record, nlohmann::ordered_json& out) {
        out = JsonValue<T>::write(record.*member);
        return true;
    };
    return field;
}
} // namespace json_detail

template <class R, class T> JsonField<R> field(std::string_view key, T R::*member, RequiredField)
{
    return json_detail::base_field(key, member);
}

template <class R, class T>
JsonField<R> field(
    std::string_view key, std::optional<T> R::*member, OptionalField, AbsentAs absent_as = AbsentAs::Null)
{
    auto out = json_detail::base_field(key, member);
    out.missing = Missing::Absent;
    out.absent_as = absent_as;
    out.set_default = [member](R& record) { record.*member = std::nullopt; };
    if (absent_as == AbsentAs::Omitted)
        out.write = [member](const R& record, nlohmann::ordered_json& json) {
            if (!(record.*member))
                return false;
            json = JsonValue<T>::write(*(record.*member));
            return true;
        };
    return out;
}

template <class R, class T, class D>
JsonField<R> field(
    std::string_view key, T R::*member, DefaultedField<D> fallback, AbsentAs absent_as = AbsentAs::Null)
{
    auto out = json_detail::base_field(key, member);
    out.missing = Missing::Defaulted;
    out.absent_as = absent_as;
    out.set_default = [member, value = T(fallback.value)](R& record) { record.*member = value; };
    if constexpr (requires(const T& v) {
                      v.has_value();
                      *v;
                  }) {
        if (absent_as == AbsentAs::Omitted)
            out.write = [member](const R& record, nlohmann::ordered_json& json) {
                if (!(record.*member))
                    return false;
                json = JsonValue<typename T::value_type>::write(*(record.*member));
                return true;
            };
    }
    return out;
}

// Reads a value of type T (a record, a list of records, ...) from JSON text by the strict rules.
template <class T> std::expected<T, std::string> read_json(std::string_view text)
{
    auto tree = parse_json_text(text);
    if (!tree)
        return std::unexpected(tree.error());
    auto value = JsonValue<T>::read(*tree);
    if (!value)
        return std::unexpected(value.error().message + json_position_suffix(text, value.error().offset));
    return std::move(*value);
}

// Reads a value of type T from generic JSON (no positions in messages; repeated keys cannot occur).
template <class T> std::expected<T, std::string> read_json_value(const nlohmann::json& value)
{
    auto read = JsonValue<T>::read(json_node_from(value));
    if (!read)
        return std::unexpected(read.error().message);
    return std::move(*read);
}

template <class T> nlohmann::ordered_json to_json(const T& value)
{
    return JsonValue<T>::write(value);
}

enum class JsonLayout {
    Compact, // no white space between tokens
    Pretty // two blanks of indent per level, one member per line
};

// Writes JSON text in UTF-8, escaping only the quotation mark, the backslash and control characters, with
// no final line break. Objects keep their order (records: declaration order).
std::string write_json(const nlohmann::ordered_json& value, JsonLayout layout);
// Compact, with object keys in byte-wise sorted order (cloud bodies and command results).
std::string write_sorted_json(const nlohmann::json& value);

} // namespace kestrimond
