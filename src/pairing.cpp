#include "pairing.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"

namespace kestrimond {

namespace {

constexpr std::string_view platform_name = "windows";
constexpr std::size_t child_name_chars = 100;
constexpr std::size_t parent_name_chars = 100;
constexpr std::size_t parent_email_chars = 160;
constexpr std::size_t max_token_bytes = 128;
constexpr auto pairing_poll_period = std::chrono::seconds(5);
constexpr auto registration_retry_period = std::chrono::seconds(30);
// Bounds on the texts that an answer may carry into the record: a longer identifier refuses the whole
// answer; a longer name or language is cut to the bound (and names then further, as they are cleaned).
constexpr std::size_t max_stored_chars = 1024;
constexpr std::size_t max_code_chars = 64;

struct Credentials {
    std::string device_id;
    std::optional<std::string> agent_token;
};

// Copies the credentials under the lock and releases it before the caller goes to the network.
Credentials copy_credentials(const SharedConfig& config)
{
    auto guard = config->lock();
    return {guard->device_id, guard->agent_token};
}

bool is_approval_action(std::string_view action_type)
{
    return action_type == "pause" || action_type == "unpair" || action_type == "quit";
}

// The text between double quotes with quote marks, backslashes and control characters (C0, DEL and C1)
// escaped; everything else is kept as it is.
std::string quoted_debug(std::string_view text)
{
    const std::string decoded = decode_utf8_lossy(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto byte = static_cast<unsigned char>(decoded[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else if (byte == 0xC2 && i + 1 < decoded.size()
            && static_cast<unsigned char>(decoded[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: two bytes in UTF-8, the second one carries the code point's low bits.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(decoded[i + 1]));
            ++i;
        } else {
            out += decoded[i];
        }
    }
    out += '"';
    return out;
}

// "None", or "Some(\"text\")" with the text escaped as above.
std::string debug_form(const std::optional<std::string>& value)
{
    if (!value)
        return "None";
    return "Some(" + quoted_debug(*value) + ")";
}

bool token_acceptable_at_pairing(const std::optional<std::string>& token)
{
    return token && !token->empty() && token->size() <= max_token_bytes;
}

// The code that this process last obtained from a registration, and the record it was stored in. The
// record is held weakly: a record that has gone never matches, even when a new one takes its address.
struct CodeOfThisRun {
    std::weak_ptr<FifoLocked<AgentConfig>> record;
    std::string code;
};

std::mutex code_of_this_run_mutex;

CodeOfThisRun& code_of_this_run()
{
    static CodeOfThisRun remembered;
    return remembered;
}

// Called with the record's lock held, right after the code was stored, so that the remembered code and the
// record always change together. The mutex is taken last and never held across anything else.
void remember_code_of_this_run(const SharedConfig& config, const std::string& code)
{
    std::lock_guard lock(code_of_this_run_mutex);
    code_of_this_run() = {config, code};
}

// The code that this process obtained for this record, while the record is still unpaired and holds it. The
// caller holds the record's lock.
std::optional<std::string> this_runs_code(const SharedConfig& config, const AgentConfig& record)
{
    std::lock_guard lock(code_of_this_run_mutex);
    const CodeOfThisRun& remembered = code_of_this_run();
    if (remembered.record.lock() != config || record.is_paired || record.pairing_code != remembered.code)
        return std::nullopt;
    return remembered.code;
}

bool has_code_of_this_run(const SharedConfig& config)
{
    auto guard = config->lock();
    return this_runs_code(config, *guard).has_value();
}

// One registration attempt of the pairing wait, unless the last one is less than 30 s ago.
void retry_registration(const SharedConfig& config, RegistrationRetry& retry)
{
    const SteadyTime now = clock().steady_now();
    if (retry.last_attempt && now - *retry.last_attempt < registration_retry_period)
        return;
    retry.last_attempt = now;
    auto code = register_device_once(config);
    if (!code) {
        // A warning, not an error: offline, this repeats every 30 s.
        log_for(target::pairing)->warn("{}", registration_failure_text(code.error()));
        return;
    }
    if (retry.on_registered)
        retry.on_registered(*code);
}

} // namespace

const JsonRecordSpec<RegisterResponse>& json_spec(const RegisterResponse*)
{
    using R = RegisterResponse;
    static const JsonRecordSpec<RegisterResponse> spec {
        "RegisterResponse",
        {
            field("success", &R::success, required),
            field("deviceId", &R::deviceId, optional_field).at_most_chars(max_stored_chars),
            field("pairingCode", &R::pairingCode, optional_field).at_most_chars(max_code_chars),
            field("error", &R::error, optional_field),
        },
    };
    return spec;
}

const JsonRecordSpec<PairingStatusResponse>& json_spec(const PairingStatusResponse*)
{
    using R = PairingStatusResponse;
    static const JsonRecordSpec<PairingStatusResponse> spec {
        "PairingStatusResponse",
        {
            field("isPaired", &R::isPaired, required),
            field("parentUserId", &R::parentUserId, optional_field).at_most_chars(max_stored_chars),
            field("childName", &R::childName, optional_field).cut_to_chars(max_stored_chars),
            field("parentName", &R::parentName, optional_field).cut_to_chars(max_stored_chars),
            field("parentEmail", &R::parentEmail, optional_field).cut_to_chars(max_stored_chars),
            field("agentToken", &R::agentToken, optional_field).at_most_chars(max_stored_chars),
            field("language", &R::language, optional_field).cut_to_chars(max_stored_chars),
        },
    };
    return spec;
}

const JsonRecordSpec<RequestActionResponse>& json_spec(const RequestActionResponse*)
{
    using R = RequestActionResponse;
    static const JsonRecordSpec<RequestActionResponse> spec {
        "RequestActionResponse",
        {
            field("success", &R::success, required),
            field("actionId", &R::actionId, optional_field).at_most_chars(max_stored_chars),
            field("error", &R::error, optional_field),
        },
    };
    return spec;
}

const JsonRecordSpec<ActionStatusResponse>& json_spec(const ActionStatusResponse*)
{
    using R = ActionStatusResponse;
    static const JsonRecordSpec<ActionStatusResponse> spec {
        "ActionStatusResponse",
        {
            field("status", &R::status, required),
            field("actionType", &R::actionType, optional_field),
        },
    };
    return spec;
}

std::expected<std::string, std::string> register_device(const SharedConfig& config)
{
    auto log = log_for(target::pairing);
    auto client = build_http_client();
    auto credentials = copy_credentials(config);
    // The host name goes out as the system gives it, not trimmed or cut.
    std::string host_name = desktop_system().host_name().value_or("Unknown PC");

    nlohmann::json body = credentials_body(credentials.device_id, credentials.agent_token);
    body["hostname"] = host_name;
    body["osVersion"] = platform_name;
    body["platform"] = platform_name;

    auto answer = post_cloud(client.get(), CloudCall::register_agent, body);
    if (!answer)
        return std::unexpected(answer.error());
    if (answer->status == 409) {
        log->warn("Server reports this device is still paired; not re-registering");
        return std::unexpected(
            std::string("Device is still paired. Ask a parent to approve unpairing first."));
    }
    auto parsed = read_answer<RegisterResponse>(CloudCall::register_agent, *answer);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->success)
        return std::unexpected(parsed->error.value_or("Unknown error"));
    if (!parsed->pairingCode)
        return std::unexpected(std::string("No pairing code in response"));

    const std::string& code = *parsed->pairingCode;
    {
        auto guard = config->lock();
        store_pairing_code(*guard, parsed->deviceId, code);
        remember_code_of_this_run(config, code);
        log->info("Agent registered with pairing code: {}", mask_code(code));
    }
    return code;
}

std::expected<std::string, std::string> register_device_once(const SharedConfig& config)
{
    // Held across the registration, so that the second of two callers finds the first one's code. Taken
    // before the record's lock, never while holding it.
    static std::mutex start_registration;
    std::unique_lock turn(start_registration, std::try_to_lock);
    if (!turn.owns_lock()) {
        log_for(target::pairing)->debug("A registration is under way; waiting for its code");
        turn.lock();
    }
    {
        auto guard = config->lock();
        if (auto code = this_runs_code(config, *guard))
            return *code;
    }
    return register_device(config);
}

std::string registration_failure_text(std::string_view error)
{
    constexpr std::string_view phrase = "Failed to register agent: ";
    if (error.starts_with(phrase))
        return std::string(error);
    return fmt::format("{}{}", phrase, error);
}

void store_pairing_code(
    AgentConfig& record, const std::optional<std::string>& server_device_id, const std::string& code)
{
    if (server_device_id)
        record.device_id = *server_device_id;
    record.pairing_code = code;
    record.is_paired = false;
    save_config(record);
}

std::expected<PairingStatusResponse, std::string> fetch_pairing_status(
    HttpClient* client, const std::string& device_id, const std::optional<std::string>& agent_token)
{
    return call_cloud<PairingStatusResponse>(
        client, CloudCall::check_pairing, credentials_body(device_id, agent_token));
}

bool check_pairing_once(const SharedConfig& config)
{
    auto log = log_for(target::pairing);
    auto client = build_http_client();
    auto credentials = copy_credentials(config);
    auto status = fetch_pairing_status(client.get(), credentials.device_id, credentials.agent_token);
    if (!status) {
        log->warn("Pairing check failed: {}", status.error());
        return false;
    }
    if (!status->isPaired)
        return false;
    log->info("Device paired! Parent: {}, Child: {}", debug_form(status->parentUserId),
        debug_form(status->childName));
    auto guard = config->lock();
    apply_pairing(*guard, *status);
    return true;
}

std::optional<std::string> clean_child_name(const std::optional<std::string>& name)
{
    return clean_text(name, child_name_chars);
}

void apply_pairing(AgentConfig& record, const PairingStatusResponse& answer)
{
    record.is_paired = true;
    record.parent_user_id = answer.parentUserId;
    record.child_name = clean_child_name(answer.childName);
    record.parent_name = clean_text(answer.parentName, parent_name_chars);
    record.parent_email = clean_text(answer.parentEmail, parent_email_chars);
    // An absent, empty or over-long token never clears the one the agent already holds.
    if (token_acceptable_at_pairing(answer.agentToken))
        record.agent_token = answer.agentToken;
    record.quit_approved = false;
    if (answer.language && is_supported_language(*answer.language))
        record.language = *answer.language;
    save_config(record);
}

bool wait_for_pairing(const SharedConfig& config, std::optional<RegistrationRetry> retry)
{
    auto log = log_for(target::pairing);
    Interval interval(pairing_poll_period);
    log->info("Starting pairing poll loop");
    while (interval.tick()) {
        bool paired = false;
        {
            auto guard = config->lock();
            paired = guard->is_paired;
        }
        if (paired) {
            log->info("Already paired, stopping poll");
            return true;
        }
        // A code from an earlier run may be one the cloud has forgotten, and without any code no parent can
        // pair the device: the registration is tried again until this run has a code of its own (from here,
        // or from the page's registration).
        if (retry && !has_code_of_this_run(config))
            retry_registration(config, *retry);
        if (check_pairing_once(config))
            return true;
    }
    return false;
}

std::expected<std::string, std::string> request_parent_approval(
    const SharedConfig& config, std::string_view action_type)
{
    if (!is_approval_action(action_type))
        return std::unexpected(fmt::format("Invalid action type: {}", action_type));
    auto client = build_http_client();
    auto credentials = copy_credentials(config);

    nlohmann::json body = credentials_body(credentials.device_id, credentials.agent_token);
    body["actionType"] = action_type;
    auto parsed = call_cloud<RequestActionResponse>(client.get(), CloudCall::request_agent_action, body);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (!parsed->success)
        return std::unexpected(parsed->error.value_or("Unknown error"));
    if (!parsed->actionId)
        return std::unexpected(std::string("No actionId in response"));

    const std::string type(action_type);
    {
        auto guard = config->lock();
        store_pending_action(*guard, *parsed->actionId, type);
        log_for(target::pairing)->info("Action requested: type={}, id={}", type, *parsed->actionId);
    }
    return *parsed->actionId;
}

void store_pending_action(AgentConfig& record, const std::string& action_id, const std::string& action_type)
{
    record.pending_action_id = action_id;
    record.pending_action_type = action_type;
    save_config(record);
}

void send_disconnect_signal(const SharedConfig& config)
{
    auto log = log_for(target::pairing);
    auto client = build_http_client();
    auto credentials = copy_credentials(config);

    // The activity endpoint, but with only these four keys: nothing of a report travels with it.
    nlohmann::json body = credentials_body(credentials.device_id, credentials.agent_token);
    body["platform"] = platform_name;
    body["type"] = "disconnect";
    if (auto answer = post_cloud(client.get(), CloudCall::disconnect, body))
        log->info("Disconnect signal sent");
    else
        log->warn("{}", answer.error());
}

void sync_device_info(const SharedConfig& config)
{
    auto log = log_for(target::pairing);
    // Built before the pairing state is known, so an unpaired cycle builds a client it never uses.
    auto client = build_http_client();
    std::string device_id;
    std::optional<std::string> agent_token;
    std::optional<std::string> child_name;
    std::optional<std::string> parent_name;
    std::optional<std::string> parent_email;
    std::string language;
    {
        auto guard = config->lock();
        if (!guard->is_paired)
            return;
        device_id = guard->device_id;
        agent_token = guard->agent_token;
        child_name = guard->child_name;
        parent_name = guard->parent_name;
        parent_email = guard->parent_email;
        language = guard->language;
    }

    auto status = fetch_pairing_status(client.get(), device_id, agent_token);
    if (!status) {
        log->debug("Device info sync failed: {}", status.error());
        return;
    }
    auto new_child_name = clean_child_name(status->childName);
    auto new_parent_name = clean_text(status->parentName, parent_name_chars);
    auto new_parent_email = clean_text(status->parentEmail, parent_email_chars);
    const auto& new_language = status->language;
    const auto& new_token = status->agentToken;

    // The child name and the token count as changed when the cloud drops them; the parent's name and
    // address only when the cloud sends a new one. The comparison is against the copy taken above.
    const bool differs = new_child_name != child_name || (new_parent_name && new_parent_name != parent_name)
        || (new_parent_email && new_parent_email != parent_email)
        || (new_language && is_supported_language(*new_language) && *new_language != language)
        || new_token != agent_token;
    if (!differs)
        return;

    auto guard = config->lock();
    apply_device_info(*guard, new_child_name, new_parent_name, new_parent_email, new_token, new_language);
    log->info("Device info synced from server");
}

void apply_device_info(AgentConfig& record, const std::optional<std::string>& child_name,
    const std::optional<std::string>& parent_name, const std::optional<std::string>& parent_email,
    const std::optional<std::string>& agent_token, const std::optional<std::string>& language)
{
    if (child_name)
        record.child_name = child_name;
    if (parent_name)
        record.parent_name = parent_name;
    if (parent_email)
        record.parent_email = parent_email;
    if (language && is_supported_language(*language))
        record.language = *language;
    if (agent_token)
        record.agent_token = agent_token;
    save_config(record);
}

std::expected<RequestActionResponse, std::string> deserialize_request_action_response(std::string_view body)
{
    return read_json<RequestActionResponse>(body);
}

std::expected<ActionStatusResponse, std::string> deserialize_action_status_response(std::string_view body)
{
    return read_json<ActionStatusResponse>(body);
}

} // namespace kestrimond
