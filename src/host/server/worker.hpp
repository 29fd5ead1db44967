#pragma once
// Blocking work off the event loop.
//
// run_in_worker: runs blocking work (a page file load, a password check) on a worker thread and
// resumes the awaiting handler on its event loop with the result or the exception.
//
//   core::Value page = co_await host::run_in_worker([&] { return halcor.loader().handle(path); });
//
// run_in_fiber: the same, but the work runs as a stackful coroutine (a fiber, Boost.Context
// through boost::asio::spawn) on the worker pool. Work that may wait for something outside the
// server (a page step that asks the browser for input) waits with fiber_wait(), which suspends
// the fiber and frees its thread until it is woken or its time limit passes; any number of
// fibers can wait at once without holding a thread. Each run is one fiber; a fiber may resume
// on another worker thread than the one it was suspended on, so work that waits must not hold a
// mutex (or anything else tied to its thread) across fiber_wait().
//
// The worker threads belong to the event loop's execution context (one pool per io_context,
// started on first use, joined when the context shuts down; the fibers still waiting are woken
// first, their waits answering "not woken"). Captured references must stay valid until the
// awaited call returns, which they do when they point into the awaiting coroutine's own frame.
//
// GCC 12 destroys a lambda that is a temporary of a co_await expression twice: a lambda passed
// here directly may capture references and pointers only; anything else is captured by a named
// lambda (or std::function) declared before the co_await.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/server/connection.hpp"

namespace palvar::host {

// The stack of one fiber (only the pages a fiber touches take memory; a guard page below it).
inline constexpr std::size_t FIBER_STACK_BYTES = 1024 * 1024;

// Runs `work` on a worker thread of the current event loop's pool; rethrows its exception.
Task<void> run_in_worker_void(std::function<void()> work);
// Runs `work` as a fiber on the current event loop's worker pool; rethrows its exception.
Task<void> run_in_fiber_void(std::function<void()> work);

template <typename F>
auto run_in_worker(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_in_worker_void(std::function<void()>(std::move(work)));
    } else {
        std::optional<R> result;
        co_await run_in_worker_void([&result, &work] { result.emplace(work()); });
        co_return std::move(*result);
    }
}

template <typename F>
auto run_in_fiber(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_in_fiber_void(std::function<void()>(std::move(work)));
    } else {
        std::optional<R> result;
        co_await run_in_fiber_void([&result, &work] { result.emplace(work()); });
        co_return std::move(*result);
    }
}

// The fibers alive now in the whole process: started by run_in_fiber and not yet ended, those
// waiting included (the server's /metrics shows it, so a soak can tell whether fibers leak).
std::size_t live_fibers();

// True while the calling code runs inside run_in_fiber's work.
bool in_fiber();

// Waits until the wake function handed to `arm` is called (from any thread, any number of times)
// or `limit` passes. `arm` runs first, on the caller's thread; it answers true when what is
// awaited has already happened, and then nothing is waited for. Answers true when woken. Inside
// a fiber the fiber is suspended; on any other thread the thread blocks.
bool fiber_wait(std::chrono::milliseconds limit, const std::function<bool(std::function<void()> wake)>& arm);

// Work handed back to an event loop from off it (a worker thread or a fiber). The caller waits
// with fiber_wait (a fiber is suspended, any other thread blocks) at most `limit`; when the limit
// passes first, work that had not started by then never starts, so nothing happens late. Never
// call these on the loop itself, which would wait for itself.
//
// run_on_loop: runs `work` (short, non-blocking) on `loop`. True when it ran (its exception is
// rethrown), false when the limit passed first.
bool run_on_loop(const boost::asio::any_io_executor& loop, std::function<void()> work, std::chrono::milliseconds limit);
// call_on_loop: inside a fiber, starts the handler `work` on the event loop of the handler that
// awaits the fiber and waits for it to finish; rethrows its exception. When the limit passes
// first, throws core::TimeoutError.
void call_on_loop(std::function<Task<void>()> work, std::chrono::milliseconds limit);

}  // namespace palvar::host
