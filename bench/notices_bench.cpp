// The intake of one report answer's notices with a full list of 300 seen ids: the work done under the
// store lock while the reporter holds its own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notices.hpp"
#include "support/temp_data_dir.hpp"

namespace kestrimond {
namespace {

// A frame that accepts every notification and event and does nothing with them.
class SilentAppHandle : public AppHandle {
public:
    std::expected<void, std::string> emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
    bool has_main_window() override { return true; }
    std::expected<void, std::string> show_window() override { return {}; }
    std::expected<void, std::string> hide_window() override { return {}; }
    std::expected<void, std::string> unminimize_window() override { return {}; }
    std::expected<void, std::string> focus_window() override { return {}; }
    bool has_tray_icon() override { return true; }
    std::expected<void, std::string> set_tray_menu(const TrayMenu&) override { return {}; }
    std::expected<void, std::string> show_notification(
        const std::string&, const std::optional<std::string>&) override
    {
        return {};
    }
    std::expected<bool, std::string> autostart_is_enabled() override { return false; }
    std::expected<void, std::string> autostart_enable() override { return {}; }
    void exit_process(int) override { }
    void restart() override { }
};

nlohmann::json notice_element(const std::string& id)
{
    return {{"id", id}, {"kind", "limit"}, {"title", "Time for a break"},
        {"body", "You have played for an hour today."}, {"why", "Your parent set a daily limit."},
        {"todo", "Save your game\nStand up and stretch"}, {"gameName", "Minecraft"}, {"minutes", 60},
        {"limit", 60}, {"createdAt", "2026-01-01T00:00:00Z"}};
}

std::vector<nlohmann::json> batch_of_ten(const std::string& prefix, std::uint64_t round)
{
    std::vector<nlohmann::json> batch;
    for (int i = 0; i < 10; ++i)
        batch.push_back(notice_element(fmt::format("{}-{}-{}", prefix, round, i)));
    return batch;
}

void fill_seen_ids()
{
    auto store = lock_notice_store();
    store->seen.clear();
    for (int i = 0; i < 300; ++i)
        store->seen.push_back(fmt::format("seen-{:03}", i));
}

// Ten new notices: read, cleaned, filed, the file rewritten (temporary file, fsync, rename) and each one
// announced to a frame that does nothing.
void BM_IngestTenNewNotices(benchmark::State& state)
{
    testing::TempDataDir data;
    set_notice_app_handle(std::make_shared<SilentAppHandle>());
    fill_seen_ids();
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = batch_of_ten("new", round++);
        state.ResumeTiming();
        ingest_notices(std::move(batch));
    }
}
BENCHMARK(BM_IngestTenNewNotices)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Ten notices whose ids are all among the 300 seen: the in-memory work alone, nothing saved.
void BM_IngestTenSeenNotices(benchmark::State& state)
{
    testing::TempDataDir data;
    fill_seen_ids();
    std::vector<nlohmann::json> batch;
    for (int i = 290; i < 300; ++i)
        batch.push_back(notice_element(fmt::format("seen-{:03}", i)));
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = batch;
        state.ResumeTiming();
        ingest_notices(std::move(copy));
    }
}
BENCHMARK(BM_IngestTenSeenNotices)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kestrimond

BENCHMARK_MAIN();
