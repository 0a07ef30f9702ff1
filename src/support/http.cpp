#include "support/http.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace kestrimond {

namespace {

// Handles above this many are cleaned up when returned, so that a burst of concurrent requests does not
// keep its connections open for ever.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

// libcurl's process-wide set-up, done once before the first handle is made.
CURLcode global_init_result()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

struct StatusPhrase {
    int status;
    std::string_view phrase;
};

// The registered reason phrases (RFC 9110 names), in ascending order of their code. 306 and 418 are
// registered only as "(Unused)", so they have no phrase here.
constexpr StatusPhrase REASON_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::is_sorted(std::begin(REASON_PHRASES), std::end(REASON_PHRASES),
    [](const StatusPhrase& a, const StatusPhrase& b) { return a.status < b.status; }));

size_t append_to_string(char* data, size_t size, size_t count, void* user)
{
    try {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    } catch (...) {
        // Anything short of the full count makes libcurl end the transfer with a write error.
        return 0;
    }
}

} // namespace

struct HttpClient::Handle {
    CURL* easy = nullptr;
    curl_slist* json_headers = nullptr;
    std::array<char, CURL_ERROR_SIZE> error {};

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(json_headers);
    }

    // The one-line description of a failed transfer.
    std::string describe(CURLcode code) const
    {
        std::string text(error.data(), strnlen(error.data(), error.size()));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty())
            text = curl_easy_strerror(code);
        return text;
    }
};

HttpClient::HttpClient(const Options& options)
    : options_(options)
{
}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::build(const Options& options)
{
    // Function-local statics are initialised once even when threads race here, which is what libcurl asks
    // of curl_global_init.
    if (CURLcode code = global_init_result(); code != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(code)));

    std::unique_ptr<HttpClient> client(new HttpClient(options));
    // Making the first handle now reports a client that could never send anything at build time.
    auto handle = client->take_handle();
    if (!handle)
        return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    client->return_handle(std::move(handle));
    return client;
}

std::unique_ptr<HttpClient::Handle> HttpClient::take_handle()
{
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // The most recently used handle holds the connection that is most likely still open.
            auto handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    auto handle = std::make_unique<Handle>();
    handle->easy = curl_easy_init();
    if (!handle->easy)
        return nullptr;
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty value removes the header: libcurl would otherwise add "Expect: 100-continue" to larger
    // bodies and wait for an interim answer that not every server sends.
    curl_slist* full = list ? curl_slist_append(list, "Expect:") : nullptr;
    if (!full) {
        curl_slist_free_all(list);
        return nullptr;
    }
    handle->json_headers = full;
    return handle;
}

void HttpClient::return_handle(std::unique_ptr<Handle> handle)
{
    std::unique_ptr<Handle> surplus;
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < MAX_IDLE_HANDLES)
            idle_.push_back(std::move(handle));
        else
            surplus = std::move(handle);
    }
    // `surplus` closes its connection here, outside the lock.
}

std::expected<HttpResponse, std::string> HttpClient::post_json(const std::string& url, std::string_view body)
{
    const std::string owned(body);
    return perform(url, &owned);
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url)
{
    return perform(url, nullptr);
}

std::uint64_t HttpClient::connections_opened() const
{
    std::lock_guard lock(mutex_);
    return connections_opened_;
}

std::expected<HttpResponse, std::string> HttpClient::perform(
    const std::string& url, const std::string* post_body)
{
    auto handle = take_handle();
    if (!handle)
        return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));

    // A reset clears the options of the previous request but keeps the handle's open connection.
    CURL* easy = handle->easy;
    curl_easy_reset(easy);
    handle->error[0] = '\0';
    std::string body;

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK)
            code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_ERRORBUFFER, handle->error.data());
    // No signals: timeouts must work in threads other than the main one.
    set(CURLOPT_NOSIGNAL, 1L);
    // Only web addresses: no file, FTP or other scheme reaches libcurl from an answer.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (options_.follow_redirects) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 5L);
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    set(CURLOPT_WRITEFUNCTION, &append_to_string);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    if (options_.total_timeout)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    if (post_body) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        set(CURLOPT_POSTFIELDS, post_body->data());
        set(CURLOPT_HTTPHEADER, handle->json_headers);
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (code == CURLE_OK)
        code = curl_easy_perform(easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    std::string description = code == CURLE_OK ? std::string() : handle->describe(code);
    {
        std::lock_guard lock(mutex_);
        connections_opened_ += static_cast<std::uint64_t>(connects);
    }
    return_handle(std::move(handle));

    if (code == CURLE_OK)
        return HttpResponse {static_cast<int>(status), std::move(body)};
    // A status line that arrived makes the failure one of the body: the caller still learns the status.
    if (status > 0)
        return HttpResponse {static_cast<int>(status), std::unexpected(std::move(description))};
    return std::unexpected(std::move(description));
}

std::string_view reason_phrase(int status)
{
    const auto found = std::lower_bound(std::begin(REASON_PHRASES), std::end(REASON_PHRASES), status,
        [](const StatusPhrase& entry, int code) { return entry.status < code; });
    if (found == std::end(REASON_PHRASES) || found->status != status)
        return {};
    return found->phrase;
}

std::string status_text(int status)
{
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

} // namespace kestrimond
