// Kill loop: what becomes of the activity reports when the real kestrimond-agent program is ended again and
// again, each run at a random moment 0.05 to 7 s after its start, by SIGTERM (as a session ends it) or by
// SIGKILL, against a cloud on 127.0.0.1:8787 that answers some reports at once, some late, some never (it
// hangs past the agent's 15 s limit), refuses some (503) and cuts some answers off after accepting the
// report. A small timed program, not a Google Benchmark, and not a test. Run it under a desktop, in a network
// namespace of its own (port 8787 and the user's single-instance name must be free):
//
//     unshare -rn sh -c 'ip link set lo up && scripts/with-desktop build/dev/bench/ending_kill_bench TERM
//     200'
//
// Arguments: the signal (TERM or KILL), the number of kills (default 200), a seed (default 1) and the agent
// program (default: the one of this build).
//
// Every report is made to name a window of its own: the foreground changes every 1 to 2.5 s to a window of a
// fresh copy of xmessage (w00001, w00002, ...), and each run starts on a window no earlier run saw. A report
// is created when the agent logs "App changed" for it, delivered when the cloud accepted it at least once,
// duplicated when it accepted it more than once, and lost when it never did. After the kills the cloud
// answers everything and one more run flushes the queue, so that nothing is still waiting when counting.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "reporter.hpp"
#include "support/agent_process.hpp"
#include "support/desktop_process.hpp"
#include "support/files.hpp"
#include "support/temp_data_dir.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::DesktopProcess;
using testing::eventually;
using testing::read_file;
using testing::run_command;
using testing::TempDataDir;
using Clock = std::chrono::steady_clock;

constexpr int CLOUD_PORT = 8787;

std::filesystem::path build_folder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// What the cloud does with one report.
enum class Fate { at_once, late, hang, refuse, cut_off };

const char* fate_name(Fate fate)
{
    switch (fate) {
    case Fate::at_once:
        return "answered at once";
    case Fate::late:
        return "answered after 0.2-5 s";
    case Fate::hang:
        return "no answer for 20 s, not accepted";
    case Fate::refuse:
        return "refused with 503";
    case Fate::cut_off:
        return "accepted, answer cut off";
    }
    return "";
}

// The cloud of the bench: only "/reportActivity" (a paired agent's other calls are answered 404, which it
// takes quietly). A report is accepted ("committed") before its answer goes out, as a real service stores
// it; a late answer is committed after its wait.
class BenchCloud {
public:
    explicit BenchCloud(unsigned seed)
        : random_(seed)
    {
        server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server_.set_keep_alive_max_count(100000);
        server_.Post("/reportActivity", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
    }
    ~BenchCloud()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    bool start()
    {
        if (!server_.bind_to_port("127.0.0.1", CLOUD_PORT))
            return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        return eventually([this] { return server_.is_running(); });
    }

    // From now on every report is answered at once.
    void answer_everything()
    {
        std::lock_guard lock(mutex_);
        everything_ = true;
    }
    // Waits until no late answer is still to be committed.
    bool settled()
    {
        return eventually([this] {
            std::lock_guard lock(mutex_);
            return late_under_way_ == 0;
        });
    }

    struct Commit {
        std::string process; // "" for a report without a process (the foreground went away)
        Fate fate;
    };
    std::vector<Commit> commits()
    {
        std::lock_guard lock(mutex_);
        return commits_;
    }
    std::map<Fate, int> fates()
    {
        std::lock_guard lock(mutex_);
        return fates_;
    }

private:
    Fate draw()
    {
        if (everything_)
            return Fate::at_once;
        const int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        if (roll < 50)
            return Fate::at_once;
        if (roll < 65)
            return Fate::late;
        if (roll < 75)
            return Fate::hang;
        if (roll < 90)
            return Fate::refuse;
        return Fate::cut_off;
    }

    void answer(const httplib::Request& request, httplib::Response& response)
    {
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded() || body.value("type", "") != "app_change") {
            // Heartbeats are not followed.
            response.set_content(R"({"success":true})", "application/json");
            return;
        }
        const std::string process
            = body["processName"].is_string() ? body["processName"].get<std::string>() : "";
        std::unique_lock lock(mutex_);
        const Fate fate = draw();
        ++fates_[fate];
        switch (fate) {
        case Fate::at_once:
            commits_.push_back({process, fate});
            break;
        case Fate::late: {
            const auto wait
                = std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 5000)(random_));
            ++late_under_way_;
            changed_.wait_for(lock, wait, [this] { return stopping_; });
            --late_under_way_;
            commits_.push_back({process, fate});
            break;
        }
        case Fate::hang:
            changed_.wait_for(lock, 20s, [this] { return stopping_; });
            response.status = 503;
            return;
        case Fate::refuse:
            response.status = 503;
            response.set_content("busy", "text/plain");
            return;
        case Fate::cut_off:
            commits_.push_back({process, fate});
            // The status and headers go out, then the connection closes in the middle of the body.
            response.set_content_provider(
                64, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    sink.write("{\"succ", 6);
                    return false;
                });
            return;
        }
        response.set_content(R"({"success":true})", "application/json");
    }

    httplib::Server server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::mt19937 random_;
    bool stopping_ = false;
    bool everything_ = false;
    int late_under_way_ = 0;
    std::vector<Commit> commits_;
    std::map<Fate, int> fates_;
};

// The foreground windows: each a copy of xmessage under a fresh file name, so that the agent reports it with
// a process name of its own.
class Windows {
public:
    explicit Windows(std::filesystem::path folder)
        : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
    }

    // Opens the next window, makes it the active one and closes the one before.
    bool open_next()
    {
        const std::string name = fmt::format("w{:05}", ++opened_);
        const auto program = folder_ / name;
        std::filesystem::copy_file("/usr/bin/xmessage", program);
        auto process = std::make_unique<DesktopProcess>(
            std::vector<std::string> {program.string(), "-title", name, "-geometry", "+20+20", name});
        std::string window;
        const bool shown = eventually([&] {
            auto found = run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
            window = found.output.substr(0, found.output.find('\n'));
            return found.exit_code == 0 && !window.empty();
        });
        const bool active
            = shown && run_command({"xdotool", "windowactivate", "--sync", window}).exit_code == 0;
        current_ = std::move(process);
        if (!previous_program_.empty())
            std::filesystem::remove(previous_program_);
        previous_program_ = program;
        return active;
    }

private:
    std::filesystem::path folder_;
    int opened_ = 0;
    std::unique_ptr<DesktopProcess> current_;
    std::filesystem::path previous_program_;
};

// What one run's log says.
struct RunLog {
    std::vector<std::string> created; // process names of the "App changed" lines
    int closed_reports = 0; // "App closed" lines
    int under_way_at_end = 0; // uploads under way when the end began
    int added_by_end = 0; // reports the end wrote into the queue that the queue did not hold
};

RunLog read_run_log(const std::string& text)
{
    static const std::regex changed(R"(App changed: .* \((w[0-9]+)\))");
    static const std::regex waiting(R"(waiting for ([0-9]+) uploads under way)");
    static const std::regex added(R"(at the end, ([0-9]+) of them added by the end)");
    RunLog log;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        if (std::regex_search(line, match, changed))
            log.created.push_back(match[1]);
        else if (line.find("App closed") != std::string::npos)
            ++log.closed_reports;
        else if (std::regex_search(line, match, waiting))
            log.under_way_at_end += std::stoi(match[1]);
        else if (std::regex_search(line, match, added))
            log.added_by_end += std::stoi(match[1]);
    }
    return log;
}

int run(int end_signal, int kills, unsigned seed, const std::string& agent_program)
{
    BenchCloud cloud(seed);
    if (!cloud.start()) {
        fmt::print(stderr, "Port {} is taken: run the bench in a network namespace of its own\n", CLOUD_PORT);
        return 1;
    }
    TempDataDir data;
    AgentConfig record = new_agent_config();
    record.device_id = "win_kill-bench";
    record.agent_token = "token";
    record.is_paired = true;
    record.child_name = "Ada";
    std::filesystem::create_directories(data.data_dir());
    save_config(record);
    Windows windows(data.root() / "programs");

    std::mt19937 random(seed + 1);
    std::uniform_int_distribution<int> life_ms(50, 7000);
    std::uniform_int_distribution<int> switch_ms(1000, 2500);
    std::map<std::string, int> exits;
    std::vector<RunLog> logs;
    auto log_path = [&](std::size_t run) { return data.root() / fmt::format("agent-{}.log", run); };

    const auto began = Clock::now();
    for (int kill_number = 0; kill_number < kills; ++kill_number) {
        if (!windows.open_next())
            fmt::print(stderr, "run {}: the window did not become active\n", kill_number);
        AgentProcess agent(agent_program, {"--minimized"}, log_path(logs.size()));
        const auto kill_at = Clock::now() + std::chrono::milliseconds(life_ms(random));
        while (Clock::now() < kill_at) {
            const auto next_switch = Clock::now() + std::chrono::milliseconds(switch_ms(random));
            std::this_thread::sleep_until(std::min(next_switch, kill_at));
            if (Clock::now() < kill_at)
                windows.open_next();
        }
        ::kill(agent.pid(), end_signal);
        const auto code = agent.wait_exit();
        exits[code ? (*code < 0 ? "by the signal" : fmt::format("exit {}", *code)) : "still running"]++;
        logs.push_back(read_run_log(agent.log()));
        if ((kill_number + 1) % 25 == 0)
            fmt::print(stderr, "{} kills, {:.0f} s\n", kill_number + 1,
                std::chrono::duration<double>(Clock::now() - began).count());
    }

    std::size_t left_in_queue = 0;
    // The last run: everything is answered, the queue is flushed at its start; then it ends in order.
    cloud.answer_everything();
    windows.open_next();
    {
        AgentProcess agent(agent_program, {"--minimized"}, log_path(logs.size()));
        const bool flushed = eventually([&] {
            auto left = read_queued_report_list(read_file(data.file("queue.json")));
            return !data.exists("queue.json") || (left && left->empty());
        });
        if (!flushed)
            fmt::print(stderr, "the queue was not flushed: {}\n", read_file(data.file("queue.json")));
        left_in_queue = read_queued_report_list(read_file(data.file("queue.json")))
                            .value_or(std::deque<QueuedReport> {})
                            .size();
        eventually([&] { return agent.log().find("App changed") != std::string::npos; });
        ::kill(agent.pid(), SIGTERM);
        agent.wait_exit();
        logs.push_back(read_run_log(agent.log()));
    }
    cloud.settled();

    // Counting, per process name.
    std::set<std::string> created;
    int closed_reports = 0;
    int under_way_at_end = 0;
    int added_by_end = 0;
    for (const auto& log : logs) {
        created.insert(log.created.begin(), log.created.end());
        closed_reports += log.closed_reports;
        under_way_at_end += log.under_way_at_end;
        added_by_end += log.added_by_end;
    }
    std::map<std::string, std::vector<Fate>> accepted;
    for (const auto& commit : cloud.commits())
        accepted[commit.process].push_back(commit.fate);
    int delivered = 0;
    int duplicated = 0;
    int extra_copies = 0;
    int duplicated_after_cut_off = 0;
    for (const auto& name : created) {
        const auto found = accepted.find(name);
        if (found == accepted.end())
            continue;
        ++delivered;
        const auto& fates = found->second;
        if (fates.size() < 2)
            continue;
        ++duplicated;
        extra_copies += static_cast<int>(fates.size()) - 1;
        if (std::find(fates.begin(), fates.end() - 1, Fate::cut_off) != fates.end() - 1)
            ++duplicated_after_cut_off;
    }
    int unknown = 0;
    for (const auto& [name, fates] : accepted)
        if (!name.empty() && !created.contains(name))
            unknown += static_cast<int>(fates.size());

    fmt::print("ending with SIG{}: {} kills in {:.0f} s, seed {}\n", end_signal == SIGTERM ? "TERM" : "KILL",
        kills, std::chrono::duration<double>(Clock::now() - began).count(), seed);
    for (const auto& [how, count] : exits)
        fmt::print("  runs ended {}: {}\n", how, count);
    fmt::print("  cloud answers to app_change reports:");
    for (const auto& [fate, count] : cloud.fates())
        fmt::print(" {} {};", fate_name(fate), count);
    fmt::print("\n");
    fmt::print("  reports created:    {}\n", created.size());
    fmt::print("  delivered:          {}\n", delivered);
    fmt::print("  lost:               {}\n", created.size() - static_cast<std::size_t>(delivered));
    fmt::print("  duplicated:         {} ({} extra copies; {} after an answer that was cut off)\n",
        duplicated, extra_copies, duplicated_after_cut_off);
    fmt::print("  queued by an end:   {} (uploads under way when an end began: {})\n", added_by_end,
        under_way_at_end);
    fmt::print("  left in the queue after the last run: {}\n", left_in_queue);
    fmt::print("  reports of the foreground going away (not followed): {}; accepted reports of no run: {}\n",
        closed_reports, unknown);
    return 0;
}

} // namespace
} // namespace kestrimond

int main(int argc, char** argv)
{
    const std::string signal_name = argc > 1 ? argv[1] : "TERM";
    if (signal_name != "TERM" && signal_name != "KILL") {
        std::fprintf(stderr, "usage: %s TERM|KILL [kills] [seed] [agent program]\n", argv[0]);
        return 2;
    }
    const int kills = argc > 2 ? std::stoi(argv[2]) : 200;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 1;
    const std::string agent_program
        = argc > 4 ? argv[4] : (kestrimond::build_folder() / "src/kestrimond-agent").string();
    std::signal(SIGPIPE, SIG_IGN);
    return kestrimond::run(signal_name == "TERM" ? SIGTERM : SIGKILL, kills, seed, agent_program);
}
