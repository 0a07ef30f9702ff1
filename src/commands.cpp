/*
 * Implements the commands the page can call and the child's requests from the page or the tray,
 * and routes a named command with JSON arguments to its handler. Handlers read the shared
 * AgentConfig under its lock and copy what they need. They make any blocking cloud call without
 * the lock, then lock again to apply the result, first checking that the pending action is still
 * the one they asked about. Each change is saved and, where it is visible, pushed to the tray and
 * to the page as events. Results are JSON with keys sorted byte-wise.
 */
#include "commands.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "cloud.hpp"
#include "notices.hpp"
#include "pairing.hpp"
#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "tray.hpp"

namespace kestrimond {

namespace {

// Guards the site base the same way the cloud base is guarded: it is read as a copy and replaced
// whole by set_site_base.
std::mutex site_mutex;
std::string& site_value()
{
    static std::string base(build_settings::site_base);
    return base;
}

nlohmann::json optional_text(const std::optional<std::string>& value)
{
    // An absent value becomes JSON null rather than a missing key, so the page always sees every
    // key.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A map result goes out with its keys byte-wise sorted: built as nlohmann::json, then kept in that order.
nlohmann::ordered_json sorted(const nlohmann::json& map)
{
    // nlohmann::json keeps object keys in a std::map, so converting to ordered_json fixes that
    // sorted order in the output.
    return nlohmann::ordered_json(map);
}

// The approval that a request asks for while paired.
std::string_view approval_type(ChildRequest request)
{
    // This is asked only in the paired case, and the type name is what request_parent_approval
    // sends.
    switch (request) {
    case ChildRequest::toggle_pause:
        return "pause";
    case ChildRequest::unpair:
        return "unpair";
    case ChildRequest::quit:
        return "quit";
    }
    return {};
}

} // namespace

std::string site_base()
{
    std::lock_guard lock(site_mutex);
    return site_value();
}

void set_site_base(std::string base)
{
    std::lock_guard lock(site_mutex);
    site_value() = std::move(base);
}

nlohmann::json get_status(const SharedConfig& state)
{
    // A single lock covers the whole read, so the page never sees fields mixed from two different
    // states.
    auto guard = state->lock();
    const AgentConfig& c = *guard;
    return {
        {"childName", optional_text(c.child_name)},
        {"deviceId", c.device_id},
        {"isPaired", c.is_paired},
        {"isPaused", c.is_paused},
        {"language", c.language},
        {"lastReportAt", optional_text(c.last_report_at)},
        {"pairingCode", optional_text(c.pairing_code)},
        {"parentEmail", optional_text(c.parent_email)},
        {"parentName", optional_text(c.parent_name)},
        {"pendingActionId", optional_text(c.pending_action_id)},
        {"pendingActionType", optional_text(c.pending_action_type)},
    };
}

CommandResult register_agent(const SharedConfig& state)
{
    // The page asks at every load while unpaired: it gets this run's code, so that a new code each time does
    // not end the one a parent may be typing in.
    auto code = register_device_once(state);
    if (!code)
        return std::unexpected(code.error());
    return nlohmann::ordered_json(*code);
}

std::optional<std::string> link_address(std::string_view which, std::string_view lang)
{
    // Any language outside the supported list falls back to English, so every link carries a lang
    // value the site accepts.
    std::string language = is_supported_language(lang) ? std::string(lang) : std::string("en");
    std::string base = site_base();
    if (which == "terms")
        return fmt::format("{}/terms.html?lang={}", base, language);
    if (which == "privacy")
        return fmt::format("{}/privacy.html?lang={}", base, language);
    if (which == "howto")
        return fmt::format("{}/ebeveynler.html?lang={}", base, language);
    if (which == "download")
        return fmt::format("{}/download.html?ref=agent&lang={}", base, language);
    if (which == "register")
        return fmt::format("{}/?lang={}#basla", base, language);
    // An unknown name gives nothing, which open_link reports as "unknown link" without opening a
    // browser.
    return std::nullopt;
}

CommandResult open_link(std::string_view which, std::string_view lang)
{
    auto address = link_address(which, lang);
    if (!address)
        return std::unexpected(std::string("unknown link"));
    // The browser's failure text reaches the page as the command's error.
    if (auto opened = desktop_session().open_in_browser(*address); !opened)
        return std::unexpected(opened.error());
    return nlohmann::ordered_json(nullptr);
}

// Callers hold the state's lock. The record is saved at once, so a restart does not bring the
// action back.
void clear_pending_action(AgentConfig& config)
{
    config.pending_action_id.reset();
    config.pending_action_type.reset();
    save_config(config);
}

// Drops everything tied to the parent and the old code. device_id, language and is_paused are left
// as they were.
void clear_pairing(AgentConfig& config)
{
    config.is_paired = false;
    config.parent_user_id.reset();
    config.child_name.reset();
    config.parent_name.reset();
    config.parent_email.reset();
    config.agent_token.reset();
    config.pairing_code.reset();
    save_config(config);
}

void set_paused(const AppHandlePtr& app, const SharedConfig& state, bool paused)
{
    {
        // The record, the file and the tray menu change under one lock, and the event is sent only
        // after the block has dropped it.
        auto guard = state->lock();
        guard->is_paused = paused;
        save_config(*guard);
        refresh_tray_menu(*app, *guard);
    }
    (void)app->emit("status-update", paused ? "paused" : "resumed");
}

// Asks the cloud about the stored pending action and applies an approval or a denial. The second
// member of the result tells whether this call changed the record. It stays false for no_pending,
// for a still-pending answer, for an answer about a replaced action and for any cloud error.
PendingActionResolution resolve_pending_action_detailed(const AppHandlePtr& app, const SharedConfig& state)
{
    std::string action_id;
    std::string action_type;
    std::string device_id;
    std::optional<std::string> agent_token;
    {
        auto guard = state->lock();
        if (!guard->pending_action_id)
            return {sorted({{"status", "no_pending"}})};
        action_id = *guard->pending_action_id;
        action_type = guard->pending_action_type.value_or("");
        device_id = guard->device_id;
        agent_token = guard->agent_token;
    }

    auto client = build_http_client();
    nlohmann::json body = credentials_body(device_id, agent_token);
    body["actionId"] = action_id;
    auto decision = call_cloud<ActionStatusResponse>(client.get(), CloudCall::check_action_status, body);
    if (!decision)
        return {std::unexpected(decision.error())};

    // A denial clears the action only if the same id is still pending, but the denied event is
    // sent either way.
    if (decision->status == "denied") {
        bool applied = false;
        {
            auto guard = state->lock();
            applied = guard->pending_action_id == action_id;
            if (applied)
                clear_pending_action(*guard);
        }
        (void)app->emit("status-update", "denied");
        return {sorted({{"actionType", action_type}, {"status", "denied"}}), applied};
    }
    // Any other status, including one the agent does not know, is reported as still pending and
    // changes nothing.
    if (decision->status != "approved")
        return {sorted({{"actionType", action_type}, {"status", "pending"}})};

    auto guard = state->lock();
    if (guard->pending_action_id != action_id) {
        // Cancelled or replaced while the cloud was asked: report, change nothing.
        return {sorted({{"actionType", action_type}, {"isPaused", guard->is_paused},
            {"pairingCode", optional_text(guard->pairing_code)}, {"status", "approved"}})};
    }
    clear_pending_action(*guard);
    // For quit, the approval is saved before the disconnect signal and the process exit. The error
    // result matters only if exit_process returns.
    if (action_type == "quit") {
        guard->quit_approved = true;
        save_config(*guard);
        guard.release();
        send_disconnect_signal(state);
        app->exit_process(0);
        return {std::unexpected(std::string("the agent has ended")), true};
    }
    // Pause goes through set_paused, which saves the record, refreshes the tray and sends the
    // paused event.
    if (action_type == "pause") {
        guard.release();
        set_paused(app, state, true);
        return {sorted({{"actionType", "pause"}, {"isPaused", true}, {"status", "approved"}}), true};
    }
    // For unpair, the old pairing is erased and the tray refreshed before a new code is
    // registered. A failed registration therefore still leaves the device unpaired.
    if (action_type == "unpair") {
        clear_pairing(*guard);
        refresh_tray_menu(*app, *guard);
        guard.release();
        auto code = register_device(state);
        // The page learns of the new state from these events whichever caller applied the decision.
        if (code)
            (void)app->emit("pairing-code", *code);
        (void)app->emit("status-update", "waiting_for_pairing");
        if (!code)
            return {std::unexpected(code.error()), true};
        return {sorted({{"actionType", "unpair"}, {"pairingCode", *code}, {"status", "approved"}}), true};
    }
    // Any other approved type is only cleared from the record.
    return {sorted({{"actionType", action_type}, {"status", "approved"}}), true};
}

CommandResult resolve_pending_action(const AppHandlePtr& app, const SharedConfig& state)
{
    return resolve_pending_action_detailed(app, state).result;
}

CommandResult check_pending_action(const AppHandlePtr& app, const SharedConfig& state)
{
    // Does exactly the same work as resolve_pending_action.
    return resolve_pending_action(app, state);
}

ChildAction decide_child_request(Surface surface, ChildRequest request, const AgentConfig& record)
{
    // Worked cases: a paused record resumes at once, even when paired. Toggling while paired and
    // running asks the parent. Quitting while unpaired also sends the disconnect signal when it
    // comes from the tray, but only exits when it comes from the page.
    switch (request) {
    case ChildRequest::toggle_pause:
        if (record.is_paused)
            return ChildAction::resume;
        return record.is_paired ? ChildAction::ask_parent : ChildAction::pause;
    case ChildRequest::unpair:
        return record.is_paired ? ChildAction::ask_parent : ChildAction::register_anew;
    case ChildRequest::quit:
        if (record.is_paired)
            return ChildAction::ask_parent;
        return surface == Surface::tray ? ChildAction::disconnect_and_exit : ChildAction::exit;
    }
    return ChildAction::ask_parent;
}

ChildRequestOutcome carry_out_child_request(
    const AppHandlePtr& app, const SharedConfig& state, Surface surface, ChildRequest request)
{
    ChildAction action = ChildAction::ask_parent;
    {
        // The choice is made under the lock and carried out after it, because set_paused and the
        // cloud calls take the state themselves.
        auto guard = state->lock();
        action = decide_child_request(surface, request, *guard);
    }
    switch (action) {
    case ChildAction::ask_parent:
        // The answer holds the new action's id, which page_answer returns as actionId.
        return {action, request_parent_approval(state, approval_type(request))};
    case ChildAction::pause:
    case ChildAction::resume:
        set_paused(app, state, action == ChildAction::pause);
        return {action, std::string()};
    case ChildAction::register_anew:
        return {action, register_device(state)};
    case ChildAction::disconnect_and_exit:
        send_disconnect_signal(state);
        [[fallthrough]];
    case ChildAction::exit:
        app->exit_process(0);
        break;
    }
    // Reached only if exit_process returns. The caller gets an error because there is no answer to
    // give.
    return {action, std::unexpected(std::string("the agent has ended"))};
}

namespace {

// The page's answer to a request carried out.
CommandResult page_answer(const ChildRequestOutcome& outcome)
{
    // Errors pass through unchanged, and a success is shaped by the action that was chosen.
    if (!outcome.answer)
        return std::unexpected(outcome.answer.error());
    switch (outcome.action) {
    case ChildAction::ask_parent:
        return sorted({{"actionId", *outcome.answer}, {"status", "pending_approval"}});
    case ChildAction::pause:
    case ChildAction::resume:
        // isPaused is the state just set: true after pause and false after resume.
        return sorted({{"isPaused", outcome.action == ChildAction::pause}, {"status", "toggled"}});
    case ChildAction::register_anew:
        return sorted({{"pairingCode", *outcome.answer}, {"status", "reset"}});
    case ChildAction::exit:
    case ChildAction::disconnect_and_exit:
        break;
    }
    return std::unexpected(std::string("the agent has ended"));
}

} // namespace

CommandResult toggle_pause(const AppHandlePtr& app, const SharedConfig& state)
{
    return page_answer(carry_out_child_request(app, state, Surface::page, ChildRequest::toggle_pause));
}

CommandResult reset_pairing(const AppHandlePtr& app, const SharedConfig& state)
{
    return page_answer(carry_out_child_request(app, state, Surface::page, ChildRequest::unpair));
}

CommandResult request_quit(const AppHandlePtr& app, const SharedConfig& state)
{
    return page_answer(carry_out_child_request(app, state, Surface::page, ChildRequest::quit));
}

CommandResult cancel_pending_action(const SharedConfig& state)
{
    auto log = log_for(target::pairing);
    std::optional<std::string> action_id;
    std::string device_id;
    std::optional<std::string> agent_token;
    {
        auto guard = state->lock();
        action_id = guard->pending_action_id;
        device_id = guard->device_id;
        agent_token = guard->agent_token;
    }
    // The cloud cancel is tried only when an action is pending, and its failure is only logged.
    // The local record is cleared either way.
    if (action_id) {
        auto client = build_http_client();
        nlohmann::json body = credentials_body(device_id, agent_token);
        body["actionId"] = *action_id;
        if (auto answer = post_cloud(client.get(), CloudCall::cancel_agent_action, body))
            log->info("Action cancelled on server: {}", *action_id);
        else
            log->warn("{}", answer.error());
    }
    {
        // Clears under a fresh lock after the network call, so the answer is always cancelled.
        auto guard = state->lock();
        clear_pending_action(*guard);
    }
    return sorted({{"status", "cancelled"}});
}

namespace {

// Inline commands run on the calling thread. Task commands run through spawn, so their network
// calls do not hold up the caller.
enum class Runs { Inline, Task };

using CommandBody = std::function<CommandResult(const CommandContext&, const nlohmann::json&)>;

struct CommandEntry {
    std::string_view name;
    Runs runs;
    CommandBody body;
};

// Reads a required text argument; the error names the command and the key.
std::expected<std::string, std::string> text_argument(
    std::string_view command, const nlohmann::json& args, std::string_view key)
{
    // For example, open_link with {"which": 3} fails on which with "expected a string, found
    // number". Arguments that are not an object fail as a missing key.
    if (!args.is_object() || !args.contains(key))
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: missing required key {}", key, command, key));
    const auto& value = args.at(key);
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string, found {}",
            key, command, value.type_name()));
    return value.get<std::string>();
}

// Reads an optional text argument: missing and null are absent.
std::expected<std::optional<std::string>, std::string> optional_text_argument(
    std::string_view command, const nlohmann::json& args, std::string_view key)
{
    // A missing key, a null value or arguments that are not an object all count as absent. Any
    // other value that is not a string is an error.
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null())
        return std::optional<std::string> {};
    auto value = text_argument(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    return std::optional<std::string> {*value};
}

CommandResult notices_as_json(const std::vector<Notice>& notices)
{
    // Keeps the order that get_notices gives.
    auto out = nlohmann::ordered_json::array();
    for (const auto& notice : notices)
        out.push_back(to_json(notice));
    return out;
}

const std::array<CommandEntry, 11>& command_table()
{
    // Built once, on first use. dispatch_command matches names in table order, and a name not
    // listed here is not handled.
    static const std::array<CommandEntry, 11> table {{
        {"get_status", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) -> CommandResult {
                return sorted(get_status(*c.state));
            }},
        {"register_agent", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) { return register_agent(*c.state); }},
        {"open_link", Runs::Inline,
            [](const CommandContext&, const nlohmann::json& args) -> CommandResult {
                auto which = text_argument("open_link", args, "which");
                if (!which)
                    return std::unexpected(which.error());
                auto lang = text_argument("open_link", args, "lang");
                if (!lang)
                    return std::unexpected(lang.error());
                return open_link(*which, *lang);
            }},
        {"toggle_pause", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) { return toggle_pause(c.app, *c.state); }},
        {"reset_pairing", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) { return reset_pairing(c.app, *c.state); }},
        {"request_quit", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) { return request_quit(c.app, *c.state); }},
        {"cancel_pending_action", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) { return cancel_pending_action(*c.state); }},
        {"check_pending_action", Runs::Task,
            [](const CommandContext& c, const nlohmann::json&) {
                return check_pending_action(c.app, *c.state);
            }},
        {"send_child_message", Runs::Task,
            [](const CommandContext& c, const nlohmann::json& args) -> CommandResult {
                auto notice_id = optional_text_argument("send_child_message", args, "noticeId");
                if (!notice_id)
                    return std::unexpected(notice_id.error());
                auto sent = send_child_message(*c.state, *notice_id);
                if (!sent)
                    return std::unexpected(sent.error());
                return sorted(*sent);
            }},
        {"get_notices", Runs::Inline,
            [](const CommandContext&, const nlohmann::json&) { return notices_as_json(get_notices()); }},
        {"dismiss_notice", Runs::Inline,
            [](const CommandContext&, const nlohmann::json& args) -> CommandResult {
                auto id = text_argument("dismiss_notice", args, "id");
                if (!id)
                    return std::unexpected(id.error());
                dismiss_notice(*id);
                return nlohmann::ordered_json(nullptr);
            }},
    }};
    return table;
}

// Arguments are checked before a task is started, so a refused call never runs its command.
std::optional<std::string> argument_error(std::string_view name, const nlohmann::json& args)
{
    if (name == "open_link") {
        for (auto key : {"which", "lang"})
            if (auto value = text_argument(name, args, key); !value)
                return value.error();
    } else if (name == "dismiss_notice") {
        if (auto value = text_argument(name, args, "id"); !value)
            return value.error();
    } else if (name == "send_child_message") {
        if (auto value = optional_text_argument(name, args, "noticeId"); !value)
            return value.error();
    }
    return std::nullopt;
}

} // namespace

bool dispatch_command(
    const CommandContext& context, std::string_view name, const nlohmann::json& args, CommandReply reply)
{
    for (const auto& entry : command_table()) {
        if (entry.name != name)
            continue;
        // The arguments are checked before anything runs, inline commands included, and the
        // refusal goes back through reply.
        if (auto refused = argument_error(name, args)) {
            reply(std::unexpected(*refused));
            return true;
        }
        // Inline bodies never touch the state, so they run even when no state is managed.
        if (entry.runs == Runs::Inline) {
            reply(entry.body(context, args));
            return true;
        }
        // Task bodies need the state, so a missing state is answered with an error instead of
        // spawning a task.
        if (!context.state) {
            reply(std::unexpected(fmt::format("state not managed for command `{}`", name)));
            return true;
        }
        // The task copies the context, the arguments and the body and takes the reply, so it can
        // outlive this call. The reply is called from the task once the body has finished.
        spawn([context, args, body = entry.body, reply = std::move(reply)] { reply(body(context, args)); });
        return true;
    }
    // False means the name is unknown and reply was never called.
    return false;
}

} // namespace kestrimond
