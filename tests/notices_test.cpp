#include "notices.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud.hpp"
#include "support/fake_cloud.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/notice_state.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_setting.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"
#include "support/time.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeCloud;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordedRequest;
using testing::RecordingAppHandle;
using testing::ScopedNoticeState;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::TempDataDir;

// The Linux files, with the writes counted; they can be refused, as a full disk would.
class CountingFiles : public LinuxDesktopFiles {
public:
    bool refuse_writes = false;
    int writes = 0;

    std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override
    {
        if (auto refused = count_write(); !refused)
            return refused;
        return LinuxDesktopFiles::write_file(file, bytes, options);
    }
    std::expected<void, std::string> write_new_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override
    {
        if (auto refused = count_write(); !refused)
            return refused;
        return LinuxDesktopFiles::write_new_file(file, bytes, options);
    }

private:
    std::expected<void, std::string> count_write()
    {
        ++writes;
        if (refuse_writes)
            return std::unexpected(std::string("No space left on device"));
        return {};
    }
};

// The test clock starts at 2026-01-01T00:00:00Z.
const std::string intake_time = "2026-01-01T00:00:00+00:00";

Notice stored_notice(const std::string& id, const std::string& received_at = intake_time)
{
    Notice notice;
    notice.id = id;
    notice.kind = "k";
    notice.title = "Title " + id;
    notice.receivedAt = received_at;
    return notice;
}

nlohmann::json incoming(const std::string& id, nlohmann::json extra = nlohmann::json::object())
{
    nlohmann::json notice = {{"id", id}, {"kind", "k"}, {"title", "Title " + id}, {"body", "Body"}};
    notice.update(extra);
    return notice;
}

std::vector<std::string> ids_of(const std::deque<Notice>& notices)
{
    std::vector<std::string> ids;
    for (const auto& notice : notices)
        ids.push_back(notice.id);
    return ids;
}

std::vector<std::string> ids_of(const std::vector<Notice>& notices)
{
    return ids_of(std::deque<Notice>(notices.begin(), notices.end()));
}

NoticeStore store_copy()
{
    return *lock_notice_store();
}

class NoticesTest : public ::testing::Test {
protected:
    void write_store(const NoticeStore& store) { data.write("notices.json", serialize_notice_store(store)); }

    // First, so that the store is forgotten before this test's data folder exists and after it is gone.
    ScopedNoticeState notice_state;
    std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
    TempDataDir data {files};
    ScopedTestClock test_clock;
    LogCapture log;
};

// ---------------------------------------------------------------------------------------------------------
// The file "notices.json": read rules.

struct StoreReadCase {
    std::string name;
    std::optional<std::string> content; // nullopt: no file
    std::vector<std::string> seen;
    std::vector<std::string> recent;
};

void PrintTo(const StoreReadCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoticeStoreRead : public NoticesTest, public ::testing::WithParamInterface<StoreReadCase> { };

TEST_P(NoticeStoreRead, LoadsTheFileOrStartsEmpty)
{
    const auto& c = GetParam();
    if (c.content)
        data.write("notices.json", *c.content);
    auto store = load_notice_store();
    EXPECT_THAT(store.seen, ElementsAreArray(c.seen));
    EXPECT_THAT(ids_of(store.recent), ElementsAreArray(c.recent));
    EXPECT_EQ(files->writes, 0);
    EXPECT_TRUE(log.lines().empty());
}

// Each refused file names an id in `seen`, so that a refusal is told apart from an empty store.
INSTANTIATE_TEST_SUITE_P(Cases, NoticeStoreRead,
    ::testing::Values(StoreReadCase {"Missing", std::nullopt, {}, {}},
        StoreReadCase {"EmptyObject", "{}", {}, {}}, StoreReadCase {"EmptyArray", "[]", {}, {}},
        StoreReadCase {"SeenOnly", R"({"seen":["a"]})", {"a"}, {}},
        StoreReadCase {"WhiteSpaceAround", " \t\r\n{\"seen\":[\"a\"]}\n", {"a"}, {}},
        StoreReadCase {"TrailingText", R"({"seen":["a"]}x)", {}, {}},
        StoreReadCase {"ByteOrderMark", "\xEF\xBB\xBF{\"seen\":[\"a\"]}", {}, {}},
        StoreReadCase {"NotUtf8", "{\"seen\":[\"a\xFF\"]}", {}, {}},
        StoreReadCase {"NotJson", "{seen:[a]}", {}, {}},
        StoreReadCase {"NoticeLackingId", R"({"seen":["a"],"recent":[{"kind":"k","title":"T"}]})", {}, {}},
        StoreReadCase {"KindNull", R"({"seen":["a"],"recent":[{"id":"x","kind":null}]})", {}, {}},
        StoreReadCase {"SentNotBoolean", R"({"seen":["a"],"recent":[{"id":"x","sent":"yes"}]})", {}, {}},
        StoreReadCase {"MinutesString", R"({"seen":["a"],"recent":[{"id":"x","minutes":"30"}]})", {}, {}},
        StoreReadCase {"NullableFieldsNull",
            R"({"seen":["a"],"recent":[{"id":"x","gameName":null,"appName":null,"minutes":null,"limit":null}]})",
            {"a"}, {"x"}},
        StoreReadCase {"RepeatedStoreKey", R"({"seen":["a"],"seen":["b"]})", {}, {}},
        StoreReadCase {"RepeatedNoticeKey", R"({"seen":["a"],"recent":[{"id":"x","id":"y"}]})", {}, {}},
        StoreReadCase {"UnknownKeysBothLevels",
            R"({"seen":["a"],"extra":{"deep":[1,null]},"recent":[{"color":"red","id":"x","more":[]}]})",
            {"a"}, {"x"}},
        StoreReadCase {"KeysAreCaseSensitive",
            R"({"Seen":["z"],"seen":["a"],"recent":[{"ID":"q","id":"x"}]})", {"a"}, {"x"}},
        StoreReadCase {"SeenNotStrings", R"({"seen":["a",1]})", {}, {}},
        StoreReadCase {"RecentNotAnArray", R"({"seen":["a"],"recent":{}})", {}, {}},
        StoreReadCase {"ArrayFormStore", R"([["a","b"],[{"id":"x"}]])", {"a", "b"}, {"x"}},
        StoreReadCase {"ArrayFormStoreThirdElement", R"([["a"],[],[]])", {}, {}},
        StoreReadCase {"ArrayFormNoticeFull",
            R"({"seen":["a"],"recent":[["x","k","t","b","w","d",null,"App",30,null,"c","r",true]]})", {"a"},
            {"x"}},
        StoreReadCase {"ArrayFormNoticeIdOnly", R"({"seen":["a"],"recent":[["x"]]})", {"a"}, {"x"}},
        StoreReadCase {"ArrayFormNoticeEmpty", R"({"seen":["a"],"recent":[[]]})", {}, {}},
        StoreReadCase {"ArrayFormNoticeFourteen",
            R"({"seen":["a"],"recent":[["x","k","t","b","w","d",null,null,null,null,"c","r",true,1]]})", {},
            {}},
        StoreReadCase {"StoreIsAText", R"("seen")", {}, {}}, StoreReadCase {"StoreIsNull", "null", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(NoticesTest, ReadNoticeTakesDefaultsAndConvertsIntegers)
{
    auto full = deserialize_notice(R"(["x","k","t","b","w","d",null,"App",30,null,"c","r",true])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->todo, "d");
    EXPECT_FALSE(full->gameName);
    EXPECT_EQ(full->appName, "App");
    EXPECT_EQ(full->minutes, 30.0);
    EXPECT_FALSE(full->limit);
    EXPECT_EQ(full->receivedAt, "r");
    EXPECT_TRUE(full->sent);

    auto minimal = deserialize_notice(R"({"id":"x","minutes":-2})");
    ASSERT_TRUE(minimal) << minimal.error();
    Notice expected;
    expected.id = "x";
    expected.minutes = -2.0;
    EXPECT_EQ(*minimal, expected);
}

// ---------------------------------------------------------------------------------------------------------
// The file "notices.json": writing.

TEST_F(NoticesTest, WritesTheCompactFormWithOptionalKeysLeftOut)
{
    NoticeStore store;
    store.seen = {"first"};
    store.recent = {stored_notice("first", "2025-01-01T00:00:00+00:00")};
    store.recent[0].title = "T";
    save_notice_store(store);
    EXPECT_EQ(data.read("notices.json"),
        R"({"seen":["first"],"recent":[{"id":"first","kind":"k","title":"T","body":"","why":"","todo":"",)"
        R"("createdAt":"","receivedAt":"2025-01-01T00:00:00+00:00","sent":false}]})");
    EXPECT_FALSE(data.exists("notices.json.tmp"));
}

TEST_F(NoticesTest, WritesEveryFieldInOrderWithNumbersAndEscapes)
{
    Notice notice = stored_notice("n");
    notice.title = "Say \"hi\" \\ now";
    notice.todo = "one\ntwo\x01";
    notice.why = "Ünïcödé 🎮";
    notice.gameName = "Game";
    notice.appName = "App";
    notice.minutes = 30;
    notice.limit = 0.1;
    notice.createdAt = "c";
    notice.sent = true;
    EXPECT_EQ(serialize_notice(notice),
        R"({"id":"n","kind":"k","title":"Say \"hi\" \\ now","body":"","why":"Ünïcödé 🎮","todo":"one\ntwo\u0001",)"
        R"("gameName":"Game","appName":"App","minutes":30.0,"limit":0.1,"createdAt":"c",)"
        R"("receivedAt":"2026-01-01T00:00:00+00:00","sent":true})");
    EXPECT_EQ(deserialize_notice(serialize_notice(notice)), notice);

    notice.minutes = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THAT(serialize_notice(notice), HasSubstr(R"("minutes":null,)"));
}

TEST_F(NoticesTest, UnknownKeysAreNotWrittenBack)
{
    data.write("notices.json",
        R"({"extra":1,"seen":["a","b"],"recent":[{"id":"a","color":"red","receivedAt":"r"},{"id":"b"}]})");
    dismiss_notice("b");
    EXPECT_EQ(data.read("notices.json"),
        R"({"seen":["a","b"],"recent":[{"id":"a","kind":"","title":"","body":"","why":"","todo":"",)"
        R"("createdAt":"","receivedAt":"r","sent":false}]})");
}

TEST_F(NoticesTest, MissingFileGivesNoNoticesAndWritesNothing)
{
    EXPECT_TRUE(get_notices().empty());
    EXPECT_FALSE(data.exists("notices.json"));
    EXPECT_EQ(files->writes, 0);
}

TEST_F(NoticesTest, StoreIsReadOnceAndLaterFileChangesAreIgnored)
{
    write_store({{"a"}, {stored_notice("a")}});
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("a"));
    write_store({{"b"}, {stored_notice("b")}});
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("a"));
}

TEST_F(NoticesTest, HolderThatFailsLeavesTheStoreUsable)
{
    std::thread failing([] {
        try {
            auto store = lock_notice_store();
            store->seen.push_back("half-done");
            throw std::runtime_error("failed while holding the store");
        } catch (const std::runtime_error&) {
        }
    });
    failing.join();
    EXPECT_THAT(store_copy().seen, ElementsAre("half-done"));
}

// ---------------------------------------------------------------------------------------------------------
// get_notices: the 24-hour window.

struct AgeCase {
    std::string id;
    std::string received_at;
    bool served;
};

TEST_F(NoticesTest, ServesNoticesYoungerThanADayNewestFirst)
{
    auto now = test_clock->utc_now();
    const std::vector<AgeCase> cases {
        {"future", format_rfc3339(now + 1h), true},
        {"now", format_rfc3339(now), true},
        {"half-second-short", format_rfc3339(now - 86399500ms), true},
        {"other-offset", "2025-12-31T02:00:00.5+02:00", true}, // the same moment as above
        {"lower-case", "2025-12-31t12:00:00z", true},
        {"blank-separator", "2025-12-31 12:00:00Z", true},
        {"exactly-a-day", format_rfc3339(now - 86400s), false},
        {"day-and-a-half-second", format_rfc3339(now - 86400500ms), false},
        {"long-ago", "1900-01-01T00:00:00Z", false},
        {"empty", "", false},
        {"not-a-time", "yesterday", false},
        {"date-only", "2025-12-31", false},
    };
    NoticeStore store;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        store.recent.push_back(stored_notice(c.id, c.received_at));
        if (c.served)
            expected.push_back(c.id);
    }
    write_store(store);
    auto before = data.read("notices.json");

    auto served = get_notices();
    EXPECT_THAT(ids_of(served), ElementsAreArray(expected));
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.front(), store.recent.front());
    // Left out of the answer, never out of the store.
    EXPECT_EQ(store_copy().recent.size(), cases.size());
    EXPECT_EQ(data.read("notices.json"), before);
    EXPECT_EQ(files->writes, 0);

    // Half a second later the notice received 86399.5 s ago is a whole day old.
    test_clock->advance(500ms);
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("future", "now", "lower-case", "blank-separator"));
}

TEST_F(NoticesTest, AnswerIsACopy)
{
    write_store({{"a"}, {stored_notice("a")}});
    auto served = get_notices();
    ASSERT_EQ(served.size(), 1u);
    served[0].sent = true;
    auto store = store_copy();
    ASSERT_EQ(store.recent.size(), 1u);
    EXPECT_FALSE(store.recent[0].sent);
}

TEST_F(NoticesTest, HandWrittenEightNoticesAreServedUntilTheNextIntake)
{
    NoticeStore store;
    for (int i = 1; i <= 8; ++i)
        store.recent.push_back(stored_notice(fmt::format("old{}", i)));
    write_store(store);
    EXPECT_EQ(get_notices().size(), 8u);
    EXPECT_EQ(store_copy().recent.size(), 8u); // the limit is not applied at load

    ingest_notices({incoming("new")});
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("new", "old1", "old2", "old3", "old4"));
}

// ---------------------------------------------------------------------------------------------------------
// dismiss_notice.

TEST_F(NoticesTest, DismissOfAnAbsentIdWritesNothing)
{
    write_store({{"a"}, {stored_notice("a")}});
    dismiss_notice("b");
    dismiss_notice(" a"); // compared byte for byte, not trimmed
    dismiss_notice("A");
    EXPECT_EQ(files->writes, 0);
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("a"));
}

TEST_F(NoticesTest, DismissRemovesEveryNoticeWithTheIdAndKeepsItSeen)
{
    write_store(
        {{"a", "b", "c"}, {stored_notice("a"), stored_notice("b"), stored_notice("a"), stored_notice("c")}});
    dismiss_notice("a");
    auto store = store_copy();
    EXPECT_THAT(ids_of(store.recent), ElementsAre("b", "c"));
    EXPECT_THAT(store.seen, ElementsAre("a", "b", "c"));
    EXPECT_EQ(files->writes, 1);
    EXPECT_EQ(data.read("notices.json"), serialize_notice_store(store));
}

TEST_F(NoticesTest, DismissedNoticeIsNotTakenInAgain)
{
    auto app = std::make_shared<RecordingAppHandle>();
    set_notice_app_handle(app);
    ingest_notices({incoming("a")});
    dismiss_notice("a");
    auto writes = files->writes;
    ingest_notices({incoming("a")});
    EXPECT_TRUE(get_notices().empty());
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(files->writes, writes);
}

// ---------------------------------------------------------------------------------------------------------
// ingest_notices.

struct IntakeCase {
    std::string name;
    std::vector<nlohmann::json> batch;
    std::vector<std::string> announced; // ids, in the order of notifications and events
    std::vector<std::string> seen;
    std::vector<std::string> recent;
    std::optional<std::string> file = std::nullopt; // "notices.json" before the intake
    std::function<void(const NoticeStore&, RecordingAppHandle&)> check = nullptr;
};

void PrintTo(const IntakeCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoticeIntake : public NoticesTest, public ::testing::WithParamInterface<IntakeCase> {
protected:
    void SetUp() override { set_notice_app_handle(app); }
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
};

TEST_P(NoticeIntake, TakesInNewNoticesOnceAndAnnouncesThemInArrayOrder)
{
    const auto& c = GetParam();
    if (c.file)
        data.write("notices.json", *c.file);
    ingest_notices(c.batch);
    auto store = store_copy();
    EXPECT_THAT(store.seen, ElementsAreArray(c.seen));
    EXPECT_THAT(ids_of(store.recent), ElementsAreArray(c.recent));

    std::vector<std::string> event_ids;
    for (const auto& event : app->events()) {
        EXPECT_EQ(event.name, "child-notice");
        event_ids.push_back(event.payload.at("id").get<std::string>());
    }
    EXPECT_THAT(event_ids, ElementsAreArray(c.announced));
    EXPECT_EQ(app->notifications().size(), c.announced.size());
    std::size_t log_lines = 0;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.target, "kestrimond_agent_lib::notices");
        log_lines += line.message.starts_with("Child notice received: kind=") ? 1 : 0;
    }
    EXPECT_EQ(log_lines, c.announced.size());

    if (c.announced.empty()) {
        EXPECT_EQ(files->writes, 0);
    } else {
        EXPECT_EQ(files->writes, 1);
        EXPECT_EQ(data.read("notices.json"), serialize_notice_store(store));
    }
    // The checks read the stored notices by position.
    ASSERT_EQ(store.recent.size(), c.recent.size());
    if (c.check)
        c.check(store, *app);
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(fmt::format("{}{:03}", prefix, i));
    return out;
}

std::vector<nlohmann::json> incoming_all(const std::vector<std::string>& ids)
{
    std::vector<nlohmann::json> out;
    for (const auto& id : ids)
        out.push_back(incoming(id));
    return out;
}

const Notice& with_id(const NoticeStore& store, const std::string& id)
{
    for (const auto& notice : store.recent)
        if (notice.id == id)
            return notice;
    throw std::runtime_error("no notice " + id);
}

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string id_of_120 = std::string(120, 'i');

std::vector<IntakeCase> intake_cases()
{
    std::vector<IntakeCase> cases;
    cases.push_back({"TwelveNoticesOnlyFirstTenConsidered", incoming_all(numbered("n", 1, 12)),
        numbered("n", 1, 10), numbered("n", 1, 10), {"n010", "n009", "n008", "n007", "n006"}});
    cases.push_back({"LastOfTheBatchEndsUpFirst", {incoming("A"), incoming("B")}, {"A", "B"}, {"A", "B"},
        {"B", "A"}, std::nullopt, [](const NoticeStore&, RecordingAppHandle& app) {
            auto shown = app.notifications();
            ASSERT_EQ(shown.size(), 2u);
            EXPECT_EQ(shown[0].title, "Title A");
            EXPECT_EQ(shown[1].title, "Title B");
        }});
    cases.push_back({"SameIdTwiceInOneBatch",
        {incoming("A", {{"title", "first"}}), incoming("B"), incoming("A", {{"title", "second"}})},
        {"A", "B"}, {"A", "B"}, {"B", "A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle&) {
            EXPECT_EQ(with_id(store, "A").title, "first");
        }});
    cases.push_back({"BlankTitleIsSkippedAndItsIdNotRecorded",
        {incoming("A", {{"title", " \t\u3000\u00a0"}}), incoming("B"), incoming("C", {{"title", ""}})}, {"B"},
        {"B"}, {"B"}});
    cases.push_back({"BlankIdIsSkipped", {incoming(" \n "), incoming("B")}, {"B"}, {"B"}, {"B"}});
    cases.push_back({"IdIsTrimmed", {incoming("\u2003 padded\t\n")}, {"padded"}, {"padded"}, {"padded"}});
    cases.push_back({"LongIdIsCutAndASharedStartCountsAsSeen",
        {incoming(id_of_120 + std::string(30, 'a')), incoming(id_of_120 + std::string(30, 'b'))}, {id_of_120},
        {id_of_120}, {id_of_120}});
    cases.push_back({"TrimComesBeforeTheCut",
        {incoming("A", {{"title", "  " + std::string(119, 'x') + " " + std::string(80, 'y') + "  "}})}, {"A"},
        {"A"}, {"A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle&) {
            EXPECT_EQ(store.recent[0].title, std::string(119, 'x') + " ");
        }});
    cases.push_back({"TextsAreCutToTheirLimitsInCharacters",
        {incoming("A",
            {{"kind", " " + std::string(25, 'k')}, {"body", repeated("é", 401)},
                {"why", std::string(601, 'w')}, {"todo", "\n step one\nstep two\n" + std::string(800, 't')},
                {"createdAt", std::string(45, 'c')}})},
        {"A"}, {"A"}, {"A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle&) {
            const auto& notice = store.recent[0];
            EXPECT_EQ(notice.kind, std::string(20, 'k'));
            EXPECT_EQ(notice.body, repeated("é", 400));
            EXPECT_EQ(notice.why, std::string(600, 'w'));
            EXPECT_EQ(notice.todo, "step one\nstep two\n" + std::string(800 - 18, 't'));
            EXPECT_EQ(notice.createdAt, std::string(40, 'c'));
        }});
    cases.push_back({"OptionalNames",
        {incoming("A", {{"gameName", " \t "}, {"appName", nullptr}}),
            incoming("B", {{"gameName", "  Minecraft  "}, {"appName", std::string(130, 'a')}})},
        {"A", "B"}, {"A", "B"}, {"B", "A"}, std::nullopt,
        [](const NoticeStore& store, RecordingAppHandle& app) {
            const auto& a = with_id(store, "A");
            EXPECT_FALSE(a.gameName);
            EXPECT_FALSE(a.appName);
            EXPECT_THAT(serialize_notice(a), Not(HasSubstr("Name")));
            EXPECT_FALSE(app.events().at(0).payload.contains("gameName"));
            EXPECT_FALSE(app.events().at(0).payload.contains("appName"));
            const auto& b = with_id(store, "B");
            EXPECT_EQ(b.gameName, "Minecraft");
            EXPECT_EQ(b.appName, std::string(120, 'a'));
        }});
    cases.push_back({"ReceivedAtAndSentAreOverwritten",
        {incoming("A", {{"receivedAt", "2001-01-01T00:00:00Z"}, {"sent", true}})}, {"A"}, {"A"}, {"A"},
        std::nullopt, [](const NoticeStore& store, RecordingAppHandle&) {
            EXPECT_EQ(store.recent[0].receivedAt, intake_time);
            EXPECT_FALSE(store.recent[0].sent);
        }});
    cases.push_back({"NumbersArePassedOn", {incoming("A", {{"minutes", 30}, {"limit", 1.5}})}, {"A"}, {"A"},
        {"A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle& app) {
            EXPECT_EQ(store.recent[0].minutes, 30.0);
            EXPECT_EQ(store.recent[0].limit, 1.5);
            EXPECT_THAT(serialize_notice_store(store), HasSubstr(R"("minutes":30.0,"limit":1.5,)"));
            EXPECT_TRUE(app.events().at(0).payload.at("minutes").is_number_float());
        }});
    cases.push_back({"TitleGivenTwiceTakesTheSecond",
        {read_json<nlohmann::json>(R"({"id":"A","title":"first","title":"second"})").value()}, {"A"}, {"A"},
        {"A"}, std::nullopt,
        [](const NoticeStore& store, RecordingAppHandle&) { EXPECT_EQ(store.recent[0].title, "second"); }});
    cases.push_back({"EmptyBodyNotifiesTheTitleOnly",
        {incoming("A", {{"body", ""}}), incoming("B", {{"body", " \n "}}), incoming("C", {{"body", " Hi "}})},
        {"A", "B", "C"}, {"A", "B", "C"}, {"C", "B", "A"}, std::nullopt,
        [](const NoticeStore&, RecordingAppHandle& app) {
            auto shown = app.notifications();
            ASSERT_EQ(shown.size(), 3u);
            EXPECT_FALSE(shown[0].body);
            EXPECT_FALSE(shown[1].body);
            EXPECT_EQ(shown[2].body, "Hi");
        }});
    cases.push_back({"AllElementsRefused",
        {"text", 5, nullptr, nlohmann::json::array(), nlohmann::json::array({"X"}), {{"title", "no id"}},
            {{"id", nullptr}, {"title", "T"}}, incoming("K", {{"kind", nullptr}}),
            incoming("G", {{"gameName", 5}}), incoming("M", {{"minutes", "30"}})},
        {}, {}, {}});
    cases.push_back({"RefusedElementsCountTowardTheTen",
        [] {
            std::vector<nlohmann::json> batch(9, nlohmann::json("refused"));
            batch.push_back(incoming("tenth"));
            batch.push_back(incoming("eleventh"));
            return batch;
        }(),
        {"tenth"}, {"tenth"}, {"tenth"}});
    cases.push_back({"ArrayFormElement",
        {nlohmann::json::array({"A", "k", "T", "", "", "", " Game ", nullptr, 30, nullptr, "c", "r", true})},
        {"A"}, {"A"}, {"A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle&) {
            EXPECT_EQ(store.recent[0].gameName, "Game");
            EXPECT_EQ(store.recent[0].receivedAt, intake_time);
            EXPECT_FALSE(store.recent[0].sent);
        }});
    cases.push_back({"AlreadySeenIsIgnoredAndNothingSaved", {incoming("a"), incoming("b")}, {}, {"a", "b"},
        {}, R"({"seen":["a","b"]})"});
    cases.push_back({"SeenIsCutToThreeHundred", incoming_all({"new1", "new2"}), {"new1", "new2"},
        [] {
            auto seen = numbered("s", 2, 299);
            seen.push_back("new1");
            seen.push_back("new2");
            return seen;
        }(),
        {"new2", "new1"},
        [] {
            NoticeStore store;
            for (const auto& id : numbered("s", 0, 299))
                store.seen.push_back(id);
            return serialize_notice_store(store);
        }()});
    cases.push_back({"StoredNoticeWithTheSameIdIsReplaced", {incoming("x")}, {"x"}, {"x"}, {"x", "y"},
        R"({"seen":[],"recent":[{"id":"y"},{"id":"x","title":"old"},{"id":"x"}]})",
        [](const NoticeStore& store, RecordingAppHandle&) { EXPECT_EQ(store.recent[0].title, "Title x"); }});
    cases.push_back({"EventCarriesTheNoticeAsWritten", {incoming("A", {{"gameName", "G"}, {"extra", 1}})},
        {"A"}, {"A"}, {"A"}, std::nullopt, [](const NoticeStore& store, RecordingAppHandle& app) {
            EXPECT_EQ(app.events().at(0).payload.dump(), serialize_notice(store.recent[0]));
        }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeIntake, ::testing::ValuesIn(intake_cases()),
    [](const auto& info) { return info.param.name; });

class NoticeIntakeFrame : public NoticesTest {
protected:
    void SetUp() override { set_notice_app_handle(app); }
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
};

TEST_F(NoticeIntakeFrame, LogLineCarriesTheCleanedKind)
{
    ingest_notices({incoming("A", {{"kind", "  alert  "}})});
    EXPECT_TRUE(log.contains("Child notice received: kind=alert", "info"));
}

TEST_F(NoticeIntakeFrame, EventCarriesTheNoticeInFieldOrder)
{
    ingest_notices({incoming("A", {{"kind", "k"}, {"gameName", "Chess"}, {"minutes", 30}})});
    ASSERT_EQ(app->events().size(), 1u);
    auto stored = get_notices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(app->events()[0].payload.dump(), serialize_notice(stored[0]));
    EXPECT_TRUE(app->events()[0].payload.dump().starts_with(R"({"id":"A","kind":"k","title":)"));
}

TEST_F(NoticeIntakeFrame, EmptyArrayDoesNotEvenLoadTheStore)
{
    data.write("notices.json", R"({"seen":["before"]})");
    ingest_notices({});
    data.write("notices.json", R"({"seen":["after"]})");
    EXPECT_THAT(store_copy().seen, ElementsAre("after"));
    EXPECT_EQ(files->writes, 0);
}

TEST_F(NoticeIntakeFrame, RefusedBatchLoadsTheStoreButSavesNothing)
{
    data.write("notices.json", R"({"seen":["before"]})");
    ingest_notices({5});
    data.write("notices.json", R"({"seen":["after"]})");
    EXPECT_THAT(store_copy().seen, ElementsAre("before"));
    EXPECT_EQ(files->writes, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NoticeIntakeFrame, BlankTitleLetsTheSameIdInLater)
{
    ingest_notices({incoming("A", {{"title", "  "}})});
    ingest_notices({incoming("A")});
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("A"));
    EXPECT_EQ(app->events().size(), 1u);
}

TEST_F(NoticeIntakeFrame, FailedSaveStillNotifiesAndKeepsTheNotices)
{
    files->refuse_writes = true;
    ingest_notices({incoming("A"), incoming("B")});
    EXPECT_TRUE(log.contains("Failed to save notices: No space left on device", "warn"));
    EXPECT_EQ(app->notifications().size(), 2u);
    EXPECT_EQ(app->events().size(), 2u);
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("B", "A"));
    EXPECT_FALSE(data.exists("notices.json"));
    EXPECT_FALSE(data.exists("notices.json.tmp"));
}

TEST_F(NoticeIntakeFrame, FailedNotificationIsLoggedAndTheEventStillGoesOut)
{
    app->fail_notification = true;
    ingest_notices({incoming("A"), incoming("B")});
    EXPECT_EQ(log.count("Failed to show notification: no notification daemon"), 2u);
    EXPECT_THAT(app->event_names(), ElementsAre("child-notice", "child-notice"));
}

TEST_F(NoticeIntakeFrame, FailedEventIsIgnoredSilently)
{
    app->fail_emit = true;
    ingest_notices({incoming("A"), incoming("B")});
    EXPECT_EQ(app->notifications().size(), 2u);
    for (const auto& line : log.lines())
        EXPECT_NE(line.level, "warn") << line.message;
}

TEST_F(NoticeIntakeFrame, AppHandleIsSetOnlyOnce)
{
    auto second = std::make_shared<RecordingAppHandle>();
    set_notice_app_handle(second);
    ingest_notices({incoming("A")});
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_TRUE(second->events().empty());
}

TEST_F(NoticesTest, WithoutAppHandleNoticesAreStoredButNotAnnounced)
{
    ingest_notices({incoming("A")});
    EXPECT_THAT(ids_of(get_notices()), ElementsAre("A"));
    EXPECT_EQ(files->writes, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NoticeIntakeFrame, ConcurrentIntakesLoseNoNotice)
{
    constexpr int threads = 4;
    constexpr int batches = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int b = 0; b < batches; ++b)
                ingest_notices({incoming(fmt::format("t{}b{}x", t, b)),
                    incoming(fmt::format("t{}b{}y", t, b)), incoming("shared")});
        });
    for (auto& worker : workers)
        worker.join();
    auto store = store_copy();
    EXPECT_EQ(store.seen.size(), 2u * threads * batches + 1);
    EXPECT_EQ(store.recent.size(), 5u);
    EXPECT_EQ(app->events().size(), 2u * threads * batches + 1);
    EXPECT_EQ(deserialize_notice_store(data.read("notices.json")).value().seen.size(), store.seen.size());
}

// ---------------------------------------------------------------------------------------------------------
// send_child_message against the fake cloud.

class ChildMessage : public NoticesTest {
protected:
    void SetUp() override
    {
        Notice with_names = stored_notice("n1");
        with_names.gameName = "Minecraft";
        with_names.appName = "Chrome";
        Notice already_sent = stored_notice("n3");
        already_sent.sent = true;
        write_store({{"n1", "n2", "n3"}, {with_names, stored_notice("n2"), already_sent}});
        file_before = data.read("notices.json");
    }

    SharedConfig make_config(bool paired, std::optional<std::string> token = "tok")
    {
        AgentConfig record;
        record.device_id = "win_dev";
        record.agent_token = std::move(token);
        record.is_paired = paired;
        return make_shared_config(record);
    }

    std::expected<nlohmann::json, std::string> send(const std::optional<std::string>& notice_id)
    {
        return send_child_message(config, notice_id);
    }

    std::string sent_body(std::size_t index = 0) { return cloud.requests("/childMessage").at(index).body; }

    // Whether the notice with this id is marked sent in the store in memory; a missing notice fails the test.
    bool marked_sent(const std::string& id)
    {
        auto store = store_copy();
        const Notice* notice = find_notice_mut(store.recent, stored_notice(id));
        EXPECT_NE(notice, nullptr) << "no stored notice " << id;
        return notice && notice->sent;
    }

    FakeCloud cloud;
    ScopedSetting<std::string> base_override {cloud_base, set_cloud_base, cloud.base_url()};
    SharedConfig config = make_config(true);
    std::string file_before;
};

TEST_F(ChildMessage, NotPairedComesBeforeAlreadySent)
{
    config = make_config(false);
    EXPECT_EQ(send("n3"), std::unexpected(std::string("not paired")));
    EXPECT_EQ(send(std::nullopt), std::unexpected(std::string("not paired")));
    EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(ChildMessage, AlreadySentAnswersWithoutARequest)
{
    auto result = send("n3");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_sorted_json(*result), R"({"status":"sent"})");
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_EQ(files->writes, 0);
}

TEST_F(ChildMessage, AcceptedMessageMarksTheNoticeSentAndSaves)
{
    cloud.answer("/childMessage", {.status = 200, .body = "not even json"});
    auto result = send("n1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_sorted_json(*result), R"({"status":"sent"})");
    EXPECT_EQ(sent_body(),
        R"({"agentToken":"tok","appName":"Chrome","deviceId":"win_dev","gameName":"Minecraft","kind":"talk","noticeId":"n1"})");
    auto request = cloud.requests("/childMessage").at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.headers.find("content-type")->second, "application/json");

    auto stored = deserialize_notice_store(data.read("notices.json")).value();
    ASSERT_EQ(stored.recent.size(), 3u);
    EXPECT_TRUE(stored.recent[0].sent);
    EXPECT_FALSE(stored.recent[1].sent);
    // A second press sends nothing.
    EXPECT_EQ(write_sorted_json(send("n1").value()), R"({"status":"sent"})");
    EXPECT_EQ(cloud.request_count("/childMessage"), 1u);
}

TEST_F(ChildMessage, NamesMissingFromTheNoticeAreLeftOut)
{
    cloud.answer("/childMessage", {.status = 204});
    ASSERT_TRUE(send("n2"));
    EXPECT_EQ(sent_body(), R"({"agentToken":"tok","deviceId":"win_dev","kind":"talk","noticeId":"n2"})");
}

TEST_F(ChildMessage, WithoutAStoredNoticeOnlyTheCredentialsAndKindGo)
{
    cloud.answer("/childMessage", {.status = 200});
    for (const std::optional<std::string>& id : {std::optional<std::string> {},
             std::optional<std::string> {"gone"}, std::optional<std::string> {"N1"}}) {
        auto result = send(id);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(write_sorted_json(*result), R"({"status":"sent"})");
    }
    for (const auto& request : cloud.requests("/childMessage"))
        EXPECT_EQ(request.body, R"({"agentToken":"tok","deviceId":"win_dev","kind":"talk"})");
    EXPECT_EQ(cloud.request_count("/childMessage"), 3u);
    EXPECT_EQ(files->writes, 0);
    EXPECT_EQ(data.read("notices.json"), file_before);
}

TEST_F(ChildMessage, MissingTokenIsSentAsNull)
{
    config = make_config(true, std::nullopt);
    cloud.answer("/childMessage", {.status = 200});
    ASSERT_TRUE(send(std::nullopt));
    EXPECT_EQ(sent_body(), R"({"agentToken":null,"deviceId":"win_dev","kind":"talk"})");
}

TEST_F(ChildMessage, RateLimitTellsHowLongToWait)
{
    struct RetryCase {
        std::string body;
        std::string result;
    };
    const std::vector<RetryCase> cases {
        {R"({"retryAfterSec":120})", R"({"retryAfterSec":120,"status":"rate_limited"})"},
        {R"({"retryAfterSec":0})", R"({"retryAfterSec":0,"status":"rate_limited"})"},
        {R"({"retryAfterSec":18446744073709551615})",
            R"({"retryAfterSec":18446744073709551615,"status":"rate_limited"})"},
        {R"({"error":"slow down","retryAfterSec":7})", R"({"retryAfterSec":7,"status":"rate_limited"})"},
        {R"({"retryAfterSec":-5})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({"retryAfterSec":1.5})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({"retryAfterSec":60.0})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({"retryAfterSec":18446744073709551616})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({"retryAfterSec":"60"})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({"retryAfterSec":null})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"({})", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {R"([120])", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {"Too Many Requests", R"({"retryAfterSec":600,"status":"rate_limited"})"},
        {"", R"({"retryAfterSec":600,"status":"rate_limited"})"},
    };
    for (const auto& c : cases) {
        cloud.answer("/childMessage", {.status = 429, .body = c.body});
        auto result = send("n1");
        ASSERT_TRUE(result) << c.body << ": " << result.error();
        EXPECT_EQ(write_sorted_json(*result), c.result) << c.body;
    }
    EXPECT_FALSE(marked_sent("n1"));
    EXPECT_EQ(files->writes, 0);
}

TEST_F(ChildMessage, RefusedStatusCarriesTheTrimmedStartOfTheBody)
{
    std::string text;
    for (int i = 0; text.size() < 1000; ++i)
        text += "abcdefghij"[i % 10];
    text[199] = ' '; // the cut keeps a blank at its end
    text.replace(100, 1, "é"); // 1000 characters in 1001 bytes
    struct RefusedCase {
        int status;
        std::string body;
        std::string error;
    };
    const std::vector<RefusedCase> cases {
        {500, "\n\n \t" + text + "\r\n\n  ",
            "Server returned 500 Internal Server Error: " + text.substr(0, 201)},
        {404, "", "Server returned 404 Not Found: "},
        {503, " busy ", "Server returned 503 Service Unavailable: busy"},
        {302, "moved", "Server returned 302 Found: moved"},
        {599, "x", "Server returned 599 <unknown status code>: x"},
        {400, "bad \xFF byte", "Server returned 400 Bad Request: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        cloud.answer("/childMessage", {.status = c.status, .body = c.body});
        auto result = send("n1");
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_FALSE(marked_sent("n1"));
    EXPECT_EQ(files->writes, 0);
}

TEST_F(ChildMessage, TransportFailureIsAnHttpError)
{
    cloud.answer("/childMessage", {.drop_connection = true});
    auto result = send("n1");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("HTTP error: "));
    EXPECT_GT(result.error().size(), std::string("HTTP error: ").size());
    EXPECT_FALSE(marked_sent("n1"));
}

TEST_F(ChildMessage, NoticeDismissedDuringTheRequestIsNotMarkedButTheStoreIsSaved)
{
    cloud.answer_with("/childMessage", [this](const RecordedRequest&) {
        dismiss_notice("n1");
        data.write("notices.json", "stale");
        return ScriptedAnswer {.status = 200};
    });
    auto result = send("n1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_sorted_json(*result), R"({"status":"sent"})");
    auto stored = deserialize_notice_store(data.read("notices.json"));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_THAT(ids_of(stored->recent), ElementsAre("n2", "n3"));
    EXPECT_FALSE(stored->recent[0].sent);
}

TEST_F(ChildMessage, FailedSaveKeepsTheMarkInMemory)
{
    cloud.answer("/childMessage", {.status = 200});
    files->refuse_writes = true;
    auto result = send("n1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(log.contains("Failed to save notices: No space left on device", "warn"));
    EXPECT_TRUE(marked_sent("n1"));
    EXPECT_EQ(data.read("notices.json"), file_before);
}

TEST_F(ChildMessage, NoLockIsHeldWhileTheRequestWaits)
{
    // The fake cloud's handler takes the configuration lock and the store lock while the call waits for
    // its answer; a call that held either would never get the answer.
    cloud.answer_with("/childMessage", [this](const RecordedRequest&) {
        {
            auto record = config->lock();
            record->child_name = "Ada";
        }
        (void)get_notices();
        return ScriptedAnswer {.status = 200};
    });
    auto result = send("n1");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(marked_sent("n1"));
}

} // namespace
} // namespace kestrimond
