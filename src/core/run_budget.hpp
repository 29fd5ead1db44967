#pragma once
// RunBudget: the memory and the time one run of a page may take, reachable from everything that
// runs on the run's thread.
//
// A page run from the browser's terminal runs inside the server, on a thread of its own. Its
// owner makes a budget (a memory limit, a deadline) and installs it on that thread
// (RunBudgetScope). Its memory is bounded where it is allocated (run_memory.hpp): every block the
// thread allocates counts against the limit, and one that would pass it is refused with
// RunOutOfMemory. Its time is checked where its work is long (a rendering, a text form, a
// conversion, an SQLite statement): check_run_stop() throws RunStopped once the run is stopped
// (stop() from any thread, or its deadline passed), and RunOutOfMemory once an allocation of the
// run was refused, wherever that refusal was caught. Neither is a std::exception, so no step's
// error handler takes them: they end the run's walk, and the run's owner turns them into its
// reply. A wait on the run's thread (WakeOnStop) is woken by stop().
//
// On every other thread no budget is installed: a check is one thread-local read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/run_memory.hpp"

namespace core {

// The run was stopped, or its deadline has passed.
struct RunStopped {};

class RunBudget : public std::enable_shared_from_this<RunBudget> {
  public:
    using Clock = std::chrono::steady_clock;

    // Throws core::RuntimeError when no run memory can be leased (see RunMemory).
    explicit RunBudget(std::size_t memory_limit, Clock::time_point deadline = Clock::time_point::max());

    std::size_t memory_limit() const { return memory_.limit(); }
    // What the run's blocks hold now.
    std::size_t used() const { return memory_.used(); }
    RunMemory& memory() { return memory_; }

    // RunOutOfMemory when an allocation of the run was refused, RunStopped when it is stopped.
    void check() const;
    // Whether check() would throw.
    bool should_end() const { return memory_.refused() || stopped(); }

    // From any thread: the run goes no further. Wakes the wait in progress, if any.
    void stop();
    // Whether stop() was called or the deadline has passed.
    bool stopped() const;

  private:
    friend class WakeOnStop;
    // The wake of the wait in progress; false, and nothing is kept, when stop() came already.
    bool set_wake(std::function<void()> wake);
    void clear_wake();

    RunMemory memory_;
    const Clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::function<void()> wake_;
};

namespace run_budget_detail {
// The budget of the run the current thread works for.
struct ThreadRun {
    RunBudget* budget = nullptr;
};
inline thread_local constinit ThreadRun thread_run{};
}  // namespace run_budget_detail

// The budget of the run this thread works for, or null.
inline RunBudget* current_run_budget() { return run_budget_detail::thread_run.budget; }

// Installs `budget` as the current thread's for the scope's life, its memory included (the one
// before comes back after).
class RunBudgetScope {
  public:
    explicit RunBudgetScope(RunBudget& budget);
    ~RunBudgetScope();
    RunBudgetScope(const RunBudgetScope&) = delete;
    RunBudgetScope& operator=(const RunBudgetScope&) = delete;

  private:
    run_budget_detail::ThreadRun previous_;
    RunMemoryScope memory_;
};

// RunStopped (or RunOutOfMemory, see RunBudget::check) when the current thread's run is to end.
inline void check_run_stop() {
    if (RunBudget* budget = current_run_budget()) budget->check();
}

// While it lives, stop() of the current thread's run calls `wake` (at once when the run is stopped
// already). Nothing without a run.
class WakeOnStop {
  public:
    explicit WakeOnStop(std::function<void()> wake);
    ~WakeOnStop();
    WakeOnStop(const WakeOnStop&) = delete;
    WakeOnStop& operator=(const WakeOnStop&) = delete;

  private:
    RunBudget* budget_ = nullptr;
};

}  // namespace core
