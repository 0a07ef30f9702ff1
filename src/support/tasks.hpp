#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "support/time.hpp"

namespace kestrimond {

// Runs `task` on the worker pool, detached: a short piece of work such as a page command or a tray action.
// The pool has at most task_pool_size threads, started as work arrives and kept for the life of the process;
// tasks wait in arrival order for a free worker. A task that runs for the life of the process would hold a
// worker for good, so those go to spawn_long_running instead.
void spawn(std::function<void()> task);
// Runs `task` on a thread of its own, detached: a loop that lasts as long as the process (the engine, the
// update check, the offline queue's flush). Kept out of the pool so that short tasks always find a worker.
void spawn_long_running(std::function<void()> task);
// Blocks until every task started with `spawn` or `spawn_long_running` has returned (tests only; the
// agent's long-running tasks never return). Every task is counted until it and what it captured are gone.
void wait_for_spawned_tasks();
// The most worker threads the pool starts.
inline constexpr std::size_t task_pool_size = 4;
// The worker threads the pool has started so far (tests and diagnostics).
std::size_t task_pool_threads();

// A fixed-period schedule on the process-wide clock. The first tick comes at once; when work overran the
// period, the ticks that fell due meanwhile come at once, one after the other, until it has caught up.
class Interval {
public:
    explicit Interval(std::chrono::nanoseconds period);
    // Sleeps until the next tick is due. False only when the clock was shut down (tests).
    bool tick();

private:
    std::chrono::nanoseconds period_;
    std::optional<SteadyTime> next_;
};

// A mutex that serves waiters in the order in which they asked (a ticket lock).
class FifoMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Callers that wait for their turn, not counting the holder (tests use it to line waiters up).
    std::uint64_t waiters();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

template <class T>
class FifoLocked;

// Exclusive access to the value of a FifoLocked; the lock is released when the guard goes away.
template <class T>
class FifoGuard {
public:
    FifoGuard(FifoGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) { }
    FifoGuard& operator=(FifoGuard&&) = delete;
    ~FifoGuard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases the lock early; the guard must not be used afterwards.
    void release()
    {
        if (owner_)
            std::exchange(owner_, nullptr)->mutex_.unlock();
    }

private:
    friend class FifoLocked<T>;
    explicit FifoGuard(FifoLocked<T>* owner) : owner_(owner) { }
    FifoLocked<T>* owner_;
};

// A value behind a FifoMutex: reached only through `lock` (waits its turn) or `try_lock` (does not wait).
template <class T>
class FifoLocked {
public:
    template <class... Args>
    explicit FifoLocked(Args&&... args) : value_(std::forward<Args>(args)...) { }

    // Blocks until the lock is this caller's.
    FifoGuard<T> lock()
    {
        mutex_.lock();
        return FifoGuard<T>(this);
    }
    // Takes the lock only when it is free at once.
    std::optional<FifoGuard<T>> try_lock()
    {
        if (!mutex_.try_lock())
            return std::nullopt;
        return FifoGuard<T>(this);
    }

private:
    friend class FifoGuard<T>;
    FifoMutex mutex_;
    T value_;
};

} // namespace kestrimond
