/*
 * Tests the command layer that the agent's page and tray call into: status reporting, the link
 * table, command dispatch, resolving a parent-approval request through the cloud, the rule that
 * turns a child's request into an action, and the pause, reset, quit and cancel commands. The
 * Commands fixture gives each test a temporary data directory, a test clock, a FakeCloud wired in
 * as the cloud base, a RecordingAppHandle that records events, tray menus and exit codes, and a
 * shared config that starts from the unregistered record. Tests edit that record through change,
 * which saves it, script the fake's answers, run a command, and then check the result JSON, the
 * record, the recorded events and the requests the fake saw.
 */
#include "commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "cloud.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/records.hpp"
#include "support/scoped_setting.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"
#include "tray.hpp"

namespace kestrimond {
namespace {

using testing::FakeCloud;
using testing::LogCapture;
using testing::paired_record;
using testing::record_of;
using testing::RecordingAppHandle;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using testing::TempDataDir;
using testing::unregistered_record;

// The value round-trips through text into a plain json, whose object keys are kept sorted, so
// results can be indexed and searched with contains regardless of insertion order.
nlohmann::json parsed(const nlohmann::ordered_json& value)
{
    return nlohmann::json::parse(value.dump());
}

class Commands : public ::testing::Test {
protected:
    // The guard stays alive across both the edit and save_config, so the edit and the save happen
    // under one lock.
    void change(const std::function<void(AgentConfig&)>& edit)
    {
        auto guard = config->lock();
        edit(*guard);
        save_config(*guard);
    }

    // The whole record is replaced with the paired record first, so earlier edits in the test are
    // lost. The type may be empty, to model a request that has no type.
    void pair_with_pending(const std::string& id, const std::optional<std::string>& type)
    {
        change([&](AgentConfig& c) {
            c = paired_record();
            c.pending_action_id = id;
            c.pending_action_type = type;
        });
    }

    // The status string goes into the JSON exactly as given, so spellings such as "Approved" or ""
    // reach the resolver unchanged.
    void decide(const std::string& status)
    {
        cloud.answer(
            "/checkActionStatus", {.status = 200, .body = nlohmann::json {{"status", status}}.dump()});
    }

    TempDataDir dir;
    ScopedTestClock test_clock;
    FakeCloud cloud;
    ScopedSetting<std::string> cloud_setting {cloud_base, set_cloud_base, cloud.base_url()};
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    // Starts unregistered; the status test below shows its device id is win_1 and every optional
    // field is null.
    SharedConfig config = make_shared_config(unregistered_record());
};

TEST_F(Commands, StatusOfAFreshRecord)
{
    auto status = get_status(config);
    // Every status key is present, null when unset, in alphabetical order.
    EXPECT_EQ(status.dump(),
        R"({"childName":null,"deviceId":"win_1","isPaired":false,"isPaused":false,"language":"en",)"
        R"("lastReportAt":null,"pairingCode":null,"parentEmail":null,"parentName":null,)"
        R"("pendingActionId":null,"pendingActionType":null})");
}

TEST_F(Commands, StatusNeverCarriesTheTokenOrTheParentAccount)
{
    change([](AgentConfig& c) {
        c.agent_token = "secret";
        c.parent_user_id = "parent-1";
        c.quit_approved = true;
    });
    // The token, the parent's id and the quit flag are all set, so their absence from the status
    // text shows they are left out, not merely unset.
    auto text = get_status(config).dump();
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("parent-1"), std::string::npos);
    EXPECT_EQ(text.find("quit"), std::string::npos);
}

TEST(OpenLink, AddressesFollowTheLinkTable)
{
    ScopedSetting<std::string> site {site_base, set_site_base, "https://site.example"};
    struct Case {
        std::string which, lang, address;
    };
    // In these rows de, tr, no, ja and zh are kept, while DE, pt-BR and an empty language fall
    // back to en. The link name is matched exactly, so "Privacy" and "" are unknown.
    const std::vector<Case> cases {
        {"privacy", "de", "https://site.example/privacy.html?lang=de"},
        {"privacy", "DE", "https://site.example/privacy.html?lang=en"},
        {"privacy", "pt-BR", "https://site.example/privacy.html?lang=en"},
        {"privacy", "", "https://site.example/privacy.html?lang=en"},
        {"terms", "tr", "https://site.example/terms.html?lang=tr"},
        {"howto", "no", "https://site.example/ebeveynler.html?lang=no"},
        {"download", "ja", "https://site.example/download.html?ref=agent&lang=ja"},
        {"register", "zh", "https://site.example/?lang=zh#basla"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_address(c.which, c.lang), c.address) << c.which << " " << c.lang;
    EXPECT_FALSE(link_address("Privacy", "en"));
    EXPECT_FALSE(link_address("", "en"));
    // open_link goes through the same lookup and reports an unknown name as the text unknown link.
    auto refused = open_link("PRIVACY", "en");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown link");
}

TEST_F(Commands, DispatchRefusesUnknownNamesAndBadArgumentsBeforeAnythingRuns)
{
    CommandContext context {app, config};
    // Replies are collected in order, so each index below matches one accepted dispatch.
    std::vector<CommandResult> replies;
    auto collect = [&](CommandResult result) { replies.push_back(std::move(result)); };
    // An unknown command name makes dispatch return false and produces no reply. A known name
    // returns true even when its arguments are bad, and the problem is reported through the
    // callback.
    EXPECT_FALSE(dispatch_command(context, "set_window_size", nlohmann::json::object(), collect));
    EXPECT_TRUE(dispatch_command(context, "open_link", {{"which", "privacy"}}, collect));
    EXPECT_TRUE(dispatch_command(context, "open_link", {{"which", 5}, {"lang", "en"}}, collect));
    EXPECT_TRUE(dispatch_command(context, "dismiss_notice", nlohmann::json::object(), collect));
    EXPECT_TRUE(dispatch_command(context, "send_child_message", {{"noticeId", 17}}, collect));
    ASSERT_EQ(replies.size(), 4u);
    for (const auto& reply : replies)
        ASSERT_FALSE(reply);
    // Each error names the offending argument in backticks, and the first also names the command.
    EXPECT_NE(replies[0].error().find("`lang`"), std::string::npos);
    EXPECT_NE(replies[0].error().find("`open_link`"), std::string::npos);
    EXPECT_NE(replies[1].error().find("`which`"), std::string::npos);
    EXPECT_NE(replies[2].error().find("`id`"), std::string::npos);
    EXPECT_NE(replies[3].error().find("`noticeId`"), std::string::npos);
    // No request reaches the fake, so argument checking came before any command ran.
    EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(Commands, TaskCommandsAnswerFromTheirOwnTask)
{
    CommandContext context {app, config};
    // get_status answers from its own task, so the reply may arrive on another thread; the test
    // therefore waits on a promise instead of reading a local value.
    std::promise<CommandResult> answer;
    ASSERT_TRUE(
        dispatch_command(context, "get_status", nullptr, [&](CommandResult r) { answer.set_value(r); }));
    auto result = answer.get_future().get();
    ASSERT_TRUE(result);
    EXPECT_EQ(parsed(*result)["deviceId"], "win_1");
}

TEST_F(Commands, NothingPendingSendsNoRequest)
{
    // With no pending id, the resolver answers no_pending without querying the cloud.
    auto result = resolve_pending_action(app, config);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"status":"no_pending"})");
    EXPECT_EQ(cloud.request_count("/checkActionStatus"), 0u);
}

TEST_F(Commands, DecisionQueryBodyAndErrors)
{
    pair_with_pending("act-1", "pause");
    struct Case {
        ScriptedAnswer answer;
        std::string error;
    };
    // A refused status gives the call's own failure text, while an accepted body without a string
    // status gives a parse error. None of these cases clears the pending id.
    const std::vector<Case> cases {
        {{.status = 500, .body = "oops"}, "Check action failed (500 Internal Server Error): oops"},
        {{.status = 200, .body = R"({"actionType":"pause"})"}, "Parse error: error decoding response body"},
        {{.status = 200, .body = R"({"status":7})"}, "Parse error: error decoding response body"},
    };
    for (const auto& c : cases) {
        cloud.answer("/checkActionStatus", c.answer);
        auto result = resolve_pending_action(app, config);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    const auto queries = cloud.requests("/checkActionStatus");
    ASSERT_EQ(queries.size(), cases.size());
    // The query carries the action id together with both credentials, with the keys sorted.
    EXPECT_EQ(queries.back().body, R"({"actionId":"act-1","agentToken":"tok-secret","deviceId":"win_1"})");
    EXPECT_EQ(record_of(config).pending_action_id, "act-1");
}

TEST_F(Commands, UndecidedAnswersLeaveTheRequestPending)
{
    pair_with_pending("act-1", "pause");
    // Only the exact lowercase decisions count. Anything else, including near spellings and an
    // empty string, is answered as still pending with the stored type.
    for (std::string status : {"pending", "Approved", "approved ", "DENIED", ""}) {
        decide(status);
        auto result = resolve_pending_action(app, config);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->dump(), R"({"actionType":"pause","status":"pending"})") << status;
    }
    EXPECT_EQ(record_of(config).pending_action_id, "act-1");
    EXPECT_FALSE(record_of(config).is_paused);
}

TEST_F(Commands, DenialClearsTheRequestAndTellsThePage)
{
    pair_with_pending("act-1", "unpair");
    decide("denied");
    auto resolution = resolve_pending_action_detailed(app, config);
    ASSERT_TRUE(resolution.result);
    EXPECT_EQ(resolution.result->dump(), R"({"actionType":"unpair","status":"denied"})");
    // applied is true because this call cleared the same request it asked about.
    EXPECT_TRUE(resolution.applied);
    EXPECT_FALSE(record_of(config).pending_action_id);
    EXPECT_FALSE(record_of(config).pending_action_type);
    EXPECT_TRUE(record_of(config).is_paired);
    // The page learns of the denial through one status-update event, and the device stays paired.
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, "status-update");
    EXPECT_EQ(app->events()[0].payload, "denied");
}

TEST_F(Commands, DenialOfAReplacedRequestKeepsTheNewerOne)
{
    pair_with_pending("act-old", "pause");
    // The handler runs while the query is in flight and swaps in a newer request, so the denial
    // arrives for an id that is no longer stored.
    cloud.answer_with("/checkActionStatus", [&](const testing::RecordedRequest&) {
        change([](AgentConfig& c) {
            c.pending_action_id = "act-new";
            c.pending_action_type = "quit";
        });
        return ScriptedAnswer {.status = 200, .body = R"({"status":"denied"})"};
    });
    auto resolution = resolve_pending_action_detailed(app, config);
    ASSERT_TRUE(resolution.result);
    // The result still names the type of the request that was asked about.
    EXPECT_EQ(resolution.result->dump(), R"({"actionType":"pause","status":"denied"})");
    // The denial is not applied, so the newer request survives, yet one status-update event is
    // still sent.
    EXPECT_FALSE(resolution.applied);
    EXPECT_EQ(record_of(config).pending_action_id, "act-new");
    EXPECT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
}

TEST_F(Commands, ApprovedPausePausesThroughSetPaused)
{
    pair_with_pending("act-1", "pause");
    decide("approved");
    auto result = resolve_pending_action(app, config);
    ASSERT_TRUE(result);
    // The approval is applied through set_paused, which saves, rebuilds the tray and broadcasts;
    // all three effects are checked below.
    EXPECT_EQ(result->dump(), R"({"actionType":"pause","isPaused":true,"status":"approved"})");
    EXPECT_TRUE(record_of(config).is_paused);
    EXPECT_FALSE(record_of(config).pending_action_id);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].payload, "paused");
    const auto menus = app->tray_menus();
    ASSERT_FALSE(menus.empty());
    // The rebuilt menu has six items, and its fourth now offers to resume.
    ASSERT_EQ(menus.back().size(), 6u);
    EXPECT_EQ(menus.back()[3].label, "Resume Monitoring");
    // The saved file must equal the serialized current record, which shows the change was
    // persisted.
    EXPECT_EQ(dir.read("config.json"), serialize_agent_config(record_of(config)));
}

TEST_F(Commands, ApprovedUnpairRegistersAgain)
{
    pair_with_pending("act-1", "unpair");
    decide("approved");
    // The registration that follows approval answers with a new pairing code, which the result
    // reports.
    cloud.answer("/registerAgent", {.status = 200, .body = R"({"success":true,"pairingCode":"654321"})"});
    auto result = resolve_pending_action(app, config);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), R"({"actionType":"unpair","pairingCode":"654321","status":"approved"})");
    AgentConfig after = record_of(config);
    EXPECT_FALSE(after.is_paired);
    EXPECT_EQ(after.device_id, "win_1");
    EXPECT_FALSE(after.agent_token);
    EXPECT_FALSE(after.child_name);
    EXPECT_FALSE(after.parent_name);
    EXPECT_EQ(after.pairing_code, "654321");
    // The registration is sent with a null token, matching the cleared record.
    EXPECT_EQ(cloud.requests("/registerAgent").at(0).json()["agentToken"], nullptr);
    // The page, shown or not, learns of the new code; the tray no longer says connected.
    ASSERT_EQ(app->event_names(), (std::vector<std::string> {"pairing-code", "status-update"}));
    EXPECT_EQ(app->events()[0].payload, "654321");
    EXPECT_EQ(app->events()[1].payload, "waiting_for_pairing");
    const auto menus = app->tray_menus();
    ASSERT_FALSE(menus.empty());
    EXPECT_EQ(menus.back()[0].label, "Status: Not paired");
    // The code is this run's: a page loaded afterwards is answered it without a new registration.
    auto page = register_agent(config);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->dump(), R"("654321")");
    EXPECT_EQ(cloud.request_count("/registerAgent"), 1u);
}

TEST_F(Commands, ApprovedUnpairWithAFailingRegistration)
{
    pair_with_pending("act-1", "unpair");
    decide("approved");
    // A registration refused with 409 is mapped to the still-paired message.
    cloud.answer("/registerAgent", {.status = 409, .body = "still paired"});
    auto result = resolve_pending_action(app, config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Device is still paired. Ask a parent to approve unpairing first.");
    // The unpairing is already applied when registration fails: not paired, no token, no code and
    // no pending request. Only the status-update event is sent, with no pairing-code event.
    AgentConfig after = record_of(config);
    EXPECT_FALSE(after.is_paired);
    EXPECT_FALSE(after.agent_token);
    EXPECT_FALSE(after.pairing_code);
    EXPECT_FALSE(after.pending_action_id);
    ASSERT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
    EXPECT_EQ(app->events()[0].payload, "waiting_for_pairing");
}

TEST_F(Commands, ApprovedQuitSavesTheFlagBeforeTheDisconnectSignalAndExitsZero)
{
    pair_with_pending("act-1", "quit");
    decide("approved");
    std::string file_at_signal;
    // The handler reads the config file at the moment the disconnect report arrives, capturing
    // what was saved before the signal.
    cloud.answer_with("/reportActivity", [&](const testing::RecordedRequest&) {
        file_at_signal = dir.read("config.json");
        return ScriptedAnswer {.status = 200};
    });
    (void)resolve_pending_action(app, config);
    // An approved quit ends the agent with exit code 0.
    EXPECT_EQ(app->exit_code(), 0);
    ASSERT_EQ(cloud.request_count("/reportActivity"), 1u);
    EXPECT_EQ(cloud.requests("/reportActivity")[0].json()["type"], "disconnect");
    // The file captured at signal time must already hold quit_approved and no pending id.
    auto at_signal = deserialize_agent_config(file_at_signal);
    ASSERT_TRUE(at_signal);
    EXPECT_TRUE(at_signal->quit_approved);
    EXPECT_FALSE(at_signal->pending_action_id);
}

TEST_F(Commands, ApprovalOfAnUnknownOrMissingTypeOnlyClearsTheRequest)
{
    pair_with_pending("act-1", std::nullopt);
    decide("approved");
    auto result = resolve_pending_action(app, config);
    ASSERT_TRUE(result);
    // A missing type comes back as an empty actionType. The request is cleared and nothing else
    // changes, with no events sent.
    EXPECT_EQ(result->dump(), R"({"actionType":"","status":"approved"})");
    EXPECT_FALSE(record_of(config).pending_action_id);
    EXPECT_FALSE(record_of(config).is_paused);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Commands, LateApprovalOfACancelledRequestChangesNothing)
{
    pair_with_pending("act-1", "pause");
    // The pairing code is cleared up front, so the late answer's pairingCode is null.
    change([](AgentConfig& c) { c.pairing_code.reset(); });
    // The handler clears the pending request while the query is in flight, modelling a
    // cancellation that crosses paths with an approval.
    cloud.answer_with("/checkActionStatus", [&](const testing::RecordedRequest&) {
        change([](AgentConfig& c) {
            c.pending_action_id.reset();
            c.pending_action_type.reset();
        });
        return ScriptedAnswer {.status = 200, .body = R"({"status":"approved"})"};
    });
    auto resolution = resolve_pending_action_detailed(app, config);
    ASSERT_TRUE(resolution.result);
    // A late answer reports isPaused and pairingCode as they stand, instead of applying the pause.
    EXPECT_EQ(resolution.result->dump(),
        R"({"actionType":"pause","isPaused":false,"pairingCode":null,"status":"approved"})");
    EXPECT_FALSE(resolution.applied);
    EXPECT_FALSE(record_of(config).is_paused);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Commands, CommandsConcurrencyTwoResolversApplyOneApprovalOnce)
{
    pair_with_pending("act-1", "pause");
    // Both resolvers have their answer before either applies it: each query is answered once both came.
    cloud.answer_with("/checkActionStatus", [&](const testing::RecordedRequest&) {
        // Each answer is held until both queries have reached the fake. If the wait returns false,
        // the scripted 500 makes that resolver fail instead of answering approved.
        if (!cloud.wait_for_requests("/checkActionStatus", 2))
            return ScriptedAnswer {.status = 500, .body = "the other resolver did not ask"};
        return ScriptedAnswer {.status = 200, .body = R"({"status":"approved"})"};
    });
    auto first = std::async(std::launch::async, [&] { return resolve_pending_action_detailed(app, config); });
    auto second
        = std::async(std::launch::async, [&] { return resolve_pending_action_detailed(app, config); });
    auto first_resolution = first.get();
    auto second_resolution = second.get();
    ASSERT_TRUE(first_resolution.result && second_resolution.result);
    auto a = parsed(*first_resolution.result);
    auto b = parsed(*second_resolution.result);
    // An applied result carries isPaused without pairingCode, while a late one carries
    // pairingCode, as in the cancelled case above. Bools add as 0 or 1, so exactly one of each is
    // expected.
    int applied = (a.contains("isPaused") && !a.contains("pairingCode"))
        + (b.contains("isPaused") && !b.contains("pairingCode"));
    int late = a.contains("pairingCode") + b.contains("pairingCode");
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(late, 1);
    // Each call tells whether it was the one that applied the decision.
    EXPECT_EQ(first_resolution.applied, a.contains("isPaused") && !a.contains("pairingCode"));
    EXPECT_EQ(second_resolution.applied, b.contains("isPaused") && !b.contains("pairingCode"));
    // Only the resolver that applied the decision broadcasts, giving one status-update event in
    // all.
    EXPECT_EQ(app->event_names(), std::vector<std::string> {"status-update"});
}

TEST(ChildRequests, OneRuleDecidesForThePageAndTheTray)
{
    using A = ChildAction;
    using R = ChildRequest;
    struct Case {
        R request;
        bool paired;
        bool paused;
        bool pending;
        A page;
        A tray;
    };
    // A pending request never changes the outcome: a new approval request replaces it.
    const std::vector<Case> cases {
        {R::toggle_pause, false, false, false, A::pause, A::pause},
        {R::toggle_pause, false, false, true, A::pause, A::pause},
        {R::toggle_pause, false, true, false, A::resume, A::resume},
        {R::toggle_pause, false, true, true, A::resume, A::resume},
        {R::toggle_pause, true, false, false, A::ask_parent, A::ask_parent},
        {R::toggle_pause, true, false, true, A::ask_parent, A::ask_parent},
        {R::toggle_pause, true, true, false, A::resume, A::resume},
        {R::toggle_pause, true, true, true, A::resume, A::resume},
        {R::unpair, false, false, false, A::register_anew, A::register_anew},
        {R::unpair, false, true, true, A::register_anew, A::register_anew},
        {R::unpair, true, false, false, A::ask_parent, A::ask_parent},
        {R::unpair, true, true, true, A::ask_parent, A::ask_parent},
        // The one difference: the tray's unpaired quit tells the cloud that the agent is going away.
        {R::quit, false, false, false, A::exit, A::disconnect_and_exit},
        {R::quit, false, true, true, A::exit, A::disconnect_and_exit},
        {R::quit, true, false, false, A::ask_parent, A::ask_parent},
        {R::quit, true, true, true, A::ask_parent, A::ask_parent},
    };
    for (const auto& c : cases) {
        // Each case starts from a new record, so only the three flags set here vary.
        AgentConfig record = new_agent_config();
        record.is_paired = c.paired;
        record.is_paused = c.paused;
        if (c.pending) {
            record.pending_action_id = "a0";
            // Any pending request will do; its id and type play no part in the rule.
            record.pending_action_type = "quit";
        }
        // The enum is cast to int so that the trace message can print it.
        SCOPED_TRACE(::testing::Message()
            << "request " << static_cast<int>(c.request) << ", paired " << c.paired << ", paused " << c.paused
            << ", pending " << c.pending);
        EXPECT_EQ(decide_child_request(Surface::page, c.request, record), c.page);
        EXPECT_EQ(decide_child_request(Surface::tray, c.request, record), c.tray);
    }
}

TEST_F(Commands, UnpairedQuitSendsTheDisconnectSignalFromTheTrayOnly)
{
    for (auto surface : {Surface::page, Surface::tray}) {
        // A new handle for each surface keeps each exit code separate.
        auto ended = std::make_shared<RecordingAppHandle>();
        auto outcome = carry_out_child_request(ended, config, surface, ChildRequest::quit);
        EXPECT_FALSE(outcome.answer);
        EXPECT_EQ(ended->exit_code(), 0);
    }
    const auto signals = cloud.requests("/reportActivity");
    // There is one disconnect report in all: the tray's quit sends it and the page's does not.
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_NE(signals[0].body.find(R"("type":"disconnect")"), std::string::npos) << signals[0].body;
}

TEST_F(Commands, TogglePauseWithoutApproval)
{
    // Unpaired and running: pause at once; paired and paused: resume at once.
    auto paused = toggle_pause(app, config);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->dump(), R"({"isPaused":true,"status":"toggled"})");
    // The first toggle left the record paused, so being paired now still resumes at once.
    change([](AgentConfig& c) { c.is_paired = true; });
    auto resumed = toggle_pause(app, config);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->dump(), R"({"isPaused":false,"status":"toggled"})");
    EXPECT_EQ(cloud.requests().size(), 0u);
    ASSERT_EQ(app->events().size(), 2u);
    EXPECT_EQ(app->events()[0].payload, "paused");
    EXPECT_EQ(app->events()[1].payload, "resumed");
}

TEST_F(Commands, TogglePauseWhilePairedAsksTheParent)
{
    change([](AgentConfig& c) { c.is_paired = true; });
    // Two answers are queued: the second toggle asks again, and its id replaces the first in the
    // record.
    cloud.answer_sequence("/requestAgentAction",
        {{.status = 200, .body = R"({"success":true,"actionId":"a1"})"},
            {.status = 200, .body = R"({"success":true,"actionId":"a2"})"}});
    auto first = toggle_pause(app, config);
    auto second = toggle_pause(app, config);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->dump(), R"({"actionId":"a1","status":"pending_approval"})");
    EXPECT_EQ(record_of(config).pending_action_id, "a2");
    EXPECT_EQ(record_of(config).pending_action_type, "pause");
    // Asking the parent changes nothing locally: the record is not paused and no events are sent.
    EXPECT_FALSE(record_of(config).is_paused);
    EXPECT_TRUE(app->events().empty());
}

TEST_F(Commands, TogglePauseOfflineLeavesEverything)
{
    change([](AgentConfig& c) { c.is_paired = true; });
    FakeCloud gone;
    // The base is set to an address whose server is then stopped, so the action request fails to
    // connect.
    set_cloud_base(gone.base_url());
    gone.stop();
    auto result = toggle_pause(app, config);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to request action: ")) << result.error();
    // The failed request leaves no pending id and no pause.
    EXPECT_FALSE(record_of(config).pending_action_id);
    EXPECT_FALSE(record_of(config).is_paused);
}

TEST_F(Commands, ResetPairing)
{
    cloud.answer("/registerAgent", {.status = 200, .body = R"({"success":true,"pairingCode":"111222"})"});
    auto reset = reset_pairing(app, config);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->dump(), R"({"pairingCode":"111222","status":"reset"})");
    // A 409 with no body still maps to the still-paired message.
    cloud.answer("/registerAgent", {.status = 409});
    auto refused = reset_pairing(app, config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Device is still paired. Ask a parent to approve unpairing first.");
    change([](AgentConfig& c) { c.is_paired = true; });
    // Once paired, reset asks the parent for an unpair instead of registering.
    cloud.answer("/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"u1"})"});
    auto pending = reset_pairing(app, config);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->dump(), R"({"actionId":"u1","status":"pending_approval"})");
    EXPECT_EQ(record_of(config).pending_action_type, "unpair");
}

TEST_F(Commands, RequestQuit)
{
    change([](AgentConfig& c) { c.is_paired = true; });
    cloud.answer("/requestAgentAction", {.status = 200, .body = R"({"success":true,"actionId":"q1"})"});
    auto pending = request_quit(app, config);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->dump(), R"({"actionId":"q1","status":"pending_approval"})");
    // No exit code is recorded while the quit waits for approval.
    EXPECT_FALSE(app->exit_code());

    change([](AgentConfig& c) { c.is_paired = false; });
    (void)request_quit(app, config);
    EXPECT_EQ(app->exit_code(), 0);
    EXPECT_EQ(cloud.request_count("/reportActivity"), 0u);
}

TEST_F(Commands, CancelForgetsTheRequestWhateverTheCloudSays)
{
    struct Case {
        std::optional<ScriptedAnswer> answer; // none: nothing pending
        std::string log;
    };
    const std::vector<Case> cases {
        {std::nullopt, ""},
        {ScriptedAnswer {.status = 200}, "Action cancelled on server: act-1"},
        {ScriptedAnswer {.status = 503, .body = "x"}, "Server cancel returned: 503 Service Unavailable"},
        {ScriptedAnswer {.drop_connection = true}, "Failed to cancel action on server: "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::size_t before = cloud.request_count("/cancelAgentAction");
        if (c.answer) {
            pair_with_pending("act-1", "quit");
            cloud.answer("/cancelAgentAction", *c.answer);
        }
        // The config file is removed before each case, so finding it afterwards shows that cancel
        // saved the record.
        std::filesystem::remove(dir.file("config.json"));
        auto result = cancel_pending_action(config);
        // Cancelling always succeeds and clears the id, whether the cloud accepted, refused,
        // dropped the connection or was never asked.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->dump(), R"({"status":"cancelled"})");
        EXPECT_FALSE(record_of(config).pending_action_id);
        EXPECT_TRUE(dir.exists("config.json"));
        if (!c.answer) {
            EXPECT_EQ(cloud.request_count("/cancelAgentAction"), before);
            continue;
        }
        // The cancel request carries the action id and both credentials.
        ASSERT_GE(cloud.request_count("/cancelAgentAction"), before + 1);
        EXPECT_EQ(cloud.requests("/cancelAgentAction").back().body,
            R"({"actionId":"act-1","agentToken":"tok-secret","deviceId":"win_1"})");
        bool found = false;
        // The check passes if any captured line starts with the expected text; the
        // dropped-connection row gives only a prefix.
        for (const auto& line : log.lines())
            found = found || line.message.starts_with(c.log);
        EXPECT_TRUE(found) << c.log;
    }
}

TEST_F(Commands, SetPausedAlwaysSavesRebuildsAndBroadcasts)
{
    // Setting paused to false on a record that is not paused still saves, rebuilds the tray once
    // and broadcasts resumed.
    set_paused(app, config, false);
    EXPECT_EQ(app->tray_menus().size(), 1u);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].payload, "resumed");
    EXPECT_TRUE(dir.exists("config.json"));
}

} // namespace
} // namespace kestrimond
