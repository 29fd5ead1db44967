/*
 * Keeps the host's runner in one atomic slot. run_blocking_void hands work to that runner when one
 * is set, and otherwise runs it on the calling thread.
 */
#include "core/blocking.hpp"

#include <atomic>

namespace core {

namespace {
std::atomic<BlockingRunner> installed{nullptr};
}  // namespace

void set_blocking_runner(BlockingRunner runner) { installed.store(runner, std::memory_order_release); }

void run_blocking_void(const std::function<void()>& work) {
    if (BlockingRunner runner = installed.load(std::memory_order_acquire)) {
        runner(work);
        return;
    }
    work();
}

}  // namespace core
