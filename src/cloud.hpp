#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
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

// A body with the device's credentials: `deviceId`, and `agentToken` (null when the record has none).
// The key is always present; the credentials never travel in a header or the address.
nlohmann::json credentials_body(const std::string& device_id, const std::optional<std::string>& agent_token);

// The most characters of an answer's text that an error text carries.
inline constexpr std::size_t answer_text_chars = 1000;

// The answer text of a refused status: the body as UTF-8 with U+FFFD for invalid bytes, cut to its first
// 1,000 characters followed by "…" when longer, or the empty text when the body could not be read.
std::string answer_text(const HttpResponse& response);
// The answer text as the message to the parent shows it: the above, trimmed of white space and cut to its
// first 200 characters, without an ellipsis.
std::string short_answer_text(const HttpResponse& response);

// The client's description of an accepted body that cannot be read or decoded.
inline constexpr std::string_view undecodable_body = "error decoding response body";

// The agent's calls to the cloud, one for each row of the table of calls. Two of them share the path
// "/reportActivity": the activity report and the disconnect signal.
enum class CloudCall {
    register_agent, // register_device
    check_pairing, // fetch_pairing_status
    report_activity, // upload_report
    disconnect, // send_disconnect_signal
    request_agent_action, // request_parent_approval
    check_action_status, // resolve_pending_action
    cancel_agent_action, // cancel_pending_action
    child_message, // send_child_message
};

// One row of the table of calls: the path on the base address and the texts of the call's failures.
struct CloudEndpoint {
    std::string_view path;
    // No answer: {} is the client's one-line description of the failure.
    std::string_view transport_failure;
    // A status outside 200 to 299: {0} is the status ("409 Conflict"), {1} the answer text. Empty: every
    // status counts as an answer (the disconnect signal, whose caller never looks at the body).
    std::string_view refused;
    // An accepted body that cannot be read or mapped onto the call's record: {} is the client's
    // description. Empty: the call does not read its answer as a record.
    std::string_view unreadable;
    // A status that the caller answers itself (registration's 409, the message's 429); 0: none.
    int apart = 0;
    // The answer text that the refused text carries.
    std::string (*refused_answer_text)(const HttpResponse&) = answer_text;
};

// The row of a call.
const CloudEndpoint& cloud_endpoint(CloudCall call);

// POSTs `body` (compact, keys byte-wise sorted) once to the call's path. The answer when it is accepted,
// when its status is the call's `apart` status, or for any status when the call reads none; else the call's
// transport or refused text. A null client fails as a transport failure.
std::expected<HttpResponse, std::string> post_cloud(
    HttpClient* client, CloudCall call, const nlohmann::json& body);

// Reads an answer that post_cloud handed back as the call's record R. The error is the call's unreadable
// text around the client's description of the failed read or decoding; the raw body and the JSON reader's
// message never reach it.
template <class R> std::expected<R, std::string> read_answer(CloudCall call, const HttpResponse& response)
{
    const auto& endpoint = cloud_endpoint(call);
    if (!response.body)
        return std::unexpected(fmt::format(fmt::runtime(endpoint.unreadable), response.body.error()));
    auto record = read_json<R>(std::string_view(*response.body));
    if (!record)
        return std::unexpected(fmt::format(fmt::runtime(endpoint.unreadable), undecodable_body));
    return std::move(*record);
}

// One whole call: post_cloud, then read_answer. Blocks on the network.
template <class R>
std::expected<R, std::string> call_cloud(HttpClient* client, CloudCall call, const nlohmann::json& body)
{
    auto answer = post_cloud(client, call, body);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return read_answer<R>(call, *answer);
}

} // namespace kestrimond
