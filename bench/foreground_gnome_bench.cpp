// One foreground-window query (the agent's Shell extension over D-Bus, then /proc/PID/exe) and one idle-time
// query on a live headless GNOME Shell. Needs the Shell with the extension loaded:
//
//     scripts/with-gnome build/dev/bench/foreground_gnome_bench --benchmark_repetitions=10
//     --benchmark_report_aggregates_only=true
//
// and read the median lines (each repetition is 1,000 queries). The benchmark opens one GTK window of its
// own (native Wayland) and waits until the Shell gives it the focus.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "platform/linux/gnome_probes.hpp"

extern char** environ;

namespace {

constexpr std::string_view GTK_WINDOW_MODE = "--gtk-test-window";
constexpr std::string_view INSTALL_MODE = "--install-extension";

void BM_GnomeForegroundWindow(benchmark::State& state)
{
    auto no_fallback
        = [] { return std::expected<kestrimond::ActiveWindow, std::string>(std::unexpected("none")); };
    for (auto _ : state) {
        auto active = kestrimond::gnome_foreground_window(no_fallback);
        if (!active) {
            state.SkipWithError(active.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(active);
    }
}

void BM_GnomeIdleSeconds(benchmark::State& state)
{
    for (auto _ : state) {
        auto idle = kestrimond::gnome_idle_seconds();
        if (!idle) {
            state.SkipWithError("no idle time");
            break;
        }
        benchmark::DoNotOptimize(idle);
    }
}

BENCHMARK(BM_GnomeForegroundWindow)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GnomeIdleSeconds)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && argv[1] == GTK_WINDOW_MODE) {
        gtk_init(nullptr, nullptr);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), argv[2]);
        gtk_widget_show_all(window);
        gtk_main();
        return 0;
    }
    if (argc == 3 && argv[1] == INSTALL_MODE) {
        auto folder = kestrimond::gnome_extensions_dir();
        bool ok = folder && kestrimond::install_gnome_extension(*folder, std::atoi(argv[2]))
            && kestrimond::enable_gnome_extension();
        return ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    // The Shell takes a moment to start: the window needs its Wayland display, the queries the extension.
    for (int i = 0; i < 600 && !kestrimond::gnome_focused_window(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> args {
        "env", "GDK_BACKEND=wayland", std::string(argv[0]), std::string(GTK_WINDOW_MODE), "Benchmark window"};
    std::vector<char*> pointers;
    for (auto& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t window = 0;
    if (posix_spawnp(&window, "env", nullptr, nullptr, pointers.data(), environ) != 0)
        return 1;
    // Polled: the window takes the focus once the Shell has loaded the extension and mapped the window.
    bool focused = false;
    for (int i = 0; i < 600 && !focused; ++i) {
        auto answer = kestrimond::gnome_focused_window();
        focused = answer && answer->pid == window;
        if (!focused)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!focused) {
        std::fprintf(stderr, "the benchmark window never had the focus\n");
        kill(window, SIGTERM);
        waitpid(window, nullptr, 0);
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(window, SIGTERM);
    waitpid(window, nullptr, 0);
    return 0;
}
