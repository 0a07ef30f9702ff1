// A flush pass of 500 queued reports to the fake cloud on loopback, through the reporter's own client
// (one connection kept for the whole run), and the same pass when the cloud closes the connection after
// every answer, so that each report pays for a new connection.

#include <cstddef>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "cloud.hpp"
#include "config.hpp"
#include "reporter.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_data_dir.hpp"
#include "support/time.hpp"

namespace kestrimond {
namespace {

constexpr std::size_t queued_reports = 500;

void flush_pass(benchmark::State& state, testing::ScriptedAnswer answer)
{
    testing::TempDataDir data;
    testing::FakeCloud cloud;
    set_cloud_base(cloud.base_url());
    cloud.answer("/reportActivity", std::move(answer));

    AgentConfig record = new_agent_config();
    record.agent_token = "token";
    record.is_paired = true;
    save_config(record);
    auto reporter = new_activity_reporter(make_shared_config(record));
    if (!reporter) {
        state.SkipWithError(reporter.error().c_str());
        return;
    }

    std::deque<QueuedReport> reports;
    for (std::size_t i = 0; i < queued_reports; ++i)
        reports.push_back({record.device_id, "app_change", fmt::format("App {}", i),
            fmt::format("app{}.exe", i), "windows", format_rfc3339(clock().utc_now()), i, 60});

    for (auto _ : state) {
        state.PauseTiming();
        *(*reporter)->queue->lock() = reports;
        state.ResumeTiming();
        flush_queue(**reporter);
    }
    if (!(*reporter)->queue->lock()->empty())
        state.SkipWithError("the pass did not deliver every report");

    const auto passes = static_cast<double>(state.iterations());
    state.counters["reports_per_pass"] = static_cast<double>(queued_reports);
    state.counters["connections_per_pass"] = static_cast<double>(cloud.connections_accepted()) / passes;
    state.counters["client_connections_total"]
        = static_cast<double>((*reporter)->client->connections_opened());
}

void BM_FlushPass500ReusedConnection(benchmark::State& state)
{
    flush_pass(state, {.status = 200, .body = "{}"});
}

void BM_FlushPass500NewConnectionPerReport(benchmark::State& state)
{
    flush_pass(state, {.status = 200, .body = "{}", .headers = {{"Connection", "close"}}});
}

BENCHMARK(BM_FlushPass500ReusedConnection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FlushPass500NewConnectionPerReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace kestrimond

BENCHMARK_MAIN();
