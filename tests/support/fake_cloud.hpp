#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait.hpp"

namespace kestrimond::testing {

// One request as it went over the wire.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body; // raw bytes

    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// A body made while it is sent, so that a test can send more than it would want to hold: `prefix`, then
// `pattern` repeated, then `suffix` (a sized body only), `size` bytes in all (endless when absent), written
// `chunk_bytes` at a time with `pause` before every chunk but the first. It goes out chunked unless
// `announce_length` sends its length (a sized body only).
struct GeneratedBody {
    std::optional<std::uint64_t> size;
    std::string prefix {};
    std::string pattern = "x";
    std::string suffix {};
    std::size_t chunk_bytes = 64 * 1024;
    std::chrono::milliseconds pause {0};
    bool announce_length = false;

    // The bytes from `offset` on, at most `count` of them.
    std::string bytes(std::uint64_t offset, std::size_t count) const;
};

// How the fake cloud answers one request.
struct ScriptedAnswer {
    int status = 200;
    std::string body {};
    std::string content_type = "application/json";
    std::chrono::milliseconds delay {0}; // waited before the status line is sent
    bool drop_connection = false; // close the connection without any answer
    bool cut_body = false; // send the status and headers, then close in the middle of the body
    // More answer headers (a redirect's Location, for example).
    std::vector<std::pair<std::string, std::string>> headers {};
    // In the place of `body`: a body made while it is sent.
    std::optional<GeneratedBody> generated {};
};

// A real HTTP server on 127.0.0.1 (a free port), scriptable per path, that records every request.
// Paths without a script are answered 404 with an empty body.
class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    int port() const;

    // Every request to `path` is answered so (replacing earlier scripts for it).
    void answer(const std::string& path, ScriptedAnswer answer);
    // Requests to `path` take these answers in turn; the last one repeats.
    void answer_sequence(const std::string& path, std::vector<ScriptedAnswer> answers);
    // The answer is computed from the request.
    void answer_with(const std::string& path, std::function<ScriptedAnswer(const RecordedRequest&)> compute);

    // Requests received so far, all of them or those to one path, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view path) const;
    std::size_t request_count(std::string_view path) const;
    // Waits in real time (bounded) until `count` requests to `path` have arrived. Synchronisation only.
    bool wait_for_requests(
        std::string_view path, std::size_t count, std::chrono::milliseconds real_timeout = WAIT_LIMIT) const;
    // Bytes of generated bodies written to clients so far (a client that ends a transfer early stops it).
    std::uint64_t generated_bytes_sent() const;
    // Number of TCP connections accepted so far.
    std::size_t connections_accepted() const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond::testing
