/*
 * Implements the budget's checks, its stop-and-wake handshake and its thread-local install. stop()
 * and set_wake() share wake_mutex_, so a wake is either registered before the stop and called by
 * it, or refused and then called by WakeOnStop itself.
 */
#include "core/run_budget.hpp"

#include <utility>

namespace core {

RunBudget::RunBudget(std::size_t memory_limit, Clock::time_point deadline)
    : memory_(memory_limit), deadline_(deadline) {}

void RunBudget::check() const {
    // When both apply, RunOutOfMemory is thrown before RunStopped.
    if (memory_.refused()) throw RunOutOfMemory{memory_.limit()};
    if (stopped()) throw RunStopped{};
}

bool RunBudget::stopped() const {
    if (stop_.load(std::memory_order_acquire)) return true;
    // max() means no deadline, and the clock is not read.
    return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
}

void RunBudget::stop() {
    std::function<void()> wake;
    {
        std::lock_guard lock(wake_mutex_);
        stop_.store(true, std::memory_order_release);
        // The wake is taken under the mutex but called after it is released, so it runs at most
        // once and never under wake_mutex_.
        wake = std::move(wake_);
        wake_ = nullptr;
    }
    if (wake) wake();
}

bool RunBudget::set_wake(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex_);
    if (stop_.load(std::memory_order_acquire)) return false;
    wake_ = std::move(wake);
    return true;
}

void RunBudget::clear_wake() {
    std::lock_guard lock(wake_mutex_);
    wake_ = nullptr;
}

// previous_ is saved before the new budget goes in, so nested scopes unwind in reverse order.
RunBudgetScope::RunBudgetScope(RunBudget& budget) : previous_(run_budget_detail::thread_run), memory_(budget.memory()) {
    run_budget_detail::thread_run = {&budget};
}

RunBudgetScope::~RunBudgetScope() { run_budget_detail::thread_run = previous_; }

WakeOnStop::WakeOnStop(std::function<void()> wake) {
    RunBudget* budget = current_run_budget();
    if (budget == nullptr) return;
    if (budget->set_wake(wake)) {
        budget_ = budget;
    } else {
        // The run is already stopped: the wake runs at once, and budget_ stays null so the
        // destructor clears nothing.
        wake();
    }
}

WakeOnStop::~WakeOnStop() {
    if (budget_ != nullptr) budget_->clear_wake();
}

}  // namespace core
