// The Linux AppHandle apart from the window: start at login, a direct exit and a restart (in child
// processes of this test binary), and window and tray operations without a frame. No display is needed.
#include "platform/linux/linux_app_handle.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app_config.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/frame_impl.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/system.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/temp_data_dir.hpp"

// The POSIX list of this process's environment variables, which run_child copies so the spawned
// child inherits them.
extern char** environ;

namespace kestrimond {
namespace {

using testing::read_file;
using testing::TempDataDir;
using testing::write_file;

// When this variable is set, the test binary acts as a child in the given mode instead of running
// the tests.
constexpr const char* child_variable = "KESTRIMOND_APP_HANDLE_CHILD";

// Builds a handle over a fresh FrameShared that holds only the configured identity. No window or
// tray is ever attached, so the window and tray tests below expect the "main" window and tray icon
// to be missing.
AppHandlePtr handle_without_frame()
{
    auto shared = std::make_shared<FrameShared>();
    shared->identity = app_config().identity;
    return make_linux_app_handle(shared);
}

// The child processes: "exit" ends through exit_process(7); "restart" restarts once and the restarted
// process answers 42 when it got the same arguments back.
int run_child_if_asked()
{
    // Unset means a normal test run. It returns 0 and lets the tests proceed.
    const char* mode = std::getenv(child_variable);
    if (!mode)
        return 0;
    const std::string kind = mode;
    auto app = handle_without_frame();
    if (kind == "exit") {
        // A working exit_process ends the process with 7. The _Exit(1) after it turns a call that
        // returned into exit code 1, which the parent's check for 7 catches.
        app->exit_process(7);
        std::_Exit(1); // not reached
    }
    if (kind == "restart") {
        // Set before restarting so the restarted process takes the "restarted" branch and checks
        // its arguments instead of restarting again. This relies on the environment reaching the
        // new process.
        setenv(child_variable, "restarted", 1);
        app->restart();
        // Exit code 2 tells the parent that restart returned instead of replacing the process.
        std::_Exit(2); // not reached
    }
    if (kind == "restarted") {
        // The parent passes {"kestrimond-agent", "--minimized", "two words"}. Only the two later
        // entries are compared, and "two words" must arrive as one argument despite its blank. The
        // result is 42 when both match and 43 otherwise.
        const auto arguments = current_process_arguments();
        const bool same
            = arguments.size() == 3 && arguments[1] == "--minimized" && arguments[2] == "two words";
        std::_Exit(same ? 42 : 43);
    }
    // Any other mode ends with 3, so a misspelt mode fails the parent's comparison instead of
    // running the test suite inside the child.
    std::_Exit(3);
}

// Evaluated when this file's globals are initialised, before any test runs, so a child process
// ends before any test can start.
[[maybe_unused]] const int child_mode = run_child_if_asked();

// Spawns this same binary with the given argv and the mode in the environment, then waits for it.
// It returns the child's exit code, or -1 when the spawn fails or the child did not exit normally,
// for example when a signal killed it.
int run_child(const std::string& mode, std::vector<std::string> arguments)
{
    // The mode entry comes first. Every inherited variable whose name begins with the child
    // variable is dropped, so a value the parent inherited cannot override the requested mode.
    std::vector<std::string> environment_text {std::string(child_variable) + "=" + mode};
    for (char** variable = environ; *variable; ++variable)
        if (!std::string_view(*variable).starts_with(child_variable))
            environment_text.emplace_back(*variable);
    // These pointers point into environment_text. That vector is completely filled before this
    // point, so the pointers stay valid while it is not changed.
    std::vector<char*> environment;
    for (auto& entry : environment_text)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    // The first entry of arguments becomes argv[0], the name the child sees.
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environment.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AutostartHandle, EnableWritesTheEntryRunningThisExecutableMinimized)
{
    TempDataDir temp;
    auto app = handle_without_frame();
    EXPECT_EQ(app->autostart_is_enabled(), false);

    // The entry is looked for under temp.root(), so the TempDataDir must exist before the handle
    // first uses the autostart folder.
    ASSERT_TRUE(app->autostart_enable().has_value());
    const auto entry = temp.root() / "autostart" / "kestrimond-agent.desktop";
    ASSERT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(app->autostart_is_enabled(), true);

    // Resolves /proc/self/exe to the path of this test binary, which is the program the entry
    // should run.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto content = read_file(entry);
    // The surrounding newlines require Exec to stand on its own line with nothing after
    // --minimized.
    EXPECT_NE(
        content.find("\nExec=" + desktop_exec_value({executable}) + " --minimized\n"), std::string::npos)
        << content;
    EXPECT_NE(content.find("\nName=Kestrimond Agent\n"), std::string::npos) << content;
    EXPECT_TRUE(content.starts_with("[Desktop Entry]\n"));
    // Written atomically: nothing is left beside it.
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

    // Hidden by the user's desktop settings: disabled until enabled again.
    write_file(entry, content + "Hidden=true\n");
    // The same entry with Hidden=true appended counts as disabled, and enabling again must make it
    // count as enabled.
    EXPECT_EQ(app->autostart_is_enabled(), false);
    ASSERT_TRUE(app->autostart_enable().has_value());
    EXPECT_EQ(app->autostart_is_enabled(), true);
}

TEST(AutostartHandle, EnableFailsWhenTheFolderCannotBeMade)
{
    TempDataDir temp;
    // A file where the autostart folder should be.
    write_file(temp.root() / "autostart", "not a folder");
    auto app = handle_without_frame();
    EXPECT_FALSE(app->autostart_enable().has_value());
}

TEST(LinuxAppHandleWithoutFrame, WindowAndTrayOperationsFail)
{
    auto app = handle_without_frame();
    EXPECT_FALSE(app->has_main_window());
    EXPECT_FALSE(app->has_tray_icon());
    // Both errors name "main", the window and tray icon the handle looks for.
    EXPECT_EQ(app->show_window().error(), "The window main does not exist");
    EXPECT_FALSE(app->hide_window().has_value());
    EXPECT_FALSE(app->unminimize_window().has_value());
    EXPECT_FALSE(app->focus_window().has_value());
    EXPECT_EQ(app->set_tray_menu({{"quit", "Quit", true}}).error(), "The tray icon main does not exist");
}

TEST(LinuxAppHandleProcess, ExitProcessEndsWithTheCode)
{
    // The child's exit code is 7 when exit_process used its code, and 1 when the call returned.
    EXPECT_EQ(run_child("exit", {"agent"}), 7);
}

TEST(LinuxAppHandleProcess, RestartRunsTheExecutableAgainWithTheSameArguments)
{
    // The result is 42 only when the restarted child received both arguments unchanged. It is 2
    // when restart returned and 43 when the arguments differed.
    EXPECT_EQ(run_child("restart", {"kestrimond-agent", "--minimized", "two words"}), 42);
}

} // namespace
} // namespace kestrimond
