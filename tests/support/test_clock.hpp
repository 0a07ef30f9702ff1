#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "support/time.hpp"
#include "support/wait.hpp"

namespace kestrimond::testing {

// A clock that moves only when the test says so. Sleepers wake when `advance` passes their deadline;
// `shutdown` makes every present and future sleep return false, so agent loops end and can be joined.
class TestClock : public Clock {
public:
    // UTC starts at 2026-01-01T00:00:00Z; steady time at an arbitrary fixed point.
    TestClock();

    SteadyTime steady_now() override;
    UtcTime utc_now() override;
    bool sleep_until(SteadyTime deadline) override;

    // Moves both steady and UTC time forward and wakes the sleepers whose deadline has come. Woken sleepers
    // stop counting as asleep at once, so a following `wait_for_sleepers` waits for them to sleep again.
    void advance(std::chrono::nanoseconds step);
    // Sets the UTC time without moving steady time.
    void set_utc(UtcTime time);
    // Waits (in real time, at most `real_timeout`) until at least `count` threads sleep on this clock.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout = WAIT_LIMIT);
    std::size_t sleepers();
    void shutdown();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    SteadyTime steady_;
    UtcTime utc_;
    std::multiset<SteadyTime> deadlines_;
    bool shut_down_ = false;
};

// Installs a TestClock for the life of a test. At its end the clock is shut down, every spawned task is
// waited for and the real clock is put back.
class ScopedTestClock {
public:
    ScopedTestClock();
    ~ScopedTestClock();
    TestClock& operator*() { return *clock_; }
    TestClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<TestClock> clock_;
};

} // namespace kestrimond::testing
