/*
 * Carries out the agent's cloud calls from one table of rows indexed by CloudCall, and a
 * compile-time check keeps that table in enum order. post_cloud looks up the row, joins the
 * current base address to the row's path, sends the body once as sorted JSON, and turns transport
 * failures and refused statuses into the row's texts. The base address is a process-wide value
 * behind a mutex that set_cloud_base may replace. The answer-text helpers shorten a refused body
 * for use in those texts.
 */
#include "cloud.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "build_settings.hpp"

namespace kestrimond {

namespace {

// This is the cut used by short_answer_text, which only the child message row uses for its refused
// text.
constexpr std::size_t short_answer_text_chars = 200;

struct CallRow {
    CloudCall call;
    CloudEndpoint endpoint;
};

// The table of calls, in the order of CloudCall.
constexpr std::array<CallRow, 8> calls {{
    {CloudCall::register_agent,
        {"/registerAgent", "Failed to register agent: {}", "Registration failed ({}): {}",
            "Failed to parse registration response: {}", 409}},
    {CloudCall::check_pairing,
        {"/checkPairing", "HTTP error: {}", "Check pairing failed ({}): {}", "Parse error: {}"}},
    // An accepted report counts as delivered whatever its body holds.
    {CloudCall::report_activity, {"/reportActivity", "HTTP error: {}", "Server returned {}: {}", ""}},
    // The disconnect signal counts as sent whatever the status.
    {CloudCall::disconnect, {"/reportActivity", "Failed to send disconnect signal: {}", "", ""}},
    {CloudCall::request_agent_action,
        {"/requestAgentAction", "Failed to request action: {}", "Request action failed ({}): {}",
            "Failed to parse response: {}"}},
    {CloudCall::check_action_status,
        {"/checkActionStatus", "HTTP error: {}", "Check action failed ({}): {}", "Parse error: {}"}},
    // Only the status is told, not the answer's text.
    {CloudCall::cancel_agent_action,
        {"/cancelAgentAction", "Failed to cancel action on server: {}", "Server cancel returned: {0}", ""}},
    {CloudCall::child_message,
        {"/childMessage", "HTTP error: {}", "Server returned {}: {}", "", 429, short_answer_text}},
}};

// Walks the table at compile time, and the static_assert below stops the build if rows and enum
// values fall out of step. This matters because cloud_endpoint indexes the table by the enum's
// value.
constexpr bool in_call_order()
{
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].call != static_cast<CloudCall>(i))
            return false;
    return true;
}
static_assert(in_call_order(), "the table of calls follows the order of CloudCall");

// Guards base_value for both cloud_base and set_cloud_base. cloud_base returns a copy, so no
// caller holds the string while another thread replaces it.
std::mutex base_mutex;
std::string& base_value()
{
    static std::string base(build_settings::cloud_base);
    return base;
}

} // namespace

std::unique_ptr<HttpClient> build_http_client()
{
    // The first choice is a client with the 15 s total timeout. If it cannot be built, the code
    // silently falls through to the default client.
    if (auto client = HttpClient::build({.total_timeout = cloud_request_timeout}))
        return std::move(*client);
    if (auto fallback = HttpClient::build({}))
        return std::move(*fallback);
    return nullptr;
}

std::string cloud_base()
{
    std::lock_guard lock(base_mutex);
    return base_value();
}

void set_cloud_base(std::string base)
{
    std::lock_guard lock(base_mutex);
    base_value() = std::move(base);
}

nlohmann::json credentials_body(const std::string& device_id, const std::optional<std::string>& agent_token)
{
    nlohmann::json body = nlohmann::json::object();
    body["deviceId"] = device_id;
    body["agentToken"] = agent_token ? nlohmann::json(*agent_token) : nlohmann::json(nullptr);
    return body;
}

std::string answer_text(const HttpResponse& response)
{
    if (!response.body)
        return {};
    std::string text = decode_utf8_lossy(*response.body);
    // For example, a 1,500-character body keeps its first 1,000 characters and gains "…". A body
    // of exactly 1,000 characters comes back unchanged, because the cut is only marked when it
    // made the text shorter.
    std::string cut = take_chars(text, answer_text_chars);
    if (cut.size() < text.size())
        cut += "…";
    return cut;
}

std::string short_answer_text(const HttpResponse& response)
{
    // Trims before cutting, so leading white space does not use up the 200 characters.
    return take_chars(trim_unicode(answer_text(response)), short_answer_text_chars);
}

const CloudEndpoint& cloud_endpoint(CloudCall call)
{
    return calls[static_cast<std::size_t>(call)].endpoint;
}

std::expected<HttpResponse, std::string> post_cloud(
    HttpClient* client, CloudCall call, const nlohmann::json& body)
{
    const auto& endpoint = cloud_endpoint(call);
    // Every failure before an answer arrives uses the row's transport text, and that includes a
    // missing client.
    auto failed = [&](std::string_view description) {
        return std::unexpected(fmt::format(fmt::runtime(endpoint.transport_failure), description));
    };
    if (!client)
        return failed("the HTTP client could not be built");
    auto answer = client->post_json(cloud_base() + std::string(endpoint.path), write_sorted_json(body));
    if (!answer)
        return failed(answer.error());
    // Registration's 409 is handed back for its caller to read. The disconnect signal hands back
    // any status, because its refused text is empty. A 500 from the pairing check becomes the
    // row's refused text with the status text and the answer text. Because apart is 0 for the
    // other rows, it never matches a real status.
    if (answer->accepted() || answer->status == endpoint.apart || endpoint.refused.empty())
        return answer;
    return std::unexpected(fmt::format(
        fmt::runtime(endpoint.refused), status_text(answer->status), endpoint.refused_answer_text(*answer)));
}

} // namespace kestrimond
