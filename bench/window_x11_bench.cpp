// Memory, CPU and show time of the real kestrimond-agent program whose window and page live in a window
// process of their own, on an X11 desktop against the development cloud (both executables of the same
// build, found beside this one; build with the development cloud's address, in release mode for figures
// that count). A small timed program, not a Google Benchmark:
//
//     scripts/with-desktop build/<preset>/bench/window_x11_bench [--runs 5] [--part memory|cpu|show|all]
//     scripts/with-desktop build/<preset>/bench/window_x11_bench --part soak [--minutes 30]
//
// memory: a paired agent started with "--minimized": VmRSS and Pss of the agent and all its descendants
//         right after start (5 s), 60 s later, with the window shown (10 s after a second launch), and 90 s
//         after the window was hidden (the grace period is 60 s).
// cpu:    the same agent, minimized and paired, for 120 s while the active window changes every 2 s
//         between two other programs: user and system time of the agent and its descendants.
// show:   side by side, in one run: the floor (bench/window_floor, a minimal GTK program that maps a
//         window: from its start to its window viewable on the screen), and a minimized agent whose window
//         a second launch shows: cold (a new window process) to the window viewable and to the page drawn
//         (the page's own word, which uncovers it), with the window process's phases from its log; and
//         within the grace period (the window hidden by the window manager's close and shown again). The
//         times run from the second launch's start; a window counts as visible once the X server reports
//         it viewable (the screen is looked at whenever its windows change).
// soak:   (not part of "all") the window shown and hidden every 10 s for 30 minutes: memory after the first
//         cycle and at the end, and whether a window or web engine process outlived a hide.
// Each figure is the median over the runs (minimum and maximum beside it).
//
// Port 8787 and the user's single-instance name must be free.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>

#include "config.hpp"
#include "support/temp_data_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int CLOUD_PORT = 8787;

std::filesystem::path build_folder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.size() % 2 ? values[values.size() / 2]
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

void print_figures(const std::string& what, const std::string& unit, std::vector<double> values)
{
    if (values.empty()) {
        fmt::print("  {:<52} no measurement\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    fmt::print("  {:<52} median {:>8.2f} {}   min {:>8.2f}   max {:>8.2f}   (n={})\n", what, median(values),
        unit, values.front(), values.back(), values.size());
    std::fflush(stdout);
}

// ---- Processes ------------------------------------------------------------------------------------------

// A program started without a shell; its standard output and error go to one pipe whose lines are kept
// with the time they arrived, when asked for.
class Child {
public:
    explicit Child(std::vector<std::string> argv, bool keep_lines = false)
    {
        int fds[2] = {-1, -1};
        if (keep_lines && pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (keep_lines) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
            posix_spawn_file_actions_addclose(&actions, fds[1]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> pointers;
        for (auto& text : argv)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (keep_lines) {
            close(fds[1]);
            reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
        }
    }
    ~Child()
    {
        end();
        if (reader_.joinable())
            reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the program by its id and reaps it.
    void end()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

    // Waits until the program exits by itself (bounded); its exit code.
    std::optional<int> wait_exit(
        std::chrono::milliseconds timeout, std::chrono::milliseconds period = std::chrono::milliseconds(5))
    {
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(period);
        }
        return std::nullopt;
    }

    // Waits (bounded) for a line, arrived at or after `since`, that holds `text`; the time it arrived.
    std::optional<Clock::time_point> wait_for_line(
        const std::string& text, Clock::time_point since, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& [time, line] : lines_)
                if (time >= since && line.find(text) != std::string::npos) {
                    found = time;
                    return true;
                }
            return ended_;
        });
        return found;
    }

    // The last line, arrived at or after `since`, that holds `text`.
    std::optional<std::string> last_line(const std::string& text, Clock::time_point since)
    {
        std::lock_guard lock(mutex_);
        for (auto line = lines_.rbegin(); line != lines_.rend(); ++line)
            if (line->first >= since && line->second.find(text) != std::string::npos)
                return line->second;
        return std::nullopt;
    }

private:
    void read_lines(int fd)
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(fd, buffer, sizeof(buffer));
            if (count <= 0)
                break;
            const auto now = Clock::now();
            pending.append(buffer, static_cast<std::size_t>(count));
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                lines_.emplace_back(now, pending.substr(0, end));
                pending.erase(0, end + 1);
                while (lines_.size() > 10000)
                    lines_.pop_front();
            }
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Clock::time_point, std::string>> lines_;
    bool ended_ = false;
};

// The fields of /proc/PID/stat after the program's name.
std::vector<std::string> stat_fields(pid_t pid)
{
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 2));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

// Every process below `pid`, at any depth.
std::vector<pid_t> descendants(pid_t pid)
{
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        const auto fields = stat_fields(std::stoi(name));
        if (fields.size() > 1)
            parents[std::stoi(name)] = std::stoi(fields[1]);
    }
    std::vector<pid_t> found {pid};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == found[i])
                found.push_back(child);
    found.erase(found.begin());
    return found;
}

// The agent and all its descendants.
std::vector<pid_t> family(pid_t agent)
{
    auto out = descendants(agent);
    out.insert(out.begin(), agent);
    return out;
}

long kilobytes(const std::string& text, const std::string& key)
{
    const auto at = text.find("\n" + key + ":");
    if (at == std::string::npos && !text.starts_with(key + ":"))
        return 0;
    std::istringstream line(text.substr(at == std::string::npos ? key.size() + 1 : at + key.size() + 2));
    long value = 0;
    line >> value;
    return value;
}

struct Memory {
    double rss_mib = 0;
    double pss_mib = 0;
    std::size_t processes = 0;
};

Memory memory_of(pid_t agent)
{
    Memory total;
    for (pid_t pid : family(agent)) {
        total.rss_mib += kilobytes(read_file(fmt::format("/proc/{}/status", pid)), "VmRSS") / 1024.0;
        total.pss_mib += kilobytes(read_file(fmt::format("/proc/{}/smaps_rollup", pid)), "Pss") / 1024.0;
        ++total.processes;
    }
    return total;
}

// User and system time, in seconds, of the agent and its descendants so far.
double cpu_seconds(pid_t agent)
{
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : family(agent)) {
        const auto fields = stat_fields(pid);
        // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
        if (fields.size() > 12)
            total += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }
    return total;
}

std::optional<pid_t> window_process_of(pid_t agent)
{
    for (pid_t pid : descendants(agent)) {
        auto command = read_file(fmt::format("/proc/{}/cmdline", pid));
        const auto fields = stat_fields(pid);
        if (command.find("--window-process") != std::string::npos && fields.size() > 1
            && std::stoi(fields[1]) == agent)
            return pid;
    }
    return std::nullopt;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- The X server ---------------------------------------------------------------------------------------

class Desktop {
public:
    Desktop()
        : display_(XOpenDisplay(nullptr))
    {
        // Every window mapped on the screen is told, so that a wait for one wakes when it appears.
        if (display_)
            XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        // Windows come and go while the screen is looked at: a window that is gone is skipped.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Desktop()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    // The viewable client window of process `pid`.
    std::optional<Window> window_of(pid_t pid) { return find(DefaultRootWindow(display_), pid); }

    // Drops the events so far: a wait that follows wakes for what comes after.
    void forget_events() { XSync(display_, True); }

    // Waits (bounded) until a window of process `pid` is viewable; the time it was seen. The screen is
    // looked at again whenever the X server reports a change of its windows, so the time is that of the
    // change that made the window viewable, plus one look.
    std::optional<Clock::time_point> wait_viewable(pid_t pid, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (window_of(pid))
                return Clock::now();
            pollfd watch {ConnectionNumber(display_), POLLIN, 0};
            if (XPending(display_) == 0)
                poll(&watch, 1, 20);
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
            }
        }
        return std::nullopt;
    }

    void send_root_message(Window window, const char* type, long first, long second)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, type, False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = first;
        event.xclient.data.l[1] = second;
        XSendEvent(display_, DefaultRootWindow(display_), False,
            SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
    }
    // Asks the window manager to close the window (WM_DELETE_WINDOW follows).
    void request_close(Window window) { send_root_message(window, "_NET_CLOSE_WINDOW", CurrentTime, 2); }
    // Asks the window manager to activate the window, as a pager would.
    void activate(Window window) { send_root_message(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime); }

private:
    std::optional<Window> find(Window parent, pid_t pid)
    {
        Window root = 0;
        Window up = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count))
            return std::nullopt;
        std::vector<Window> list(children, children + count);
        if (children)
            XFree(children);
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        for (Window child : list) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            XWindowAttributes attributes {};
            const bool match = XGetWindowProperty(display_, child, pid_atom, 0, 1, False, AnyPropertyType,
                                   &type, &format, &items, &after, &data)
                    == Success
                && data && items == 1
                && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)
                && XGetWindowAttributes(display_, child, &attributes) && attributes.map_state == IsViewable;
            if (data)
                XFree(data);
            if (match)
                return child;
            if (auto found = find(child, pid))
                return found;
        }
        return std::nullopt;
    }

    Display* display_ = nullptr;
};

// ---- The agent ------------------------------------------------------------------------------------------

std::string agent_path()
{
    return (build_folder() / "src/kestrimond-agent").string();
}

std::optional<json> request_json(const std::string& method, const std::string& path, const json& body)
{
    httplib::Client client("127.0.0.1", CLOUD_PORT);
    client.set_read_timeout(10, 0);
    auto answer = method == "GET" ? client.Get(path) : client.Post(path, body.dump(), "application/json");
    if (!answer || answer->status / 100 != 2)
        return std::nullopt;
    auto parsed = json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

// A data folder whose record is paired with the cloud: the program monitors from its start.
void prepare_paired(const std::string& device_id)
{
    const auto registered = request_json("POST", "/registerAgent",
        {{"deviceId", device_id}, {"agentToken", nullptr}, {"hostname", "bench"}, {"osVersion", "bench"},
            {"platform", "windows"}});
    const auto paired = request_json("POST", "/_control/pair",
        {{"code", registered ? registered->value("pairingCode", "") : ""}, {"childName", "Ada"}});
    kestrimond::AgentConfig record = kestrimond::new_agent_config();
    record.device_id = device_id;
    record.is_paired = true;
    record.child_name = "Ada";
    if (paired)
        record.agent_token = paired->value("agentToken", "");
    std::filesystem::create_directories(kestrimond::agent_data_dir());
    kestrimond::save_config(record);
}

// Ends the agent and waits until its window process and web processes have ended too.
void end_agent(Child& agent)
{
    const auto helpers = descendants(agent.pid());
    agent.end();
    wait_until(
        [&] {
            return std::all_of(helpers.begin(), helpers.end(),
                [](pid_t pid) { return !std::filesystem::exists(fmt::format("/proc/{}", pid)); });
        },
        10s);
}

// A second launch: it hands over to the agent (which shows its window) and exits.
void show_by_second_launch()
{
    Child second({agent_path()});
    second.wait_exit(10s);
}

void measure_memory(Desktop& desktop, int runs)
{
    std::vector<double> rss[4];
    std::vector<double> pss[4];
    for (int run = 0; run < runs; ++run) {
        kestrimond::testing::TempDataDir data;
        prepare_paired(fmt::format("win_bench-{}-memory-{}", getpid(), run));
        Child agent({agent_path(), "--minimized"});
        auto sample = [&](int at) {
            const auto memory = memory_of(agent.pid());
            rss[at].push_back(memory.rss_mib);
            pss[at].push_back(memory.pss_mib);
        };
        std::this_thread::sleep_for(5s);
        sample(0);
        std::this_thread::sleep_for(60s);
        sample(1);
        show_by_second_launch();
        std::optional<Window> window;
        wait_until(
            [&] {
                if (auto process = window_process_of(agent.pid()))
                    window = desktop.window_of(*process);
                return window.has_value();
            },
            30s);
        std::this_thread::sleep_for(10s);
        sample(2);
        if (window)
            desktop.request_close(*window);
        std::this_thread::sleep_for(90s);
        sample(3);
        end_agent(agent);
    }
    const char* names[4] = {"minimized, 5 s after start", "minimized, 60 s later",
        "shown (10 s after the show)", "90 s after hiding"};
    fmt::print("Memory of the agent and its descendants, paired ({} runs)\n", runs);
    for (int i = 0; i < 4; ++i) {
        print_figures(fmt::format("RSS, {}", names[i]), "MiB", rss[i]);
        print_figures(fmt::format("PSS, {}", names[i]), "MiB", pss[i]);
    }
}

void measure_cpu(Desktop& desktop, int runs)
{
    std::vector<double> percent;
    for (int run = 0; run < runs; ++run) {
        kestrimond::testing::TempDataDir data;
        prepare_paired(fmt::format("win_bench-{}-cpu-{}", getpid(), run));
        Child first({"/usr/bin/xmessage", "-geometry", "+20+20", "bench one"});
        Child second({"/usr/bin/xmessage", "-geometry", "+400+20", "bench two"});
        std::optional<Window> windows[2];
        wait_until(
            [&] {
                windows[0] = desktop.window_of(first.pid());
                windows[1] = desktop.window_of(second.pid());
                return windows[0] && windows[1];
            },
            20s);
        Child agent({agent_path(), "--minimized"});
        std::this_thread::sleep_for(5s);
        const double before = cpu_seconds(agent.pid());
        const auto start = Clock::now();
        for (int i = 0; Clock::now() - start < 120s; ++i) {
            if (windows[i % 2])
                desktop.activate(*windows[i % 2]);
            std::this_thread::sleep_until(start + (i + 1) * 2s);
        }
        const double used = cpu_seconds(agent.pid()) - before;
        percent.push_back(100.0 * used / std::chrono::duration<double>(Clock::now() - start).count());
        end_agent(agent);
    }
    fmt::print(
        "CPU of the agent and its descendants, minimized and paired, 120 s, a window switch every 2 s\n");
    print_figures("share of one core", "%", percent);
}

// The time from `since` to `until`, in milliseconds.
double milliseconds(Clock::time_point since, Clock::time_point until)
{
    return std::chrono::duration<double, std::milli>(until - since).count();
}

// The number after `text` in the last line since `since` that holds it ("... after 123 ms").
std::optional<double> logged_figure(Child& agent, const std::string& text, Clock::time_point since)
{
    const auto line = agent.last_line(text, since);
    if (!line)
        return std::nullopt;
    const auto at = line->find(text);
    return std::strtod(line->c_str() + at + text.size(), nullptr);
}

// The window process's phases, as its log tells them: each line's text up to its figure.
constexpr const char* show_phases[] = {
    "The window process started GTK after",
    "The window process asked to show its window after",
    "The window process saw its window mapped after",
    "The window process loaded the window module after",
    "The window process made its web view after",
    "The page's document was committed after",
    "The page called get_status first after",
    "The page was loaded after",
    "The page called get_notices first after",
    "The page said it was drawn after",
};

void measure_show(Desktop& desktop, int runs)
{
    // The floor: a minimal GTK program that maps a window, from its start to its window on the screen; as
    // a user's desktop starts it, and with GDK's OpenGL probe off as the agent's processes have it.
    const auto floor_path = (build_folder() / "bench/window_floor").string();
    std::vector<double> floor;
    std::vector<double> floor_without_gl;
    // Once untimed: the first GTK program of a session starts the accessibility bus.
    {
        Child program({floor_path});
        desktop.wait_viewable(program.pid(), 30s);
    }
    for (int run = 0; run < 2 * runs; ++run) {
        const bool without_gl = run % 2 == 1;
        if (without_gl)
            setenv("GDK_GL", "disable", 1);
        desktop.forget_events();
        const auto started = Clock::now();
        Child program({floor_path});
        unsetenv("GDK_GL");
        if (auto shown = desktop.wait_viewable(program.pid(), 30s))
            (without_gl ? floor_without_gl : floor).push_back(milliseconds(started, *shown));
        program.end();
    }

    // The agent: every cold show starts a new window process (the grace period is shortened to 3 s and
    // waited out); every show within the grace period shows the window of the process that runs.
    kestrimond::testing::TempDataDir data;
    prepare_paired(fmt::format("win_bench-{}-show", getpid()));
    setenv("KESTRIMOND_WINDOW_GRACE_MS", "3000", 1);
    setenv("KESTRIMOND_LOG", "info", 1);
    Child agent({agent_path(), "--minimized"}, true);
    unsetenv("KESTRIMOND_WINDOW_GRACE_MS");
    std::this_thread::sleep_for(3s);
    std::vector<double> second_launch;
    std::vector<double> cold_started;
    std::vector<double> cold_visible;
    std::vector<double> cold_process_visible;
    std::vector<double> cold_drawn;
    std::map<std::string, std::vector<double>> phases;
    std::vector<double> warm_visible;
    auto hide = [&](pid_t process) {
        if (auto window = desktop.window_of(process))
            desktop.request_close(*window);
        wait_until([&] { return !desktop.window_of(process); }, 20s);
    };
    for (int run = 0; run < runs; ++run) {
        desktop.forget_events();
        const auto asked = Clock::now();
        Child second({agent_path()});
        std::optional<pid_t> process;
        wait_until([&] { return (process = window_process_of(agent.pid())).has_value(); }, 30s);
        if (!process)
            continue;
        const auto started = agent.wait_for_line("Started the window process", asked, 1s);
        if (started)
            cold_started.push_back(milliseconds(asked, *started));
        if (auto shown = desktop.wait_viewable(*process, 30s)) {
            cold_visible.push_back(milliseconds(asked, *shown));
            if (started)
                cold_process_visible.push_back(milliseconds(*started, *shown));
        }
        // Drawn: the page said so (the window uncovers it then); a program without that line is timed by
        // the page's get_notices, which follows its first drawn status.
        auto drawn = agent.wait_for_line("The page called get_notices first", asked, 30s);
        if (auto said = agent.wait_for_line("The page said it was drawn", asked, 5s))
            drawn = said;
        if (drawn)
            cold_drawn.push_back(milliseconds(asked, *drawn));
        second.wait_exit(10s);
        for (const char* phase : show_phases)
            if (auto figure = logged_figure(agent, phase, asked))
                phases[phase].push_back(*figure);

        // Within the grace period: hidden by the window manager's close, shown again by a second launch.
        std::this_thread::sleep_for(500ms);
        hide(*process);
        std::this_thread::sleep_for(500ms);
        desktop.forget_events();
        const auto again = Clock::now();
        Child third({agent_path()});
        if (auto shown = desktop.wait_viewable(*process, 30s))
            warm_visible.push_back(milliseconds(again, *shown));
        third.wait_exit(10s);

        // What a second launch costs by itself: one while the window is shown, from its start to its exit.
        std::this_thread::sleep_for(500ms);
        const auto launched = Clock::now();
        Child fourth({agent_path()});
        if (fourth.wait_exit(10s, 1ms))
            second_launch.push_back(milliseconds(launched, Clock::now()));

        // Hidden, and the window process let go, so that the next show starts a new one.
        hide(*process);
        wait_until([&] { return !window_process_of(agent.pid()); }, 30s);
        std::this_thread::sleep_for(1s);
    }
    end_agent(agent);
    fmt::print("Show by a second launch, paired agent, on {} ({} runs)\n", std::getenv("DISPLAY"), runs);
    print_figures("floor: minimal GTK program, start to window visible", "ms", floor);
    print_figures("floor, GDK_GL=disable", "ms", floor_without_gl);
    print_figures("cold: to the resident starting the window process", "ms", cold_started);
    print_figures("cold: to the window visible (viewable)", "ms", cold_visible);
    print_figures("cold: window process started to window visible", "ms", cold_process_visible);
    print_figures("cold: to the page drawn", "ms", cold_drawn);
    print_figures("a second launch while shown, start to exit", "ms", second_launch);
    fmt::print("  cold, the window process's phases (its own clock: from its start, then from its main):\n");
    for (const char* phase : show_phases)
        print_figures(fmt::format("  {}", phase), "ms", phases[phase]);
    print_figures("within the grace period: to the window visible", "ms", warm_visible);
}

// Shows and hides the window every 10 s for `minutes` (5 s shown, 5 s hidden, the grace period shortened
// to 2 s so that each hide ends the window process): the memory of the agent and its descendants after the
// first cycle and at the end, and the cycles after whose hide a web engine process was left.
void soak(Desktop& desktop, int minutes)
{
    kestrimond::testing::TempDataDir data;
    prepare_paired(fmt::format("win_bench-{}-soak", getpid()));
    setenv("KESTRIMOND_WINDOW_GRACE_MS", "2000", 1);
    Child agent({agent_path(), "--minimized"});
    unsetenv("KESTRIMOND_WINDOW_GRACE_MS");
    std::this_thread::sleep_for(3s);
    std::optional<Memory> after_first;
    Memory last;
    int cycles = 0;
    int leftovers = 0;
    const auto end = Clock::now() + std::chrono::minutes(minutes);
    while (Clock::now() < end) {
        show_by_second_launch();
        std::this_thread::sleep_for(5s);
        if (auto process = window_process_of(agent.pid()))
            if (auto window = desktop.window_of(*process))
                desktop.request_close(*window);
        std::this_thread::sleep_for(5s);
        ++cycles;
        if (!descendants(agent.pid()).empty())
            ++leftovers;
        last = memory_of(agent.pid());
        if (!after_first)
            after_first = last;
    }
    end_agent(agent);
    fmt::print("Soak: {} show/hide cycles in {} min\n", cycles, minutes);
    if (after_first)
        fmt::print("  after the first cycle: RSS {:.1f} MiB, PSS {:.1f} MiB\n", after_first->rss_mib,
            after_first->pss_mib);
    fmt::print("  at the end:            RSS {:.1f} MiB, PSS {:.1f} MiB\n", last.rss_mib, last.pss_mib);
    fmt::print("  cycles after whose hide a window or web process was left: {}\n", leftovers);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string part = "all";
    int minutes = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--part")
            part = argv[i + 1];
        else if (option == "--minutes")
            minutes = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!std::filesystem::exists(agent_path())) {
        fmt::print(stderr, "No program at {}\n", agent_path());
        return 1;
    }
    Desktop desktop;
    if (!desktop.open()) {
        fmt::print(stderr, "No X display: run under scripts/with-desktop\n");
        return 1;
    }
    if (request_json("GET", "/_control/state", json())) {
        fmt::print(stderr, "Port {} is taken by another development cloud\n", CLOUD_PORT);
        return 1;
    }
    Child cloud({(build_folder() / "tools/dev-cloud/kestrimond-dev-cloud").string(), "--port",
        std::to_string(CLOUD_PORT)});
    if (!wait_until([] { return request_json("GET", "/_control/state", json()).has_value(); }, 10s)) {
        fmt::print(stderr, "The development cloud did not start\n");
        return 1;
    }
    fmt::print("Program: {}\n", agent_path());
    if (part == "show" || part == "all")
        measure_show(desktop, runs);
    if (part == "memory" || part == "all")
        measure_memory(desktop, runs);
    if (part == "cpu" || part == "all")
        measure_cpu(desktop, runs);
    // The soak runs only when asked for: it takes half an hour.
    if (part == "soak")
        soak(desktop, minutes);
    return 0;
}
