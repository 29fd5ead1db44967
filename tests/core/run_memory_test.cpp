// RunMemory: what a run's thread allocates counts against the run wherever it is freed, frees of
// other memory make no room, a refusal comes before the block is made and never where a throw
// must not come, and the lease of a slot.

#include "core/run_memory.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace core {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

// A block of `bytes`, written so that it is really made.
std::unique_ptr<std::vector<char>> block_of(std::size_t bytes) {
    auto block = std::make_unique<std::vector<char>>(bytes, 'b');
    return block;
}

TEST(RunMemory, ARunsBlocksCountUntilTheyAreFreedOnWhicheverThread) {
    RunMemory memory(MIB);
    std::unique_ptr<std::vector<char>> kept;
    {
        const RunMemoryScope scope(memory);
        const std::size_t before = memory.used();
        kept = block_of(600 * KIB);
        EXPECT_GE(memory.used(), before + 600 * KIB);
        // More than is left is refused before it is made.
        try {
            auto more = block_of(500 * KIB);
            FAIL() << "a block of " << more->size() << " bytes past the limit was made";
        } catch (const RunOutOfMemory& refused) {
            EXPECT_EQ(refused.limit_bytes, MIB);
        }
        EXPECT_TRUE(memory.refused());
        EXPECT_LT(memory.used(), MIB);
    }
    // Freed by another thread (as the loop frees a run's output once it is sent), it goes back to
    // the run that made it.
    std::thread([&kept] { kept.reset(); }).join();
    EXPECT_LT(memory.used(), 64 * KIB);
}

TEST(RunMemory, FreeingOtherMemoryOnARunsThreadMakesNoRoomForIt) {
    // Made outside any run (as the loop makes an answer from the browser), freed on the run's.
    std::vector<std::unique_ptr<std::vector<char>>> foreign;
    for (int i = 0; i < 8; ++i) foreign.push_back(block_of(512 * KIB));
    RunMemory memory(MIB);
    const RunMemoryScope scope(memory);
    auto own = block_of(600 * KIB);
    const std::size_t used = memory.used();
    foreign.clear();
    EXPECT_EQ(memory.used(), used);
    EXPECT_THROW(block_of(600 * KIB), RunOutOfMemory);
}

TEST(RunMemory, WhatOtherThreadsAllocateIsNotTheRuns) {
    RunMemory memory(MIB);
    const RunMemoryScope scope(memory);
    const std::size_t before = memory.used();
    std::unique_ptr<std::vector<char>> elsewhere;
    std::thread([&elsewhere] { elsewhere = block_of(4 * MIB); }).join();
    EXPECT_EQ(memory.used(), before);
    EXPECT_FALSE(memory.refused());
}

// Allocates `bytes` when destroyed.
struct AllocatesWhenDestroyed {
    std::size_t bytes;
    std::size_t* made;
    ~AllocatesWhenDestroyed() { *made = block_of(bytes)->size(); }
};

TEST(RunMemory, WhereAThrowMustNotComeAnAllocationPastTheLimitIsServedAndTheRunEnds) {
    // A destructor run while an error unwinds the stack.
    {
        RunMemory memory(MIB);
        const RunMemoryScope scope(memory);
        std::size_t made = 0;
        try {
            const AllocatesWhenDestroyed unwinding{2 * MIB, &made};
            throw std::runtime_error("a step failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(made, 2 * MIB);
        EXPECT_TRUE(memory.refused());
    }
    // Work that says it cannot fail (logging, a run's end), up to the grace.
    {
        RunMemory memory(MIB);
        const RunMemoryScope scope(memory);
        {
            const RunMemoryGrace grace;
            EXPECT_EQ(block_of(2 * MIB)->size(), 2 * MIB);
            EXPECT_THROW(block_of(GRACE_BYTES + MIB), RunOutOfMemory);
        }
        EXPECT_TRUE(memory.refused());
        EXPECT_THROW(block_of(2 * MIB), RunOutOfMemory);
    }
    // nothrow new answers null, and the standard library copes (a stable sort sorts in place).
    {
        RunMemory memory(MIB);
        const RunMemoryScope scope(memory);
        EXPECT_EQ(::operator new(2 * MIB, std::nothrow), nullptr);
        EXPECT_FALSE(memory.refused());
    }
}

TEST(RunMemory, OverAlignedBlocksCountAndGoBack) {
    struct alignas(256) Wide {
        char bytes[1024];
    };
    RunMemory memory(MIB);
    const RunMemoryScope scope(memory);
    const std::size_t before = memory.used();
    auto wide = std::make_unique<Wide[]>(100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 256, 0U);
    EXPECT_GE(memory.used(), before + 100 * sizeof(Wide));
    wide.reset();
    EXPECT_EQ(memory.used(), before);
}

TEST(RunMemory, AnInjectedFaultRefusesExactlyTheNthAllocation) {
    RunMemory memory(MIB);
    const RunMemoryScope scope(memory);
    memory.refuse_allocation(3);
    auto first = std::make_unique<int>(1);
    auto second = std::make_unique<int>(2);
    EXPECT_THROW(std::make_unique<int>(3), RunOutOfMemory);
    EXPECT_TRUE(memory.refused());
    auto fourth = std::make_unique<int>(4);
    EXPECT_EQ(*first + *second + *fourth, 7);
}

TEST(RunMemory, BlocksHeldPastALeaseCountAgainstTheSlotsNextRun) {
    std::unique_ptr<std::vector<char>> held;
    {
        RunMemory first(MIB);
        const RunMemoryScope scope(first);
        held = block_of(700 * KIB);
    }
    // Slots are leased first free first: the next run has the same slot.
    RunMemory next(MIB);
    EXPECT_GE(next.used(), 700 * KIB);
    {
        const RunMemoryScope scope(next);
        EXPECT_THROW(block_of(500 * KIB), RunOutOfMemory);
    }
    held.reset();
    EXPECT_LT(next.used(), 64 * KIB);
}

TEST(RunMemory, LeasesAreBoundedAndSoIsALimit) {
    EXPECT_THROW(RunMemory(MAX_RUN_MEMORY_LIMIT + 1), RuntimeError);
    std::vector<std::unique_ptr<RunMemory>> leases;
    for (std::size_t i = 0; i < RUN_MEMORY_SLOTS; ++i) leases.push_back(std::make_unique<RunMemory>(MIB));
    try {
        RunMemory one_more(MIB);
        FAIL() << "a slot past the last was leased";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.message(), "Too many page runs at once");
    }
    leases.pop_back();
    EXPECT_NO_THROW(RunMemory{MIB});
}

}  // namespace
}  // namespace core
