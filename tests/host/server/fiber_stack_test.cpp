// The stacks of page fibers: guarded below, their deeper pages given back while a fiber waits,
// kept for reuse, few memory mappings each, and an overflow that stops the process clearly.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/server/fiber_stack.hpp"
#include "host/server/worker.hpp"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

namespace palvar::host {
namespace {

namespace asio = boost::asio;

const std::size_t PAGE = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// True when the kernel refuses to read `address` on our behalf (a guard refuses every access).
bool refuses_access(const char* address) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const ssize_t written = ::write(fds[1], address, 1);
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return written < 0 && error == EFAULT;
}

std::size_t mapping_count() {
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

// True when this kernel installs guard pages without mappings of their own.
bool kernel_has_guard_markers() {
    void* probe = ::mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool markers = ::madvise(probe, PAGE, MADV_GUARD_INSTALL) == 0;
    ::munmap(probe, PAGE);
    return markers;
}

TEST(FiberStack, AStackIsUsableToBothEndsAndItsGuardRefusesEveryAccess) {
    boost::context::stack_context stack = take_fiber_stack();
    ASSERT_EQ(stack.size, FIBER_STACK_BYTES);
    char* bottom = fiber_stack_bottom(stack);
    char* top = static_cast<char*>(stack.sp);
    bottom[0] = 'b';
    top[-1] = 't';
    EXPECT_FALSE(refuses_access(bottom));
    EXPECT_FALSE(refuses_access(top - 1));
    EXPECT_TRUE(refuses_access(bottom - 1));
    EXPECT_TRUE(refuses_access(bottom - FIBER_GUARD_BYTES / 2));
    EXPECT_TRUE(refuses_access(bottom - FIBER_GUARD_BYTES));
    give_back_fiber_stack(stack);
}

TEST(FiberStack, AWaitingFiberGivesBackThePagesBelowItsDepthAndKeepsItsFrames) {
    boost::context::stack_context stack = take_fiber_stack();
    char* bottom = fiber_stack_bottom(stack);
    char* top = static_cast<char*>(stack.sp);
    std::memset(bottom, 0x5a, stack.size);  // a fiber that once went all the way down
    EXPECT_EQ(fiber_stack_resident_bytes(stack), stack.size);

    // What is in use now reaches 10,000 bytes below the top: the page holding that depth and
    // everything above stay; everything deeper goes back and reads as zeros.
    const char* depth = top - 10000;
    release_fiber_stack_below(stack, depth);
    const auto depth_page = reinterpret_cast<std::uintptr_t>(depth) & ~(PAGE - 1);
    EXPECT_EQ(fiber_stack_resident_bytes(stack), reinterpret_cast<std::uintptr_t>(top) - depth_page);
    EXPECT_EQ(top[-1], 0x5a);
    EXPECT_EQ(*depth, 0x5a);
    EXPECT_EQ(bottom[0], 0);
    EXPECT_TRUE(refuses_access(bottom - 1)) << "the guard outlives the release";

    // An address outside the stack gives nothing back.
    std::memset(bottom, 0x5a, stack.size);
    release_fiber_stack_below(stack, top + 1);
    release_fiber_stack_below(stack, bottom - 1);
    EXPECT_EQ(fiber_stack_resident_bytes(stack), stack.size);
    give_back_fiber_stack(stack);
}

TEST(FiberStack, FreedStacksAreReusedAndAtMostTheKeptNumberStaysReserved) {
    std::vector<boost::context::stack_context> stacks;
    for (std::size_t i = 0; i < FIBER_STACKS_KEPT + 8; ++i) stacks.push_back(take_fiber_stack());
    EXPECT_EQ(kept_fiber_stacks(), 0u);
    std::set<void*> given_back;
    for (auto& stack : stacks) {
        given_back.insert(stack.sp);
        give_back_fiber_stack(stack);
    }
    EXPECT_EQ(kept_fiber_stacks(), FIBER_STACKS_KEPT);
    boost::context::stack_context again = take_fiber_stack();
    EXPECT_TRUE(given_back.contains(again.sp));
    EXPECT_EQ(kept_fiber_stacks(), FIBER_STACKS_KEPT - 1);
    give_back_fiber_stack(again);
}

TEST(FiberStack, StacksTakeAtMostTwoMemoryMappingsEachAndNextToNoneWithGuardMarkers) {
    constexpr std::size_t COUNT = 300;
    std::vector<boost::context::stack_context> stacks;
    for (std::size_t i = 0; i < FIBER_STACKS_KEPT; ++i) stacks.push_back(take_fiber_stack());
    const std::size_t before = mapping_count();
    for (std::size_t i = 0; i < COUNT; ++i) stacks.push_back(take_fiber_stack());
    const std::size_t added = mapping_count() - before;
    EXPECT_LE(added, 2 * COUNT);
    if (kernel_has_guard_markers()) {
        EXPECT_LE(added, COUNT / 10) << "the stacks' mappings merge";
    }
    for (auto& stack : stacks) give_back_fiber_stack(stack);
}

// Deeper and deeper, each frame with a kilobyte the compiler cannot drop.
__attribute__((noinline)) std::size_t dive(std::size_t depth, std::size_t limit) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth >= limit) return frame[0];
    return dive(depth + 1, limit) + frame[0];
}

TEST(FiberStackDeathTest, AFiberThatOverflowsItsStackStopsTheProcessSayingWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            asio::io_context io;
            volatile std::size_t limit = std::size_t{1} << 40;
            asio::co_spawn(io, run_in_fiber([&] { return dive(0, limit); }), [](std::exception_ptr, std::size_t) {});
            io.run();
        },
        "palvar: a fiber overflowed its stack of 1024 KiB");
}

// The address space this process has mapped now.
std::size_t address_space_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(FiberStackDeathTest, AFiberThatFindsNoStackFailsItsAwaiterWithAClearErrorAndTheLoopGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Every kept stack out of the pool, so that the next one must be reserved, and then
            // too little address space left for it.
            std::vector<boost::context::stack_context> held;
            while (kept_fiber_stacks() > 0) held.push_back(take_fiber_stack());
            asio::io_context io;
            std::string failure;
            bool loop_went_on = false;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = address_space_bytes() + 512 * 1024;
            ::setrlimit(RLIMIT_AS, &limit);
            asio::co_spawn(io, run_in_fiber([] { return 1; }), [&](std::exception_ptr error, int) {
                try {
                    if (error) std::rethrow_exception(error);
                } catch (const std::exception& caught) {
                    failure = caught.what();
                }
            });
            asio::post(io, [&] { loop_went_on = true; });
            io.run();
            std::fprintf(stderr, "%s\n", failure.c_str());
            std::_Exit(loop_went_on ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "the server cannot reserve a stack for this page \\(Cannot allocate memory\\)");
}

TEST(FiberStack, AFiberMayUseMostOfItsStack) {
    asio::io_context io;
    bool ended = false;
    // Over 600 KiB of frames, and back.
    asio::co_spawn(io, run_in_fiber([] { return dive(0, 600); }), [&](std::exception_ptr error, std::size_t) {
        EXPECT_FALSE(error);
        ended = true;
    });
    io.run();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace palvar::host
