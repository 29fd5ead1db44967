// The limits of waiting fibers, which one timer per loop serves: each wait still ends at its own
// limit, whatever the others wait for, and a wake before it still counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/server/worker.hpp"

namespace palvar::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the fibers of a test did, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Starts a fiber on `io` that waits at most `limit` and then notes "<name> woken" or "<name> not
// woken" (in the fiber, so that a wait the loop's end answers is noted too); its wake function
// goes to `wake` when given, and `waiting` counts it once its wait has begun.
void start_waiting(asio::io_context& io, Journal& journal, std::string name, std::chrono::milliseconds limit,
                   std::function<void()>* wake = nullptr, std::atomic<int>* waiting = nullptr) {
    asio::co_spawn(
        io,
        [&journal, name, limit, wake, waiting]() -> Task<void> {
            co_await run_in_fiber([&] {
                const bool woken = fiber_wait(limit, [&](std::function<void()> w) {
                    if (wake != nullptr) *wake = std::move(w);
                    if (waiting != nullptr) ++*waiting;
                    return false;
                });
                journal.add(name + (woken ? " woken" : " not woken"));
            });
        },
        asio::detached);
}

// Lets the loop go on until `done` holds.
Task<void> until(asio::io_context& io, const std::function<bool()>& done) {
    asio::steady_timer pause(io);
    while (!done()) {
        pause.expires_after(2ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

TEST(FiberDeadlines, WaitsEndAtTheirOwnLimitsInTheirOrderWhateverOrderTheyBegan) {
    Journal journal;
    asio::io_context io;
    // Begun with the longest first, so that the loop's timer must be brought forward twice. The
    // limits lie far apart: the waits begin one after another, on a busy machine not at once.
    start_waiting(io, journal, "c", 2000ms);
    start_waiting(io, journal, "b", 1000ms);
    start_waiting(io, journal, "a", 30ms);
    io.run();
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"a not woken", "b not woken", "c not woken"}));
}

TEST(FiberDeadlines, AWaitWithAShorterLimitEndsWhileALongerOneGoesOnAndIsWokenLater) {
    Journal journal;
    asio::io_context io;
    std::function<void()> wake_long;
    std::function<void()> wake_early;
    start_waiting(io, journal, "long", 60s, &wake_long);
    start_waiting(io, journal, "early", 60s, &wake_early);
    // Long enough for the early one to be woken first, however busy the machine.
    start_waiting(io, journal, "short", 1000ms);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            // The early one is woken before any limit: its entry leaves, the others stay.
            co_await until(io, [&] { return static_cast<bool>(wake_early); });
            wake_early();
            co_await until(io, [&] { return journal.taken().size() == 2; });
            // The short wait ended at its limit, and the long one still waits until woken.
            wake_long();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"early woken", "short not woken", "long woken"}));
}

TEST(FiberDeadlines, WaitsWithTheSameLimitAllEndAndTheLoopWaitsAgainAfterwards) {
    constexpr int WAITERS = 50;
    Journal journal;
    asio::io_context io;
    for (int i = 0; i < WAITERS; ++i) start_waiting(io, journal, "first", 20ms);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await until(io, [&] { return journal.taken().size() == WAITERS; });
            // The loop's timer serves new waits after the earlier ones all ended.
            start_waiting(io, journal, "second", 10ms);
        },
        asio::detached);
    io.run();
    const auto lines = journal.taken();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(WAITERS + 1));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "first not woken"), WAITERS);
    EXPECT_EQ(lines.back(), "second not woken");
}

TEST(FiberDeadlines, ALimitTooFarToCountIsNoLimitAndAWakeStillEndsIt) {
    Journal journal;
    asio::io_context io;
    std::function<void()> wake;
    start_waiting(io, journal, "unlimited", std::chrono::milliseconds::max(), &wake);
    start_waiting(io, journal, "short", 10ms);
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            co_await until(io, [&] { return journal.taken().size() == 1; });
            wake();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(journal.taken(), (std::vector<std::string>{"short not woken", "unlimited woken"}));
}

TEST(FiberDeadlines, TheLoopsEndAnswersNotWokenToWaitsOfAnyLimit) {
    Journal journal;
    {
        asio::io_context io;
        std::atomic<int> waiting{0};
        start_waiting(io, journal, "a", 60s, nullptr, &waiting);
        start_waiting(io, journal, "b", std::chrono::milliseconds::max(), nullptr, &waiting);
        start_waiting(io, journal, "c", 10ms, nullptr, &waiting);
        // The loop runs until all three have begun their waits and the short one has ended.
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                co_await until(io, [&] { return waiting == 3 && !journal.taken().empty(); });
                io.stop();
            },
            asio::detached);
        io.run();
        EXPECT_EQ(journal.taken(), (std::vector<std::string>{"c not woken"}));
    }
    auto lines = journal.taken();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a not woken", "b not woken", "c not woken"}));
}

}  // namespace
}  // namespace palvar::host
