#include "support/test_clock.hpp"

#include <utility>

#include "support/tasks.hpp"

namespace kestrimond::testing {

TestClock::TestClock()
    : steady_(SteadyTime(std::chrono::hours(1000)))
    , utc_(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::January / 1))
{
}

SteadyTime TestClock::steady_now()
{
    std::lock_guard guard(mutex_);
    return steady_;
}

UtcTime TestClock::utc_now()
{
    std::lock_guard guard(mutex_);
    return utc_;
}

bool TestClock::sleep_until(SteadyTime deadline)
{
    std::unique_lock guard(mutex_);
    if (shut_down_)
        return false;
    if (deadline <= steady_)
        return true;
    // The entry is removed by `advance` (when the deadline comes) or by `shutdown`, never by the sleeper: a
    // woken sleeper must stop counting at once, before it has run again.
    deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(guard, [&] { return shut_down_ || steady_ >= deadline; });
    return !shut_down_;
}

void TestClock::advance(std::chrono::nanoseconds step)
{
    std::lock_guard guard(mutex_);
    steady_ += step;
    utc_ += step;
    deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(steady_));
    changed_.notify_all();
}

void TestClock::set_utc(UtcTime time)
{
    std::lock_guard guard(mutex_);
    utc_ = time;
}

bool TestClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout)
{
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, real_timeout, [&] { return deadlines_.size() >= count; });
}

std::size_t TestClock::sleepers()
{
    std::lock_guard guard(mutex_);
    return deadlines_.size();
}

void TestClock::shutdown()
{
    std::lock_guard guard(mutex_);
    shut_down_ = true;
    deadlines_.clear();
    changed_.notify_all();
}

ScopedTestClock::ScopedTestClock()
    : clock_(std::make_shared<TestClock>())
{
    install_clock(clock_);
}

ScopedTestClock::~ScopedTestClock()
{
    clock_->shutdown();
    wait_for_spawned_tasks();
    install_clock(nullptr);
}

} // namespace kestrimond::testing
