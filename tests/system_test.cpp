// The system layer against the real kernel: whole reads and writes through a pipe, starting programs with
// their descriptors and environment, /proc's executable of a process whose file went away, and where the
// session bus is looked for.
#include "platform/linux/system.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/system_glib.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

struct Pipe {
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        in = UniqueFd(fds[0]);
        out = UniqueFd(fds[1]);
    }
    UniqueFd in;
    UniqueFd out;
};

// More than a pipe holds, so that the writes are partial and the reader runs alongside.
TEST(SystemReads, WholeBytesThroughAPipeKeepingAtMostTheLimit)
{
    const std::string bytes = [] {
        std::string text(300 * 1024, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    for (const std::size_t keep : {bytes.size() + 1, bytes.size(), std::size_t(70000), std::size_t(0)}) {
        Pipe pipe;
        std::thread writer([&] {
            EXPECT_TRUE(write_all(pipe.out.get(), bytes).has_value());
            pipe.out.reset();
        });
        auto read = read_all(pipe.in.get(), keep);
        writer.join();
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, bytes.substr(0, keep)) << keep;
    }
}

TEST(SystemReads, ErrorsAreTheErrnoValues)
{
    Pipe pipe;
    pipe.in.reset();
    // The reading end is gone: the write fails with EPIPE (SIGPIPE is ignored for it).
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write_all(pipe.out.get(), "x"), std::unexpected(EPIPE));
    EXPECT_EQ(read_all(-1), std::unexpected(EBADF));
    EXPECT_EQ(send_all(pipe.out.get(), "x"), std::unexpected(ENOTSOCK));
}

// A program's standard output, as `sh -c script` prints it with these options.
std::string output_of(const std::string& script, SpawnOptions options)
{
    Pipe pipe;
    options.dup2.emplace_back(pipe.out.get(), 1);
    auto pid = spawn({"/bin/sh", "-c", script}, options);
    pipe.out.reset();
    EXPECT_TRUE(pid.has_value());
    auto output = read_all(pipe.in.get());
    auto status = pid ? wait_for(*pid) : std::unexpected(0);
    EXPECT_TRUE(status && WIFEXITED(*status));
    return output.value_or("(unreadable)");
}

TEST(SystemSpawn, DescriptorsEnvironmentAndClosing)
{
    // A descriptor that would pass to the program (no close-on-exec), above the standard three.
    UniqueFd leaked(::fcntl(0, F_DUPFD, 10));
    ASSERT_TRUE(leaked.valid());
    const std::string probe
        = "test -e /proc/self/fd/" + std::to_string(leaked.get()) + " && echo open || echo closed";
    const struct {
        std::string script;
        SpawnOptions options;
        std::string output;
    } cases[] = {
        {probe, {}, "open\n"},
        {probe, {.close_from = 3}, "closed\n"},
        {"echo \"${A-unset}\"", {}, "unset\n"},
        {"echo \"${A-unset}\"", {.replace_environment = true, .environment = {"A=b"}}, "b\n"},
        {"read line || echo end", {.stdin_null = true}, "end\n"},
        {"exec cat", {.search_path = true, .stdin_null = true}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output_of(c.script, c.options), c.output) << c.script;
    EXPECT_EQ(spawn({"/nonexistent/program"}), std::unexpected(ENOENT));
}

TEST(ExecutableOf, MarksAFileRemovedAfterTheStart)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrimond-system-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder(pattern);
    const auto program = folder / "sleeper";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto pid = spawn({program.string(), "60"});
    ASSERT_TRUE(pid.has_value());

    // Read once the child runs the copy (until its exec, /proc names this test's executable).
    std::expected<ExecutablePath, std::string> executable;
    EXPECT_TRUE(testing::eventually([&] {
        executable = executable_of(*pid);
        return executable && executable->path == program.string();
    }));
    ASSERT_TRUE(executable.has_value()) << executable.error();
    EXPECT_EQ(executable->path, program.string());
    EXPECT_FALSE(executable->deleted);

    std::filesystem::remove(program);
    executable = executable_of(*pid);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    EXPECT_EQ(executable->path, program.string());
    EXPECT_TRUE(executable->deleted);

    ::kill(*pid, SIGKILL);
    auto status = wait_for(*pid);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_FALSE(executable_of(*pid).has_value());
    std::filesystem::remove_all(folder);

    auto self = current_executable();
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(std::filesystem::path(self->path).filename(), "system_test");
    EXPECT_FALSE(current_process_arguments().empty());
}

// The bus is the environment's address, else the socket in a runtime folder that is the user's own and
// private; anything else is no bus, and nothing is started in its place.
TEST(SessionBus, OnlyTheNamedOrPrivateBusIsReached)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrimond-runtime-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path runtime(pattern);
    {
        std::ofstream(runtime / "bus") << "";
    }
    const char* saved_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> address
        = saved_address ? std::optional<std::string>(saved_address) : std::nullopt;
    const std::optional<std::string> folder
        = saved_runtime ? std::optional<std::string>(saved_runtime) : std::nullopt;

    const struct {
        const char* address;
        std::optional<std::filesystem::path> runtime;
        mode_t mode;
        std::optional<std::string> found;
    } cases[] = {
        {"unix:path=/elsewhere/bus", runtime, 0700, "unix:path=/elsewhere/bus"},
        {nullptr, runtime, 0700, "unix:path=" + (runtime / "bus").string()},
        {nullptr, runtime, 0755, std::nullopt},
        {"", runtime, 0755, std::nullopt},
        {nullptr, std::nullopt, 0700, std::nullopt},
        {nullptr, runtime / "missing", 0700, std::nullopt},
    };
    for (const auto& c : cases) {
        ::chmod(runtime.c_str(), c.mode);
        c.address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1)
                  : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        c.runtime ? ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(session_bus_address(), c.found) << (c.address ? c.address : "(unset)") << " " << c.mode;
        if (!c.found) {
            std::string error;
            EXPECT_FALSE(connect_session_bus(error));
            EXPECT_TRUE(error.starts_with("Cannot reach the session bus: ")) << error;
            error.clear();
            EXPECT_FALSE(shared_session_bus(error));
            EXPECT_TRUE(error.starts_with("Cannot reach the session bus: ")) << error;
        }
    }
    address ? ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1)
            : ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    folder ? ::setenv("XDG_RUNTIME_DIR", folder->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
}

} // namespace
} // namespace kestrimond
