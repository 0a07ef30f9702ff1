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
    for (const auto& c : cases) {
        auto read = read_json<Probe>(c.text);
        if (c.refusal.empty()) {
            EXPECT_TRUE(read) << c.text << " -> " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.refusal), std::string::npos) << c.text << " -> " << read.error();
        }
    }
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
