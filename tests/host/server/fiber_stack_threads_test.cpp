// Kept fiber stacks across threads: a thread takes back the stack it gave back last without a
// lock, the stacks of a thread that ended serve the others, and however many threads take and
// give back at once, no more than FIBER_STACKS_KEPT stay kept.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "host/server/fiber_stack.hpp"

namespace palvar::host {
namespace {

using Stack = boost::context::stack_context;

// Writes to both ends of `stack`, which must be usable there.
void touch_both_ends(const Stack& stack) {
    fiber_stack_bottom(stack)[0] = 1;
    static_cast<char*>(stack.sp)[-1] = 1;
}

TEST(FiberStackThreads, AThreadTakesBackTheStackItGaveBackLast) {
    std::thread([] {
        Stack first = take_fiber_stack();
        Stack second = take_fiber_stack();
        void* const last = second.sp;
        give_back_fiber_stack(first);
        give_back_fiber_stack(second);
        Stack again = take_fiber_stack();
        EXPECT_EQ(again.sp, last);
        touch_both_ends(again);
        give_back_fiber_stack(again);
    }).join();
}

TEST(FiberStackThreads, TheStacksOfAThreadThatEndedServeTheOtherThreads) {
    std::set<void*> left_behind;
    std::thread([&] {
        std::vector<Stack> stacks;
        for (int i = 0; i < 3; ++i) stacks.push_back(take_fiber_stack());
        for (auto& stack : stacks) {
            left_behind.insert(stack.sp);
            give_back_fiber_stack(stack);
        }
    }).join();
    ASSERT_GE(kept_fiber_stacks(), left_behind.size());

    // A new thread keeps nothing of its own yet: it takes from what the ended thread left.
    std::thread([&] {
        std::vector<Stack> taken;
        std::set<void*> found;
        const std::size_t kept = kept_fiber_stacks();
        for (std::size_t i = 0; i < kept; ++i) {
            taken.push_back(take_fiber_stack());
            touch_both_ends(taken.back());
            found.insert(taken.back().sp);
        }
        for (void* sp : left_behind) EXPECT_TRUE(found.contains(sp));
        for (auto& stack : taken) give_back_fiber_stack(stack);
    }).join();
}

TEST(FiberStackThreads, ManyThreadsTakingAndGivingBackAtOnceKeepAtMostTheLimit) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::atomic<bool> over_limit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &over_limit] {
            std::vector<Stack> held;
            for (int round = 0; round < ROUNDS; ++round) {
                // Each thread holds between 1 and 12 stacks at a time, more than it keeps.
                const std::size_t want = 1 + static_cast<std::size_t>((round * 7 + t * 3) % 12);
                while (held.size() < want) {
                    held.push_back(take_fiber_stack());
                    touch_both_ends(held.back());
                }
                while (held.size() > want / 2) {
                    give_back_fiber_stack(held.back());
                    held.pop_back();
                }
                if (kept_fiber_stacks() > FIBER_STACKS_KEPT) over_limit = true;
            }
            for (auto& stack : held) give_back_fiber_stack(stack);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(over_limit);
    EXPECT_LE(kept_fiber_stacks(), FIBER_STACKS_KEPT);
    EXPECT_GT(kept_fiber_stacks(), 0u);
}

}  // namespace
}  // namespace palvar::host
