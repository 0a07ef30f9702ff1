// The page bridge without a web engine: the routing of the page's calls, the granted-operation check, the
// table of frame operations, the events held until the page listens, and the texts that cross to the page.
#include "platform/page_bridge.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_config.hpp"

namespace kestrimond {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// A window that records what the bridge asked of it. Once `gone`, every operation fails as a destroyed
// window's does.
class RecordingWindow final : public PageWindow {
public:
    // Names of the window operations that succeeded, in call order; an operation refused because
    // the window is gone is not recorded, close excepted.
    std::vector<std::string> asked;
    // Every event handed to the page, as event name and payload, in delivery order.
    std::vector<std::pair<std::string, Ordered>> delivered;
    // What state() reports. The values differ where it matters (visible true but focused false,
    // width 800 but height 1400), so each query test shows that the right field was read.
    PageWindowState shown_state {.title = "Kestrimond Agent",
        .visible = true,
        .focused = false,
        .minimized = true,
        .maximized = false,
        .decorated = false,
        .resizable = true,
        .scale_factor = 2,
        .inner_width = 800,
        .inner_height = 1400};
    bool gone = false;

    std::expected<void, std::string> show() override { return record("show"); }
    std::expected<void, std::string> hide() override { return record("hide"); }
    std::expected<void, std::string> minimize() override { return record("minimize"); }
    std::expected<void, std::string> focus() override { return record("focus"); }
    std::expected<void, std::string> start_dragging() override { return record("start_dragging"); }
    std::expected<void, std::string> page_drawn() override { return record("page_drawn"); }
    // close returns nothing and is recorded even when the window is gone, so the bridge has
    // nothing to report for it.
    void close() override { asked.push_back("close"); }
    // Fails with no_window_error once gone, as the queries of a destroyed window do.
    std::expected<PageWindowState, std::string> state() const override
    {
        if (gone)
            return std::unexpected(std::string(no_window_error));
        return shown_state;
    }
    std::expected<std::string, std::string> engine_version() const override
    {
        if (gone)
            return std::unexpected(std::string(no_window_error));
        return std::string("WebKitGTK 2.48.1");
    }
    // Never fails and records even when gone; the event tests look only at what arrived here.
    void deliver(const std::string& event, const Ordered& payload) override
    {
        delivered.emplace_back(event, payload);
    }

private:
    // Shared body of the operations that can fail: once gone it refuses without recording,
    // otherwise it records the name and succeeds.
    std::expected<void, std::string> record(const char* operation)
    {
        if (gone)
            return std::unexpected(std::string(no_window_error));
        asked.push_back(operation);
        return {};
    }
};

class PageBridgeTest : public ::testing::Test {
protected:
    // Every test starts with a recording handler installed; tests that need none or another one
    // build their own bridge or replace it.
    PageBridgeTest() { bridge.set_command_handler(commands()); }

    // The answer the page gets for one call; nullopt when none came (yet).
    std::optional<CommandResult> call(const std::string& command, Json args = Json::object())
    {
        std::optional<CommandResult> answer;
        // The callback writes into the local answer, so only a reply given during bridge.call is
        // seen; a handler that keeps its reply for later leaves the result nullopt.
        bridge.call(command, std::move(args), [&](CommandResult result) { answer = std::move(result); });
        return answer;
    }

    // The page listens to `event` as the bridge script does.
    void listen(const std::string& event)
    {
        // Listening is answered with a JSON null; anything else fails the test at once.
        ASSERT_EQ(call("frame:event|listen", {{"event", event}}), CommandResult(Ordered(nullptr)));
    }

    CommandHandler commands()
    {
        // Records each command with its arguments and replies at once with {"handled": name}, so a
        // test can tell a handler's answer from the bridge's own.
        return [this](std::string name, Json args, CommandReply reply) {
            handled.emplace_back(name, args);
            reply(Ordered {{"handled", name}});
        };
    }

    // Members are built in declaration order: window exists before bridge takes it by reference.
    RecordingWindow window;
    PageBridge bridge {app_config(), window};
    std::vector<std::pair<std::string, Json>> handled;
};

// ---- Routing ---------------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, CommandsGoToTheHandlerAndFrameOperationsNever)
{
    // Only names that begin with the exact lowercase prefix frame: belong to the bridge; every
    // other name, Frame: in capitals included, goes to the handler with its arguments unchanged.
    const struct {
        std::string name;
        bool to_handler;
    } cases[] = {
        {"get_status", true},
        {"open_url", true},
        {"no_such_command", true}, // the handler decides what it answers to
        {"window|minimize", true}, // without the prefix it is a command's name
        {"Frame:window|minimize", true},
        {"frame:window|minimize", false},
        {"frame:app|version", false},
        {"frame:window|set_size", false}, // refused, but not handed on either
        {"frame:webview|internal_toggle_devtools", false},
    };
    for (const auto& c : cases) {
        handled.clear();
        const auto answer = call(c.name, {{"n", 1}});
        ASSERT_TRUE(answer.has_value()) << c.name;
        if (c.to_handler) {
            ASSERT_EQ(handled.size(), 1u) << c.name;
            EXPECT_EQ(handled[0].first, c.name);
            EXPECT_EQ(handled[0].second, (Json {{"n", 1}}));
            // The handler's own answer is passed back to the page unchanged.
            EXPECT_EQ(*answer, CommandResult(Ordered {{"handled", c.name}})) << c.name;
        } else {
            // Frame operations, whether answered, refused or unavailable, never reach the handler.
            EXPECT_TRUE(handled.empty()) << c.name;
        }
    }
}

TEST_F(PageBridgeTest, WithoutAHandlerEveryCommandIsNotFound)
{
    // A second bridge on the same window that is never given a handler.
    PageBridge bare(app_config(), window);
    std::optional<CommandResult> answer;
    bare.call("get_status", Json::object(), [&](CommandResult result) { answer = std::move(result); });
    ASSERT_TRUE(answer.has_value());
    // With no handler the bridge answers command_not_found_error naming the command, rather than
    // leaving the page waiting.
    EXPECT_EQ(*answer, CommandResult(std::unexpected(command_not_found_error("get_status"))));
    // Frame operations still answer.
    bare.call("frame:app|version", Json::object(), [&](CommandResult result) { answer = std::move(result); });
    EXPECT_EQ(*answer, CommandResult(Ordered(KESTRIMOND_VERSION)));
}

TEST_F(PageBridgeTest, ACommandAnswersWhenItsHandlerDoes)
{
    CommandReply held;
    // This handler keeps the reply instead of answering, as an asynchronous one does.
    bridge.set_command_handler([&](std::string, Json, CommandReply reply) { held = std::move(reply); });
    std::optional<CommandResult> answer;
    bridge.call("get_status", Json::object(), [&](CommandResult result) { answer = std::move(result); });
    // bridge.call returned without an answer; the page's reply comes only when the kept reply is
    // called.
    EXPECT_FALSE(answer.has_value());
    held(Ordered {{"isPaired", true}});
    EXPECT_EQ(answer, CommandResult(Ordered {{"isPaired", true}}));
}

// ---- Granted operations ----------------------------------------------------------------------------------

TEST_F(PageBridgeTest, OperationsOutsideTheGrantedListAreRefusedWithoutReachingTheWindow)
{
    // Names outside the granted list, including an unknown family and the bare prefix, are refused
    // with permission_error naming the operation.
    const std::string refused[] = {
        "frame:window|set_size",
        "frame:window|set_decorations",
        "frame:window|set_position",
        "frame:updater|check",
        "frame:updater|download_and_install",
        "frame:shell|open",
        "frame:trayx|set_menu",
        "frame:",
    };
    for (const auto& operation : refused) {
        EXPECT_EQ(
            call(operation, {{"width", 800}}), CommandResult(std::unexpected(permission_error(operation))))
            << operation;
    }
    // The refusal happens before any window operation or handler is reached.
    EXPECT_TRUE(window.asked.empty());
    EXPECT_TRUE(handled.empty());
}

TEST_F(PageBridgeTest, AGrantedOperationThisFrameDoesNotHaveIsNotAvailable)
{
    for (const std::string operation :
        {"frame:webview|internal_toggle_devtools", "frame:window|theme", "frame:tray|set_menu"}) {
        // Guards the test itself: each name is granted by app_config, so the answer below concerns
        // this frame's table, not permission.
        ASSERT_TRUE(operation_granted(app_config(), operation)) << operation;
        // Granted but without an entry in this frame's table; the text names the operation.
        EXPECT_EQ(call(operation),
            CommandResult(std::unexpected(fmt::format("{} is not available in this frame", operation))))
            << operation;
    }
    EXPECT_TRUE(window.asked.empty());
}

// ---- The table of frame operations -----------------------------------------------------------------------

TEST_F(PageBridgeTest, WindowOperationsReachTheWindowAndFailWhenItIsGone)
{
    // Page-side names map to window calls: set_focus calls focus, and drawn calls page_drawn.
    const struct {
        std::string operation;
        std::string asked;
    } cases[] = {
        {"frame:window|show", "show"},
        {"frame:window|hide", "hide"},
        {"frame:window|minimize", "minimize"},
        {"frame:window|set_focus", "focus"},
        {"frame:window|start_dragging", "start_dragging"},
        {"frame:window|close", "close"},
        {"frame:window|drawn", "page_drawn"},
    };
    for (const auto& c : cases) {
        window.asked.clear();
        // Every window operation that succeeds answers a JSON null.
        EXPECT_EQ(call(c.operation), CommandResult(Ordered(nullptr))) << c.operation;
        EXPECT_EQ(window.asked, std::vector<std::string> {c.asked}) << c.operation;
    }

    window.gone = true;
    for (const auto& c : cases) {
        // A close of a window that is gone has nothing left to refuse.
        const auto expected = c.asked == "close"
            ? CommandResult(Ordered(nullptr))
            : CommandResult(std::unexpected(std::string(no_window_error)));
        EXPECT_EQ(call(c.operation), expected) << c.operation;
    }
}

TEST_F(PageBridgeTest, QueriesAnswerFromTheWindowsState)
{
    const struct {
        std::string operation;
        Ordered value;
    } cases[] = {
        {"frame:window|title", "Kestrimond Agent"},
        {"frame:window|is_visible", true},
        {"frame:window|is_focused", false},
        {"frame:window|is_minimized", true},
        {"frame:window|is_maximized", false},
        {"frame:window|is_decorated", false},
        {"frame:window|is_resizable", true},
        {"frame:window|scale_factor", 2},
        {"frame:window|inner_size", {{"width", 800}, {"height", 1400}}},
        {"frame:app|frame_version", "WebKitGTK 2.48.1"},
        {"frame:app|version", KESTRIMOND_VERSION},
        {"frame:app|name", "Kestrimond Agent"},
        {"frame:app|identifier", app_config().identity.identifier},
    };
    // Queries answer from state() or from the program's configuration and call none of the
    // recorded operations.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.operation), CommandResult(c.value)) << c.operation;
    EXPECT_TRUE(window.asked.empty());

    // Once the window is gone its queries fail; what the program knows of itself still answers.
    window.gone = true;
    for (const auto& c : cases) {
        // frame_version comes from the window's engine_version, so it fails with the window;
        // version, name and identifier come from the program and keep answering.
        const bool of_the_window
            = c.operation.starts_with("frame:window|") || c.operation.ends_with("frame_version");
        const auto expected = of_the_window ? CommandResult(std::unexpected(std::string(no_window_error)))
                                            : CommandResult(c.value);
        EXPECT_EQ(call(c.operation), expected) << c.operation;
    }
}

TEST_F(PageBridgeTest, EventOperationsNeedTheEventAsAString)
{
    // event must be present in an object and be a string: an object without it, or an array of
    // arguments, gives missing_argument_error, while a number or null gives
    // invalid_argument_error.
    const struct {
        std::string operation;
        Json args;
        std::string error;
    } cases[] = {
        {"frame:event|listen", Json::object(), missing_argument_error("frame:event|listen", "event")},
        {"frame:event|listen", {{"event", 7}},
            invalid_argument_error("frame:event|listen", "event", "a string")},
        {"frame:event|unlisten", {{"name", "x"}}, missing_argument_error("frame:event|unlisten", "event")},
        {"frame:event|emit", Json::array({"x"}), missing_argument_error("frame:event|emit", "event")},
        {"frame:event|emit_to", {{"event", nullptr}},
            invalid_argument_error("frame:event|emit_to", "event", "a string")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.operation, c.args), CommandResult(std::unexpected(c.error)))
            << c.operation << c.args;
    // A refused event operation delivers nothing.
    EXPECT_TRUE(window.delivered.empty());
}

// ---- Events ----------------------------------------------------------------------------------------------

TEST_F(PageBridgeTest, EventsWaitForTheirListenerAndArriveInOrder)
{
    // Emitted before any listener exists, all three events wait.
    bridge.emit("pairing-code", "482913");
    bridge.emit("status-update", "waiting_for_pairing");
    bridge.emit("pairing-code", "100200");
    EXPECT_TRUE(window.delivered.empty());

    listen("pairing-code");
    using Delivered = std::vector<std::pair<std::string, Ordered>>;
    // Listening to pairing-code releases only that event's waiting payloads, oldest first;
    // status-update keeps waiting.
    EXPECT_EQ(window.delivered, (Delivered {{"pairing-code", "482913"}, {"pairing-code", "100200"}}));

    // Listened to: at once. The other event still waits, for its own listener.
    bridge.emit("pairing-code", "777777");
    EXPECT_EQ(window.delivered.back(), (std::pair<std::string, Ordered> {"pairing-code", "777777"}));
    listen("status-update");
    EXPECT_EQ(
        window.delivered.back(), (std::pair<std::string, Ordered> {"status-update", "waiting_for_pairing"}));
    // Four in all: the two queued pairing codes, the one sent while listened to, then
    // status-update.
    EXPECT_EQ(window.delivered.size(), 4u);

    // Unlistened, the event waits again.
    EXPECT_EQ(call("frame:event|unlisten", {{"event", "pairing-code"}}), CommandResult(Ordered(nullptr)));
    bridge.emit("pairing-code", "999999");
    // Still four: after unlisten, the new pairing code waits instead of being delivered.
    EXPECT_EQ(window.delivered.size(), 4u);
    listen("pairing-code");
    EXPECT_EQ(window.delivered.back(), (std::pair<std::string, Ordered> {"pairing-code", "999999"}));
}

TEST_F(PageBridgeTest, ANewDocumentGetsEventsOnlyOnceItListens)
{
    listen("child-notice");
    // page_reset drops the page's listeners, so the event emitted next waits even though the old
    // document listened to it.
    bridge.page_reset();
    bridge.emit("child-notice", Ordered {{"id", "n-1"}});
    EXPECT_TRUE(window.delivered.empty());
    listen("child-notice");
    ASSERT_EQ(window.delivered.size(), 1u);
    EXPECT_EQ(window.delivered[0].second, (Ordered {{"id", "n-1"}}));
}

TEST_F(PageBridgeTest, APageThatNeverListensKeepsOnlyTheNewestEvents)
{
    // Emits max_queued_events + 5 status values, numbered from 0, while no one listens.
    for (std::size_t i = 0; i < max_queued_events + 5; ++i)
        bridge.emit("status-update", i);
    bridge.emit("pairing-code", "482913");
    listen("status-update");
    // Only max_queued_events remain: values 0 to 4 were dropped, so delivery runs from 5 to
    // max_queued_events + 4.
    ASSERT_EQ(window.delivered.size(), max_queued_events);
    EXPECT_EQ(window.delivered.front().second, 5);
    EXPECT_EQ(window.delivered.back().second, max_queued_events + 4);
}

TEST_F(PageBridgeTest, ThePageEmitsToItsOwnListeners)
{
    listen("theme");
    // emit and emit_to both reach the page's own listener with the given payload.
    for (const std::string operation : {"frame:event|emit", "frame:event|emit_to"})
        EXPECT_EQ(call(operation, {{"event", "theme"}, {"payload", {{"dark", true}}}}),
            CommandResult(Ordered(nullptr)));
    // Without a payload the event arrives with a JSON null.
    EXPECT_EQ(call("frame:event|emit", {{"event", "theme"}}), CommandResult(Ordered(nullptr)));
    using Delivered = std::vector<std::pair<std::string, Ordered>>;
    EXPECT_EQ(window.delivered,
        (Delivered {{"theme", {{"dark", true}}}, {"theme", {{"dark", true}}}, {"theme", nullptr}}));
}

// ---- Texts that cross to the page ------------------------------------------------------------------------

TEST(PageBridgeMessages, OnlyTheBridgeScriptsCallIsRead)
{
    // A call is an object with a string command. args is optional, defaults to an empty object and
    // may be any JSON value, an array too. A non-string command, a missing command, a top-level
    // array, cut-off text and empty text are all malformed.
    const struct {
        std::string text;
        std::optional<PageCall> call; // nullopt: malformed
    } cases[] = {
        {R"({"command":"get_status","args":{"lang":"de"}})", PageCall {"get_status", {{"lang", "de"}}}},
        {R"({"command":"get_status"})", PageCall {"get_status", Json::object()}},
        {R"({"args":[1],"command":"frame:app|version"})", PageCall {"frame:app|version", Json::array({1})}},
        {R"({"command":7})", std::nullopt},
        {R"({"args":{}})", std::nullopt},
        {R"(["get_status"])", std::nullopt},
        {R"({"command":"get_status")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = parse_page_call(c.text);
        if (!c.call) {
            // Every malformed text gives the same malformed_call_error.
            EXPECT_EQ(read, std::unexpected(std::string(malformed_call_error))) << c.text;
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(read->command, c.call->command) << c.text;
        EXPECT_EQ(read->args, c.call->args) << c.text;
    }
}

TEST(PageBridgeMessages, RepliesAndEventsAreTheScriptsJson)
{
    // Keys keep their insertion order, b before a, because the value is an ordered_json.
    EXPECT_EQ(page_reply_text(Ordered {{"b", 1}, {"a", 2}}), R"({"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(page_reply_text(std::unexpected(std::string("command x not found"))),
        R"({"ok":false,"error":"command x not found"})");
    // Text that is not UTF-8 is replaced, never a reason to drop the answer.
    EXPECT_EQ(
        page_reply_text(Ordered(std::string("caf\xe9"))), "{\"ok\":true,\"value\":\"caf\xef\xbf\xbd\"}");
    // The payload is written as JSON text into a call guarded by window.__KESTRIMOND__, so the
    // script does nothing on a page without the bridge object; </script> stays as it is.
    EXPECT_EQ(page_event_script("status-update", Ordered {{"s", "</script>"}}),
        R"(window.__KESTRIMOND__ && window.__KESTRIMOND__.__deliver("status-update", {"s":"</script>"});)");
}

} // namespace
} // namespace kestrimond
