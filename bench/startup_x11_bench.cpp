// Start-up time and resident memory of the real kestrimond-agent program on an X11 desktop, against the
// development cloud (both executables of the same build, found beside this one). A small timed program,
// not a Google Benchmark. Run it under a desktop, with a build whose cloud is the development cloud:
//
//     scripts/with-desktop build/dev/bench/startup_x11_bench [--runs 7] [--seconds 60] [--env NAME=VALUE]...
//
// (--env passes a variable to the program and its web processes, to try a setting of the web engine.)
//
// Start-up: from the spawn of the program to (a) its window mapped on the screen and (b) the page's first
// get_status, which the window process logs as it forwards it (the program's log is read as it is
// written): the moment the page asks for its first status to draw. Median, minimum and maximum
// over the runs; each run starts in a fresh data folder after the previous program and its web processes
// have ended.
//
// Memory: VmRSS (and Pss, which shares the common libraries out fairly) of the program and of each of its
// descendant processes (WebKit's web and network processes), for a paired, monitoring agent: with the
// window shown after N seconds, then hidden by a close request for another N seconds; and started with
// "--minimized" (never shown) after N seconds.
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
#include <map>
#include <memory>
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

std::vector<char*> c_strings(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---- Processes ------------------------------------------------------------------------------------------

// A child process started without a shell; its standard output and error go to a pipe when asked for, else
// they are discarded.
class Child {
public:
    Child(std::vector<std::string> argv, bool pipe_output)
    {
        int fds[2] = {-1, -1};
        if (pipe_output && pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (pipe_output) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
            posix_spawn_file_actions_addclose(&actions, fds[1]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
        auto pointers = c_strings(argv);
        if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pipe_output) {
            close(fds[1]);
            output_ = fds[0];
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int output() const { return output_; }

    // Ends the process by its id (SIGTERM, then SIGKILL after 5 s) and reaps it.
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
        if (output_ >= 0)
            close(output_);
        output_ = -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

std::optional<pid_t> parent_of(pid_t pid)
{
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// Every process below `pid`, at any depth.
std::vector<pid_t> descendants(pid_t pid)
{
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        if (auto parent = parent_of(std::stoi(name)))
            parents[std::stoi(name)] = *parent;
    }
    std::vector<pid_t> found {pid};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [child, parent] : parents)
            if (parent == found[i])
                found.push_back(child);
    found.erase(found.begin());
    return found;
}

bool process_gone(pid_t pid)
{
    return !std::filesystem::exists(fmt::format("/proc/{}", pid));
}

// The program's name: the file name of its first argument.
std::string program_name(pid_t pid)
{
    const auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid));
    return std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
}

// A value in kB of a "Key:   123 kB" line of a /proc file.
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
    std::string name;
    long rss_kb = 0;
    long anon_kb = 0; // the part of the resident memory that is the process's own (heap, stacks)
    long pss_kb = 0;
};

std::vector<Memory> memory_of(pid_t agent)
{
    std::vector<pid_t> pids {agent};
    for (pid_t child : descendants(agent))
        pids.push_back(child);
    std::vector<Memory> out;
    for (pid_t pid : pids) {
        Memory memory {program_name(pid)};
        const auto status = read_file(fmt::format("/proc/{}/status", pid));
        memory.rss_kb = kilobytes(status, "VmRSS");
        memory.anon_kb = kilobytes(status, "RssAnon");
        memory.pss_kb = kilobytes(read_file(fmt::format("/proc/{}/smaps_rollup", pid)), "Pss");
        out.push_back(memory);
    }
    return out;
}

void print_memory(const std::string& title, const std::vector<Memory>& processes)
{
    fmt::print("{}\n", title);
    Memory total {"total"};
    auto line = [](const Memory& m) {
        fmt::print("  {:<24} VmRSS {:>6.1f} MiB (of it anonymous {:>6.1f})   Pss {:>6.1f} MiB\n", m.name,
            m.rss_kb / 1024.0, m.anon_kb / 1024.0, m.pss_kb / 1024.0);
    };
    for (const auto& process : processes) {
        line(process);
        total.rss_kb += process.rss_kb;
        total.anon_kb += process.anon_kb;
        total.pss_kb += process.pss_kb;
    }
    line(total);
}

// ---- The development cloud as a child process -----------------------------------------------------------

// The development cloud, whose one-line-per-request log is read as it is written: the time at which each
// line arrived is the time of the request (to a millisecond or so).
class DevCloudProcess {
public:
    DevCloudProcess()
        : DevCloudProcess({(build_folder() / "tools/dev-cloud/kestrimond-dev-cloud").string(), "--port",
            std::to_string(CLOUD_PORT)})
    {
    }
    // Any program whose output lines are read the same way (the agent, for its log).
    explicit DevCloudProcess(std::vector<std::string> argv)
        : child_(std::move(argv), true)
    {
        reader_ = std::thread([this] { read_lines(); });
    }
    pid_t pid() const { return child_.pid(); }
    void end() { child_.end(); }
    ~DevCloudProcess()
    {
        child_.end();
        reader_.join();
    }

    // Waits (bounded) for a log line, arrived at or after `since`, that holds `text`; returns its time.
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

    bool ready() { return request_json("GET", "/_control/state", json()).has_value(); }

    static std::optional<json> request_json(
        const std::string& method, const std::string& path, const json& body)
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

private:
    void read_lines()
    {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t count = read(child_.output(), buffer, sizeof(buffer));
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
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    Child child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Clock::time_point, std::string>> lines_;
    bool ended_ = false;
};

// ---- The X server ---------------------------------------------------------------------------------------

// Watches the top-level windows: a window mapped on the screen (GTK's invisible helper windows lie
// outside it and do not count).
class MapWatch {
public:
    MapWatch()
        : display_(XOpenDisplay(nullptr))
    {
        if (display_)
            XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    }
    ~MapWatch()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    void forget()
    {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
        places_.clear();
    }

    // Waits for the next window mapped on the screen; the time the map was seen.
    std::optional<Clock::time_point> wait_for_map(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == CreateNotify)
                    places_[event.xcreatewindow.window] = {event.xcreatewindow.x, event.xcreatewindow.y,
                        event.xcreatewindow.width, event.xcreatewindow.height};
                else if (event.type == MapNotify && on_screen(event.xmap.window))
                    return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd {ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Asks the window manager to close the program's window (the WM_DELETE_WINDOW message follows).
    bool request_close(pid_t pid)
    {
        const auto window = window_of(DefaultRootWindow(display_), pid);
        if (!window)
            return false;
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = *window;
        event.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;
        XSendEvent(display_, DefaultRootWindow(display_), False,
            SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
        return true;
    }

private:
    struct Place {
        int x, y, width, height;
    };

    bool on_screen(Window window)
    {
        const auto found = places_.find(window);
        if (found == places_.end())
            return true;
        const auto& p = found->second;
        const int screen = DefaultScreen(display_);
        return p.x + p.width > 0 && p.y + p.height > 0 && p.x < DisplayWidth(display_, screen)
            && p.y < DisplayHeight(display_, screen);
    }

    // The viewable client window of process `pid`.
    std::optional<Window> window_of(Window parent, pid_t pid)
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
            if (XGetWindowProperty(display_, child, pid_atom, 0, 1, False, AnyPropertyType, &type, &format,
                    &items, &after, &data)
                    == Success
                && data && items == 1
                && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)
                && XGetWindowAttributes(display_, child, &attributes) && attributes.map_state == IsViewable) {
                XFree(data);
                return child;
            }
            if (data)
                XFree(data);
            if (auto found = window_of(child, pid))
                return found;
        }
        return std::nullopt;
    }

    Display* display_ = nullptr;
    std::map<Window, Place> places_;
};

// ---- One agent run --------------------------------------------------------------------------------------

std::string agent_path()
{
    return (build_folder() / "src/kestrimond-agent").string();
}

// Ends the program and waits until its web processes have ended too, so that the next run starts alone.
void end_agent(Child& agent)
{
    const pid_t pid = agent.pid();
    const auto helpers = descendants(pid);
    agent.end();
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline
        && !std::all_of(helpers.begin(), helpers.end(), [](pid_t helper) { return process_gone(helper); }))
        std::this_thread::sleep_for(20ms);
}

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

void print_figures(const std::string& what, std::vector<double> values)
{
    if (values.empty()) {
        fmt::print("  {:<44} no measurement\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    fmt::print("  {:<44} median {:>7.1f} ms   min {:>7.1f}   max {:>7.1f}   (n={})\n", what, median,
        values.front(), values.back(), values.size());
}

void measure_start_up(MapWatch& maps, int runs)
{
    std::vector<double> to_window;
    std::vector<double> to_first_status;
    std::optional<double> cold_window;
    std::optional<double> cold_status;
    for (int run = 0; run < runs; ++run) {
        kestrimond::testing::TempDataDir data;
        const std::string device_id = fmt::format("win_bench-{}-{}", getpid(), run);
        kestrimond::AgentConfig record = kestrimond::new_agent_config();
        record.device_id = device_id;
        record.pairing_code = "123456";
        std::filesystem::create_directories(data.data_dir());
        kestrimond::save_config(record);

        maps.forget();
        const auto spawned = Clock::now();
        DevCloudProcess agent({agent_path()});
        const auto mapped = maps.wait_for_map(30s);
        // The page's first get_status is the moment it has its first status to draw (the code it shows then
        // comes from this start's registration); the window process logs it.
        const auto registered = agent.wait_for_line("The page called get_status first", spawned, 30s);
        if (mapped)
            to_window.push_back(milliseconds(*mapped - spawned));
        if (registered)
            to_first_status.push_back(milliseconds(*registered - spawned));
        if (run == 0) {
            if (mapped)
                cold_window = milliseconds(*mapped - spawned);
            if (registered)
                cold_status = milliseconds(*registered - spawned);
        }
        const auto helpers = descendants(agent.pid());
        agent.end();
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !std::all_of(helpers.begin(), helpers.end(), [](pid_t helper) {
            return process_gone(helper);
        }))
            std::this_thread::sleep_for(20ms);
    }
    fmt::print("Start-up, spawn to ... ({} runs)\n", runs);
    print_figures("window mapped on the screen", to_window);
    print_figures("page's first status (its get_status)", to_first_status);
    if (cold_window && cold_status)
        fmt::print(
            "  first run alone: window {:.1f} ms, first status {:.1f} ms\n", *cold_window, *cold_status);
}

// A data folder whose record is paired with the cloud: the program monitors from its start.
void prepare_paired(const std::string& device_id)
{
    const auto registered = DevCloudProcess::request_json("POST", "/registerAgent",
        {{"deviceId", device_id}, {"agentToken", nullptr}, {"hostname", "bench"}, {"osVersion", "bench"},
            {"platform", "windows"}});
    const auto paired = DevCloudProcess::request_json("POST", "/_control/pair",
        {{"code", registered ? registered->value("pairingCode", "") : ""}, {"childName", "Ada"}});
    kestrimond::AgentConfig record = kestrimond::new_agent_config();
    record.device_id = device_id;
    record.is_paired = true;
    record.child_name = "Ada";
    if (paired)
        record.agent_token = paired->value("agentToken", "");
    kestrimond::save_config(record);
}

void measure_memory(MapWatch& maps, int seconds)
{
    {
        kestrimond::testing::TempDataDir data;
        std::filesystem::create_directories(data.data_dir());
        prepare_paired(fmt::format("win_bench-{}-shown", getpid()));
        maps.forget();
        Child agent({agent_path()}, false);
        if (!maps.wait_for_map(30s))
            fmt::print("The window did not appear\n");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        print_memory(
            fmt::format("Memory, paired, window shown, after {} s", seconds), memory_of(agent.pid()));
        // The window belongs to the agent's window process.
        bool closed = false;
        for (pid_t helper : descendants(agent.pid()))
            closed = maps.request_close(helper) || closed;
        if (!closed)
            fmt::print("No window to close\n");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        print_memory(fmt::format("Memory, the same process {} s after its window was hidden", seconds),
            memory_of(agent.pid()));
        end_agent(agent);
    }
    {
        kestrimond::testing::TempDataDir data;
        std::filesystem::create_directories(data.data_dir());
        prepare_paired(fmt::format("win_bench-{}-minimized", getpid()));
        Child agent({agent_path(), "--minimized"}, false);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        print_memory(
            fmt::format("Memory, paired, started --minimized, after {} s", seconds), memory_of(agent.pid()));
        end_agent(agent);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 7;
    int seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--seconds")
            seconds = std::max(0, std::atoi(argv[i + 1]));
        else if (option == "--env")
            putenv(argv[i + 1]); // inherited by the program and its web processes, for trying settings
    }
    // The window process's log tells when the page asked for its first status.
    setenv("KESTRIMOND_LOG", "info", 1);
    if (!std::filesystem::exists(agent_path())) {
        fmt::print(stderr, "No program at {}: build the dev preset first\n", agent_path());
        return 1;
    }
    MapWatch maps;
    if (!maps.open()) {
        fmt::print(stderr, "No X display: run under scripts/with-desktop\n");
        return 1;
    }
    if (DevCloudProcess::request_json("GET", "/_control/state", json())) {
        fmt::print(stderr, "Port {} is taken by another development cloud\n", CLOUD_PORT);
        return 1;
    }
    DevCloudProcess cloud;
    const auto deadline = Clock::now() + 10s;
    while (!cloud.ready()) {
        if (Clock::now() > deadline) {
            fmt::print(stderr, "The development cloud did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(20ms);
    }
    fmt::print("Program: {}\n", agent_path());
    measure_start_up(maps, runs);
    measure_memory(maps, seconds);
    return 0;
}
