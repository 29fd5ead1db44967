#include "host/server/worker.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace palvar::host {

namespace {

// The worker pool of one execution context: created on first use, joined at its shutdown.
class WorkerService : public asio::execution_context::service {
  public:
    using key_type = WorkerService;
    static inline asio::execution_context::id id;

    explicit WorkerService(asio::execution_context& context)
        : asio::execution_context::service(context),
          pool_(std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

    asio::thread_pool& pool() { return pool_; }

  private:
    void shutdown() override { pool_.join(); }

    asio::thread_pool pool_;
};

}  // namespace

Task<void> run_in_worker_void(std::function<void()> work) {
    auto loop = co_await asio::this_coro::executor;
    auto& service = asio::use_service<WorkerService>(asio::query(loop, asio::execution::context));
    struct Shared {
        std::function<void()> work;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    shared->work = std::move(work);
    // Named, not a temporary of the co_await expression: GCC 12 destroys closure temporaries
    // of a co_await expression twice.
    auto initiation = [&service, shared, loop](auto handler) {
        // The guard keeps the loop running while the work is away on the pool.
        asio::post(service.pool(),
                   [shared, handler = std::move(handler), guard = asio::make_work_guard(loop)]() mutable {
                       try {
                           shared->work();
                       } catch (...) {
                           shared->error = std::current_exception();
                       }
                       shared->work = nullptr;
                       auto resume_on = guard.get_executor();
                       asio::post(resume_on, std::move(handler));
                   });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
    if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace palvar::host
