#include "lib.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "commands.hpp"
#include "notices.hpp"
#include "updater.hpp"
#include "pairing.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "support/text.hpp"
#include "tray.hpp"

namespace kestrimond {

namespace {

constexpr std::chrono::seconds sync_period {30};
constexpr std::chrono::seconds approval_poll_period {5};

} // namespace

void run_agent_engine(
    AppHandlePtr app, SharedConfig config, ActivityReporterPtr reporter, AppMonitorPtr monitor)
{
    auto log = log_for(target::lib);

    // Registration: every start while unpaired registers once, so that a code stored by an earlier run,
    // which the cloud may have forgotten, is replaced.
    bool unpaired = false;
    {
        auto guard = config->lock();
        unpaired = !guard->is_paired;
    }
    RegistrationRetry retry;
    if (unpaired) {
        retry.last_attempt = clock().steady_now();
        auto code = register_device_once(config);
        if (code) {
            log->info("Registered with pairing code: {}", mask_code(*code));
            (void)app->emit("pairing-code", *code);
        } else {
            log->error("{}", registration_failure_text(code.error()));
            // Until the pairing wait's retry obtains a code of this run, the page shows the stored one.
            auto guard = config->lock();
            if (!guard->is_paired && guard->pairing_code)
                (void)app->emit("pairing-code", *guard->pairing_code);
        }
    }

    bool paired = false;
    {
        auto guard = config->lock();
        paired = guard->is_paired;
    }
    if (!paired) {
        (void)app->emit("status-update", "waiting_for_pairing");
        // A registration that the wait retries (the one at start failed) is announced as at a first start.
        retry.on_registered = [app, log](const std::string& code) {
            log->info("Registered with pairing code: {}", mask_code(code));
            (void)app->emit("pairing-code", code);
            (void)app->emit("status-update", "waiting_for_pairing");
        };
        // The wait ends early only when the clock has been shut down (tests). The record itself is not read
        // again: a registration may already have taken the pairing back, and the engine goes on all the same.
        if (!wait_for_pairing(config, std::move(retry)))
            return;
        (void)app->emit("status-update", "paired");
        log->info("Pairing complete, starting monitoring");
    }

    start_flush_task(reporter);
    spawn_long_running([app, config] { run_sync_task(app, config); });
    run_app_monitor(monitor);
}

void run_sync_task(AppHandlePtr app, SharedConfig config)
{
    auto log = log_for(target::lib);
    Interval interval(sync_period);
    while (interval.tick()) {
        bool paired = false;
        {
            auto guard = config->lock();
            paired = guard->is_paired;
        }
        if (!paired && check_pairing_once(config))
            (void)app->emit("status-update", "paired");

        sync_device_info(config);

        bool pending = false;
        {
            auto guard = config->lock();
            pending = guard->pending_action_id.has_value();
        }
        if (pending) {
            auto decided = resolve_pending_action(app, config);
            if (!decided)
                log->debug("Pending action check failed: {}", decided.error());
        }

        {
            auto guard = config->lock();
            refresh_tray_menu(*app, *guard);
        }
        log->debug("Sync cycle done");
    }
}

void run_approval_poll(AppHandlePtr app, SharedConfig config)
{
    auto log = log_for(target::lib);
    Interval interval(approval_poll_period);
    while (interval.tick()) {
        bool pending = false;
        {
            auto guard = config->lock();
            pending = guard->pending_action_id.has_value();
        }
        if (!pending)
            continue;
        auto resolved = resolve_pending_action_detailed(app, config);
        if (!resolved.result)
            log->debug("Pending action check failed: {}", resolved.result.error());
        if (resolved.applied)
            log->debug("The approval poll applied the parent's decision: {}",
                resolved.result ? resolved.result->dump() : resolved.result.error());
    }
}

std::expected<AppState, std::string> setup_app(
    const AppHandlePtr& app, const std::vector<std::string>& arguments)
{
    auto log = log_for(target::lib);
    // The update check starts first, also in a process that ends at the quit check below.
    spawn_long_running([app] { run_update_task(app); });

    prepare_agent_data_dir();
    SharedConfig config = make_shared_config(load_config());
    {
        auto guard = config->try_lock();
        if (guard && (*guard)->quit_approved) {
            log->info("Agent was quit by parental approval, exiting.");
            app->exit_process(0);
            return std::unexpected(std::string("the agent has ended"));
        }
    }

    auto enabled = app->autostart_is_enabled();
    if (!enabled || !*enabled) {
        if (auto done = app->autostart_enable())
            log->info("Autostart enabled");
        else
            log->warn("Failed to enable autostart: {}", done.error());
    }

    set_notice_app_handle(app);
    if (auto tray = setup_tray(*app, config); !tray)
        return std::unexpected(tray.error());

    auto reporter = new_activity_reporter(config);
    if (!reporter)
        return std::unexpected(reporter.error());
    AppMonitorPtr monitor = new_app_monitor(config, *reporter);

    spawn_long_running(
        [app, config, reporter = *reporter, monitor] { run_agent_engine(app, config, reporter, monitor); });
    // The one poller of a pending approval in this process, whether or not the window is shown.
    spawn_long_running([app, config] { run_approval_poll(app, config); });

    if (app->has_main_window()) {
        bool minimized = std::find(arguments.begin(), arguments.end(), "--minimized") != arguments.end();
        if (minimized)
            (void)app->hide_window();
        else
            (void)app->show_window();
    }
    return AppState {config, *reporter};
}

bool on_main_window_close_requested(AppHandle& app)
{
    (void)app.hide_window();
    return true;
}

void on_second_instance(AppHandle& app)
{
    if (!app.has_main_window())
        return;
    (void)app.show_window();
    (void)app.unminimize_window();
    (void)app.focus_window();
}

void on_session_end(AppHandle& app, const AppState& state)
{
    end_reporting(*state.reporter);
    app.exit_process(0);
}

} // namespace kestrimond
