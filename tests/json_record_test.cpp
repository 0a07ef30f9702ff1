#include "support/json_record.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace kestrimond {
namespace {

struct Probe {
    std::string id;
    std::optional<std::uint64_t> idle;
    std::optional<std::int32_t> offset;
    std::optional<double> minutes;
    std::optional<std::string> note;
    std::deque<std::string> tags;
};

const JsonRecordSpec<Probe>& json_spec(const Probe*)
{
    static const JsonRecordSpec<Probe> spec {
        "Probe",
        {
            field("id", &Probe::id, required),
            field("idle", &Probe::idle, optional_field),
            field("offset", &Probe::offset, optional_field),
            field("minutes", &Probe::minutes, defaulted(std::optional<double> {}), AbsentAs::Omitted),
            field("note", &Probe::note, defaulted(std::optional<std::string> {}), AbsentAs::Omitted),
            field("tags", &Probe::tags, defaulted(std::deque<std::string> {})),
        },
    };
    return spec;
}

struct Case {
    std::string text;
    std::string refusal; // empty: accepted
};

// Reads each case's text as T: accepted, or refused with a message that contains the case's refusal.
template <class T> void expect_reads(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        auto read = read_json<T>(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(read) << c.text << " -> " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.refusal), std::string::npos) << c.text << " -> " << read.error();
        }
    }
}

TEST(JsonRecordRead, NumbersAreReadByTheirExactKind)
{
    const std::vector<Case> cases {
        {R"({"id":"a","idle":18446744073709551615})", ""},
        {R"({"id":"a","idle":18446744073709551616})", "invalid type: floating point"},
        {R"({"id":"a","idle":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":"a","idle":1.0})", "invalid type: floating point `1`, expected u64"},
        {R"({"id":"a","idle":1e2})", "expected u64"},
        {R"({"id":"a","offset":-2147483648})", ""},
        {R"({"id":"a","offset":2147483647})", ""},
        {R"({"id":"a","offset":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":"a","offset":-2147483649})", "expected i32"},
        {R"({"id":"a","offset":"5"})", "invalid type: string \"5\", expected i32"},
        {R"({"id":"a","minutes":30})", ""},
        {R"({"id":"a","minutes":1.5e3})", ""},
        {R"({"id":"a","minutes":true})", "invalid type: boolean `true`, expected f64"},
        {R"({"id":"a","tags":["x",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"a","tags":{}})", "invalid type: map, expected a sequence"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {R"(["a",null,null])", ""},
        {R"(["a",null])", "invalid length 2, expected struct Probe with 6 elements"},
        {R"(["a",null,null,1,"n",[],7])", "trailing characters"},
        {"[\"a\",null,null]\n\n  x", "trailing characters at line 3 column 3"},
        {R"(17)", "invalid type: integer `17`, expected struct Probe"},
        {R"({"id":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}", ""},
        {R"({"id":"a","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
            "recursion limit exceeded"},
        {"{\"id\":\"a\"}\x0c", "trailing characters"},
        {"{\"id\":\"\xc3\x28\"}", "line 1"},
    };
    expect_reads<Probe>(cases);
}

TEST(JsonRecordRead, NothingButJsonWhiteSpaceFollowsTheValue)
{
    using namespace std::string_literals;
    const std::string record = R"({"id":"a"})";
    const std::vector<Case> cases {
        {record + " \t\r\n", ""},
        // A zero byte after the value: a torn write padded with zeros is not a good record.
        {record + "\0junk"s, "trailing characters at line 1 column 11"},
        {record + "\0"s, "trailing characters at line 1 column 11"},
        {record + "\n  \0"s, "trailing characters at line 2 column 3"},
        {R"(["a",null,null])" + "\0"s, "trailing characters at line 1 column 16"},
        // Other bytes that are white space elsewhere but not in JSON.
        {record + "\v", "trailing characters at line 1 column 11"},
        {record + "\xc2\xa0", "trailing characters at line 1 column 11"},
        // A zero byte before or inside the value is a syntax error.
        {"\0"s + record, "syntax error"},
        {"{\"id\":\0\"a\"}"s, "syntax error"},
        {"{\"id\"\0:\"a\"}"s, "syntax error"},
        {"{\"id\":\"a\0\"}"s, "control character U+0000 (NUL) must be escaped"},
        {"[\"a\",null\0,null]"s, "syntax error"},
        {"\0"s, "syntax error"},
    };
    expect_reads<Probe>(cases);
    // Every reader goes through the same parser, lists as well as records.
    auto list = read_json<std::deque<std::string>>("[]\0junk"s);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "trailing characters at line 1 column 3");
}

struct Bounded {
    std::string code;
    std::optional<std::string> name;
};

const JsonRecordSpec<Bounded>& json_spec(const Bounded*)
{
    static const JsonRecordSpec<Bounded> spec {
        "Bounded",
        {
            field("code", &Bounded::code, required).at_most_chars(4),
            field("name", &Bounded::name, optional_field).at_most_chars(3),
        },
    };
    return spec;
}

TEST(JsonRecordRead, TextLongerThanItsFieldAllowsRefusesTheRecord)
{
    const std::vector<Case> cases {
        {R"({"code":"abcd"})", ""},
        {R"({"code":"abcde"})",
            "invalid length 5, expected a string of at most 4 characters at line 1 column 15"},
        {R"({"code":"","name":null})", ""},
        {R"({"code":"a","name":"xyz"})", ""},
        {R"({"code":"a","name":"wxyz"})", "invalid length 4, expected a string of at most 3 characters"},
        // Characters are Unicode scalar values, not bytes, whether written as they are or escaped.
        {"{\"code\":\"\xc3\xa9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", ""},
        {"{\"code\":\"\xc3\xa9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80!\"}", "invalid length 5"},
        {R"({"code":"\u00e9\ud83d\ude00\u20ac\n"})", ""},
        {R"({"code":"\u00e9\ud83d\ude00\u20ac\n."})", "invalid length 5"},
        // The array form is bounded the same way; an unknown key is not.
        {R"(["abcde"])", "invalid length 5"},
        {R"(["abcd","xyz"])", ""},
        {R"({"code":"a","other":"a very long text that no field bounds"})", ""},
    };
    expect_reads<Bounded>(cases);
    // Generic JSON (no positions) keeps the bound.
    EXPECT_FALSE(read_json_value<Bounded>(nlohmann::json {{"code", "abcde"}}));
    // The bound is a reading rule only: a longer value in memory is written whole.
    EXPECT_EQ(write_json(to_json(Bounded {"abcdef", std::nullopt}), JsonLayout::Compact),
        R"({"code":"abcdef","name":null})");
}

struct Shown {
    std::optional<std::string> name;
};

const JsonRecordSpec<Shown>& json_spec(const Shown*)
{
    static const JsonRecordSpec<Shown> spec {
        "Shown", {field("name", &Shown::name, optional_field).cut_to_chars(3)}};
    return spec;
}

TEST(JsonRecordRead, TextLongerThanACuttingFieldAllowsIsCutToItsFirstCharacters)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        {R"({"name":"abc"})", "abc"},
        {R"({"name":"abcdef"})", "abc"},
        {R"({"name":null})", std::nullopt},
        // Characters, not bytes: a cut never splits one.
        {"{\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9\"}",
            "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {R"(["wxyz"])", "wxy"},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        auto read = read_json<Shown>(text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->name, name);
    }
    // The cut applies only to texts: another type is still refused.
    EXPECT_FALSE(read_json<Shown>(R"({"name":5})"));
}

TEST(JsonRecordRead, PositionsPointAtTheOffendingValue)
{
    auto read = read_json<Probe>("{\n  \"id\": \"a\",\n  \"idle\": \"x\"\n}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid type: string \"x\", expected u64 at line 3 column 13");
}

TEST(JsonRecordRead, GenericJsonUsesTheSameRules)
{
    auto ok = read_json_value<Probe>(nlohmann::json::parse(R"({"id":"a","minutes":30,"tags":["t"]})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->minutes, 30.0);
    auto refused = read_json_value<Probe>(nlohmann::json::parse(R"({"idle":1})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "missing field `id`");
}

TEST(JsonRecordWrite, RecordsKeepDeclarationOrderAndOmitWhatIsMarkedSo)
{
    Probe probe;
    probe.id = "a\"\\\n\x1f/é";
    probe.minutes = 30;
    probe.tags = {"x"};
    EXPECT_EQ(write_json(to_json(probe), JsonLayout::Compact),
        "{\"id\":\"a\\\"\\\\\\n\\u001f/é\",\"idle\":null,\"offset\":null,\"minutes\":30.0,\"tags\":[\"x\"]}");
    EXPECT_EQ(write_json(to_json(std::vector<Probe> {}), JsonLayout::Pretty), "[]");
    EXPECT_EQ(write_json(to_json(std::vector<Probe> {Probe {.id = "b"}}), JsonLayout::Pretty),
        "[\n  {\n    \"id\": \"b\",\n    \"idle\": null,\n    \"offset\": null,\n    \"tags\": []\n  }\n]");
}

TEST(JsonRecordWrite, SortedWriterOrdersKeysByteWise)
{
    nlohmann::json body
        = {{"type", "t"}, {"agentToken", nullptr}, {"deviceId", "d"}, {"Zed", 1}, {"tzOffset", -210}};
    EXPECT_EQ(
        write_sorted_json(body), R"({"Zed":1,"agentToken":null,"deviceId":"d","type":"t","tzOffset":-210})");
}

} // namespace
} // namespace kestrimond
