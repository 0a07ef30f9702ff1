#include "support/tasks.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

#include <fmt/format.h>

namespace kestrimond {

namespace {

// Counts every task from spawn to its end, for wait_for_spawned_tasks.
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

void task_started()
{
    auto& running = running_tasks();
    std::lock_guard guard(running.mutex);
    ++running.count;
}

void task_ended()
{
    auto& running = running_tasks();
    std::lock_guard guard(running.mutex);
    if (--running.count == 0)
        running.none_left.notify_all();
}

// Runs the task, then lets go of it and what it captured before it stops counting, so that a test that
// waited for its tasks can destroy what they referred to.
void run_and_count(std::function<void()>& task)
{
    {
        auto owned = std::move(task);
        task = nullptr;
        owned();
    }
    task_ended();
}

[[noreturn]] void no_thread(const std::exception& error)
{
    // Without threads the agent cannot do its work.
    fmt::print(stderr, "Failed to start a task: {}\n", error.what());
    std::abort();
}

// The worker pool: a queue served in arrival order by up to task_pool_size threads.
struct TaskPool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

TaskPool& task_pool()
{
    // Never destroyed, like its workers, which wait for work until the process exits.
    static auto* instance = new TaskPool();
    return *instance;
}

void run_worker(TaskPool& pool)
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(pool.mutex);
            ++pool.idle;
            pool.work_ready.wait(guard, [&] { return !pool.queue.empty(); });
            --pool.idle;
            task = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        run_and_count(task);
    }
}

} // namespace

void spawn(std::function<void()> task)
{
    task_started();
    auto& pool = task_pool();
    bool start_worker = false;
    {
        std::lock_guard guard(pool.mutex);
        pool.queue.push_back(std::move(task));
        // A new worker only when every worker is busy with earlier tasks, up to the limit.
        if (pool.idle < pool.queue.size() && pool.threads < task_pool_size) {
            ++pool.threads;
            start_worker = true;
        }
    }
    pool.work_ready.notify_one();
    if (!start_worker)
        return;
    try {
        std::thread([&pool] { run_worker(pool); }).detach();
    } catch (const std::exception& error) {
        no_thread(error);
    }
}

void spawn_long_running(std::function<void()> task)
{
    task_started();
    try {
        std::thread([task = std::move(task)]() mutable { run_and_count(task); }).detach();
    } catch (const std::exception& error) {
        no_thread(error);
    }
}

std::size_t task_pool_threads()
{
    auto& pool = task_pool();
    std::lock_guard guard(pool.mutex);
    return pool.threads;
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
