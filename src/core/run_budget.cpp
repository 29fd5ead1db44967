#include "core/run_budget.hpp"

#include <utility>

namespace core {

RunBudget::RunBudget(std::size_t memory_limit, Clock::time_point deadline)
    : memory_limit_(memory_limit), deadline_(deadline) {}

void RunBudget::charge(std::size_t bytes) {
    check();
    const std::size_t before = used_.load(std::memory_order_relaxed);
    if (bytes > memory_limit_ || before > memory_limit_ - bytes) throw RunOutOfMemory{memory_limit_};
    used_.fetch_add(bytes, std::memory_order_relaxed);
}

void RunBudget::release(std::size_t bytes) {
    std::size_t before = used_.load(std::memory_order_relaxed);
    while (!used_.compare_exchange_weak(before, before > bytes ? before - bytes : 0, std::memory_order_relaxed)) {
    }
}

void RunBudget::check() const {
    if (stopped()) throw RunStopped{};
}

bool RunBudget::stopped() const {
    if (stop_.load(std::memory_order_acquire)) return true;
    return deadline_ != Clock::time_point::max() && Clock::now() >= deadline_;
}

void RunBudget::stop() {
    std::function<void()> wake;
    {
        std::lock_guard lock(wake_mutex_);
        stop_.store(true, std::memory_order_release);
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

RunBudgetScope::RunBudgetScope(RunBudget& budget) : previous_(run_budget_detail::thread_run) {
    run_budget_detail::thread_run = {&budget, nullptr};
}

RunBudgetScope::~RunBudgetScope() { run_budget_detail::thread_run = previous_; }

void TransientCharges::enter() {
    entered_ = true;
    outer_ = run_budget_detail::thread_run.transient;
    run_budget_detail::thread_run.transient = &tally_;
}

void TransientCharges::leave() {
    run_budget_detail::ThreadRun& run = run_budget_detail::thread_run;
    run.transient = outer_;
    if (run.budget != nullptr && tally_ > 0) run.budget->release(tally_);
}

WakeOnStop::WakeOnStop(std::function<void()> wake) {
    RunBudget* budget = current_run_budget();
    if (budget == nullptr) return;
    if (budget->set_wake(wake)) {
        budget_ = budget;
    } else {
        wake();
    }
}

WakeOnStop::~WakeOnStop() {
    if (budget_ != nullptr) budget_->clear_wake();
}

}  // namespace core
