// run_on_loop: short work handed from a worker thread or a fiber back to the event loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "host/server/worker.hpp"

namespace palvar::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An event loop on a thread of its own for the test's lifetime.
class LoopThread {
  public:
    // Members initialise in declaration order (io, guard_, loop_id_, thread_), so the loop thread
    // starts only after everything it touches exists. The work guard keeps io.run() from returning
    // on an empty queue.
    LoopThread() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {
        // The first handler records the loop thread's id, and the constructor spins until it is
        // set, so id() is valid as soon as construction ends.
        asio::post(io, [this] { loop_id_ = std::this_thread::get_id(); });
        while (!has_id()) std::this_thread::sleep_for(1ms);
    }
    ~LoopThread() {
        // Dropping the guard and then stopping makes run() return. join() still waits for a
        // handler that is running, which is why a test that blocks the loop releases it first.
        guard_.reset();
        io.stop();
        thread_.join();
    }
    std::thread::id id() const { return loop_id_.load(); }
    asio::io_context io;

  private:
    // A default std::thread::id names no thread, so it marks "not recorded yet".
    bool has_id() const { return loop_id_.load() != std::thread::id(); }
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::atomic<std::thread::id> loop_id_{};
    std::thread thread_;
};

// run_on_loop returns true once the work has run, and rethrows the work's exception in the calling
// thread.
TEST(RunOnLoop, RunsTheWorkOnTheLoopAndPassesItsErrorBack) {
    LoopThread loop;
    std::thread::id ran_on;
    EXPECT_TRUE(run_on_loop(
        loop.io.get_executor(), [&] { ran_on = std::this_thread::get_id(); }, 5s));
    EXPECT_EQ(ran_on, loop.id());

    EXPECT_THROW(run_on_loop(
                     loop.io.get_executor(), [] { throw core::ValueError("refused"); }, 5s),
                 core::ValueError);
}

TEST(RunOnLoop, WorkThatCannotStartInTimeNeverStarts) {
    LoopThread loop;
    std::atomic<bool> release{false};
    // This handler occupies the only loop thread until release is set, so nothing queued after it
    // can start within 30 ms.
    asio::post(loop.io, [&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    std::atomic<bool> ran{false};
    EXPECT_FALSE(run_on_loop(
        loop.io.get_executor(), [&] { ran = true; }, 30ms));
    release = true;
    // Work posted after the dropped one has run once this returns.
    EXPECT_TRUE(run_on_loop(
        loop.io.get_executor(), [] {}, 5s));
    // The second hand-off was queued after the dropped work and has returned, so the loop has
    // already passed the dropped one: ran being false shows it was skipped, not merely late.
    EXPECT_FALSE(ran);
}

// The loop has one thread, run by the test itself. A fiber that blocked that thread while waiting
// would keep the loop from ever running the work.
TEST(RunOnLoop, AFiberWaitsForItsLoopWithoutBlockingIt) {
    asio::io_context io;
    std::thread::id loop_thread;
    std::thread::id ran_on;
    bool ran = false;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            loop_thread = std::this_thread::get_id();
            auto loop = co_await asio::this_coro::executor;
            ran = co_await run_in_fiber([&] {
                return run_on_loop(
                    loop, [&] { ran_on = std::this_thread::get_id(); }, 5s);
            });
        },
        [](std::exception_ptr error) {
            // Rethrowing here makes a coroutine failure escape io.run() and fail the test, instead
            // of being dropped.
            if (error) std::rethrow_exception(error);
        });
    io.run();
    EXPECT_TRUE(ran);
    // The work ran on the thread that drives io.run(), the same one that started the coroutine.
    EXPECT_EQ(ran_on, loop_thread);
}

}  // namespace
}  // namespace palvar::host
