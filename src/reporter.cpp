#include "reporter.hpp"

#include <chrono>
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

constexpr std::string_view report_path = "/reportActivity";
constexpr std::string_view queue_file_name = "queue.json";
constexpr std::chrono::seconds queued_after {61};
constexpr std::chrono::seconds flush_period {30};
// A failed report that finds this many queued drops the oldest `queue_trim` first.
constexpr std::size_t queue_limit = 500;
constexpr std::size_t queue_trim = 100;
// The most characters a text of the answer keeps; a longer child name or language is cut to it.
constexpr std::size_t max_stored_chars = 1024;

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
    if (!desktop().file_metadata_readable(path))
        return;
    auto bytes = desktop().read_file(path);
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

    auto answer = post_cloud(reporter.client.get(), report_path, report_body(report, agent_token));
    if (!answer)
        return std::unexpected(fmt::format("HTTP error: {}", answer.error()));
    if (!answer->accepted())
        return std::unexpected(
            fmt::format("Server returned {}: {}", status_text(answer->status), answer_text(*answer)));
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
    auto delivered = upload_report(reporter, report);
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
    if (queued_before >= queue_limit) {
        log->warn("Queue exceeded 500 items, dropping oldest 100");
        queue->erase(queue->begin(), queue->begin() + queue_trim);
    }
    save_queue(*queue);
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
    (void)desktop().replace_file(queue_path(), text);
}

void flush_queue(ActivityReporter& reporter)
{
    auto log = log_for(target::reporter);
    // Held across every upload of the pass: a failing report of the monitor waits for the pass to end,
    // so the queue never changes under the pass.
    auto queue = reporter.queue->lock();
    if (queue->empty())
        return;
    log->info("Flushing {} queued reports", queue->size());
    while (!queue->empty()) {
        auto delivered = upload_report(reporter, queue->front());
        if (!delivered) {
            log->warn("Still offline, re-queuing: {}", delivered.error());
            break;
        }
        log->debug("Queued report sent successfully");
        if (const auto& answer = *delivered; answer && answer->notices)
            ingest_notices(*answer->notices);
        queue->pop_front();
    }
    save_queue(*queue);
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

} // namespace kestrimond
