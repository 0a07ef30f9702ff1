#include "support/http.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <curl/curl.h>

namespace kestrimond {

namespace {

// Handles above this many are cleaned up when returned, so that a burst of concurrent requests does not
// keep its connections open for ever.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
// The most that the header lines of one answer may hold. libcurl ends an answer a little above this on its
// own, with a text that does not say why; the count here ends it first and names the reason.
constexpr std::size_t MAX_HEADER_BYTES = 256 * 1024;
constexpr std::string_view answer_header_too_large_text = "answer header too large";

// libcurl's process-wide set-up, done once before the first handle is made.
CURLcode global_init_result()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

// What one transfer has received so far, and why the write callback ended it, if it did.
struct Receiver {
    enum class Stop { none, too_large, header_too_large, refused_body_full, stopped_by_sink, no_memory };

    CURL* easy = nullptr;
    std::uint64_t limit = 0;
    const HttpClient::BodySink* sink = nullptr; // null: an accepted body is kept in `body`
    std::string body;
    std::uint64_t streamed = 0;
    bool head_seen = false;
    bool accepted = false;
    // Bytes of the current answer's header lines so far, and whether its blank line has come (an interim
    // or a redirect answer starts the count again).
    std::size_t header_bytes = 0;
    bool header_done = false;
    Stop stop = Stop::none;

    // Takes one whole header line; false ends the transfer.
    bool take_header_line(std::string_view line)
    {
        if (line.starts_with("HTTP/")) {
            header_bytes = 0;
            header_done = false;
        }
        header_bytes += line.size();
        if (line == "\r\n" || line == "\n")
            header_done = true;
        if (header_bytes > MAX_HEADER_BYTES) {
            stop = Stop::header_too_large;
            return false;
        }
        return true;
    }

    // The first chunk of a body: its status is known by now, and so is the announced length, if any.
    bool check_head()
    {
        head_seen = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        accepted = status >= 200 && status <= 299;
        curl_off_t announced = -1;
        if (accepted && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
            && announced > 0 && static_cast<std::uint64_t>(announced) > limit) {
            stop = Stop::too_large;
            return false;
        }
        return true;
    }

    // Takes one chunk; false ends the transfer, with `stop` saying why.
    bool take(std::string_view chunk)
    {
        if (!head_seen && !check_head())
            return false;
        if (!accepted) {
            // A refused answer keeps the start of its body (never more than a cloud answer may hold, even on
            // a download); the rest is not worth waiting for.
            const std::uint64_t kept = std::min(limit, cloud_answer_limit);
            const std::size_t room
                = static_cast<std::size_t>(kept - std::min<std::uint64_t>(kept, body.size()));
            body.append(chunk.substr(0, room));
            if (chunk.size() > room) {
                stop = Stop::refused_body_full;
                return false;
            }
            return true;
        }
        const std::uint64_t so_far = sink ? streamed : body.size();
        if (chunk.size() > limit - so_far) {
            stop = Stop::too_large;
            return false;
        }
        if (!sink) {
            body.append(chunk);
            return true;
        }
        streamed += chunk.size();
        bool more = false;
        try {
            more = (*sink)(chunk);
        } catch (...) {
            more = false;
        }
        if (!more)
            stop = Stop::stopped_by_sink;
        return more;
    }
};

size_t receive_chunk(char* data, size_t size, size_t count, void* user)
{
    auto* receiver = static_cast<Receiver*>(user);
    try {
        if (receiver->take(std::string_view(data, size * count)))
            return size * count;
    } catch (...) {
        receiver->stop = Receiver::Stop::no_memory;
    }
    // Anything short of the full count makes libcurl end the transfer with a write error.
    return 0;
}

size_t receive_header_line(char* data, size_t size, size_t count, void* user)
{
    auto* receiver = static_cast<Receiver*>(user);
    return receiver->take_header_line(std::string_view(data, size * count)) ? size * count : 0;
}

// libcurl refuses a single header line longer than it can buffer, before the line reaches
// receive_header_line: this version reports that as running out of memory, later ones as too large.
bool header_line_refused(CURLcode code, const Receiver& receiver)
{
    if (receiver.header_done)
        return false;
#if LIBCURL_VERSION_NUM >= 0x080600
    if (code == CURLE_TOO_LARGE)
        return true;
#endif
    return code == CURLE_OUT_OF_MEMORY;
}

bool web_scheme(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "http" || scheme == "https";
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
    return perform(url, &owned, nullptr);
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url)
{
    return perform(url, nullptr, nullptr);
}

std::expected<HttpResponse, std::string> HttpClient::get_streamed(
    const std::string& url, const BodySink& sink)
{
    return perform(url, nullptr, &sink);
}

std::uint64_t HttpClient::connections_opened() const
{
    std::lock_guard lock(mutex_);
    return connections_opened_;
}

std::expected<HttpResponse, std::string> HttpClient::perform(
    const std::string& url, const std::string* post_body, const BodySink* sink)
{
    auto handle = take_handle();
    if (!handle)
        return std::unexpected(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));

    // A reset clears the options of the previous request but keeps the handle's open connection.
    CURL* easy = handle->easy;
    curl_easy_reset(easy);
    handle->error[0] = '\0';
    Receiver receiver {.easy = easy, .limit = options_.max_body_bytes, .sink = sink};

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
    set(CURLOPT_WRITEFUNCTION, &receive_chunk);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&receiver));
    set(CURLOPT_HEADERFUNCTION, &receive_header_line);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&receiver));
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
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    // The target of a redirect that was not followed (only set for a 3xx answer with a Location).
    const char* unfollowed = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &unfollowed);
    const bool forbidden_target = options_.follow_redirects && unfollowed && !web_scheme(unfollowed);
    std::string description = code == CURLE_OK ? std::string() : handle->describe(code);
    {
        std::lock_guard lock(mutex_);
        connections_opened_ += static_cast<std::uint64_t>(connects);
    }
    return_handle(std::move(handle));

    switch (receiver.stop) {
    case Receiver::Stop::too_large:
        return std::unexpected(answer_too_large_text(options_.max_body_bytes));
    case Receiver::Stop::header_too_large:
        return std::unexpected(std::string(answer_header_too_large_text));
    case Receiver::Stop::stopped_by_sink:
        return std::unexpected(std::string("download stopped by the receiver"));
    case Receiver::Stop::refused_body_full:
        return HttpResponse {static_cast<int>(status), std::move(receiver.body)};
    case Receiver::Stop::no_memory:
        return std::unexpected(std::string("out of memory while receiving the answer"));
    case Receiver::Stop::none:
        break;
    }
    if (header_line_refused(code, receiver))
        return std::unexpected(std::string(answer_header_too_large_text));
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return std::unexpected(std::string("too many redirects"));
    // libcurl refuses a followed redirect to a scheme outside http and https, and does not follow one whose
    // target it cannot even parse as such; both are the answer's fault, not a refusal.
    if ((code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) || forbidden_target)
        return std::unexpected(std::string("redirect to a forbidden address"));

    if (code == CURLE_OK)
        return HttpResponse {static_cast<int>(status), std::move(receiver.body)};
    // A status line that arrived makes the failure one of the body: the caller still learns the status.
    if (status > 0)
        return HttpResponse {static_cast<int>(status), std::unexpected(std::move(description))};
    return std::unexpected(std::move(description));
}

} // namespace kestrimond
