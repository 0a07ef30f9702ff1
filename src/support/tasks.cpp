#include "support/tasks.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

namespace kestrimond {

namespace {

struct RunningTasks {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t count = 0;
};

RunningTasks& running_tasks()
{
    // Never destroyed: detached tasks may still be ending while the process exits.
    static auto* instance = new RunningTasks();
    return *instance;
}

void task_ended()
{
    auto& running = running_tasks();
    std::lock_guard guard(running.mutex);
    if (--running.count == 0)
        running.none_left.notify_all();
}

} // namespace

void spawn(std::function<void()> task)
{
    auto& running = running_tasks();
    {
        std::lock_guard guard(running.mutex);
        ++running.count;
    }
    try {
        std::thread([task = std::move(task)]() mutable {
            // The task and what it captured are gone before it stops counting, so a test that waited for
            // its tasks can destroy what they referred to.
            {
                auto owned = std::move(task);
                owned();
            }
            task_ended();
        }).detach();
    } catch (const std::exception& error) {
        // Without threads the agent cannot do its work.
        task_ended();
        fmt::print(stderr, "Failed to start a task: {}\n", error.what());
        std::abort();
    }
}

void wait_for_spawned_tasks()
{
    auto& running = running_tasks();
    std::unique_lock guard(running.mutex);
    running.none_left.wait(guard, [&] { return running.count == 0; });
}

Interval::Interval(std::chrono::nanoseconds period)
    : period_(period)
{
}

bool Interval::tick()
{
    auto& time = clock();
    // The first deadline is the moment of the first tick; every later one is a whole number of periods after
    // it, never the end of the work plus a period, so ticks missed while the work overran come back to back.
    SteadyTime deadline = next_ ? *next_ : time.steady_now();
    next_ = deadline + period_;
    return time.sleep_until(deadline);
}

void FifoMutex::lock()
{
    std::unique_lock guard(mutex_);
    const auto ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock()
{
    std::lock_guard guard(mutex_);
    // Free means nobody holds it and nobody waits: every ticket handed out has been served.
    if (next_ticket_ != serving_)
        return false;
    ++next_ticket_;
    return true;
}

void FifoMutex::unlock()
{
    // Notified under the lock: the next holder may destroy the mutex as soon as it has been served.
    std::lock_guard guard(mutex_);
    ++serving_;
    turn_.notify_all();
}

std::uint64_t FifoMutex::waiters()
{
    std::lock_guard guard(mutex_);
    return next_ticket_ == serving_ ? 0 : next_ticket_ - serving_ - 1;
}

} // namespace kestrimond
