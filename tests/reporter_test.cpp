#include "reporter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud.hpp"
#include "notices.hpp"
#include "pairing.hpp"
#include "support/fake_cloud.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"

namespace kestrimond {

namespace {

// What the notice intake was handed, and which locks were held at that moment.
struct IntakeRecord {
    std::vector<nlohmann::json> notices;
    bool config_locked = false;
    bool queue_locked = false;
};

struct IntakeLog {
    std::mutex mutex;
    std::vector<IntakeRecord> calls;
    SharedConfig config;
    ReportQueue queue;
};

IntakeLog& intake()
{
    static IntakeLog log;
    return log;
}

} // namespace

// This executable links this intake in place of the notice module's: the reporter's part ends at the
// hand-over, and only a recording intake can tell an empty array handed over from none at all, and see
// which locks the caller holds while the intake runs.
void ingest_notices(std::vector<nlohmann::json> notices)
{
    auto& log = intake();
    std::lock_guard lock(log.mutex);
    IntakeRecord record {std::move(notices)};
    record.config_locked = log.config && !log.config->try_lock();
    record.queue_locked = log.queue && !log.queue->try_lock();
    log.calls.push_back(std::move(record));
}

namespace {

using namespace std::chrono_literals;
using testing::app_change_report;
using testing::eventually;
using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::RecordedRequest;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::TempDataDir;

// The Linux files with a record of the files written and renamed; writes of chosen files can be refused.
class RecordingFiles : public LinuxDesktopFiles {
public:
    std::vector<std::string> written()
    {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<std::string> renamed()
    {
        std::lock_guard lock(mutex_);
        return renamed_;
    }
    std::size_t writes_of(const std::string& name)
    {
        auto all = written();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        written_.clear();
        renamed_.clear();
    }
    void refuse_writes_of(std::string name)
    {
        std::lock_guard lock(mutex_);
        refused_.insert(std::move(name));
    }
    std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override
    {
        if (auto refused = record_write(file); !refused)
            return refused;
        return LinuxDesktopFiles::write_file(file, bytes, options);
    }
    std::expected<void, std::string> write_new_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override
    {
        if (auto refused = record_write(file); !refused)
            return refused;
        return LinuxDesktopFiles::write_new_file(file, bytes, options);
    }
    std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to, bool durable) override
    {
        {
            std::lock_guard lock(mutex_);
            renamed_.push_back(from.filename().string() + " -> " + to.filename().string());
        }
        return LinuxDesktopFiles::rename_file(from, to, durable);
    }

private:
    std::expected<void, std::string> record_write(const std::filesystem::path& file)
    {
        std::lock_guard lock(mutex_);
        written_.push_back(file.filename().string());
        if (refused_.contains(file.filename().string()))
            return std::unexpected(std::string("No space left on device"));
        return {};
    }

    std::mutex mutex_;
    std::vector<std::string> written_;
    std::vector<std::string> renamed_;
    std::set<std::string> refused_;
};

std::string app_name_of(const RecordedRequest& request)
{
    auto name = request.json().at("appName");
    return name.is_string() ? name.get<std::string>() : std::string();
}

std::vector<std::string> app_names(const std::deque<QueuedReport>& reports)
{
    std::vector<std::string> names;
    for (const auto& report : reports)
        names.push_back(report.app_name.value_or(""));
    return names;
}

std::vector<std::string> app_names(const std::vector<RecordedRequest>& requests)
{
    std::vector<std::string> names;
    for (const auto& request : requests)
        names.push_back(app_name_of(request));
    return names;
}

// A temporary data folder, a fake cloud, the test clock and a paired configuration; the reporter is built
// by the test once it has set up the files it wants to be found.
template <class Base> class WithReporter : public Base {
protected:
    WithReporter()
    {
        // As at start-up: the configuration is saved, and with it the data folder made, before the
        // reporter is built.
        save_config(*config->lock());
        files->clear();
        std::lock_guard lock(intake().mutex);
        intake().calls.clear();
        intake().config = config;
        intake().queue = nullptr;
    }
    ~WithReporter() override
    {
        std::lock_guard lock(intake().mutex);
        intake().config = nullptr;
        intake().queue = nullptr;
    }

    ActivityReporterPtr make_reporter()
    {
        auto built = new_activity_reporter(config);
        EXPECT_TRUE(built.has_value());
        std::lock_guard lock(intake().mutex);
        intake().queue = (*built)->queue;
        return *built;
    }

    std::deque<QueuedReport> queued(ActivityReporter& reporter) { return *reporter.queue->lock(); }
    void fill_queue(ActivityReporter& reporter, std::size_t count)
    {
        auto queue = reporter.queue->lock();
        for (std::size_t i = 0; i < count; ++i)
            queue->push_back(app_change_report(fmt::format("old{}", i), now() - 10min));
    }
    AgentConfig config_now() { return *config->lock(); }
    AgentConfig config_on_disk()
    {
        auto read = deserialize_agent_config(data.read("config.json"));
        EXPECT_TRUE(read.has_value());
        return read.value_or(AgentConfig {});
    }
    std::vector<IntakeRecord> intake_calls()
    {
        std::lock_guard lock(intake().mutex);
        return intake().calls;
    }
    std::vector<testing::LogLine> reporter_lines()
    {
        std::vector<testing::LogLine> lines;
        for (auto& line : logs.lines())
            if (line.target == target::reporter)
                lines.push_back(line);
        return lines;
    }
    UtcTime now() { return clock->utc_now(); }

    std::shared_ptr<RecordingFiles> files = std::make_shared<RecordingFiles>();
    TempDataDir data {files};
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    LogCapture logs;
    SharedConfig config = make_shared_config(paired_record());
    // Last, so that it goes first: the clock is shut down and spawned tasks end before the rest goes.
    ScopedTestClock clock;
};

// The cloud of the orderly end's cases: a report named "hang..." gets no answer until the test releases the
// held answers (then 200), one named "fail..." gets 503, every other one 200. The held answers are released
// when the fixture goes, before the cloud stops.
class OrderlyEnd : public WithReporter<::testing::Test> {
protected:
    OrderlyEnd()
    {
        cloud.answer_with("/reportActivity", [this](const RecordedRequest& request) {
            const auto name = app_name_of(request);
            if (name.starts_with("fail"))
                return ScriptedAnswer {.status = 503, .body = "busy"};
            if (name.starts_with("hang")) {
                std::unique_lock lock(held_mutex_);
                held_released_.wait(lock, [this] { return released_; });
            }
            return ScriptedAnswer {.status = 200, .body = "{}"};
        });
    }
    ~OrderlyEnd() override { release_held_answers(); }

    void release_held_answers()
    {
        {
            std::lock_guard lock(held_mutex_);
            released_ = true;
        }
        held_released_.notify_all();
    }

    // Runs end_reporting on a thread of its own, as the main thread runs it while the tasks go on.
    void start_end(ActivityReporter& reporter)
    {
        ending_ = std::thread([this, &reporter] {
            end_reporting(reporter);
            ended_ = true;
        });
    }
    bool ended() const { return ended_; }
    void join_end() { ending_.join(); }

    std::vector<std::string> names_in_file()
    {
        return app_names(read_queued_report_list(data.read("queue.json")).value());
    }

private:
    std::mutex held_mutex_;
    std::condition_variable held_released_;
    bool released_ = false;
    std::thread ending_;
    std::atomic<bool> ended_ = false;
};

using UploadReport = WithReporter<::testing::Test>;
using SendOrQueue = WithReporter<::testing::Test>;
using ReportQueueFile = WithReporter<::testing::Test>;
using FlushQueue = WithReporter<::testing::Test>;
using FlushLoop = WithReporter<::testing::Test>;
using ReporterConcurrency = WithReporter<::testing::Test>;

TEST_F(UploadReport, QueuedWhenTheReportIsAtLeast61WholeSecondsOld)
{
    struct Case {
        std::string timestamp;
        bool queued;
    };
    // The test clock stands at 2026-01-01T00:00:00Z.
    const std::vector<Case> cases {
        {format_rfc3339(now() - 61s), true},
        {format_rfc3339(now() - 60900ms), false},
        {format_rfc3339(now() - 60s), false},
        {format_rfc3339(now() - 2h), true},
        {format_rfc3339(now()), false},
        {format_rfc3339(now() + 5min), false},
        {"2026-01-01T00:58:59+01:00", true},
        {"2025-12-31T18:59:00-05:00", false},
        {"2025-12-31T23:58:59Z", true},
        {"yesterday", false},
        {"", false},
    };
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
    auto reporter = make_reporter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        auto report = app_change_report("Firefox", now());
        report.timestamp = c.timestamp;
        ASSERT_TRUE(upload_report(*reporter, report).has_value());
        const auto sent = cloud.requests("/reportActivity");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().json().at("queued"), c.queued);
    }
}

TEST_F(UploadReport, BodyHasTheNineKeysSortedAndNeverTheTimestamp)
{
    struct Case {
        std::string name;
        QueuedReport report;
        std::optional<std::string> token;
        std::string body;
    };
    const std::vector<Case> cases {
        {"app change, every field",
            {"win_test", "app_change", "Firefox", "firefox.exe", "windows", format_rfc3339(now()), 12, -300},
            "token-2",
            R"({"agentToken":"token-2","appName":"Firefox","deviceId":"win_test","idleSec":12,)"
            R"("platform":"windows","processName":"firefox.exe","queued":false,"type":"app_change",)"
            R"("tzOffset":-300})"},
        {"heartbeat without token",
            {"win_other", "heartbeat", std::nullopt, std::nullopt, "windows", "2025-12-31T00:00:00+00:00",
                std::nullopt, std::nullopt},
            std::nullopt,
            R"({"agentToken":null,"appName":null,"deviceId":"win_other","idleSec":null,"platform":"windows",)"
            R"("processName":null,"queued":true,"type":"heartbeat","tzOffset":null})"},
    };
    cloud.answer("/reportActivity", {.status = 200});
    auto reporter = make_reporter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is the one the record holds when the report goes out; the device id is the report's.
        config->lock()->agent_token = c.token;
        ASSERT_TRUE(upload_report(*reporter, c.report).has_value());
        const auto requests = cloud.requests("/reportActivity");
        ASSERT_FALSE(requests.empty());
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.body, c.body);
        const auto content_type = sent.headers.find("content-type");
        ASSERT_NE(content_type, sent.headers.end());
        EXPECT_EQ(content_type->second, "application/json");
    }
}

TEST_F(UploadReport, AnswersAreDeliveriesOrErrors)
{
    struct Case {
        std::string name;
        ScriptedAnswer answer;
        // nullopt: delivered (`record` tells whether with an answer record); otherwise the error text.
        std::optional<std::string> error;
        bool record = false;
    };
    const std::vector<Case> cases {
        {"record", {.status = 200, .body = R"({"language":"de"})"}, std::nullopt, true},
        {"array record", {.status = 201, .body = R"([true])"}, std::nullopt, true},
        {"empty body", {.status = 200, .body = ""}, std::nullopt},
        {"no content", {.status = 204, .body = ""}, std::nullopt},
        {"not JSON", {.status = 200, .body = "<html>ok</html>"}, std::nullopt},
        {"wrong type", {.status = 200, .body = R"({"language":5})"}, std::nullopt},
        {"cut body", {.status = 200, .body = R"({"language":"de"})", .cut_body = true}, std::nullopt},
        {"busy", {.status = 503, .body = "busy"}, "Server returned 503 Service Unavailable: busy"},
        {"body kept whole", {.status = 500, .body = "  line one\nline two  "},
            "Server returned 500 Internal Server Error:   line one\nline two  "},
        {"invalid UTF-8", {.status = 400, .body = "bad \xff"},
            "Server returned 400 Bad Request: bad \xEF\xBF\xBD"},
        {"unknown status", {.status = 599, .body = ""}, "Server returned 599 <unknown status code>: "},
        {"redirect not followed", {.status = 302, .body = "moved"}, "Server returned 302 Found: moved"},
    };
    auto reporter = make_reporter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.answer("/reportActivity", c.answer);
        auto result = upload_report(*reporter, app_change_report("Firefox", now()));
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->has_value(), c.record);
        }
    }
}

TEST_F(UploadReport, NoAnswerIsAnHttpError)
{
    cloud.answer("/reportActivity", {.drop_connection = true});
    auto reporter = make_reporter();
    auto result = upload_report(*reporter, app_change_report("Firefox", now()));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("HTTP error: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("HTTP error: ").size());
}

TEST(ReportResponseRead, FollowsTheAnswerRules)
{
    struct Case {
        std::string body;
        bool accepted;
        bool success = false;
        std::optional<std::string> child_name = std::nullopt;
        std::optional<std::string> language = std::nullopt;
        std::optional<std::size_t> notices = std::nullopt; // number of notices
    };
    const std::vector<Case> cases {
        {"{}", true},
        {" \n{ } \t", true},
        {R"({"success":true,"childName":"Mia","language":"de","notices":[{"id":"a"},3,null]})", true, true,
            "Mia", "de", 3},
        {R"({"childName":null,"language":null,"notices":null})", true},
        {R"({"notices":[]})", true, false, std::nullopt, std::nullopt, 0},
        // An over-long name is cut to the answer's bound, and the notices beside it still arrive.
        {R"({"childName":")" + std::string(1100, 'm') + R"(","notices":[{"id":"a"}]})", true, false,
            std::string(1024, 'm'), std::nullopt, 1},
        {R"({"Language":"de","other":{"x":[1,2]}})", true},
        {"[]", true},
        {R"([true,"Mia"])", true, true, "Mia"},
        {R"([false,null,"fr",[1]])", true, false, std::nullopt, "fr", 1},
        {R"([false,null,"fr",[1],5])", false},
        {R"({"success":null})", false},
        {R"({"success":"yes"})", false},
        {R"({"language":5})", false},
        {R"({"notices":{}})", false},
        {R"({"childName":"a","childName":"b"})", false},
        {R"({} x)", false},
        {R"("text")", false},
        {"12", false},
        {"true", false},
        {"null", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = deserialize_report_response(c.body);
        ASSERT_EQ(read.has_value(), c.accepted);
        if (!read)
            continue;
        EXPECT_EQ(read->success, c.success);
        EXPECT_EQ(read->childName, c.child_name);
        EXPECT_EQ(read->language, c.language);
        EXPECT_EQ(read->notices.has_value(), c.notices.has_value());
        if (read->notices && c.notices) {
            EXPECT_EQ(read->notices->size(), *c.notices);
        }
    }
}

TEST_F(SendOrQueue, EmptyAnswerSetsLastReportAtToTheAnswerTimeAndHandsNothingOver)
{
    cloud.answer("/reportActivity", {.status = 200, .body = ""});
    auto reporter = make_reporter();
    auto report = app_change_report("Firefox", now() - 5min);
    clock->advance(1500ms);
    send_or_queue(*reporter, report);

    const std::string answered = "2026-01-01T00:00:01.500+00:00";
    EXPECT_EQ(config_now().last_report_at, answered);
    EXPECT_EQ(config_on_disk().last_report_at, answered);
    EXPECT_EQ(files->writes_of("config.json.tmp"), 1u);
    EXPECT_TRUE(intake_calls().empty());
    EXPECT_TRUE(queued(*reporter).empty());
    EXPECT_FALSE(data.exists("queue.json"));
    EXPECT_TRUE(logs.contains("Report sent: type=app_change", "debug"));
}

TEST_F(SendOrQueue, NoticesAreHandedOverAsReceivedUnderTheConfigurationLock)
{
    struct Case {
        std::string body;
        std::optional<nlohmann::json> handed; // nullopt: the intake is not called
    };
    const std::vector<Case> cases {
        {R"({"notices":[]})", nlohmann::json::array()},
        {R"({"notices":null})", std::nullopt},
        {R"({"success":true})", std::nullopt},
        {R"({"notices":[{"id":"n1","title":" Hi "},7,"x"]})",
            nlohmann::json::parse(R"([{"id":"n1","title":" Hi "},7,"x"])")},
    };
    auto reporter = make_reporter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        {
            std::lock_guard lock(intake().mutex);
            intake().calls.clear();
        }
        cloud.answer("/reportActivity", {.status = 200, .body = c.body});
        send_or_queue(*reporter, app_change_report("Firefox", now()));
        auto calls = intake_calls();
        if (!c.handed) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(nlohmann::json(calls[0].notices), *c.handed);
        EXPECT_TRUE(calls[0].config_locked);
        EXPECT_FALSE(calls[0].queue_locked);
    }
}

struct SyncCase {
    std::string name;
    std::string record_language;
    std::optional<std::string> record_child;
    std::string answer;
    std::string language; // afterwards
    std::optional<std::string> child; // afterwards
    bool synced;
};

void PrintTo(const SyncCase& c, std::ostream* out)
{
    *out << c.name;
}

class SyncFromAnswer : public WithReporter<::testing::TestWithParam<SyncCase>> { };

TEST_P(SyncFromAnswer, AdoptsWhatDiffersAndSavesAgain)
{
    const auto& c = GetParam();
    {
        auto record = config->lock();
        record->language = c.record_language;
        record->child_name = c.record_child;
    }
    cloud.answer("/reportActivity", {.status = 200, .body = c.answer});
    auto reporter = make_reporter();
    send_or_queue(*reporter, app_change_report("Firefox", now()));

    auto after = config_now();
    EXPECT_EQ(after.language, c.language);
    EXPECT_EQ(after.child_name, c.child);
    EXPECT_EQ(after.last_report_at, format_rfc3339(now()));
    EXPECT_EQ(config_on_disk(), after);
    // Once for `last_report_at`, once more by the sync.
    EXPECT_EQ(files->writes_of("config.json.tmp"), c.synced ? 2u : 1u);
    EXPECT_EQ(logs.count("Synced language/childName from server response"), c.synced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncFromAnswer,
    ::testing::Values(
        SyncCase {"NewLanguage", "en", std::nullopt, R"({"language":"de"})", "de", std::nullopt, true},
        SyncCase {"UpperCaseLanguage", "en", std::nullopt, R"({"language":"DE"})", "en", std::nullopt, false},
        SyncCase {"UnknownLanguage", "en", std::nullopt, R"({"language":"xx"})", "en", std::nullopt, false},
        SyncCase {
            "SameLanguageAndName", "fr", "Mia", R"({"language":"fr","childName":"Mia"})", "fr", "Mia", false},
        SyncCase {"EmptyAnswerOnANamedRecord", "en", "Mia", "{}", "en", "Mia", true},
        SyncCase {"NullNameOnANamedRecord", "en", "Mia", R"({"childName":null})", "en", "Mia", true},
        SyncCase {"NullNameOnAnUnnamedRecord", "en", std::nullopt, R"({"childName":null})", "en",
            std::nullopt, false},
        // The name is cleaned as the device sync cleans it before it is compared and stored, so a padded
        // form of the stored name writes nothing.
        SyncCase {"PaddedNameIsTrimmed", "en", std::nullopt, R"({"childName":"  Mia\n"})", "en", "Mia", true},
        SyncCase {"PaddedStoredNameWritesNothing", "en", "Mia", R"({"childName":" \u00a0Mia  "})", "en",
            "Mia", false},
        SyncCase {"LongNameIsCut", "en", std::nullopt, R"({"childName":")" + std::string(150, 'm') + "\"}",
            "en", std::string(100, 'm'), true},
        SyncCase {"EmptyNameKeepsTheStoredOne", "en", "Mia", R"({"childName":""})", "en", "Mia", true},
        SyncCase {"BlankNameOnAnUnnamedRecord", "en", std::nullopt, R"({"childName":"  "})", "en",
            std::nullopt, false},
        // A name past the answer's bound is cut too; the rest of the answer still counts.
        SyncCase {"OverLongNameIsCut", "de", "Mia",
            R"({"language":"en","childName":")" + std::string(1100, 'm') + "\"}", "en", std::string(100, 'm'),
            true},
        SyncCase {"NameDiffersLanguageUnknown", "en", "Mia", R"({"childName":"Ana","language":"DE"})", "en",
            "Ana", true},
        SyncCase {"ArrayForm", "en", std::nullopt, R"([true,"Ana","fr"])", "fr", "Ana", true},
        SyncCase {"UnreadableBodyIsNoAnswer", "en", "Mia", R"({"language":5})", "en", "Mia", false},
        SyncCase {"EmptyBodyIsNoAnswer", "en", "Mia", "", "en", "Mia", false}),
    [](const auto& info) { return info.param.name; });

// The cloud sends the child's new name with white space around it in every answer, to the reports and to
// the device sync alike: the record takes the trimmed name once and is not written for it again.
TEST_F(SendOrQueue, PaddedChildNameIsStoredOnceAcrossReportsAndSyncs)
{
    cloud.answer("/reportActivity", {.status = 200, .body = R"({"childName":"  Bea "})"});
    cloud.answer("/checkPairing",
        {.status = 200,
            .body = R"({"isPaired":true,"childName":"  Bea ","agentToken":"tok-secret","language":"en"})"});
    auto reporter = make_reporter();
    for (int cycle = 0; cycle < 3; ++cycle) {
        send_or_queue(*reporter, app_change_report("Firefox", now()));
        sync_device_info(config);
    }
    EXPECT_EQ(config_on_disk().child_name, "Bea");
    // One save per delivered report for `last_report_at`, and one for the name.
    EXPECT_EQ(files->writes_of("config.json.tmp"), 3u + 1u);
    EXPECT_EQ(logs.count("Synced language/childName from server response"), 1u);
    EXPECT_EQ(logs.count("Device info synced from server"), 0u);
}

TEST_F(SendOrQueue, FailedReportIsQueuedAndSaved)
{
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    auto report = app_change_report("Firefox", now());
    send_or_queue(*reporter, report);

    EXPECT_TRUE(logs.contains(
        "Failed to send report, queuing: Server returned 503 Service Unavailable: busy", "warn"));
    EXPECT_EQ(queued(*reporter), std::deque<QueuedReport> {report});
    EXPECT_EQ(read_queued_report_list(data.read("queue.json")).value(), std::deque<QueuedReport> {report});
    EXPECT_EQ(config_now().last_report_at, std::nullopt);
    EXPECT_EQ(files->writes_of("config.json.tmp"), 0u);
}

TEST_F(SendOrQueue, NoAnswerIsQueuedWithTheHttpError)
{
    cloud.answer("/reportActivity", {.drop_connection = true});
    auto reporter = make_reporter();
    send_or_queue(*reporter, app_change_report("Firefox", now()));

    auto lines = reporter_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warn");
    EXPECT_TRUE(lines[0].message.starts_with("Failed to send report, queuing: HTTP error: "))
        << lines[0].message;
    EXPECT_EQ(queued(*reporter).size(), 1u);
}

TEST_F(SendOrQueue, FullQueueDropsTheOldestHundredBeforeTheNewestIsKept)
{
    struct Case {
        std::size_t before;
        std::size_t after;
        std::string first; // oldest left
    };
    const std::vector<Case> cases {{499, 500, "old0"}, {500, 401, "old100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        std::filesystem::remove(data.file("queue.json"));
        cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
        auto reporter = make_reporter();
        fill_queue(*reporter, c.before);
        std::size_t warned = logs.count("Queue exceeded 500 items, dropping oldest 100");
        send_or_queue(*reporter, app_change_report("newest", now()));

        auto queue = queued(*reporter);
        ASSERT_EQ(queue.size(), c.after);
        EXPECT_EQ(queue.front().app_name, c.first);
        EXPECT_EQ(queue.back().app_name, "newest");
        EXPECT_EQ(
            logs.count("Queue exceeded 500 items, dropping oldest 100") - warned, c.before >= 500 ? 1u : 0u);
        EXPECT_EQ(read_queued_report_list(data.read("queue.json")).value(), queue);
    }
}

TEST_F(SendOrQueue, LongQueueFromDiskLosesOneHundredPerFailedSend)
{
    std::deque<QueuedReport> stored;
    for (int i = 0; i < 700; ++i)
        stored.push_back(app_change_report(fmt::format("old{}", i), now() - 1h));
    save_queue(stored);
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    ASSERT_EQ(queued(*reporter).size(), 700u);

    send_or_queue(*reporter, app_change_report("newest", now()));
    auto queue = queued(*reporter);
    ASSERT_EQ(queue.size(), 601u);
    EXPECT_EQ(queue.front().app_name, "old100");
    EXPECT_EQ(queue.back().app_name, "newest");
}

TEST_F(ReportQueueFile, LayoutByteForByte)
{
    std::deque<QueuedReport> reports {
        {"win_test", "app_change", "Say \"hi\" \\ \xC3\xA9\n\x01", "a.exe", "windows",
            "2026-01-01T00:00:00+00:00", 18446744073709551615u, -300},
        {"win_test", "heartbeat", std::nullopt, std::nullopt, "windows", "2026-01-01T00:00:30.250+00:00",
            std::nullopt, std::nullopt},
    };
    save_queue(reports);
    EXPECT_EQ(data.read("queue.json"),
        "[\n"
        "  {\n"
        "    \"device_id\": \"win_test\",\n"
        "    \"type\": \"app_change\",\n"
        "    \"app_name\": \"Say \\\"hi\\\" \\\\ \xC3\xA9\\n\\u0001\",\n"
        "    \"process_name\": \"a.exe\",\n"
        "    \"platform\": \"windows\",\n"
        "    \"timestamp\": \"2026-01-01T00:00:00+00:00\",\n"
        "    \"idle_sec\": 18446744073709551615,\n"
        "    \"tz_offset\": -300\n"
        "  },\n"
        "  {\n"
        "    \"device_id\": \"win_test\",\n"
        "    \"type\": \"heartbeat\",\n"
        "    \"app_name\": null,\n"
        "    \"process_name\": null,\n"
        "    \"platform\": \"windows\",\n"
        "    \"timestamp\": \"2026-01-01T00:00:30.250+00:00\",\n"
        "    \"idle_sec\": null,\n"
        "    \"tz_offset\": null\n"
        "  }\n"
        "]");
    EXPECT_EQ(read_queued_report_list(data.read("queue.json")).value(), reports);

    save_queue({});
    EXPECT_EQ(data.read("queue.json"), "[]");
}

TEST_F(ReportQueueFile, IsReplacedWholeThroughATemporaryFile)
{
    save_queue({app_change_report("Firefox", now())});
    EXPECT_EQ(files->written(), std::vector<std::string> {"queue.json.tmp"});
    EXPECT_EQ(files->renamed(), std::vector<std::string> {"queue.json.tmp -> queue.json"});
    EXPECT_FALSE(data.exists("queue.json.tmp"));

    // A write that fails leaves the previous file as it was.
    const std::string before = data.read("queue.json");
    files->refuse_writes_of("queue.json.tmp");
    save_queue({});
    EXPECT_EQ(data.read("queue.json"), before);
}

TEST_F(ReportQueueFile, FailedSaveKeepsTheQueueInMemory)
{
    files->refuse_writes_of("queue.json.tmp");
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    send_or_queue(*reporter, app_change_report("Firefox", now()));
    EXPECT_EQ(queued(*reporter).size(), 1u);
    EXPECT_FALSE(data.exists("queue.json"));
    for (const auto& line : reporter_lines())
        EXPECT_EQ(line.message.find("queue.json"), std::string::npos) << line.message;
}

TEST_F(ReportQueueFile, RestartRestoresTheQueue)
{
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto first = make_reporter();
    send_or_queue(*first, app_change_report("one", now()));
    send_or_queue(*first, app_change_report("two", now()));

    auto second = make_reporter();
    EXPECT_EQ(queued(*second), queued(*first));
    EXPECT_TRUE(logs.contains("Loaded 2 queued reports from disk", "info"));
}

TEST_F(ReportQueueFile, LoadsTheAcceptedForms)
{
    struct Case {
        std::string name;
        std::string content;
        std::vector<std::string> apps;
    };
    const std::vector<Case> cases {
        {"empty array", "[]", {}},
        {"array form with nulls",
            R"([["win_test","heartbeat",null,null,"windows","2026-01-01T00:00:00+00:00",null,null]])", {""}},
        {"optional keys missing",
            R"([{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t"},)"
            R"({"device_id":"d","type":"app_change","app_name":"B","platform":"windows","timestamp":"t",)"
            R"("idle_sec":18446744073709551615,"tz_offset":-2147483648}])",
            {"", "B"}},
        {"white space around", " \n[ ]\r\n\t", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data.write("queue.json", c.content);
        auto reporter = make_reporter();
        EXPECT_EQ(app_names(queued(*reporter)), c.apps);
        EXPECT_TRUE(logs.contains(fmt::format("Loaded {} queued reports from disk", c.apps.size()), "info"));
    }
}

TEST_F(ReportQueueFile, RefusedFileGivesAnEmptyQueueSilently)
{
    const std::string good = R"({"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t"})";
    const std::vector<std::string> cases {
        "[" + good + R"(,{"device_id":"d","type":"heartbeat","platform":"windows"}])",
        "[" + good
            + R"(,{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t","idle_sec":-1}])",
        R"([{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t","idle_sec":1.0}])",
        R"([{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t","tz_offset":1e2}])",
        R"([{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t","tz_offset":2147483648}])",
        R"([{"device_id":"d","type":"heartbeat","platform":"windows","timestamp":5}])",
        R"([{"device_id":"d","type":"heartbeat","type":"x","platform":"windows","timestamp":"t"}])",
        R"([["d","heartbeat",null,null,"windows","t",null]])",
        R"([["d","heartbeat",null,null,"windows","t",null,null,null]])",
        good,
        "[" + good + "] x",
        "[" + good,
        // Not UTF-8.
        R"([{"device_id":"d","type":"heartbeat","app_name":")"
        "\xff"
        R"(","platform":"windows","timestamp":"t"}])",
        "",
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        data.write("queue.json", content);
        auto reporter = make_reporter();
        EXPECT_TRUE(queued(*reporter).empty());
        EXPECT_EQ(data.read("queue.json"), content);
    }
    EXPECT_TRUE(reporter_lines().empty());
    EXPECT_EQ(files->writes_of("queue.json.tmp"), 0u);

    // The first save replaces the refused file.
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    send_or_queue(*reporter, app_change_report("Firefox", now()));
    EXPECT_EQ(app_names(read_queued_report_list(data.read("queue.json")).value()),
        std::vector<std::string> {"Firefox"});
}

TEST_F(ReportQueueFile, MissingFileIsSilentAndTheFirstFailureCreatesIt)
{
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    EXPECT_TRUE(reporter_lines().empty());
    EXPECT_FALSE(data.exists("queue.json"));
    send_or_queue(*reporter, app_change_report("Firefox", now()));
    EXPECT_EQ(read_queued_report_list(data.read("queue.json")).value().size(), 1u);
}

TEST_F(ReportQueueFile, ExtraKeysAreDroppedByTheNextSave)
{
    data.write("queue.json",
        R"([{"note":5,"device_id":"d","type":"heartbeat","platform":"windows","timestamp":"t","extra":{"a":[]}}])");
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    ASSERT_EQ(queued(*reporter).size(), 1u);
    send_or_queue(*reporter, app_change_report("Firefox", now()));
    auto text = data.read("queue.json");
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(read_queued_report_list(text).value().size(), 2u);
}

TEST_F(FlushQueue, DeliversEveryReportOldestFirstAndSavesAnEmptyList)
{
    cloud.answer(
        "/reportActivity", {.status = 200, .body = R"({"language":"de","childName":"Ana","notices":[1]})"});
    auto reporter = make_reporter();
    {
        auto queue = reporter->queue->lock();
        for (auto name : {"a", "b", "c"})
            queue->push_back(app_change_report(name, now() - 2min));
    }
    flush_queue(*reporter);

    EXPECT_EQ(app_names(cloud.requests("/reportActivity")), (std::vector<std::string> {"a", "b", "c"}));
    for (const auto& request : cloud.requests("/reportActivity"))
        EXPECT_EQ(request.json().at("queued"), true);
    EXPECT_TRUE(queued(*reporter).empty());
    EXPECT_EQ(data.read("queue.json"), "[]");
    EXPECT_TRUE(logs.contains("Flushing 3 queued reports", "info"));
    EXPECT_EQ(logs.count("Queued report sent successfully"), 3u);
    // A pass hands notices over under the queue lock alone and leaves the configuration record alone.
    auto calls = intake_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(nlohmann::json(call.notices), nlohmann::json::parse("[1]"));
        EXPECT_TRUE(call.queue_locked);
        EXPECT_FALSE(call.config_locked);
    }
    EXPECT_EQ(config_now(), paired_record());
    EXPECT_EQ(files->writes_of("config.json.tmp"), 0u);
}

TEST_F(FlushQueue, StopsAtTheFirstFailureAndKeepsTheRestInOrder)
{
    cloud.answer_with("/reportActivity", [](const RecordedRequest& request) {
        if (app_name_of(request) == "r3")
            return ScriptedAnswer {.status = 503, .body = "down"};
        return ScriptedAnswer {.status = 200, .body = "{}"};
    });
    auto reporter = make_reporter();
    {
        auto queue = reporter->queue->lock();
        for (auto name : {"r1", "r2", "r3", "r4", "r5"})
            queue->push_back(app_change_report(name, now()));
    }
    flush_queue(*reporter);

    const std::vector<std::string> left {"r3", "r4", "r5"};
    EXPECT_EQ(app_names(cloud.requests("/reportActivity")), (std::vector<std::string> {"r1", "r2", "r3"}));
    EXPECT_EQ(app_names(queued(*reporter)), left);
    EXPECT_EQ(app_names(read_queued_report_list(data.read("queue.json")).value()), left);
    EXPECT_TRUE(logs.contains("Flushing 5 queued reports", "info"));
    EXPECT_EQ(logs.count("Queued report sent successfully"), 2u);
    EXPECT_TRUE(
        logs.contains("Still offline, re-queuing: Server returned 503 Service Unavailable: down", "warn"));
}

TEST_F(FlushQueue, FirstFailureKeepsTheQueueAndStillRewritesTheFile)
{
    // Written compactly, as no save writes it: the pass's save shows in the layout.
    data.write("queue.json",
        "[" + serialize_queued_report(app_change_report("a", now())).dump() + ","
            + serialize_queued_report(app_change_report("b", now())).dump() + "]");
    cloud.answer("/reportActivity", {.drop_connection = true});
    auto reporter = make_reporter();
    auto before = queued(*reporter);
    ASSERT_EQ(before.size(), 2u);
    flush_queue(*reporter);

    EXPECT_EQ(queued(*reporter), before);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 1u);
    std::string pretty = write_json(nlohmann::ordered_json::array({serialize_queued_report(before[0]),
                                        serialize_queued_report(before[1])}),
        JsonLayout::Pretty);
    EXPECT_EQ(data.read("queue.json"), pretty);
    EXPECT_EQ(logs.count("Queued report sent successfully"), 0u);
}

TEST_F(FlushQueue, EmptyQueueDoesNothing)
{
    cloud.answer("/reportActivity", {.status = 200});
    auto reporter = make_reporter();
    flush_queue(*reporter);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 0u);
    EXPECT_TRUE(reporter_lines().empty());
    EXPECT_TRUE(files->written().empty());
    EXPECT_FALSE(data.exists("queue.json"));
}

TEST_F(FlushQueue, SendsWithTheTokenOfTheMomentAndSetsNoReportTime)
{
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
    auto reporter = make_reporter();
    fill_queue(*reporter, 1);
    config->lock()->agent_token = std::nullopt;
    flush_queue(*reporter);
    EXPECT_EQ(cloud.requests("/reportActivity").at(0).json().at("agentToken"), nullptr);
    EXPECT_EQ(config_now().last_report_at, std::nullopt);
}

TEST_F(FlushLoop, PassAtOnceThenEveryThirtySeconds)
{
    cloud.answer("/reportActivity", {.status = 200, .body = "{}"});
    auto reporter = make_reporter();
    fill_queue(*reporter, 1);
    start_flush_task(reporter);
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));

    fill_queue(*reporter, 1);
    clock->advance(29s);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/reportActivity"), 1u);

    clock->advance(1s);
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 2));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_TRUE(queued(*reporter).empty());
}

TEST_F(FlushLoop, MissedTicksComeBackToBack)
{
    // The head keeps failing, so every pass sends exactly one report.
    cloud.answer("/reportActivity", {.status = 503, .body = "busy"});
    auto reporter = make_reporter();
    fill_queue(*reporter, 3);
    start_flush_task(reporter);
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 1));
    ASSERT_TRUE(clock->wait_for_sleepers(1));

    clock->advance(95s);
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 4));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/reportActivity"), 4u);
    EXPECT_EQ(logs.count("Flushing 3 queued reports"), 4u);
}

TEST_F(FlushLoop, ReturnsWhenTheClockIsShutDown)
{
    auto reporter = make_reporter();
    std::thread loop([reporter] { run_flush_loop(reporter); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->shutdown();
    loop.join();
    EXPECT_EQ(cloud.request_count("/reportActivity"), 0u);
}

// Flush passes and failing sends share the queue at once: every report must reach the cloud exactly once.
TEST_F(ReporterConcurrency, FlushPassesAndFailingSendsLoseAndRepeatNothing)
{
    constexpr int stored = 20;
    constexpr int senders = 4;
    constexpr int per_sender = 15;
    constexpr int flushers = 2;

    std::mutex seen_mutex;
    std::set<std::string> tried;
    std::map<std::string, int> delivered;
    // Each report's first attempt fails; every later attempt is accepted.
    cloud.answer_with("/reportActivity", [&](const RecordedRequest& request) {
        auto name = app_name_of(request);
        std::lock_guard lock(seen_mutex);
        if (tried.insert(name).second)
            return ScriptedAnswer {.status = 503, .body = "busy"};
        ++delivered[name];
        return ScriptedAnswer {.status = 200, .body = "{}"};
    });

    std::deque<QueuedReport> on_disk;
    for (int i = 0; i < stored; ++i)
        on_disk.push_back(app_change_report(fmt::format("stored{}", i), now()));
    save_queue(on_disk);
    auto reporter = make_reporter();
    ASSERT_EQ(queued(*reporter).size(), static_cast<std::size_t>(stored));

    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < per_sender; ++i)
                send_or_queue(*reporter, app_change_report(fmt::format("sent{}-{}", s, i), now()));
        });
    for (int f = 0; f < flushers; ++f)
        threads.emplace_back([&] {
            for (int pass = 0; pass < 20; ++pass)
                flush_queue(*reporter);
        });
    for (auto& thread : threads)
        thread.join();
    for (int pass = 0; pass < 1000 && !queued(*reporter).empty(); ++pass)
        flush_queue(*reporter);

    std::set<std::string> expected;
    for (int i = 0; i < stored; ++i)
        expected.insert(fmt::format("stored{}", i));
    for (int s = 0; s < senders; ++s)
        for (int i = 0; i < per_sender; ++i)
            expected.insert(fmt::format("sent{}-{}", s, i));

    EXPECT_TRUE(queued(*reporter).empty());
    EXPECT_EQ(data.read("queue.json"), "[]");
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(delivered.size(), expected.size());
    for (const auto& name : expected) {
        auto found = delivered.find(name);
        ASSERT_NE(found, delivered.end()) << name << " was lost";
        EXPECT_EQ(found->second, 1) << name << " was delivered more than once";
    }
}

TEST_F(OrderlyEnd, AnUploadStillWaitingAtTheDeadlineIsQueuedAndADeliveredOneIsNot)
{
    auto reporter = make_reporter();
    send_or_queue(*reporter, app_change_report("delivered", now()));
    std::thread sending([&] { send_or_queue(*reporter, app_change_report("hanging", now())); });
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 2));

    start_end(*reporter);
    // The end waits on the clock, in short steps, up to 2 s: it holds on until the deadline has come.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1900ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_FALSE(ended());
    clock->advance(100ms);
    join_end();

    EXPECT_EQ(names_in_file(), std::vector<std::string> {"hanging"});
    EXPECT_TRUE(logs.contains(
        "The agent is ending with 1 uploads still under way; their reports stay queued", "warn"));
    EXPECT_EQ(queued(*reporter).size(), 0u);

    // The answer comes after all: the report was delivered and stays in the file, which nothing writes once
    // the end has written it. The cloud may get it again at the next start; it is never lost.
    release_held_answers();
    sending.join();
    EXPECT_TRUE(config_now().last_report_at.has_value());
    EXPECT_EQ(names_in_file(), std::vector<std::string> {"hanging"});
}

TEST_F(OrderlyEnd, AnUploadThatIsAnsweredWithinTheWaitIsNotQueued)
{
    auto reporter = make_reporter();
    std::thread sending([&] { send_or_queue(*reporter, app_change_report("hanging", now())); });
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 1));

    start_end(*reporter);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    release_held_answers();
    sending.join();
    // The delivery is seen at the next look, long before the deadline.
    clock->advance(20ms);
    ASSERT_TRUE(eventually([&] { return ended(); }));
    join_end();

    EXPECT_TRUE(config_now().last_report_at.has_value());
    EXPECT_FALSE(data.exists("queue.json"));
    EXPECT_TRUE(logs.contains("No report in flight at the end; the queue holds 0 reports", "info"));
}

TEST_F(OrderlyEnd, AFlushPassWaitingForAnAnswerLeavesItsUndeliveredRestAndTheFailedSendsInTheFile)
{
    save_queue({app_change_report("sent", now()), app_change_report("hanging", now()),
        app_change_report("untried", now())});
    auto reporter = make_reporter();
    std::thread flushing([&] { flush_queue(*reporter); });
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 2));
    // A report that fails while the pass holds the queue waits for the pass to end.
    std::thread sending([&] { send_or_queue(*reporter, app_change_report("failed", now())); });
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 3));

    start_end(*reporter);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(end_upload_wait);
    join_end();

    // The file still listed the delivered report before the end: the pass saves only when it is over.
    const std::vector<std::string> kept {"hanging", "untried", "failed"};
    EXPECT_EQ(names_in_file(), kept);

    // Once answered, the pass stops without a further upload, and neither it nor the failed send writes the
    // file again.
    release_held_answers();
    flushing.join();
    sending.join();
    EXPECT_EQ(app_names(cloud.requests("/reportActivity")),
        (std::vector<std::string> {"sent", "hanging", "failed"}));
    EXPECT_EQ(names_in_file(), kept);
}

TEST_F(OrderlyEnd, NothingIsSentOnceTheEndHasBegunAndReportsBuiltThenAreKept)
{
    auto reporter = make_reporter();
    fill_queue(*reporter, 1);
    EXPECT_FALSE(reporting_ended(*reporter));
    // Nothing under way: the end does not wait, and the file, which holds the queue already, stays as it is.
    end_reporting(*reporter);
    EXPECT_TRUE(reporting_ended(*reporter));
    EXPECT_TRUE(files->written().empty());

    send_or_queue(*reporter, app_change_report("late", now()));
    flush_queue(*reporter);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 0u);
    EXPECT_TRUE(logs.contains("The agent is ending: the report goes into the queue unsent", "info"));
}

TEST_F(OrderlyEnd, AReportBuiltWhileTheEndWaitsIsKeptUnsent)
{
    auto reporter = make_reporter();
    std::thread sending([&] { send_or_queue(*reporter, app_change_report("hanging", now())); });
    ASSERT_TRUE(cloud.wait_for_requests("/reportActivity", 1));
    start_end(*reporter);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The monitor's last sample, taken just before it saw the end.
    send_or_queue(*reporter, app_change_report("late", now()));
    clock->advance(end_upload_wait);
    join_end();

    EXPECT_EQ(names_in_file(), (std::vector<std::string> {"hanging", "late"}));
    EXPECT_EQ(cloud.request_count("/reportActivity"), 1u);
    release_held_answers();
    sending.join();
}

} // namespace
} // namespace kestrimond
