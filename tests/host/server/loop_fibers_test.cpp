// Fibers on their own loop: a page's steps run on the thread of the handler that awaits them,
// and blocking work inside them goes to the worker pool while that loop goes on.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "host/server/run_loop.hpp"
#include "host/server/worker.hpp"

namespace palvar::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using palvar::testing::run_loop;

TEST(LoopFibers, AFiberAndEveryResumptionRunOnTheAwaitingLoopsThread) {
    run_loop([&](asio::io_context&) -> Task<void> {
        const std::thread::id loop_thread = std::this_thread::get_id();
        std::thread::id entered;
        std::thread::id resumed;
        std::thread waker;
        const bool woken = co_await run_in_fiber([&] {
            entered = std::this_thread::get_id();
            const bool answer = fiber_wait(20s, [&](std::function<void()> wake) {
                waker = std::thread([wake] { wake(); });  // woken from another thread
                return false;
            });
            resumed = std::this_thread::get_id();
            return answer;
        });
        waker.join();
        EXPECT_TRUE(woken);
        EXPECT_EQ(entered, loop_thread);
        EXPECT_EQ(resumed, loop_thread);
    });
}

TEST(LoopFibers, BlockingWorkInAFiberRunsOnThePoolWhileTheLoopGoesOn) {
    run_loop([&](asio::io_context& io) -> Task<void> {
        const std::thread::id loop_thread = std::this_thread::get_id();
        std::atomic<bool> release{false};
        std::atomic<bool> loop_ran{false};
        std::thread::id blocked_on;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                // Runs while the fiber below waits for its blocking work.
                asio::steady_timer pause(io, 10ms);
                co_await pause.async_wait(asio::use_awaitable);
                loop_ran = true;
                release = true;
            },
            asio::detached);
        const int value = co_await run_in_fiber([&] {
            return run_blocking([&] {
                blocked_on = std::this_thread::get_id();
                while (!release) std::this_thread::sleep_for(1ms);
                return 7;
            });
        });
        EXPECT_EQ(value, 7);
        EXPECT_TRUE(loop_ran);
        EXPECT_NE(blocked_on, loop_thread);

        // Its error reaches the fiber; outside a fiber it runs on the calling thread.
        bool thrown = false;
        co_await run_in_fiber([&] {
            try {
                run_blocking([]() -> int { throw core::ValueError("query failed"); });
            } catch (const core::ValueError& error) {
                thrown = error.message() == "query failed";
            }
        });
        EXPECT_TRUE(thrown);
        std::thread::id ran_here;
        run_blocking([&] { ran_here = std::this_thread::get_id(); });
        EXPECT_EQ(ran_here, loop_thread);
    });
}

// Tells when a loop's end has begun. A loop shuts its services down newest first, so this one,
// added after the loop's own (which awaits the pool jobs started from the loop, then wakes its
// fibers), is shut down right before it, on the thread that ends the loop.
class LoopEnding : public asio::execution_context::service {
  public:
    using key_type = LoopEnding;
    static inline asio::execution_context::id id;

    LoopEnding(asio::execution_context& context, std::atomic<bool>& begun)
        : asio::execution_context::service(context), begun_(begun) {}

  private:
    void shutdown() override { begun_ = true; }
    std::atomic<bool>& begun_;
};

// Whether thread `tid` of this process sleeps: waits for a lock, a condition or a timer.
bool thread_sleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the name, which is in parentheses and may hold any character.
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

TEST(LoopFibers, ALoopsEndAwaitsItsBlockingWorkBeforeWakingItsFibers) {
    const auto ender = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> working{false};
    std::atomic<bool> loop_ending{false};
    std::atomic<bool> resumed{false};
    std::atomic<bool> work_done{false};
    std::atomic<bool> gave_up{false};
    std::atomic<int> ended{0};
    bool work_done_when_resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                co_await run_in_fiber([&] {
                    try {
                        run_blocking([&] {
                            working = true;
                            // Still at work once the loop's end has begun, until the thread that
                            // ends it sleeps (it waits for this work) or the fiber has been woken
                            // (it did not wait).
                            const auto give_up = std::chrono::steady_clock::now() + 60s;
                            while (!(loop_ending && (thread_sleeps(ender) || resumed))) {
                                if (std::chrono::steady_clock::now() > give_up) {
                                    gave_up = true;
                                    break;
                                }
                                std::this_thread::sleep_for(1ms);
                            }
                            work_done = true;
                        });
                    } catch (...) {
                        resumed = true;
                        throw;
                    }
                    resumed = true;
                    work_done_when_resumed = work_done;
                    ++ended;
                });
            },
            asio::detached);
        // The loop runs until the blocking work has begun.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!working && std::chrono::steady_clock::now() < give_up) io.run_for(5ms);
        ASSERT_TRUE(working);
        asio::make_service<LoopEnding>(io, loop_ending);
    }  // the loop ends while the blocking work still runs: it is awaited
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(work_done_when_resumed) << "the fiber was woken while its blocking work still ran";
    EXPECT_FALSE(gave_up) << "the loop's end neither waited for the blocking work nor woke the fiber";
}

}  // namespace
}  // namespace palvar::host
