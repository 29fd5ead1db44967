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
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/errors.hpp"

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

// Fibers run on a strand of the pool, used through its own type: an any_io_executor around it
// would share its target through fence-counted references, which ThreadSanitizer cannot follow.
using PoolStrand = asio::strand<asio::thread_pool::executor_type>;
using FiberYield = asio::basic_yield_context<PoolStrand>;
using FiberTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, PoolStrand>;

// Fiber stacks, kept for reuse: a new stack costs two system calls and page faults on every
// page the fiber touches, a kept one neither.
class StackPool {
  public:
    boost::context::stack_context allocate() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto stack = free_.back();
                free_.pop_back();
                return stack;
            }
        }
        return allocator_.allocate();
    }
    void deallocate(boost::context::stack_context stack) {
#if defined(__SANITIZE_ADDRESS__)
        // Frames that lived on the stack leave their poisoned red zones behind.
        __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(stack);
                return;
            }
        }
        allocator_.deallocate(stack);
    }
    ~StackPool() {
        for (auto& stack : free_) allocator_.deallocate(stack);
    }

  private:
    static constexpr std::size_t kKept = 64;
    boost::context::protected_fixedsize_stack allocator_{FIBER_STACK_BYTES};
    std::mutex mutex_;
    std::vector<boost::context::stack_context> free_;
};

// What asio::spawn is given: a handle to the shared pool.
struct PooledStack {
    std::shared_ptr<StackPool> pool;
    boost::context::stack_context allocate() { return pool->allocate(); }
    void deallocate(boost::context::stack_context& stack) { pool->deallocate(stack); }
};

// A fiber waiting in fiber_wait: its timer is cancelled to wake it.
struct Waiter {
    explicit Waiter(const PoolStrand& strand) : timer(strand) {}
    FiberTimer timer;
    std::atomic<bool> woken{false};
    void wake() {
        woken = true;
        cancel();
    }
    void cancel() {
        // On the fiber's strand, where the fiber itself is: a wake that comes before the fiber
        // has started its wait runs only once the wait is in place.
        asio::post(timer.get_executor(), [this, keep = self.lock()] { timer.cancel(); });
    }
    std::weak_ptr<Waiter> self;
};

// The worker pool of one execution context: created on first use, joined at its shutdown.
class WorkerService : public asio::execution_context::service {
  public:
    using key_type = WorkerService;
    static inline asio::execution_context::id id;

    explicit WorkerService(asio::execution_context& context)
        : asio::execution_context::service(context),
          pool_(std::max<std::size_t>(2, std::thread::hardware_concurrency())),
          stacks_(std::make_shared<StackPool>()) {}

    asio::thread_pool& pool() { return pool_; }
    PooledStack stacks() const { return PooledStack{stacks_}; }

    // False when the pool is stopping: nothing may wait any more.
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

  private:
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (Waiter* waiter : waiters_) waiter->cancel();
        }
        pool_.join();
    }

    asio::thread_pool pool_;
    std::shared_ptr<StackPool> stacks_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::unordered_set<Waiter*> waiters_;
};

// What the work of one fiber knows about where it runs.
struct FiberContext {
    asio::any_io_executor loop;  // the awaiting handler's event loop
    WorkerService* service;
    const FiberYield* yield;
};

// The fiber running on this thread. Read and written only through these two functions, which
// the compiler may not inline: a fiber can resume on another thread, and an address of a
// thread-local variable computed before a suspension would still point at the old thread's.
thread_local FiberContext* running_fiber = nullptr;

__attribute__((noipa)) FiberContext* current_fiber() { return running_fiber; }
__attribute__((noipa)) void set_current_fiber(FiberContext* fiber) { running_fiber = fiber; }

WorkerService& worker_service(const asio::any_io_executor& loop) {
    return asio::use_service<WorkerService>(asio::query(loop, asio::execution::context));
}

// Work handed to another thread, with the error it ended with, for the awaiting coroutine.
struct HandedWork {
    explicit HandedWork(std::function<void()> w) : work(std::move(w)) {}
    std::function<void()> work;
    std::exception_ptr error;

    // Runs the work, keeping its error; the work (and what it holds) goes with its thread.
    void run() {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;
    }
    void rethrow_failure() const {
        if (error) std::rethrow_exception(error);
    }
};

// Work handed to an event loop from off it, and the thread or fiber that waits for it. The waiter
// gives up at its limit; work that had not begun by then never begins.
class LoopHandoff {
  public:
    // On the loop: runs short `work` to its end unless the waiter has given up. Under the lock, so
    // that the waiter either gives up before it or sees it done.
    void run(const std::function<void()>& work) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            if (gave_up_) return;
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
    // On the loop, for work that ends later and then calls finish(): false when the waiter has
    // given up, and the work must not start.
    bool begin() {
        std::lock_guard lock(mutex_);
        return !gave_up_;
    }
    void finish(std::exception_ptr error) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            error_ = error;
            wake = std::move(wake_);
        }
        if (wake) wake();
    }

    // Off the loop: waits at most `limit` for the work to end. False when it did not; the
    // waiter has then given up.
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
    // After a wait that answered true.
    void rethrow_failure() const {
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex mutex_;
    bool gave_up_ = false;
    bool done_ = false;
    std::exception_ptr error_;
    std::function<void()> wake_;
};

}  // namespace

Task<void> run_in_worker_void(std::function<void()> work) {
    auto loop = co_await asio::this_coro::executor;
    auto& service = worker_service(loop);
    auto shared = std::make_shared<HandedWork>(std::move(work));
    // Named, not a temporary of the co_await expression: GCC 12 destroys closure temporaries
    // of a co_await expression twice.
    auto initiation = [&service, shared, loop](auto handler) {
        // The guard keeps the loop running while the work is away on the pool.
        asio::post(service.pool(),
                   [shared, handler = std::move(handler), guard = asio::make_work_guard(loop)]() mutable {
                       shared->run();
                       // Let go of the record before the awaiting coroutine resumes: its error
                       // is then read and destroyed on the loop alone, never on this thread
                       // while the loop still handles it.
                       shared.reset();
                       auto resume_on = guard.get_executor();
                       asio::post(resume_on, std::move(handler));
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

Task<void> run_in_fiber_void(std::function<void()> work) {
    auto loop = co_await asio::this_coro::executor;
    auto& service = worker_service(loop);
    auto shared = std::make_shared<HandedWork>(std::move(work));
    auto initiation = [&service, shared, loop](auto handler) {
        const PoolStrand strand = asio::make_strand(service.pool().get_executor());
        asio::spawn(
            strand, std::allocator_arg, service.stacks(),
            [shared, loop, &service](FiberYield yield) {
                fibers_alive.fetch_add(1, std::memory_order_relaxed);
                struct Alive {
                    ~Alive() { fibers_alive.fetch_sub(1, std::memory_order_relaxed); }
                } alive;
                FiberContext fiber{loop, &service, &yield};
                set_current_fiber(&fiber);
                try {
                    shared->work();
                } catch (const boost::context::detail::forced_unwind&) {
                    set_current_fiber(nullptr);
                    throw;  // the fiber is being torn down: its stack must unwind
                } catch (...) {
                    shared->error = std::current_exception();
                }
                set_current_fiber(nullptr);
                shared->work = nullptr;
            },
            [handler = std::move(handler), guard = asio::make_work_guard(loop)](std::exception_ptr) mutable {
                auto resume_on = guard.get_executor();
                asio::post(resume_on, std::move(handler));
            });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    shared->rethrow_failure();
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

    auto waiter = std::make_shared<Waiter>(fiber->yield->get_executor());
    waiter->self = waiter;
    waiter->timer.expires_after(limit);
    if (arm([weak = std::weak_ptr<Waiter>(waiter)] {
            if (auto alive = weak.lock()) alive->wake();
        }))
        return true;
    WorkerService& service = *fiber->service;
    if (!service.add_waiter(waiter)) return waiter->woken;
    set_current_fiber(nullptr);
    boost::system::error_code ignored;
    waiter->timer.async_wait((*fiber->yield)[ignored]);
    set_current_fiber(fiber);
    service.remove_waiter(waiter.get());
    return waiter->woken;
}

bool run_on_loop(const asio::any_io_executor& loop, std::function<void()> work, std::chrono::milliseconds limit) {
    auto handoff = std::make_shared<LoopHandoff>();
    asio::post(loop, [handoff, work = std::move(work)] { handoff->run(work); });
    if (!handoff->wait(limit)) return false;
    handoff->rethrow_failure();
    return true;
}

void call_on_loop(std::function<Task<void>()> work, std::chrono::milliseconds limit) {
    FiberContext* fiber = current_fiber();
    if (fiber == nullptr) throw core::RuntimeError("call_on_loop is for the work of a fiber");
    auto handoff = std::make_shared<LoopHandoff>();
    const asio::any_io_executor loop = fiber->loop;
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
