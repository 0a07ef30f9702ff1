#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tasks.hpp"
#include "support/test_clock.hpp"
#include "support/time.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;

// Sets a flag that a task waits on and wakes it.
void raise(std::atomic<bool>& flag)
{
    flag = true;
    flag.notify_all();
}

TEST(FifoMutex, ServesWaitersInTheOrderTheyAsked)
{
    FifoMutex mutex;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;

    mutex.lock();
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            mutex.lock();
            {
                std::lock_guard guard(order_mutex);
                order.push_back(i);
            }
            mutex.unlock();
        });
        // The next waiter starts only once this one holds its ticket.
        ASSERT_TRUE(eventually([&] { return mutex.waiters() == static_cast<std::uint64_t>(i + 1); }));
    }
    mutex.unlock();
    for (auto& waiter : waiters)
        waiter.join();

    EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_EQ(mutex.waiters(), 0u);
}

TEST(FifoMutex, TryLockFailsWhileHeldAndSucceedsWhenFree)
{
    FifoMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FifoMutex, TryLockDoesNotJumpAheadOfAWaiter)
{
    FifoMutex mutex;
    std::atomic<bool> may_release = false;
    mutex.lock();
    std::thread waiter([&] {
        mutex.lock();
        may_release.wait(false);
        mutex.unlock();
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));

    // From the unlock on the lock is the waiter's, whether or not its thread has woken yet.
    mutex.unlock();
    EXPECT_FALSE(mutex.try_lock());

    raise(may_release);
    waiter.join();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FifoLocked, GuardsItsValueUnderContention)
{
    FifoLocked<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                ++*counter.lock();
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto guard = counter.lock();
    EXPECT_EQ(*guard, 8000);
    EXPECT_FALSE(counter.try_lock().has_value());
    guard.release();
    EXPECT_TRUE(counter.try_lock().has_value());
}

TEST(Spawn, WaitForSpawnedTasksReturnsOnceEveryTaskAndItsStateIsGone)
{
    auto shared_state = std::make_shared<int>(0);
    std::atomic<bool> go = false;
    std::vector<int> results(8, 0);
    for (std::size_t i = 0; i < results.size(); ++i) {
        spawn([&, i, state = shared_state] {
            go.wait(false);
            results[i] = static_cast<int>(i) + 1 + *state;
        });
    }
    raise(go);
    wait_for_spawned_tasks();

    EXPECT_THAT(results, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_EQ(shared_state.use_count(), 1);
}

TEST(Spawn, ManyShortTasksShareTheFewWorkersOfThePool)
{
    std::mutex mutex;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 64; ++i) {
        spawn([&] {
            std::lock_guard guard(mutex);
            threads.insert(std::this_thread::get_id());
        });
    }
    wait_for_spawned_tasks();

    EXPECT_GE(threads.size(), 1u);
    EXPECT_LE(threads.size(), task_pool_size);
    EXPECT_LE(task_pool_threads(), task_pool_size);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Spawn, ShortTasksRunSideBySideUpToThePoolSize)
{
    // Each task waits until all of them have started: only possible when the pool runs them at once, as it
    // must for page commands that overlap (the status poll while another call waits for the cloud).
    std::atomic<std::size_t> started = 0;
    std::atomic<std::size_t> saw_all = 0;
    for (std::size_t i = 0; i < task_pool_size; ++i) {
        spawn([&] {
            ++started;
            if (eventually([&] { return started == task_pool_size; }))
                ++saw_all;
        });
    }
    wait_for_spawned_tasks();
    EXPECT_EQ(saw_all, task_pool_size);
}

TEST(Spawn, TasksBeyondBusyWorkersWaitForTheirTurnAndAllRun)
{
    // Every worker runs a task that holds it until the test lets that one task go.
    std::vector<std::atomic<bool>> released(task_pool_size);
    std::atomic<std::size_t> holding = 0;
    std::atomic<bool> queued_ran = false;
    std::atomic<std::size_t> held_when_queued_ran = 0;
    // However the case ends, its tasks end before what they refer to goes.
    struct ReleaseAll {
        std::vector<std::atomic<bool>>& flags;
        ~ReleaseAll()
        {
            for (auto& flag : flags)
                raise(flag);
            wait_for_spawned_tasks();
        }
    } release_all {released};
    for (std::size_t i = 0; i < task_pool_size; ++i) {
        spawn([&, i] {
            ++holding;
            released[i].wait(false);
            --holding;
        });
    }
    ASSERT_TRUE(eventually([&] { return holding == task_pool_size; }));

    // Every worker is busy: the extra task waits rather than getting a thread of its own. It notes how many
    // workers were still held when it ran.
    spawn([&] {
        held_when_queued_ran = holding.load();
        queued_ran = true;
    });
    EXPECT_EQ(task_pool_threads(), task_pool_size);

    // The worker let go first takes it, while the others are still held.
    raise(released[0]);
    ASSERT_TRUE(eventually([&] { return queued_ran.load(); }));
    EXPECT_EQ(held_when_queued_ran, task_pool_size - 1);

    for (std::size_t i = 1; i < task_pool_size; ++i)
        raise(released[i]);
    wait_for_spawned_tasks();
    EXPECT_EQ(holding, 0u);
}

TEST(Spawn, LongRunningTasksLeaveThePoolFreeForShortOnes)
{
    std::atomic<bool> stop = false;
    std::atomic<std::size_t> loops_running = 0;
    for (std::size_t i = 0; i < task_pool_size + 2; ++i) {
        spawn_long_running([&] {
            ++loops_running;
            stop.wait(false);
        });
    }
    ASSERT_TRUE(eventually([&] { return loops_running == task_pool_size + 2; }));

    std::atomic<bool> short_ran = false;
    spawn([&] { short_ran = true; });
    EXPECT_TRUE(eventually([&] { return short_ran.load(); }));

    raise(stop);
    wait_for_spawned_tasks();
}

// Runs an Interval on a spawned task and records the steady time of each tick, relative to the start.
class IntervalLoop : public ::testing::Test {
protected:
    void start(std::chrono::nanoseconds period, std::size_t overrun_after_tick = 0,
        std::chrono::nanoseconds overrun = 0ns)
    {
        const auto origin = clock().steady_now();
        spawn([=, this] {
            Interval interval(period);
            while (interval.tick()) {
                std::size_t count;
                {
                    std::lock_guard guard(mutex_);
                    ticks_.push_back(clock().steady_now() - origin);
                    count = ticks_.size();
                }
                // The tick's work took `overrun` of clock time.
                if (count == overrun_after_tick)
                    test_clock_->advance(overrun);
            }
            ended_ = true;
        });
    }

    std::vector<std::chrono::nanoseconds> ticks()
    {
        std::lock_guard guard(mutex_);
        return ticks_;
    }

    std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> ticks_;
    std::atomic<bool> ended_ = false;
    // Last, so that it is torn down first: its end waits for the loop, which uses the members above.
    testing::ScopedTestClock test_clock_;
};

TEST_F(IntervalLoop, FirstTickAtOnceThenEveryPeriod)
{
    start(3s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_THAT(ticks(), ElementsAre(0s));

    test_clock_->advance(2999ms);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_THAT(ticks(), ElementsAre(0s));

    test_clock_->advance(1ms);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    test_clock_->advance(3s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_THAT(ticks(), ElementsAre(0s, 3s, 6s));
}

TEST_F(IntervalLoop, TicksMissedWhileWorkOverranComeBackToBackThenTheRhythmResumes)
{
    // The work of the third tick (at 6 s) takes 10 s: the ticks due at 9, 12 and 15 s follow at once, at 16
    // s.
    start(3s, 3, 10s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    test_clock_->advance(3s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    test_clock_->advance(3s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_THAT(ticks(), ElementsAre(0s, 3s, 6s, 16s, 16s, 16s));

    test_clock_->advance(1999ms);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_EQ(ticks().size(), 6u);
    test_clock_->advance(1ms);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    test_clock_->advance(3s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    EXPECT_THAT(ticks(), ElementsAre(0s, 3s, 6s, 16s, 16s, 16s, 18s, 21s));
}

TEST_F(IntervalLoop, ShutdownEndsTheLoop)
{
    start(30s);
    ASSERT_TRUE(test_clock_->wait_for_sleepers(1));
    test_clock_->shutdown();
    wait_for_spawned_tasks();
    EXPECT_TRUE(ended_);
    EXPECT_THAT(ticks(), ElementsAre(0s));
}

TEST(Interval, EndsAtOnceOnAClockThatIsShutDown)
{
    testing::ScopedTestClock test_clock;
    test_clock->shutdown();
    Interval interval(5s);
    EXPECT_FALSE(interval.tick());
}

} // namespace
} // namespace kestrimond
