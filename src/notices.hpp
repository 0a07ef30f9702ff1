#pragma once

#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "platform/app_handle.hpp"
#include "support/json_record.hpp"

namespace kestrimond {

// One child-directed notice from the cloud. Field order is the key order of every JSON text written.
struct Notice {
    std::string id;
    std::string kind;
    std::string title;
    std::string body;
    std::string why;
    std::string todo; // one step per line
    std::optional<std::string> gameName;
    std::optional<std::string> appName;
    std::optional<double> minutes; // passed on, never interpreted
    std::optional<double> limit;
    std::string createdAt;
    std::string receivedAt; // UTC time of intake, RFC 3339
    bool sent = false; // the child's answer was accepted by the cloud

    bool operator==(const Notice&) const = default;
};

// What is kept of notices: the last 300 ids taken in (oldest first) and the last 5 notices (newest first).
struct NoticeStore {
    std::deque<std::string> seen;
    std::deque<Notice> recent;
};

const JsonRecordSpec<Notice>& json_spec(const Notice*);
const JsonRecordSpec<NoticeStore>& json_spec(const NoticeStore*);

// Exclusive access to the process-wide store; the lock is released when it goes away.
class NoticeStoreAccess {
public:
    NoticeStoreAccess(std::unique_lock<std::mutex> lock, NoticeStore& store)
        : lock_(std::move(lock))
        , store_(&store)
    {
    }
    NoticeStore& operator*() const { return *store_; }
    NoticeStore* operator->() const { return store_; }

private:
    std::unique_lock<std::mutex> lock_;
    NoticeStore* store_;
};

// The first-use loader of the store: "notices.json" read by the strict rules; missing, unreadable or
// refused gives an empty store, silently. Never writes.
NoticeStore load_notice_store();
// Takes the store's lock (a plain mutex), loading the store on first use. Blocks.
NoticeStoreAccess lock_notice_store();
// Writes the store to "notices.json" (compact), replacing the file atomically. Failures are logged as
// "Failed to save notices: {}" and not passed on. The caller holds the lock.
void save_notice_store(const NoticeStore& store);
// The first notice of `recent` whose id equals the given notice's id, or nullptr.
Notice* find_notice_mut(std::deque<Notice>& recent, const Notice& notice);
// Removes every notice with exactly this id, keeping the order of the others.
void remove_notice_by_id(std::deque<Notice>& recent, const std::string& id);

std::string serialize_notice(const Notice& notice);
std::expected<Notice, std::string> deserialize_notice(std::string_view text);
std::expected<NoticeStore, std::string> deserialize_notice_store(std::string_view text);
std::string serialize_notice_store(const NoticeStore& store);

// Page command: the notices of `recent` taken in less than 24 hours ago, newest first. Never fails.
std::vector<Notice> get_notices();
// Page command: removes the notice with this id from `recent` (its id stays in `seen`); saves when
// something was removed.
void dismiss_notice(const std::string& id);

// Stores the application handle for notifications and events, once; later calls change nothing.
void set_notice_app_handle(AppHandlePtr app);
// Tests only, never called by the agent: forgets the loaded store and the application handle, so that the
// next use loads "notices.json" again and the next set_notice_app_handle takes effect, as in a new process.
// Takes the store lock and then the handle lock, each briefly, never both at once.
void reset_notice_state_for_tests();
// Takes in the notices of a report answer (at most the first 10 elements): cleaned, de-duplicated against
// `seen`, stored and saved; then for each new notice, in array order, a log line, a desktop notification
// and the event "child-notice". Blocks on the store lock, the file write and the frame; never fails.
void ingest_notices(std::vector<nlohmann::json> notices);
// The cleaning of `gameName` and `appName`: trimmed, at most 120 characters, empty becomes absent.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& value);

// Page command: a short message of kind "talk" to the parent about a notice. {"status":"sent"} or
// {"retryAfterSec":N,"status":"rate_limited"}, or an error text ("not paired", "HTTP error: {}",
// "Server returned {}: {}"). Blocks on the network; holds no lock while it waits.
std::expected<nlohmann::json, std::string> send_child_message(
    const SharedConfig& state, const std::optional<std::string>& notice_id);

} // namespace kestrimond
