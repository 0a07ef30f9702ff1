#include "platform/window_channel.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrimond {
namespace {

using Json = nlohmann::ordered_json;

// A message as its JSON text (without the length), so that comparisons read well.
std::string text_of(const WindowMessage& message)
{
    return encode_window_message(message).substr(4);
}

std::string frame(std::string_view text)
{
    std::string out;
    const auto size = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    return out + std::string(text);
}

TEST(WindowChannel, EveryKindOfMessageComesBackAsItWasSent)
{
    const std::vector<WindowMessage> messages {
        CommandCall {7, "send_child_message", {{"noticeId", "n-1"}}},
        CommandAnswer {7, Json {{"status", "sent"}, {"retryAfterSec", nullptr}}},
        CommandAnswer {8, std::unexpected(std::string("Device is still paired."))},
        CommandAnswer {9, Json(nullptr)},
        PageEvent {"action-pending", Json {{"actionId", "a-1"}, {"actionType", "pause"}}},
        PageEvent {"pairing-code", Json("482913")},
        WindowOperation {WindowOperation::Kind::show},
        WindowOperation {WindowOperation::Kind::show, WindowGeometry {10, 20, 400, 700}},
        WindowOperation {WindowOperation::Kind::hide},
        WindowOperation {WindowOperation::Kind::unminimize},
        WindowOperation {WindowOperation::Kind::focus},
        WindowOperation {.operation = WindowOperation::Kind::focus, .activation_token = "host-42_TIME1234"},
        WindowShown {true, WindowGeometry {-20, 40, 400, 700}},
        WindowShown {false, std::nullopt},
        CloseRequested {},
    };
    std::string stream;
    for (const auto& message : messages)
        stream += encode_window_message(message);

    WindowMessageReader reader;
    // One byte at a time: a message is only read once all of it has arrived.
    std::vector<std::string> read;
    for (char byte : stream) {
        reader.feed(std::string_view(&byte, 1));
        while (auto next = reader.next()) {
            ASSERT_TRUE(*next) << next->error();
            read.push_back(text_of(**next));
        }
    }
    ASSERT_EQ(read.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(read[i], text_of(messages[i]));
    // Payload keys keep their order: the page sees an event exactly as the engine built it.
    EXPECT_EQ(text_of(messages[4]),
        R"({"kind":"event","event":"action-pending","payload":{"actionId":"a-1","actionType":"pause"}})");
}

TEST(WindowChannel, BytesThatAreNotAMessageStopTheReader)
{
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::string too_long = "\x7f\xff\xff\xff{}";
    const std::vector<Case> cases {
        {"not JSON", frame("{\"kind\":")},
        {"not an object", frame("[1,2]")},
        {"unknown kind", frame(R"({"kind":"exec","command":"rm"})")},
        {"call without id", frame(R"({"kind":"call","command":"get_status"})")},
        {"call with a negative id", frame(R"({"kind":"call","id":-1,"command":"get_status"})")},
        {"answer without value or error", frame(R"({"kind":"answer","id":1})")},
        {"unknown window operation", frame(R"({"kind":"window","operation":"maximize"})")},
        {"geometry out of range",
            frame(R"({"kind":"shown","visible":true,"geometry":{"x":1e12,"y":0,"width":1,"height":1}})")},
        {"geometry beyond any screen",
            frame(R"({"kind":"shown","visible":true,"geometry":{"x":0,"y":0,"width":2000000,"height":1}})")},
        {"place beyond any screen",
            frame(
                R"({"kind":"window","operation":"show","geometry":{"x":-1000001,"y":0,"width":1,"height":1}})")},
        {"announced length beyond the limit", too_long},
    };
    for (const auto& c : cases) {
        WindowMessageReader reader;
        reader.feed(c.bytes);
        reader.feed(encode_window_message(CloseRequested {}));
        auto first = reader.next();
        ASSERT_TRUE(first) << c.name;
        EXPECT_FALSE(*first) << c.name;
        // The valid message after it is not read: the stream is out of step from the first bad message on.
        auto second = reader.next();
        ASSERT_TRUE(second) << c.name;
        EXPECT_FALSE(*second) << c.name;
    }
}

TEST(WindowChannel, AnIncompleteMessageWaitsForTheRest)
{
    const std::string bytes = encode_window_message(PageEvent {"status-update", Json("paired")});
    WindowMessageReader reader;
    reader.feed(std::string_view(bytes).substr(0, 3));
    EXPECT_FALSE(reader.next());
    reader.feed(std::string_view(bytes).substr(3, 10));
    EXPECT_FALSE(reader.next());
    reader.feed(std::string_view(bytes).substr(13));
    auto message = reader.next();
    ASSERT_TRUE(message && *message);
    EXPECT_EQ(std::get<PageEvent>(**message).payload, Json("paired"));
    EXPECT_FALSE(reader.next());
}

// A call whose arguments nest so that the whole message has `levels` levels (its own object is the first).
std::string call_nested(std::size_t levels)
{
    return fmt::format(R"({{"kind":"call","id":1,"command":"get_status","args":{}{}}})",
        std::string(levels - 1, '['), std::string(levels - 1, ']'));
}

// An event whose JSON text is exactly `bytes` long.
std::string event_of_length(std::size_t bytes)
{
    const std::string head = R"({"kind":"event","event":"e","payload":")";
    const std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// The resident reads what its window process sends within these bounds, and the sender checks the same
// bounds before it sends: 64 levels and 1 MiB are read, one level or one byte more is refused, and a call
// nested 10,000 deep (20 KB) is refused without being followed down.
TEST(WindowChannelBounds, NestingAndLengthAreBoundedTheSameForReaderAndSender)
{
    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    const std::vector<Case> cases {
        {"64 levels", call_nested(max_window_message_depth), true},
        {"65 levels", call_nested(max_window_message_depth + 1), false},
        {"10,000 levels", call_nested(10'000), false},
        {"1 MiB", event_of_length(max_window_message_bytes), true},
        {"1 MiB and a byte", event_of_length(max_window_message_bytes + 1), false},
    };
    for (const auto& c : cases) {
        const std::string bytes = frame(c.text);
        WindowMessageReader reader;
        reader.feed(bytes);
        auto message = reader.next();
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->has_value(), c.read) << c.name << ": " << (*message ? "" : message->error());
        EXPECT_EQ(window_message_fits(bytes).has_value(), c.read) << c.name;
    }
}

TEST(WindowChannelBounds, ALongMessageIsRefusedAtItsLengthBeforeItsBytesAreKept)
{
    WindowMessageReader reader;
    reader.feed(frame(event_of_length(max_window_message_bytes + 1)).substr(0, 4));
    auto message = reader.next();
    ASSERT_TRUE(message);
    EXPECT_FALSE(*message);
    EXPECT_EQ(reader.buffered_bytes(), 0u);
}

TEST(WindowChannelBounds, AStreamThatEndsInsideAMessageIsTruncated)
{
    const std::string message = encode_window_message(PageEvent {"status-update", Json("paired")});
    for (std::size_t kept : {std::size_t {1}, std::size_t {4}, message.size() - 1}) {
        WindowMessageReader reader;
        reader.feed(message + message.substr(0, kept));
        ASSERT_TRUE(reader.next());
        EXPECT_FALSE(reader.next()) << kept;
        EXPECT_FALSE(reader.finish()) << kept;
    }
    WindowMessageReader whole;
    whole.feed(message);
    ASSERT_TRUE(whole.next());
    EXPECT_TRUE(whole.finish());
}

// Each message is read by its field table with the strict record rules.
TEST(WindowChannelBounds, MessagesAreReadByTheStrictRecordRules)
{
    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    const std::vector<Case> cases {
        {"a field given twice", R"({"kind":"call","id":1,"id":2,"command":"get_status"})", false},
        {"the kind given twice", R"({"kind":"answer","kind":"call","id":1,"command":"get_status"})", false},
        {"an answer with a value and an error", R"({"kind":"answer","id":1,"value":1,"error":"no"})", false},
        {"an id with a fraction", R"({"kind":"call","id":1.5,"command":"get_status"})", false},
        {"a geometry with a fraction",
            R"({"kind":"shown","visible":true,"geometry":{"x":0.5,"y":0,"width":1,"height":1}})", false},
        {"an unknown key", R"({"kind":"call","id":1,"command":"get_status","later":[1]})", true},
        {"a null geometry", R"({"kind":"window","operation":"show","geometry":null})", true},
        {"a focus of an older agent, without a token", R"({"kind":"window","operation":"focus"})", true},
        {"a token that is not text", R"({"kind":"window","operation":"focus","activation_token":7})", false},
    };
    for (const auto& c : cases) {
        WindowMessageReader reader;
        reader.feed(frame(c.text));
        auto message = reader.next();
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->has_value(), c.read) << c.name << ": " << (*message ? "" : message->error());
    }
    // An answer whose value is null succeeded with null; it is not an answer without a value.
    WindowMessageReader reader;
    reader.feed(frame(R"({"kind":"answer","id":4,"value":null})"));
    auto answer = reader.next();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(std::get<CommandAnswer>(**answer).result, CommandResult(Json(nullptr)));
}

} // namespace
} // namespace kestrimond
