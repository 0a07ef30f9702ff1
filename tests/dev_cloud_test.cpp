#include "dev-cloud/dev_cloud.hpp"

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kestrimond::dev_cloud {
namespace {

using nlohmann::json;

// One HTTP result flattened for assertions; a default Reply (status 0, null body) means the
// request got no response at all.
struct Reply {
    int status = 0;
    json body;
    std::string text;
    std::string location;
};

Reply to_reply(const httplib::Result& result)
{
    if (!result)
        return {};
    // Parsing with exceptions off turns a non-JSON body into a discarded value instead of
    // throwing, so HTML pages and binary downloads are read through text.
    Reply reply {result->status, json::parse(result->body, nullptr, false), result->body,
        result->get_header_value("Location")};
    return reply;
}

// The development cloud on a free port, and a client for it.
class DevCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system choose a free port; start returns the chosen port or an error
        // message.
        const auto port = cloud.start(0);
        ASSERT_TRUE(port) << port.error();
        client = std::make_unique<httplib::Client>("127.0.0.1", *port);
    }

    Reply post(const std::string& path, const json& body)
    {
        return to_reply(client->Post(path.c_str(), body.dump(), "application/json"));
    }
    Reply post_form(const std::string& path, const std::string& form)
    {
        return to_reply(client->Post(path.c_str(), form, "application/x-www-form-urlencoded"));
    }
    Reply get(const std::string& path) { return to_reply(client->Get(path.c_str())); }

    // The token defaults to null, as for an agent that has none yet. EXPECT rather than ASSERT
    // lets the caller carry on; a missing pairingCode yields an empty string.
    std::string register_device(const std::string& device_id, const json& token = nullptr)
    {
        const Reply reply = post("/registerAgent",
            {{"agentToken", token}, {"deviceId", device_id}, {"hostname", "kid-pc"}, {"osVersion", "linux"},
                {"platform", "linux"}});
        EXPECT_EQ(reply.status, 200) << reply.text;
        return reply.body.value("pairingCode", "");
    }

    // Registers the device, pairs it through the control interface and returns the token it was issued.
    std::string register_and_pair(const std::string& device_id)
    {
        // The language "de" sent here is what later checkPairing and report replies are expected
        // to echo.
        const Reply paired = post("/_control/pair",
            {{"code", register_device(device_id)}, {"childName", "Alex"}, {"parentName", "Sam"},
                {"parentEmail", "sam@example.com"}, {"language", "de"}});
        EXPECT_EQ(paired.status, 200) << paired.text;
        return paired.body.value("agentToken", "");
    }

    std::string request_action(
        const std::string& device_id, const std::string& token, const std::string& type)
    {
        // Returns the actionId, or an empty string if the reply has none, after expecting success
        // true.
        const Reply reply = post(
            "/requestAgentAction", {{"actionType", type}, {"agentToken", token}, {"deviceId", device_id}});
        EXPECT_EQ(reply.body.value("success", false), true) << reply.text;
        return reply.body.value("actionId", "");
    }

    Reply action_status(const std::string& device_id, const json& token, const std::string& action_id)
    {
        return post(
            "/checkActionStatus", {{"actionId", action_id}, {"agentToken", token}, {"deviceId", device_id}});
    }

    // A complete app_change report where only the token varies, so callers tell accepted from
    // refused by status alone (200 or 401).
    Reply report(const std::string& device_id, const json& token)
    {
        return post("/reportActivity",
            {{"agentToken", token}, {"appName", "Blocks"}, {"deviceId", device_id}, {"idleSec", 0},
                {"platform", "linux"}, {"processName", "blocks"}, {"queued", false}, {"type", "app_change"},
                {"tzOffset", 60}});
    }

    // Looks the device up in a fresh snapshot each call; it returns null when no device has that
    // id.
    json device_state(const std::string& device_id)
    {
        const json state = cloud.state();
        for (const auto& device : state["devices"]) {
            if (device["deviceId"] == device_id)
                return device;
        }
        return nullptr;
    }

    // Declared before client, so the client is destroyed before the cloud it talks to.
    DevCloud cloud;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(DevCloudTest, RegisteredDeviceIsPairedByItsCodeAndItsRequestIsApproved)
{
    const std::string code = register_device("dev_1");
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    EXPECT_EQ(post("/checkPairing", {{"agentToken", nullptr}, {"deviceId", "dev_1"}}).body,
        json({{"isPaired", false}}));

    // Picks a code that cannot equal the issued one, so the 404 shows that an unknown code is
    // refused.
    EXPECT_EQ(post("/_control/pair", {{"code", code == "000000" ? "000001" : "000000"}}).status, 404);
    const Reply paired = post("/_control/pair",
        {{"code", code}, {"childName", "Alex"}, {"parentName", "Sam"}, {"parentEmail", "sam@example.com"},
            {"language", "de"}});
    ASSERT_EQ(paired.status, 200) << paired.text;
    const std::string token = paired.body["agentToken"];
    EXPECT_FALSE(token.empty());

    // The agent has no token until it learns the one issued at pairing.
    const Reply check = post("/checkPairing", {{"agentToken", nullptr}, {"deviceId", "dev_1"}});
    EXPECT_EQ(check.body["isPaired"], true);
    EXPECT_EQ(check.body["agentToken"], token);
    EXPECT_EQ(check.body["childName"], "Alex");
    EXPECT_EQ(check.body["parentName"], "Sam");
    EXPECT_EQ(check.body["parentEmail"], "sam@example.com");
    EXPECT_EQ(check.body["language"], "de");
    EXPECT_TRUE(check.body["parentUserId"].is_string());
    // A code is used once.
    EXPECT_EQ(post("/_control/pair", {{"code", code}}).status, 404);

    const std::string action_id = request_action("dev_1", token, "pause");
    // A fresh cloud numbers its first request "act-1".
    EXPECT_EQ(action_id, "act-1");
    EXPECT_EQ(action_status("dev_1", token, action_id).body,
        json({{"status", "pending"}, {"actionType", "pause"}}));

    EXPECT_EQ(post("/_control/decide", {{"actionId", action_id}, {"decision", "approved"}}).status, 200);
    EXPECT_EQ(action_status("dev_1", token, action_id).body,
        json({{"status", "approved"}, {"actionType", "pause"}}));
    // A decision is final.
    EXPECT_EQ(post("/_control/decide", {{"actionId", action_id}, {"decision", "denied"}}).status, 409);
    EXPECT_EQ(device_state("dev_1")["isPaired"], true);
}

TEST_F(DevCloudTest, AttachedNoticeIsDeliveredWithTheNextAcceptedReportOnly)
{
    const std::string token = register_and_pair("dev_1");
    const Reply attached = post("/_control/notice",
        {{"deviceId", "dev_1"}, {"title", "Time for a break"}, {"body", "An hour of play."},
            {"why", "Daily limit."}, {"todo", "Save\nStand up"}, {"kind", "limit"}, {"gameName", "Blocks"},
            {"minutes", 60}, {"limit", 45.5}});
    ASSERT_EQ(attached.status, 200) << attached.text;
    const std::string notice_id = attached.body["noticeId"];

    // A report the cloud refuses does not take the notice with it.
    EXPECT_EQ(report("dev_1", "tok-stale").status, 401);

    const Reply first = report("dev_1", token);
    ASSERT_EQ(first.status, 200) << first.text;
    EXPECT_EQ(first.body["success"], true);
    EXPECT_EQ(first.body["childName"], "Alex");
    EXPECT_EQ(first.body["language"], "de");
    ASSERT_EQ(first.body["notices"].size(), 1u);
    const json& notice = first.body["notices"][0];
    EXPECT_EQ(notice["id"], notice_id);
    EXPECT_EQ(notice["kind"], "limit");
    EXPECT_EQ(notice["title"], "Time for a break");
    EXPECT_EQ(notice["body"], "An hour of play.");
    EXPECT_EQ(notice["why"], "Daily limit.");
    EXPECT_EQ(notice["todo"], "Save\nStand up");
    EXPECT_EQ(notice["gameName"], "Blocks");
    EXPECT_FALSE(notice.contains("appName"));
    // The comparison is numeric, so it holds whether the integer sent comes back as 60 or as 60.0.
    EXPECT_EQ(notice["minutes"], 60.0);
    EXPECT_EQ(notice["limit"], 45.5);
    EXPECT_TRUE(notice["createdAt"].is_string());

    // The second accepted report carries no notices: each notice is delivered once.
    EXPECT_EQ(report("dev_1", token).body["notices"], json::array());

    const json state = cloud.state();
    // Every report is logged, refused ones included, in arrival order with its status.
    ASSERT_EQ(state["reports"].size(), 3u);
    EXPECT_EQ(state["reports"][0]["status"], 401);
    EXPECT_EQ(state["reports"][1]["body"]["processName"], "blocks");
    const json device = device_state("dev_1");
    EXPECT_EQ(device["pendingNotices"], json::array());
    EXPECT_EQ(device["deliveredNotices"].size(), 1u);
    EXPECT_TRUE(device["lastReportAt"].is_string());
}

TEST_F(DevCloudTest, CallsWithoutTheIssuedTokenAreRefused)
{
    const std::string token = register_and_pair("dev_1");
    const std::string action_id = request_action("dev_1", token, "quit");

    // The three wrong tokens are missing, unrelated, and the issued token with one extra
    // character, which shows that a prefix does not match.
    for (const json& wrong : {json(nullptr), json("tok-wrong"), json(token + "x")}) {
        SCOPED_TRACE(wrong.dump());
        const Reply action = post(
            "/requestAgentAction", {{"actionType", "pause"}, {"agentToken", wrong}, {"deviceId", "dev_1"}});
        // Unlike the other calls, requestAgentAction refuses with status 200 and success false,
        // not 401.
        EXPECT_EQ(action.status, 200);
        EXPECT_EQ(action.body["success"], false);
        EXPECT_TRUE(action.body["error"].is_string());
        EXPECT_EQ(report("dev_1", wrong).status, 401);
        EXPECT_EQ(
            post("/childMessage", {{"agentToken", wrong}, {"deviceId", "dev_1"}, {"kind", "talk"}}).status,
            401);
        EXPECT_EQ(action_status("dev_1", wrong, action_id).status, 401);
    }
    // Another device cannot ask about this device's request, even with its own valid token.
    const std::string other_token = register_and_pair("dev_2");
    EXPECT_EQ(action_status("dev_2", other_token, action_id).status, 401);
    // With the right device and token, an unknown action id gets 404 rather than 401.
    EXPECT_EQ(action_status("dev_1", token, "act-99").status, 404);
    // "stop" is not an accepted action type, so the request fails even with a valid token.
    EXPECT_EQ(
        post("/requestAgentAction", {{"actionType", "stop"}, {"agentToken", token}, {"deviceId", "dev_1"}})
            .body["success"],
        false);

    // The goodbye of a quitting agent is accepted without a token.
    EXPECT_EQ(
        post("/reportActivity",
            {{"agentToken", nullptr}, {"deviceId", "dev_1"}, {"platform", "linux"}, {"type", "disconnect"}})
            .status,
        200);
    EXPECT_EQ(device_state("dev_1")["disconnected"], true);
}

TEST_F(DevCloudTest, MalformedBodiesAreRefused)
{
    struct Case {
        std::string path;
        std::string body;
    };
    // Each case is either unparseable JSON, the wrong JSON shape, or a body missing a required or
    // valid field. The two rate-limit cases show that negative numbers and numeric strings are
    // both refused.
    const std::vector<Case> cases {
        {"/registerAgent", "not json"},
        {"/registerAgent", "[]"},
        {"/registerAgent", R"({"deviceId":""})"},
        {"/checkPairing", R"({"agentToken":null})"},
        {"/reportActivity", R"({"type":"heartbeat"})"},
        {"/checkActionStatus", R"({"deviceId":"dev_1"})"},
        {"/_control/pair", R"({"childName":"Alex"})"},
        {"/_control/decide", R"({"actionId":"act-1","decision":"maybe"})"},
        {"/_control/rate-limit", R"({"retryAfterSec":-5})"},
        {"/_control/rate-limit", R"({"retryAfterSec":"1.5"})"},
    };
    for (const auto& c : cases) {
        const Reply reply = to_reply(client->Post(c.path.c_str(), c.body, "application/json"));
        EXPECT_EQ(reply.status, 400) << c.path << " " << c.body;
        EXPECT_TRUE(reply.body["error"].is_string()) << c.path << " " << c.body;
    }
    // No refused registration may leave a device behind.
    EXPECT_EQ(cloud.state()["devices"], json::array());
}

TEST_F(DevCloudTest, PairedDeviceHoldingItsTokenCannotRegisterAgain)
{
    const std::string token = register_and_pair("dev_1");
    const std::string old_code = device_state("dev_1")["pairingCode"];

    // Registering while holding the issued token conflicts (409) and leaves the pairing intact.
    EXPECT_EQ(post("/registerAgent", {{"agentToken", token}, {"deviceId", "dev_1"}}).status, 409);
    EXPECT_EQ(device_state("dev_1")["isPaired"], true);

    // An agent that lost its token starts over: the device waits for pairing with a new code.
    const std::string new_code = register_device("dev_1", nullptr);
    EXPECT_NE(new_code, old_code);
    const json device = device_state("dev_1");
    EXPECT_EQ(device["isPaired"], false);
    EXPECT_EQ(device["agentToken"], nullptr);
    EXPECT_EQ(device["childName"], nullptr);
    EXPECT_EQ(post("/checkPairing", {{"agentToken", token}, {"deviceId", "dev_1"}}).body["isPaired"], false);
}

TEST_F(DevCloudTest, ApprovedUnpairEndsThePairingYetTheAgentLearnsTheDecision)
{
    const std::string token = register_and_pair("dev_1");
    const std::string action_id = request_action("dev_1", token, "unpair");
    ASSERT_EQ(post("/_control/decide", {{"actionId", action_id}, {"decision", "approved"}}).status, 200);

    // The decision stays readable with the old token even though the pairing has ended, so the
    // agent can learn why it was unpaired.
    EXPECT_EQ(action_status("dev_1", token, action_id).body,
        json({{"status", "approved"}, {"actionType", "unpair"}}));
    EXPECT_EQ(post("/checkPairing", {{"agentToken", token}, {"deviceId", "dev_1"}}).body["isPaired"], false);
    EXPECT_EQ(report("dev_1", token).status, 401);
    // The agent clears its pairing and registers again.
    EXPECT_EQ(post("/registerAgent", {{"agentToken", nullptr}, {"deviceId", "dev_1"}}).status, 200);
}

TEST_F(DevCloudTest, DeniedAndCancelledRequestsAreReportedSo)
{
    const std::string token = register_and_pair("dev_1");
    const std::string denied = request_action("dev_1", token, "unpair");
    ASSERT_EQ(post("/_control/decide", {{"actionId", denied}, {"decision", "denied"}}).status, 200);
    EXPECT_EQ(action_status("dev_1", token, denied).body["status"], "denied");
    EXPECT_EQ(device_state("dev_1")["isPaired"], true);

    const std::string cancelled = request_action("dev_1", token, "quit");
    const Reply cancel
        = post("/cancelAgentAction", {{"actionId", cancelled}, {"agentToken", token}, {"deviceId", "dev_1"}});
    // A cancelled request reports "cancelled", and the parent can no longer decide it (409).
    EXPECT_EQ(cancel.body, json({{"success", true}}));
    EXPECT_EQ(action_status("dev_1", token, cancelled).body["status"], "cancelled");
    EXPECT_EQ(post("/_control/decide", {{"actionId", cancelled}, {"decision", "approved"}}).status, 409);
}

TEST_F(DevCloudTest, ChildMessagesFollowTheRateLimitOfTheControl)
{
    const std::string token = register_and_pair("dev_1");
    const json message
        = {{"agentToken", token}, {"deviceId", "dev_1"}, {"kind", "talk"}, {"noticeId", "n-1"}};

    struct Step {
        json limit; // sent to /_control/rate-limit; absent: nothing sent
        int status;
        json body;
    };
    // Each step optionally sets the limit and then sends one message. The limit persists until it
    // is cleared with null, and a limit of 0 still refuses with 429.
    const std::vector<Step> steps {
        {{}, 200, {{"success", true}}},
        {{{"retryAfterSec", 120}}, 429, {{"retryAfterSec", 120}}},
        {{{"retryAfterSec", 0}}, 429, {{"retryAfterSec", 0}}},
        {{{"retryAfterSec", nullptr}}, 200, {{"success", true}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.limit.dump());
        if (!step.limit.is_null()) {
            ASSERT_EQ(post("/_control/rate-limit", step.limit).status, 200);
        }
        const Reply reply = post("/childMessage", message);
        EXPECT_EQ(reply.status, step.status);
        EXPECT_EQ(reply.body, step.body);
    }
    const json messages = cloud.state()["messages"];
    // All four messages are logged, refused ones included, with their status and body.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1]["status"], 429);
    EXPECT_EQ(messages[3]["body"]["noticeId"], "n-1");
}

TEST_F(DevCloudTest, ManifestOffersTheCurrentVersionUntilTheControlOffersAnother)
{
    const Reply current = get("/storage/kestrimond-downloads/latest.json");
    ASSERT_EQ(current.status, 200);
    // Until something is offered, the manifest advertises the version the build was compiled with.
    EXPECT_EQ(current.body["version"], KESTRIMOND_VERSION);
    EXPECT_TRUE(current.body["pub_date"].is_string());
    EXPECT_TRUE(current.body["platforms"]["linux-x86_64"]["url"].is_string());

    ASSERT_EQ(post("/_control/manifest",
                  {{"version", "1.3.0"}, {"url", "http://127.0.0.1:9/agent.pkg"}, {"signature", "c2ln"}})
                  .status,
        200);
    const Reply offered = get("/storage/kestrimond-downloads/latest.json");
    EXPECT_EQ(offered.body["version"], "1.3.0");
    // One offered url and signature apply to both the Linux and Windows entries.
    for (const char* platform : {"linux-x86_64", "windows-x86_64"}) {
        EXPECT_EQ(offered.body["platforms"][platform]["url"], "http://127.0.0.1:9/agent.pkg");
        EXPECT_EQ(offered.body["platforms"][platform]["signature"], "c2ln");
    }
}

TEST_F(DevCloudTest, PublishedPackageIsOfferedAndServedUnderItsVersion)
{
    EXPECT_EQ(get("/storage/kestrimond-downloads/kestrimond-agent-1.3.0").status, 404);
    // The explicit length of 24 keeps the bytes after the embedded zero, so the download must be
    // served byte for byte.
    const std::string package("!<arch>\ndebian-binary\0\x01\xff", 24);
    cloud.publish("1.3.0", package, "c2lnbmF0dXJl");

    const Reply manifest = get("/storage/kestrimond-downloads/latest.json");
    EXPECT_EQ(manifest.body["version"], "1.3.0");
    const auto& linux_package = manifest.body["platforms"]["linux-x86_64"];
    EXPECT_EQ(linux_package["signature"], "c2lnbmF0dXJl");
    const std::string url = linux_package["url"];
    // Only the path is kept from the advertised URL, so it can be fetched through the test's own
    // client.
    const auto path = url.substr(url.find("/storage/"));
    EXPECT_EQ(path, "/storage/kestrimond-downloads/kestrimond-agent-1.3.0");
    const Reply served = get(path);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.text, package);
    // Only the published version is served; any other version name gets 404.
    EXPECT_EQ(get("/storage/kestrimond-downloads/kestrimond-agent-1.2.9").status, 404);
}

TEST_F(DevCloudTest, SitePagesNameThePathAskedFor)
{
    const Reply page = get("/site/help");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("<code>/site/help</code>"), std::string::npos) << page.text;
    EXPECT_EQ(get("/elsewhere").status, 404);
}

// Form posts redirect with 303 to /_control/ instead of returning JSON. Hostnames and other
// agent-supplied text are HTML-escaped on the page.
TEST_F(DevCloudTest, ControlPageFormsChangeTheStateAndAgentTextsAreEscaped)
{
    const Reply registered = post(
        "/registerAgent", {{"agentToken", nullptr}, {"deviceId", "dev_1"}, {"hostname", "<b>kid</b>"}});
    const std::string code = registered.body["pairingCode"];

    const Reply page = get("/_control/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("&lt;b&gt;kid&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.text.find("<b>kid"), std::string::npos);
    EXPECT_NE(page.text.find(code), std::string::npos);

    const Reply refused = post_form("/_control/pair", "code=nothing");
    EXPECT_EQ(refused.status, 404);
    EXPECT_NE(refused.text.find("Refused"), std::string::npos);

    // "+" decodes to a space, which the later childName check shows.
    const Reply paired = post_form("/_control/pair", "code=" + code + "&childName=Alex+Smith&language=fr");
    EXPECT_EQ(paired.status, 303);
    EXPECT_EQ(paired.location, "/_control/");
    EXPECT_EQ(
        post_form("/_control/notice", "deviceId=dev_1&title=Hi&todo=one%0D%0Atwo&minutes=&gameName=").status,
        303);
    EXPECT_EQ(post_form("/_control/rate-limit", "retryAfterSec=90").status, 303);

    const json device = device_state("dev_1");
    EXPECT_EQ(device["isPaired"], true);
    EXPECT_EQ(device["childName"], "Alex Smith");
    EXPECT_EQ(device["language"], "fr");
    ASSERT_EQ(device["pendingNotices"].size(), 1u);
    const json& notice = device["pendingNotices"][0];
    EXPECT_EQ(notice["todo"], "one\ntwo");
    EXPECT_FALSE(notice.contains("minutes"));
    EXPECT_FALSE(notice.contains("gameName"));
    EXPECT_EQ(cloud.state()["childMessageRetryAfterSec"], 90);

    // The page offers the decision on a pending request.
    const std::string token
        = post("/checkPairing", {{"agentToken", nullptr}, {"deviceId", "dev_1"}}).body["agentToken"];
    const std::string action_id = request_action("dev_1", token, "pause");
    EXPECT_NE(
        get("/_control/").text.find(R"(name="actionId" value=")" + action_id + "\""), std::string::npos);
    EXPECT_EQ(post_form("/_control/decide", "actionId=" + action_id + "&decision=approved").status, 303);
    EXPECT_EQ(action_status("dev_1", token, action_id).body["status"], "approved");
}

// A second cloud on a port that one already listens on fails to start, rather than sharing the port and
// taking some of the first one's requests.
TEST(DevCloud, PortInUseIsRefused)
{
    DevCloud first;
    const auto port = first.start(0);
    ASSERT_TRUE(port) << port.error();
    DevCloud second;
    const auto refused = second.start(*port);
    ASSERT_FALSE(refused);
    // The error names the address and port, and it suggests that the port is in use.
    EXPECT_EQ(
        refused.error(), "Cannot listen on 127.0.0.1:" + std::to_string(*port) + " (is the port in use?)");
}

// Many agents at once: every registration gets its own code, none is lost.
TEST(DevCloudConcurrency, ParallelRegistrationsGetDistinctCodes)
{
    DevCloud cloud;
    const auto port = cloud.start(0);
    ASSERT_TRUE(port) << port.error();

    // A loaded machine may be slow to answer: a request that gets no answer is sent again (a registration
    // of the same device simply gives it a fresh code), and what counts is what the cloud holds at the end.
    constexpr int THREADS = 8;
    constexpr int DEVICES_PER_THREAD = 20;
    constexpr int ATTEMPTS = 20;
    std::vector<std::vector<std::string>> codes(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            httplib::Client client("127.0.0.1", *port);
            // These timeouts are in seconds in httplib, generous enough for a loaded machine.
            client.set_connection_timeout(60);
            client.set_read_timeout(60);
            client.set_write_timeout(60);
            for (int i = 0; i < DEVICES_PER_THREAD; ++i) {
                const json body = {{"agentToken", nullptr},
                    {"deviceId", "dev_" + std::to_string(t) + "_" + std::to_string(i)}};
                for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
                    const auto result = client.Post("/registerAgent", body.dump(), "application/json");
                    // No response: try again, up to ATTEMPTS times. A non-200 answer ends the
                    // attempts without recording a code.
                    if (!result)
                        continue;
                    if (result->status == 200)
                        codes[t].push_back(json::parse(result->body)["pairingCode"]);
                    break;
                }
                // Fetching the control page between registrations makes state reads race with
                // writes.
                client.Get("/_control/");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    const json devices = cloud.state()["devices"];
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(THREADS * DEVICES_PER_THREAD));
    std::set<std::string> held;
    for (const auto& device : devices)
        held.insert(device["pairingCode"].get<std::string>());
    EXPECT_EQ(held.size(), devices.size()) << "two devices hold the same pairing code";
    // Every code a registration answered with is one the cloud handed out only once.
    std::set<std::string> answered;
    for (const auto& list : codes)
        for (const auto& code : list)
            EXPECT_TRUE(answered.insert(code).second) << "code " << code << " was answered twice";
}

} // namespace
} // namespace kestrimond::dev_cloud
