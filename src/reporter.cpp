#include "reporter.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cloud.hpp"
#include "notices.hpp"
#include "pairing.hpp"
#include "platform/desktop.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kestrimond {

namespace {

constexpr std::string_view queue_file_name = "queue.json";
constexpr std::chrono::seconds queued_after {61};
constexpr std::chrono::seconds flush_period {30};
// A failed report that finds this many queued drops the oldest `queue_trim` first.
constexpr std::size_t queue_limit = 500;
constexpr std::size_t queue_trim = 100;
// The most characters a text of the answer keeps; a longer child name or language is cut to it.
constexpr std::size_t max_stored_chars = 1024;
// How often the orderly end looks whether the uploads under way have finished.
constexpr std::chrono::milliseconds end_poll_period {20};

std::filesystem::path queue_path()
{
    return agent_data_dir() / queue_file_name;
}

// True when the report was built at least 61 whole seconds before now. A time stamp that cannot be read
// or lies in the future counts as fresh.
bool is_late_report(const std::string& timestamp)
{
    auto built = parse_rfc3339(timestamp);
    if (!built)
        return false;
    auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().utc_now() - *built);
    return age >= queued_after;
}

template <class T> nlohmann::json or_null(const std::optional<T>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json report_body(const QueuedReport& report, const std::optional<std::string>& agent_token)
{
    nlohmann::json body = credentials_body(report.device_id, agent_token);
    body["appName"] = or_null(report.app_name);
    body["idleSec"] = or_null(report.idle_sec);
    body["platform"] = report.platform;
    body["processName"] = or_null(report.process_name);
    body["queued"] = is_late_report(report.timestamp);
    body["type"] = report.type;
    body["tzOffset"] = or_null(report.tz_offset);
    return body;
}

// Adopts what the answer says about the child and the device, when it differs from the record. The
// caller holds the configuration lock.
void adopt_answer(AgentConfig& config, const ReportResponse& answer)
{
    bool language_differs
        = answer.language && is_supported_language(*answer.language) && *answer.language != config.language;
    // The name is cleaned as the device sync cleans it, so that the two never take turns storing a
    // padded and a trimmed form of the same name. An answer without a (non-blank) child name differs from
    // a record that has one: the sync then runs and keeps the record's name.
    const auto child_name = clean_child_name(answer.childName);
    bool child_name_differs = child_name != config.child_name;
    if (!language_differs && !child_name_differs)
        return;
    sync_from_report_response(config, child_name, answer.language);
    log_for(target::reporter)->info("Synced language/childName from server response");
}

void load_queue(ReportQueue& queue)
{
    auto path = queue_path();
    // A missing, unreadable or refused file simply leaves the queue empty; the next save replaces it.
    if (!desktop_files().file_metadata_readable(path))
        return;
    auto bytes = desktop_files().read_file(path);
    if (!bytes || !is_valid_utf8(*bytes))
        return;
    auto reports = read_queued_report_list(*bytes);
    if (!reports)
        return;
    auto log = log_for(target::reporter);
    log->info("Loaded {} queued reports from disk", reports->size());
    auto guard = queue->try_lock();
    if (!guard) {
        log->warn("Could not lock queue during load, queued reports from disk were not restored");
        return;
    }
    **guard = std::move(*reports);
}

} // namespace

// Two locks, each held briefly: `state_` guards the reports and the counters, `file_` is held across every
// write of "queue.json" that goes through here, so that no save can land after the end's write. Lock order:
// report queue -> `file_` -> `state_`.
class InFlightReports {
public:
    // A report of send_or_queue, registered with its upload counted as under way; nothing once the end has
    // begun: the report is then not sent, only kept for the end's write.
    std::optional<std::uint64_t> start_send(const QueuedReport& report)
    {
        std::lock_guard guard(state_);
        const auto ticket = next_ticket_++;
        sending_.emplace(ticket, report);
        if (ending_)
            return std::nullopt;
        ++uploads_under_way_;
        return ticket;
    }
    // The upload of a report of send_or_queue has its answer. A delivered report leaves the flight; a
    // failed one stays until the queue holds it (left_for_queue).
    void send_finished(std::uint64_t ticket, bool delivered)
    {
        std::lock_guard guard(state_);
        --uploads_under_way_;
        if (delivered)
            sending_.erase(ticket);
    }
    // The caller, who holds the queue lock, has appended the report to the queue.
    void left_for_queue(std::uint64_t ticket)
    {
        std::lock_guard guard(state_);
        sending_.erase(ticket);
    }

    // A flush pass that holds the queue lock begins over `queue`, which it copies; false once the end has
    // begun: then no pass begins.
    bool start_pass(const std::deque<QueuedReport>& queue)
    {
        std::lock_guard guard(state_);
        if (ending_)
            return false;
        pass_ = queue;
        return true;
    }
    // The pass's next upload begins; false once the end has begun: the pass then stops.
    bool start_pass_upload()
    {
        std::lock_guard guard(state_);
        if (ending_)
            return false;
        ++uploads_under_way_;
        return true;
    }
    // The pass's upload of the report at the front has its answer; a delivered report leaves the copy.
    void pass_upload_finished(bool delivered)
    {
        std::lock_guard guard(state_);
        --uploads_under_way_;
        if (delivered && pass_ && !pass_->empty())
            pass_->pop_front();
    }
    void end_pass()
    {
        std::lock_guard guard(state_);
        pass_.reset();
    }

    // Writes the list, unless the end has written the file already. The caller holds the queue lock.
    void save(const std::deque<QueuedReport>& reports)
    {
        std::lock_guard file_guard(file_);
        if (!closed_)
            save_queue(reports);
    }

    void begin_end()
    {
        std::lock_guard guard(state_);
        ending_ = true;
    }
    bool ending()
    {
        std::lock_guard guard(state_);
        return ending_;
    }
    std::size_t uploads_under_way()
    {
        std::lock_guard guard(state_);
        return uploads_under_way_;
    }

    // The end's write while a flush pass holds the queue (it waits for an answer): the pass's copy stands for
    // the queue, followed by the reports of send_or_queue. False, writing nothing, when no pass runs.
    bool close_during_pass()
    {
        std::lock_guard file_guard(file_);
        std::deque<QueuedReport> reports;
        std::size_t added = 0;
        {
            std::lock_guard guard(state_);
            if (!pass_)
                return false;
            reports = *pass_;
            added = append_sending(reports);
            closed_ = true;
        }
        // Written also when nothing was added: the file still lists what the pass has delivered so far.
        write_for_end(reports, added, true);
        return true;
    }
    // The end's write with the queue, whose lock the caller holds: the queue followed by the reports of
    // send_or_queue. The file is left as it is when nothing is in flight: it holds the queue already.
    void close_with_queue(const std::deque<QueuedReport>& queue)
    {
        std::lock_guard file_guard(file_);
        std::deque<QueuedReport> reports = queue;
        std::size_t added = 0;
        {
            std::lock_guard guard(state_);
            added = append_sending(reports);
            closed_ = true;
        }
        write_for_end(reports, added, added > 0);
    }

private:
    // In the order in which the monitor built them; returns how many. The caller holds `state_`.
    std::size_t append_sending(std::deque<QueuedReport>& reports) const
    {
        for (const auto& [ticket, report] : sending_)
            reports.push_back(report);
        return sending_.size();
    }
    // The caller holds `file_`.
    void write_for_end(const std::deque<QueuedReport>& reports, std::size_t added, bool needed) const
    {
        auto log = log_for(target::reporter);
        if (!needed) {
            log->info("No report in flight at the end; the queue holds {} reports", reports.size());
            return;
        }
        save_queue(reports);
        log->info(
            "Saved {} reports in the queue at the end, {} of them added by the end", reports.size(), added);
    }

    std::mutex file_;
    bool closed_ = false; // guarded by `file_`

    std::mutex state_;
    bool ending_ = false;
    std::uint64_t next_ticket_ = 0;
    std::map<std::uint64_t, QueuedReport> sending_;
    std::optional<std::deque<QueuedReport>> pass_;
    std::size_t uploads_under_way_ = 0;
};

const JsonRecordSpec<QueuedReport>& json_spec(const QueuedReport*)
{
    using R = QueuedReport;
    // Optional fields may be missing from the object form only; the array form always has all eight.
    static const JsonRecordSpec<QueuedReport> spec {
        "QueuedReport",
        {
            field("device_id", &R::device_id, required),
            field("type", &R::type, required),
            field("app_name", &R::app_name, optional_field),
            field("process_name", &R::process_name, optional_field),
            field("platform", &R::platform, required),
            field("timestamp", &R::timestamp, required),
            field("idle_sec", &R::idle_sec, optional_field),
            field("tz_offset", &R::tz_offset, optional_field),
        },
    };
    return spec;
}

const JsonRecordSpec<ReportResponse>& json_spec(const ReportResponse*)
{
    using R = ReportResponse;
    static const JsonRecordSpec<ReportResponse> spec {
        "ReportResponse",
        {
            field("success", &R::success, defaulted(false)),
            field("childName", &R::childName, defaulted(std::optional<std::string> {}))
                .cut_to_chars(max_stored_chars),
            field("language", &R::language, defaulted(std::optional<std::string> {}))
                .cut_to_chars(max_stored_chars),
            field("notices", &R::notices, defaulted(std::optional<std::vector<nlohmann::json>> {})),
        },
    };
    return spec;
}

std::expected<ActivityReporterPtr, std::string> new_activity_reporter(SharedConfig config)
{
    auto client = HttpClient::build({.total_timeout = cloud_request_timeout});
    if (!client)
        return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
    auto reporter = std::make_shared<ActivityReporter>(ActivityReporter {
        std::move(*client),
        std::make_shared<FifoLocked<std::deque<QueuedReport>>>(),
        std::move(config),
        std::make_shared<InFlightReports>(),
    });
    load_queue(reporter->queue);
    return reporter;
}

std::expected<std::optional<ReportResponse>, std::string> upload_report(
    ActivityReporter& reporter, const QueuedReport& report)
{
    std::optional<std::string> agent_token;
    {
        auto config = reporter.config->lock();
        agent_token = config->agent_token;
    }

    auto answer
        = post_cloud(reporter.client.get(), CloudCall::report_activity, report_body(report, agent_token));
    if (!answer)
        return std::unexpected(answer.error());
    // An accepted report is delivered whatever its body holds; only a readable body yields a record.
    if (!answer->body)
        return std::optional<ReportResponse> {};
    auto record = deserialize_report_response(*answer->body);
    if (!record)
        return std::optional<ReportResponse> {};
    return std::optional<ReportResponse> {std::move(*record)};
}

void send_or_queue(ActivityReporter& reporter, QueuedReport report)
{
    auto log = log_for(target::reporter);
    auto& in_flight = *reporter.in_flight;
    const auto ticket = in_flight.start_send(report);
    if (!ticket) {
        log->info("The agent is ending: the report goes into the queue unsent");
        return;
    }
    auto delivered = upload_report(reporter, report);
    in_flight.send_finished(*ticket, delivered.has_value());
    if (delivered) {
        log->debug("Report sent: type={}", report.type);
        auto config = reporter.config->lock();
        config->last_report_at = format_rfc3339(clock().utc_now());
        save_config(*config);
        if (const auto& answer = *delivered) {
            if (answer->notices)
                ingest_notices(*answer->notices);
            adopt_answer(*config, *answer);
        }
        return;
    }

    log->warn("Failed to send report, queuing: {}", delivered.error());
    // A flush pass holds the queue for all its uploads, so this waits for the pass to end.
    auto queue = reporter.queue->lock();
    std::size_t queued_before = queue->size();
    queue->push_back(std::move(report));
    in_flight.left_for_queue(*ticket);
    if (queued_before >= queue_limit) {
        log->warn("Queue exceeded 500 items, dropping oldest 100");
        queue->erase(queue->begin(), queue->begin() + queue_trim);
    }
    in_flight.save(*queue);
}

void sync_from_report_response(AgentConfig& config, const std::optional<std::string>& child_name,
    const std::optional<std::string>& language)
{
    if (language && is_supported_language(*language))
        config.language = *language;
    // The caller has cleaned the name already: it is stored as it is given.
    if (child_name)
        config.child_name = *child_name;
    save_config(config);
}

nlohmann::ordered_json serialize_queued_report(const QueuedReport& report)
{
    return to_json(report);
}

std::expected<std::deque<QueuedReport>, std::string> read_queued_report_list(std::string_view text)
{
    return read_json<std::deque<QueuedReport>>(text);
}

std::expected<ReportResponse, std::string> deserialize_report_response(std::string_view body)
{
    return read_json<ReportResponse>(body);
}

void save_queue(const std::deque<QueuedReport>& reports)
{
    auto list = nlohmann::ordered_json::array();
    for (const auto& report : reports)
        list.push_back(serialize_queued_report(report));
    std::string text;
    try {
        text = write_json(list, JsonLayout::Pretty);
    } catch (const std::exception&) {
        return;
    }
    // Replaced whole through a temporary file, so a write that fails part-way never leaves a shortened
    // queue behind. A failure is not reported: the next save writes the whole list again.
    (void)desktop_files().replace_file(queue_path(), text);
}

void flush_queue(ActivityReporter& reporter)
{
    auto log = log_for(target::reporter);
    // Held across every upload of the pass: a failing report of the monitor waits for the pass to end,
    // so the queue never changes under the pass.
    auto queue = reporter.queue->lock();
    if (queue->empty())
        return;
    auto& in_flight = *reporter.in_flight;
    if (!in_flight.start_pass(*queue))
        return;
    log->info("Flushing {} queued reports", queue->size());
    while (!queue->empty() && in_flight.start_pass_upload()) {
        auto delivered = upload_report(reporter, queue->front());
        in_flight.pass_upload_finished(delivered.has_value());
        if (!delivered) {
            log->warn("Still offline, re-queuing: {}", delivered.error());
            break;
        }
        log->debug("Queued report sent successfully");
        if (const auto& answer = *delivered; answer && answer->notices)
            ingest_notices(*answer->notices);
        queue->pop_front();
    }
    in_flight.end_pass();
    in_flight.save(*queue);
}

void run_flush_loop(ActivityReporterPtr reporter)
{
    Interval interval(flush_period);
    while (interval.tick())
        flush_queue(*reporter);
}

void start_flush_task(ActivityReporterPtr reporter)
{
    spawn_long_running([reporter = std::move(reporter)] { run_flush_loop(reporter); });
}

void end_reporting(ActivityReporter& reporter, std::chrono::nanoseconds wait)
{
    auto log = log_for(target::reporter);
    auto& in_flight = *reporter.in_flight;
    in_flight.begin_end();
    const SteadyTime deadline = clock().steady_now() + wait;
    if (auto under_way = in_flight.uploads_under_way())
        log->info("The agent is ending: waiting for {} uploads under way", under_way);
    while (in_flight.uploads_under_way() > 0) {
        const SteadyTime now = clock().steady_now();
        if (now >= deadline) {
            log->warn("The agent is ending with {} uploads still under way; their reports stay queued",
                in_flight.uploads_under_way());
            break;
        }
        if (!clock().sleep_until(std::min(deadline, now + end_poll_period)))
            break;
    }
    // A pass that still waits for its answer keeps the queue locked; its copy stands for the queue. Without
    // a pass the lock is held only briefly (an append and its save), and no pass begins any more.
    if (in_flight.close_during_pass())
        return;
    auto queue = reporter.queue->lock();
    in_flight.close_with_queue(*queue);
}

bool reporting_ended(const ActivityReporter& reporter)
{
    return reporter.in_flight->ending();
}

} // namespace kestrimond
