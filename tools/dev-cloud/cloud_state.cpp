/*
 * Keeps an in-memory cloud for development: each handler takes the shared CloudState and a parsed
 * JSON request and returns an Answer, a status with a JSON body. An agent registers to get a
 * six-digit code. `pair_device` trades that code for an agent token, which `check_pairing` then
 * hands to the agent. Reports, action requests and child messages must carry that token. Reports
 * collect the notices attached by `attach_notice`. Actions move from pending to approved, denied
 * or cancelled, and an approved unpair clears the pairing. Reports and messages are kept with the
 * status they got, and `state_to_json` dumps the whole state for inspection.
 */
#include "dev-cloud/cloud_state.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <expected>
#include <utility>

#include <fmt/format.h>

namespace kestrimond::dev_cloud {

namespace {

using nlohmann::json;

// Bodies kept for inspection, per list; the oldest go first.
constexpr std::size_t MAX_KEPT = 1000;

// `request_agent_action` accepts only these types and refuses any other text, absent included,
// with status 200.
const std::vector<std::string_view> ACTION_TYPES = {"pause", "unpair", "quit"};

// The value of `key` when it is a JSON string.
std::optional<std::string> text(const json& request, const char* key)
{
    const auto found = request.find(key);
    if (found == request.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// As `text`, but an empty text (an HTML form's empty field) counts as absent.
std::optional<std::string> filled_text(const json& request, const char* key)
{
    // A value that is not a string is already absent through `text`; this also drops the empty
    // string.
    auto value = text(request, key);
    if (value && value->empty())
        return std::nullopt;
    return value;
}

json text_or_null(const std::optional<std::string>& value)
{
    // Absent optionals become JSON null, so every key is present in the output whether or not it
    // is set.
    return value ? json(*value) : json(nullptr);
}

// Callers choose the status; the refusals of agent action requests use 200 and rely on `success:
// false` alone.
Answer refusal(int status, std::string message)
{
    return {status, {{"success", false}, {"error", std::move(message)}}};
}

// A number given as a JSON number or as the text of a form field; absent when missing, null or empty.
std::expected<std::optional<double>, std::string> number_field(const json& request, const char* key)
{
    const auto found = request.find(key);
    if (found == request.end() || found->is_null()
        || (found->is_string() && found->get_ref<const std::string&>().empty()))
        return std::nullopt;
    // A JSON number is taken as it is, integral or not.
    if (found->is_number())
        return found->get<double>();
    if (found->is_string()) {
        const auto& digits = found->get_ref<const std::string&>();
        double value = 0;
        // `from_chars` must consume the whole text, so "12.5" gives 12.5 while "12abc", " 12" or
        // "+12" end in the error.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc {} && end == digits.data() + digits.size())
            return value;
    }
    return std::unexpected(fmt::format("{} must be a number", key));
}

// A whole number of seconds, 0 or more, given as a JSON integer or as decimal digits.
std::expected<std::optional<std::uint64_t>, std::string> seconds_field(const json& request, const char* key)
{
    const auto found = request.find(key);
    if (found == request.end() || found->is_null()
        || (found->is_string() && found->get_ref<const std::string&>().empty()))
        return std::nullopt;
    // A negative or fractional JSON number fails this test and falls through to the error.
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_string()) {
        const auto& digits = found->get_ref<const std::string&>();
        std::uint64_t value = 0;
        // `from_chars` for an unsigned type takes no sign, so "-5" is refused, and a value past
        // the 64-bit range fails with an out-of-range error; "007" gives 7.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc {} && end == digits.data() + digits.size())
            return value;
    }
    return std::unexpected(fmt::format("{} must be a whole number of seconds, 0 or more", key));
}

// Each body is kept with its arrival time and the status it was answered with, so refused requests
// stay visible too.
void keep(std::vector<Received>& list, int status, const json& body)
{
    list.push_back({now_rfc3339(), status, body});
    // One element is added per call, so the erase drops exactly one: at 1001 entries the oldest
    // goes and 1000 remain.
    if (list.size() > MAX_KEPT)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_KEPT));
}

// The request carries the token that was issued when the device was paired.
bool token_matches(const Device& device, const json& request)
{
    const auto token = text(request, "agentToken");
    // The `agent_token` test makes sure an absent token in the request cannot match a device with
    // no token, since two empty optionals compare equal.
    return device.is_paired && device.agent_token && token == device.agent_token;
}

Device* find_device(CloudState& state, const std::optional<std::string>& device_id)
{
    // An absent id, as `filled_text` gives for a missing or empty field, finds no device.
    if (!device_id)
        return nullptr;
    const auto found = state.devices.find(*device_id);
    return found == state.devices.end() ? nullptr : &found->second;
}

Action* find_action(CloudState& state, const std::string& action_id)
{
    // The search is linear over all actions. The pointer is used only within the calling handler,
    // before any new action is pushed.
    const auto found = std::ranges::find(state.actions, action_id, &Action::action_id);
    return found == state.actions.end() ? nullptr : &*found;
}

// Only the pairing is dropped: the pairing code, language, notices and host details stay, so an
// unpaired device's old code can be paired again.
void forget_pairing(Device& device)
{
    device.is_paired = false;
    device.agent_token.reset();
    device.parent_user_id.reset();
    device.child_name.reset();
    device.parent_name.reset();
    device.parent_email.reset();
}

// Six digits that no other device holds as its code.
std::string new_pairing_code(CloudState& state)
{
    // Each draw is zero-padded to six digits, so 42 becomes "000042".
    std::uniform_int_distribution<int> digits(0, 999999);
    for (;;) {
        std::string code = fmt::format("{:06}", digits(state.random));
        // The check covers every device, paired ones and the one being registered included, so a
        // fresh code always differs from all codes held so far.
        const bool taken = std::ranges::any_of(
            state.devices, [&](const auto& entry) { return entry.second.pairing_code == code; });
        if (!taken)
            return code;
    }
}

std::string new_agent_token(CloudState& state)
{
    // Two draws from `state.random`, each zero-padded to at least 16 hex digits, after a fixed
    // prefix.
    return fmt::format("tok-{:016x}{:016x}", state.random(), state.random());
}

json device_to_json(const Device& device)
{
    return {
        {"deviceId", device.device_id},
        {"hostname", device.hostname},
        {"osVersion", device.os_version},
        {"platform", device.platform},
        {"pairingCode", device.pairing_code},
        {"isPaired", device.is_paired},
        {"agentToken", text_or_null(device.agent_token)},
        {"parentUserId", text_or_null(device.parent_user_id)},
        {"childName", text_or_null(device.child_name)},
        {"parentName", text_or_null(device.parent_name)},
        {"parentEmail", text_or_null(device.parent_email)},
        {"language", device.language},
        {"pendingNotices", device.pending_notices},
        {"deliveredNotices", device.delivered_notices},
        {"registeredAt", device.registered_at},
        {"lastReportAt", text_or_null(device.last_report_at)},
        {"disconnected", device.disconnected},
    };
}

json received_to_json(const Received& received)
{
    return {{"receivedAt", received.received_at}, {"status", received.status}, {"body", received.body}};
}

} // namespace

// Whole seconds in UTC. `tm_year` counts from 1900 and `tm_mon` from 0, hence the offsets; for
// example `tm_mon` 0 prints as month 01.
std::string now_rfc3339()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc {};
    gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// `reset_state` also uses this, so a reset restarts `started_at` and with it the manifest's
// `pub_date`.
CloudState new_cloud_state()
{
    CloudState state;
    state.started_at = now_rfc3339();
    return state;
}

Answer register_agent(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    if (!device_id)
        return refusal(400, "deviceId is required");

    // `try_emplace` adds a default device for an unknown id. An existing device is only refused
    // when it is paired and the request still shows its token.
    auto [entry, added] = state.devices.try_emplace(*device_id);
    Device& device = entry->second;
    // An agent that still holds the token of its pairing must have the unpairing approved first. One that
    // lost it (a fresh configuration, an approved unpair) starts over with a new code.
    if (!added && device.is_paired && token_matches(device, request))
        return refusal(409, "Device is still paired");

    // Host fields missing from the request become empty, while language, notices and the last
    // report time carry over from an earlier registration.
    device.device_id = *device_id;
    device.hostname = text(request, "hostname").value_or("");
    device.os_version = text(request, "osVersion").value_or("");
    device.platform = text(request, "platform").value_or("");
    forget_pairing(device);
    // The old code is still stored while the new one is drawn, so a re-registering device always
    // gets a different code.
    device.pairing_code = new_pairing_code(state);
    device.registered_at = now_rfc3339();
    device.disconnected = false;
    return {200, {{"success", true}, {"deviceId", device.device_id}, {"pairingCode", device.pairing_code}}};
}

Answer check_pairing(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    if (!device_id)
        return refusal(400, "deviceId is required");
    const Device* device = find_device(state, device_id);
    // Unknown and unpaired devices get the same 200 answer, so an agent can poll here until the
    // pairing happens.
    if (!device || !device->is_paired)
        return {200, {{"isPaired", false}}};
    return {200,
        {
            {"isPaired", true},
            {"parentUserId", text_or_null(device->parent_user_id)},
            {"childName", text_or_null(device->child_name)},
            {"parentName", text_or_null(device->parent_name)},
            {"parentEmail", text_or_null(device->parent_email)},
            {"agentToken", text_or_null(device->agent_token)},
            {"language", device->language},
        }};
}

Answer report_activity(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    if (!device_id)
        return refusal(400, "deviceId is required");
    Device* device = find_device(state, device_id);

    // The goodbye of a quitting agent is taken from anyone: it changes nothing but the device's state.
    if (text(request, "type") == "disconnect") {
        // The disconnect is recorded even for an unknown device or a wrong token.
        keep(state.reports, 200, request);
        if (device)
            device->disconnected = true;
        return {200, {{"success", true}}};
    }
    // Failed reports are kept with status 401 before refusing, so they show up in the state dump.
    if (!device || !token_matches(*device, request)) {
        keep(state.reports, 401, request);
        return refusal(401, "Invalid agent token");
    }

    keep(state.reports, 200, request);
    device->last_report_at = now_rfc3339();
    device->disconnected = false;
    // Each notice goes out once, with the first report after it was attached.
    json notices = json::array();
    // Each notice is copied into the answer and then moved to the delivered list. The moved-from
    // entries are cleared right after, so the next report gets only newer notices.
    for (auto& notice : device->pending_notices) {
        notices.push_back(notice);
        device->delivered_notices.push_back(std::move(notice));
    }
    device->pending_notices.clear();
    return {200,
        {
            {"success", true},
            {"childName", text_or_null(device->child_name)},
            {"language", device->language},
            {"notices", std::move(notices)},
        }};
}

Answer request_agent_action(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    if (!device_id)
        return refusal(400, "deviceId is required");
    const Device* device = find_device(state, device_id);
    if (!device || !token_matches(*device, request))
        return refusal(200, "Invalid agent token");
    const auto action_type = text(request, "actionType").value_or("");
    if (std::ranges::find(ACTION_TYPES, action_type) == ACTION_TYPES.end())
        return refusal(200, fmt::format("Unknown action type: {}", action_type));

    Action action {
        .action_id = fmt::format("act-{}", state.next_action_number++),
        .device_id = *device_id,
        .action_type = action_type,
        .agent_token = device->agent_token,
        .status = "pending",
        .requested_at = now_rfc3339(),
    };
    state.actions.push_back(std::move(action));
    // `action` was moved into the list, so the id is read from the stored copy.
    return {200, {{"success", true}, {"actionId", state.actions.back().action_id}}};
}

namespace {

// The action that the request names, when the request comes from the agent that asked for it.
std::expected<Action*, Answer> action_of_agent(CloudState& state, const json& request)
{
    const auto action_id = filled_text(request, "actionId");
    if (!action_id)
        return std::unexpected(refusal(400, "actionId is required"));
    Action* action = find_action(state, *action_id);
    if (!action)
        return std::unexpected(refusal(404, "Unknown action"));
    // An approved unpair revokes the device's token, so the token is checked against the one the action
    // was asked with: the agent must still learn of the approval.
    if (text(request, "deviceId") != action->device_id || text(request, "agentToken") != action->agent_token)
        return std::unexpected(refusal(401, "Invalid agent token"));
    return action;
}

} // namespace

Answer check_action_status(CloudState& state, const json& request)
{
    const auto action = action_of_agent(state, request);
    if (!action)
        return action.error();
    return {200, {{"status", (*action)->status}, {"actionType", (*action)->action_type}}};
}

Answer cancel_agent_action(CloudState& state, const json& request)
{
    const auto action = action_of_agent(state, request);
    if (!action)
        return action.error();
    // Only a pending action is cancelled; cancelling an approved or denied one still answers
    // success and leaves its status unchanged.
    if ((*action)->status == "pending")
        (*action)->status = "cancelled";
    return {200, {{"success", true}}};
}

Answer child_message(CloudState& state, const json& request)
{
    // A missing `deviceId` finds no device and so ends in 401, not 400.
    const Device* device = find_device(state, filled_text(request, "deviceId"));
    if (!device || !token_matches(*device, request)) {
        keep(state.messages, 401, request);
        return refusal(401, "Invalid agent token");
    }
    // The limit is checked after the token. While it is set, every valid message is refused, even
    // with 0: a limit of 0 answers 429 with `retryAfterSec` 0.
    if (state.message_retry_after_sec) {
        keep(state.messages, 429, request);
        return {429, {{"retryAfterSec", *state.message_retry_after_sec}}};
    }
    keep(state.messages, 200, request);
    return {200, {{"success", true}}};
}

json update_manifest(const CloudState& state, std::string_view server_base)
{
    const UpdateManifest& manifest = state.manifest;
    // `value_or` builds the default even when a URL is set. With a base B and version 1.2.0 the
    // default is B/storage/kestrimond-downloads/kestrimond-agent-1.2.0.
    const std::string url = manifest.url.value_or(
        fmt::format("{}/storage/kestrimond-downloads/kestrimond-agent-{}", server_base, manifest.version));
    // The same package serves both platforms listed below.
    const json package = {{"url", url}, {"signature", manifest.signature}};
    return {
        {"version", manifest.version},
        {"notes", manifest.notes},
        {"pub_date", state.started_at},
        {"platforms", {{"linux-x86_64", package}, {"windows-x86_64", package}}},
    };
}

Answer pair_device(CloudState& state, const json& request)
{
    const auto code = filled_text(request, "code");
    if (!code)
        return refusal(400, "code is required");
    // Paired devices are skipped. Codes are drawn distinct across all devices, so at most one
    // device can match.
    const auto found = std::ranges::find_if(state.devices,
        [&](const auto& entry) { return !entry.second.is_paired && entry.second.pairing_code == *code; });
    if (found == state.devices.end())
        return refusal(404, fmt::format("No device waits for pairing with the code {}", *code));

    Device& device = found->second;
    device.is_paired = true;
    // Each pairing issues a fresh token. Any token from an earlier pairing stops matching in
    // `token_matches`, but actions keep the one they were asked with.
    device.agent_token = new_agent_token(state);
    device.parent_user_id = filled_text(request, "parentUserId").value_or("parent-dev");
    // Names not given are cleared, while a language not given keeps the device's current one.
    device.child_name = filled_text(request, "childName");
    device.parent_name = filled_text(request, "parentName");
    device.parent_email = filled_text(request, "parentEmail");
    device.language = filled_text(request, "language").value_or(device.language);
    return {200, {{"success", true}, {"deviceId", device.device_id}, {"agentToken", *device.agent_token}}};
}

Answer decide_action(CloudState& state, const json& request)
{
    const auto action_id = filled_text(request, "actionId");
    if (!action_id)
        return refusal(400, "actionId is required");
    const auto decision = text(request, "decision");
    // A missing or non-string decision is absent and fails both comparisons, giving 400.
    if (decision != "approved" && decision != "denied")
        return refusal(400, "decision must be \"approved\" or \"denied\"");
    Action* action = find_action(state, *action_id);
    if (!action)
        return refusal(404, fmt::format("Unknown action {}", *action_id));
    // A decision is final: a second decision, or one on a cancelled action, gets 409.
    if (action->status != "pending")
        return refusal(409, fmt::format("Action {} is already {}", action->action_id, action->status));

    action->status = *decision;
    // Only an approved unpair changes the device; approved pause and quit just change the status
    // the agent polls for.
    if (action->status == "approved" && action->action_type == "unpair") {
        if (Device* device = find_device(state, action->device_id))
            forget_pairing(*device);
    }
    return {200, {{"success", true}}};
}

Answer attach_notice(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    if (!device_id)
        return refusal(400, "deviceId is required");
    Device* device = find_device(state, device_id);
    if (!device)
        return refusal(404, fmt::format("Unknown device {}", *device_id));
    const auto title = filled_text(request, "title");
    if (!title)
        return refusal(400, "title is required");
    // Both numbers are checked before the notice is built, so a refused request does not advance
    // the notice counter.
    const auto minutes = number_field(request, "minutes");
    if (!minutes)
        return refusal(400, minutes.error());
    const auto limit = number_field(request, "limit");
    if (!limit)
        return refusal(400, limit.error());

    json notice = {
        {"id", filled_text(request, "id").value_or(fmt::format("notice-{}", state.next_notice_number++))},
        {"kind", filled_text(request, "kind").value_or("info")},
        {"title", *title},
        {"body", text(request, "body").value_or("")},
        {"why", text(request, "why").value_or("")},
        {"todo", text(request, "todo").value_or("")},
        {"createdAt", now_rfc3339()},
    };
    if (const auto game = filled_text(request, "gameName"))
        notice["gameName"] = *game;
    if (const auto app = filled_text(request, "appName"))
        notice["appName"] = *app;
    // `minutes` and `limit` appear in the notice only when given; an absent field leaves the key
    // out rather than writing null.
    if (*minutes)
        notice["minutes"] = **minutes;
    if (*limit)
        notice["limit"] = **limit;
    // The id is read out before the notice is moved into the pending list.
    const std::string notice_id = notice["id"];
    device->pending_notices.push_back(std::move(notice));
    return {200, {{"success", true}, {"noticeId", notice_id}}};
}

Answer unpair_device(CloudState& state, const json& request)
{
    // No token or action is needed: the pairing is cleared at once. A missing id gives 404 with an
    // empty name in the message.
    const auto device_id = filled_text(request, "deviceId");
    Device* device = find_device(state, device_id);
    if (!device)
        return refusal(404, fmt::format("Unknown device {}", device_id.value_or("")));
    forget_pairing(*device);
    return {200, {{"success", true}}};
}

Answer set_language(CloudState& state, const json& request)
{
    const auto device_id = filled_text(request, "deviceId");
    Device* device = find_device(state, device_id);
    if (!device)
        return refusal(404, fmt::format("Unknown device {}", device_id.value_or("")));
    // Any text is taken, so that the agent's handling of a language it does not know can be tried.
    const auto language = filled_text(request, "language");
    if (!language)
        return refusal(400, "language is required");
    device->language = *language;
    return {200, {{"success", true}}};
}

Answer set_rate_limit(CloudState& state, const json& request)
{
    // An absent, null or empty value clears the limit, turning 429 answers off; "30" or 30 sets it
    // to 30 seconds.
    const auto seconds = seconds_field(request, "retryAfterSec");
    if (!seconds)
        return refusal(400, seconds.error());
    state.message_retry_after_sec = *seconds;
    return {200, {{"success", true}}};
}

Answer set_manifest(CloudState& state, const json& request)
{
    const auto version = filled_text(request, "version");
    if (!version)
        return refusal(400, "version is required");
    // The manifest is replaced whole. Fields left out fall back to their defaults: no URL, so the
    // built one is used, an empty signature, and the notes "Development build".
    state.manifest = {
        .version = *version,
        .url = filled_text(request, "url"),
        .signature = text(request, "signature").value_or(""),
        .notes = filled_text(request, "notes").value_or("Development build"),
    };
    return {200, {{"success", true}}};
}

Answer reset_state(CloudState& state)
{
    // Everything goes back to a new state: devices, actions, kept bodies, rate limit and manifest.
    state = new_cloud_state();
    return {200, {{"success", true}}};
}

json state_to_json(const CloudState& state, std::string_view server_base)
{
    // Devices appear in the order in which the map iterates them.
    json devices = json::array();
    for (const auto& [id, device] : state.devices)
        devices.push_back(device_to_json(device));
    json actions = json::array();
    for (const auto& action : state.actions) {
        // The token an action was asked with is left out of the dump.
        actions.push_back({
            {"actionId", action.action_id},
            {"deviceId", action.device_id},
            {"actionType", action.action_type},
            {"status", action.status},
            {"requestedAt", action.requested_at},
        });
    }
    json reports = json::array();
    for (const auto& report : state.reports)
        reports.push_back(received_to_json(report));
    json messages = json::array();
    for (const auto& message : state.messages)
        messages.push_back(received_to_json(message));
    return {
        {"devices", std::move(devices)},
        {"actions", std::move(actions)},
        {"reports", std::move(reports)},
        {"messages", std::move(messages)},
        {"childMessageRetryAfterSec",
            state.message_retry_after_sec ? json(*state.message_retry_after_sec) : json(nullptr)},
        {"manifest", update_manifest(state, server_base)},
    };
}

} // namespace kestrimond::dev_cloud
