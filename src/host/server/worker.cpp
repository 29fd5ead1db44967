#include "host/server/worker.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "host/server/fiber_stack.hpp"

namespace asio = boost::asio;

#if defined(BOOST_USE_UCONTEXT)
// The sanitizer builds switch fibers with ucontext, which ASan and TSan are told about
// (BOOST_USE_ASAN, BOOST_USE_TSAN); Debian's Boost.Context library is built for fcontext only, so
// the running-fiber record of each thread that the ucontext variant needs is defined here.
namespace boost::context::detail {
namespace {
thread_local fiber_activation_record* running_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (record_users++ != 0) return;
    try {
        running_record = new fiber_activation_record();  // getcontext() of this thread
    } catch (const std::exception& error) {
        // Boost declares this noexcept: a thread that cannot record its own context can never
        // switch to a fiber and back, so it stops here and says why.
        std::fprintf(stderr, "palvar: this thread's context cannot be recorded for fibers: %s\n", error.what());
        std::abort();
    }
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--record_users == 0) {
        delete running_record;
        running_record = nullptr;
    }
}

__attribute__((noinline)) fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local fiber_activation_record_initializer initializer;
    return running_record;
}
}  // namespace boost::context::detail
#endif

namespace palvar::host {

namespace {

using Clock = std::chrono::steady_clock;
using LoopYield = asio::basic_yield_context<asio::any_io_executor>;

// The worker pool of the process, shared by every loop: at least two threads, one per core.
asio::thread_pool& shared_pool() {
    static asio::thread_pool pool(std::max<std::size_t>(2, std::thread::hardware_concurrency()));
    return pool;
}

// Work handed to a fiber or a worker thread, with the error it ended with and the stack it ran
// on, for the awaiting coroutine.
struct HandedWork {
    explicit HandedWork(std::function<void()> w) : work(std::move(w)) {}
    std::function<void()> work;
    std::exception_ptr error;
    // A fiber's stack, taken before the fiber starts; given back here unless the fiber got it
    // (the fiber gives it back when it ends).
    boost::context::stack_context stack{};
    bool stack_handed_over = false;

    HandedWork(const HandedWork&) = delete;
    HandedWork& operator=(const HandedWork&) = delete;
    ~HandedWork() {
        if (stack.sp != nullptr && !stack_handed_over) give_back_fiber_stack(stack);
    }

    // Runs the work, keeping its error; the work (and what it holds) goes with its thread.
    void run() {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;
    }
    // Takes the error out, so that it goes with the awaiting side's thread and not with the last
    // holder of this record (a worker thread may drop its copy later).
    void rethrow_failure() {
        if (error) std::rethrow_exception(std::exchange(error, nullptr));
    }
};

// What asio::spawn is given: the stack already taken from the shared pool (fiber_stack.hpp).
struct PooledStack {
    HandedWork* owner;
    boost::context::stack_context allocate() {
        owner->stack_handed_over = true;
        return owner->stack;
    }
    void deallocate(boost::context::stack_context& stack) { give_back_fiber_stack(stack); }
};

// A fiber suspended in fiber_wait. Everything but wake() runs on the fiber's loop.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& loop) : timer(loop) {}
    asio::steady_timer timer;
    std::atomic<bool> woken{false};
    std::optional<asio::any_completion_handler<void()>> resume;
    std::weak_ptr<Waiter> self;

    // From any thread: the resumption runs on the loop, after the fiber has suspended.
    void wake() {
        woken = true;
        asio::post(timer.get_executor(), [weak = self] {
            if (auto alive = weak.lock()) alive->fire();
        });
    }
    // Resumes the fiber (a stack switch on this thread), once.
    void fire() {
        if (!resume) return;
        auto handler = std::move(*resume);
        resume.reset();
        std::move(handler)();
    }
};

// What one loop (one io_context) keeps of the fibers and pool jobs started from it: at its
// shutdown the jobs are awaited first, then the fibers still waiting are woken.
class LoopService : public asio::execution_context::service {
  public:
    using key_type = LoopService;
    static inline asio::execution_context::id id;

    explicit LoopService(asio::execution_context& context) : asio::execution_context::service(context) {
        // From here on the framework's blocking work inside a fiber goes to the pool.
        core::set_blocking_runner(&run_blocking_void);
    }

    // False when the loop is stopping: nothing may wait any more.
    bool add_waiter(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        waiters_.insert(waiter.get());
        return true;
    }
    void remove_waiter(Waiter* waiter) {
        std::lock_guard lock(mutex_);
        waiters_.erase(waiter);
    }
    void job_begins() {
        std::lock_guard lock(mutex_);
        ++jobs_;
    }
    void job_ends() {
        std::lock_guard lock(mutex_);
        if (--jobs_ == 0) jobs_done_.notify_all();
    }

  private:
    void shutdown() override {
        std::vector<Waiter*> waiting;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            jobs_done_.wait(lock, [this] { return jobs_ == 0; });
            waiting.assign(waiters_.begin(), waiters_.end());
        }
        // Each resumed fiber runs on to its end or its next wait (which now answers at once).
        for (Waiter* waiter : waiting) {
            bool still_waiting = false;
            {
                std::lock_guard lock(mutex_);
                still_waiting = waiters_.contains(waiter);
            }
            if (still_waiting) waiter->fire();
        }
    }

    std::mutex mutex_;
    std::condition_variable jobs_done_;
    std::size_t jobs_ = 0;
    bool stopping_ = false;
    std::unordered_set<Waiter*> waiters_;
};

LoopService& loop_service(const asio::any_io_executor& loop) {
    return asio::use_service<LoopService>(asio::query(loop, asio::execution::context));
}

// What the work of one fiber knows about where it runs.
struct FiberContext {
    asio::any_io_executor loop;
    LoopService* service;
    const LoopYield* yield;
    const HandedWork* handed;
};

// The fiber running on this thread, read and written only through these two functions, which
// the compiler may not inline (a thread-local address must not be kept across a switch).
thread_local FiberContext* running_fiber = nullptr;

__attribute__((noipa)) FiberContext* current_fiber() { return running_fiber; }
__attribute__((noipa)) void set_current_fiber(FiberContext* fiber) {
    running_fiber = fiber;
    note_running_fiber_stack(fiber != nullptr ? &fiber->handed->stack : nullptr);
}

// Gives back the pages of a waiting fiber's stack below its current depth, which earlier,
// deeper calls touched: a waiting page keeps only what it uses. Called right before the switch,
// and not inlined, so that its own frame is the deepest one in use; the calls from here down to
// the madvise take far less than CALL_ROOM. The sanitizers keep their own records of a stack and
// are left alone.
__attribute__((noinline)) void release_stack_below_here(const boost::context::stack_context& stack) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    constexpr std::size_t CALL_ROOM = 1024;
    const auto* here = static_cast<const char*>(__builtin_frame_address(0));
    release_fiber_stack_below(stack, here - CALL_ROOM);
#else
    (void)stack;
#endif
}

// Work handed to an event loop, and the thread or fiber that waits for it. The waiter gives up
// at its limit; work that had not begun by then (or comes to its turn after the limit) never
// begins.
class LoopHandoff {
  public:
    explicit LoopHandoff(std::chrono::milliseconds limit) : deadline_(Clock::now() + limit) {}

    // On the loop: runs short `work` to its end unless it is too late. Under the lock, so that
    // the waiter either gives up before it or sees it done.
    void run(const std::function<void()>& work) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (too_late()) return;
            try {
                work();
            } catch (...) {
                error_ = std::current_exception();
            }
            done_ = true;
            wake = std::move(wake_);
        }
        if (wake) wake();
    }
    // On the loop, for work that ends later and then calls finish(): false when it is too late,
    // and the work must not start.
    bool begin() {
        std::lock_guard lock(mutex_);
        return !too_late();
    }
    void finish(std::exception_ptr error) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (gave_up_) return;
            done_ = true;
            error_ = error;
            wake = std::move(wake_);
        }
        if (wake) wake();
    }

    // Waits at most until the limit for the work to end. False when it did not; the waiter has
    // then given up.
    bool wait(std::chrono::milliseconds limit) {
        fiber_wait(limit, [this](std::function<void()> wake) {
            std::lock_guard lock(mutex_);
            if (done_) return true;
            wake_ = std::move(wake);
            return false;
        });
        std::lock_guard lock(mutex_);
        if (done_) return true;
        gave_up_ = true;
        wake_ = nullptr;
        return false;
    }
    // After a wait that answered true; takes the error out, as HandedWork does.
    void rethrow_failure() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

  private:
    // Under the lock.
    bool too_late() {
        if (!gave_up_ && Clock::now() >= deadline_) gave_up_ = true;
        return gave_up_;
    }

    const Clock::time_point deadline_;
    std::mutex mutex_;
    bool gave_up_ = false;
    bool done_ = false;
    std::exception_ptr error_;
    std::function<void()> wake_;
};

}  // namespace

Task<void> run_in_worker_void(std::function<void()> work) {
    auto loop = co_await asio::this_coro::executor;
    LoopService* service = &loop_service(loop);
    auto shared = std::make_shared<HandedWork>(std::move(work));
    // Named, not a temporary of the co_await expression: GCC 12 destroys closure temporaries
    // of a co_await expression twice.
    auto initiation = [service, shared, loop](auto handler) {
        service->job_begins();
        asio::post(shared_pool(),
                   [shared, service, handler = std::move(handler), guard = asio::make_work_guard(loop)]() mutable {
                       shared->run();
                       // Let go of the record before the awaiting coroutine resumes: its error
                       // is then read and destroyed on the loop alone.
                       shared.reset();
                       {
                           auto resume = std::move(handler);
                           auto held = std::move(guard);
                           asio::post(held.get_executor(), std::move(resume));
                       }
                       service->job_ends();
                   });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    shared->rethrow_failure();
}

namespace {
// Fibers whose work has started and not yet ended (waiting ones included), in all pools.
std::atomic<std::size_t> fibers_alive{0};
}  // namespace

std::size_t live_fibers() { return fibers_alive.load(std::memory_order_relaxed); }

// Not a coroutine itself: the awaiting handler's co_await runs the initiation, and the fiber's
// error comes back through the completion, so a waiting page holds no frame of this function.
Task<void> run_in_fiber_void(std::function<void()> work) {
    auto shared = std::make_shared<HandedWork>(std::move(work));
    // Taken here, where a failure (no stack can be reserved) fails the awaiting handler alone: in
    // the spawn below it would escape the loop and stop the server.
    shared->stack = take_fiber_stack();
    auto initiation = [shared](auto handler) {
        // The awaiting handler's loop; the spawn starts the fiber at once, on this thread.
        const asio::any_io_executor loop = asio::get_associated_executor(handler);
        LoopService* service = &loop_service(loop);
        asio::spawn(
            loop, std::allocator_arg, PooledStack{shared.get()},
            [shared, loop, service](LoopYield yield) {
                fibers_alive.fetch_add(1, std::memory_order_relaxed);
                struct Alive {
                    ~Alive() { fibers_alive.fetch_sub(1, std::memory_order_relaxed); }
                } alive;
                FiberContext fiber{loop, service, &yield, shared.get()};
                FiberContext* outer = current_fiber();
                set_current_fiber(&fiber);
                try {
                    shared->work();
                } catch (const boost::context::detail::forced_unwind&) {
                    set_current_fiber(outer);
                    throw;  // the fiber is being torn down: its stack must unwind
                } catch (...) {
                    shared->error = std::current_exception();
                }
                set_current_fiber(outer);
                shared->work = nullptr;
            },
            // The work's error is taken out of the record here, on the loop, and rethrown in the
            // awaiting handler when it resumes.
            [handler = std::move(handler), shared](std::exception_ptr) mutable {
                std::move(handler)(std::exchange(shared->error, nullptr));
            });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(initiation,
                                                                                         asio::use_awaitable);
}

bool in_fiber() { return current_fiber() != nullptr; }

bool fiber_wait(std::chrono::milliseconds limit, const std::function<bool(std::function<void()> wake)>& arm) {
    FiberContext* fiber = current_fiber();
    if (fiber == nullptr) {
        struct Blocking {
            std::mutex mutex;
            std::condition_variable woken_cv;
            bool woken = false;
        };
        auto blocking = std::make_shared<Blocking>();
        if (arm([blocking] {
                std::lock_guard lock(blocking->mutex);
                blocking->woken = true;
                blocking->woken_cv.notify_all();
            }))
            return true;
        std::unique_lock lock(blocking->mutex);
        return blocking->woken_cv.wait_for(lock, limit, [&] { return blocking->woken; });
    }

    auto waiter = std::make_shared<Waiter>(fiber->loop);
    waiter->self = waiter;
    if (arm([weak = std::weak_ptr<Waiter>(waiter)] {
            if (auto alive = weak.lock()) alive->wake();
        }))
        return true;
    LoopService& service = *fiber->service;
    if (!service.add_waiter(waiter)) return waiter->woken;
    waiter->timer.expires_after(limit);
    waiter->timer.async_wait([weak = std::weak_ptr<Waiter>(waiter)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto alive = weak.lock()) alive->fire();
    });
    auto suspend = [&waiter](auto handler) {
        waiter->resume.emplace(std::move(handler));
        // A wake from another thread may have come before the handler was in place.
        if (waiter->woken) waiter->wake();
    };
    release_stack_below_here(fiber->handed->stack);
    set_current_fiber(nullptr);
    asio::async_initiate<const LoopYield&, void()>(suspend, *fiber->yield);
    set_current_fiber(fiber);
    waiter->timer.cancel();
    service.remove_waiter(waiter.get());
    return waiter->woken;
}

void run_blocking_void(const std::function<void()>& work) {
    FiberContext* fiber = current_fiber();
    if (fiber == nullptr) {
        work();
        return;
    }
    struct Job {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::exception_ptr error;
        std::function<void()> wake;
    };
    auto job = std::make_shared<Job>();
    LoopService* service = fiber->service;
    service->job_begins();
    asio::post(shared_pool(), [job, &work, service] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::function<void()> wake;
        {
            std::lock_guard lock(job->mutex);
            job->done = true;
            job->error = std::move(error);
            wake = std::move(job->wake);
            job->done_cv.notify_all();
        }
        if (wake) wake();
        service->job_ends();
    });
    constexpr auto NO_LIMIT = std::chrono::hours(24 * 365);
    const bool woken = fiber_wait(NO_LIMIT, [&job](std::function<void()> wake) {
        std::lock_guard lock(job->mutex);
        if (job->done) return true;
        job->wake = std::move(wake);
        return false;
    });
    std::unique_lock lock(job->mutex);
    // Not woken: the loop is stopping. `work` points into this stack, so the job must end first.
    if (!woken) job->done_cv.wait(lock, [&] { return job->done; });
    // Taken out: the error goes with this thread, not with the worker's copy of the job.
    if (std::exception_ptr error = std::exchange(job->error, nullptr)) std::rethrow_exception(std::move(error));
}

bool run_on_loop(const asio::any_io_executor& loop, std::function<void()> work, std::chrono::milliseconds limit) {
    auto handoff = std::make_shared<LoopHandoff>(limit);
    asio::post(loop, [handoff, work = std::move(work)] { handoff->run(work); });
    if (!handoff->wait(limit)) return false;
    handoff->rethrow_failure();
    return true;
}

void call_on_loop(std::function<Task<void>()> work, std::chrono::milliseconds limit) {
    FiberContext* fiber = current_fiber();
    if (fiber == nullptr) throw core::RuntimeError("call_on_loop is for the work of a fiber");
    auto handoff = std::make_shared<LoopHandoff>(limit);
    const asio::any_io_executor loop = fiber->loop;
    // Queued behind what the loop already has to do, so it runs in its turn, never inside the fiber.
    asio::post(loop, [handoff, loop, work = std::move(work)]() mutable {
        if (!handoff->begin()) return;
        // Called inside a coroutine, so that an error of `work` itself arrives as its result.
        auto run = [work = std::move(work)]() -> Task<void> { co_await work(); };
        asio::co_spawn(loop, std::move(run), [handoff](std::exception_ptr error) { handoff->finish(error); });
    });
    if (!handoff->wait(limit)) throw core::TimeoutError("timed out after " + std::to_string(limit.count()) + " ms");
    handoff->rethrow_failure();
}

}  // namespace palvar::host
