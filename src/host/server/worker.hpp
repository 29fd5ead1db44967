#pragma once
// Where the bridge's work runs: fibers on the connection's own event loop, blocking work on one
// worker pool shared by every loop.
//
// run_in_fiber: runs `work` as a stackful coroutine (a fiber, Boost.Context through
// boost::asio::spawn) on the awaiting handler's own event loop, at once, on the same thread: the
// entry and every later resumption are a stack switch, never a hand-off to another thread. Work
// that waits for something outside the server (a page step that asks the browser for input)
// waits with fiber_wait(), which suspends the fiber and lets the loop go on with its other
// connections; any number of fibers can wait at once without holding a thread. Their stacks
// (reserved, guarded, given back while waiting, reused) are fiber_stack.hpp's. A fiber never
// holds a mutex across fiber_wait() or run_blocking(): the loop's other handlers would take a
// recursive one on the same thread.
//
//   core::Value result = co_await host::run_in_fiber([&] { return runner->execute_loop(block); });
//
// run_in_worker: runs blocking work on a thread of the worker pool and resumes the awaiting
// handler on its loop with the result or the exception.
//
//   core::Value page = co_await host::run_in_worker([&] { return halcor.loader().handle(path); });
//
// run_in_worker_for: the same, as work done for one user (`owner`, a name of the caller's choice;
// empty: nobody in particular) and, when it names one, for one connection. At most
// worker_share() works of one owner are on the pool at once; the owner's further works wait in
// the order they came, each starting when one of its running works ends, while other owners'
// works go to the pool at once. So one user's flood of requests holds a bounded share of the
// pool and never starves everybody else. At most worker_queue_limit() works of one owner wait:
// one more is refused at once (WorkRefused, whose text tells the user to wait), and so is work
// for a connection that has closed. When a connection closes (drop_queued_work), its works still
// waiting are dropped and their awaiting handlers resume with ConnectionClosed; a work already
// running ends as it would have. A loop that stops drops the waiting works started from it.
// The handler resumes on its loop in its owner's turn (post_in_turn).
//
//   core::Value rows = co_await host::run_in_worker_for(user, [&] { return run_command(); });
//
// run_blocking: the same from code that may run inside a fiber (a step of a page): the fiber
// waits while the pool runs `work`, and the loop goes on; outside a fiber `work` runs at once on
// the calling thread (a terminal run, a worker thread, a test). A fiber started with a WorkOwner
// (a connection's page) runs its blocking work within that owner's share, as run_in_worker_for
// does: a member's many pages full of data steps never starve another user's reads. The framework, which cannot see
// this header, reaches it through core::run_blocking (core/blocking.hpp), installed here.
//
// What blocks, and so must go through run_in_worker or run_blocking when it runs on a loop:
//   - database queries and transactions (SQLite through the data layer: DataSteps::execute);
//   - password hashing and checks (Argon2id takes tens of milliseconds: AuthService::login,
//     AuthManager::login);
//   - the first load of a page file or any other file (Loader::handle; a page file already cached
//     and checked within the last second is taken on the loop: Loader::cached());
//   - terminal runs (Python, shell, page files in their own processes) and plugin calls that
//     reach outside the process;
//   - anything else that sleeps, waits on a lock held across I/O, or reads a socket or a pipe.
// Everything else on the page path (templating, chunk building, encoding, the registries' short
// critical sections) runs on the loop.
//
// The pool is one per process, shared by every loop (at least two threads, one per core). A
// loop's end (its io_context's shutdown) first waits for the pool jobs started from it, then
// wakes the fibers still waiting on it, their waits answering "not woken", so no job or fiber
// outlives its loop. Captured references must stay valid until the awaited call returns, which
// they do when they point into the awaiting coroutine's own frame.
//
// GCC 12 destroys a lambda that is a temporary of a co_await expression twice: a lambda passed
// here directly may capture references and pointers only; anything else is captured by a named
// lambda (or std::function) declared before the co_await.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/blocking.hpp"
#include "host/server/connection.hpp"

namespace palvar::host {

// Whose work a fiber's blocking work is, asked on the fiber's loop each time the fiber hands
// work to the pool (a page that signs in as someone else changes it): an owner as
// run_in_worker_for takes it; no owner, or no function: nobody in particular.
using WorkOwner = std::function<WorkFor()>;
// The owner now; nobody without a function.
inline WorkFor owner_now(const WorkOwner& owner) { return owner ? owner() : WorkFor(); }

// Runs `work` on a thread of the worker pool, within the share of `owner` (see
// run_in_worker_for; no owner: no share); rethrows its exception.
Task<void> run_in_worker_void(std::function<void()> work, WorkFor owner = {});
// Runs `work` as a fiber on the awaiting handler's loop, its blocking work within the share of
// `owner` (see run_blocking); rethrows its exception.
Task<void> run_in_fiber_void(std::function<void()> work, WorkOwner owner = {});
// Inside a fiber: runs `work` on the worker pool while the fiber waits. Elsewhere: runs it here.
void run_blocking_void(const std::function<void()>& work);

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
auto run_in_worker_for(WorkFor owner, F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_in_worker_void(std::function<void()>(std::move(work)), std::move(owner));
    } else {
        std::optional<R> result;
        co_await run_in_worker_void([&result, &work] { result.emplace(work()); }, std::move(owner));
        co_return std::move(*result);
    }
}

// The threads of the worker pool (one per core, at least two), and how many of them one owner's
// works may hold at once: half of them, at least one.
std::size_t worker_threads();
std::size_t worker_share();
// How many works of one owner may wait for their turn on the pool at once.
std::size_t worker_queue_limit();

// Work refused because its owner already has worker_queue_limit() works waiting.
class WorkRefused : public core::RuntimeError {
  public:
    using core::RuntimeError::RuntimeError;
    std::string_view kind() const override { return "WorkRefused"; }
};

// The connection of `work` has closed, or is closing with its server: marks it so, and drops its
// works still waiting for the pool (their handlers resume with ConnectionClosed); its later works
// are refused the same way. From any thread.
void drop_queued_work(ConnectionWork& work);

// Runs `work` on `loop` in the turn of `owner`: each loop takes the work posted for its owners
// in turns, one owner's bounded slice (a few of its works, about half a millisecond) after
// another's, and between two slices whatever else the loop has to do. So one user's many pages,
// replies and sends on a loop wait for one another, and another user's work on the same loop
// waits for one slice of theirs at most. An owner's works run in the order posted. Empty owner:
// posted to the loop as it is. From any thread.
void post_in_turn(const boost::asio::any_io_executor& loop, const std::string& owner, std::function<void()> work);

template <typename F>
auto run_in_fiber(F work, WorkOwner owner = {}) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_in_fiber_void(std::function<void()>(std::move(work)), std::move(owner));
    } else {
        std::optional<R> result;
        co_await run_in_fiber_void([&result, &work] { result.emplace(work()); }, std::move(owner));
        co_return std::move(*result);
    }
}

// The framework's run_blocking: it reaches run_blocking_void through the runner a loop installs.
using core::run_blocking;

// The fibers alive now in the whole process: started by run_in_fiber and not yet ended, those
// waiting included (the server's /metrics shows it, so a soak can tell whether fibers leak).
std::size_t live_fibers();

// True while the calling code runs inside run_in_fiber's work.
bool in_fiber();

// Waits until the wake function handed to `arm` is called (from any thread, any number of times)
// or `limit` passes. `arm` runs first, on the caller's thread; it answers true when what is
// awaited has already happened, and then nothing is waited for. Answers true when woken. Inside
// a fiber the fiber is suspended and its loop goes on; on any other thread the thread blocks, and
// on a page run's thread (core/run_budget.hpp) the run's stop ends the wait as well (unwoken).
bool fiber_wait(std::chrono::milliseconds limit, const std::function<bool(std::function<void()> wake)>& arm);

// Work handed back to an event loop from off it (a worker thread) or from a fiber on it. The
// caller waits with fiber_wait (a fiber is suspended, any other thread blocks) at most `limit`;
// work that comes to its turn after the limit never starts, so nothing happens late. The work
// is queued behind what the loop already has to do. Never call these from the loop itself
// outside a fiber, which would wait for itself.
//
// run_on_loop: runs `work` (short, non-blocking) on `loop`. True when it ran (its exception is
// rethrown), false when the limit passed first.
bool run_on_loop(const boost::asio::any_io_executor& loop, std::function<void()> work, std::chrono::milliseconds limit);
// call_on_loop: inside a fiber, starts the handler `work` on the fiber's loop and waits for it to
// finish; rethrows its exception. When the limit passes first, throws core::TimeoutError.
void call_on_loop(std::function<Task<void>()> work, std::chrono::milliseconds limit);

}  // namespace palvar::host
