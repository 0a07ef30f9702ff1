#include "cloud.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"

namespace kestrimond {
namespace {

using testing::FakeCloud;
using testing::ScriptedAnswer;

// A small answer record of the kind every call reads.
struct SampleAnswer {
    bool success = false;
    std::optional<std::string> error;
};

const JsonRecordSpec<SampleAnswer>& json_spec(const SampleAnswer*)
{
    static const JsonRecordSpec<SampleAnswer> spec {
        "SampleAnswer",
        {field("success", &SampleAnswer::success, required),
            field("error", &SampleAnswer::error, optional_field)},
    };
    return spec;
}

class CloudCall : public ::testing::Test {
protected:
    void SetUp() override { set_cloud_base(cloud.base_url()); }
    FakeCloud cloud;
};

TEST_F(CloudCall, BodyIsCompactSortedAndCarriesBothCredentials)
{
    cloud.answer("/registerAgent", {.status = 200, .body = "{}"});
    auto body = credentials_body("win_1", std::nullopt);
    body["platform"] = "windows";
    body["hostname"] = "pc";
    body["osVersion"] = "windows";
    auto client = build_http_client();
    ASSERT_TRUE(post_cloud(client.get(), "/registerAgent", body));
    auto sent = cloud.requests("/registerAgent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body,
        R"({"agentToken":null,"deviceId":"win_1","hostname":"pc","osVersion":"windows","platform":"windows"})");
    EXPECT_EQ(sent[0].headers.find("content-type")->second, "application/json");
    EXPECT_EQ(sent[0].headers.count("authorization"), 0u);
}

TEST_F(CloudCall, TokenTravelsInTheBodyOnly)
{
    cloud.answer("/checkPairing", {.status = 200, .body = "{}"});
    auto client = build_http_client();
    ASSERT_TRUE(post_cloud(client.get(), "/checkPairing", credentials_body("win_1", "secret-token")));
    auto sent = cloud.requests("/checkPairing").at(0);
    EXPECT_EQ(sent.body, R"({"agentToken":"secret-token","deviceId":"win_1"})");
    for (const auto& [name, value] : sent.headers)
        EXPECT_EQ(value.find("secret-token"), std::string::npos) << name;
}

TEST_F(CloudCall, RefusedStatusTexts)
{
    struct Case {
        ScriptedAnswer answer;
        std::string text;
    };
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
        auto answer = post_cloud(client.get(), "/checkPairing", credentials_body("d", std::nullopt));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(answer->accepted());
        EXPECT_EQ(refused_text("Check pairing failed", *answer), c.text);
    }
}

TEST_F(CloudCall, AcceptedAnswersAreReadAsTheRecordOrGiveTheClientsDescription)
{
    auto client = build_http_client();
    cloud.answer("/x", {.status = 201, .body = R"({"success":true,"error":null,"more":[1]})"});
    auto answer = post_cloud(client.get(), "/x", credentials_body("d", std::nullopt));
    ASSERT_TRUE(answer && answer->accepted());
    auto record = read_answer<SampleAnswer>(*answer);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->success);

    for (std::string body : {"not json", R"({"error":"x"})", "", R"({"success":"yes"})"}) {
        cloud.answer("/x", {.status = 200, .body = body});
        auto refused
            = read_answer<SampleAnswer>(*post_cloud(client.get(), "/x", credentials_body("d", std::nullopt)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), undecodable_body) << body;
    }
}

TEST_F(CloudCall, TransportFailureIsTheClientsDescription)
{
    FakeCloud gone;
    std::string base = gone.base_url();
    gone.stop();
    set_cloud_base(base);
    auto client = build_http_client();
    auto answer = post_cloud(client.get(), "/checkPairing", credentials_body("d", std::nullopt));
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_EQ(answer.error().find('\n'), std::string::npos);
}

TEST_F(CloudCall, OneAttemptPerCall)
{
    cloud.answer("/requestAgentAction", {.status = 500, .body = "oops"});
    auto client = build_http_client();
    (void)post_cloud(client.get(), "/requestAgentAction", credentials_body("d", std::nullopt));
    EXPECT_EQ(cloud.request_count("/requestAgentAction"), 1u);
}

} // namespace
} // namespace kestrimond
