#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/tasks.hpp"

namespace kestrimond {

// One activity report, as built by the monitor and kept in the offline queue.
struct QueuedReport {
    std::string device_id;
    std::string type; // "app_change" or "heartbeat"
    std::optional<std::string> app_name;
    std::optional<std::string> process_name;
    std::string platform; // "windows"
    std::string timestamp; // RFC 3339, UTC, "+00:00"; stored, never sent
    std::optional<std::uint64_t> idle_sec;
    std::optional<std::int32_t> tz_offset;

    bool operator==(const QueuedReport&) const = default;
};

// The answer to an activity report. Every key is optional; `success` is not used.
struct ReportResponse {
    bool success = false;
    std::optional<std::string> childName;
    std::optional<std::string> language;
    std::optional<std::vector<nlohmann::json>> notices; // handed unparsed to ingest_notices
};

const JsonRecordSpec<QueuedReport>& json_spec(const QueuedReport*);
const JsonRecordSpec<ReportResponse>& json_spec(const ReportResponse*);

// The offline queue, oldest first, behind a FIFO mutex. A flush pass holds it for the whole pass.
using ReportQueue = std::shared_ptr<FifoLocked<std::deque<QueuedReport>>>;

// The reports that "queue.json" must hold should the agent end now but that the queue does not: those of
// send_or_queue whose upload is under way (or failed and waits for the queue), and the part of a running
// flush pass that is not delivered yet. Kept by the reporter; see end_reporting.
class InFlightReports;

// Owner of the report uploads: one long-lived client (one connection reused across uploads), the offline
// queue, the shared configuration and the reports in flight.
struct ActivityReporter {
    std::unique_ptr<HttpClient> client;
    ReportQueue queue;
    SharedConfig config;
    std::shared_ptr<InFlightReports> in_flight;
};
using ActivityReporterPtr = std::shared_ptr<ActivityReporter>;

// How long the orderly end waits for the uploads under way.
inline constexpr std::chrono::seconds end_upload_wait {2};

// Builds the reporter and restores "queue.json". The error ("Failed to create HTTP client: {}") ends
// start-up.
std::expected<ActivityReporterPtr, std::string> new_activity_reporter(SharedConfig config);

// POSTs the report to "/reportActivity" with the token current at sending time and the `queued` flag
// (true when the report is at least 61 whole seconds old). A 2xx answer is a delivery, with the answer
// record when the body reads as one. Errors: "HTTP error: {}", "Server returned {}: {}". Blocks on the
// network; takes the configuration lock only to copy the token.
std::expected<std::optional<ReportResponse>, std::string> upload_report(
    ActivityReporter& reporter, const QueuedReport& report);

// Sends the report now; on failure appends it to the offline queue (over 500 the oldest 100 are dropped)
// and saves "queue.json". Once the end has begun the report is not sent but kept for the end's write of
// the queue. Never fails its caller. After a delivery it sets `last_report_at`, hands the
// answer's notices to ingest_notices and adopts a changed language or child name (cleaned as the device
// sync cleans it), under the configuration lock.
void send_or_queue(ActivityReporter& reporter, QueuedReport report);

// Copies a supported language and a present child name (already cleaned by the caller) into the record
// and saves it. The caller holds the configuration lock.
void sync_from_report_response(AgentConfig& config, const std::optional<std::string>& child_name,
    const std::optional<std::string>& language);

// The stored form of a report (eight snake_case keys, absent as null).
nlohmann::ordered_json serialize_queued_report(const QueuedReport& report);
// Reads "queue.json" text: one array of reports; one bad element refuses the whole file.
std::expected<std::deque<QueuedReport>, std::string> read_queued_report_list(std::string_view text);
// Reads an answer body by the answer's rules.
std::expected<ReportResponse, std::string> deserialize_report_response(std::string_view body);

// Writes the list to "queue.json" (two blanks of indent), replacing the file atomically. A failure is
// ignored. The caller holds the queue lock.
void save_queue(const std::deque<QueuedReport>& reports);

// One flush pass: oldest first, stops at the first failed upload (or, once the end has begun, before the next
// upload), saves the queue afterwards. Holds the queue lock across the whole pass.
void flush_queue(ActivityReporter& reporter);
// The flush task: a pass at once and then every 30 s (missed ticks back to back). Returns only when the
// clock is shut down (tests).
void run_flush_loop(ActivityReporterPtr reporter);
// Spawns run_flush_loop as a detached task and returns at once.
void start_flush_task(ActivityReporterPtr reporter);

// The orderly end of reporting, when the session ends the agent: no upload starts any more, the uploads
// under way get up to `wait` (on the clock) to finish, then "queue.json" is written with the queue and every
// report whose upload did not finish, and nothing writes the file again in this process. A report whose
// upload finished with a delivery is not written; one whose answer is still out at the deadline is: the
// cloud may then get it twice, but it is not lost. Blocks up to `wait`, then for the queue lock (never for
// a flush pass that waits for an answer) and the file write. Called once, just before the process exits.
void end_reporting(ActivityReporter& reporter, std::chrono::nanoseconds wait = end_upload_wait);
// True once end_reporting has begun: the monitor takes no more samples.
bool reporting_ended(const ActivityReporter& reporter);

} // namespace kestrimond
