#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/app_handle.hpp"
#include "platform/page_bridge.hpp"

namespace kestrimond {

// A command's answer: its JSON result, or the error text handed to the page unchanged.

// What the frame hands every command besides the page's arguments.
struct CommandContext {
    AppHandlePtr app;
    std::optional<SharedConfig> state; // registered by setup_app before any command can run
};

// Offers a page call to the eleven commands. Returns false for a name that is not a command (the frame
// then answers with its own "not found" text). Inline commands (get_notices, dismiss_notice, open_link)
// answer before it returns; the others run in a task of their own and answer when they finish. A missing
// or mistyped argument is refused before any command runs.
bool dispatch_command(
    const CommandContext& context, std::string_view name, const nlohmann::json& args, CommandReply reply);

// The status object: eleven keys, byte-wise sorted, never the token. Waits for the configuration lock.
nlohmann::json get_status(const SharedConfig& state);
// Answers the pairing code of this run (register_device_once): the one this process obtained while the
// record still holds it, the one of a registration under way once it ends, else that of a new registration.
CommandResult register_agent(const SharedConfig& state);
// Opens one of the maker's pages in the default browser without waiting: "terms", "privacy", "howto",
// "download", "register"; an unsupported language becomes "en". Errors: "unknown link", or the system's
// text when the browser cannot be started.
CommandResult open_link(std::string_view which, std::string_view lang);
// The address that open_link opens (nullopt for an unknown page).
std::optional<std::string> link_address(std::string_view which, std::string_view lang);

// Asks the cloud for the decision on the pending request and applies it at most once (the same-id guard):
// "denied" clears it and broadcasts "status-update" "denied"; "approved" clears it and carries out the
// stored type (quit: `quit_approved` saved, disconnect signal, exit 0; pause: set_paused; unpair:
// clear_pairing, the tray menu rebuilt, a new registration, then "pairing-code" with its code and
// "status-update" "waiting_for_pairing"). Blocks on the network; never holds the lock across it.
CommandResult resolve_pending_action(const AppHandlePtr& app, const SharedConfig& state);
// What one resolve_pending_action call did.
struct PendingActionResolution {
    CommandResult result;
    // This call found its request still pending after the cloud's decision and carried that out; false when
    // nothing was pending, the request is undecided, or another caller (or a cancel) came first.
    bool applied = false;
};
// resolve_pending_action, telling also whether this call applied the decision.
PendingActionResolution resolve_pending_action_detailed(const AppHandlePtr& app, const SharedConfig& state);
// The one way to change the pause flag: saves, rebuilds the tray menu under the lock, then broadcasts
// "status-update" "paused" or "resumed". Waits for the configuration lock.
void set_paused(const AppHandlePtr& app, const SharedConfig& state, bool paused);
// Clears the pending action of the locked record and saves it.
void clear_pending_action(AgentConfig& config);
// Clears the pairing of the locked record (token, parent and child data, code) and saves it.
void clear_pairing(AgentConfig& config);

// Where the child asks for a pause, resume, unpair or quit: the page's buttons or the tray's menu.
enum class Surface { page, tray };
// What the child asks for: the pause item (pause or resume, by the current state), unpairing, quitting.
enum class ChildRequest { toggle_pause, unpair, quit };
// What a request leads to.
enum class ChildAction {
    ask_parent, // an approval request of the request's type ("pause", "unpair", "quit")
    pause,
    resume,
    register_anew, // a new pairing code
    exit, // the process ends with code 0
    disconnect_and_exit, // the disconnect signal, then the process ends with code 0
};

// The one rule for both surfaces, from the record as read under the lock: while paired, a pause of a
// running agent, an unpair and a quit each ask the parent; a resume never does; while unpaired, everything
// takes effect at once. A pending request is not looked at: a new approval request replaces it. The
// surfaces differ in one place only: an unpaired quit from the tray tells the cloud that the agent is going
// away, one from the page ends the process without a word.
ChildAction decide_child_request(Surface surface, ChildRequest request, const AgentConfig& record);

// What carrying out a request gave.
struct ChildRequestOutcome {
    ChildAction action;
    // ask_parent: the action id; register_anew: the pairing code; else empty. The error is that of
    // request_parent_approval or register_device; exit: "the agent has ended" (when the exit returns at
    // all, as in tests).
    std::expected<std::string, std::string> answer;
};

// Decides (decide_child_request) and carries out the decision: asks the parent (the pending action is
// recorded), pauses or resumes through set_paused, registers anew, or ends the process. The surfaces only
// show the outcome. Locks briefly; blocks on the network.
ChildRequestOutcome carry_out_child_request(
    const AppHandlePtr& app, const SharedConfig& state, Surface surface, ChildRequest request);

// The page's approval commands.
CommandResult check_pending_action(const AppHandlePtr& app, const SharedConfig& state);
CommandResult toggle_pause(const AppHandlePtr& app, const SharedConfig& state);
CommandResult reset_pairing(const AppHandlePtr& app, const SharedConfig& state);
// Unpaired: the process ends at once with code 0 (no answer). Paired: an approval request.
CommandResult request_quit(const AppHandlePtr& app, const SharedConfig& state);
// Tells the cloud and forgets the pending request locally whatever it answers. Never fails.
CommandResult cancel_pending_action(const SharedConfig& state);

// The site base address (the build-time setting); tests may point it elsewhere.
std::string site_base();
void set_site_base(std::string base);

} // namespace kestrimond
