// RunBudget: when the thread of a run ends (a refused allocation, a stop, its deadline), text
// forms that end at its limit or stop, and YAML's count of the bytes its aliases repeat.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/run_budget.hpp"
#include "core/yaml.hpp"

namespace core {
namespace {

TEST(RunBudget, ARefusedAllocationOrAStopEndsTheNextCheck) {
    // Without a budget nothing stops.
    check_run_stop();

    RunBudget full(1 << 20);
    {
        const RunBudgetScope scope(full);
        check_run_stop();
        // The refusal is caught here, as a stream catches what its buffer throws: the run's next
        // check ends it all the same.
        try {
            const std::string huge(std::size_t{2} << 20, 'h');
            FAIL() << "a block of " << huge.size() << " bytes past the limit was made";
        } catch (const RunOutOfMemory& out_of_memory) {
            EXPECT_EQ(out_of_memory.limit_bytes, std::size_t{1} << 20);
        }
        EXPECT_TRUE(full.should_end());
        EXPECT_THROW(check_run_stop(), RunOutOfMemory);
    }

    RunBudget stopped(1000);
    const RunBudgetScope scope(stopped);
    EXPECT_FALSE(stopped.should_end());
    stopped.stop();
    EXPECT_THROW(check_run_stop(), RunStopped);

    RunBudget late(1000, RunBudget::Clock::now());
    const RunBudgetScope inner(late);
    EXPECT_TRUE(late.stopped());
    EXPECT_THROW(check_run_stop(), RunStopped);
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

TEST(RunBudget, ATextFormEndsAtTheRunsLimitOrItsStop) {
    // 2^40 texts of 100 characters: far more than the machine holds, let alone the budget.
    const Value huge = doubling_list(40);
    {
        RunBudget budget(1 << 20);
        const RunBudgetScope scope(budget);
        const std::size_t before = budget.used();
        EXPECT_THROW(repr(huge), RunOutOfMemory);
        // What the text form had made is given back as it unwinds.
        EXPECT_EQ(budget.used(), before);
    }
    {
        RunBudget budget(1 << 20);
        const RunBudgetScope scope(budget);
        std::string out;
        EXPECT_THROW(str_to(out, huge), RunOutOfMemory);
    }
    {
        // A small one is written as ever.
        RunBudget budget(1 << 20);
        const RunBudgetScope scope(budget);
        EXPECT_EQ(repr(doubling_list(1)), "[['" + std::string(100, 'x') + "'], ['" + std::string(100, 'x') + "']]");
    }
    // A stop ends a text form within its limit too.
    RunBudget stopped(MAX_RUN_MEMORY_LIMIT);
    const RunBudgetScope scope(stopped);
    stopped.stop();
    EXPECT_THROW(repr(huge), RunStopped);
}

TEST(RunBudget, ALongJsonTextEndsAtItsRunsStop) {
    // 4 MB of JSON, written a few kilobytes at a time.
    Value rows = Value::list();
    for (int i = 0; i < 4000; ++i) rows.as_list().push_back(Value(std::string(1000, 'r')));
    EXPECT_EQ(to_json(rows).size(), 4000U * 1003 + 1);
    RunBudget stopped(MAX_RUN_MEMORY_LIMIT);
    const RunBudgetScope scope(stopped);
    stopped.stop();
    EXPECT_THROW(to_json(rows), RunStopped);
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
    // On a run's thread what the loaded text holds counts against the run.
    RunBudget budget(50'000);
    const RunBudgetScope scope(budget);
    EXPECT_THROW(from_yaml(page), RunOutOfMemory);
}

}  // namespace
}  // namespace core
