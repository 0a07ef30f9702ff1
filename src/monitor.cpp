#include "monitor.hpp"

#include <chrono>
#include <string_view>

#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kestrimond {

namespace {

constexpr std::chrono::seconds tick_period {3};
constexpr std::chrono::seconds heartbeat_after {90};

// Builds a report: the texts first, then the time stamp, the idle time and the time-zone offset.
QueuedReport build_report(const std::string& device_id, std::string type, std::optional<std::string> app_name,
    std::optional<std::string> process_name)
{
    QueuedReport report;
    report.device_id = device_id;
    report.type = std::move(type);
    report.app_name = std::move(app_name);
    report.process_name = std::move(process_name);
    report.platform = "windows";
    report.timestamp = format_rfc3339(clock().utc_now());
    report.idle_sec = desktop_session().idle_seconds();
    report.tz_offset = desktop_session().utc_offset_minutes();
    return report;
}

// The last component of an executable's path, as text: after the last '/' or '\\' (both, so that a path
// from either kind of system splits alike, and no path type re-encodes the name on the way).
std::string_view last_path_component(std::string_view path)
{
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

} // namespace

AppMonitorPtr new_app_monitor(SharedConfig config, ActivityReporterPtr reporter)
{
    auto monitor = std::make_shared<AppMonitor>();
    monitor->config = std::move(config);
    monitor->reporter = std::move(reporter);
    monitor->last_app = std::make_shared<FifoLocked<std::optional<ForegroundApp>>>();
    monitor->last_report_sent = std::make_shared<FifoLocked<SteadyTime>>(clock().steady_now());
    return monitor;
}

std::optional<ForegroundApp> sample_foreground_app()
{
    auto window = desktop_session().foreground_window();
    if (!window) {
        log_for(target::monitor)->debug("Failed to get active window: {:?}", window.error());
        return std::nullopt;
    }
    ForegroundApp sample;
    sample.app_name = window->app_name;
    const std::string_view file_name = last_path_component(window->exe_path);
    sample.process_name = file_name.empty() ? sample.app_name : decode_utf8_lossy(file_name);
    sample.window_title = window->title;
    if (sample.app_name.empty() && sample.window_title.empty())
        return std::nullopt;
    return sample;
}

void report_app_change(AppMonitor& monitor, const std::string& device_id, const ForegroundApp& sample)
{
    send_or_queue(
        *monitor.reporter, build_report(device_id, "app_change", sample.app_name, sample.process_name));
}

void report_app_closed(AppMonitor& monitor, const std::string& device_id)
{
    send_or_queue(*monitor.reporter, build_report(device_id, "app_change", std::nullopt, std::nullopt));
}

void report_heartbeat(AppMonitor& monitor, const std::string& device_id)
{
    send_or_queue(*monitor.reporter, build_report(device_id, "heartbeat", std::nullopt, std::nullopt));
}

void run_app_monitor(const AppMonitorPtr& monitor)
{
    auto log = log_for(target::monitor);
    log->info("Monitor started - checking every 3 seconds");
    Interval interval(tick_period);
    while (interval.tick()) {
        if (reporting_ended(*monitor->reporter)) {
            log->info("Monitor stopped: the agent is ending");
            return;
        }
        std::string device_id;
        {
            auto config = monitor->config->lock();
            if (!config->is_paired || config->is_paused)
                continue;
            device_id = config->device_id;
        }
        std::optional<ForegroundApp> sample = sample_foreground_app();

        auto last_app = monitor->last_app->lock();
        const std::optional<ForegroundApp>& last = *last_app;
        bool changed = (!last && sample) || (last && sample && last->process_name != sample->process_name);
        bool closed = last && !sample;
        if (changed || closed) {
            if (changed) {
                log->info("App changed: {} ({})", sample->app_name, sample->process_name);
                report_app_change(*monitor, device_id, *sample);
            } else {
                log->info("App closed / returned to desktop");
                report_app_closed(*monitor, device_id);
            }
            *last_app = sample;
            SteadyTime now = clock().steady_now();
            auto last_sent = monitor->last_report_sent->lock();
            *last_sent = now;
            continue;
        }
        // Same process (or still nothing): a heartbeat once 90 whole seconds have passed.
        auto last_sent = monitor->last_report_sent->lock();
        auto quiet = std::chrono::duration_cast<std::chrono::seconds>(clock().steady_now() - *last_sent);
        if (quiet < heartbeat_after)
            continue;
        log->debug("Sending heartbeat");
        report_heartbeat(*monitor, device_id);
        *last_sent = clock().steady_now();
    }
}

} // namespace kestrimond
