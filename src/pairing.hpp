#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/time.hpp"

namespace kestrimond {

// Answer of "/registerAgent".
struct RegisterResponse {
    bool success = false;
    std::optional<std::string> deviceId;
    std::optional<std::string> pairingCode;
    std::optional<std::string> error;
};

// Answer of "/checkPairing".
struct PairingStatusResponse {
    bool isPaired = false;
    std::optional<std::string> parentUserId;
    std::optional<std::string> childName;
    std::optional<std::string> parentName;
    std::optional<std::string> parentEmail;
    std::optional<std::string> agentToken;
    std::optional<std::string> language;
};

// Answer of "/requestAgentAction".
struct RequestActionResponse {
    bool success = false;
    std::optional<std::string> actionId;
    std::optional<std::string> error;
};

// Answer of "/checkActionStatus".
struct ActionStatusResponse {
    std::string status; // "approved", "denied", anything else: undecided
    std::optional<std::string> actionType;
};

const JsonRecordSpec<RegisterResponse>& json_spec(const RegisterResponse*);
const JsonRecordSpec<PairingStatusResponse>& json_spec(const PairingStatusResponse*);
const JsonRecordSpec<RequestActionResponse>& json_spec(const RequestActionResponse*);
const JsonRecordSpec<ActionStatusResponse>& json_spec(const ActionStatusResponse*);

// Registers the computer; on success the code (and the cloud's device id) is stored, `is_paired` is false
// and the record saved before it returns the code, and the code counts as this run's for the record (see
// register_device_once). Blocks on the network; locks briefly twice.
std::expected<std::string, std::string> register_device(const SharedConfig& config);
// The registration of this run while unpaired: the engine's at start, and the page's at every load. It
// answers the code that this process obtained for this record while the record is still unpaired and holds
// it; otherwise it registers, so that a code stored by an earlier run (which the cloud may have forgotten)
// is replaced once per start. Callers take turns, so a caller that comes while another one registers waits
// for it and answers that code (the debug line "A registration is under way; waiting for its code" says
// that it waits). Blocks on the network; locks briefly.
std::expected<std::string, std::string> register_device_once(const SharedConfig& config);
// The log text of a failed registration: the error after "Failed to register agent: ", which an error
// that already begins with that phrase (a transport failure) does not get twice.
std::string registration_failure_text(std::string_view error);
// Stores a registration's result in the locked record and saves it.
void store_pairing_code(
    AgentConfig& record, const std::optional<std::string>& server_device_id, const std::string& code);
// "/checkPairing" through the given client. Logs nothing.
std::expected<PairingStatusResponse, std::string> fetch_pairing_status(
    HttpClient* client, const std::string& device_id, const std::optional<std::string>& agent_token);
// One pairing check: true when the cloud reports the computer paired and the pairing has been applied and
// saved; false otherwise (failures are logged). Never fails.
bool check_pairing_once(const SharedConfig& config);
// The child's name of a cloud answer as the record keeps it: trimmed of white space, at most 100
// characters, absent when blank. Every answer that carries the name (pairing, sync, activity report) is
// cleaned so before it is compared or stored, so that the answers never disagree about an unchanged name.
std::optional<std::string> clean_child_name(const std::optional<std::string>& name);
// Takes the pairing data of an answer into the locked record (cleaned names, the token rules, the
// language when supported, `quit_approved` cleared) and saves it.
void apply_pairing(AgentConfig& record, const PairingStatusResponse& answer);
// The registration that the pairing wait retries while this run has no code of its own (the registration
// at start failed, for instance because the network was not up yet).
struct RegistrationRetry {
    // When a registration was last tried (steady clock); none: never, so the first tick tries at once.
    std::optional<SteadyTime> last_attempt;
    // Called with the new code after a retried registration succeeded; the engine announces it.
    std::function<void(const std::string& code)> on_registered;
};

// Polls the pairing every 5 s (first check at once) until the record is paired. With a retry given, while
// this run has no code of its own for the record, a tick also retries the registration, at most once every
// 30 s. True once it is paired; false only when the clock was shut down (tests). Sleeps on the clock;
// blocks on the network; locks briefly on each tick.
bool wait_for_pairing(const SharedConfig& config, std::optional<RegistrationRetry> retry = std::nullopt);

// Asks the parent's approval for "pause", "unpair" or "quit"; stores the returned action id as the pending
// action. Blocks on the network; never holds the lock across it.
std::expected<std::string, std::string> request_parent_approval(
    const SharedConfig& config, std::string_view action_type);
// Sets the pending action of the locked record and saves it.
void store_pending_action(AgentConfig& record, const std::string& action_id, const std::string& action_type);
// Tells the cloud that the agent is going away ("/reportActivity" with type "disconnect"). Never fails.
void send_disconnect_signal(const SharedConfig& config);

// One device sync against "/checkPairing" while paired: differences are applied and saved.
void sync_device_info(const SharedConfig& config);
// Writes the present values into the locked record and saves it; absent values never clear a field.
void apply_device_info(AgentConfig& record, const std::optional<std::string>& child_name,
    const std::optional<std::string>& parent_name, const std::optional<std::string>& parent_email,
    const std::optional<std::string>& agent_token, const std::optional<std::string>& language);

std::expected<RequestActionResponse, std::string> deserialize_request_action_response(std::string_view body);
std::expected<ActionStatusResponse, std::string> deserialize_action_status_response(std::string_view body);

} // namespace kestrimond
