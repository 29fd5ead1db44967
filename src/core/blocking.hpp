#pragma once
// Work that may block its thread (a database query, a password check, a file read, a process):
// the framework runs it through run_blocking(), and the host decides where it goes. The bridge
// server installs its own runner, which sends the work of a page's fiber to the worker pool while
// the fiber waits and its event loop goes on (host/server/worker.hpp); without a runner, and
// outside a fiber, the work runs at once on the calling thread.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace core {

using BlockingRunner = void (*)(const std::function<void()>& work);

// Installs the host's runner (once, before work is run; null: run at once).
void set_blocking_runner(BlockingRunner runner);

void run_blocking_void(const std::function<void()>& work);

// Runs `work` through the host's runner; answers its result, rethrows its exception.
template <typename F>
auto run_blocking(F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        run_blocking_void([&work] { work(); });
    } else {
        std::optional<R> result;
        run_blocking_void([&result, &work] { result.emplace(work()); });
        return std::move(*result);
    }
}

}  // namespace core
