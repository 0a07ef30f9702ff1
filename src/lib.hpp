#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config.hpp"
#include "monitor.hpp"
#include "platform/app_handle.hpp"
#include "reporter.hpp"

namespace kestrimond {

// The engine's main task: registers when the record is unpaired (replacing a code of an earlier run) and
// announces the code ("pairing-code"; the stored code when the registration failed), waits for the pairing
// ("status-update" "waiting_for_pairing", then "paired"), starts the flush and sync tasks, then runs the
// monitor loop. Never returns in the agent (returns when the clock is shut down in tests). Never holds the
// configuration lock across a wait.
void run_agent_engine(
    AppHandlePtr app, SharedConfig config, ActivityReporterPtr reporter, AppMonitorPtr monitor);

// The 30-second sync task: a pairing check while unpaired, the device sync, the decision query while an
// approval is pending, and a rebuild of the tray menu, in this order, every cycle.
void run_sync_task(AppHandlePtr app, SharedConfig config);

// The 5-second poll of a pending approval: while a pending action is stored, asks the cloud for the decision
// and has it applied (resolve_pending_action, whose events tell the page); nothing is asked otherwise.
// Failures are logged at debug. setup_app starts the process's one poller. Never returns in the agent
// (returns when the clock is shut down in tests).
void run_approval_poll(AppHandlePtr app, SharedConfig config);

// What setup_app hands back to the frame: the state that every command receives and the tray handlers use.
struct AppState {
    SharedConfig config;
    ActivityReporterPtr reporter;
};

// The setup routine, run once on the main thread after the frame created the (invisible) window "main" and
// the tray icon, before any command or tray handler can run: starts the update task, loads the record
// (an approved quit ends the process here with code 0), enables start at login, gives the tray its menu,
// builds the reporter and the monitor, starts the engine and the approval poll, and shows the window unless
// an argument is exactly "--minimized". The error ends start-up.
std::expected<AppState, std::string> setup_app(
    const AppHandlePtr& app, const std::vector<std::string>& arguments);

// A close request of the window "main" is refused and the window hidden; the agent keeps running.
// Returns true: the close is refused.
bool on_main_window_close_requested(AppHandle& app);

// A second launch of the program: the window is shown, unminimised and focused; nothing else.
void on_second_instance(AppHandle& app);

// The session ends the agent (a termination signal, the display gone): the monitor stops, the uploads under
// way get a short time and the reports whose upload did not finish go into "queue.json" (end_reporting),
// then the process exits with 0. Blocks about 2 s at most; does not return in the agent.
void on_session_end(AppHandle& app, const AppState& state);

} // namespace kestrimond
