// Worker threads and fibers: blocking work off the loop, and waits that hold no thread.

#include "host/server/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "host/server/run_loop.hpp"

namespace palvar::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Wakes registered by waiting fibers, for the test to call from the loop.
struct Wakes {
    std::mutex mutex;
    std::vector<std::function<void()>> pending;
    void add(std::function<void()> wake) {
        std::lock_guard lock(mutex);
        pending.push_back(std::move(wake));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return pending.size();
    }
    void wake_all() {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(pending);
        }
        for (auto& wake : taken) wake();
    }
};

using palvar::testing::run_loop;

TEST(Fibers, ManyFibersWaitAtOnceWithoutHoldingTheirThreads) {
    // Far more waiting fibers than worker threads, while plain worker jobs still run at once.
    constexpr int kWaiting = 300;
    // Only a guard against a hang: a busy machine with the sanitizers may take long to start
    // them all, and a wait that ended at its limit would never be woken.
    constexpr auto kLimit = std::chrono::minutes(10);
    Wakes wakes;
    std::atomic<int> answered{0};
    std::atomic<int> ended{0};
    run_loop([&](asio::io_context& io) -> Task<void> {
        for (int i = 0; i < kWaiting; ++i) {
            asio::co_spawn(
                io,
                [&]() -> Task<void> {
                    const bool woken = co_await run_in_fiber([&] {
                        EXPECT_TRUE(in_fiber());
                        return fiber_wait(kLimit, [&](std::function<void()> wake) {
                            wakes.add(std::move(wake));
                            return false;
                        });
                    });
                    if (woken) ++answered;
                    ++ended;
                },
                asio::detached);
        }
        asio::steady_timer pause(io);
        while (wakes.size() < kWaiting) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Every fiber waits, and a worker still takes new work: it answers before any wait ends.
        const int value = co_await run_in_worker([] { return 42; });
        EXPECT_EQ(value, 42);
        EXPECT_EQ(ended, 0) << "the worker answered only once fibers had stopped waiting";
        EXPECT_FALSE(in_fiber());
        wakes.wake_all();
        while (ended < kWaiting) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_EQ(answered, kWaiting);
}

TEST(Fibers, AWakeBeforeTheWaitBeginsIsNotLost) {
    run_loop([&](asio::io_context&) -> Task<void> {
        const auto started = std::chrono::steady_clock::now();
        const bool woken = co_await run_in_fiber([] {
            return fiber_wait(20s, [](std::function<void()> wake) {
                wake();  // woken while the wait is still being set up
                return false;
            });
        });
        EXPECT_TRUE(woken);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        // Already happened: nothing is waited for.
        EXPECT_TRUE(co_await run_in_fiber([] { return fiber_wait(20s, [](std::function<void()>) { return true; }); }));
    });
}

TEST(Fibers, AWaitEndsAtItsLimitAndOutsideAFiberItBlocksTheThread) {
    run_loop([&](asio::io_context&) -> Task<void> {
        EXPECT_FALSE(
            co_await run_in_fiber([] { return fiber_wait(30ms, [](std::function<void()>) { return false; }); }));
        // A plain worker thread waits on its own thread.
        const bool woken = co_await run_in_worker([] {
            EXPECT_FALSE(in_fiber());
            std::thread waker;
            const bool result = fiber_wait(20s, [&](std::function<void()> wake) {
                waker = std::thread([wake] {
                    std::this_thread::sleep_for(10ms);
                    wake();
                });
                return false;
            });
            waker.join();
            return result;
        });
        EXPECT_TRUE(woken);
    });
}

TEST(Fibers, ErrorsAndResultsComeBackToTheAwaitingHandler) {
    run_loop([&](asio::io_context&) -> Task<void> {
        EXPECT_EQ(co_await run_in_fiber([] { return std::string("done"); }), "done");
        bool thrown = false;
        try {
            co_await run_in_fiber([]() -> int { throw core::ValueError("bad step"); });
        } catch (const core::ValueError& error) {
            thrown = error.message() == "bad step";
        }
        EXPECT_TRUE(thrown);
    });
}

TEST(Fibers, WorkOnTheLoopIsAwaitedAndOneThatCannotStartInTimeNeverStarts) {
    run_loop([&](asio::io_context& io) -> Task<void> {
        std::thread::id loop_thread = std::this_thread::get_id();
        std::thread::id ran_on;
        co_await run_in_fiber([&] {
            call_on_loop(
                [&]() -> Task<void> {
                    ran_on = std::this_thread::get_id();
                    co_return;
                },
                5s);
        });
        EXPECT_EQ(ran_on, loop_thread);

        // An error of the loop's work reaches the fiber.
        bool failed = false;
        co_await run_in_fiber([&] {
            try {
                call_on_loop(
                    []() -> Task<void> {
                        throw core::RuntimeError("send failed");
                        co_return;
                    },
                    5s);
            } catch (const core::RuntimeError& error) {
                failed = error.message() == "send failed";
            }
        });
        EXPECT_TRUE(failed);

        // The loop is held up past the limit (a blocking job posted before the hand-off): the
        // hand-off times out, and the work is dropped instead of running late.
        std::atomic<bool> ran{false};
        std::atomic<bool> timed_out{false};
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                co_await run_in_fiber([&] {
                    asio::post(io, [] { std::this_thread::sleep_for(200ms); });
                    try {
                        call_on_loop(
                            [&]() -> Task<void> {
                                ran = true;
                                co_return;
                            },
                            50ms);
                    } catch (const core::TimeoutError&) {
                        timed_out = true;
                    }
                });
            },
            asio::detached);
        asio::steady_timer pause(io);
        while (!timed_out) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_FALSE(ran);
    });
}

TEST(Fibers, AContextShutdownWakesTheFibersStillWaiting) {
    std::atomic<int> waiting{0};
    std::atomic<int> ended{0};
    const auto started = std::chrono::steady_clock::now();
    {
        asio::io_context io;
        for (int i = 0; i < 4; ++i) {
            asio::co_spawn(
                io,
                [&]() -> Task<void> {
                    co_await run_in_fiber([&] {
                        fiber_wait(60s, [&](std::function<void()>) {
                            ++waiting;
                            return false;
                        });
                        ++ended;
                    });
                },
                asio::detached);
        }
        // The loop runs until every fiber has begun its wait.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (waiting < 4 && std::chrono::steady_clock::now() < give_up) io.run_for(5ms);
        ASSERT_EQ(waiting, 4);
    }  // the loop's end joins the pool: the waits end now, not after 60 s
    EXPECT_EQ(ended, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(WorkerShares, OneOwnersWorksBeyondItsShareWaitInOrderWhileAnotherOwnersWorkRunsAtOnce) {
    const std::size_t share = worker_share();
    ASSERT_LT(share, worker_threads());
    const std::size_t flood = share + 3;
    std::mutex mutex;
    std::condition_variable released_cv;
    std::size_t permits = 0;           // how many of Bob's held works may end
    std::vector<std::size_t> started;  // Bob's works, in the order they began
    std::size_t running = 0;
    std::size_t most_running = 0;
    std::size_t started_when_ada_was_done = 0;
    std::atomic<std::size_t> bob_done{0};
    const auto bob_started = [&] {
        std::lock_guard lock(mutex);
        return started.size();
    };
    run_loop([&](asio::io_context& io) -> Task<void> {
        for (std::size_t i = 0; i < flood; ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> Task<void> {
                    auto work = [&mutex, &released_cv, &permits, &started, &running, &most_running, i] {
                        std::unique_lock lock(mutex);
                        started.push_back(i);
                        most_running = std::max(most_running, ++running);
                        released_cv.wait(lock, [&] { return permits > 0; });
                        --permits;
                        --running;
                    };
                    co_await run_in_worker_for("bob", work);
                    ++bob_done;
                },
                asio::detached);
        }
        // Bob's share is taken, and the rest of his works wait.
        asio::steady_timer poll(io);
        while (bob_started() < share) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
        // Ada's work runs while all of Bob's are held.
        const int answer = co_await run_in_worker_for("ada", [] { return 42; });
        EXPECT_EQ(answer, 42);
        started_when_ada_was_done = bob_started();
        // One of Bob's works ends at a time: each time his next waiting one begins.
        const auto release = [&](std::size_t count) {
            {
                std::lock_guard lock(mutex);
                permits += count;
            }
            released_cv.notify_all();
        };
        for (std::size_t next = share; next < flood; ++next) {
            release(1);
            while (bob_started() < next + 1) {
                poll.expires_after(1ms);
                co_await poll.async_wait(asio::use_awaitable);
            }
        }
        release(share);
        while (bob_done < flood) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_EQ(started_when_ada_was_done, share);
    EXPECT_EQ(most_running, share);
    std::vector<std::size_t> in_order(flood);
    for (std::size_t i = 0; i < flood; ++i) in_order[i] = i;
    // The first `share` start as the pool takes them; the ones that waited, in the order they came.
    std::vector<std::size_t> waited(started.begin() + static_cast<std::ptrdiff_t>(share), started.end());
    EXPECT_EQ(waited, std::vector<std::size_t>(in_order.begin() + static_cast<std::ptrdiff_t>(share), in_order.end()));
}

}  // namespace
}  // namespace palvar::host
