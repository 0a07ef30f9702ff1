#include "support/http_status.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace kestrimond {

namespace {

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

} // namespace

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

std::string answer_too_large_text(std::uint64_t limit)
{
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * kib;
    if (limit >= mib && limit % mib == 0)
        return fmt::format("answer larger than {} MiB", limit / mib);
    if (limit >= kib && limit % kib == 0)
        return fmt::format("answer larger than {} KiB", limit / kib);
    return fmt::format("answer larger than {} bytes", limit);
}

} // namespace kestrimond
