// Work posted to the main thread from many threads at once. (Not a ThreadSanitizer suite: GLib is not built
// for it, so its own locks look like races.)
#include "platform/linux/main_thread.hpp"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/wait.hpp"

namespace kestrimond {
namespace {

TEST(MainThreadPosting, WorkFromManyThreadsRunsOnTheMainThreadInEachThreadsOrder)
{
    constexpr int threads = 8;
    constexpr int posts = 200;
    const auto main_thread = std::this_thread::get_id();
    // Touched only on the main thread, without a lock.
    std::map<int, std::vector<int>> seen;
    bool all_on_main = true;
    std::atomic<int> finished {0};

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < posts; ++i)
                post_to_main_thread([&, t, i] {
                    all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
                    seen[t].push_back(i);
                });
            finished.fetch_add(1);
        });

    auto total = [&] {
        std::size_t count = 0;
        for (const auto& [thread, values] : seen)
            count += values.size();
        return count;
    };
    EXPECT_TRUE(testing::eventually_pumping(
        [&] { return finished.load() == threads && total() == static_cast<std::size_t>(threads * posts); }));
    for (auto& worker : workers)
        worker.join();
    while (g_main_context_iteration(nullptr, FALSE)) { }

    EXPECT_TRUE(all_on_main);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads));
    for (const auto& [thread, values] : seen) {
        ASSERT_EQ(values.size(), static_cast<std::size_t>(posts)) << thread;
        for (int i = 0; i < posts; ++i)
            EXPECT_EQ(values[i], i) << thread;
    }
}

} // namespace
} // namespace kestrimond
