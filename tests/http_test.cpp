/*
 * Exercises HttpClient from outside, against a FakeCloud on loopback, a raw socket server and a
 * self-signed TLS server. It covers what a request puts on the wire and how statuses, redirects
 * and bodies come back. It separates failures that become a transport error (the outer expected)
 * from those that leave the status with an unreadable body (the inner expected). It also covers
 * connection reuse, size limits on bodies and headers, streamed downloads and peak memory. Each
 * HttpClientTest gets a fresh fake cloud and a default client, answers are scripted per path
 * before the request, and the recorded requests are inspected afterwards.
 */
#include "support/http.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_cloud.hpp"
#include "support/tls_server.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::string_literals;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::IsSubsetOf;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Builds a client that sets only the total timeout, where nullopt means no total timeout. A build
// failure is recorded with ADD_FAILURE, which does not end the test, and the caller gets nullptr.
std::unique_ptr<HttpClient> make_client(std::optional<std::chrono::milliseconds> total_timeout = std::nullopt)
{
    // The other options keep their defaults, among them the 1 MiB body limit that
    // TheDefaultLimitIsOneMebibyte checks.
    auto client = HttpClient::build({total_timeout});
    if (!client) {
        ADD_FAILURE() << "the client could not be built: " << client.error();
        return nullptr;
    }
    return std::move(*client);
}

// The set drops repeated names, so the IsSubsetOf checks see each name once; duplicates are
// checked through headers.count instead.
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
    // The zeroed address has port 0, so bind lets the kernel pick a free port, and getsockname
    // reads it back; since listen() is never called, a connect gets a refusal rather than waiting.
    RefusingPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The || chain stops at the first failing call, so getsockname only runs after a
        // successful bind.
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

// Members are built in declaration order, so the fake cloud is listening before the client exists,
// and the client is destroyed before the cloud.
class HttpClientTest : public ::testing::Test {
protected:
    // Joins by plain concatenation, so every path passed here starts with a slash.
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
    // One scripted answer serves every request to the path, so the loop can post four times and
    // the final count can be four.
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});

    for (const auto& body : bodies) {
        // Only the first 40 bytes go into the trace, so the 2 MiB body does not flood a failure
        // message.
        SCOPED_TRACE(body.substr(0, 40));
        auto answer = client->post_json(url("/reportActivity"), body);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);

        // requests returns every request recorded for the path so far, so the last element is the
        // one just sent.
        const auto recorded = cloud.requests("/reportActivity");
        ASSERT_FALSE(recorded.empty());
        const RecordedRequest& request = recorded.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, body);
        // Exactly one content-type: the client adds none of its own beside the JSON one.
        EXPECT_EQ(request.headers.count("content-type"), 1u);
        EXPECT_EQ(request.headers.find("content-type")->second, "application/json");
        // The length counts every byte, including the embedded NUL, and is "0" for the empty body.
        EXPECT_EQ(request.headers.find("content-length")->second, std::to_string(body.size()));
        // Everything else is what HTTP itself needs: no Expect, no user-agent, no credential.
        EXPECT_THAT(header_names(request), IsSubsetOf({"host", "accept", "content-type", "content-length"}));
    }
    // A count equal to the number of bodies shows that no request was retried or sent twice.
    EXPECT_EQ(cloud.request_count("/reportActivity"), bodies.size());
}

TEST_F(HttpClientTest, GetSendsAPlainRequestAndReturnsTheBodyRaw)
{
    // The literal is split because a hex escape takes every hex digit that follows it, so \x7f
    // directly before a hex letter would become one overlong escape; the s suffix keeps the
    // embedded NUL in the string.
    const std::string package = "\x7f"
                                "ELF\0\x01\xfe\xff"s;
    cloud.answer(
        "/storage/agent.bin", {.status = 200, .body = package, .content_type = "application/octet-stream"});

    auto answer = client->get(url("/storage/agent.bin"));

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    // body is its own expected, because a status can arrive while its body fails, so it is checked
    // apart from the outer result.
    ASSERT_TRUE(answer->body);
    EXPECT_EQ(*answer->body, package);
    const RecordedRequest request = cloud.requests("/storage/agent.bin").at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.body, "");
    // A GET carries neither content-type nor content-length.
    EXPECT_THAT(header_names(request), IsSubsetOf({"host", "accept"}));
}

// --- Answers ---

TEST_F(HttpClientTest, StatusesAreReportedWithTheirBodyBytesUndecoded)
{
    struct Case {
        int status;
        bool accepted;
    };
    // 299 is the last accepted code; every 4xx and 5xx here is refused yet still comes back as an
    // answer, not a transport error.
    const Case cases[] = {{200, true}, {201, true}, {299, true}, {400, false}, {404, false}, {409, false},
        {429, false}, {500, false}, {503, false}, {599, false}};
    // Not valid UTF-8: decoding, with replacement characters, is the caller's.
    const std::string body = "refused \xff\xfe text";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case rescripts the same path, and the status checks show the newest script is the
        // one used.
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
        // The Location names a path that would answer 200, so a client that followed would report
        // 200 and raise the target's request count.
        cloud.answer(
            "/moved", {.status = status, .body = "moved", .headers = {{"Location", url("/target")}}});
        auto answer = client->post_json(url("/moved"), "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status);
        EXPECT_FALSE(answer->accepted());
        // value_or turns an unreadable body into an empty string, so that case shows up as a plain
        // mismatch.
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
    // Registered codes mix with unregistered ones inside known classes (306, 418, 499, 599), which
    // get the placeholder instead of a phrase.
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
    // reason_phrase alone gives an empty string for an unregistered code; the placeholder comes
    // only from status_text.
    EXPECT_EQ(reason_phrase(599), "");
    EXPECT_EQ(reason_phrase(409), "Conflict");
}

// --- Failures ---

TEST(HttpClientFailure, RefusedConnectionIsATransportError)
{
    RefusingPort port;
    auto client = make_client();

    // The URL is built by hand from the refusing port, since this test has no fake cloud.
    auto answer
        = client->post_json("http://127.0.0.1:" + std::to_string(port.port()) + "/registerAgent", "{}");

    ASSERT_FALSE(answer);
    // The error names the port and stays on one line, so it fits in a single log line.
    EXPECT_THAT(answer.error(), HasSubstr("port " + std::to_string(port.port())));
    EXPECT_THAT(answer.error(), Not(HasSubstr("\n")));
}

TEST_F(HttpClientTest, StatusThatComesAfterTheTotalTimeoutIsATransportError)
{
    // A second is ample for a request to loopback to go out, and the answer never comes in time: the fake
    // cloud holds it until it stops, so the test does not wait for the delay.
    client = make_client(std::chrono::seconds(1));
    // The scripted delay is ten minutes against a one-second client, so only the timeout can end
    // the call.
    cloud.answer("/checkPairing", {.status = 200, .body = "{}", .delay = std::chrono::minutes(10)});

    auto answer = client->post_json(url("/checkPairing"), "{}");

    // The streamed message is only evaluated when the assertion fails, that is when answer holds a
    // value, so answer->status is only read then.
    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_THAT(answer.error(), HasSubstr("timed out"));
    // The server may record the request after the client gave up; it gets exactly one.
    ASSERT_TRUE(cloud.wait_for_requests("/checkPairing", 1, testing::WAIT_LIMIT));
    // Exactly one: the client does not retry after its timeout.
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
}

TEST_F(HttpClientTest, BodyCutMidwayIsAnUnreadableBodyWithItsStatus)
{
    // Both an accepted and a refused status: a cut body leaves the status readable either way.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        cloud.answer("/requestAgentAction",
            {.status = status, .body = R"({"requestId":"r-123456789"})", .cut_body = true});
        auto answer = client->post_json(url("/requestAgentAction"), "{}");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, status);
        // The outer result holds the answer, and only the inner body carries the error.
        ASSERT_FALSE(answer->body) << *answer->body;
        EXPECT_FALSE(answer->body.error().empty());
        EXPECT_THAT(answer->body.error(), Not(HasSubstr("\n")));
    }
}

TEST_F(HttpClientTest, DroppedConnectionIsATransportErrorAndTheNextRequestConnectsAnew)
{
    // The sequence answers the first request by closing the connection without a reply and the
    // second one normally.
    cloud.answer_sequence("/reportActivity", {{.drop_connection = true}, {.status = 200, .body = "{}"}});

    auto dropped = client->post_json(url("/reportActivity"), "{}");
    ASSERT_FALSE(dropped) << "status " << dropped->status;
    // The substring matches libcurl's text for a connection closed before any answer arrived.
    EXPECT_THAT(dropped.error(), HasSubstr("Empty reply"));

    // This succeeds only if the client drops the dead connection and opens a new one; a count of
    // two shows there was no hidden retry.
    auto next = client->post_json(url("/reportActivity"), "{}");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 2u);
}

TEST(HttpClientFailure, SelfSignedCertificateIsRefused)
{
    testing::SelfSignedHttpsServer server;
    // Ten seconds keeps a stalled handshake from holding up the test.
    auto client = make_client(std::chrono::seconds(10));

    auto answer = client->post_json(server.base_url() + "/registerAgent", "{}");

    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_THAT(answer.error(), HasSubstr("certificate"));
    // No request reached the server: the handshake failed before any HTTP was sent.
    EXPECT_EQ(server.request_count(), 0u);
}

// --- Connections ---

TEST_F(HttpClientTest, ConsecutiveRequestsShareOneConnection)
{
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
    // Ten sequential posts with different bodies. The client's count of opened connections and the
    // server's count of accepted ones both being one shows keep-alive reuse.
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

    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is copied because the loop variable moves on; everything else is captured by
        // reference, and the threads are joined before those locals end.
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
    // Overlapping threads may each open a connection, but no more than one each, and the server
    // must have accepted exactly as many as the client opened.
    EXPECT_LE(client->connections_opened(), std::uint64_t {THREADS});
    EXPECT_EQ(client->connections_opened(), cloud.connections_accepted());
}

// --- Bounded answers ---

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// Bounded clients get a 60 s total timeout unless a test asks for another.
std::unique_ptr<HttpClient> make_bounded_client(std::uint64_t max_body_bytes,
    std::optional<std::chrono::milliseconds> total_timeout = std::chrono::seconds(60))
{
    // Designated initialisers must follow declaration order, so total_timeout comes before
    // max_body_bytes among the options.
    auto client = HttpClient::build({.total_timeout = total_timeout, .max_body_bytes = max_body_bytes});
    if (!client) {
        ADD_FAILURE() << "the client could not be built: " << client.error();
        return nullptr;
    }
    return std::move(*client);
}

// The unit is MiB if the limit divides by 1024*1024, else KiB if it divides by 1024, else bytes.
// 1536 KiB is 1.5 MiB, so it stays in KiB, and 1000 is no multiple of 1024, so it stays in bytes.
TEST(AnswerTooLargeText, NamesTheLimitInItsLargestWholeUnit)
{
    EXPECT_EQ(answer_too_large_text(MIB), "answer larger than 1 MiB");
    EXPECT_EQ(answer_too_large_text(64 * KIB), "answer larger than 64 KiB");
    EXPECT_EQ(answer_too_large_text(512 * MIB), "answer larger than 512 MiB");
    EXPECT_EQ(answer_too_large_text(1536 * KIB), "answer larger than 1536 KiB");
    EXPECT_EQ(answer_too_large_text(1000), "answer larger than 1000 bytes");
}

TEST_F(HttpClientTest, TheDefaultLimitIsOneMebibyte)
{
    // One byte over the default limit; the oversize becomes a transport error, so no status is
    // reported.
    cloud.answer("/checkPairing", {.generated = testing::GeneratedBody {.size = MIB + 1}});
    auto answer = client->post_json(url("/checkPairing"), "{}");
    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_EQ(answer.error(), "answer larger than 1 MiB");
}

TEST_F(HttpClientTest, AcceptedBodiesJustUnderTheLimitArriveAndJustOverEndTheCall)
{
    struct Case {
        std::uint64_t limit;
        std::uint64_t size;
        bool announce_length;
        std::size_t chunk_bytes;
    };
    // Each limit is tried at exactly its size and one byte over, which shows the bound is
    // inclusive: a body equal to the limit arrives.
    const std::vector<Case> cases {
        {MIB, MIB, false, 64 * KIB},
        {MIB, MIB + 1, false, 64 * KIB},
        {MIB, MIB, true, 64 * KIB},
        {MIB, MIB + 1, true, 64 * KIB},
        {64 * KIB, 64 * KIB, false, 1000},
        {64 * KIB, 64 * KIB + 1, false, 1000},
        {64 * KIB, 64 * KIB + 1, true, 1000},
        // Many small chunks: the count runs across them.
        {1000, 1000, false, 7},
        {1000, 1001, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", size " << c.size
                                          << (c.announce_length ? ", with its length" : ", chunked"));
        const testing::GeneratedBody generated {.size = c.size,
            .prefix = "{\"a\":\"",
            .pattern = "0123456789",
            .chunk_bytes = c.chunk_bytes,
            .announce_length = c.announce_length};
        cloud.answer("/checkPairing", {.generated = generated});
        // A new client per case, so no byte count carries over between cases.
        auto bounded = make_bounded_client(c.limit);

        auto answer = bounded->post_json(url("/checkPairing"), "{}");

        if (c.size <= c.limit) {
            ASSERT_TRUE(answer) << answer.error();
            ASSERT_TRUE(answer->body) << answer->body.error();
            // The comparison uses the generator's own bytes from the start, so it checks content
            // and not just length.
            EXPECT_EQ(*answer->body, generated.bytes(0, static_cast<std::size_t>(c.size)));
        } else {
            ASSERT_FALSE(answer) << "status " << answer->status;
            EXPECT_EQ(answer.error(), answer_too_large_text(c.limit));
        }
    }
}

TEST_F(HttpClientTest, AnnouncedLengthOverTheLimitEndsTheCallBeforeTheBody)
{
    // 512 MiB and one byte, announced: the call ends on the announcement, not after half a gigabyte.
    cloud.answer(
        "/package", {.generated = testing::GeneratedBody {.size = 512 * MIB + 1, .announce_length = true}});
    // The limit is exactly 512 MiB and the body is one byte more, with its length announced in the
    // header.
    auto bounded = make_bounded_client(512 * MIB);
    std::uint64_t handed_over = 0;

    auto answer = bounded->get_streamed(url("/package"), [&](std::string_view chunk) {
        handed_over += chunk.size();
        return true;
    });

    ASSERT_FALSE(answer) << "status " << answer->status;
    EXPECT_EQ(answer.error(), "answer larger than 512 MiB");
    // Zero bytes reached the sink, so the call ended on the header alone.
    EXPECT_EQ(handed_over, 0u);
}

TEST_F(HttpClientTest, EndlessBodyEndsTheCallAtTheLimit)
{
    // Without the limit these calls would run into their ten-minute time-out: the error shows which ended
    // them.
    struct Case {
        std::string name;
        testing::GeneratedBody body;
    };
    const std::vector<Case> cases {
        {"fast", {.size = std::nullopt}},
        {"trickling", {.size = std::nullopt, .chunk_bytes = 10, .pause = std::chrono::milliseconds(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.answer("/checkPairing", {.generated = c.body});
        // The fast body runs against 1 MiB. The trickling one sends 10 bytes per millisecond, so a
        // 2 KiB limit is hit after about 205 chunks (2048 / 10), a fraction of a second, long
        // before the ten-minute timeout.
        auto bounded = make_bounded_client(c.name == "fast" ? MIB : 2 * KIB, std::chrono::minutes(10));

        auto answer = bounded->post_json(url("/checkPairing"), "{}");

        ASSERT_FALSE(answer) << "status " << answer->status;
        EXPECT_EQ(answer.error(), answer_too_large_text(c.name == "fast" ? MIB : 2 * KIB));
    }
}

// A server on 127.0.0.1 that answers every request with the same bytes, written as they are: the fake cloud's
// HTTP library cannot send a header line of megabytes.
class RawAnswerServer {
public:
    // Binds to a kernel-chosen loopback port with a backlog of 8. If any step fails, no thread
    // starts and port_ stays 0.
    explicit RawAnswerServer(std::string answer)
        : answer_(std::move(answer))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(fd_, 8) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(address.sin_port);
        // The thread starts last, after port_ is set, so url() is usable as soon as the
        // constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawAnswerServer()
    {
        // Ends the waiting accept().
        ::shutdown(fd_, SHUT_RDWR);
        // serve returns once accept fails, so the join finishes; the descriptor is closed only
        // after that.
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }
    // The trailing slash makes the URL a request for the root path.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Handles one connection at a time. It reads up to the blank line that ends the request
    // header, never parses or reads a body, sends the whole fixed answer, then closes, so each
    // connection carries one request.
    void serve()
    {
        for (;;) {
            int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            std::string request;
            char buffer[4096];
            // The loop also ends when the peer closes or recv fails, and the answer is sent
            // anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // The client may close the connection before it has taken everything.
            for (std::size_t sent = 0; sent < answer_.size();) {
                // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of
                // SIGPIPE, which would end the whole test process.
                ssize_t put = ::send(connection, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<std::size_t>(put);
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClientAnswerHeader, OversizedHeaderIsNamedAsSuch)
{
    struct Case {
        std::string name;
        std::string header_lines;
        bool arrives;
    };
    // Each line is "X-Line-i: ", 1000 letters and CRLF, so about 1 KB: 8192 lines make roughly 8
    // MiB, and 64 lines roughly 64 KB.
    auto lines = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
        return text;
    };
    const std::vector<Case> cases {
        {"one line of 8 MiB", "X-Big: " + std::string(8 * MIB, 'a') + "\r\n", false},
        {"8 MiB in lines of 1 KB", lines(8192), false},
        // A count that never started again would refuse this one after the refused ones.
        {"64 KB in lines of 1 KB", lines(64), true},
    };
    auto client = make_client();
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case; Content-Length 2 matches the two-byte body that follows the
        // blank line.
        RawAnswerServer server("HTTP/1.1 200 OK\r\n" + c.header_lines + "Content-Length: 2\r\n\r\n{}");

        auto answer = client->get(server.url());

        if (c.arrives) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "{}");
        } else {
            ASSERT_FALSE(answer) << "status " << answer->status;
            EXPECT_EQ(answer.error(), "answer header too large");
        }
    }
}

TEST_F(HttpClientTest, TricklingBodyThatEndsArrivesWhole)
{
    const testing::GeneratedBody generated {
        .size = 500, .pattern = "ab\xc3\xa9", .chunk_bytes = 3, .pause = std::chrono::milliseconds(1)};
    cloud.answer("/checkPairing", {.generated = generated});

    auto answer = client->post_json(url("/checkPairing"), "{}");

    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->body) << answer->body.error();
    EXPECT_EQ(*answer->body, generated.bytes(0, 500));
}

TEST_F(HttpClientTest, RefusedAnswerKeepsTheStartOfItsBodyUpToTheLimit)
{
    struct Case {
        std::optional<std::uint64_t> size;
        std::uint64_t kept;
    };
    // An endless refused body shows that the call does not wait for the rest.
    const std::vector<Case> cases {
        {KIB, KIB}, {MIB, MIB}, {MIB + 1, MIB}, {5 * MIB, MIB}, {std::nullopt, MIB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size ? std::to_string(*c.size) : "endless");
        const testing::GeneratedBody generated {.size = c.size, .pattern = "error "};
        cloud.answer("/registerAgent", {.status = 500, .generated = generated});
        auto bounded = make_bounded_client(MIB, std::chrono::minutes(10));

        auto answer = bounded->post_json(url("/registerAgent"), "{}");

        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 500);
        ASSERT_TRUE(answer->body) << answer->body.error();
        // The refused body is cut at the limit rather than failing the call, unlike an accepted
        // body past the limit.
        EXPECT_EQ(answer->body->size(), c.kept);
        EXPECT_EQ(*answer->body, generated.bytes(0, static_cast<std::size_t>(c.kept)));
    }
}

// The value of one line of /proc/self/status in KiB ("VmHWM", "VmRSS"), or nullopt.
std::optional<std::uint64_t> status_kib(const std::string& field)
{
    // Each line reads like "VmHWM:    1234 kB"; stoull skips the leading blanks and stops at the
    // space before the unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 tests for a prefix, and the colon keeps the name from matching a
        // longer one that starts the same.
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

TEST(HttpClientMemory, OversizedAnswersLeaveThePeakResidentSizeAlmostWhereItWas)
{
    // The calls run in a child forked before the fake cloud starts, so that the child's peak resident size
    // (reset before the calls) counts the client's memory only, not the server's or earlier tests'.
    int port_pipe[2];
    // port_pipe carries the port from parent to child, and result_pipe carries the report back.
    int result_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(result_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(port_pipe[1]);
        ::close(result_pipe[0]);
        int port = 0;
        std::string report;
        // The child blocks until the parent has started the cloud and written its port; a short
        // read leaves the report empty.
        if (::read(port_pipe[0], &port, sizeof(port)) == sizeof(port)) {
            auto client = HttpClient::build({.total_timeout = std::chrono::minutes(10)});
            // This write is the reset of the peak that the check below verifies.
            std::ofstream("/proc/self/clear_refs") << "5";
            const auto before = status_kib("VmHWM");
            const auto rss = status_kib("VmRSS");
            const std::string base = "http://127.0.0.1:" + std::to_string(port);
            auto accepted = (*client)->post_json(base + "/checkPairing", "{}");
            auto refused = (*client)->post_json(base + "/registerAgent", "{}");
            const auto after = status_kib("VmHWM");
            // A peak still more than 1 MiB above the current resident size right after the reset
            // means the reset did not take, so the test is skipped rather than failed.
            if (!before || !rss || !after || *before > *rss + 1024)
                report = "no reset";
            else
                report = std::to_string(*after - *before) + "|" + (accepted ? "accepted" : accepted.error())
                    + "|" + (refused ? std::to_string(refused->body.value_or("").size()) : refused.error());
        }
        (void)!::write(result_pipe[1], report.data(), report.size());
        // _Exit skips destructors and atexit handlers, so the child runs no gtest teardown and no
        // objects copied by fork.
        std::_Exit(0);
    }
    ::close(port_pipe[0]);
    ::close(result_pipe[1]);

    FakeCloud cloud;
    // Both answers are 100 MiB: the accepted one must fail at the default 1 MiB limit, and the
    // refused one must keep 1 MiB of its body.
    cloud.answer("/checkPairing",
        {.generated
            = testing::GeneratedBody {.size = 100 * MIB, .prefix = R"({"paired":[)", .pattern = "0,"}});
    cloud.answer("/registerAgent", {.status = 500, .generated = testing::GeneratedBody {.size = 100 * MIB}});
    const int port = cloud.port();
    ASSERT_EQ(::write(port_pipe[1], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ::close(port_pipe[1]);
    std::string report;
    char buffer[256];
    // The read loop ends at end of file, which needs every write end closed; the parent closed its
    // copy above, and the child's closes at its exit.
    for (ssize_t n; (n = ::read(result_pipe[0], buffer, sizeof(buffer))) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(result_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    if (report == "no reset")
        GTEST_SKIP() << "this kernel cannot reset the peak resident size";
    // The two separators split growth, accepted outcome and refused outcome; a missing second one
    // means the child reported nothing usable.
    const auto first = report.find('|');
    const auto second = report.find('|', first + 1);
    ASSERT_NE(second, std::string::npos) << report;
    const std::uint64_t growth_kib = std::stoull(report.substr(0, first));
    EXPECT_EQ(report.substr(first + 1, second - first - 1), "answer larger than 1 MiB");
    EXPECT_EQ(report.substr(second + 1), std::to_string(MIB));
    // Under 16 MiB of peak growth across two 100 MiB answers shows neither was held whole in
    // memory.
    EXPECT_LT(growth_kib, 16u * 1024u) << "peak resident growth in KiB";
}

// --- Streamed downloads ---

TEST_F(HttpClientTest, StreamedGetHandsTheBodyToTheSinkAndKeepsNothing)
{
    // 3 MiB and 17 bytes against a 512 MiB limit: far below the limit and not a whole number of
    // chunks.
    const testing::GeneratedBody generated {.size = 3 * MIB + 17, .pattern = "0123456789abcdef"};
    cloud.answer("/package", {.content_type = "application/octet-stream", .generated = generated});
    auto bounded = make_bounded_client(512 * MIB);
    std::string received;
    std::size_t chunks = 0;

    auto answer = bounded->get_streamed(url("/package"), [&](std::string_view chunk) {
        received.append(chunk);
        ++chunks;
        return true;
    });

    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(answer->body) << answer->body.error();
    // The streamed answer keeps an empty body, since every byte went to the sink.
    EXPECT_EQ(*answer->body, "");
    EXPECT_GT(chunks, 1u);
    // EXPECT_TRUE with == avoids printing two 3 MiB strings if they differ.
    EXPECT_TRUE(received == generated.bytes(0, static_cast<std::size_t>(3 * MIB + 17)));
    EXPECT_EQ(cloud.requests("/package").at(0).method, "GET");
}

TEST_F(HttpClientTest, StreamedGetFailures)
{
    auto bounded = make_bounded_client(64 * KIB);
    std::uint64_t handed_over = 0;
    auto counting_sink = [&](std::string_view chunk) {
        handed_over += chunk.size();
        return true;
    };

    // A sink that has had enough ends the transfer.
    cloud.answer(
        "/package", {.generated = testing::GeneratedBody {.size = std::nullopt, .chunk_bytes = 1000}});
    std::size_t calls = 0;
    // The sink returns false on its third call, when ++calls reaches 3. At 1000 bytes a chunk that
    // is far below 64 KiB, so only the sink can have ended the endless body.
    auto stopped = bounded->get_streamed(url("/package"), [&](std::string_view) { return ++calls < 3; });
    ASSERT_FALSE(stopped) << "status " << stopped->status;
    EXPECT_EQ(stopped.error(), "download stopped by the receiver");
    EXPECT_EQ(calls, 3u);

    // More than the limit, sent without its length.
    handed_over = 0;
    cloud.answer(
        "/package", {.generated = testing::GeneratedBody {.size = 64 * KIB + 1, .chunk_bytes = 1000}});
    auto too_large = bounded->get_streamed(url("/package"), counting_sink);
    ASSERT_FALSE(too_large) << "status " << too_large->status;
    EXPECT_EQ(too_large.error(), "answer larger than 64 KiB");
    // At most the limit reaches the sink before the call ends.
    EXPECT_LE(handed_over, 64 * KIB);

    // A refused answer's body is kept (bounded), never handed to the sink.
    handed_over = 0;
    cloud.answer("/package", {.status = 404, .generated = testing::GeneratedBody {.size = 100 * KIB}});
    auto refused = bounded->get_streamed(url("/package"), counting_sink);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 404);
    // The refused 100 KiB body is kept only up to the 64 KiB limit.
    EXPECT_EQ(refused->body.value_or("").size(), 64 * KIB);
    EXPECT_EQ(handed_over, 0u);

    // A body that breaks off: the status arrives, the body's place holds the error.
    cloud.answer("/package", {.status = 200, .body = std::string(5000, 'p'), .cut_body = true});
    // The same bounded client is reused after three failed calls, so each failure leaves it
    // usable.
    auto broken = bounded->get_streamed(url("/package"), counting_sink);
    ASSERT_TRUE(broken) << broken.error();
    EXPECT_EQ(broken->status, 200);
    ASSERT_FALSE(broken->body);
    EXPECT_FALSE(broken->body.error().empty());
}

// --- Followed redirects ---

TEST_F(HttpClientTest, FollowedRedirectsEndOnTheTargetOrSayWhyNot)
{
    auto following = HttpClient::build({.total_timeout = std::chrono::seconds(60), .follow_redirects = true});
    ASSERT_TRUE(following) << following.error();
    cloud.answer("/target", {.status = 200, .body = "here"});
    cloud.answer("/loop", {.status = 302, .headers = {{"Location", url("/loop")}}});
    // hop1 to hop6 form a 301 chain ending at /target. From hop2 that is five redirects and it
    // arrives; from hop1 it is six, which the client refuses.
    for (int i = 1; i <= 6; ++i) {
        const std::string next = i == 6 ? "/target" : "/hop" + std::to_string(i + 1);
        cloud.answer("/hop" + std::to_string(i), {.status = 301, .headers = {{"Location", url(next)}}});
    }

    struct Case {
        std::string start;
        std::string location; // empty: the path's own script
        std::string outcome; // a body, or the error text
    };
    // Schemes other than http are refused as forbidden, and a relative Location resolves against
    // the cloud and arrives.
    const std::vector<Case> cases {
        {"/hop2", "", "here"},
        {"/hop1", "", "too many redirects"},
        {"/loop", "", "too many redirects"},
        {"/away", "ftp://127.0.0.1/package", "redirect to a forbidden address"},
        {"/away", "file:///etc/passwd", "redirect to a forbidden address"},
        {"/away", "javascript:alert(1)", "redirect to a forbidden address"},
        {"/away", "data:text/plain,hello", "redirect to a forbidden address"},
        {"/away", "/target", "here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start + " " + c.location);
        // /away is rescripted only when a location is given, and every case that starts there
        // gives one.
        if (!c.location.empty())
            cloud.answer("/away", {.status = 302, .body = "moved", .headers = {{"Location", c.location}}});

        auto answer = (*following)->get(url(c.start));

        // An answer with an unreadable body is compared through its error text, so one outcome
        // column covers bodies and errors.
        if (answer)
            EXPECT_EQ(answer->body.value_or(answer->body.error()), c.outcome) << "status " << answer->status;
        else
            EXPECT_EQ(answer.error(), c.outcome);
    }
}

// --- The fake cloud itself ---

TEST(FakeCloudStop, EndsADelayedAnswerAtOnce)
{
    // Held by unique_ptr so the cloud can be destroyed while the request thread is still waiting
    // on it.
    auto cloud = std::make_unique<FakeCloud>();
    cloud->answer("/checkPairing", {.status = 200, .body = "{}", .delay = std::chrono::minutes(10)});
    auto client = make_client();
    std::expected<HttpResponse, std::string> answer;

    std::thread request([&] { answer = client->post_json(cloud->base_url() + "/checkPairing", "{}"); });
    // Waiting for the recorded request makes sure the client is already waiting before the cloud
    // stops.
    ASSERT_TRUE(cloud->wait_for_requests("/checkPairing", 1, testing::WAIT_LIMIT));
    // Without a total timeout the client waits as long as the connection lasts: here until the server stops.
    cloud.reset();
    request.join();

    // Stopping the cloud closes the connection with no answer, which comes back as an error.
    EXPECT_FALSE(answer);
}

} // namespace
} // namespace kestrimond
