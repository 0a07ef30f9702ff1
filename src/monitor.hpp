#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.hpp"
#include "reporter.hpp"
#include "support/tasks.hpp"
#include "support/time.hpp"

namespace kestrimond {

// One sample of the foreground window. A sample exists only when `app_name` or `window_title` is not empty.
struct ForegroundApp {
    std::string app_name;
    std::string process_name; // file name of the executable (the change rule compares only this)
    std::string window_title; // never sent

    bool operator==(const ForegroundApp&) const = default;
};

// The monitor's state; only the monitor loop touches `last_app` and `last_report_sent`.
struct AppMonitor {
    SharedConfig config;
    ActivityReporterPtr reporter;
    std::shared_ptr<FifoLocked<std::optional<ForegroundApp>>> last_app;
    std::shared_ptr<FifoLocked<SteadyTime>> last_report_sent;
};
using AppMonitorPtr = std::shared_ptr<AppMonitor>;

// `last_app` absent; `last_report_sent` = now.
AppMonitorPtr new_app_monitor(SharedConfig config, ActivityReporterPtr reporter);

// One sample of the foreground window; absent when the query fails or gives neither a name nor a title.
std::optional<ForegroundApp> sample_foreground_app();

// The monitor loop: every 3 s while paired and not paused, a change report when the foreground process
// changed or went away, else a heartbeat once 90 whole seconds passed since the last report. Returns at the
// first tick after the reporter's end has begun (end_reporting), and when the clock is shut down (tests).
// Blocks in send_or_queue while a report goes.
void run_app_monitor(const AppMonitorPtr& monitor);

// Each builds one report of its kind and hands it to send_or_queue.
void report_app_change(AppMonitor& monitor, const std::string& device_id, const ForegroundApp& sample);
void report_app_closed(AppMonitor& monitor, const std::string& device_id);
void report_heartbeat(AppMonitor& monitor, const std::string& device_id);

} // namespace kestrimond
