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

// The page's approval commands.
CommandResult check_pending_action(const AppHandlePtr& app, const SharedConfig& state);
CommandResult toggle_pause(const AppHandlePtr& app, const SharedConfig& state);
CommandResult reset_pairing(const SharedConfig& state);
// Unpaired: the process ends at once with code 0 (no answer). Paired: an approval request.
CommandResult request_quit(const AppHandlePtr& app, const SharedConfig& state);
// Tells the cloud and forgets the pending request locally whatever it answers. Never fails.
CommandResult cancel_pending_action(const SharedConfig& state);

// The site base address (the build-time setting); tests may point it elsewhere.
std::string site_base();
void set_site_base(std::string base);

} // namespace kestrimond
