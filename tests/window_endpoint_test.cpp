#include "platform/linux/window_endpoint.hpp"
#include "platform/linux/frame_impl.hpp"
#include "platform/linux/linux_app_handle.hpp"
#include "platform/linux/window_host.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::eventually_pumping;

// A resident that restarts runs this test program again (see ReapedBeforeTheAgentReplacesItself). Started
// so, the program only writes down its own children and ends, before any test runs.
constexpr const char* report_children_variable = "KESTRIMOND_TEST_REPORT_CHILDREN";
[[maybe_unused]] const bool restarted_to_report_children = [] {
    const char* report = std::getenv(report_children_variable);
    if (!report)
        return false;
    const auto self = ::getpid();
    const std::string children = testing::read_file(fmt::format("/proc/{}/task/{}/children", self, self));
    testing::write_file(report, children.empty() ? "none" : children);
    ::_exit(0);
}();

struct SocketPair {
    UniqueFd ours;
    UniqueFd peer;
};

SocketPair socket_pair()
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The peer's blocking write of all of `bytes`.
void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        ASSERT_GT(written, 0) << std::strerror(errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The length prefix of a message of `size` bytes.
std::string length_prefix(std::uint32_t size)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((size >> shift) & 0xff));
    return out;
}

// A call whose arguments nest `levels` deep: a 20 KB message for 10,000 levels.
std::string deep_call(std::size_t levels)
{
    const std::string text = fmt::format(R"({{"kind":"call","id":1,"command":"get_status","args":{}{}}})",
        std::string(levels, '['), std::string(levels, ']'));
    return length_prefix(static_cast<std::uint32_t>(text.size())) + text;
}

// What one endpoint handed over.
struct Seen {
    std::vector<WindowMessage> messages;
    std::optional<ChannelEnd> end;
    std::string detail;
};

std::unique_ptr<WindowEndpoint> endpoint_on(UniqueFd socket, Seen& seen)
{
    return std::make_unique<WindowEndpoint>(
        std::move(socket), [&seen](WindowMessage message) { seen.messages.push_back(std::move(message)); },
        [&seen](ChannelEnd why, const std::string& detail) {
            seen.end = why;
            seen.detail = detail;
        });
}

TEST(WindowEndpoint, APeerThatNeverReadsIsCutOffAtTheOutboxBound)
{
    auto [ours, peer] = socket_pair();
    Seen seen;
    auto endpoint = endpoint_on(std::move(ours), seen);
    const WindowMessage big = PageEvent {"child-notice", Json(std::string(256 * 1024, 'n'))};
    const std::size_t big_bytes = encode_window_message(big).size();

    std::size_t accepted = 0;
    for (;;) {
        auto sent = endpoint->send(big);
        EXPECT_LE(endpoint->outbox_bytes(), max_window_outbox_bytes);
        if (!sent)
            break;
        ++accepted;
        ASSERT_LT(accepted, 1000u) << "the outbox grows without bound";
    }
    // The bound stopped it, not the socket: the outbox was full up to less than one message.
    EXPECT_LE(endpoint->outbox_high_water(), max_window_outbox_bytes);
    EXPECT_GT(endpoint->outbox_high_water(), max_window_outbox_bytes - big_bytes);
    EXPECT_FALSE(endpoint->is_open());
    EXPECT_EQ(endpoint->outbox_bytes(), 0u) << "a closed channel keeps nothing for its peer";
    EXPECT_FALSE(endpoint->send(PageEvent {"status-update", Json("paired")}));

    ASSERT_TRUE(eventually_pumping([&] { return seen.end.has_value(); }));
    EXPECT_EQ(*seen.end, ChannelEnd::outbox_full) << seen.detail;
}

TEST(WindowEndpoint, WhatThePeerSendsDecidesHowTheChannelEnds)
{
    const std::string close = encode_window_message(CloseRequested {});
    struct Case {
        std::string name;
        std::string bytes;
        bool peer_closes;
        ChannelEnd end;
        std::size_t messages;
    };
    const std::vector<Case> cases {
        {"closed between two messages", close + close, true, ChannelEnd::peer_closed, 2},
        {"closed inside a message", close + close.substr(0, close.size() - 1), true, ChannelEnd::truncated,
            1},
        {"closed inside a length", close + close.substr(0, 2), true, ChannelEnd::truncated, 1},
        {"a call nested 10,000 deep", close + deep_call(10'000), false, ChannelEnd::bad_message, 1},
        // Refused at the announced length, before a byte of it arrives.
        {"a length beyond 1 MiB", close + length_prefix(max_window_message_bytes + 1), false,
            ChannelEnd::bad_message, 1},
        {"not JSON", close + length_prefix(2) + "{]", false, ChannelEnd::bad_message, 1},
    };
    for (const auto& c : cases) {
        auto [ours, peer] = socket_pair();
        Seen seen;
        auto endpoint = endpoint_on(std::move(ours), seen);
        write_all(peer.get(), c.bytes);
        if (c.peer_closes)
            peer.reset();
        ASSERT_TRUE(eventually_pumping([&] { return seen.end.has_value(); })) << c.name;
        EXPECT_EQ(*seen.end, c.end) << c.name << ": " << seen.detail;
        EXPECT_EQ(seen.messages.size(), c.messages) << c.name;
        EXPECT_FALSE(endpoint->is_open()) << c.name;
    }
}

TEST(WindowEndpoint, APausedEndpointHandsNothingOverUntilItResumes)
{
    auto [ours, peer] = socket_pair();
    std::vector<std::string> events;
    std::unique_ptr<WindowEndpoint> endpoint;
    endpoint = std::make_unique<WindowEndpoint>(
        std::move(ours),
        [&](WindowMessage message) {
            events.push_back(std::get<PageEvent>(message).event);
            if (events.size() == 1)
                endpoint->pause_reading();
        },
        [](ChannelEnd, const std::string&) {});
    // All three arrive before the endpoint reads, so one turn would hand all of them over.
    std::string bytes;
    for (const char* name : {"first", "second", "third"})
        bytes += encode_window_message(PageEvent {name, Json(nullptr)});
    write_all(peer.get(), bytes);

    ASSERT_TRUE(eventually_pumping([&] { return !events.empty(); }));
    EXPECT_TRUE(endpoint->reading_paused());
    EXPECT_EQ(events, std::vector<std::string> {"first"});

    // The two others were read already: resuming hands them over with nothing more on the socket.
    endpoint->resume_reading();
    ASSERT_TRUE(eventually_pumping([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string> {"first", "second", "third"}));
}

TEST(WindowEndpoint, AMessageThePeerWouldRefuseIsNotSentAndTheChannelStays)
{
    auto [ours, peer] = socket_pair();
    Seen seen;
    auto endpoint = endpoint_on(std::move(ours), seen);
    Json deep = Json::array();
    for (std::size_t i = 0; i < max_window_message_depth; ++i)
        deep = Json::array({deep});

    const std::vector<WindowMessage> refused {
        PageEvent {"too-long", Json(std::string(max_window_message_bytes, 'x'))},
        PageEvent {"too-deep", deep},
    };
    for (const auto& message : refused) {
        EXPECT_FALSE(endpoint->send(message));
        EXPECT_TRUE(endpoint->is_open());
        EXPECT_EQ(endpoint->outbox_bytes(), 0u);
    }
    // The next message is the first the peer reads.
    ASSERT_TRUE(endpoint->send(PageEvent {"status-update", Json("paired")}));
    const std::string expected = encode_window_message(PageEvent {"status-update", Json("paired")});
    std::string got(expected.size(), '\0');
    ASSERT_EQ(::recv(peer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expected);
}

// ---- The resident's window host against a window process that misbehaves ----------------------------

bool reaped(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool log_has(const testing::LogCapture& log, std::string_view text)
{
    const auto lines = log.lines();
    return std::ranges::any_of(
        lines, [&](const testing::LogLine& line) { return line.message.contains(text); });
}

class WindowHostBounds : public ::testing::Test {
protected:
    // A stand-in window process that sends the bytes of `name` and then never reads; "close" closes its end
    // of the channel after them. Only a kill ends it.
    std::vector<std::string> sender(const std::string& name, const std::string& bytes, bool close = false)
    {
        testing::write_file(dir.root() / name, bytes);
        return {"/bin/sh", "-c",
            fmt::format(
                "cat '{}' >&3; {}exec sleep 600", (dir.root() / name).string(), close ? "exec 3>&-; " : "")};
    }

    testing::TempDataDir dir;
    testing::LogCapture log;
};

TEST_F(WindowHostBounds, AWindowProcessThatCallsAndNeverReadsIsEndedAndTheNextShowStartsANewOne)
{
    std::string calls;
    for (std::uint64_t id = 1; id <= 1000; ++id)
        calls += encode_window_message(CommandCall {id, "get_status", nlohmann::json::object()});
    std::size_t answered = 0;
    // Each answer is large, so that the unread answers reach the outbox's bound after a few dozen calls.
    WindowHost host(
        {sender("calls", calls), 60'000ms},
        [&](std::string, nlohmann::json, CommandReply reply) {
            ++answered;
            reply(Json(std::string(128 * 1024, 's')));
        },
        [] {});
    ASSERT_TRUE(host.show());
    const pid_t first = *host.process();

    ASSERT_TRUE(eventually_pumping([&] { return !host.process(); }));
    ASSERT_TRUE(eventually_pumping([&] { return reaped(first); })) << "the window process was not ended";
    EXPECT_TRUE(log_has(log, "the peer stopped reading"));
    EXPECT_LT(answered, 1000u);

    ASSERT_TRUE(host.show());
    ASSERT_TRUE(host.process());
    EXPECT_NE(*host.process(), first);
}

TEST_F(WindowHostBounds, NoMoreCallsWaitForAnswersThanTheBound)
{
    constexpr std::uint64_t call_count = max_window_calls_in_flight + 36;
    std::string bytes;
    for (std::uint64_t id = 1; id <= call_count; ++id)
        bytes += encode_window_message(CommandCall {id, "check_pending_action", nlohmann::json::object()});
    bytes += encode_window_message(CloseRequested {});
    testing::write_file(dir.root() / "calls", bytes);

    std::deque<CommandReply> waiting;
    std::size_t most_waiting = 0;
    std::size_t calls_seen = 0;
    int closes = 0;
    WindowHost host(
        {{"/bin/sh", "-c",
             fmt::format("cat '{}' >&3; exec cat <&3 >/dev/null", (dir.root() / "calls").string())},
            60'000ms},
        [&](std::string, nlohmann::json, CommandReply reply) {
            ++calls_seen;
            waiting.push_back(std::move(reply));
            most_waiting = std::max(most_waiting, waiting.size());
        },
        [&] { ++closes; });
    ASSERT_TRUE(host.show());

    // The commands answer only when the bound is reached, one at a time: without the bound every call would
    // be read (and waiting) before the first answer.
    ASSERT_TRUE(eventually_pumping([&] {
        if (waiting.size() >= max_window_calls_in_flight) {
            waiting.front()(Json(nullptr));
            waiting.pop_front();
        }
        return closes == 1;
    }));
    EXPECT_EQ(most_waiting, max_window_calls_in_flight);
    EXPECT_EQ(calls_seen, call_count) << "the close request came before the calls sent ahead of it";
}

TEST_F(WindowHostBounds, AWindowProcessThatSendsWhatIsNotAMessageIsEnded)
{
    struct Case {
        std::string name;
        std::string bytes;
        bool close;
        std::string logged;
    };
    const std::vector<Case> cases {
        {"a call nested 10,000 deep", deep_call(10'000), false, "recursion limit exceeded"},
        {"a length beyond 1 MiB", length_prefix(max_window_message_bytes + 1), false, "longer than"},
        {"a truncated call", deep_call(3).substr(0, 20), true, "ended inside a message"},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        WindowHost host(
            {sender("bytes", c.bytes, c.close), 60'000ms},
            [&](std::string, nlohmann::json, CommandReply reply) {
                ++calls;
                reply(Json(nullptr));
            },
            [] {});
        ASSERT_TRUE(host.show()) << c.name;
        const pid_t pid = *host.process();
        ASSERT_TRUE(eventually_pumping([&] { return !host.process(); })) << c.name;
        ASSERT_TRUE(eventually_pumping([&] { return reaped(pid); })) << c.name << ": not ended";
        EXPECT_EQ(calls, 0u) << c.name;
        EXPECT_TRUE(log_has(log, c.logged)) << c.name;
    }
}

// Before the agent exits or replaces itself, its window process is ended and reaped, even one that does not
// end when its channel closes. The resident runs in a child of the test, which takes in the orphans of its
// descendants: a window process left behind would become the test's own.
class WindowProcessesAtTheEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_); }

    // Runs a resident with a shown window in a child process, which then leaves through `leave`. Returns the
    // window process, once the resident has ended.
    pid_t run_resident(const std::function<void(AppHandle&)>& leave)
    {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        UniqueFd read_end(pipe_fds[0]);
        UniqueFd write_end(pipe_fds[1]);
        const pid_t resident = ::fork();
        if (resident == 0) {
            WindowHost host(
                {{"/bin/sh", "-c", "exec sleep 600"}, 60'000ms},
                [](std::string, nlohmann::json, CommandReply reply) { reply(Json(nullptr)); }, [] {});
            if (!host.show())
                ::_exit(90);
            const pid_t window = *host.process();
            if (::write(write_end.get(), &window, sizeof window) != sizeof window)
                ::_exit(91);
            leave(*make_linux_app_handle(std::make_shared<FrameShared>()));
            ::_exit(92);
        }
        write_end.reset();
        pid_t window = -1;
        EXPECT_EQ(::read(read_end.get(), &window, sizeof window), static_cast<ssize_t>(sizeof window));
        int status = 0;
        EXPECT_EQ(::waitpid(resident, &status, 0), resident);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return window;
    }

    // True when the window process is gone; otherwise ends the one left behind.
    static bool gone(pid_t window)
    {
        if (reaped(window))
            return true;
        ::kill(window, SIGKILL);
        ::waitpid(window, nullptr, 0);
        return false;
    }

    int was_subreaper_ = 0;
    testing::TempDataDir dir;
};

TEST_F(WindowProcessesAtTheEnd, ReapedBeforeTheAgentExits)
{
    const pid_t window = run_resident([](AppHandle& app) { app.exit_process(0); });
    ASSERT_GT(window, 0);
    EXPECT_TRUE(gone(window));
}

TEST_F(WindowProcessesAtTheEnd, ReapedBeforeTheAgentReplacesItself)
{
    const auto report = dir.root() / "children";
    // The restart runs this test program again, which writes down its children at once and ends.
    const pid_t window = run_resident([&](AppHandle& app) {
        ::setenv(report_children_variable, report.c_str(), 1);
        app.restart();
    });
    ASSERT_GT(window, 0);
    EXPECT_EQ(testing::read_file(report), "none") << "the new program inherited the window process";
    EXPECT_TRUE(gone(window));
}

} // namespace
} // namespace kestrimond
