#include "host/server/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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
#include <boost/intrusive/set.hpp>

#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "core/run_budget.hpp"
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

std::size_t pool_size() {
    static const std::size_t size = std::max<std::size_t>(2, std::thread::hardware_concurrency());
    return size;
}

// The worker pool of the process, shared by every loop: at least two threads, one per core.
asio::thread_pool& shared_pool() {
    static asio::thread_pool pool(pool_size());
    return pool;
}

// Each owner's works may wait for the pool up to this many at once.
constexpr std::size_t OWNER_QUEUE_LIMIT = 256;

// One work handed to the pool: run() does it; drop() answers its waiter with an error instead
// (its connection closed, its loop is stopping, or its owner has too much waiting).
struct PoolJob {
    std::function<void()> run;
    std::function<void(std::exception_ptr)> drop;
    // The connection it is for (null: none) and the loop whose LoopService awaits it.
    std::shared_ptr<ConnectionWork> connection;
    const void* loop = nullptr;
};

std::exception_ptr connection_closed_error() {
    return std::make_exception_ptr(ConnectionClosed("The connection is closed"));
}

std::exception_ptr stopping_error() { return std::make_exception_ptr(ConnectionClosed("The server is stopping")); }

// The loops whose end has begun: their waiting works are dropped, not started.
std::mutex stopping_loops_mutex;
std::vector<const void*> stopping_loops;

bool loop_stopping(const void* loop) {
    std::lock_guard lock(stopping_loops_mutex);
    return std::find(stopping_loops.begin(), stopping_loops.end(), loop) != stopping_loops.end();
}

// Runs `job` on a pool thread, or drops it there when what it was for has gone meanwhile.
void start_on_pool(PoolJob job, std::function<void()> after) {
    asio::post(shared_pool(), [job = std::move(job), after = std::move(after)]() mutable {
        if (job.connection && job.connection->closed.load(std::memory_order_acquire)) {
            job.drop(connection_closed_error());
        } else if (job.loop != nullptr && loop_stopping(job.loop)) {
            job.drop(stopping_error());
        } else {
            job.run();
        }
        job = PoolJob();
        if (after) after();
    });
}

// The works of each owner on the pool (run_in_worker_for): at most worker_share() of them at
// once, at most OWNER_QUEUE_LIMIT more waiting in their order. A work that ends starts its
// owner's next one.
class OwnerShares {
  public:
    void submit(const std::string& owner, PoolJob job) {
        std::exception_ptr refusal;
        {
            std::lock_guard lock(mutex_);
            Owner& entry = owners_[owner];
            if (entry.running < worker_share()) {
                ++entry.running;
            } else if (entry.waiting.size() >= OWNER_QUEUE_LIMIT) {
                refusal = std::make_exception_ptr(
                    WorkRefused("Too much work is waiting for this user: wait for the answers, then try again"));
            } else {
                entry.waiting.push_back(std::move(job));
                return;
            }
        }
        if (refusal) {
            job.drop(refusal);
            return;
        }
        start(owner, std::move(job));
    }

    // Drops the waiting works that `unwanted` picks, with `error`.
    void drop_waiting(const std::function<bool(const PoolJob&)>& unwanted, const std::exception_ptr& error) {
        std::vector<PoolJob> dropped;
        {
            std::lock_guard lock(mutex_);
            for (auto& [owner, entry] : owners_) {
                auto& waiting = entry.waiting;
                for (auto it = waiting.begin(); it != waiting.end();) {
                    if (unwanted(*it)) {
                        dropped.push_back(std::move(*it));
                        it = waiting.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        for (PoolJob& job : dropped) job.drop(error);
    }

  private:
    struct Owner {
        std::size_t running = 0;
        std::deque<PoolJob> waiting;
    };

    void start(const std::string& owner, PoolJob job) {
        start_on_pool(std::move(job), [this, owner] { finished(owner); });
    }
    // The owner's next work takes the place of the one that ended.
    void finished(const std::string& owner) {
        PoolJob next;
        {
            std::lock_guard lock(mutex_);
            auto found = owners_.find(owner);
            if (found == owners_.end()) return;
            if (found->second.waiting.empty()) {
                if (--found->second.running == 0) owners_.erase(found);
                return;
            }
            next = std::move(found->second.waiting.front());
            found->second.waiting.pop_front();
        }
        start(owner, std::move(next));
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Owner> owners_;
};

// Never destroyed: a pool thread may still be ending an owner's work while the process exits.
OwnerShares& owner_shares() {
    static OwnerShares* const shares = new OwnerShares();
    return *shares;
}

// Hands `job` to the pool: at once for nobody in particular, else within its owner's share;
// dropped at once when its connection has closed.
void to_pool(const WorkFor& owner, PoolJob job) {
    job.connection = owner.connection;
    if (job.connection && job.connection->closed.load(std::memory_order_acquire)) {
        job.drop(connection_closed_error());
    } else if (job.loop != nullptr && loop_stopping(job.loop)) {
        job.drop(stopping_error());
    } else if (owner.owner.empty()) {
        start_on_pool(std::move(job), nullptr);
    } else {
        owner_shares().submit(owner.owner, std::move(job));
    }
}

// The turns of one loop (post_in_turn): each owner's works wait in their own queue, and the owners
// with work take turns, one slice each, in the order they came; one drain is posted to the loop
// at a time, so that the loop's other handlers run between two slices. A work posted while the
// turns are idle is posted as it is, and is its owner's turn.
class LoopTurns : public asio::execution_context::service {
  public:
    using key_type = LoopTurns;
    static inline asio::execution_context::id id;
    using Work = asio::any_completion_handler<void()>;

    explicit LoopTurns(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Posts `work` to the loop outside the turns.
    static void post_as_it_is(const asio::any_io_executor& loop, Work work) {
        asio::post(loop, [work = std::move(work)]() mutable { std::move(work)(); });
    }

    void post(const asio::any_io_executor& loop, const std::string& owner, Work work) {
        bool stopped = true;
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) {
                stopped = false;
                if (!loop_) loop_.emplace(loop);
                if (draining_) {
                    Owner& entry = owners_[owner];
                    entry.works.push_back(std::move(work));
                    if (!entry.scheduled) {
                        entry.scheduled = true;
                        ring_.push_back(owner);
                    }
                    return;
                }
                // Nobody waits for a turn (the usual case): the work is its owner's whole turn,
                // posted without a queue; what is posted meanwhile waits for its end.
                draining_ = true;
            }
        }
        if (stopped) {
            // A stopped loop's turns are over: the work goes to the loop as it is.
            post_as_it_is(loop, std::move(work));
            return;
        }
        asio::post(loop, [this, work = std::move(work)]() mutable { run_alone(std::move(work)); });
    }

  private:
    // An owner's slice: its works for this long, or this many, whichever comes first (one at
    // least).
    static constexpr auto SLICE = std::chrono::microseconds(500);
    static constexpr std::size_t SLICE_WORKS = 64;

    struct Owner {
        std::deque<Work> works;
        bool scheduled = false;  // in the ring, or taking its turn now
    };

    void post_drain() {
        asio::post(*loop_, [this] { drain(); });
    }

    // A work posted while no owner waited, then the turns of those who came meanwhile.
    void run_alone(Work work) {
        struct Next {
            LoopTurns& turns;
            ~Next() { turns.next_turn(); }
        } next{*this};
        std::move(work)();
    }

    // The next owner's slice, when one waits; else the turns are idle.
    void next_turn() {
        {
            std::lock_guard lock(mutex_);
            if (ring_.empty()) {
                draining_ = false;
                return;
            }
        }
        post_drain();
    }

    // One owner's slice, then the next drain is posted when another owner waits.
    void drain() {
        std::string owner;
        {
            std::lock_guard lock(mutex_);
            if (ring_.empty()) {
                draining_ = false;
                return;
            }
            owner = std::move(ring_.front());
            ring_.pop_front();
        }
        // A work that throws leaves the turns as they should be: the owner's rest waits for its
        // next turn, and the drain goes on.
        struct Next {
            LoopTurns& turns;
            const std::string& owner;
            ~Next() { turns.end_slice(owner); }
        } next{*this, owner};
        const auto began = Clock::now();
        for (std::size_t done = 0; done < SLICE_WORKS && (done == 0 || Clock::now() - began < SLICE); ++done) {
            // Not assigned: Asio 1.81's move assignment of a type-erased handler wraps it in
            // itself without end.
            std::optional<Work> work;
            {
                std::lock_guard lock(mutex_);
                auto& works = owners_[owner].works;
                if (works.empty()) break;
                work.emplace(std::move(works.front()));
                works.pop_front();
            }
            std::move (*work)();
        }
    }

    void end_slice(const std::string& owner) {
        {
            std::lock_guard lock(mutex_);
            auto found = owners_.find(owner);
            if (found != owners_.end()) {
                if (found->second.works.empty()) {
                    owners_.erase(found);
                } else {
                    ring_.push_back(owner);
                }
            }
        }
        next_turn();
    }

    // The loop is being destroyed: what waits for a turn goes to it as it is, where it is
    // destroyed with the loop's other handlers.
    void shutdown() override {
        std::vector<Work> left;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            for (auto& [owner, entry] : owners_) {
                for (Work& work : entry.works) left.push_back(std::move(work));
            }
            owners_.clear();
            ring_.clear();
        }
        if (!loop_) return;
        for (Work& work : left) post_as_it_is(*loop_, std::move(work));
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Owner> owners_;
    std::deque<std::string> ring_;  // the owners with work, in the order of their turns
    bool draining_ = false;         // a drain is posted or runs
    bool stopped_ = false;
    std::optional<asio::any_io_executor> loop_;
};

void post_work_in_turn(const asio::any_io_executor& loop, const std::string& owner, LoopTurns::Work work) {
    if (owner.empty()) {
        LoopTurns::post_as_it_is(loop, std::move(work));
        return;
    }
    asio::use_service<LoopTurns>(asio::query(loop, asio::execution::context)).post(loop, owner, std::move(work));
}

class LoopService;
struct HandedWork;

// What the work of one fiber knows about where it runs.
struct FiberContext {
    asio::any_io_executor loop;
    LoopService* service = nullptr;
    const LoopYield* yield = nullptr;
    const HandedWork* handed = nullptr;
    // Whose work the fiber's blocking work is (see run_blocking_void).
    WorkOwner owner;
    // Its owner's name as last asked: the fiber resumes from its waits in that owner's turn.
    std::string turn_owner;
};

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
    // A fiber's place, kept here rather than on its stack (see run_in_fiber_void).
    FiberContext fiber;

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

// The moment `limit` from now; the farthest one there is for a limit beyond it.
Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const Clock::time_point now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + limit;
}

// A fiber suspended in fiber_wait. Everything but wake() runs on the fiber's loop. It has no
// timer of its own: it stands in its loop's deadline list (the hook), which one timer per loop
// serves, so that a waiting page costs a list entry and no timer.
struct Waiter : boost::intrusive::set_base_hook<> {
    Waiter(const asio::any_io_executor& loop, Clock::time_point deadline) : loop(loop), deadline(deadline) {}
    asio::any_io_executor loop;
    const Clock::time_point deadline;
    std::atomic<bool> woken{false};
    std::optional<asio::any_completion_handler<void()>> resume;
    std::weak_ptr<Waiter> self;
    // Whose turn on the loop the resumption takes (empty: none).
    std::string turn_owner;

    // From any thread: the resumption runs on the loop, after the fiber has suspended.
    void wake() {
        woken = true;
        post_work_in_turn(loop, turn_owner, [weak = self] {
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

struct EarlierDeadline {
    bool operator()(const Waiter& a, const Waiter& b) const { return a.deadline < b.deadline; }
};
using DeadlineList = boost::intrusive::multiset<Waiter, boost::intrusive::compare<EarlierDeadline>>;

// What one loop (one io_context) keeps of the fibers and pool jobs started from it: at its
// shutdown the jobs are awaited first, then the fibers still waiting are woken.
//
// The waiting fibers stand in one list by deadline, and one timer of the loop is set for the
// first of them; when it expires, the fibers whose limit has passed resume ("not woken") and the
// timer is set for the next. A waiter that leaves early takes out its entry only (the timer may
// then expire for nothing once, and is set again for the next deadline); the last one to leave
// stops the timer.
class LoopService : public asio::execution_context::service {
  public:
    using key_type = LoopService;
    static inline asio::execution_context::id id;

    explicit LoopService(asio::execution_context& context) : asio::execution_context::service(context) {
        // From here on the framework's blocking work inside a fiber goes to the pool.
        core::set_blocking_runner(&run_blocking_void);
    }

    // On the loop. Puts `waiter` in the deadline list, setting the timer when its deadline is
    // the first; false when the loop is stopping: nothing may wait any more.
    bool add_waiter(Waiter& waiter) {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        deadlines_.insert(waiter);
        if (!timer_set_ || waiter.deadline < timer_deadline_) set_timer(waiter.loop, waiter.deadline);
        return true;
    }
    // Takes `waiter` out of the list, when it is still there. The timer stops with the last
    // entry, so that a loop with nothing else to do is not kept running for a deadline.
    void remove_waiter(Waiter& waiter) {
        std::lock_guard lock(mutex_);
        if (!waiter.is_linked()) return;
        deadlines_.erase(deadlines_.iterator_to(waiter));
        if (deadlines_.empty() && timer_set_) {
            timer_->cancel();
            timer_set_ = false;
        }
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
    // Under the lock: the timer expires at `deadline` (a wait set for later is cancelled).
    void set_timer(const asio::any_io_executor& loop, Clock::time_point deadline) {
        if (!timer_) timer_.emplace(loop);
        timer_->expires_at(deadline);
        timer_set_ = true;
        timer_deadline_ = deadline;
        timer_->async_wait([this](const boost::system::error_code& error) {
            if (!error) expire();
        });
    }

    // On the loop, when the timer expires: resumes the fibers whose limit has passed.
    void expire() {
        std::vector<std::shared_ptr<Waiter>> due;
        {
            std::lock_guard lock(mutex_);
            timer_set_ = false;
            const Clock::time_point now = Clock::now();
            while (!deadlines_.empty() && deadlines_.begin()->deadline <= now) {
                Waiter& waiter = *deadlines_.begin();
                deadlines_.erase(deadlines_.begin());
                if (auto alive = waiter.self.lock()) due.push_back(std::move(alive));
            }
            if (!deadlines_.empty()) set_timer(deadlines_.begin()->loop, deadlines_.begin()->deadline);
        }
        // Out of the lock: each resumed fiber runs on to its end or its next wait on this thread.
        for (const auto& waiter : due) waiter->fire();
    }

    void shutdown() override {
        // The works still waiting for the pool are not started: their handlers hear that the
        // server is stopping. Only those already running are waited for.
        {
            std::lock_guard lock(stopping_loops_mutex);
            stopping_loops.push_back(this);
        }
        owner_shares().drop_waiting([this](const PoolJob& job) { return job.loop == this; }, stopping_error());
        std::vector<std::shared_ptr<Waiter>> waiting;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            jobs_done_.wait(lock, [this] { return jobs_ == 0; });
            for (Waiter& waiter : deadlines_) {
                if (auto alive = waiter.self.lock()) waiting.push_back(std::move(alive));
            }
            // Now, while the loop's services are still there; nothing sets it again.
            timer_.reset();
            timer_set_ = false;
        }
        // Each resumed fiber runs on to its end or its next wait (which now answers at once).
        for (const auto& waiter : waiting) {
            bool still_waiting = false;
            {
                std::lock_guard lock(mutex_);
                still_waiting = waiter->is_linked();
            }
            if (still_waiting) waiter->fire();
        }
        // Gone with this loop: another loop may come to the same address.
        std::lock_guard lock(stopping_loops_mutex);
        std::erase(stopping_loops, static_cast<const void*>(this));
    }

    std::mutex mutex_;
    std::condition_variable jobs_done_;
    std::size_t jobs_ = 0;
    bool stopping_ = false;
    DeadlineList deadlines_;
    std::optional<asio::steady_timer> timer_;
    bool timer_set_ = false;
    Clock::time_point timer_deadline_;
};

LoopService& loop_service(const asio::any_io_executor& loop) {
    return asio::use_service<LoopService>(asio::query(loop, asio::execution::context));
}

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
// and not inlined, so that its own frame is the deepest one in use. CALL_ROOM is what the calls
// still to come take below it: the madvise, and then the suspension down to the stack switch
// (about 160 bytes, measured in the release build); a page below that would be touched again
// at once. The sanitizers keep their own records of a stack and are left alone.
__attribute__((noinline)) void release_stack_below_here(const boost::context::stack_context& stack) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    constexpr std::size_t CALL_ROOM = 256;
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

std::size_t worker_threads() { return pool_size(); }

std::size_t worker_share() { return std::max<std::size_t>(1, pool_size() / 2); }

std::size_t worker_queue_limit() { return OWNER_QUEUE_LIMIT; }

void drop_queued_work(ConnectionWork& work) {
    work.closed.store(true, std::memory_order_release);
    owner_shares().drop_waiting([&work](const PoolJob& job) { return job.connection.get() == &work; },
                                connection_closed_error());
}

void post_in_turn(const asio::any_io_executor& loop, const std::string& owner, std::function<void()> work) {
    post_work_in_turn(loop, owner, std::move(work));
}

Task<void> run_in_worker_void(std::function<void()> work, WorkFor owner) {
    auto loop = co_await asio::this_coro::executor;
    LoopService* service = &loop_service(loop);
    auto shared = std::make_shared<HandedWork>(std::move(work));
    // Named, not a temporary of the co_await expression: GCC 12 destroys closure temporaries
    // of a co_await expression twice.
    auto initiation = [service, shared, loop, &owner](auto handler) {
        service->job_begins();
        // Runs the work (or takes `dropped` as its error), then resumes the handler on its loop in
        // its owner's turn.
        auto job = [shared, service, handler = std::move(handler), guard = asio::make_work_guard(loop),
                    turn = owner.owner](std::exception_ptr dropped) mutable {
            if (dropped) {
                shared->error = std::move(dropped);
            } else {
                shared->run();
            }
            // Let go of the record before the awaiting coroutine resumes: its error is then read
            // and destroyed on the loop alone.
            shared.reset();
            {
                auto resume = std::move(handler);
                auto held = std::move(guard);
                post_work_in_turn(held.get_executor(), turn, std::move(resume));
            }
            service->job_ends();
        };
        // A std::function must be copyable; the completion handler is not.
        auto held = std::make_shared<decltype(job)>(std::move(job));
        PoolJob pool_job;
        pool_job.run = [held] { (*held)(nullptr); };
        pool_job.drop = [held](std::exception_ptr error) { (*held)(std::move(error)); };
        pool_job.loop = service;
        to_pool(owner, std::move(pool_job));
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
Task<void> run_in_fiber_void(std::function<void()> work, WorkOwner owner) {
    auto shared = std::make_shared<HandedWork>(std::move(work));
    shared->fiber.owner = std::move(owner);
    shared->fiber.turn_owner = owner_now(shared->fiber.owner).owner;
    // Taken here, where a failure (no stack can be reserved) fails the awaiting handler alone: in
    // the spawn below it would escape the loop and stop the server.
    shared->stack = take_fiber_stack();
    auto initiation = [shared](auto handler) {
        // The awaiting handler's loop; the spawn starts the fiber at once, on this thread.
        const asio::any_io_executor loop = asio::get_associated_executor(handler);
        shared->fiber.loop = loop;
        shared->fiber.service = &loop_service(loop);
        shared->fiber.handed = shared.get();
        // The fiber's function holds a plain pointer to the record (the completion handler below
        // keeps it alive until the fiber has ended), and what the fiber's waits need is in the
        // record: the frames at the bottom of the fiber's stack stay small, so that a page that
        // waits for its browser keeps as little of its stack as it can.
        asio::spawn(
            loop, std::allocator_arg, PooledStack{shared.get()},
            [handed = shared.get()](const LoopYield& yield) {
                fibers_alive.fetch_add(1, std::memory_order_relaxed);
                struct Alive {
                    ~Alive() { fibers_alive.fetch_sub(1, std::memory_order_relaxed); }
                } alive;
                handed->fiber.yield = &yield;
                FiberContext* outer = current_fiber();
                set_current_fiber(&handed->fiber);
                try {
                    handed->work();
                } catch (const boost::context::detail::forced_unwind&) {
                    set_current_fiber(outer);
                    throw;  // the fiber is being torn down: its stack must unwind
                } catch (...) {
                    handed->error = std::current_exception();
                }
                set_current_fiber(outer);
                handed->work = nullptr;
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

namespace {

// fiber_wait outside a fiber: the thread blocks. On a page run's thread the run's stop ends the
// wait too, unwoken (core/run_budget.hpp).
[[gnu::noinline]] bool block_until_woken(std::chrono::milliseconds limit,
                                         const std::function<bool(std::function<void()> wake)>& arm) {
    struct Blocking {
        std::mutex mutex;
        std::condition_variable woken_cv;
        bool woken = false;
        bool stopped = false;
    };
    auto blocking = std::make_shared<Blocking>();
    if (arm([blocking] {
            std::lock_guard lock(blocking->mutex);
            blocking->woken = true;
            blocking->woken_cv.notify_all();
        }))
        return true;
    const core::WakeOnStop on_stop([blocking] {
        std::lock_guard lock(blocking->mutex);
        blocking->stopped = true;
        blocking->woken_cv.notify_all();
    });
    std::unique_lock lock(blocking->mutex);
    blocking->woken_cv.wait_for(lock, limit, [&] { return blocking->woken || blocking->stopped; });
    return blocking->woken;
}

// The waiter of a fiber that is to wait, its wake handed to `arm`; null when `arm` answers that
// what is awaited has already happened. Out of line: its temporaries are off the fiber's stack
// while it waits.
[[gnu::noinline]] std::shared_ptr<Waiter> armed_waiter(const FiberContext& fiber, std::chrono::milliseconds limit,
                                                       const std::function<bool(std::function<void()> wake)>& arm) {
    auto waiter = std::make_shared<Waiter>(fiber.loop, deadline_after(limit));
    waiter->turn_owner = fiber.turn_owner;
    waiter->self = waiter;
    if (arm([weak = std::weak_ptr<Waiter>(waiter)] {
            if (auto alive = weak.lock()) alive->wake();
        }))
        return nullptr;
    return waiter;
}

}  // namespace

bool fiber_wait(std::chrono::milliseconds limit, const std::function<bool(std::function<void()> wake)>& arm) {
    FiberContext* fiber = current_fiber();
    if (fiber == nullptr) return block_until_woken(limit, arm);

    const std::shared_ptr<Waiter> waiter = armed_waiter(*fiber, limit, arm);
    if (!waiter) return true;
    LoopService& service = *fiber->service;
    if (!service.add_waiter(*waiter)) return waiter->woken;
    // Out of the list however the wait ends, a fiber torn down while it waits included.
    struct Leave {
        LoopService& service;
        Waiter& waiter;
        ~Leave() { service.remove_waiter(waiter); }
    } leave{service, *waiter};
    auto suspend = [&waiter](auto handler) {
        waiter->resume.emplace(std::move(handler));
        // A wake from another thread may have come before the handler was in place.
        if (waiter->woken) waiter->wake();
    };
    release_stack_below_here(fiber->handed->stack);
    set_current_fiber(nullptr);
    asio::async_initiate<const LoopYield&, void()>(suspend, *fiber->yield);
    set_current_fiber(fiber);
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
    // Asked here, on the fiber's loop, where the owner's state lives.
    const WorkFor owner = owner_now(fiber->owner);
    fiber->turn_owner = owner.owner;
    service->job_begins();
    // Ends the job, done (`dropped` null) or dropped, and wakes the fiber.
    auto end = [job, service](std::exception_ptr error) {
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
    };
    PoolJob pool_job;
    pool_job.run = [&work, end] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        end(std::move(error));
    };
    pool_job.drop = end;
    pool_job.loop = service;
    to_pool(owner, std::move(pool_job));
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
