#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        bool follow_redirects = false;
    };

    // Builds a client; the error is libcurl's description of why it could not be built.
    static std::expected<std::unique_ptr<HttpClient>, std::string> build(const Options& options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // POSTs `body` with exactly one header of our own, Content-Type "application/json". The error is the
    // one-line description of a transport failure (no connection, name, TLS, timeout before the status).
    std::expected<HttpResponse, std::string> post_json(const std::string& url, std::string_view body);
    // GETs `url` (manifests and update packages).
    std::expected<HttpResponse, std::string> get(const std::string& url);

    // How many connections the client has opened so far (benchmarks check connection reuse with it).
    std::uint64_t connections_opened() const;

private:
    explicit HttpClient(const Options& options);
    struct Handle;
    std::expected<HttpResponse, std::string> perform(const std::string& url, const std::string* post_body);
    std::unique_ptr<Handle> take_handle();
    void return_handle(std::unique_ptr<Handle> handle);

    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Handle>> idle_;
    std::uint64_t connections_opened_ = 0;
};

// The IANA-registered reason phrase of a status code, or an empty view when the code has none.
std::string_view reason_phrase(int status);
// A status as the error texts write it: "409 Conflict", or "599 <unknown status code>".
std::string status_text(int status);

} // namespace kestrimond
