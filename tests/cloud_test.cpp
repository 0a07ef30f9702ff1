/*
 * Exercises the cloud request layer against a local FakeCloud. post_cloud sends one JSON POST per
 * call and returns either the HTTP answer or an error text. call_cloud also decodes an accepted
 * body into a record through its JsonRecordSpec, and answer_text cuts a refused body down for
 * messages. The CloudCalls fixture starts a fake server and points the cloud base at it, so each
 * test scripts an answer for a path, calls through a fresh client from build_http_client, and then
 * inspects what the fake recorded.
 */
#include "cloud.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/scoped_setting.hpp"

namespace kestrimond {
namespace {

using testing::FakeCloud;
using testing::ScopedSetting;
using testing::ScriptedAnswer;

// A small answer record of the kind every call reads.
struct SampleAnswer {
    bool success = false;
    std::optional<std::string> error;
};

// call_cloud<SampleAnswer> finds this through the pointer argument, which only selects the
// overload; the spec is built once, on first use. Because success is marked required, a body
// without it, or with a non-boolean value, fails to decode in the test below.
const JsonRecordSpec<SampleAnswer>& json_spec(const SampleAnswer*)
{
    static const JsonRecordSpec<SampleAnswer> spec {
        "SampleAnswer",
        {field("success", &SampleAnswer::success, required),
            field("error", &SampleAnswer::error, optional_field)},
    };
    return spec;
}

class CloudCalls : public ::testing::Test {
protected:
    FakeCloud cloud;
    // This is built from the fake's address after cloud exists, since members initialise in
    // declaration order. The setting is handed the getter and the setter, so each test's calls go
    // to this fake.
    ScopedSetting<std::string> base_override {cloud_base, set_cloud_base, cloud.base_url()};
};

TEST_F(CloudCalls, BodyIsCompactSortedAndCarriesBothCredentials)
{
    cloud.answer("/registerAgent", {.status = 200, .body = "{}"});
    // A missing token still appears in the body, as a JSON null, as the expected text below shows.
    auto body = credentials_body("win_1", std::nullopt);
    body["platform"] = "windows";
    body["hostname"] = "pc";
    body["osVersion"] = "windows";
    auto client = build_http_client();
    ASSERT_TRUE(post_cloud(client.get(), CloudCall::register_agent, body));
    auto sent = cloud.requests("/registerAgent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // Keys come out in alphabetical order with no spaces, whatever order they were set in above.
    EXPECT_EQ(sent[0].body,
        R"({"agentToken":null,"deviceId":"win_1","hostname":"pc","osVersion":"windows","platform":"windows"})");
    EXPECT_EQ(sent[0].headers.find("content-type")->second, "application/json");
    // Credentials travel only in the body; no authorization header is added.
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
}

TEST_F(CloudCalls, TokenTravelsInTheBodyOnly)
{
    cloud.answer("/checkPairing", {.status = 200, .body = "{}"});
    auto client = build_http_client();
    ASSERT_TRUE(
        post_cloud(client.get(), CloudCall::check_pairing, credentials_body("win_1", "secret-token")));
    auto sent = cloud.requests("/checkPairing").at(0);
    EXPECT_EQ(sent.body, R"({"agentToken":"secret-token","deviceId":"win_1"})");
    // Every header value is searched, so the token may not leak into any header under any name.
    for (const auto& [name, value] : sent.headers)
        EXPECT_EQ(value.find("secret-token"), std::string::npos) << name;
}

TEST_F(CloudCalls, RefusedStatusTexts)
{
    struct Case {
        ScriptedAnswer answer;
        std::string text;
    };
    // Each refused answer yields the call's prefix, the code with its reason, then the body. An
    // unlisted code such as 599 shows as unknown, an invalid byte becomes a replacement character,
    // a body the fake cuts short leaves nothing after the colon, and a 302 is reported as a
    // refusal rather than followed.
    const std::vector<Case> cases {
        {{.status = 409, .body = "still paired"}, "Check pairing failed (409 Conflict): still paired"},
        {{.status = 599, .body = ""}, "Check pairing failed (599 <unknown status code>): "},
        {{.status = 500, .body = "bad \xff byte"},
            "Check pairing failed (500 Internal Server Error): bad \xEF\xBF\xBD byte"},
        {{.status = 503, .body = std::string(5000, 'x'), .cut_body = true},
            "Check pairing failed (503 Service Unavailable): "},
        {{.status = 302, .body = "moved"}, "Check pairing failed (302 Found): moved"},
    };
    auto client = build_http_client();
    for (const auto& c : cases) {
        cloud.answer("/checkPairing", c.answer);
        auto answer = post_cloud(client.get(), CloudCall::check_pairing, credentials_body("d", std::nullopt));
        // The streamed status is evaluated only when the assertion fails, that is when answer
        // holds a value, so the dereference is never reached on an error.
        ASSERT_FALSE(answer) << answer->status;
        EXPECT_EQ(answer.error(), c.text);
    }
}

TEST_F(CloudCalls, EachCallClassifiesARefusedStatusByItsOwnRow)
{
    struct Case {
        CloudCall call;
        int status;
        std::string body;
        // Empty: the answer is handed back to the caller.
        std::string error;
    };
    // Each call has its own wording and its own statuses that are passed back as answers: 409 for
    // registration, 500 for disconnect and 429 for the child message. The last row expects the
    // surrounding spaces dropped and the 300 characters cut to 200, with no ellipsis.
    const std::vector<Case> cases {
        {CloudCall::register_agent, 409, "busy", ""},
        {CloudCall::register_agent, 410, "gone", "Registration failed (410 Gone): gone"},
        {CloudCall::report_activity, 500, "oops", "Server returned 500 Internal Server Error: oops"},
        {CloudCall::disconnect, 500, "oops", ""},
        {CloudCall::request_agent_action, 403, "no", "Request action failed (403 Forbidden): no"},
        {CloudCall::check_action_status, 404, "", "Check action failed (404 Not Found): "},
        {CloudCall::cancel_agent_action, 500, "oops", "Server cancel returned: 500 Internal Server Error"},
        {CloudCall::child_message, 429, "{}", ""},
        {CloudCall::child_message, 500, "  " + std::string(300, 'x') + " ",
            "Server returned 500 Internal Server Error: " + std::string(200, 'x')},
    };
    auto client = build_http_client();
    for (const auto& c : cases) {
        const auto path = std::string(cloud_endpoint(c.call).path);
        SCOPED_TRACE(path + " " + std::to_string(c.status));
        cloud.answer(path, {.status = c.status, .body = c.body});
        auto answer = post_cloud(client.get(), c.call, credentials_body("d", std::nullopt));
        // An empty error means the refused status comes back as a successful answer, which must
        // carry the scripted status.
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, c.status);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
        }
    }
}

TEST(AnswerText, IsCutToItsFirstThousandCharactersWithAnEllipsis)
{
    const std::string e_acute = "\xC3\xA9";
    auto repeat = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    struct Case {
        std::string name;
        std::string body;
        std::string text;
    };
    // The cut keeps at most 1,000 characters and adds the ellipsis only when something was
    // dropped, so a body of exactly 1,000 stays unchanged.
    const std::vector<Case> cases {
        {"999", std::string(999, 'a'), std::string(999, 'a')},
        {"exactly 1000", std::string(1000, 'a'), std::string(1000, 'a')},
        {"1001", std::string(1001, 'a'), std::string(1000, 'a') + "\u2026"},
        // Characters, not bytes: 1,001 two-byte characters keep 1,000 of them.
        {"two-byte characters", repeat(e_acute, 1001), repeat(e_acute, 1000) + "\u2026"},
        // Each invalid byte is one replacement character.
        {"invalid bytes", std::string(1001, '\xff'), repeat("\xEF\xBF\xBD", 1000) + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_text(HttpResponse {500, c.body}), c.text);
    }
}

TEST_F(CloudCalls, FiveMegabyteErrorBodyGivesAThousandCharactersAndAnEllipsis)
{
    cloud.answer("/registerAgent",
        {.status = 500, .generated = testing::GeneratedBody {.size = 5'000'000, .pattern = "err\xC3\xB6r "}});
    auto client = build_http_client();

    auto answer = post_cloud(client.get(), CloudCall::register_agent, credentials_body("d", std::nullopt));

    ASSERT_FALSE(answer);
    const std::string prefix = "Registration failed (500 Internal Server Error): ";
    const std::string text = answer.error();
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text.substr(0, 200);
    const std::string cut = text.substr(prefix.size());
    // The ellipsis takes three bytes in UTF-8, so the size check comes before taking the last
    // three bytes.
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
    const std::string kept = cut.substr(0, cut.size() - 3);
    // Six characters in seven bytes: 1,000 characters are 166 repetitions of the pattern and "errö".
    std::string expected;
    for (int i = 0; i < 166; ++i)
        expected += "err\xC3\xB6r ";
    expected += "err\xC3\xB6";
    EXPECT_EQ(kept, expected);
}

TEST_F(CloudCalls, OversizedAcceptedAnswerIsATransportFailure)
{
    // A 2xx answer over 1 MiB is refused as a transport failure rather than decoded; here it is a
    // 10,000,000-byte JSON array.
    cloud.answer("/checkPairing",
        {.generated
            = testing::GeneratedBody {.size = 10'000'000, .prefix = R"({"paired":[)", .pattern = "0,"}});
    auto client = build_http_client();

    auto answer = post_cloud(client.get(), CloudCall::check_pairing, credentials_body("d", std::nullopt));

    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_EQ(answer.error(), "HTTP error: answer larger than 1 MiB");
}

TEST_F(CloudCalls, AcceptedAnswersAreReadAsTheRecordOrGiveTheClientsDescription)
{
    auto client = build_http_client();
    // A 201 counts as accepted, and an unknown extra field such as "more" is ignored when
    // decoding.
    cloud.answer("/checkPairing", {.status = 201, .body = R"({"success":true,"error":null,"more":[1]})"});
    auto record = call_cloud<SampleAnswer>(
        client.get(), CloudCall::check_pairing, credentials_body("d", std::nullopt));
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->success);

    // Invalid JSON, a missing required field, an empty body and a wrong type all give the same
    // decode message.
    for (std::string body : {"not json", R"({"error":"x"})", "", R"({"success":"yes"})"}) {
        cloud.answer("/requestAgentAction", {.status = 200, .body = body});
        auto refused = call_cloud<SampleAnswer>(
            client.get(), CloudCall::request_agent_action, credentials_body("d", std::nullopt));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Failed to parse response: " + std::string(undecodable_body)) << body;
    }
}

TEST_F(CloudCalls, TransportFailureIsTheClientsDescription)
{
    // A fake that is started and then stopped leaves an address where nothing listens, so the
    // connection itself fails.
    FakeCloud gone;
    std::string base = gone.base_url();
    gone.stop();
    set_cloud_base(base);
    auto client = build_http_client();
    auto answer = post_cloud(client.get(), CloudCall::check_pairing, credentials_body("d", std::nullopt));
    ASSERT_FALSE(answer);
    // The transport error keeps its prefix, adds some description and stays on one line.
    EXPECT_TRUE(answer.error().starts_with("HTTP error: ")) << answer.error();
    EXPECT_GT(answer.error().size(), std::string_view("HTTP error: ").size());
    EXPECT_EQ(answer.error().find('\n'), std::string::npos);
}

TEST_F(CloudCalls, OneAttemptPerCall)
{
    cloud.answer("/requestAgentAction", {.status = 500, .body = "oops"});
    auto client = build_http_client();
    (void)post_cloud(client.get(), CloudCall::request_agent_action, credentials_body("d", std::nullopt));
    // A refused status is not retried: exactly one request reaches the fake.
    EXPECT_EQ(cloud.request_count("/requestAgentAction"), 1u);
}

} // namespace
} // namespace kestrimond
