#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrimond {

// The IANA-registered reason phrase of a status code, or an empty view when the code has none.
std::string_view reason_phrase(int status);
// A status as the error texts write it: "409 Conflict", or "599 <unknown status code>".
std::string status_text(int status);

// The most a cloud answer's body may hold.
inline constexpr std::uint64_t cloud_answer_limit = std::uint64_t {1} << 20;

// "answer larger than 1 MiB" (or "64 KiB", "512 MiB"; a limit that is no whole KiB in bytes): the transport
// failure of an answer whose body is larger than `limit`.
std::string answer_too_large_text(std::uint64_t limit);

} // namespace kestrimond
