#include "platform/linux/window_host.hpp"
#include "platform/linux/window_module.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include <glib.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using testing::eventually_pumping;
using testing::read_file;

bool process_gone(pid_t pid)
{
    return !std::filesystem::exists("/proc/" + std::to_string(pid))
        || read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
}

// A stand-in window process, a shell script on the inherited channel: it lists its open descriptors, sends
// one command call, then keeps everything the resident side sends until the channel closes.
class WindowHostTest : public ::testing::Test {
protected:
    std::vector<std::string> script_command(const std::string& script) { return {"/bin/sh", "-c", script}; }
    std::string path(const std::string& name) const { return (dir.root() / name).string(); }

    testing::TempDataDir dir;
};

TEST_F(WindowHostTest, CommandsCrossTheChannelAndTheProcessEndsWhenTheGracePeriodHasPassed)
{
    const std::string call = encode_window_message(CommandCall {1, "get_status", Json::object()});
    std::string escaped;
    for (unsigned char byte : call)
        escaped += fmt::format("\\{:03o}", byte);
    const std::string script = fmt::format(
        "ls /proc/self/fd > '{}'; printf '{}' >&3; cat <&3 > '{}'", path("fds"), escaped, path("received"));

    std::vector<std::string> calls;
    int closes = 0;
    WindowHost host(
        {script_command(script), 0ms},
        [&](std::string name, nlohmann::json, CommandReply reply) {
            calls.push_back(name);
            reply(Json {{"isPaired", false}});
        },
        [&] { ++closes; });
    EXPECT_FALSE(host.process());

    ASSERT_TRUE(host.show());
    const auto pid = host.process();
    ASSERT_TRUE(pid);
    host.emit("status-update", Json("paired"));
    ASSERT_TRUE(eventually_pumping([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, std::vector<std::string> {"get_status"});
    // The answer is sent from the main loop: the window goes once the stand-in has received it.
    ASSERT_TRUE(eventually_pumping([&] { return read_file(path("fds")).size() > 0; }));
    ASSERT_TRUE(eventually_pumping(
        [&] { return read_file(path("received")).find(R"("kind":"answer")") != std::string::npos; }));

    // Hidden with no grace period: the channel closes, so the stand-in's cat ends and with it the process.
    host.hide();
    ASSERT_TRUE(eventually_pumping([&] { return !host.process(); }));
    ASSERT_TRUE(eventually_pumping([&] { return process_gone(*pid); }))
        << "the window process outlived its channel";

    WindowMessageReader reader;
    reader.feed(read_file(path("received")));
    std::vector<std::string> kinds;
    while (auto next = reader.next()) {
        ASSERT_TRUE(*next) << next->error();
        kinds.push_back(encode_window_message(**next).substr(4));
    }
    EXPECT_EQ(kinds,
        (std::vector<std::string> {R"({"kind":"window","operation":"show"})",
            R"({"kind":"event","event":"status-update","payload":"paired"})",
            R"({"kind":"answer","id":1,"value":{"isPaired":false}})",
            R"({"kind":"window","operation":"hide"})"}));
    // Only the standard streams and the channel reach the window process (ls adds its own listing).
    std::istringstream fds(read_file(path("fds")));
    std::vector<std::string> numbers;
    for (std::string line; std::getline(fds, line);)
        numbers.push_back(line);
    EXPECT_LE(numbers.size(), 5u) << read_file(path("fds"));
    EXPECT_EQ(closes, 0);
}

TEST_F(WindowHostTest, AKilledWindowProcessIsForgottenAndTheNextShowStartsANewOne)
{
    WindowHost host(
        {script_command("exec sleep 60"), 60'000ms},
        [](std::string, nlohmann::json, CommandReply reply) { reply(Json(nullptr)); }, [] {});
    ASSERT_TRUE(host.show());
    const auto first = host.process();
    ASSERT_TRUE(first);

    ASSERT_EQ(kill(*first, SIGKILL), 0);
    ASSERT_TRUE(eventually_pumping([&] { return !host.process(); }));
    EXPECT_FALSE(host.visible());

    ASSERT_TRUE(host.show());
    ASSERT_TRUE(host.process());
    EXPECT_NE(host.process(), first);
    kill(*host.process(), SIGKILL);
}

TEST_F(WindowHostTest, ShowingAgainWithinTheGracePeriodKeepsTheProcess)
{
    WindowHost host(
        {script_command("exec cat <&3 >/dev/null"), 60'000ms},
        [](std::string, nlohmann::json, CommandReply reply) { reply(Json(nullptr)); }, [] {});
    ASSERT_TRUE(host.show());
    const auto first = host.process();
    host.hide();
    EXPECT_EQ(host.process(), first);
    ASSERT_TRUE(host.show());
    EXPECT_EQ(host.process(), first);
}

TEST_F(WindowHostTest, AProgramThatCannotStartIsAnError)
{
    WindowHost host(
        {{"/nonexistent/kestrimond-window"}, 0ms},
        [](std::string, nlohmann::json, CommandReply reply) { reply(Json(nullptr)); }, [] {});
    auto shown = host.show();
    ASSERT_FALSE(shown);
    EXPECT_TRUE(shown.error().starts_with("The window process cannot be started")) << shown.error();
    EXPECT_FALSE(host.process());
}

// The window module lies in ../lib/<multiarch>/kestrimond-agent/ from the executable's folder, installed as
// in the build tree (an executable replaced while it ran: system_test's ExecutableOf).
TEST(WindowModule, LiesBesideTheExecutable)
{
    const std::string installed = fmt::format("/usr/{}/kestrimond-window.so", KESTRIMOND_WINDOW_MODULE_DIR);
    const struct {
        std::string executable;
        std::string module;
    } cases[] = {
        {"/usr/bin/kestrimond-agent", installed},
        {"/home/ada/agent/build/dev/src/kestrimond-agent",
            fmt::format("/home/ada/agent/build/dev/{}/kestrimond-window.so", KESTRIMOND_WINDOW_MODULE_DIR)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_module_path(c.executable), c.module) << c.executable;
}

TEST(WindowPlaceArgument, CarriesThePlaceAndAMalformedOneIsNone)
{
    const WindowGeometry place {-20, 35, 400, 700};
    EXPECT_EQ(window_place_argument(place), "--window-place=-20,35,400,700");
    EXPECT_EQ(window_place_from({"/proc/self/exe", "--window-process", window_place_argument(place)}), place);
    for (const std::string malformed : {"--window-place=", "--window-place=1,2,3", "--window-place=1,2,3,4,5",
             "--window-place=1,2,0,700", "--window-place=1,2,400,-7", "--window-place=a,2,400,700",
             "--window-place=1, 2,400,700", "--window-place=1,2,400,700x"})
        EXPECT_EQ(window_place_from({"--window-process", malformed}), std::nullopt) << malformed;
    EXPECT_EQ(window_place_from({"--window-process"}), std::nullopt);
}

} // namespace
} // namespace kestrimond
