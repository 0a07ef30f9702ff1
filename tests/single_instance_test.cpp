// One instance per user, between real processes: the test binary starts itself again as a later launch, as
// a running instance, or (through setpriv, when the tests run as root) as a process of another user, and the
// first instance serves it on the GLib main loop.
#include "platform/linux/single_instance.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/system.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::eventually_pumping;
using testing::LogCapture;
using testing::WAIT_LIMIT;
using testing::write_file;

constexpr const char* mode_variable = "KESTRIMOND_SINGLE_INSTANCE_CHILD";
constexpr const char* dir_variable = "KESTRIMOND_SINGLE_INSTANCE_DIR";
constexpr const char* identifier = "com.kestrimond.test";
// Children wait generously: a loaded machine may take long to start a process.
constexpr auto child_wait = WAIT_LIMIT;

std::optional<std::pair<sockaddr_un, socklen_t>> address_of(const std::filesystem::path& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return std::pair {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1)};
}

// A socket bound and listening at `path`; -1 when that fails.
int bind_socket(const std::filesystem::path& path)
{
    const auto address = address_of(path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (!address || bind(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0
        || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void touch(const std::filesystem::path& file)
{
    write_file(file, "");
}

// The socket that this process listens on at `path`, found among its descriptors; -1 when there is none.
int listening_socket_at(const std::filesystem::path& path)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address {};
        socklen_t address_size = sizeof(address);
        int listening = 0;
        socklen_t listening_size = sizeof(listening);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) == 0
            && address.sun_family == AF_UNIX
            && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) == 0 && listening
            && std::string(address.sun_path) == path.string())
            return fd;
    }
    return -1;
}

// True when a connection waits in the queue of the listening socket `fd`, not yet accepted.
bool connection_waits(int fd)
{
    pollfd waiting {fd, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

// ---- The child processes ---------------------------------------------------------------------------------

// "launch": a later launch; exits 0 when another instance runs, 10 when it found itself first.
int child_launch(const std::filesystem::path& dir)
{
    auto claim = claim_single_instance(identifier, dir,
        {current_process_arguments(), current_working_folder(), activation_token_from_environment()},
        child_wait);
    if (!claim)
        return 11;
    return claim->another_instance_runs ? 0 : 10;
}

// "run": as the program runs: exits 0 when another instance runs; as the instance it serves its socket
// until one later launch arrives and then exits 10 (12 when none came).
int child_run(const std::filesystem::path& dir)
{
    auto claim = claim_single_instance(identifier, dir,
        {current_process_arguments(), current_working_folder(), activation_token_from_environment()},
        child_wait);
    if (!claim)
        return 11;
    if (claim->another_instance_runs)
        return 0;
    if (!claim->listener)
        return 13;
    bool launched = false;
    claim->listener->listen([&](SecondLaunch) { launched = true; });
    return eventually_pumping([&] { return launched; }) ? 10 : 12;
}

// "restart": takes the claim, then starts itself again by exec as the agent restarts after an update; the
// new image runs as "launch" and must find the claim free (exit 10).
int child_restart(const std::filesystem::path& dir)
{
    auto claim = claim_single_instance(identifier, dir, {{"agent"}, "/"});
    if (!claim || claim->another_instance_runs || !claim->listener)
        return 11;
    setenv(mode_variable, "launch", 1);
    char name[] = "agent";
    char* argv[] = {name, nullptr};
    execv("/proc/self/exe", argv);
    return 14;
}

// "hang": an instance that took the claim and never serves its socket; "ready" marks that it holds it.
int child_hang(const std::filesystem::path& dir)
{
    auto claim = claim_single_instance(identifier, dir, {{"agent"}, "/"});
    if (!claim || claim->another_instance_runs)
        return 11;
    touch(dir / "ready");
    for (;;)
        pause();
}

// "quit": takes the claim and ends as the agent's exit_process does: removes the claim's files, then ends
// without running destructors. Exits 10 when it held the claim.
int child_quit(const std::filesystem::path& dir)
{
    auto claim = claim_single_instance(identifier, dir, {{"agent"}, "/"});
    if (!claim || claim->another_instance_runs || !claim->listener)
        return 11;
    release_single_instance();
    std::_Exit(10);
}

// How often each contender tries to take the claim.
constexpr int contend_rounds = 2000;

// "contend": waits at the start line (the pipe "start" beside the data folder, whose writer the test closes
// once every contender is ready), then takes the claim again and again, as many launches and exits would.
// While it holds the claim it checks that nobody else does: the file "holder" beside the data folder is
// made exclusively and removed before the claim ends, and a launch of its own must find an instance. It
// ends its holds both ways an instance ends: through release_single_instance (then the lock goes) and
// through the destructors. Exits 10 when it held the claim at least once, 0 when never, 50 when two held
// it at once, 51 when its own launch did not find it held.
int child_contend(const std::filesystem::path& dir)
{
    const auto beside = dir.parent_path();
    const int start = open((beside / "start").c_str(), O_RDONLY | O_CLOEXEC);
    if (start < 0)
        return 11;
    touch(beside / fmt::format("ready.{}", getpid()));
    char byte = 0;
    while (read(start, &byte, 1) > 0) { }
    close(start);
    // Launches that meet the instance log why it did not take them over; here that is expected.
    set_log_filter("off");

    bool held = false;
    for (int round = 0; round < contend_rounds; ++round) {
        auto claim = claim_single_instance(identifier, dir, {{"agent"}, "/"}, 0ms);
        if (!claim)
            return 11;
        if (claim->another_instance_runs)
            continue;
        const auto holder = beside / "holder";
        const int marker = open(holder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (marker < 0)
            return 50;
        close(marker);
        held = true;
        auto again = claim_single_instance(identifier, dir, {{"agent"}, "/"}, 0ms);
        const bool found = again && again->another_instance_runs;
        unlink(holder.c_str());
        if (!found)
            return 51;
        if (round % 2)
            release_single_instance();
    }
    return held ? 10 : 0;
}

// Another user's process (run through setpriv) that prepares the data folder before the agent starts. The
// kinds: "held" (its own lock file, locked, and a socket bound at the instance's socket path), "link" (a
// link at the lock file's name to a file of its own, and a plain file at the socket path), "folder" (a
// folder at the lock file's name) and "socket" (a socket bound at the socket path only). "squatter.ready"
// marks that it is done.
int child_squat(const std::filesystem::path& dir, const std::string& kind)
{
    const auto lock = single_instance_lock_path(dir);
    const auto socket_path = single_instance_socket_path(identifier, dir);
    if (kind == "held") {
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || bind_socket(socket_path) < 0)
            return 31;
    } else if (kind == "link") {
        touch(dir / "own-file");
        std::error_code error;
        std::filesystem::create_symlink(dir / "own-file", lock, error);
        touch(socket_path);
        if (error)
            return 32;
    } else if (kind == "socket") {
        if (bind_socket(socket_path) < 0)
            return 34;
    } else if (kind == "folder") {
        std::error_code error;
        std::filesystem::create_directory(lock, error);
        if (error)
            return 33;
    }
    touch(dir / "squatter.ready");
    for (;;)
        pause();
}

// "intrude": another user's process that writes a launch to the instance's socket; exits 0 when the
// connection was closed without the instance's confirmation, 22 when it was confirmed and 23 when the
// instance did neither.
int child_intrude(const std::filesystem::path& socket_path)
{
    const auto address = address_of(socket_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (!address || connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0)
        return 21;
    const std::string message = std::string("/tmp") + '\0' + "intruder" + '\0';
    (void)send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    pollfd waiting {fd, POLLIN, 0};
    if (poll(&waiting, 1, static_cast<int>(WAIT_LIMIT.count())) <= 0)
        return 23;
    char answer = 0;
    return recv(fd, &answer, 1, 0) == 1 ? 22 : 0;
}

int run_child_if_asked()
{
    const char* mode = std::getenv(mode_variable);
    const char* dir = std::getenv(dir_variable);
    if (!mode || !dir)
        return 0;
    const std::string text = mode;
    int code = 40;
    if (text == "launch")
        code = child_launch(dir);
    else if (text == "run")
        code = child_run(dir);
    else if (text == "restart")
        code = child_restart(dir);
    else if (text == "hang")
        code = child_hang(dir);
    else if (text == "quit")
        code = child_quit(dir);
    else if (text == "contend")
        code = child_contend(dir);
    else if (text.starts_with("squat:"))
        code = child_squat(dir, text.substr(6));
    else if (text == "intrude")
        code = child_intrude(dir);
    std::_Exit(code);
}

// A child started in one of these modes never reaches the tests.
[[maybe_unused]] const int child_mode = run_child_if_asked();

// ---- The test's side -------------------------------------------------------------------------------------

enum class As { this_user, nobody };

class Child {
public:
    // Runs this test binary (`program`) in `mode` on `dir`, as this user or through setpriv as nobody.
    Child(const std::string& program, const std::string& mode, const std::filesystem::path& dir,
        std::vector<std::string> arguments, As as = As::this_user)
    {
        std::vector<std::string> environment_text {
            fmt::format("{}={}", mode_variable, mode), fmt::format("{}={}", dir_variable, dir.string())};
        for (char** variable = environ; *variable; ++variable)
            environment_text.emplace_back(*variable);
        std::vector<char*> environment;
        for (auto& entry : environment_text)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        if (as == As::nobody)
            arguments = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string executable = as == As::nobody ? "setpriv" : program;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, std::filesystem::temp_directory_path().c_str());
        if (posix_spawnp(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environment.data()) != 0)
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
    std::optional<int> wait_exit()
    {
        eventually_pumping([&] { return poll_exit().has_value(); });
        return poll_exit();
    }
    void kill_now()
    {
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exit_code_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// A temporary folder that other users can enter, holding the data folder "data" and a copy of this test
// binary that other users can run. $XDG_RUNTIME_DIR is unset unless a test sets it.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "kestrimond-instance-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        chmod(root.c_str(), 0755);
        data = root / "data";
        runtime_dir.emplace("XDG_RUNTIME_DIR", std::nullopt);
    }
    void TearDown() override
    {
        runtime_dir.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
    // A copy of the binary that nobody can run, wherever the build folder is.
    std::string program_for_nobody()
    {
        const auto copy = root / "single_instance_test";
        std::filesystem::copy_file(program(), copy, std::filesystem::copy_options::overwrite_existing);
        chmod(copy.c_str(), 0755);
        return copy.string();
    }

    mode_t mode_of(const std::filesystem::path& path)
    {
        struct stat info { };
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    mode_t type_of(const std::filesystem::path& path)
    {
        struct stat info { };
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
    }

    std::filesystem::path root;
    std::filesystem::path data;
    std::optional<testing::ScopedEnvironmentVariable> runtime_dir;
};

TEST_F(SingleInstance, FirstLaunchTakesTheLockInThePrivateDataFolder)
{
    std::filesystem::create_directories(data);
    chmod(data.c_str(), 0755);
    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_FALSE(claim->another_instance_runs);
    EXPECT_NE(claim->lock, nullptr);
    EXPECT_NE(claim->listener, nullptr);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(single_instance_lock_path(data)), 0600u);
    EXPECT_EQ(type_of(single_instance_socket_path(identifier, data)), S_IFSOCK);
}

TEST_F(SingleInstance, SecondLaunchHandsItsArgumentsOverAndExitsZero)
{
    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(claim->listener);

    Child child(program(), "launch", data, {"kestrimond-agent", "--minimized", "two words", ""});
    // A launch that comes before the instance serves its socket waits in the queue.
    const int socket_fd = listening_socket_at(single_instance_socket_path(identifier, data));
    ASSERT_GE(socket_fd, 0);
    ASSERT_TRUE(eventually([&] { return connection_waits(socket_fd); }));
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });

    ASSERT_TRUE(eventually_pumping([&] { return child.poll_exit().has_value() && !launches.empty(); }));
    EXPECT_EQ(child.poll_exit(), 0);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].arguments,
        (std::vector<std::string> {"kestrimond-agent", "--minimized", "two words", ""}));
    EXPECT_EQ(launches[0].working_folder,
        std::filesystem::canonical(std::filesystem::temp_directory_path()).string());
}

TEST_F(SingleInstance, LaunchHandsOverItsActivationToken)
{
    // The token of the launcher's environment: Wayland's first, the X11 startup id otherwise; text that
    // cannot be one is not handed over.
    struct Case {
        std::optional<std::string> wayland_token;
        std::optional<std::string> startup_id;
        std::optional<std::string> handed_over;
    };
    const std::string longest(max_activation_token_bytes, 'a');
    const std::vector<Case> cases {
        {"wayland-1", "x11-host-1_TIME42", "wayland-1"},
        {std::nullopt, "x11-host-1_TIME42", "x11-host-1_TIME42"},
        {"", "x11 with a blank_TIME7", "x11 with a blank_TIME7"},
        {"bad\ttoken", std::nullopt, std::nullopt},
        {longest, std::nullopt, longest},
        {longest + "a", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });
    for (const auto& c : cases) {
        testing::ScopedEnvironmentVariable wayland("XDG_ACTIVATION_TOKEN", c.wayland_token);
        testing::ScopedEnvironmentVariable x11("DESKTOP_STARTUP_ID", c.startup_id);
        launches.clear();
        Child child(program(), "launch", data, {"kestrimond-agent", "--minimized"});
        ASSERT_TRUE(eventually_pumping([&] { return child.poll_exit().has_value() && !launches.empty(); }));
        EXPECT_EQ(child.poll_exit(), 0);
        EXPECT_EQ(launches[0].activation_token, c.handed_over) << c.wayland_token.value_or("(none)");
        EXPECT_EQ(launches[0].arguments, (std::vector<std::string> {"kestrimond-agent", "--minimized"}));
    }
}

TEST_F(SingleInstance, LaunchOfAnOlderOrNewerVersionIsRead)
{
    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });
    // What a launch sends, as its bytes: an older version sends no fields before the working folder, a newer
    // one may send fields that this version does not know.
    struct Case {
        std::string message;
        SecondLaunch read;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases {
        {"/home/ada\0agent\0--minimized\0"s, {{"agent", "--minimized"}, "/home/ada"}},
        {"\0agent\0"s, {{"agent"}, ""}},
        {"activation-token=t-1\0/home/ada\0agent\0"s, {{"agent"}, "/home/ada", "t-1"}},
        {"colour=blue\0activation-token=t-2\0/\0agent\0activation-token=t-3\0"s,
            {{"agent", "activation-token=t-3"}, "/", "t-2"}},
        {"activation-token=\0/\0agent\0"s, {{"agent"}, "/"}},
    };
    const auto address = address_of(single_instance_socket_path(identifier, data));
    ASSERT_TRUE(address);
    for (const auto& c : cases) {
        launches.clear();
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address->first), address->second), 0);
        ASSERT_EQ(send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(c.message.size()));
        shutdown(fd, SHUT_WR);
        ASSERT_TRUE(eventually_pumping([&] { return !launches.empty(); }));
        close(fd);
        EXPECT_EQ(launches[0].working_folder, c.read.working_folder) << c.message;
        EXPECT_EQ(launches[0].arguments, c.read.arguments) << c.message;
        EXPECT_EQ(launches[0].activation_token, c.read.activation_token) << c.message;
    }
}

TEST_F(SingleInstance, SocketLivesInThePrivateRuntimeFolderAndFallsBackToTheDataFolder)
{
    const auto runtime = root / "runtime";
    std::filesystem::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto in_runtime = single_instance_socket_path(identifier, data);
    EXPECT_EQ(in_runtime.parent_path(), runtime);
    // Another data folder has a socket of its own.
    EXPECT_NE(single_instance_socket_path(identifier, root / "other"), in_runtime);

    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });
    Child child(program(), "launch", data, {"agent"});
    ASSERT_TRUE(eventually_pumping([&] { return child.poll_exit().has_value() && !launches.empty(); }));
    EXPECT_EQ(child.poll_exit(), 0);

    // A runtime folder that others may enter is not used.
    chmod(runtime.c_str(), 0755);
    EXPECT_EQ(single_instance_socket_path(identifier, data), data / "instance.sock");
}

TEST_F(SingleInstance, NextLaunchAfterACrashTakesOverTheLeftSocket)
{
    Child crashed(program(), "hang", data, {"agent"});
    ASSERT_TRUE(eventually_pumping([&] { return std::filesystem::exists(data / "ready"); }));
    crashed.kill_now();
    // The socket file of the ended instance is still there.
    ASSERT_TRUE(std::filesystem::exists(single_instance_socket_path(identifier, data)));

    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_FALSE(claim->another_instance_runs);
    ASSERT_TRUE(claim->listener);
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });
    Child later(program(), "launch", data, {"agent"});
    ASSERT_TRUE(eventually_pumping([&] { return later.poll_exit().has_value() && !launches.empty(); }));
    EXPECT_EQ(later.poll_exit(), 0);
}

TEST_F(SingleInstance, ReleasedLockIsTakenByTheNextLaunch)
{
    {
        auto first = claim_single_instance(identifier, data, {{"agent"}, "/"});
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_FALSE(first->another_instance_runs);
    }
    Child next(program(), "launch", data, {"agent"});
    EXPECT_EQ(next.wait_exit(), 10);
}

TEST_F(SingleInstance, RestartByExecTakesTheClaimAgain)
{
    Child restarting(program(), "restart", data, {"agent"});
    EXPECT_EQ(restarting.wait_exit(), 10);
}

// What an instance leaves in its data folder once it has ended normally: nothing of the claim, whether it
// returned (destructors) or ended through exit_process (release_single_instance, then std::_Exit).
class EndedInstance : public SingleInstance, public ::testing::WithParamInterface<std::string> { };

TEST_P(EndedInstance, LeavesNeitherSocketNorLockFileAndTheNextLaunchClaims)
{
    if (GetParam() == "returns") {
        auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
        ASSERT_TRUE(claim.has_value()) << claim.error();
        ASSERT_TRUE(claim->listener);
        ASSERT_EQ(type_of(single_instance_lock_path(data)), S_IFREG);
        ASSERT_EQ(type_of(single_instance_socket_path(identifier, data)), S_IFSOCK);
    } else {
        Child quitting(program(), "quit", data, {"agent"});
        ASSERT_EQ(quitting.wait_exit(), 10);
    }
    EXPECT_TRUE(std::filesystem::is_empty(data));

    Child next(program(), "launch", data, {"agent"});
    EXPECT_EQ(next.wait_exit(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndedInstance, ::testing::Values("returns", "exits"), [](const auto& info) { return info.param; });

TEST_F(SingleInstance, ReleaseRemovesOnlyTheFilesOfTheClaimsThisProcessHolds)
{
    // A launch that handed over holds nothing: it removes nothing of the running instance.
    Child running(program(), "hang", data, {"agent"});
    ASSERT_TRUE(eventually_pumping([&] { return std::filesystem::exists(data / "ready"); }));
    auto later = claim_single_instance(identifier, data, {{"agent"}, "/"}, 0ms);
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_TRUE(later->another_instance_runs);
    release_single_instance();
    EXPECT_EQ(type_of(single_instance_lock_path(data)), S_IFREG);
    EXPECT_EQ(type_of(single_instance_socket_path(identifier, data)), S_IFSOCK);
}

// An ending instance removes its lock file before it lets go of the lock. A launch in that moment finds the
// lock still held, on a file that no longer has the name: no instance runs, and the launch claims anew.
TEST_F(SingleInstance, LockHeldOnARemovedFileIsNoRunningInstance)
{
    std::filesystem::create_directories(data);
    chmod(data.c_str(), 0700);
    const auto lock = single_instance_lock_path(data);
    const int ending = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(ending, LOCK_EX), 0);
    ASSERT_EQ(unlink(lock.c_str()), 0);

    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"}, 0ms);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_FALSE(claim->another_instance_runs);
    ASSERT_TRUE(claim->listener);
    EXPECT_EQ(type_of(lock), S_IFREG);

    // The new claim is the only one: a later launch hands over to it.
    bool launched = false;
    claim->listener->listen([&](SecondLaunch) { launched = true; });
    Child later(program(), "launch", data, {"agent"});
    ASSERT_TRUE(eventually_pumping([&] { return later.poll_exit().has_value() && launched; }));
    EXPECT_EQ(later.poll_exit(), 0);
    close(ending);
}

// Launches and exits racing each other while every ending holder removes its files: the claim is never held
// twice, and the last holder leaves the data folder empty.
TEST_F(SingleInstance, RacingLaunchesAndExitsNeverHoldTheClaimTwice)
{
    constexpr int contenders = 4;
    std::filesystem::create_directories(root);
    const auto start = root / "start";
    ASSERT_EQ(mkfifo(start.c_str(), 0600), 0);
    // Held open for writing until every contender waits at the start line; closing it starts them all.
    int start_line = open(start.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(start_line, 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < contenders; ++i)
        children.push_back(
            std::make_unique<Child>(program(), "contend", data, std::vector<std::string> {"agent"}));
    auto ready = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root))
            count += entry.path().filename().string().starts_with("ready.");
        return count == contenders;
    };
    ASSERT_TRUE(eventually(ready));
    close(start_line);

    std::vector<int> codes;
    for (auto& child : children)
        codes.push_back(child->wait_exit().value_or(-2));
    for (int code : codes)
        EXPECT_TRUE(code == 0 || code == 10) << "a contender exited " << code;
    EXPECT_NE(std::count(codes.begin(), codes.end(), 10), 0);
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

struct HungCase {
    std::string name;
    bool serves_socket; // the instance bound its socket, but never reads from it
    std::string reason;
};

class HungInstance : public SingleInstance, public ::testing::WithParamInterface<HungCase> { };

TEST_P(HungInstance, LaterLaunchStillExitsZeroAndLogsWhy)
{
    const HungCase& c = GetParam();
    std::optional<Child> instance;
    int lock_fd = -1;
    if (c.serves_socket) {
        instance.emplace(program(), "hang", data, std::vector<std::string> {"agent"});
        ASSERT_TRUE(eventually_pumping([&] { return std::filesystem::exists(data / "ready"); }));
    } else {
        // The lock is held, but no socket was ever bound.
        std::filesystem::create_directories(data);
        chmod(data.c_str(), 0700);
        lock_fd = open(single_instance_lock_path(data).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    }

    LogCapture log;
    auto claim = claim_single_instance(identifier, data, {{"agent", "--secret"}, "/"}, 300ms);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(claim->another_instance_runs);
    EXPECT_EQ(claim->lock, nullptr);
    EXPECT_TRUE(log.contains(
        fmt::format("The running instance did not take this launch over: {}", c.reason), "error"))
        << (log.lines().empty() ? "" : log.lines().back().message);
    if (lock_fd >= 0)
        close(lock_fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, HungInstance,
    ::testing::Values(HungCase {"NoSocket", false, "nobody serves its socket: No such file or directory"},
        HungCase {"NoAnswer", true, "it did not confirm the hand-over"}),
    [](const auto& info) { return info.param.name; });

// ---- Other users (the tests run as root in CI)
// -------------------------------------------------------------

class OtherUser : public SingleInstance {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root to act as another user (setpriv --reuid=nobody)";
        SingleInstance::SetUp();
    }
};

class PreparedByOtherUser : public OtherUser, public ::testing::WithParamInterface<std::string> { };

TEST_P(PreparedByOtherUser, TwoLaunchesRunExactlyOnce)
{
    // A data folder that another user could write to, as one created with a too wide mode.
    std::filesystem::create_directories(data);
    chmod(data.c_str(), 0777);
    Child squatter(program_for_nobody(), "squat:" + GetParam(), data, {}, As::nobody);
    ASSERT_TRUE(eventually_pumping([&] { return std::filesystem::exists(data / "squatter.ready"); }))
        << "exit " << squatter.poll_exit().value_or(-2);

    Child first(program(), "run", data, {"agent"});
    Child second(program(), "run", data, {"agent"});
    std::vector<int> codes {first.wait_exit().value_or(-2), second.wait_exit().value_or(-2)};
    std::sort(codes.begin(), codes.end());
    // One ran and received the other's launch; the other handed over and exited 0.
    EXPECT_EQ(codes, (std::vector<int> {0, 10}));
    EXPECT_EQ(mode_of(data), 0700u);
    // Nothing of the other user's is left at the claim's names: the instance put its own files in their
    // place and removed those when it ended.
    EXPECT_EQ(type_of(single_instance_lock_path(data)), 0u);
    EXPECT_EQ(type_of(single_instance_socket_path(identifier, data)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PreparedByOtherUser, ::testing::Values("held", "link", "folder"),
    [](const auto& info) { return info.param; });

TEST_F(OtherUser, ConnectionFromAnotherUserIsRefusedUnread)
{
    auto claim = claim_single_instance(identifier, data, {{"agent"}, "/"});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    std::vector<SecondLaunch> launches;
    claim->listener->listen([&](SecondLaunch launch) { launches.push_back(std::move(launch)); });
    // Opened up on purpose, so that another user's process reaches the socket at all.
    const auto socket_path = single_instance_socket_path(identifier, data);
    chmod(data.c_str(), 0711);
    chmod(socket_path.c_str(), 0777);

    Child intruder(program_for_nobody(), "intrude", socket_path, {}, As::nobody);
    ASSERT_TRUE(eventually_pumping([&] { return intruder.poll_exit().has_value(); }));
    EXPECT_EQ(intruder.poll_exit(), 0); // connected, closed without a confirmation
    EXPECT_TRUE(launches.empty());
}

TEST_F(OtherUser, SocketServedByAnotherUserIsHandedNothing)
{
    // This user's instance holds the lock; another user's process serves the socket path.
    std::filesystem::create_directories(data);
    chmod(data.c_str(), 0777);
    const int lock_fd = open(single_instance_lock_path(data).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    Child squatter(program_for_nobody(), "squat:socket", data, {}, As::nobody);
    ASSERT_TRUE(eventually_pumping([&] { return std::filesystem::exists(data / "squatter.ready"); }));

    LogCapture log;
    auto claim = claim_single_instance(identifier, data, {{"agent", "--secret"}, "/"}, 300ms);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(claim->another_instance_runs);
    EXPECT_TRUE(log.contains("The running instance did not take this launch over: its socket is served by a "
                             "process of another user",
        "error"));
    close(lock_fd);
}

} // namespace
} // namespace kestrimond
