/*
 * Drives the agent's pairing functions against a fake cloud: registration that obtains a pairing
 * code, the pairing check and how its answer is applied to the shared record, the wait that polls
 * on a test clock, parent approval requests, the disconnect signal and the device-info sync. Each
 * fixture owns a shared record that starts as waiting_record, a temporary data directory where the
 * functions save config.json, a log capture, and a cloud base pointed at the fake server. A test
 * scripts the fake's answers per path, calls a function, then compares the record, the saved text,
 * the request bodies and the pairing target's log lines. Case tables run through parameterized
 * fixtures whose PrintTo overloads name each case, and the wait tests run the loop on its own task
 * while the test advances the clock by hand.
 */
#include "pairing.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud.hpp"
#include "support/fake_cloud.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/tasks.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"
#include "support/wait.hpp"

namespace kestrimond {

// Failure messages show a record as its "config.json" text.
void PrintTo(const AgentConfig& record, std::ostream* out)
{
    *out << serialize_agent_config(record);
}

namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::record_of;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::TempDataDir;
using testing::unregistered_record;
using testing::waiting_record;

// The Linux system, but the host name is the one the test sets; nullopt is a failed query.
class HostNameSystem : public LinuxDesktopSystem {
public:
    // The answer host_name() gives; the default is a plain name, and tests set another text or
    // nullopt.
    std::optional<std::string> host = "kids-laptop";

    std::optional<std::string> host_name() override { return host; }
};

// Builds a 200 answer with the given body; the other fields of ScriptedAnswer keep their defaults.
ScriptedAnswer ok(std::string body)
{
    return {.status = 200, .body = std::move(body)};
}

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The text that the parse-error messages end in; expected errors are built from it rather than
// spelled out.
const std::string undecodable(undecodable_body);

// "ok: X" or "error: X", so that a failed comparison reads well.
std::string outcome(const std::expected<std::string, std::string>& result)
{
    // Folds a result into one string, so an expected and an actual outcome compare as text and a
    // mismatch prints both sides.
    return result ? "ok: " + *result : "error: " + result.error();
}

// A fake cloud, a temporary data folder (nothing is saved into it before the test acts) and the log.
class Pairing : public ::testing::Test {
protected:
    // Replaces the shared record with a new one holding record. Nothing is written to config.json
    // by this, so a saved file can only come from the function under test.
    void use_record(AgentConfig record) { config = make_shared_config(std::move(record)); }

    // The lines of the pairing target as "level: message".
    std::vector<std::string> pairing_log() const
    {
        // Keeps only lines logged under the pairing target, so lines from the HTTP client or other
        // parts do not disturb the comparisons.
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.target == "kestrimond_agent_lib::pairing")
                out.push_back(line.level + ": " + line.message);
        return out;
    }
    // Fails once for each captured line, of any target, whose message contains secret.
    void expect_never_logged(std::string_view secret) const
    {
        for (const auto& line : log.lines())
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
    // What "config.json" holds now; empty when nothing was saved.
    std::string saved() const { return dir.read("config.json"); }

    // Shared with the data directory, so the system it uses answers with the host name this test
    // sets.
    std::shared_ptr<HostNameSystem> fake_desktop = std::make_shared<HostNameSystem>();
    TempDataDir dir {fake_desktop};
    LogCapture log;
    // The fake is declared before cloud_setting because that setting reads cloud.base_url() when
    // it is built.
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    // Every test starts from the waiting record unless it calls use_record.
    SharedConfig config = make_shared_config(waiting_record());
};

// Registration

TEST_F(Pairing, RegistrationBodyIsSortedAndCarriesTheHostNameUnchanged)
{
    // The leading and trailing blanks and the apostrophe are all sent as they are.
    fake_desktop->host = "  Kid's PC ";
    cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"ABC123"})"));
    auto code = register_device(config);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "ABC123");
    auto sent = cloud.requests("/registerAgent");
    ASSERT_EQ(sent.size(), 1u);
    // Keys go out in sorted order. agentToken is null because the waiting record holds no token,
    // and deviceId is the stored one.
    EXPECT_EQ(sent[0].body,
        R"({"agentToken":null,"deviceId":"win_1","hostname":"  Kid's PC ","osVersion":"windows",)"
        R"("platform":"windows"})");
}

TEST_F(Pairing, FailedHostNameQueryIsSentAsUnknownPc)
{
    fake_desktop->host = std::nullopt;
    cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"ABC123"})"));
    ASSERT_TRUE(register_device(config));
    // A failed host-name query does not stop registration; the text Unknown PC is sent in its
    // place.
    EXPECT_EQ(cloud.requests("/registerAgent").at(0).json()["hostname"], "Unknown PC");
}

TEST_F(Pairing, RegistrationKeepsTokenAndParentDataAndLaterCallsUseTheNewDeviceId)
{
    use_record(paired_record());
    // The registration answer carries a new device id; the checkPairing answer is for the call
    // further down.
    cloud.answer("/registerAgent", ok(R"({"success":true,"deviceId":"win_server","pairingCode":"NEW987"})"));
    cloud.answer("/checkPairing", ok(R"({"isPaired":false})"));
    ASSERT_EQ(outcome(register_device(config)), "ok: NEW987");

    // A successful registration changes only the device id, the code and the paired flag; the
    // token, the parent data and the rest of the paired record stay.
    AgentConfig expected = paired_record();
    expected.device_id = "win_server";
    expected.pairing_code = "NEW987";
    expected.is_paired = false;
    EXPECT_EQ(record_of(config), expected);
    EXPECT_EQ(saved(), serialize_agent_config(expected));
    // The stored token goes out with the registration.
    EXPECT_EQ(cloud.requests("/registerAgent").at(0).json()["agentToken"], "tok-secret");

    // The next check sends the device id the cloud gave, not the old one; a not-paired answer
    // makes it return false.
    EXPECT_FALSE(check_pairing_once(config));
    EXPECT_EQ(
        cloud.requests("/checkPairing").at(0).body, R"({"agentToken":"tok-secret","deviceId":"win_server"})");
    // Neither the token nor the whole code appears in any log line.
    expect_never_logged("tok-secret");
    expect_never_logged("NEW987");
}

// One registration case: the scripted answer, the expected result, the device id stored after a
// success and the expected pairing log lines.
struct RegisterCase {
    std::string name;
    ScriptedAnswer answer;
    std::expected<std::string, std::string> result;
    // win_1 is the paired record's own id, so a success that names no device id leaves it.
    std::string device_id_after = "win_1"; // after a success
    // Empty by default: failures other than still-paired log nothing under the pairing target.
    std::vector<std::string> log_lines = {};
};

// Lets gtest print a case by its name.
void PrintTo(const RegisterCase& c, std::ostream* out)
{
    *out << c.name;
}

class RegisterOutcome : public Pairing, public ::testing::WithParamInterface<RegisterCase> { };

// The record starts paired with a stored code: a failure must leave all of it, a success moves it to
// Waiting with the new code.
TEST_P(RegisterOutcome, GivesTheResultAndStoresOnlyOnSuccess)
{
    const auto& c = GetParam();
    // A paired record with a stored code, so that a failure leaving it untouched is visible.
    use_record(paired_record());
    cloud.answer("/registerAgent", c.answer);
    EXPECT_EQ(outcome(register_device(config)), outcome(c.result));
    EXPECT_EQ(pairing_log(), c.log_lines);
    // On success the record moves to waiting with the new code and device id and is saved; on
    // failure it is neither changed nor saved.
    if (c.result) {
        AgentConfig expected = paired_record();
        expected.device_id = c.device_id_after;
        expected.pairing_code = *c.result;
        expected.is_paired = false;
        EXPECT_EQ(record_of(config), expected);
        EXPECT_EQ(saved(), serialize_agent_config(expected));
    } else {
        EXPECT_EQ(record_of(config), paired_record());
        EXPECT_FALSE(dir.exists("config.json"));
    }
}

// The error text that a 409 answer gives, whatever its body.
const std::string still_paired = "Device is still paired. Ask a parent to approve unpairing first.";
const std::string still_paired_warn = "warn: Server reports this device is still paired; not re-registering";

// The success log masks the code as *** plus its last two characters, counted as characters:
// ABC123 gives ***23, 7 gives ***7, an empty code ***. The array form is [success, deviceId,
// pairingCode, error], exactly four items. A 409 means still paired, even with an unreadable body;
// other failing statuses name the status and body. success false returns error as sent, or Unknown
// error. A code over 64 characters, a device id over 1024, a repeated key or any byte after the
// value makes the answer unreadable.
INSTANTIATE_TEST_SUITE_P(Cases, RegisterOutcome,
    ::testing::Values(
        RegisterCase {"Code", ok(R"({"success":true,"deviceId":"win_1","pairingCode":"ABC123"})"), "ABC123",
            "win_1", {"info: Agent registered with pairing code: ***23"}},
        RegisterCase {"NewDeviceId", ok(R"({"success":true,"deviceId":"win_new","pairingCode":"ABC123"})"),
            "ABC123", "win_new", {"info: Agent registered with pairing code: ***23"}},
        RegisterCase {"EmptyDeviceIdIsTaken", ok(R"({"success":true,"deviceId":"","pairingCode":"ABC123"})"),
            "ABC123", "", {"info: Agent registered with pairing code: ***23"}},
        RegisterCase {"NoDeviceIdKeepsTheStoredOne", ok(R"({"success":true,"pairingCode":"ABC123"})"),
            "ABC123", "win_1", {"info: Agent registered with pairing code: ***23"}},
        RegisterCase {"EmptyCode", ok(R"({"success":true,"pairingCode":""})"), "", "win_1",
            {"info: Agent registered with pairing code: ***"}},
        RegisterCase {"OneCharacterCode", ok(R"({"success":true,"pairingCode":"7"})"), "7", "win_1",
            {"info: Agent registered with pairing code: ***7"}},
        RegisterCase {"NonAsciiCodeMaskedByCharacters",
            ok(R"({"success":true,"pairingCode":"AB\u00e9\u00fc"})"), "AB\u00e9\u00fc", "win_1",
            {"info: Agent registered with pairing code: ***\u00e9\u00fc"}},
        RegisterCase {"UnknownKeysAndErrorIgnoredOnSuccess",
            ok(R"({"extra":{"a":[1,{"b":null}]},"success":true,"error":"ignored","pairingCode":"ZZ9"})"),
            "ZZ9", "win_1", {"info: Agent registered with pairing code: ***Z9"}},
        RegisterCase {"ArrayForm", ok(R"([true,"win_arr","XY12",null])"), "XY12", "win_arr",
            {"info: Agent registered with pairing code: ***12"}},
        RegisterCase {"StillPaired", {.status = 409, .body = R"({"success":true,"pairingCode":"NO"})"},
            std::unexpected(still_paired), "", {still_paired_warn}},
        RegisterCase {"StillPairedUnreadableBody",
            {.status = 409, .body = std::string(4000, 'x'), .cut_body = true}, std::unexpected(still_paired),
            "", {still_paired_warn}},
        RegisterCase {"Refused", {.status = 500, .body = "oops"},
            std::unexpected("Registration failed (500 Internal Server Error): oops")},
        RegisterCase {"RefusedUnknownStatus", {.status = 599, .body = ""},
            std::unexpected("Registration failed (599 <unknown status code>): ")},
        RegisterCase {"NotJson", ok("pairing code: 12"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"SuccessMissing", ok(R"({"deviceId":"win_x","pairingCode":"C1"})"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"SuccessNotBoolean", ok(R"({"success":"true","pairingCode":"C1"})"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"CodeNotText", ok(R"({"success":true,"pairingCode":123456})"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"RepeatedKey", ok(R"({"success":true,"pairingCode":"C1","pairingCode":"C2"})"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"ArrayOfThree", ok(R"([true,"win_x","C1"])"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"ArrayOfFive", ok(R"([true,"win_x","C1",null,null])"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"TextAfterTheValue", ok(R"({"success":true,"pairingCode":"C1"} x)"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"NotSuccessfulWithoutError",
            ok(R"({"success":false,"deviceId":"win_x","pairingCode":"C1"})"),
            std::unexpected("Unknown error")},
        RegisterCase {
            "NotSuccessfulWithEmptyError", ok(R"({"success":false,"error":""})"), std::unexpected("")},
        RegisterCase {"NotSuccessfulWithError", ok(R"({"success":false,"error":"  Rate limited "})"),
            std::unexpected("  Rate limited ")},
        RegisterCase {"NoCodeEvenWithDeviceId", ok(R"({"success":true,"deviceId":"win_x"})"),
            std::unexpected("No pairing code in response")},
        RegisterCase {"NullCode", ok(R"({"success":true,"pairingCode":null})"),
            std::unexpected("No pairing code in response")},
        // Texts that go into the record are bounded: a code at 64 characters (not bytes), a device id at
        // 1,024; a longer one makes the answer unreadable and nothing of it is stored.
        RegisterCase {"CodeOf64Characters",
            ok(R"({"success":true,"pairingCode":")" + repeat("\u00e9", 64) + "\"}"), repeat("\u00e9", 64),
            "win_1", {"info: Agent registered with pairing code: ***\u00e9\u00e9"}},
        RegisterCase {"CodeOf65CharactersIsRefused",
            ok(R"({"success":true,"deviceId":"win_x","pairingCode":")" + std::string(65, 'C') + "\"}"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"DeviceIdOf1024Characters",
            ok(R"({"success":true,"pairingCode":"C1","deviceId":")" + std::string(1024, 'd') + "\"}"), "C1",
            std::string(1024, 'd'), {"info: Agent registered with pairing code: ***C1"}},
        RegisterCase {"DeviceIdOf1025CharactersIsRefused",
            ok(R"({"success":true,"pairingCode":"C1","deviceId":")" + std::string(1025, 'd') + "\"}"),
            std::unexpected("Failed to parse registration response: " + undecodable)},
        RegisterCase {"ZeroByteAfterTheAnswer",
            ok(std::string(R"({"success":true,"pairingCode":"C1"})") + '\0'),
            std::unexpected("Failed to parse registration response: " + undecodable)}),
    [](const auto& info) { return info.param.name; });

TEST_F(Pairing, RegistrationWithoutAnAnswerNamesTheTransportFailure)
{
    use_record(paired_record());
    // The connection is dropped without any answer, so the error comes from the transport.
    cloud.answer("/registerAgent", {.drop_connection = true});
    auto code = register_device(config);
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().starts_with("Failed to register agent: ")) << code.error();
    // Something must follow the prefix: the transport's own description of the failure.
    EXPECT_GT(code.error().size(), std::string("Failed to register agent: ").size());
    EXPECT_EQ(record_of(config), paired_record());
    // A transport failure is not logged under the pairing target.
    EXPECT_TRUE(pairing_log().empty());
}

TEST(RegistrationFailureText, CarriesThePhraseOnce)
{
    // The prefix is added unless the text already starts with it exactly. The check is
    // case-sensitive, so a lower-case copy gets a second prefix, and an empty text gets the prefix
    // alone.
    const std::vector<std::pair<std::string, std::string>> cases {
        {"Failed to register agent: HTTP error: connection refused",
            "Failed to register agent: HTTP error: connection refused"},
        {"Device is still paired. Ask a parent to approve unpairing first.",
            "Failed to register agent: Device is still paired. Ask a parent to approve unpairing first."},
        {"Registration failed (503 Service Unavailable): later",
            "Failed to register agent: Registration failed (503 Service Unavailable): later"},
        {"failed to register agent: lower case",
            "Failed to register agent: failed to register agent: lower case"},
        {"", "Failed to register agent: "},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(registration_failure_text(error), text);
}

// The registration of this run, by the engine at start and by every page load while unpaired

TEST_F(Pairing, RegistrationOfThisRunReplacesAStoredCodeOnceAndIsAnsweredAfterwards)
{
    // A code stored by an earlier run ("OLD1") is replaced by one registration; later calls answer it.
    cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"NEW987"})"));
    // The first call registers and stores NEW987; the second finds this run's code in the record
    // and answers it without a request, as the count of 1 shows.
    EXPECT_EQ(outcome(register_device_once(config)), "ok: NEW987");
    EXPECT_EQ(outcome(register_device_once(config)), "ok: NEW987");
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_EQ(record_of(config).pairing_code, "NEW987");

    // Unpaired without a code: one registration, whose code later calls answer.
    use_record(unregistered_record());
    cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"NEW654"})"));
    EXPECT_EQ(outcome(register_device_once(config)), "ok: NEW654");
    EXPECT_EQ(outcome(register_device_once(config)), "ok: NEW654");
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);

    // A code that any registration of this run stored (an unpair, the page's reset) counts too.
    use_record(waiting_record());
    cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"RESET1"})"));
    // A code stored by register_device itself counts as this run's code, so register_device_once
    // answers it without asking, and the count is 3 after both calls.
    EXPECT_EQ(outcome(register_device(config)), "ok: RESET1");
    EXPECT_EQ(outcome(register_device_once(config)), "ok: RESET1");
    EXPECT_EQ(cloud.request_count("/registerAgent"), 3u);

    // Paired: the cloud is asked (and refuses while the pairing stands).
    use_record(paired_record());
    // A paired record is not answered from the record: the call reaches the cloud, and the 409
    // becomes the still-paired error.
    cloud.answer("/registerAgent", {.status = 409});
    EXPECT_EQ(outcome(register_device_once(config)), "error: " + still_paired);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 4u);
}

// The code of this run belongs to the record it was stored in, and only while that record holds it unpaired.
TEST_F(Pairing, RegistrationOfThisRunIsNotAnsweredForAnotherRecordOrAChangedOne)
{
    struct Case {
        std::string name;
        // Changes the record (or replaces it) after this run's registration stored "MINE01".
        std::function<void(SharedConfig&)> change;
    };
    // Each case registers once, changes the record, and expects register_device_once to ask the
    // cloud again.
    const std::vector<Case> cases {
        // Made after the first record is gone.
        {"ANewRecordWithTheSameContent",
            [](SharedConfig& c) {
                const AgentConfig same = record_of(c);
                // The old record is released before the new one is made, so the new one may take
                // its freed storage; the case still expects a fresh registration.
                c.reset();
                c = make_shared_config(same);
            }},
        {"PairedMeanwhile", [](SharedConfig& c) { c->lock()->is_paired = true; }},
        {"CodeCleared", [](SharedConfig& c) { c->lock()->pairing_code.reset(); }},
        {"CodeChangedByHand", [](SharedConfig& c) { c->lock()->pairing_code = "OTHER1"; }},
    };
    for (const auto& c : cases) {
        use_record(unregistered_record());
        cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"MINE01"})"));
        ASSERT_EQ(outcome(register_device_once(config)), "ok: MINE01");
        c.change(config);
        // The cloud refuses a paired record, so this case scripts a 409.
        if (c.name == "PairedMeanwhile")
            cloud.answer("/registerAgent", {.status = 409});
        else
            cloud.answer("/registerAgent", ok(R"({"success":true,"pairingCode":"NEXT01"})"));
        const auto before = cloud.request_count("/registerAgent");
        const auto answer = register_device_once(config);
        // In every case the call after the change makes exactly one new request.
        EXPECT_EQ(cloud.request_count("/registerAgent"), before + 1) << c.name;
        EXPECT_EQ(outcome(answer), c.name == "PairedMeanwhile" ? "error: " + still_paired : "ok: NEXT01")
            << c.name;
    }
}

TEST_F(Pairing, RegistrationAtStartWaitsForOneUnderWayAndAnswersItsCode)
{
    use_record(unregistered_record());
    // The engine's registration is answered only once the page's call has come and waits for it.
    cloud.answer_with("/registerAgent", [&](const auto&) {
        if (!eventually(
                [&] { return log.contains("A registration is under way; waiting for its code", "debug"); }))
            return ScriptedAnswer {.status = 500, .body = "the page's call did not wait"};
        return ok(R"({"success":true,"pairingCode":"FIRST1"})");
    });
    // The engine's call starts first; the page's call starts only once the engine's request has
    // reached the fake, so it finds the registration under way.
    auto engine = std::async(std::launch::async, [&] { return register_device_once(config); });
    ASSERT_TRUE(cloud.wait_for_requests("/registerAgent", 1));
    auto page = std::async(std::launch::async, [&] { return register_device_once(config); });
    EXPECT_EQ(outcome(engine.get()), "ok: FIRST1");
    EXPECT_EQ(outcome(page.get()), "ok: FIRST1");
    // Both calls share the single request and its code.
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_EQ(record_of(config).pairing_code, "FIRST1");
}

// Pairing check

TEST_F(Pairing, FetchPairingStatusSendsTheCredentialsAndLogsNothing)
{
    // The first answer is the seven-item array form, where the checks below show childName third,
    // parentName fourth and language last; the second answer is a 503.
    cloud.answer_sequence("/checkPairing",
        {ok(R"([true,"p-1","Ada",null,"pat@example.com","tok","de"])"), {.status = 503, .body = "busy"}});
    auto client = build_http_client();
    // Called directly with a client, the device id and no token.
    auto status = fetch_pairing_status(client.get(), "win_1", std::nullopt);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->isPaired);
    EXPECT_EQ(status->childName, "Ada");
    // A JSON null in the array is an absent value.
    EXPECT_EQ(status->parentName, std::nullopt);
    EXPECT_EQ(status->language, "de");
    // A missing token is sent as null.
    EXPECT_EQ(cloud.requests("/checkPairing").at(0).body, R"({"agentToken":null,"deviceId":"win_1"})");

    auto refused = fetch_pairing_status(client.get(), "win_1", "tok");
    ASSERT_FALSE(refused);
    // A failing status names the code, its reason phrase and the body.
    EXPECT_EQ(refused.error(), "Check pairing failed (503 Service Unavailable): busy");
    // fetch_pairing_status logs nothing itself, neither on success nor on failure.
    EXPECT_TRUE(log.lines().empty());
}

// One pairing-check failure: the scripted answer and the error text expected after the log prefix.
struct CheckFailureCase {
    std::string name;
    ScriptedAnswer answer;
    std::string error;
};

void PrintTo(const CheckFailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class CheckFailure : public Pairing, public ::testing::WithParamInterface<CheckFailureCase> { };

// A failed check returns false, logs one warning with the error, and neither changes nor saves the
// record.
TEST_P(CheckFailure, IsLoggedAndChangesNothing)
{
    const auto& c = GetParam();
    cloud.answer("/checkPairing", c.answer);
    EXPECT_FALSE(check_pairing_once(config));
    EXPECT_EQ(pairing_log(), std::vector<std::string> {"warn: Pairing check failed: " + c.error});
    EXPECT_EQ(record_of(config), waiting_record());
    EXPECT_FALSE(dir.exists("config.json"));
}

// Here a 409 is an ordinary failure, unlike at registration, and a cut body is left out of the
// text. The reader is strict: isPaired is required and boolean, names must be text, keys may not
// repeat, and the array form has seven items. A form feed or a NUL after the value is refused, and
// an over-long token or a parent id over 1024 characters refuses the whole answer.
INSTANTIATE_TEST_SUITE_P(Cases, CheckFailure,
    ::testing::Values(CheckFailureCase {"ConflictIsNotSpecial", {.status = 409, .body = "busy"},
                          "Check pairing failed (409 Conflict): busy"},
        CheckFailureCase {"RefusedUnreadableBody",
            {.status = 500, .body = std::string(4000, 'x'), .cut_body = true},
            "Check pairing failed (500 Internal Server Error): "},
        CheckFailureCase {"NotJson", ok("paired"), "Parse error: " + undecodable},
        CheckFailureCase {"EmptyObject", ok("{}"), "Parse error: " + undecodable},
        CheckFailureCase {"IsPairedNotBoolean", ok(R"({"isPaired":1})"), "Parse error: " + undecodable},
        CheckFailureCase {
            "NameNotText", ok(R"({"isPaired":true,"childName":5})"), "Parse error: " + undecodable},
        CheckFailureCase {
            "RepeatedKey", ok(R"({"isPaired":true,"isPaired":true})"), "Parse error: " + undecodable},
        CheckFailureCase {"ArrayOfOne", ok("[true]"), "Parse error: " + undecodable},
        CheckFailureCase {"ArrayOfEight", ok(R"([true,null,null,null,null,null,null,null])"),
            "Parse error: " + undecodable},
        CheckFailureCase {"NotAnObject", ok("true"), "Parse error: " + undecodable},
        CheckFailureCase {
            "FormFeedIsNoWhiteSpace", ok("{\"isPaired\":true}\f"), "Parse error: " + undecodable},
        CheckFailureCase {"ZeroByteAfterTheAnswer", ok(std::string("{\"isPaired\":true}\0x", 19)),
            "Parse error: " + undecodable},
        // Identifiers are not cut: a cut one would name another parent or token.
        CheckFailureCase {"OverLongToken",
            ok(R"({"isPaired":true,"agentToken":")" + std::string(2000, 't') + "\"}"),
            "Parse error: " + undecodable},
        CheckFailureCase {"OverLongParentId",
            ok(R"({"isPaired":true,"parentUserId":")" + std::string(1025, 'p') + "\"}"),
            "Parse error: " + undecodable}),
    [](const auto& info) { return info.param.name; });

// Names that only are shown are cut, never refused: an over-long one from the cloud must not stop the
// computer from pairing.
TEST_F(Pairing, OverLongNamesPairCutToTheirLength)
{
    // Every name, the email and the language are 1,100 characters long; the token and the parent
    // id are short.
    cloud.answer("/checkPairing",
        ok(R"({"isPaired":true,"parentUserId":"p-1","childName":")" + std::string(1100, 'c')
            + R"(","parentName":")" + std::string(1100, 'n') + R"(","parentEmail":")" + std::string(1100, 'e')
            + R"(","agentToken":"tok-new","language":")" + std::string(1100, 'l') + R"("})"));
    EXPECT_TRUE(check_pairing_once(config));
    const AgentConfig paired = record_of(config);
    EXPECT_TRUE(paired.is_paired);
    // Names are cut to 100 characters and the email to 160, and the answer still pairs.
    EXPECT_EQ(paired.child_name, std::string(100, 'c'));
    EXPECT_EQ(paired.parent_name, std::string(100, 'n'));
    EXPECT_EQ(paired.parent_email, std::string(160, 'e'));
    EXPECT_EQ(paired.agent_token, "tok-new");
    // A language of 1,100 l characters is not a supported code, so the stored language stays.
    EXPECT_EQ(paired.language, waiting_record().language);
}

TEST_F(Pairing, CheckWithoutAnAnswerIsLoggedAsHttpError)
{
    cloud.answer("/checkPairing", {.drop_connection = true});
    EXPECT_FALSE(check_pairing_once(config));
    auto lines = pairing_log();
    ASSERT_EQ(lines.size(), 1u);
    // The transport failure is logged as a warning whose text starts with HTTP error.
    EXPECT_TRUE(lines[0].starts_with("warn: Pairing check failed: HTTP error: ")) << lines[0];
}

TEST_F(Pairing, NotPairedAnswerChangesNothingWhateverItCarries)
{
    // The not-paired answer carries names, a token and a language, and none of it is taken.
    cloud.answer("/checkPairing",
        ok(R"({"isPaired":false,"childName":"Ada","parentName":"Pat","agentToken":"tok","language":"fr"})"));
    EXPECT_FALSE(check_pairing_once(config));
    EXPECT_EQ(record_of(config), waiting_record());
    EXPECT_FALSE(dir.exists("config.json"));
    EXPECT_TRUE(pairing_log().empty());
}

TEST_F(Pairing, PairedAnswerIsAppliedSavedAndLogged)
{
    // Fields outside pairing are set, to show which of them a paired answer keeps.
    AgentConfig before = waiting_record();
    before.quit_approved = true;
    before.is_paused = true;
    before.pending_action_id = "act-1";
    before.pending_action_type = "pause";
    use_record(before);
    cloud.answer("/checkPairing",
        ok(R"({"isPaired":true,"parentUserId":"p-1","childName":" Ada ","parentName":"Pat",)"
           R"("parentEmail":"pat@example.com","agentToken":"tok-new","language":"sv"})"));
    EXPECT_TRUE(check_pairing_once(config));

    AgentConfig expected = before;
    expected.is_paired = true;
    expected.parent_user_id = "p-1";
    // The child name is stored trimmed.
    expected.child_name = "Ada";
    expected.parent_name = "Pat";
    expected.parent_email = "pat@example.com";
    expected.agent_token = "tok-new";
    expected.language = "sv";
    // A new pairing clears an earlier quit approval; the pause and the pending action stay.
    expected.quit_approved = false;
    EXPECT_EQ(record_of(config), expected);
    EXPECT_EQ(saved(), serialize_agent_config(expected));
    // The log line shows the parent id and the child name as received, so the child name keeps its
    // blanks here.
    EXPECT_EQ(pairing_log(),
        std::vector<std::string> {R"(info: Device paired! Parent: Some("p-1"), Child: Some(" Ada "))"});
    expect_never_logged("tok-new");
}

// The parent id and the child name are logged in their debug form, as received.
TEST_F(Pairing, DevicePairedLineWritesTheDebugForm)
{
    struct Case {
        std::string answer;
        std::string line;
    };
    const std::vector<Case> cases {
        {R"({"isPaired":true})", "Device paired! Parent: None, Child: None"},
        {R"({"isPaired":true,"parentUserId":null,"childName":""})",
            R"(Device paired! Parent: None, Child: Some(""))"},
        {R"({"isPaired":true,"parentUserId":"p\"1","childName":"C:\\kid"})",
            R"(Device paired! Parent: Some("p\"1"), Child: Some("C:\\kid"))"},
        {R"({"isPaired":true,"parentUserId":"a\nb\tc\r","childName":"x\u0000y\u0007z\u007f"})",
            R"(Device paired! Parent: Some("a\nb\tc\r"), Child: Some("x\0y\u{7}z\u{7f}"))"},
        {R"({"isPaired":true,"childName":"Zo\u00eb 'Z' \u0085"})",
            "Device paired! Parent: None, Child: Some(\"Zo\u00eb 'Z' \\u{85}\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        use_record(waiting_record());
        cloud.answer("/checkPairing", ok(c.answer));
        // Lines before the call are counted, so the first new line can be found by index.
        const auto before = log.lines().size();
        EXPECT_TRUE(check_pairing_once(config));
        const auto lines = log.lines();
        ASSERT_GT(lines.size(), before);
        EXPECT_EQ(lines[before].message, c.line);
        EXPECT_EQ(lines[before].level, "info");
    }
}

// One apply_pairing case: the answer's fields and the changes they bring to the baseline record.
struct ApplyCase {
    std::string name;
    nlohmann::json answer;
    // Changes to the record that an answer holding only `isPaired` true would leave.
    std::function<void(AgentConfig&)> expect = [](AgentConfig&) {};
};

void PrintTo(const ApplyCase& c, std::ostream* out)
{
    *out << c.name;
}

class ApplyPairing : public Pairing, public ::testing::WithParamInterface<ApplyCase> {
protected:
    // Everything apply_pairing may touch is set, and the fields it must not touch too.
    static AgentConfig before()
    {
        // Every field has a value, so a field that is wrongly cleared or wrongly kept shows in the
        // comparison.
        AgentConfig record = waiting_record();
        record.agent_token = "old-token";
        record.parent_user_id = "old-parent";
        record.child_name = "Old child";
        record.parent_name = "Old parent";
        record.parent_email = "old@example.com";
        record.pairing_code = "CODE42";
        record.is_paused = true;
        record.last_report_at = "2026-01-01T00:00:00+00:00";
        record.pending_action_id = "act-1";
        record.pending_action_type = "pause";
        record.language = "de";
        record.quit_approved = true;
        return record;
    }
};

TEST_P(ApplyPairing, TakesTheAnswerByTheCleaningAndTokenRules)
{
    const auto& c = GetParam();
    nlohmann::json answer = c.answer;
    // isPaired is forced true, so each case lists only the fields it tests.
    answer["isPaired"] = true;
    // The answer is read through the same strict reader that the cloud's answers go through.
    auto status = read_json<PairingStatusResponse>(answer.dump());
    ASSERT_TRUE(status) << status.error();

    AgentConfig record = before();
    // apply_pairing both changes the record and saves it, as the saved() check shows.
    apply_pairing(record, *status);

    // Baseline for an answer with only isPaired true: paired, quit approval cleared, and the
    // parent id, both names and the email cleared; token, language, code, pause, pending action
    // and last report stay.
    AgentConfig expected = before();
    expected.is_paired = true;
    expected.quit_approved = false;
    expected.parent_user_id.reset();
    expected.child_name.reset();
    expected.parent_name.reset();
    expected.parent_email.reset();
    c.expect(expected);
    EXPECT_EQ(record, expected);
    EXPECT_EQ(saved(), serialize_agent_config(expected));
}

// The parent id is taken as sent, untrimmed and even when empty. Names are trimmed, Unicode blanks
// included, and dropped when empty; a long one is cut to 100 characters (the email to 160) after
// the trim, with no second trim, so 99 x plus a space stay. The token is not trimmed, and an empty
// one or one over 128 bytes keeps the stored token, so 64 two-byte characters fit and 65 do not. A
// language is taken only as an exact lower-case supported code.
INSTANTIATE_TEST_SUITE_P(Cases, ApplyPairing,
    ::testing::Values(ApplyCase {"IsPairedOnly", nlohmann::json::object()},
        ApplyCase {"NullsAreAbsent",
            {{"parentUserId", nullptr}, {"childName", nullptr}, {"parentName", nullptr},
                {"parentEmail", nullptr}, {"agentToken", nullptr}, {"language", nullptr}}},
        ApplyCase {"AllFields",
            {{"parentUserId", " p-1 "}, {"childName", "  Ada  "}, {"parentName", "\tPat\n"},
                {"parentEmail", " pat@example.com "}, {"agentToken", " new token "}, {"language", "fr"}},
            [](AgentConfig& r) {
                r.parent_user_id = " p-1 ";
                r.child_name = "Ada";
                r.parent_name = "Pat";
                r.parent_email = "pat@example.com";
                r.agent_token = " new token ";
                r.language = "fr";
            }},
        ApplyCase {
            "EmptyParentIdIsKept", {{"parentUserId", ""}}, [](AgentConfig& r) { r.parent_user_id = ""; }},
        ApplyCase {"UnicodeBlankChildNameIsAbsent", {{"childName", " \t\u00a0\u3000\u2028 "}}},
        ApplyCase {"EmptyNamesAreAbsent", {{"childName", ""}, {"parentName", ""}, {"parentEmail", ""}}},
        ApplyCase {"LongChildNameKeepsFirstHundredCharacters", {{"childName", repeat("\u00e9", 150)}},
            [](AgentConfig& r) { r.child_name = repeat("\u00e9", 100); }},
        ApplyCase {"NoSecondTrimAfterTheCut", {{"childName", "  " + std::string(99, 'x') + " tail"}},
            [](AgentConfig& r) { r.child_name = std::string(99, 'x') + " "; }},
        ApplyCase {"LongParentNameKeepsFirstHundred", {{"parentName", std::string(150, 'p')}},
            [](AgentConfig& r) { r.parent_name = std::string(100, 'p'); }},
        ApplyCase {"LongEmailKeepsFirstHundredSixty", {{"parentEmail", std::string(200, 'e')}},
            [](AgentConfig& r) { r.parent_email = std::string(160, 'e'); }},
        ApplyCase {"EmptyTokenKeepsTheStoredOne", {{"agentToken", ""}}},
        ApplyCase {"OneByteToken", {{"agentToken", "t"}}, [](AgentConfig& r) { r.agent_token = "t"; }},
        ApplyCase {"TokenOf128BytesIsTaken", {{"agentToken", std::string(128, 'k')}},
            [](AgentConfig& r) { r.agent_token = std::string(128, 'k'); }},
        ApplyCase {"TokenOf129BytesKeepsTheStoredOne", {{"agentToken", std::string(129, 'k')}}},
        ApplyCase {"TokenOf64TwoByteCharactersIsTaken", {{"agentToken", repeat("\u00e9", 64)}},
            [](AgentConfig& r) { r.agent_token = repeat("\u00e9", 64); }},
        ApplyCase {"TokenOf65TwoByteCharactersIsTooLong", {{"agentToken", repeat("\u00e9", 65)}}},
        ApplyCase {"SupportedLanguage", {{"language", "tr"}}, [](AgentConfig& r) { r.language = "tr"; }},
        ApplyCase {"LanguageInCapitals", {{"language", "FR"}}},
        ApplyCase {"LanguageWithRegion", {{"language", "fr-CA"}}},
        ApplyCase {"UnknownLanguage", {{"language", "xx"}}}, ApplyCase {"EmptyLanguage", {{"language", ""}}}),
    [](const auto& info) { return info.param.name; });

// The pairing wait

class WaitForPairing : public Pairing {
protected:
    // Runs wait_for_pairing in a task of its own; the future is ready when it has returned.
    std::future<void> start_wait(std::optional<RegistrationRetry> retry = std::nullopt)
    {
        // The promise is shared with the task, which may finish after this function returns;
        // config, the promise and retry are all copied into the task.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        spawn([shared = config, done, retry = std::move(retry)] {
            wait_for_pairing(shared, retry);
            // Set only after wait_for_pairing has returned, so a ready future means the loop
            // ended.
            done->set_value();
        });
        return future;
    }
    static bool returned(std::future<void>& wait)
    {
        // Gives up after WAIT_LIMIT, so a loop that never ends fails the test rather than hanging
        // it.
        return wait.wait_for(testing::WAIT_LIMIT) == std::future_status::ready;
    }

    // Declared last: its end shuts the clock down and waits for the task before the cloud goes away.
    ScopedTestClock test_clock;
};

TEST_F(WaitForPairing, ChecksAtOnceThenEveryFiveSecondsUntilPaired)
{
    // Three checks in order: a failure, then not paired, then paired with a child name.
    cloud.answer_sequence("/checkPairing",
        {{.status = 500, .body = "down"}, ok(R"({"isPaired":false})"),
            ok(R"({"isPaired":true,"childName":"Ada"})")});
    auto wait = start_wait();

    ASSERT_TRUE(cloud.wait_for_requests("/checkPairing", 1));
    // One sleeper means the loop has done its first check and now sleeps; the failure was only
    // logged.
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_TRUE(
        log.contains("Pairing check failed: Check pairing failed (500 Internal Server Error): down", "warn"));

    // One millisecond short of five seconds, the loop still sleeps and has made no second check.
    test_clock->advance(4999ms);
    EXPECT_EQ(test_clock->sleepers(), 1u);
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);

    // The last millisecond completes the 5 s sleep and wakes the loop for its second check.
    test_clock->advance(1ms);
    ASSERT_TRUE(cloud.wait_for_requests("/checkPairing", 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/checkPairing"), 2u);

    test_clock->advance(5s);
    // The third check pairs, and the loop returns without sleeping again.
    ASSERT_TRUE(returned(wait));
    EXPECT_EQ(cloud.request_count("/checkPairing"), 3u);
    EXPECT_TRUE(record_of(config).is_paired);
    EXPECT_EQ(record_of(config).child_name, "Ada");
    const auto lines = pairing_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info: Starting pairing poll loop");
    // The start line appears once, and a loop that ends by its own check does not log the
    // already-paired line.
    EXPECT_EQ(log.count("Starting pairing poll loop"), 1u);
    EXPECT_EQ(log.count("Already paired, stopping poll"), 0u);
    // Without a retry given, the wait only checks.
    EXPECT_EQ(cloud.request_count("/registerAgent"), 0u);
}

// With a retry given, a code of an earlier run does not stop the registration: the wait registers at once
// and then every 30 s until this run has a code of its own, which it announces.
TEST_F(WaitForPairing, RetryRegistersUntilThisRunHasACode)
{
    cloud.answer("/checkPairing", ok(R"({"isPaired":false})"));
    // Registration fails once with a 503, then succeeds; every check answers not paired.
    cloud.answer_sequence("/registerAgent",
        {{.status = 503, .body = "later"}, ok(R"({"success":true,"pairingCode":"NEW123"})")});
    // The callback runs on the wait's task, so the list is guarded by a mutex; both are shared
    // pointers, so the callback's copies keep them alive.
    auto announced = std::make_shared<std::vector<std::string>>();
    auto announced_mutex = std::make_shared<std::mutex>();
    RegistrationRetry retry;
    retry.on_registered = [announced, announced_mutex](const std::string& code) {
        std::lock_guard lock(*announced_mutex);
        announced->push_back(code);
    };
    auto wait = start_wait(std::move(retry));
    // Before its first sleep the loop registered at once, and the failure was logged as a warning.
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    EXPECT_TRUE(log.contains(
        "Failed to register agent: Registration failed (503 Service Unavailable): later", "warn"));

    // 25 s later the loop has woken for checks but has not registered again, because retries are
    // 30 s apart.
    test_clock->advance(25s);
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
    // At 30 s the second registration succeeds, and its code is stored.
    test_clock->advance(5s);
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);
    EXPECT_EQ(record_of(config).pairing_code, "NEW123");

    test_clock->advance(60s);
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    // 19 checks: one at the start and one every 5 s over the 90 s advanced so far. Registration
    // stays at 2 because this run now has its own code.
    EXPECT_EQ(cloud.request_count("/checkPairing"), 19u);
    EXPECT_EQ(cloud.request_count("/registerAgent"), 2u);
    std::lock_guard lock(*announced_mutex);
    // on_registered was called once, with the code of the successful registration only.
    EXPECT_EQ(*announced, std::vector<std::string> {"NEW123"});
}

TEST_F(WaitForPairing, ReturnsAtOnceWhenAlreadyPaired)
{
    use_record(paired_record());
    auto wait = start_wait();
    // A record that is already paired returns before any request.
    ASSERT_TRUE(returned(wait));
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_EQ(pairing_log(),
        (std::vector<std::string> {
            "info: Starting pairing poll loop", "info: Already paired, stopping poll"}));
}

TEST_F(WaitForPairing, StopsWithoutACheckWhenPairedMeanwhile)
{
    cloud.answer("/checkPairing", ok(R"({"isPaired":false})"));
    auto wait = start_wait();
    ASSERT_TRUE(cloud.wait_for_requests("/checkPairing", 1));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    // Paired between two checks; when the sleep ends, the loop sees it and stops without a further
    // check.
    config->lock()->is_paired = true; // as the sync task's own check would
    test_clock->advance(5s);
    ASSERT_TRUE(returned(wait));
    EXPECT_EQ(cloud.request_count("/checkPairing"), 1u);
    EXPECT_TRUE(log.contains("Already paired, stopping poll", "info"));
}

TEST_F(WaitForPairing, EndsWhenTheClockIsShutDown)
{
    cloud.answer("/checkPairing", ok(R"({"isPaired":false})"));
    auto wait = start_wait();
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    // Shutting the clock down wakes the sleeping loop, which ends though still unpaired.
    test_clock->shutdown();
    ASSERT_TRUE(returned(wait));
    EXPECT_FALSE(record_of(config).is_paired);
}

// Approval requests

TEST_F(Pairing, InvalidActionTypeIsRefusedBeforeAnythingIsSent)
{
    cloud.answer("/requestAgentAction", ok(R"({"success":true,"actionId":"a"})"));
    // Action types are matched exactly: capital letters, a trailing blank, an empty or an unknown
    // type are refused before any request.
    for (std::string type : {"Pause", "stop", "", "quit ", "UNPAIR"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(outcome(request_parent_approval(config, type)), "error: Invalid action type: " + type);
    }
    EXPECT_TRUE(cloud.requests().empty());
    // A refused type leaves the record as it was.
    EXPECT_EQ(record_of(config), waiting_record());
}

TEST_F(Pairing, ApprovalRequestStoresTheNewPendingAction)
{
    AgentConfig before = paired_record();
    before.pending_action_id = "old-id";
    before.pending_action_type = "quit";
    use_record(before);
    cloud.answer("/requestAgentAction", ok(R"({"success":true,"actionId":"act-9"})"));
    EXPECT_EQ(outcome(request_parent_approval(config, "pause")), "ok: act-9");

    // Keys go out in sorted order, and the stored token goes along.
    EXPECT_EQ(cloud.requests("/requestAgentAction").at(0).body,
        R"({"actionType":"pause","agentToken":"tok-secret","deviceId":"win_1"})");
    // The new action id and type replace the pending ones; the rest of the record stays.
    AgentConfig expected = before;
    expected.pending_action_id = "act-9";
    expected.pending_action_type = "pause";
    EXPECT_EQ(record_of(config), expected);
    EXPECT_EQ(saved(), serialize_agent_config(expected));
    // The action type and id are logged, the token never.
    EXPECT_EQ(pairing_log(), std::vector<std::string> {"info: Action requested: type=pause, id=act-9"});
    expect_never_logged("tok-secret");
}

TEST_F(Pairing, ApprovalRequestWithoutTokenSendsNull)
{
    cloud.answer("/requestAgentAction", ok(R"({"success":true,"actionId":"act-1"})"));
    ASSERT_TRUE(request_parent_approval(config, "unpair"));
    // Without a stored token, agentToken is null.
    EXPECT_EQ(cloud.requests("/requestAgentAction").at(0).body,
        R"({"actionType":"unpair","agentToken":null,"deviceId":"win_1"})");
}

// One approval case: the scripted answer and the expected action id or error.
struct ApprovalCase {
    std::string name;
    ScriptedAnswer answer;
    std::expected<std::string, std::string> result;
};

void PrintTo(const ApprovalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ApprovalOutcome : public Pairing, public ::testing::WithParamInterface<ApprovalCase> { };

// Each case requests quit on the waiting record; only a success stores, saves and logs the pending
// action.
TEST_P(ApprovalOutcome, GivesTheResultAndStoresOnlyOnSuccess)
{
    const auto& c = GetParam();
    cloud.answer("/requestAgentAction", c.answer);
    EXPECT_EQ(outcome(request_parent_approval(config, "quit")), outcome(c.result));
    if (c.result) {
        AgentConfig expected = waiting_record();
        expected.pending_action_id = *c.result;
        expected.pending_action_type = "quit";
        EXPECT_EQ(record_of(config), expected);
        EXPECT_EQ(saved(), serialize_agent_config(expected));
        EXPECT_EQ(
            pairing_log(), std::vector<std::string> {"info: Action requested: type=quit, id=" + *c.result});
    } else {
        EXPECT_EQ(record_of(config), waiting_record());
        EXPECT_FALSE(dir.exists("config.json"));
        EXPECT_TRUE(pairing_log().empty());
    }
}

// The error text for any answer the strict reader refuses.
const std::string unparsable_action = "Failed to parse response: " + undecodable;

// The array form is [success, actionId, error], three items. An empty action id is still a
// success. success false gives its error as sent, or Unknown error. An action id over 1024
// characters, a text success or a non-text id is unreadable. A failing status names the status,
// its reason and the whole body, blanks and line breaks included.
INSTANTIATE_TEST_SUITE_P(Cases, ApprovalOutcome,
    ::testing::Values(ApprovalCase {"ActionId", ok(R"({"success":true,"actionId":"act-1"})"), "act-1"},
        ApprovalCase {"EmptyActionIdCounts", ok(R"({"success":true,"actionId":""})"), ""},
        ApprovalCase {"ArrayForm", ok(R"([true,"act-arr",null])"), "act-arr"},
        ApprovalCase {"UnknownKeysIgnored",
            ok(R"({"more":{"x":[1,{}]},"success":true,"list":[null],"actionId":"act-2","error":"ignored"})"),
            "act-2"},
        ApprovalCase {"NoActionId", ok(R"({"success":true})"), std::unexpected("No actionId in response")},
        ApprovalCase {"NullActionId", ok(R"({"success":true,"actionId":null})"),
            std::unexpected("No actionId in response")},
        ApprovalCase {"NotSuccessfulWithoutError", ok(R"({"success":false,"actionId":"act-3"})"),
            std::unexpected("Unknown error")},
        ApprovalCase {
            "NotSuccessfulWithEmptyError", ok(R"({"success":false,"error":""})"), std::unexpected("")},
        ApprovalCase {"NotSuccessfulWithError", ok(R"({"success":false,"error":"Device not paired"})"),
            std::unexpected("Device not paired")},
        ApprovalCase {"SuccessMissing", ok(R"({"actionId":"act-4"})"), std::unexpected(unparsable_action)},
        ApprovalCase {"ArrayOfOne", ok("[true]"), std::unexpected(unparsable_action)},
        ApprovalCase {"SuccessAsText", ok(R"({"success":"true","actionId":"act-5"})"),
            std::unexpected(unparsable_action)},
        ApprovalCase {"NotJson", ok("<html>ok</html>"), std::unexpected(unparsable_action)},
        ApprovalCase {
            "ActionIdNotText", ok(R"({"success":true,"actionId":7})"), std::unexpected(unparsable_action)},
        ApprovalCase {"ActionIdOf1024Characters",
            ok(R"({"success":true,"actionId":")" + std::string(1024, 'a') + "\"}"), std::string(1024, 'a')},
        ApprovalCase {"OverLongActionIdIsRefused",
            ok(R"({"success":true,"actionId":")" + std::string(1025, 'a') + "\"}"),
            std::unexpected(unparsable_action)},
        ApprovalCase {"ServerError", {.status = 500, .body = "oops"},
            std::unexpected("Request action failed (500 Internal Server Error): oops")},
        ApprovalCase {"BodyKeptWhole", {.status = 403, .body = "  no\nway  "},
            std::unexpected("Request action failed (403 Forbidden):   no\nway  ")},
        ApprovalCase {"UnknownStatus", {.status = 599, .body = ""},
            std::unexpected("Request action failed (599 <unknown status code>): ")}),
    [](const auto& info) { return info.param.name; });

TEST_F(Pairing, ApprovalRequestWithoutAnAnswerNamesTheTransportFailure)
{
    cloud.answer("/requestAgentAction", {.drop_connection = true});
    auto result = request_parent_approval(config, "pause");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to request action: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Failed to request action: ").size());
    EXPECT_EQ(record_of(config), waiting_record());
}

TEST(ApprovalRecords, ReadByTheStrictRules)
{
    struct Case {
        std::string body;
        bool request_ok;
        bool status_ok;
    };
    // One body read as both records: it tells their required keys and lengths apart.
    const std::vector<Case> cases {
        {R"({"success":true,"actionId":"a","error":null})", true, false},
        {R"({"status":"approved","actionType":"pause"})", false, true},
        {R"({"status":"pending"})", false, true},
        {R"({"status":"denied","actionType":null,"extra":{"a":[]}})", false, true},
        {R"({"status":5})", false, false},
        {R"({"actionType":"quit"})", false, false},
        {R"({"status":"a","status":"b"})", false, false},
        {R"(["denied","pause"])", false, true},
        {R"(["denied"])", false, false},
        {R"(["denied","pause",null])", false, false},
        {R"([true,"a",null])", true, false},
        {R"([true,"a"])", false, false},
        {"null", false, false},
        {R"("approved")", false, false},
        {"{\"status\":\"approved\"} \t\r\n", false, true},
        {R"({"status":"approved"} x)", false, false},
        {std::string(R"({"status":"approved"})") + std::string("\0x", 2), false, false},
        {R"({"Status":"approved"})", false, false},
    };
    // A status answer needs a text status, with actionType optional, or a two-item array; a
    // request answer needs success and an action id, or a three-item array. Trailing space, tab,
    // CR and LF are allowed, but other text or a NUL is not, and key names are case-sensitive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(deserialize_request_action_response(c.body).has_value(), c.request_ok);
        EXPECT_EQ(deserialize_action_status_response(c.body).has_value(), c.status_ok);
    }
    auto status = deserialize_action_status_response(R"(["approved","unpair"])");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, "approved");
    EXPECT_EQ(status->actionType, "unpair");
    auto refused = deserialize_action_status_response("null");
    ASSERT_FALSE(refused);
    // A refused answer's error names the record type it was read as.
    EXPECT_NE(refused.error().find("struct ActionStatusResponse"), std::string::npos) << refused.error();
}

// Disconnect signal

TEST_F(Pairing, DisconnectSignalCountsAnyStatusAsSent)
{
    use_record(paired_record());
    // Any status, 200, 401 or 500, counts as sent; the body is not read.
    for (int status : {200, 401, 500}) {
        SCOPED_TRACE(status);
        cloud.answer("/reportActivity", {.status = status, .body = "not read"});
        const auto before = cloud.request_count("/reportActivity");
        const auto lines = pairing_log().size();
        send_disconnect_signal(config);
        auto sent = cloud.requests("/reportActivity");
        ASSERT_EQ(sent.size(), before + 1);
        // Keys go out in sorted order, with the stored token included and the type disconnect.
        EXPECT_EQ(sent.back().body,
            R"({"agentToken":"tok-secret","deviceId":"win_1","platform":"windows","type":"disconnect"})");
        auto log_lines = pairing_log();
        // Each send adds exactly one info line after the ones logged before it.
        EXPECT_EQ(
            std::vector<std::string>(log_lines.begin() + static_cast<std::ptrdiff_t>(lines), log_lines.end()),
            std::vector<std::string> {"info: Disconnect signal sent"});
    }
    // The signal changes nothing and saves nothing.
    EXPECT_EQ(record_of(config), paired_record());
    EXPECT_FALSE(dir.exists("config.json"));
    expect_never_logged("tok-secret");
}

TEST_F(Pairing, DisconnectSignalWithoutTokenSendsNull)
{
    cloud.answer("/reportActivity", ok("{}"));
    send_disconnect_signal(config);
    EXPECT_EQ(cloud.requests("/reportActivity").at(0).body,
        R"({"agentToken":null,"deviceId":"win_1","platform":"windows","type":"disconnect"})");
}

TEST_F(Pairing, DisconnectSignalWithoutAnAnswerIsOnlyLogged)
{
    cloud.answer("/reportActivity", {.drop_connection = true});
    send_disconnect_signal(config);
    auto lines = pairing_log();
    ASSERT_EQ(lines.size(), 1u);
    // A transport failure is only logged as a warning with its description; nothing is returned.
    EXPECT_TRUE(lines[0].starts_with("warn: Failed to send disconnect signal: ")) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("warn: Failed to send disconnect signal: ").size());
}

// Device sync

TEST_F(Pairing, SyncWhileUnpairedSendsNothing)
{
    cloud.answer("/checkPairing", ok(R"({"isPaired":true,"childName":"Bea"})"));
    // Without pairing, sync sends nothing, even though the fake would answer paired.
    sync_device_info(config);
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(record_of(config), waiting_record());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Pairing, SyncFailureIsADebugLineAndChangesNothing)
{
    use_record(paired_record());
    struct Case {
        ScriptedAnswer answer;
        std::string line;
    };
    // A failing status or an unreadable answer is logged at debug level under the pairing target,
    // with the same text as a check failure.
    const std::vector<Case> cases {
        {{.status = 500, .body = "oops"},
            "debug: Device info sync failed: Check pairing failed (500 Internal Server Error): oops"},
        {ok(R"({"childName":"Bea"})"), "debug: Device info sync failed: Parse error: " + undecodable},
        // A token the cloud makes huge is not stored, nor is anything else of that answer.
        {ok(R"({"isPaired":true,"childName":"Bea","agentToken":")" + std::string(2000, 't') + "\"}"),
            "debug: Device info sync failed: Parse error: " + undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cloud.answer("/checkPairing", c.answer);
        const auto before = pairing_log().size();
        sync_device_info(config);
        auto lines = pairing_log();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
            std::vector<std::string> {c.line});
    }
    // A dropped connection gives an HTTP error line; after all four failures the record is
    // unchanged and unsaved.
    cloud.answer("/checkPairing", {.drop_connection = true});
    sync_device_info(config);
    const auto lines = pairing_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("debug: Device info sync failed: HTTP error: ")) << lines.back();
    EXPECT_EQ(record_of(config), paired_record());
    EXPECT_FALSE(dir.exists("config.json"));
}

// One sync case: edits to an answer that repeats the stored values, whether the sync counts it as
// different, what the record becomes, and how the stored record is set up first.
struct SyncCase {
    std::string name;
    std::function<void(nlohmann::json&)> answer; // changes to an answer that repeats the stored values
    bool differs;
    std::function<void(AgentConfig&)> expect = [](AgentConfig&) {}; // changes to the record, when it differs
    std::function<void(AgentConfig&)> stored = [](AgentConfig&) {}; // changes to the stored record
};

void PrintTo(const SyncCase& c, std::ostream* out)
{
    *out << c.name;
}

class SyncDifference : public Pairing, public ::testing::WithParamInterface<SyncCase> { };

TEST_P(SyncDifference, AppliesAndSavesOnlyWhenSomethingDiffers)
{
    const auto& c = GetParam();
    AgentConfig before = paired_record();
    // stored runs first, so a case can remove a field from the stored record before the answer is
    // compared with it.
    c.stored(before);
    use_record(before);
    nlohmann::json answer
        = {{"isPaired", true}, {"parentUserId", "p-1"}, {"childName", "Ada"}, {"parentName", "Pat"},
            {"parentEmail", "pat@example.com"}, {"language", "en"}, {"agentToken", "tok-secret"}};
    c.answer(answer);
    cloud.answer("/checkPairing", ok(answer.dump()));

    sync_device_info(config);

    // The check sends the stored token, or null when the case removed it.
    EXPECT_EQ(cloud.requests("/checkPairing").at(0).body,
        R"({"agentToken":)" + (before.agent_token ? "\"" + *before.agent_token + "\"" : std::string("null"))
            + R"(,"deviceId":"win_1"})");
    AgentConfig expected = before;
    // A difference updates and saves the record and logs one line; no difference leaves both alone
    // and logs nothing.
    if (c.differs) {
        c.expect(expected);
        EXPECT_EQ(record_of(config), expected);
        EXPECT_EQ(saved(), serialize_agent_config(expected));
        EXPECT_EQ(pairing_log(), std::vector<std::string> {"info: Device info synced from server"});
    } else {
        EXPECT_EQ(record_of(config), before);
        EXPECT_FALSE(dir.exists("config.json"));
        EXPECT_TRUE(pairing_log().empty());
    }
    // No line of any target shows a token.
    expect_never_logged("tok-");
}

// Names are compared after trimming and cutting. A missing, null, empty or blank child name or
// token counts as a difference even though it clears nothing; the same gaps in the parent name or
// email do not. Only an exact supported language counts. The token is taken untrimmed, even when
// empty, and at up to 1024 characters. The parent id is not synced, and isPaired false unpairs
// nothing.
INSTANTIATE_TEST_SUITE_P(Cases, SyncDifference,
    ::testing::Values(SyncCase {"SameValues", [](nlohmann::json&) {}, false},
        SyncCase {"ChildNameWithBlanksAround", [](nlohmann::json& a) { a["childName"] = " Ada\n"; }, false},
        SyncCase {"NewChildName", [](nlohmann::json& a) { a["childName"] = " Bea "; }, true,
            [](AgentConfig& r) { r.child_name = "Bea"; }},
        SyncCase {"LongChildName", [](nlohmann::json& a) { a["childName"] = repeat("\u00e9", 150); }, true,
            [](AgentConfig& r) { r.child_name = repeat("\u00e9", 100); }},
        SyncCase {"ChildNameMissing", [](nlohmann::json& a) { a.erase("childName"); }, true},
        SyncCase {"ChildNameNull", [](nlohmann::json& a) { a["childName"] = nullptr; }, true},
        SyncCase {"ChildNameEmpty", [](nlohmann::json& a) { a["childName"] = ""; }, true},
        SyncCase {"ChildNameBlank", [](nlohmann::json& a) { a["childName"] = " \t "; }, true},
        SyncCase {"ChildNameAbsentOnBothSides", [](nlohmann::json& a) { a.erase("childName"); }, false,
            [](AgentConfig&) {}, [](AgentConfig& r) { r.child_name.reset(); }},
        SyncCase {"ChildNameWhereNoneIsStored", [](nlohmann::json&) {}, true,
            [](AgentConfig& r) { r.child_name = "Ada"; }, [](AgentConfig& r) { r.child_name.reset(); }},
        SyncCase {"ParentNameMissing", [](nlohmann::json& a) { a.erase("parentName"); }, false},
        SyncCase {"ParentNameNull", [](nlohmann::json& a) { a["parentName"] = nullptr; }, false},
        SyncCase {"ParentNameEmpty", [](nlohmann::json& a) { a["parentName"] = ""; }, false},
        SyncCase {"ParentNameBlank", [](nlohmann::json& a) { a["parentName"] = "\u3000 "; }, false},
        SyncCase {"ParentNameWithBlanksAround", [](nlohmann::json& a) { a["parentName"] = " Pat "; }, false},
        SyncCase {"NewParentName", [](nlohmann::json& a) { a["parentName"] = "Sam"; }, true,
            [](AgentConfig& r) { r.parent_name = "Sam"; }},
        SyncCase {"ParentNameWhereNoneIsStored", [](nlohmann::json&) {}, true,
            [](AgentConfig& r) { r.parent_name = "Pat"; }, [](AgentConfig& r) { r.parent_name.reset(); }},
        SyncCase {"LongParentName", [](nlohmann::json& a) { a["parentName"] = std::string(150, 'p'); }, true,
            [](AgentConfig& r) { r.parent_name = std::string(100, 'p'); }},
        SyncCase {"OverLongParentName", [](nlohmann::json& a) { a["parentName"] = std::string(1025, 'p'); },
            true, [](AgentConfig& r) { r.parent_name = std::string(100, 'p'); }},
        SyncCase {"EmailMissing", [](nlohmann::json& a) { a.erase("parentEmail"); }, false},
        SyncCase {"EmailBlank", [](nlohmann::json& a) { a["parentEmail"] = "  "; }, false},
        SyncCase {"NewEmail", [](nlohmann::json& a) { a["parentEmail"] = "sam@example.com"; }, true,
            [](AgentConfig& r) { r.parent_email = "sam@example.com"; }},
        SyncCase {"LongEmail", [](nlohmann::json& a) { a["parentEmail"] = std::string(200, 'e'); }, true,
            [](AgentConfig& r) { r.parent_email = std::string(160, 'e'); }},
        SyncCase {"NewLanguage", [](nlohmann::json& a) { a["language"] = "tr"; }, true,
            [](AgentConfig& r) { r.language = "tr"; }},
        SyncCase {"LanguageInCapitals", [](nlohmann::json& a) { a["language"] = "TR"; }, false},
        SyncCase {"LanguageWithRegion", [](nlohmann::json& a) { a["language"] = "tr-TR"; }, false},
        SyncCase {"UnknownLanguage", [](nlohmann::json& a) { a["language"] = "xx"; }, false},
        SyncCase {"LanguageMissing", [](nlohmann::json& a) { a.erase("language"); }, false},
        SyncCase {"LanguageNull", [](nlohmann::json& a) { a["language"] = nullptr; }, false},
        SyncCase {"NewToken", [](nlohmann::json& a) { a["agentToken"] = "tok-2"; }, true,
            [](AgentConfig& r) { r.agent_token = "tok-2"; }},
        SyncCase {"TokenMissing", [](nlohmann::json& a) { a.erase("agentToken"); }, true},
        SyncCase {"TokenNull", [](nlohmann::json& a) { a["agentToken"] = nullptr; }, true},
        SyncCase {"EmptyTokenReplacesTheStoredOne", [](nlohmann::json& a) { a["agentToken"] = ""; }, true,
            [](AgentConfig& r) { r.agent_token = ""; }},
        SyncCase {"TokenIsNotTrimmed", [](nlohmann::json& a) { a["agentToken"] = "tok-secret "; }, true,
            [](AgentConfig& r) { r.agent_token = "tok-secret "; }},
        SyncCase {"TokenLongerThanAtPairingIsTaken",
            [](nlohmann::json& a) { a["agentToken"] = "tok-" + std::string(300, 'k'); }, true,
            [](AgentConfig& r) { r.agent_token = "tok-" + std::string(300, 'k'); }},
        SyncCase {"TokenOf1024CharactersIsTaken",
            [](nlohmann::json& a) { a["agentToken"] = "tok-" + std::string(1020, 'k'); }, true,
            [](AgentConfig& r) { r.agent_token = "tok-" + std::string(1020, 'k'); }},
        SyncCase {"TokenAbsentOnBothSides", [](nlohmann::json& a) { a.erase("agentToken"); }, false,
            [](AgentConfig&) {}, [](AgentConfig& r) { r.agent_token.reset(); }},
        SyncCase {"ParentIdIsNotSynced", [](nlohmann::json& a) { a["parentUserId"] = "p-2"; }, false},
        SyncCase {"NotPairedAnswerDoesNotUnpair", [](nlohmann::json& a) { a["isPaired"] = false; }, false},
        SyncCase {"SeveralDifferences",
            [](nlohmann::json& a) {
                // Three fields change and the email is dropped; the record takes the three changes
                // and keeps its email.
                a["childName"] = "Bea";
                a["language"] = "ja";
                a["agentToken"] = "tok-3";
                a.erase("parentEmail");
            },
            true,
            [](AgentConfig& r) {
                r.child_name = "Bea";
                r.language = "ja";
                r.agent_token = "tok-3";
            }}),
    [](const auto& info) { return info.param.name; });

// The lock is free during the request: another task may write meanwhile, and the sync compares against
// the copy it took before the request, not against what the record holds when the answer comes.
TEST_F(Pairing, SyncComparesAgainstItsCopyNotTheRecordWrittenMeanwhile)
{
    struct Case {
        std::string answered_child;
        std::string child_after;
    };
    const std::vector<Case> cases {
        {"Ada", "Zed"}, // no difference from the copy: what the other task wrote stays
        {"Bea", "Bea"}, // a difference: the synced value overwrites it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered_child);
        use_record(paired_record());
        bool lock_was_free = false;
        // The fake's handler tries the lock while the request is open, and try_lock succeeds only
        // if sync released it.
        cloud.answer_with("/checkPairing", [&, shared = config](const auto&) {
            // When the lock is free, the handler acts as another writer and stores Zed as the
            // child name.
            if (auto guard = shared->try_lock()) {
                lock_was_free = true;
                (*guard)->child_name = "Zed";
            }
            return ok(R"({"isPaired":true,"childName":")" + c.answered_child
                + R"(","parentName":"Pat","parentEmail":"pat@example.com","language":"en","agentToken":"tok-secret"})");
        });
        sync_device_info(config);
        EXPECT_TRUE(lock_was_free);
        // Ada matches sync's copy, so nothing is applied and Zed stays; Bea differs, so it is
        // applied over Zed.
        EXPECT_EQ(record_of(config).child_name, c.child_after);
    }
}

TEST_F(Pairing, ApplyDeviceInfoNeverClearsAndAlwaysSaves)
{
    AgentConfig record = paired_record();
    // nullopt leaves a field alone and the unsupported xx leaves the language alone, yet the
    // record is saved.
    apply_device_info(record, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "xx");
    EXPECT_EQ(record, paired_record());
    EXPECT_EQ(saved(), serialize_agent_config(paired_record()));

    // Given values replace the stored ones, an empty token too, and no is taken as a language.
    apply_device_info(record, "Bea", "Sam", "sam@example.com", "", "no");
    AgentConfig expected = paired_record();
    expected.child_name = "Bea";
    expected.parent_name = "Sam";
    expected.parent_email = "sam@example.com";
    expected.agent_token = "";
    expected.language = "no";
    EXPECT_EQ(record, expected);
    EXPECT_EQ(saved(), serialize_agent_config(expected));
}

} // namespace
} // namespace kestrimond
