#include "support/http.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_cloud.hpp"
#include "support/tls_server.hpp"

namespace kestrimond {
namespace {

using namespace std::string_literals;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

std::unique_ptr<HttpClient> make_client(std::optional<std::chrono::milliseconds> total_timeout = std::nullopt)
{
    auto client = HttpClient::build({total_timeout});
    if (!client) {
        ADD_FAILURE() << "the client could not be built: " << client.error();
        return nullptr;
    }
    return std::move(*client);
}

std::set<std::string> header_names(const RecordedRequest& request)
{
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.insert(name);
    return names;
}

// A port on 127.0.0.1 that is bound but not listening, so connecting to it is refused for as long as the
// object lives and no other program can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot reserve a port";
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class HttpClientTest : public ::testing::Test {
protected:
    std::string url(const std::string& path) const { return cloud.base_url() + path; }

    FakeCloud cloud;
    std::unique_ptr<HttpClient> client = make_client();
};

// --- The request as it goes over the wire ---

TEST_F(HttpClientTest, PostSendsOnlyTheJsonContentTypeAndTheBodyVerbatim)
{
    // The large body is past the size at which libcurl would otherwise ask for "100-continue"; the bytes
    // with a NUL and invalid UTF-8 show that the length, not a terminator, bounds the body.
    const std::vector<std::string> bodies = {
        R"({"agentToken":null,"deviceId":"d-1"})",
        R"({"padding":")" + std::string(2 * 1024 * 1024, 'x') + R"("})",
        "{\"a\":\"\0\xff\"}"s,
        "",
    };
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});

    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 40));
        auto answer = client->post_json(url("/reportActivity"), body);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);

        const RecordedRequest request = cloud.requests("/reportActivity").back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.headers.count("content-type"), 1u);
        EXPECT_EQ(request.headers.find("content-type")->second, "application/json");
        EXPECT_EQ(request.headers.find("content-length")->second, std::to_string(body.size()));
        // Everything else is what HTTP itself needs: no Expect, no user-agent, no credential.
        EXPECT_THAT(header_names(request), IsSubsetOf({"host", "accept", "content-type", "content-length"}));
    }
    EXPECT_EQ(cloud.request_count("/reportActivity"), bodies.size());
}

TEST_F(HttpClientTest, GetSendsAPlainRequestAndReturnsTheBodyRaw)
{
    const std::string package = "\x7f"
                                "ELF\0\x01\xfe\xff"s;
    cloud.answer(
        "/storage/agent.bin", {.status = 200, .body = package, .content_type = "application/octet-stream"});

    auto answer = client->get(url("/storage/agent.bin"));

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->body);
    EXPECT_EQ(*answer->body, package);
    const RecordedRequest request = cloud.requests("/storage/agent.bin").at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    EXPECT_THAT(header_names(request), IsSubsetOf({"host", "accept"}));
}

// --- Answers ---

TEST_F(HttpClientTest, StatusesAreReportedWithTheirBodyBytesUndecoded)
{
    struct Case {
        int status;
        bool accepted;
    };
    const Case cases[] = {{200, true}, {201, true}, {299, true}, {400, false}, {404, false}, {409, false},
        {429, false}, {500, false}, {503, false}, {599, false}};
    // Not valid UTF-8: decoding, with replacement characters, is the caller's.
    const std::string body = "refused \xff\xfe text";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        cloud.answer("/checkPairing", {.status = c.status, .body = body, .content_type = "text/plain"});
        auto answer = client->post_json(url("/checkPairing"), "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->accepted(), c.accepted);
        ASSERT_TRUE(answer->body) << answer->body.error();
        EXPECT_EQ(*answer->body, body);
    }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed)
{
    cloud.answer("/target", {.status = 200, .body = "{}"});
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        cloud.answer(
            "/moved", {.status = status, .body = "moved", .headers = {{"Location", url("/target")}}});
        auto answer = client->post_json(url("/moved"), "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status);
        EXPECT_FALSE(answer->accepted());
        EXPECT_EQ(answer->body.value_or(""), "moved");
    }
    EXPECT_EQ(cloud.request_count("/target"), 0u);
}

TEST(StatusText, WritesTheCodeAndItsRegisteredPhrase)
{
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {409, "409 Conflict"},
        {599, "599 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {413, "413 Content Too Large"},
        {100, "100 Continue"},
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {226, "226 IM Used"},
        {306, "306 <unknown status code>"},
        {308, "308 Permanent Redirect"},
        {422, "422 Unprocessable Content"},
        {425, "425 Too Early"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {499, "499 <unknown status code>"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_text(c.status), c.text);
    EXPECT_EQ(reason_phrase(599), "");
    EXPECT_EQ(reason_phrase(409), "Conflict");
}

// --- Failures ---

TEST(HttpClientFailure, RefusedConnectionIsATransportError)
{
    RefusingPort port;
    auto client = make_client();

    auto answer
        = client->post_json("http://127.0.0.1:" + std::to_string(port.port()) + "/registerAgent", "{}");

    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr("port " + std::to_string(port.port())));
    EXPECT_THAT(answer.error(), Not(HasSubstr("\n")));
}

TEST_F(HttpClientTest, StatusThatComesAfterTheTotalTimeoutIsATransportError)
{
    client = make_client(std::chrono::milliseconds(300));
    // The fake cloud gives up the delay when it stops, so the test does not wait for it.
    cloud.answer("/checkPairing", {.status = 200, .body = "{}", .delay = std::chrono::seconds(30)});

    auto answer = client->post_json(url("/checkPairing"), "{}");

    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_THAT(answer.error(), HasSubstr("timed out"));
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
}

TEST_F(HttpClientTest, BodyCutMidwayIsAnUnreadableBodyWithItsStatus)
{
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        cloud.answer("/requestAgentAction",
            {.status = status, .body = R"({"requestId":"r-123456789"})", .cut_body = true});
        auto answer = client->post_json(url("/requestAgentAction"), "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status);
        ASSERT_FALSE(answer->body) << *answer->body;
        EXPECT_FALSE(answer->body.error().empty());
        EXPECT_THAT(answer->body.error(), Not(HasSubstr("\n")));
    }
}

TEST_F(HttpClientTest, DroppedConnectionIsATransportErrorAndTheNextRequestConnectsAnew)
{
    cloud.answer_sequence("/reportActivity", {{.drop_connection = true}, {.status = 200, .body = "{}"}});

    auto dropped = client->post_json(url("/reportActivity"), "{}");
    ASSERT_FALSE(dropped) << "status " << dropped->status;
    EXPECT_THAT(dropped.error(), HasSubstr("Empty reply"));

    auto next = client->post_json(url("/reportActivity"), "{}");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 2u);
}

TEST(HttpClientFailure, SelfSignedCertificateIsRefused)
{
    testing::SelfSignedHttpsServer server;
    auto client = make_client(std::chrono::seconds(10));

    auto answer = client->post_json(server.base_url() + "/registerAgent", "{}");

    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_THAT(answer.error(), HasSubstr("certificate"));
    EXPECT_EQ(server.request_count(), 0u);
}

// --- Connections ---

TEST_F(HttpClientTest, ConsecutiveRequestsShareOneConnection)
{
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
    for (int i = 0; i < 10; ++i) {
        auto answer = client->post_json(url("/reportActivity"), R"({"n":)" + std::to_string(i) + "}");
        ASSERT_TRUE(answer) << answer.error();
        ASSERT_EQ(answer->status, 200);
    }
    EXPECT_EQ(client->connections_opened(), 1u);
    EXPECT_EQ(cloud.connections_accepted(), 1u);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 10u);
}

TEST_F(HttpClientTest, ConcurrentRequestsThroughOneClientAllSucceed)
{
    constexpr int THREADS = 8;
    constexpr int REQUESTS_PER_THREAD = 5;
    // Echoing the body shows that every thread gets its own answer, not a neighbour's.
    cloud.answer_with("/echo",
        [](const RecordedRequest& request) { return ScriptedAnswer {.status = 200, .body = request.body}; });

    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < REQUESTS_PER_THREAD; ++i) {
                const std::string body
                    = R"({"thread":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
                auto answer = client->post_json(url("/echo"), body);
                if (!answer || answer->status != 200 || answer->body.value_or("") != body)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures, std::vector<int>(THREADS, 0));
    EXPECT_EQ(cloud.request_count("/echo"), std::size_t {THREADS * REQUESTS_PER_THREAD});
    EXPECT_LE(client->connections_opened(), std::uint64_t {THREADS});
    EXPECT_EQ(client->connections_opened(), cloud.connections_accepted());
}

// --- The fake cloud itself ---

TEST(FakeCloudStop, EndsADelayedAnswerAtOnce)
{
    auto cloud = std::make_unique<FakeCloud>();
    cloud->answer("/checkPairing", {.status = 200, .body = "{}", .delay = std::chrono::minutes(10)});
    auto client = make_client();
    std::expected<HttpResponse, std::string> answer;

    std::thread request([&] { answer = client->post_json(cloud->base_url() + "/checkPairing", "{}"); });
    ASSERT_TRUE(cloud->wait_for_requests("/checkPairing", 1));
    // Without a total timeout the client waits as long as the connection lasts: here until the server stops.
    cloud.reset();
    request.join();

    EXPECT_FALSE(answer);
}

} // namespace
} // namespace kestrimond
