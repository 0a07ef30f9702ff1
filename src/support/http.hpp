#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_status.hpp"

namespace kestrimond {

// An answer that arrived: its status and its body, or the description of why the body could not be read
// whole (for example the total timeout ran out while it was arriving).
struct HttpResponse {
    int status = 0;
    std::expected<std::string, std::string> body;

    bool accepted() const { return status >= 200 && status <= 299; }
};

// A small HTTP client over libcurl. TLS is verified against the system's certificate authorities; proxies
// and redirects stay at libcurl's defaults (proxies from the environment, redirects not followed).
// Thread-safe: requests that run at the same time use separate connections; requests that follow one
// another reuse the same connection.
class HttpClient {
public:
    struct Options {
        // Counted from the start of a request until its answer body has been read; none = no limit.
        std::optional<std::chrono::milliseconds> total_timeout;
        // Redirects are not followed unless asked for (the update download: at most five, http(s) only).
        // A sixth reports "too many redirects", a move to another scheme "redirect to a forbidden address".
        bool follow_redirects = false;
        // The most an answer's body may hold, checked while it arrives. An accepted answer with more ends the
        // call as a transport failure ("answer larger than 1 MiB"); a refused answer keeps this much of its
        // body and the rest is not read.
        std::uint64_t max_body_bytes = cloud_answer_limit;
    };

    // Receives an accepted answer's body chunk by chunk instead of keeping it; a sink that returns false ends the
    // transfer (a transport failure "download stopped by the receiver"). The body of a refused answer is kept,
    // bounded by max_body_bytes, in HttpResponse::body as get() does.
    using BodySink = std::function<bool(std::string_view chunk)>;

    // Builds a client; the error is libcurl's description of why it could not be built.
    static std::expected<std::unique_ptr<HttpClient>, std::string> build(const Options& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with exactly one header of our own, Content-Type "application/json". The error is the
    // one-line description of a transport failure (no connection, name, TLS, timeout before the status).
    std::expected<HttpResponse, std::string> post_json(const std::string& url, std::string_view body);
    // GETs `url` (update manifests).
    std::expected<HttpResponse, std::string> get(const std::string& url);
    // GETs `url` and hands an accepted body to `sink` as it arrives (update packages). For an accepted answer
    // whose body streamed whole, HttpResponse::body holds the empty string; when it broke off, its error text.
    std::expected<HttpResponse, std::string> get_streamed(const std::string& url, const BodySink& sink);

    // How many connections the client has opened so far (benchmarks check connection reuse with it).
    std::uint64_t connections_opened() const;

private:
    explicit HttpClient(const Options& options);
    struct Handle;
    std::expected<HttpResponse, std::string> perform(
        const std::string& url, const std::string* post_body, const BodySink* sink);
    std::unique_ptr<Handle> take_handle();
    void return_handle(std::unique_ptr<Handle> handle);

    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Handle>> idle_;
    std::uint64_t connections_opened_ = 0;
};

} // namespace kestrimond
