#include "notices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "cloud.hpp"
#include "platform/desktop.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace kestrimond {

namespace {

constexpr std::string_view notices_file_name = "notices.json";

// Limits of the store, applied by each intake.
constexpr std::size_t seen_limit = 300;
constexpr std::size_t recent_limit = 5;
// Only the first elements of one answer's array are looked at.
constexpr std::size_t batch_limit = 10;

// Characters kept of each text at intake.
constexpr std::size_t id_chars = 120;
constexpr std::size_t title_chars = 120;
constexpr std::size_t kind_chars = 20;
constexpr std::size_t body_chars = 400;
constexpr std::size_t why_chars = 600;
constexpr std::size_t todo_chars = 800;
constexpr std::size_t optional_name_chars = 120;
constexpr std::size_t created_at_chars = 40;

// A notice is served to the page while it is younger than this.
constexpr std::int64_t notice_max_age_seconds = 24 * 60 * 60;

// The wait the page is told about when the cloud refuses a message without saying how long.
constexpr std::uint64_t default_retry_after_seconds = 600;

// The process-wide store. It is loaded on first use under its lock, so threads that reach the first use
// together wait for the one that loads it. A plain mutex: a holder that fails releases it on the way out
// and the next holder finds the store as it was left.
// Function-local statics rather than constant-initialised globals: not every standard library's mutex has
// a constant constructor.
struct NoticeStoreCell {
    std::mutex mutex;
    std::optional<NoticeStore> store;
};
NoticeStoreCell& notice_store_cell()
{
    static NoticeStoreCell cell;
    return cell;
}

// Set once at start-up, read by every intake afterwards. The mutex only guards the copy of the pointer.
std::mutex& notice_app_handle_mutex()
{
    static std::mutex mutex;
    return mutex;
}
AppHandlePtr NOTICE_APP_HANDLE;

AppHandlePtr notice_app_handle()
{
    std::lock_guard lock(notice_app_handle_mutex());
    return NOTICE_APP_HANDLE;
}

std::string cleaned(std::string_view text, std::size_t max_chars)
{
    return clean_text(text, max_chars).value_or(std::string {});
}

// The age in whole seconds, rounded toward zero, of `moment` at `now`; negative for a moment in the
// future. A difference too large for nanoseconds is clamped, which keeps its sign.
std::int64_t age_in_whole_seconds(UtcTime now, UtcTime moment)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    std::int64_t a = now.time_since_epoch().count();
    std::int64_t b = moment.time_since_epoch().count();
    if (b < 0 && a > max + b)
        return max;
    if (b > 0 && a < min + b)
        return min;
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(a - b)).count();
}

// The notice of an answer's element, cleaned as the intake stores it; nullopt when the element is refused
// or its id or title is empty after cleaning.
std::optional<Notice> clean_incoming_notice(const nlohmann::json& element)
{
    auto read = read_json_value<Notice>(element);
    if (!read)
        return std::nullopt;
    Notice notice = std::move(*read);
    auto id = clean_text(notice.id, id_chars);
    auto title = clean_text(notice.title, title_chars);
    if (!id || !title)
        return std::nullopt;
    notice.id = std::move(*id);
    notice.title = std::move(*title);
    notice.kind = cleaned(notice.kind, kind_chars);
    notice.body = cleaned(notice.body, body_chars);
    notice.why = cleaned(notice.why, why_chars);
    notice.todo = cleaned(notice.todo, todo_chars);
    notice.gameName = clean_optional_text(notice.gameName);
    notice.appName = clean_optional_text(notice.appName);
    notice.createdAt = cleaned(notice.createdAt, created_at_chars);
    notice.receivedAt = format_rfc3339(clock().utc_now());
    notice.sent = false;
    return notice;
}

bool is_seen(const NoticeStore& store, const std::string& id)
{
    for (const auto& seen : store.seen)
        if (seen == id)
            return true;
    return false;
}

// The notice as the page receives it with "child-notice".
// The notice as the page receives it: its keys in field order, absent optional keys left out.
nlohmann::ordered_json notice_payload(const Notice& notice)
{
    return to_json(notice);
}

void announce(AppHandle& app, const Notice& notice)
{
    auto log = log_for(target::notices);
    log->info("Child notice received: kind={}", notice.kind);
    std::optional<std::string> body;
    if (!notice.body.empty())
        body = notice.body;
    if (auto shown = app.show_notification(notice.title, body); !shown)
        log->warn("Failed to show notification: {}", shown.error());
    (void)app.emit("child-notice", notice_payload(notice));
}

// The wait of a 429 answer: a non-negative whole "retryAfterSec" of a JSON object, else the default.
std::uint64_t retry_after_seconds(const HttpResponse& response)
{
    if (!response.body)
        return default_retry_after_seconds;
    auto tree = parse_json_text(*response.body);
    if (!tree || tree->type != JsonNode::Type::Object)
        return default_retry_after_seconds;
    // Like generic JSON, a key given twice counts with its last value.
    const JsonNode* value = nullptr;
    for (const auto& [key, member] : tree->members)
        if (key == "retryAfterSec")
            value = &member;
    if (!value)
        return default_retry_after_seconds;
    if (value->type == JsonNode::Type::Unsigned)
        return value->unsigned_integer;
    if (value->type == JsonNode::Type::Integer && value->integer >= 0)
        return static_cast<std::uint64_t>(value->integer);
    return default_retry_after_seconds;
}

nlohmann::json sent_result()
{
    return nlohmann::json {{"status", "sent"}};
}

} // namespace

const JsonRecordSpec<Notice>& json_spec(const Notice*)
{
    using N = Notice;
    const auto no_text = std::optional<std::string> {};
    const auto no_number = std::optional<double> {};
    // Only `id` is required; every other key may be missing, in the object form and from the end of the
    // array form. Absent optional fields are left out when written, never written as null.
    static const JsonRecordSpec<Notice> spec {
        "Notice",
        {
            field("id", &N::id, required),
            field("kind", &N::kind, defaulted(std::string {})),
            field("title", &N::title, defaulted(std::string {})),
            field("body", &N::body, defaulted(std::string {})),
            field("why", &N::why, defaulted(std::string {})),
            field("todo", &N::todo, defaulted(std::string {})),
            field("gameName", &N::gameName, defaulted(no_text), AbsentAs::Omitted),
            field("appName", &N::appName, defaulted(no_text), AbsentAs::Omitted),
            field("minutes", &N::minutes, defaulted(no_number), AbsentAs::Omitted),
            field("limit", &N::limit, defaulted(no_number), AbsentAs::Omitted),
            field("createdAt", &N::createdAt, defaulted(std::string {})),
            field("receivedAt", &N::receivedAt, defaulted(std::string {})),
            field("sent", &N::sent, defaulted(false)),
        },
    };
    return spec;
}

const JsonRecordSpec<NoticeStore>& json_spec(const NoticeStore*)
{
    using S = NoticeStore;
    static const JsonRecordSpec<NoticeStore> spec {
        "NoticeStore",
        {
            field("seen", &S::seen, defaulted(std::deque<std::string> {})),
            field("recent", &S::recent, defaulted(std::deque<Notice> {})),
        },
    };
    return spec;
}

std::string serialize_notice(const Notice& notice)
{
    return write_json(to_json(notice), JsonLayout::Compact);
}

std::expected<Notice, std::string> deserialize_notice(std::string_view text)
{
    return read_json<Notice>(text);
}

std::expected<NoticeStore, std::string> deserialize_notice_store(std::string_view text)
{
    return read_json<NoticeStore>(text);
}

std::string serialize_notice_store(const NoticeStore& store)
{
    return write_json(to_json(store), JsonLayout::Compact);
}

NoticeStore load_notice_store()
{
    auto bytes = desktop_files().read_file(agent_data_dir() / notices_file_name);
    if (!bytes || !is_valid_utf8(*bytes))
        return {};
    auto store = deserialize_notice_store(*bytes);
    if (!store)
        return {};
    return std::move(*store);
}

NoticeStoreAccess lock_notice_store()
{
    NoticeStoreCell& cell = notice_store_cell();
    std::unique_lock lock(cell.mutex);
    if (!cell.store)
        cell.store = load_notice_store();
    return NoticeStoreAccess(std::move(lock), *cell.store);
}

void save_notice_store(const NoticeStore& store)
{
    // A folder that cannot be made shows up as the failed write below.
    (void)desktop_files().create_private_dirs(agent_data_dir());
    std::string buffer;
    try {
        buffer = serialize_notice_store(store);
    } catch (const std::exception&) {
        return;
    }
    // Replaced through a temporary file, so that a write that fails part-way never leaves a shortened
    // file that would lose every seen id at the next start.
    auto written = desktop_files().replace_file(agent_data_dir() / notices_file_name, buffer);
    if (!written)
        log_for(target::notices)->warn("Failed to save notices: {}", written.error().message);
}

Notice* find_notice_mut(std::deque<Notice>& recent, const Notice& notice)
{
    for (auto& candidate : recent)
        if (candidate.id == notice.id)
            return &candidate;
    return nullptr;
}

void remove_notice_by_id(std::deque<Notice>& recent, const std::string& id)
{
    std::erase_if(recent, [&](const Notice& notice) { return notice.id == id; });
}

std::vector<Notice> get_notices()
{
    auto store = lock_notice_store();
    auto now = clock().utc_now();
    std::vector<Notice> answer;
    for (const auto& notice : store->recent) {
        auto received = parse_rfc3339(notice.receivedAt);
        if (!received)
            continue;
        if (age_in_whole_seconds(now, *received) < notice_max_age_seconds)
            answer.push_back(notice);
    }
    return answer;
}

void dismiss_notice(const std::string& id)
{
    auto store = lock_notice_store();
    auto before = store->recent.size();
    remove_notice_by_id(store->recent, id);
    if (store->recent.size() != before)
        save_notice_store(*store);
}

void set_notice_app_handle(AppHandlePtr app)
{
    std::lock_guard lock(notice_app_handle_mutex());
    if (!NOTICE_APP_HANDLE)
        NOTICE_APP_HANDLE = std::move(app);
}

void reset_notice_state_for_tests()
{
    {
        NoticeStoreCell& cell = notice_store_cell();
        std::lock_guard lock(cell.mutex);
        cell.store.reset();
    }
    std::lock_guard lock(notice_app_handle_mutex());
    NOTICE_APP_HANDLE.reset();
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& value)
{
    return clean_text(value, optional_name_chars);
}

void ingest_notices(std::vector<nlohmann::json> notices)
{
    if (notices.empty())
        return;
    std::vector<Notice> taken_in;
    {
        auto store = lock_notice_store();
        auto considered = std::min(notices.size(), batch_limit);
        for (std::size_t i = 0; i < considered; ++i) {
            auto notice = clean_incoming_notice(notices[i]);
            if (!notice || is_seen(*store, notice->id))
                continue;
            store->seen.push_back(notice->id);
            while (store->seen.size() > seen_limit)
                store->seen.pop_front();
            remove_notice_by_id(store->recent, notice->id);
            store->recent.push_front(*notice);
            while (store->recent.size() > recent_limit)
                store->recent.pop_back();
            taken_in.push_back(std::move(*notice));
        }
        if (taken_in.empty())
            return;
        save_notice_store(*store);
    }
    // The store lock is released before the frame is called: notifications and events may take a while.
    auto app = notice_app_handle();
    if (!app)
        return;
    for (const auto& notice : taken_in)
        announce(*app, notice);
}

std::expected<nlohmann::json, std::string> send_child_message(
    const SharedConfig& state, const std::optional<std::string>& notice_id)
{
    std::string device_id;
    std::optional<std::string> agent_token;
    bool is_paired = false;
    {
        auto config = state->lock();
        device_id = config->device_id;
        agent_token = config->agent_token;
        is_paired = config->is_paired;
    }
    if (!is_paired)
        return std::unexpected(std::string("not paired"));

    std::optional<Notice> notice;
    if (notice_id) {
        auto store = lock_notice_store();
        for (const auto& candidate : store->recent) {
            if (candidate.id == *notice_id) {
                notice = candidate;
                break;
            }
        }
    }
    if (notice && notice->sent)
        return sent_result();

    nlohmann::json body = credentials_body(device_id, agent_token);
    body["kind"] = "talk";
    if (notice) {
        body["noticeId"] = notice->id;
        if (notice->gameName)
            body["gameName"] = *notice->gameName;
        if (notice->appName)
            body["appName"] = *notice->appName;
    }

    // A client of its own: when the one with the timeout cannot be built, the message is not sent at all
    // rather than sent by a client that might wait for ever.
    auto client = HttpClient::build({.total_timeout = cloud_request_timeout});
    if (!client)
        return std::unexpected(client.error());
    auto response = post_cloud(client->get(), CloudCall::child_message, body);
    if (!response)
        return std::unexpected(response.error());

    if (response->accepted()) {
        if (notice) {
            auto store = lock_notice_store();
            if (Notice* stored = find_notice_mut(store->recent, *notice))
                stored->sent = true;
            save_notice_store(*store);
        }
        return sent_result();
    }
    // The one status that post_cloud hands back besides the accepted ones.
    return nlohmann::json {
        {"retryAfterSec", retry_after_seconds(*response)},
        {"status", "rate_limited"},
    };
}

} // namespace kestrimond
