// The resident process against a window process that calls get_status as fast as it can and never reads
// the answers: how the resident's memory develops. No display is needed:
//   build/dev/bench/window_flood_bench 60
// The window process is this program again ("--flood"). Every 5 s of real time it prints the resident's
// memory (VmRSS), its threads, the calls answered and the window processes that were ended; a window
// process that was ended is replaced at once, as the next show would.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "commands.hpp"
#include "config.hpp"
#include "platform/linux/window_host.hpp"
#include "platform/window_channel.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_data_dir.hpp"

using namespace kestrimond;

namespace {

// The stand-in window process: get_status calls on the channel until it breaks, nothing ever read.
int flood(int channel)
{
    std::string burst;
    for (std::uint64_t id = 1; id <= 256; ++id)
        burst += encode_window_message(CommandCall {id, "get_status", nlohmann::json::object()});
    for (;;) {
        std::string_view rest = burst;
        while (!rest.empty()) {
            const ssize_t written = ::write(channel, rest.data(), rest.size());
            if (written <= 0)
                return 0;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
}

// A line of /proc/self/status ("VmRSS", "Threads") as a number.
long status_value(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":"))
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

struct Run {
    std::unique_ptr<WindowHost> host;
    std::atomic<std::uint64_t> answered {0};
    std::atomic<int> ended {0};
    int seconds = 60;
    GMainLoop* loop = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--flood")
        return flood(window_channel_fd);
    Run run;
    run.seconds = argc > 1 ? std::atoi(argv[1]) : 60;

    testing::TempDataDir dir;
    auto context = std::make_shared<CommandContext>(CommandContext {
        std::make_shared<testing::RecordingAppHandle>(), make_shared_config(new_agent_config())});
    run.host = std::make_unique<WindowHost>(
        WindowHostOptions {{"/proc/self/exe", "--flood"}, std::chrono::milliseconds(60'000)},
        [&run, context](std::string name, nlohmann::json args, CommandReply reply) {
            dispatch_command(*context, name, args, [&run, reply](CommandResult result) {
                ++run.answered;
                reply(std::move(result));
            });
        },
        [] {});
    if (!run.host->show()) {
        std::fprintf(stderr, "the window process cannot be started\n");
        return 1;
    }
    // The samples come from a thread of their own, in real time: an event loop that the flood starves would
    // delay a timer of its own.
    std::thread sampler([&run] {
        std::printf(
            "%8s %12s %8s %14s %8s\n", "seconds", "VmRSS (MiB)", "threads", "calls answered", "ended");
        for (int elapsed = 5; elapsed <= run.seconds; elapsed += 5) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::printf("%8d %12.1f %8ld %14llu %8d\n", elapsed,
                static_cast<double>(status_value("VmRSS")) / 1024.0, status_value("Threads"),
                static_cast<unsigned long long>(run.answered.load()), run.ended.load());
            std::fflush(stdout);
        }
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
        std::fflush(stdout);
        // Ends without tearing down: the tasks of unanswered calls may still run.
        std::_Exit(0);
    });
    run.loop = g_main_loop_new(nullptr, FALSE);
    // A window process that was ended is replaced at once.
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto& run = *static_cast<Run*>(data);
            if (!run.host->process()) {
                ++run.ended;
                (void)run.host->show();
            }
            return G_SOURCE_CONTINUE;
        },
        &run);
    g_main_loop_run(run.loop);
}
