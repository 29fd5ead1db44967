#pragma once
// RunBudget: the memory and the time one run of a page may take, reachable from everything that
// runs on the run's thread.
//
// A page run from the browser's terminal runs inside the server, on a thread of its own. Its
// owner makes a budget (a memory limit, a deadline) and installs it on that thread
// (RunBudgetScope). The places where a run's texts and values grow charge the bytes they add to
// the budget of their thread: templates as they are rendered, results as they are recorded, YAML
// as it is loaded (its scalars, alias expansions included), texts as the terminal display writes
// them. Each charge also checks the run's stop (a charge may throw: never one in a destructor or
// a noexcept function). Past its memory limit a charge throws RunOutOfMemory, and once the run is stopped (stop()
// from any thread, or its deadline passed) RunStopped. Neither is a std::exception, so no step's
// error handler takes them: they end the run's walk, and the run's owner turns them into its
// reply. A wait on the run's thread (WakeOnStop) is woken by stop().
//
// On every other thread no budget is installed: a charge or a check is one thread-local read.
//
// Charges are transient or kept. Within a TransientCharges scope (a rendering) what is charged is
// released when the scope ends: its intermediate texts are gone by then, and what it answers is
// charged again where it is kept. A charge outside every such scope is kept until its owner
// releases it (release()) or the budget goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

// The run reached its memory limit (`limit_bytes`).
struct RunOutOfMemory {
    std::size_t limit_bytes = 0;
};

// The run was stopped, or its deadline has passed.
struct RunStopped {};

class RunBudget : public std::enable_shared_from_this<RunBudget> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RunBudget(std::size_t memory_limit, Clock::time_point deadline = Clock::time_point::max());

    std::size_t memory_limit() const { return memory_limit_; }
    // The bytes charged now.
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

    // Adds `bytes` to what the run holds, after checking its stop: RunStopped when it is stopped,
    // RunOutOfMemory when the limit would be passed (nothing is charged then).
    void charge(std::size_t bytes);
    // Gives back bytes charged before (from any thread).
    void release(std::size_t bytes);
    // RunStopped when the run is stopped.
    void check() const;

    // From any thread: the run goes no further. Wakes the wait in progress, if any.
    void stop();
    // Whether stop() was called or the deadline has passed.
    bool stopped() const;

  private:
    friend class WakeOnStop;
    // The wake of the wait in progress; false, and nothing is kept, when stop() came already.
    bool set_wake(std::function<void()> wake);
    void clear_wake();

    const std::size_t memory_limit_;
    const Clock::time_point deadline_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> stop_{false};
    std::mutex wake_mutex_;
    std::function<void()> wake_;
};

namespace run_budget_detail {
// What the current thread works for: its run's budget, and the innermost transient scope's tally.
struct ThreadRun {
    RunBudget* budget = nullptr;
    std::size_t* transient = nullptr;
};
inline thread_local constinit ThreadRun thread_run{};
}  // namespace run_budget_detail

// The budget of the run this thread works for, or null.
inline RunBudget* current_run_budget() { return run_budget_detail::thread_run.budget; }

// Installs `budget` as the current thread's for the scope's life (the one before comes back after).
class RunBudgetScope {
  public:
    explicit RunBudgetScope(RunBudget& budget);
    ~RunBudgetScope();
    RunBudgetScope(const RunBudgetScope&) = delete;
    RunBudgetScope& operator=(const RunBudgetScope&) = delete;

  private:
    run_budget_detail::ThreadRun previous_;
};

// Charges made on this thread within the scope are released when it ends.
class TransientCharges {
  public:
    TransientCharges() {
        if (current_run_budget() != nullptr) enter();
    }
    ~TransientCharges() {
        if (entered_) leave();
    }
    TransientCharges(const TransientCharges&) = delete;
    TransientCharges& operator=(const TransientCharges&) = delete;

  private:
    void enter();
    void leave();
    bool entered_ = false;
    std::size_t tally_ = 0;
    std::size_t* outer_ = nullptr;
};

// Charges `bytes` to the current thread's run, if any: transient within a TransientCharges scope,
// kept otherwise. Throws as RunBudget::charge does.
inline void charge_run_memory(std::size_t bytes) {
    run_budget_detail::ThreadRun& run = run_budget_detail::thread_run;
    if (run.budget == nullptr) return;
    run.budget->charge(bytes);
    if (run.transient != nullptr) *run.transient += bytes;
}

// RunStopped when the current thread's run is stopped.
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
