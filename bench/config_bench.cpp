// Cost of writing "config.json" (temporary file, fsync, rename, fsync of the folder) and of reading one.
#include <benchmark/benchmark.h>

#include "config.hpp"
#include "support/temp_data_dir.hpp"

namespace kestrimond {
namespace {

AgentConfig paired_record()
{
    AgentConfig config = new_agent_config();
    config.agent_token = std::string(64, 't');
    config.is_paired = true;
    config.parent_user_id = "parent-123";
    config.child_name = "Ada";
    config.parent_name = "Grace";
    config.parent_email = "grace@example.com";
    config.pairing_code = "123456";
    config.last_report_at = "2026-12-16T12:00:00.250+00:00";
    config.language = "de";
    return config;
}

void SaveConfig(benchmark::State& state)
{
    testing::TempDataDir dir;
    AgentConfig config = paired_record();
    for (auto _ : state)
        save_config(config);
}
BENCHMARK(SaveConfig)->Unit(benchmark::kMicrosecond);

void ReadConfigFile(benchmark::State& state)
{
    testing::TempDataDir dir;
    save_config(paired_record());
    for (auto _ : state) {
        auto config = load_config();
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(ReadConfigFile)->Unit(benchmark::kMicrosecond);

void ParseConfigText(benchmark::State& state)
{
    std::string text = serialize_agent_config(paired_record());
    for (auto _ : state) {
        auto config = deserialize_agent_config(text);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(ParseConfigText)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kestrimond

BENCHMARK_MAIN();
