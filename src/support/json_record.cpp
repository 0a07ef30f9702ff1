#include "support/json_record.hpp"

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

namespace kestrimond {

namespace {

// An input iterator that counts how far nlohmann's lexer has read, so that the events of the SAX parser
// can be given a position in the text.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, std::size_t* consumed)
        : at_(at)
        , consumed_(consumed)
    {
    }
    reference operator*() const { return *at_; }
    CountingIterator& operator++()
    {
        ++at_;
        if (consumed_)
            ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

// Builds a JsonNode tree from SAX events, refusing what nlohmann would accept silently.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    TreeBuilder(const std::size_t* consumed, std::size_t max_depth)
        : consumed_(consumed)
        , max_depth_(max_depth)
    {
    }

    bool null() { return add(JsonNode {}); }
    bool boolean(bool value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(number_integer_t value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Integer;
        node.integer = value;
        return add(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value)
    {
        JsonNode node;
        node.type = JsonNode::Type::Unsigned;
        node.unsigned_integer = value;
        return add(std::move(node));
    }
    bool number_float(number_float_t value, const string_t&)
    {
        JsonNode node;
        node.type = JsonNode::Type::Float;
        node.floating = value;
        return add(std::move(node));
    }
    bool string(string_t& value)
    {
        JsonNode node;
        node.type = JsonNode::Type::String;
        node.string = std::move(value);
        return add(std::move(node));
    }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
    bool key(string_t& value)
    {
        pending_keys_.push_back(std::move(value));
        pending_key_offsets_.push_back(*consumed_);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error)
    {
        if (error_.empty()) {
            error_offset_ = position;
            error_ = root_done_ ? "trailing characters" : syntax_message(error.what());
        }
        return false;
    }

    bool done() const { return root_done_ && error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }
    JsonNode take_root() { return std::move(root_); }

private:
    static std::string syntax_message(std::string what)
    {
        // nlohmann's message reads "[json.exception.parse_error.101] parse error at line 1, column 2:
        // syntax error while parsing value - ..."; keep the part after the position.
        if (auto colon = what.find(": "); colon != std::string::npos)
            what = what.substr(colon + 2);
        return what;
    }

    bool fail(std::string message)
    {
        if (error_.empty()) {
            error_ = std::move(message);
            error_offset_ = *consumed_;
        }
        return false;
    }

    bool open(JsonNode::Type type)
    {
        if (stack_.size() >= max_depth_)
            return fail("recursion limit exceeded");
        JsonNode node;
        node.type = type;
        stack_.push_back(std::move(node));
        return true;
    }

    bool close()
    {
        JsonNode node = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(node));
    }

    bool add(JsonNode node)
    {
        node.offset = *consumed_;
        if (stack_.empty()) {
            root_ = std::move(node);
            root_done_ = true;
            return true;
        }
        JsonNode& parent = stack_.back();
        if (parent.type == JsonNode::Type::Array) {
            parent.items.push_back(std::move(node));
        } else {
            parent.members.emplace_back(std::move(pending_keys_.back()), std::move(node));
            parent.key_offsets.push_back(pending_key_offsets_.back());
            pending_keys_.pop_back();
            pending_key_offsets_.pop_back();
        }
        return true;
    }

    const std::size_t* consumed_;
    std::size_t max_depth_;
    std::vector<JsonNode> stack_;
    std::vector<std::string> pending_keys_;
    std::vector<std::size_t> pending_key_offsets_;
    JsonNode root_;
    bool root_done_ = false;
    std::string error_;
    std::size_t error_offset_ = 0;
};

void clear_positions(JsonNode& node)
{
    node.offset = no_position;
    for (auto& item : node.items)
        clear_positions(item);
    for (auto& [key, value] : node.members)
        clear_positions(value);
    node.key_offsets.assign(node.members.size(), no_position);
}

JsonNode node_from(const nlohmann::json& value)
{
    JsonNode node;
    node.offset = no_position;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        break;
    case nlohmann::json::value_t::boolean:
        node.type = JsonNode::Type::Boolean;
        node.boolean = value.get<bool>();
        break;
    case nlohmann::json::value_t::number_integer:
        node.type = JsonNode::Type::Integer;
        node.integer = value.get<std::int64_t>();
        break;
    case nlohmann::json::value_t::number_unsigned:
        node.type = JsonNode::Type::Unsigned;
        node.unsigned_integer = value.get<std::uint64_t>();
        break;
    case nlohmann::json::value_t::number_float:
        node.type = JsonNode::Type::Float;
        node.floating = value.get<double>();
        break;
    case nlohmann::json::value_t::string:
        node.type = JsonNode::Type::String;
        node.string = value.get<std::string>();
        break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
        node.type = JsonNode::Type::Array;
        for (const auto& item : value)
            node.items.push_back(node_from(item));
        break;
    case nlohmann::json::value_t::object:
        node.type = JsonNode::Type::Object;
        for (const auto& [key, item] : value.items()) {
            node.members.emplace_back(key, node_from(item));
            node.key_offsets.push_back(no_position);
        }
        break;
    }
    return node;
}

} // namespace

std::expected<JsonNode, std::string> parse_json_text(std::string_view text, std::size_t max_depth)
{
    // nlohmann skips a UTF-8 byte-order mark by itself; a record file that begins with one is refused.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("expected value" + json_position_suffix(text, 0));
    std::size_t consumed = 0;
    TreeBuilder builder(&consumed, max_depth);
    CountingIterator first(text.data(), &consumed);
    CountingIterator last(text.data() + text.size(), nullptr);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(
            first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    if (!ok || !builder.done()) {
        std::string message
            = builder.error().empty() ? std::string("EOF while parsing a value") : builder.error();
        return std::unexpected(message + json_position_suffix(text, builder.error_offset()));
    }
    // nlohmann's lexer takes a zero byte for the end of the input, so a value followed by one (a torn write
    // padded with zeros, say) reads as complete. A zero byte inside or before the value has already failed
    // above; one after it is trailing content like any other byte.
    if (auto zero = text.find('\0'); zero != std::string_view::npos)
        return std::unexpected("trailing characters" + json_position_suffix(text, zero + 1));
    return builder.take_root();
}

JsonNode json_node_from(const nlohmann::json& value)
{
    JsonNode node = node_from(value);
    clear_positions(node);
    return node;
}

nlohmann::json json_from_node(const JsonNode& node)
{
    switch (node.type) {
    case JsonNode::Type::Null:
        return nullptr;
    case JsonNode::Type::Boolean:
        return node.boolean;
    case JsonNode::Type::Integer:
        return node.integer;
    case JsonNode::Type::Unsigned:
        return node.unsigned_integer;
    case JsonNode::Type::Float:
        return node.floating;
    case JsonNode::Type::String:
        return node.string;
    case JsonNode::Type::Array: {
        auto out = nlohmann::json::array();
        for (const auto& item : node.items)
            out.push_back(json_from_node(item));
        return out;
    }
    case JsonNode::Type::Object: {
        // Generic JSON keeps the last value of a key given twice.
        auto out = nlohmann::json::object();
        for (const auto& [key, value] : node.members)
            out[key] = json_from_node(value);
        return out;
    }
    }
    return nullptr;
}

nlohmann::ordered_json ordered_json_from_node(const JsonNode& node)
{
    switch (node.type) {
    case JsonNode::Type::Array: {
        auto out = nlohmann::ordered_json::array();
        for (const auto& item : node.items)
            out.push_back(ordered_json_from_node(item));
        return out;
    }
    case JsonNode::Type::Object: {
        // A key given twice keeps its first place and its last value, as generic JSON does.
        auto out = nlohmann::ordered_json::object();
        for (const auto& [key, value] : node.members)
            out[key] = ordered_json_from_node(value);
        return out;
    }
    default:
        return nlohmann::ordered_json(json_from_node(node));
    }
}

std::string json_position_suffix(std::string_view text, std::size_t offset)
{
    if (offset == no_position)
        return {};
    if (offset > text.size())
        offset = text.size();
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    if (offset == 0)
        column = 1;
    return fmt::format(" at line {} column {}", line, column);
}

std::size_t count_chars(std::string_view text)
{
    std::size_t chars = 0;
    for (char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++chars;
    return chars;
}

std::string describe_unexpected(const JsonNode& node)
{
    switch (node.type) {
    case JsonNode::Type::Null:
        return "null";
    case JsonNode::Type::Boolean:
        return fmt::format("boolean `{}`", node.boolean);
    case JsonNode::Type::Integer:
        return fmt::format("integer `{}`", node.integer);
    case JsonNode::Type::Unsigned:
        return fmt::format("integer `{}`", node.unsigned_integer);
    case JsonNode::Type::Float:
        return fmt::format("floating point `{}`", node.floating);
    case JsonNode::Type::String:
        return fmt::format("string {}",
            nlohmann::json(node.string).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case JsonNode::Type::Array:
        return "sequence";
    case JsonNode::Type::Object:
        return "map";
    }
    return "value";
}

std::string write_json(const nlohmann::ordered_json& value, JsonLayout layout)
{
    const int indent = layout == JsonLayout::Pretty ? 2 : -1;
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_sorted_json(const nlohmann::json& value)
{
    // nlohmann::json keeps its objects in a std::map of std::string, which orders keys byte for byte.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace kestrimond
