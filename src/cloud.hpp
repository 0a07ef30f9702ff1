#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/http.hpp"
#include "support/http_status.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace kestrimond {

// Every cloud call is one HTTPS POST of one compact JSON object to a cloud function, answered once: no
// call is repeated here, repetition belongs to the periodic tasks and the user.
inline constexpr std::chrono::seconds cloud_request_timeout {15};

// The client of one cloud call: a total timeout of 15 s per request. When it cannot be built, a client
// with libcurl's defaults (no total timeout) is used instead, silently; nullptr only when not even that
// can be built, which makes the call fail as a transport failure.
std::unique_ptr<HttpClient> build_http_client();

// The base address of the cloud functions: the build-time setting. Tests point it at their fake cloud.
std::string cloud_base();
void set_cloud_base(std::string base);
// The base address followed by the call's path.
std::string cloud_url(std::string_view path);

// A body with the device's credentials: `deviceId`, and `agentToken` (null when the record has none).
// The key is always present; the credentials never travel in a header or the address.
nlohmann::json credentials_body(const std::string& device_id, const std::optional<std::string>& agent_token);

// POSTs `body` (compact, keys byte-wise sorted) to the call's path. The error is the client's one-line
// description of a transport failure.
std::expected<HttpResponse, std::string> post_cloud(
    HttpClient* client, std::string_view path, const nlohmann::json& body);

// The most characters of an answer's text that an error text carries.
inline constexpr std::size_t answer_text_chars = 1000;

// The answer text of a refused status: the body as UTF-8 with U+FFFD for invalid bytes, cut to its first
// 1,000 characters followed by "…" when longer, or the empty text when the body could not be read.
std::string answer_text(const HttpResponse& response);

// "{what} ({status}): {text}", e.g. "Check pairing failed (409 Conflict): busy".
std::string refused_text(std::string_view what, const HttpResponse& response);

// The client's description of an accepted body that cannot be read or decoded.
inline constexpr std::string_view undecodable_body = "error decoding response body";

// Reads an accepted answer's body as the record R. The error is the client's description of the failed
// read or decoding; the raw body and the JSON reader's message never reach it.
template <class R> std::expected<R, std::string> read_answer(const HttpResponse& response)
{
    if (!response.body)
        return std::unexpected(response.body.error());
    auto record = read_json<R>(std::string_view(*response.body));
    if (!record)
        return std::unexpected(std::string(undecodable_body));
    return std::move(*record);
}

} // namespace kestrimond
