// RunBudget: what the thread of a run charges, when it stops, and YAML's count of the bytes its
// aliases repeat.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/yaml.hpp"

namespace core {
namespace {

TEST(RunBudget, ChargesOnTheRunsThreadUpToItsLimit) {
    // Without a budget nothing is charged and nothing stops.
    charge_run_memory(std::size_t{1} << 40);
    check_run_stop();

    auto budget = std::make_shared<RunBudget>(1000);
    const RunBudgetScope scope(*budget);
    charge_run_memory(600);
    EXPECT_EQ(budget->used(), 600U);
    {
        const TransientCharges rendering;
        charge_run_memory(300);
        EXPECT_EQ(budget->used(), 900U);
        try {
            charge_run_memory(101);
            FAIL() << "a charge past the limit was taken";
        } catch (const RunOutOfMemory& out_of_memory) {
            EXPECT_EQ(out_of_memory.limit_bytes, 1000U);
        }
        EXPECT_EQ(budget->used(), 900U);
    }
    // The rendering's charges are given back; the kept one stays until its owner gives it back.
    EXPECT_EQ(budget->used(), 600U);
    budget->release(600);
    EXPECT_EQ(budget->used(), 0U);
}

TEST(RunBudget, AStopOrThePassedDeadlineEndsTheNextCharge) {
    RunBudget stopped(1000);
    const RunBudgetScope scope(stopped);
    stopped.stop();
    EXPECT_THROW(charge_run_memory(1), RunStopped);
    EXPECT_THROW(check_run_stop(), RunStopped);

    RunBudget late(1000, RunBudget::Clock::now());
    const RunBudgetScope inner(late);
    EXPECT_TRUE(late.stopped());
    EXPECT_THROW(charge_run_memory(1), RunStopped);
}

TEST(RunBudget, AStopWakesTheWaitOfTheRunsThread) {
    RunBudget budget(1000);
    std::mutex mutex;
    std::condition_variable woken_cv;
    bool waiting = false;
    bool woken = false;
    std::thread run([&] {
        const RunBudgetScope scope(budget);
        const WakeOnStop wake([&] {
            std::lock_guard lock(mutex);
            woken = true;
            woken_cv.notify_all();
        });
        std::unique_lock lock(mutex);
        waiting = true;
        woken_cv.notify_all();
        woken_cv.wait(lock, [&] { return woken; });
    });
    {
        std::unique_lock lock(mutex);
        woken_cv.wait(lock, [&] { return waiting; });
    }
    budget.stop();
    run.join();
    EXPECT_TRUE(woken);
    // A wait that begins after the stop is woken at once.
    const RunBudgetScope scope(budget);
    bool at_once = false;
    const WakeOnStop late([&] { at_once = true; });
    EXPECT_TRUE(at_once);
}

// A list whose text form doubles at each of its `levels`: each level holds the one below twice,
// by sharing, so the list itself stays small.
Value doubling_list(int levels) {
    Value list = Value::list({Value(std::string(100, 'x'))});
    for (int i = 0; i < levels; ++i) list = Value::list({list, list});
    return list;
}

TEST(RunBudget, ATextFormIsChargedAsItGrows) {
    // 2^40 texts of 100 characters: far more than the machine holds, let alone the budget.
    const Value huge = doubling_list(40);
    auto budget = std::make_shared<RunBudget>(1 << 20);
    {
        const RunBudgetScope scope(*budget);
        charge_run_memory(1000);
        EXPECT_THROW(repr(huge), RunOutOfMemory);
        EXPECT_THROW(str(huge), RunOutOfMemory);
        std::string out;
        {
            const TransientCharges rendering;
            EXPECT_THROW(str_to(out, huge), RunOutOfMemory);
        }
        // What the text forms charged is given back; only the kept charge stays.
        EXPECT_EQ(budget->used(), 1000U);
        // A small one is written as ever, and its charge is given back as well.
        EXPECT_EQ(repr(doubling_list(1)), "[['" + std::string(100, 'x') + "'], ['" + std::string(100, 'x') + "']]");
        EXPECT_EQ(budget->used(), 1000U);
        {
            const TransientCharges rendering;
            std::string small;
            str_to(small, Value::list({1, "a"}));
            EXPECT_EQ(small, "[1, 'a']");
            EXPECT_EQ(budget->used(), 1000U + small.size());
        }
        EXPECT_EQ(budget->used(), 1000U);
    }
    // A stop ends a text form within its budget too.
    RunBudget stopped(std::size_t{1} << 40);
    const RunBudgetScope scope(stopped);
    stopped.stop();
    EXPECT_THROW(repr(huge), RunStopped);
}

TEST(RunBudget, YamlCountsTheBytesItsAliasesRepeat) {
    // 1,000 bytes repeated 100 times: few nodes, 100 kB of text.
    std::string page = "text: &T \"" + std::string(1000, 'y') + "\"\nlist: [";
    for (int i = 0; i < 100; ++i) page += "*T, ";
    page += "end]\n";
    EXPECT_NO_THROW(from_yaml(page));
    try {
        from_yaml(page, {.max_text_bytes = 50'000});
        FAIL() << "the repeated text was taken";
    } catch (const ValueError& error) {
        EXPECT_EQ(error.message(), "YAML document too large (limit 50000 bytes of text, aliases expanded)");
    }
    // On a run's thread the loaded text is charged to the run.
    auto budget = std::make_shared<RunBudget>(50'000);
    const RunBudgetScope scope(*budget);
    EXPECT_THROW(from_yaml(page), RunOutOfMemory);
}

}  // namespace
}  // namespace core
