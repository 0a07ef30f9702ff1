// One instance per user, between real processes: the test binary starts itself again as the second launch
// (or as a process of another user) and the first instance serves it on the GLib main loop.
#include "platform/linux/single_instance.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrimond {
namespace {

constexpr const char* child_variable = "KESTRIMOND_SINGLE_INSTANCE_CHILD";
constexpr uid_t other_uid = 65534; // nobody

// The abstract socket address of `identifier` for the user `uid`, as the instance names it.
std::pair<sockaddr_un, socklen_t> address_of(const std::string& identifier, uid_t uid)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto name = fmt::format("{}.single-instance.{}", identifier, uid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// ---- The child processes ---------------------------------------------------------------------------------

// "launch:<identifier>": a second launch; exits 0 when it handed over, 10 when it found itself first.
int child_launch(const std::string& identifier)
{
    auto claim = claim_single_instance(identifier, current_process_arguments(), current_working_folder());
    if (!claim)
        return 11;
    return claim->handed_over ? 0 : 10;
}

// "intrude:<identifier>:<uid>": another user's process writing to the instance of `uid`; exits 0 when the
// connection was closed without the instance's confirmation.
int child_intrude(const std::string& identifier, uid_t uid)
{
    if (setgid(other_uid) != 0 || setuid(other_uid) != 0)
        return 20;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const auto [address, length] = address_of(identifier, uid);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return 21;
    const std::string message = std::string("/tmp") + '\0' + "intruder" + '\0';
    (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    pollfd waiting {fd, POLLIN, 0};
    char answer = 0;
    if (poll(&waiting, 1, 5000) > 0 && recv(fd, &answer, 1, 0) == 1)
        return 22;
    return 0;
}

// "squat:<identifier>:<uid>": another user's process holding the name of the instance of `uid`.
int child_squat(const std::string& identifier, uid_t uid)
{
    if (setgid(other_uid) != 0 || setuid(other_uid) != 0)
        return 30;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const auto [address, length] = address_of(identifier, uid);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0)
        return 31;
    for (;;) {
        const int client = accept(fd, nullptr, nullptr);
        if (client >= 0)
            close(client);
    }
}

int run_child_if_asked()
{
    const char* mode = std::getenv(child_variable);
    if (!mode)
        return 0;
    const std::string text = mode;
    const auto first = text.find(':');
    const auto kind = text.substr(0, first);
    const auto rest = text.substr(first + 1);
    const auto second = rest.find(':');
    const auto identifier = rest.substr(0, second);
    const auto uid
        = second == std::string::npos ? 0 : static_cast<uid_t>(std::stoul(rest.substr(second + 1)));
    int code = 40;
    if (kind == "launch")
        code = child_launch(identifier);
    else if (kind == "intrude")
        code = child_intrude(identifier, uid);
    else if (kind == "squat")
        code = child_squat(identifier, uid);
    std::_Exit(code);
}

// A child started in this mode never reaches the tests.
[[maybe_unused]] const int child_mode = run_child_if_asked();

// ---- The first instance ----------------------------------------------------------------------------------

class Child {
public:
    Child(const std::string& mode, std::vector<std::string> arguments, const std::string& folder)
    {
        std::vector<std::string> environment_text {fmt::format("{}={}", child_variable, mode)};
        for (char** variable = environ; *variable; ++variable)
            environment_text.emplace_back(*variable);
        std::vector<char*> environment;
        for (auto& entry : environment_text)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environment.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit code once the child has ended, without waiting.
    std::optional<int> poll_exit()
    {
        if (exit_code_ || pid_ <= 0)
            return exit_code_;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// Serves the main loop until `done` or 10 s of real time.
bool loop_until(const std::function<bool()>& done)
{
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, FALSE), g_usleep(2000);
    return done();
}

std::string unique_identifier()
{
    return fmt::format("com.kestrimond.test.{}", getpid());
}

TEST(SingleInstance, FirstLaunchListens)
{
    auto claim = claim_single_instance(unique_identifier(), {"agent"}, "/");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_FALSE(claim->handed_over);
    EXPECT_NE(claim->listener, nullptr);
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndExitsZero)
{
    const auto identifier = unique_identifier();
    auto claim = claim_single_instance(identifier, {"agent"}, "/");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(claim->listener);

    const auto folder = std::filesystem::temp_directory_path();
    Child child(fmt::format("launch:{}", identifier), {"kestrimond-agent", "--minimized", "two words", ""},
        folder.string());
    // A launch that comes before the instance serves its socket waits in the queue.
    g_usleep(200 * 1000);
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });

    ASSERT_TRUE(loop_until([&] { return child.poll_exit().has_value() && !launches.empty(); }));
    EXPECT_EQ(child.poll_exit(), 0);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].arguments,
        (std::vector<std::string> {"kestrimond-agent", "--minimized", "two words", ""}));
    EXPECT_EQ(launches[0].working_folder, std::filesystem::canonical(folder).string());
}

TEST(SingleInstance, AnotherUsersProcessIsRefusedUnread)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user";
    const auto identifier = unique_identifier();
    auto claim = claim_single_instance(identifier, {"agent"}, "/");
    ASSERT_TRUE(claim.has_value()) << claim.error();
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });

    Child intruder(fmt::format("intrude:{}:{}", identifier, getuid()), {"intruder"}, "/");
    ASSERT_TRUE(loop_until([&] { return intruder.poll_exit().has_value(); }));
    EXPECT_EQ(intruder.poll_exit(), 0); // connected, closed without a confirmation
    EXPECT_TRUE(launches.empty());
}

TEST(SingleInstance, NameHeldByAnotherUserIsNotHandedAnything)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user";
    const auto identifier = unique_identifier();
    Child squatter(fmt::format("squat:{}:{}", identifier, getuid()), {"squatter"}, "/");
    // Wait until the squatter holds the name.
    const auto [address, length] = address_of(identifier, getuid());
    ASSERT_TRUE(loop_until([&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool held = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        close(fd);
        return held;
    }));

    auto claim = claim_single_instance(identifier, {"agent", "--secret-argument"}, "/");
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error(), "The single-instance socket is held by a process of another user");
}

} // namespace
} // namespace kestrimond
