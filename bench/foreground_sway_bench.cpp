// One foreground-window query and one idle-time query on a live sway. Needs a sway session:
//
//     scripts/with-sway build/dev/bench/foreground_sway_bench --benchmark_repetitions=10
//     --benchmark_report_aggregates_only=true
//
// and read the median lines (each repetition is 1,000 queries). The benchmark opens a foot window and
// focuses it with swaymsg; the query asks sway for its whole tree each time, so the figure grows with the
// number of windows (one here, as on a child's desktop with few windows open).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/linux/sway_probes.hpp"
#include "platform/linux/wayland_idle.hpp"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

bool run(std::vector<std::string> args)
{
    pid_t pid = spawn(std::move(args));
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SwayForegroundWindow(benchmark::State& state)
{
    for (auto _ : state) {
        auto active = kestrimond::sway_foreground_window();
        if (!active) {
            state.SkipWithError(active.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(active);
    }
}

void BM_WaylandIdleSeconds(benchmark::State& state)
{
    for (auto _ : state) {
        auto idle = kestrimond::wayland_idle_seconds();
        if (!idle) {
            state.SkipWithError("no idle time");
            break;
        }
        benchmark::DoNotOptimize(idle);
    }
}

BENCHMARK(BM_SwayForegroundWindow)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaylandIdleSeconds)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    pid_t foot = spawn({"foot", "--app-id=kestrimond-bench", "sleep", "600"});
    // Polled: the window takes the focus once foot has mapped it.
    bool focused = false;
    for (int i = 0; i < 600 && !focused; ++i) {
        focused = run({"swaymsg", "-q", fmt::format("[pid={}] focus", foot)});
        if (!focused)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!focused) {
        std::fprintf(stderr, "foot opened no window\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(foot, SIGTERM);
    waitpid(foot, nullptr, 0);
    return 0;
}
