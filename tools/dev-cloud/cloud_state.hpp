#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The in-memory state of the development cloud and the operations on it: the agent's seven endpoints and
// the control interface. Nothing here knows HTTP beyond the status of an answer, and nothing here locks:
// the server holds its one mutex around every call.
namespace kestrimond::dev_cloud {

// The version the agent is built as (the project's version, handed over by the build); a manifest that
// offers it offers no update.
inline constexpr std::string_view CURRENT_VERSION = KESTRIMOND_VERSION;

// One computer that has registered.
struct Device {
    std::string device_id;
    std::string hostname;
    std::string os_version;
    std::string platform;
    std::string pairing_code; // from the last registration; a parent pairs with it while unpaired
    bool is_paired = false;
    std::optional<std::string> agent_token; // issued at pairing, revoked at unpairing
    std::optional<std::string> parent_user_id;
    std::optional<std::string> child_name;
    std::optional<std::string> parent_name;
    std::optional<std::string> parent_email;
    std::string language = "en";
    std::vector<nlohmann::json> pending_notices; // go out with the next activity report
    std::vector<nlohmann::json> delivered_notices; // kept for inspection
    std::string registered_at;
    std::optional<std::string> last_report_at;
    bool disconnected = false; // the agent said goodbye and has not reported since
};

// One approval request of an agent.
struct Action {
    std::string action_id; // "act-N"
    std::string device_id;
    std::string action_type; // "pause", "unpair" or "quit"
    std::optional<std::string> agent_token; // the token it was asked with; status queries must carry it
    std::string status; // "pending", "approved", "denied" or "cancelled"
    std::string requested_at;
};

// One request body that the cloud received and kept, with the status it was answered with.
struct Received {
    std::string received_at;
    int status = 200;
    nlohmann::json body;
};

struct UpdateManifest {
    std::string version {CURRENT_VERSION};
    std::optional<std::string> url; // absent: a package address on this server
    std::string signature;
    std::string notes = "Development build";
};

struct CloudState {
    std::map<std::string, Device> devices; // by device id
    std::vector<Action> actions; // oldest first
    std::vector<Received> reports; // activity reports and disconnect signals, oldest first
    std::vector<Received> messages; // messages to the parent, oldest first
    std::optional<std::uint64_t> message_retry_after_sec; // set: "/childMessage" answers 429
    UpdateManifest manifest;
    std::string started_at;
    std::uint64_t next_action_number = 1;
    std::uint64_t next_notice_number = 1;
    std::mt19937_64 random {std::random_device {}()};
};

// An answer: the HTTP status and a JSON body.
struct Answer {
    int status = 200;
    nlohmann::json body;
};

// The current UTC time, to the second: "2026-01-02T03:04:05+00:00".
std::string now_rfc3339();

// A fresh cloud: no devices, no actions, the current version on offer.
CloudState new_cloud_state();

// The agent's endpoints. Each takes the request body (a JSON object) and answers as the cloud does.
Answer register_agent(CloudState& state, const nlohmann::json& request);
Answer check_pairing(CloudState& state, const nlohmann::json& request);
Answer report_activity(CloudState& state, const nlohmann::json& request);
Answer request_agent_action(CloudState& state, const nlohmann::json& request);
Answer check_action_status(CloudState& state, const nlohmann::json& request);
Answer cancel_agent_action(CloudState& state, const nlohmann::json& request);
Answer child_message(CloudState& state, const nlohmann::json& request);

// The update manifest as served; `server_base` ("http://host:port") makes the default package address.
nlohmann::json update_manifest(const CloudState& state, std::string_view server_base);

// The control interface. Each takes a JSON object whose values may also be the texts of an HTML form.
Answer pair_device(CloudState& state, const nlohmann::json& request); // code, childName, parentName, ...
Answer decide_action(CloudState& state, const nlohmann::json& request); // actionId, decision
Answer attach_notice(CloudState& state, const nlohmann::json& request); // deviceId, title, body, why, ...
Answer unpair_device(CloudState& state, const nlohmann::json& request); // deviceId
Answer set_language(CloudState& state, const nlohmann::json& request); // deviceId, language
Answer set_rate_limit(CloudState& state, const nlohmann::json& request); // retryAfterSec (empty: none)
Answer set_manifest(CloudState& state, const nlohmann::json& request); // version, url, signature, notes
Answer reset_state(CloudState& state);

// Everything, as GET /_control/state shows it.
nlohmann::json state_to_json(const CloudState& state, std::string_view server_base);

} // namespace kestrimond::dev_cloud
