#include "platform/linux/x11_probes.hpp"

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/wait.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

// The suite runs whole under scripts/with-desktop (Xvfb, a session bus, openbox). Its windows come from
// copies of this executable started with WINDOW_MODE, so each test decides the executable's file name,
// the window's title properties and its _NET_WM_PID.

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view WINDOW_MODE = "--x11-test-window";
constexpr const char* NON_ASCII_TITLE = "\xc3\x96"
                                        "dev \xe2\x80\x93 \xe4\xbd\x9c\xe6\xa5\xad"; // "Ödev – 作業"

// ---- The window program --------------------------------------------------------------------------

// argv: WINDOW_MODE, title, how the title is set ("net-wm-name", "wm-name-compound", "wm-name-latin1"),
// the _NET_WM_PID ("own", "none" or a number). Maps one window, prints its id once the window manager
// has mapped it and stays until its standard input closes.
int run_test_window(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const std::string title = argv[2];
    const std::string_view naming = argv[3];
    const std::string_view pid_mode = argv[4];
    // Xlib converts UTF-8 to COMPOUND_TEXT or Latin-1 only in a UTF-8 locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 3;
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 240, 80, 0, 0, 0xffffff);

    char* texts[] = {const_cast<char*>(title.c_str())};
    XTextProperty text {};
    if (naming == "net-wm-name") {
        Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
        Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
        XChangeProperty(display, window, net_wm_name, utf8_string, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // A different legacy name shows which of the two the probe reads.
        XStoreName(display, window, "Legacy name");
    } else if (naming == "wm-name-compound" || naming == "wm-name-latin1") {
        auto style = naming == "wm-name-compound" ? XCompoundTextStyle : XStringStyle;
        if (Xutf8TextListToTextProperty(display, texts, 1, style, &text) != Success)
            return 4;
        XSetWMName(display, window, &text);
        XFree(text.value);
    } else {
        return 2;
    }
    if (pid_mode != "none") {
        unsigned long pid
            = pid_mode == "own" ? static_cast<unsigned long>(getpid()) : std::stoul(std::string(pid_mode));
        Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
        XChangeProperty(display, window, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(&pid), 1);
    }

    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    XFlush(display);
    // A window manager that is still starting may miss the request: while no MapNotify comes, the request is
    // made again every 2 s (a mapped window ignores it).
    for (bool mapped = false; !mapped;) {
        pollfd ready {ConnectionNumber(display), POLLIN, 0};
        if (XPending(display) == 0 && poll(&ready, 1, 2000) == 0) {
            XMapWindow(display, window);
            XFlush(display);
            continue;
        }
        while (!mapped && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            mapped = event.type == MapNotify && event.xmap.window == window;
        }
    }
    std::printf("0x%lx\n", window);
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) { }
    XCloseDisplay(display);
    return 0;
}

// ---- Child processes, started with an argument vector -------------------------------------------

class Child {
public:
    explicit Child(const std::vector<std::string>& args)
    {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait();
        }
        close_fd(input_);
        close_fd(output_);
    }

    pid_t pid() const { return pid_; }

    // The child's next line of output; nullopt when it ends or says nothing within `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kestrimond::testing::WAIT_LIMIT)
    {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready {output_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char byte;
            if (read(output_, &byte, 1) != 1)
                return line.empty() ? std::nullopt : std::optional(line);
            if (byte == '\n')
                return line;
            line += byte;
        }
    }

    // All output until the child ends (within `limit`, else it is killed), and its exit status.
    std::optional<std::pair<int, std::string>> finish(
        std::chrono::milliseconds limit = kestrimond::testing::WAIT_LIMIT)
    {
        close_fd(input_);
        std::string all;
        while (auto line = read_line(limit))
            all += *line + "\n";
        if (pid_ <= 0)
            return std::nullopt;
        int status = wait_with_limit(limit);
        if (status < 0)
            return std::nullopt;
        return std::pair {WIFEXITED(status) ? WEXITSTATUS(status) : -1, all};
    }

private:
    static void close_fd(int& fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    int wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    int wait_with_limit(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (!kestrimond::testing::eventually([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, limit)) {
            kill(pid_, SIGKILL);
            wait();
            return -1;
        }
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Runs a command to its end; its exit code and output, nullopt when it did not end in time.
std::optional<std::pair<int, std::string>> run(const std::vector<std::string>& args)
{
    return Child(args).finish();
}

std::string window_id(Window window)
{
    return fmt::format("0x{:x}", window);
}

// ---- The fixture ----------------------------------------------------------------------------------

class X11Probes : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = fs::temp_directory_path() / fmt::format("kestrimond-x11-probes-{}", getpid());
        fs::create_directories(folder_);
        window_program_ = copy_of_this_program("kestrimond-probe-window.bin");
    }

    static void TearDownTestSuite() { fs::remove_all(folder_); }

    void SetUp() override
    {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "the suite runs under scripts/with-desktop";
        net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    }

    void TearDown() override
    {
        if (display_)
            XCloseDisplay(display_);
    }

    static fs::path copy_of_this_program(const std::string& name)
    {
        fs::path copy = folder_ / name;
        fs::copy_file(fs::read_symlink("/proc/self/exe"), copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    // Starts a window program and returns the id of its mapped window (0 when it did not come up).
    static Window open_window(Child& child)
    {
        auto line = child.read_line();
        return line ? std::stoul(*line, nullptr, 16) : 0;
    }

    static std::vector<std::string> window_args(
        const fs::path& program, const std::string& title, const std::string& naming, const std::string& pid)
    {
        return {program.string(), std::string(WINDOW_MODE), title, naming, pid};
    }

    static void activate(Window window)
    {
        auto result = run({"xdotool", "windowactivate", "--sync", window_id(window)});
        ASSERT_TRUE(result.has_value()) << "xdotool did not activate " << window_id(window);
        ASSERT_EQ(result->first, 0);
    }

    // The first visible window whose title is exactly `title`, once there is one (0 when none came).
    static Window find_window(const std::string& title)
    {
        Window found = 0;
        kestrimond::testing::eventually([&] {
            auto result = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
            if (result && result->first == 0 && !result->second.empty())
                found = std::stoul(result->second);
            return found != 0;
        });
        return found;
    }

    void set_active_window_property(std::optional<Window> window)
    {
        Window root = DefaultRootWindow(display_);
        if (window) {
            XChangeProperty(display_, root, net_active_window_, XA_WINDOW, 32, PropModeReplace,
                reinterpret_cast<const unsigned char*>(&*window), 1);
        } else {
            XDeleteProperty(display_, root, net_active_window_);
        }
        XSync(display_, False);
    }

    static inline fs::path folder_;
    static inline fs::path window_program_;
    Display* display_ = nullptr;
    Atom net_active_window_ = None;
};

// ---- Foreground window ----------------------------------------------------------------------------

TEST_F(X11Probes, EachProgramsWindowGivesItsOwnExecutableNameAndTitle)
{
    Child ours(window_args(window_program_, "Probe window one", "net-wm-name", "own"));
    Window our_window = open_window(ours);
    ASSERT_NE(our_window, 0u);
    Child xmessage({"xmessage", "-title", "Xmessage probe", "Some text"});
    Window xmessage_window = find_window("Xmessage probe");
    ASSERT_NE(xmessage_window, 0u);

    struct Expected {
        Window window;
        std::string title;
        std::string exe_path;
        std::string app_name;
    };
    const Expected sequence[] = {
        {our_window, "Probe window one", window_program_.string(), "kestrimond-probe-window"},
        {xmessage_window, "Xmessage probe", fs::canonical("/usr/bin/xmessage").string(), "xmessage"},
        {our_window, "Probe window one", window_program_.string(), "kestrimond-probe-window"},
    };
    for (const auto& expected : sequence) {
        SCOPED_TRACE(expected.title);
        activate(expected.window);
        auto active = kestrimond::x11_foreground_window();
        ASSERT_TRUE(active.has_value()) << active.error();
        EXPECT_EQ(active->title, expected.title);
        EXPECT_EQ(active->exe_path, expected.exe_path);
        EXPECT_EQ(active->app_name, expected.app_name);
    }
}

TEST_F(X11Probes, TitlesComeOutAsUtf8WhicheverPropertyHoldsThem)
{
    struct Case {
        const char* naming;
        std::string title;
    };
    const Case cases[] = {
        {"net-wm-name", NON_ASCII_TITLE}, {"wm-name-compound", NON_ASCII_TITLE},
        {"wm-name-latin1",
            "\xc3\x96"
            "dev \xc3\xa9t\xc3\xa9"}, // "Ödev été", all in Latin-1
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.naming);
        Child child(window_args(window_program_, test.title, test.naming, "own"));
        Window window = open_window(child);
        ASSERT_NE(window, 0u);
        activate(window);
        auto active = kestrimond::x11_foreground_window();
        ASSERT_TRUE(active.has_value()) << active.error();
        EXPECT_EQ(active->title, test.title);
    }
}

TEST_F(X11Probes, ProcessComesFromNetWmPidWhenTheWindowSetsIt)
{
    // The window names another process as its own: the probe believes the property.
    Child sleeper({"sleep", "60"});
    ASSERT_GT(sleeper.pid(), 0);
    Child child(window_args(window_program_, "Pid of another", "net-wm-name", std::to_string(sleeper.pid())));
    Window window = open_window(child);
    ASSERT_NE(window, 0u);
    activate(window);

    auto active = kestrimond::x11_foreground_window();
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_EQ(active->exe_path, fs::canonical("/usr/bin/sleep").string());
    EXPECT_EQ(active->app_name, "sleep");
}

TEST_F(X11Probes, WindowWithoutNetWmPidIsTracedThroughTheServer)
{
    Child child(window_args(window_program_, "No pid here", "net-wm-name", "none"));
    Window window = open_window(child);
    ASSERT_NE(window, 0u);
    activate(window);

    auto active = kestrimond::x11_foreground_window();
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_EQ(active->title, "No pid here");
    EXPECT_EQ(active->exe_path, window_program_.string());
    EXPECT_EQ(active->app_name, "kestrimond-probe-window");
}

TEST_F(X11Probes, DeletedExecutableIsReportedByItsFormerPath)
{
    fs::path program = copy_of_this_program("removed-after-start");
    Child child(window_args(program, "Removed program", "net-wm-name", "own"));
    Window window = open_window(child);
    ASSERT_NE(window, 0u);
    fs::remove(program);
    activate(window);

    auto active = kestrimond::x11_foreground_window();
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_EQ(active->exe_path, program.string());
    EXPECT_EQ(active->app_name, "removed-after-start");
}

TEST_F(X11Probes, ProcessThatCannotBeReadIsAnError)
{
    // Larger than any process id the kernel hands out.
    Child child(window_args(window_program_, "Unreadable", "net-wm-name", "2147483646"));
    Window window = open_window(child);
    ASSERT_NE(window, 0u);
    activate(window);

    auto active = kestrimond::x11_foreground_window();
    ASSERT_FALSE(active.has_value());
    EXPECT_NE(active.error().find("2147483646"), std::string::npos) << active.error();
    EXPECT_EQ(active.error().find('\n'), std::string::npos);
}

TEST_F(X11Probes, NoUsableActiveWindowIsAnErrorAndTheProbeGoesOn)
{
    // A window that existed and is gone: its id is not given out again on this connection.
    Window destroyed = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display_, destroyed);
    XSync(display_, False);

    struct Case {
        const char* name;
        std::optional<Window> active; // nullopt: the root window has no _NET_ACTIVE_WINDOW
        const char* error;
    };
    const Case cases[] = {
        {"no property", std::nullopt, "No active window"},
        {"None", Window {None}, "No active window"},
        {"vanished window", destroyed, "is gone"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        set_active_window_property(test.active);
        auto active = kestrimond::x11_foreground_window();
        ASSERT_FALSE(active.has_value());
        EXPECT_NE(active.error().find(test.error), std::string::npos) << active.error();
        EXPECT_EQ(active.error().find('\n'), std::string::npos);
    }

    // The X errors above neither ended the process nor spoiled the connection.
    Child child(window_args(window_program_, "Still working", "net-wm-name", "own"));
    Window window = open_window(child);
    ASSERT_NE(window, 0u);
    activate(window);
    auto active = kestrimond::x11_foreground_window();
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_EQ(active->title, "Still working");
}

// ---- Idle time ------------------------------------------------------------------------------------

TEST_F(X11Probes, IdleTimeCountsSecondsAndRestartsWithPointerMotion)
{
    // The idle time that a motion leaves is at most the real time since the test asked for the motion (a
    // second more for the two clocks' rounding), however slowly the machine runs.
    auto move_pointer = [](int x, int y) {
        auto moved = run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        return moved && moved->first == 0;
    };
    auto seconds_since = [](std::chrono::steady_clock::time_point start) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
                .count());
    };
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(move_pointer(17, 23));
    auto idle = kestrimond::x11_idle_seconds();
    ASSERT_TRUE(idle.has_value());
    EXPECT_LE(*idle, seconds_since(start) + 1);

    // Two idle seconds are reported in time. They cannot come sooner than two real seconds after the
    // motion.
    ASSERT_TRUE(kestrimond::testing::eventually([&] {
        idle = kestrimond::x11_idle_seconds();
        return !idle || *idle >= 2;
    }));
    ASSERT_TRUE(idle.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);

    // A motion starts the count again: far less than the two seconds and more that went before.
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(move_pointer(101, 99));
    idle = kestrimond::x11_idle_seconds();
    ASSERT_TRUE(idle.has_value());
    EXPECT_LE(*idle, seconds_since(start) + 1);
}

// ---- The connection -------------------------------------------------------------------------------
// These run in a fresh process each (death-test children), since the probes' connection is process-wide.

// An Xvfb of our own, ready once it has written its display number.
class OwnXServer {
public:
    explicit OwnXServer(std::optional<int> number)
    {
        std::vector<std::string> args {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"};
        if (number)
            args.insert(args.begin() + 1, fmt::format(":{}", *number));
        server_.emplace(args);
        if (auto line = server_->read_line())
            number_ = std::stoi(*line);
    }
    std::optional<int> number() const { return number_; }

private:
    std::optional<Child> server_;
    std::optional<int> number_;
};

// Each check returns 0 when it holds, else the number of the step that failed.
int check_without_display()
{
    unsetenv("DISPLAY");
    auto active = kestrimond::x11_foreground_window();
    if (active.has_value() || active.error().empty())
        return 1;
    if (kestrimond::x11_idle_seconds().has_value())
        return 2;
    return 0;
}

// Each probe on its own notices the broken connection and opens a new one on its next call. Without a
// window manager the display has no active window, which tells a working connection from a broken one.
int check_lost_display()
{
    std::optional<OwnXServer> server(std::in_place, std::nullopt);
    auto number = server->number();
    if (!number)
        return 1;
    setenv("DISPLAY", fmt::format(":{}", *number).c_str(), 1);
    if (!kestrimond::x11_idle_seconds().has_value())
        return 2;

    server.reset();
    // The connection breaks under the probe: an answer of "nothing", not the end of the process.
    if (kestrimond::x11_idle_seconds().has_value())
        return 3;
    server.emplace(number);
    if (server->number() != number || !kestrimond::x11_idle_seconds().has_value())
        return 4;

    server.reset();
    if (kestrimond::x11_foreground_window().has_value())
        return 5;
    server.emplace(number);
    auto active = kestrimond::x11_foreground_window();
    if (server->number() != number || active.has_value() || active.error() != "No active window")
        return 6;
    return 0;
}

TEST(X11ProbesConnection, WithoutADisplayBothProbesGiveNothing)
{
    EXPECT_EXIT(std::_Exit(check_without_display()), testing::ExitedWithCode(0), "");
}

TEST(X11ProbesConnection, LostDisplayIsSurvivedAndOpenedAgain)
{
    EXPECT_EXIT(std::_Exit(check_lost_display()), testing::ExitedWithCode(0), "");
}

} // namespace

// The executable doubles as the window program of the tests (see run_test_window).
int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == WINDOW_MODE)
        return run_test_window(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
