#pragma once
// run_in_worker: runs blocking work (a page file load, the walker, a form action, a password
// check) on a worker thread and resumes the awaiting handler on its event loop with the result
// or the exception.
//
//   core::Value page = co_await host::run_in_worker([&] { return halcor.loader().handle(path); });
//
// The worker threads belong to the event loop's execution context (one pool per io_context,
// started on first use, joined when the context shuts down). Captured references must stay
// valid until the awaited call returns, which they do when they point into the awaiting
// coroutine's own frame.
//
// GCC 12 destroys a lambda that is a temporary of a co_await expression twice: a lambda passed
// here directly may capture references and pointers only; anything else is captured by a named
// lambda (or std::function) declared before the co_await.

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/server/connection.hpp"

namespace palvar::host {

// Runs `work` on a worker thread of the current event loop's pool; rethrows its exception.
Task<void> run_in_worker_void(std::function<void()> work);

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

}  // namespace palvar::host
