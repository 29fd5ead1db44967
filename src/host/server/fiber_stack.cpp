#include "host/server/fiber_stack.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "core/errors.hpp"

// Linux 6.13's guard pages without a mapping of their own; older kernels answer EINVAL.
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

namespace palvar::host {

namespace {

std::uintptr_t page_size() {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

static_assert(FIBER_STACK_BYTES % 65536 == 0 && FIBER_GUARD_BYTES % 65536 == 0,
              "whole pages on every page size Linux uses");

// Makes the guard below a new stack refuse every access: a guard marker where the kernel has
// them (no mapping of its own), a PROT_NONE mapping elsewhere.
bool install_guard(void* guard) {
    static std::atomic<bool> markers{true};
    if (markers.load(std::memory_order_relaxed)) {
        if (::madvise(guard, FIBER_GUARD_BYTES, MADV_GUARD_INSTALL) == 0) return true;
        if (errno == EINVAL) markers.store(false, std::memory_order_relaxed);
    }
    return ::mprotect(guard, FIBER_GUARD_BYTES, PROT_NONE) == 0;
}

[[noreturn]] void throw_no_stack(int error) {
    throw core::RuntimeError("the server cannot reserve a stack for this page (" + std::string(std::strerror(error)) +
                             "): it runs too many pages at once");
}

boost::context::stack_context reserve_stack() {
    const std::size_t total = FIBER_GUARD_BYTES + FIBER_STACK_BYTES;
    // MAP_NORESERVE: address space only; memory is taken page by page as the fiber touches it.
    void* base =
        ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) throw_no_stack(errno);
    // Without its guard a stack would let an overflow run on over other memory: no stack then.
    if (!install_guard(base)) {
        const int error = errno;
        ::munmap(base, total);
        throw_no_stack(error);
    }
    boost::context::stack_context stack;
    stack.size = FIBER_STACK_BYTES;
    stack.sp = static_cast<char*>(base) + total;
    return stack;
}

// The kept stacks: a few per thread, taken and given back without a lock (a loop thread takes
// and gives back a stack for every page it runs), and the rest in one list under a mutex. At most
// FIBER_STACKS_KEPT are kept in all.
constexpr std::size_t STACKS_KEPT_PER_THREAD = 8;
static_assert(STACKS_KEPT_PER_THREAD <= FIBER_STACKS_KEPT);

// Trivially destructible, so that it stays usable on its thread after the thread's objects with
// destructors are gone (a fiber may end then): by then it is closed and passes everything on.
struct ThreadStacks {
    boost::context::stack_context stacks[STACKS_KEPT_PER_THREAD];
    std::size_t count = 0;
    bool closed = false;
};
thread_local ThreadStacks thread_stacks;

class StackPool {
  public:
    boost::context::stack_context take() {
        ThreadStacks& mine = thread_stacks;
        if (mine.count > 0) {
            kept_.fetch_sub(1, std::memory_order_relaxed);
            return mine.stacks[--mine.count];
        }
        {
            std::lock_guard lock(mutex_);
            if (!shared_.empty()) {
                auto stack = shared_.back();
                shared_.pop_back();
                kept_.fetch_sub(1, std::memory_order_relaxed);
                return stack;
            }
        }
        return reserve_stack();
    }

    void give_back(boost::context::stack_context& stack) {
#if defined(__SANITIZE_ADDRESS__)
        // Frames that lived on the stack leave their poisoned red zones behind.
        __asan_unpoison_memory_region(fiber_stack_bottom(stack), stack.size);
#endif
        if (claim_a_place()) {
            ThreadStacks& mine = thread_stacks;
            if (!mine.closed && mine.count < STACKS_KEPT_PER_THREAD) {
                note_thread_end();
                mine.stacks[mine.count++] = stack;
                return;
            }
            std::lock_guard lock(mutex_);
            shared_.push_back(stack);
            return;
        }
        // Unmapping part of a merged mapping splits it, which fails when the process is out of
        // mappings: the stack is then kept rather than lost.
        if (::munmap(fiber_stack_bottom(stack) - FIBER_GUARD_BYTES, FIBER_GUARD_BYTES + stack.size) != 0) {
            kept_.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard lock(mutex_);
            shared_.push_back(stack);
        }
    }

    std::size_t kept() const { return kept_.load(std::memory_order_relaxed); }

    // When a thread ends, the stacks it kept join the shared list.
    void take_over(ThreadStacks& ending) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < ending.count; ++i) shared_.push_back(ending.stacks[i]);
        ending.count = 0;
        ending.closed = true;
    }

  private:
    // One place among the FIBER_STACKS_KEPT, or false when all are taken.
    bool claim_a_place() {
        std::size_t now = kept_.load(std::memory_order_relaxed);
        while (now < FIBER_STACKS_KEPT) {
            if (kept_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }
    static void note_thread_end();

    std::mutex mutex_;
    std::vector<boost::context::stack_context> shared_;
    std::atomic<std::size_t> kept_{0};
};

// Never destroyed: fibers may end while static objects are being destroyed at exit.
StackPool& pool() {
    static auto* const stacks = new StackPool();
    return *stacks;
}

// Made on a thread's first kept stack; its end hands the thread's stacks to the shared list.
struct ThreadStacksHandover {
    ~ThreadStacksHandover() { pool().take_over(thread_stacks); }
};

void StackPool::note_thread_end() { thread_local ThreadStacksHandover handover; }

// The stack of the fiber running on this thread, for the overflow report.
thread_local const boost::context::stack_context* running_stack = nullptr;

// The handler there was before ours: a fault that is not a fiber's overflow is its business.
struct sigaction previous_segv_action {};

constexpr char OVERFLOW_MESSAGE[] =
    "palvar: a fiber overflowed its stack of 1024 KiB (a page's steps nest too deeply); the server stops\n";
static_assert(FIBER_STACK_BYTES == 1024 * 1024, "the message states the size");

void on_segv(int, siginfo_t* info, void*) {
    const boost::context::stack_context* stack = running_stack;
    if (stack != nullptr) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        const auto bottom = reinterpret_cast<std::uintptr_t>(fiber_stack_bottom(*stack));
        if (address < bottom && address >= bottom - FIBER_GUARD_BYTES) {
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, OVERFLOW_MESSAGE, sizeof OVERFLOW_MESSAGE - 1);
        }
    }
    // The faulting access runs again under the earlier handler (by default: the process stops
    // with SIGSEGV).
    ::sigaction(SIGSEGV, &previous_segv_action, nullptr);
}

void install_overflow_report() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &on_segv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &previous_segv_action);
    });
}

// A stack for signal handlers on this thread, unless it has one already; removed with the thread.
class SignalStack {
  public:
    SignalStack() {
        stack_t current{};
        if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
        const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
        // Mapped, not allocated: its pages take memory only if a signal ever comes.
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        stack_t ours{};
        ours.ss_sp = memory;
        ours.ss_size = size;
        if (::sigaltstack(&ours, nullptr) != 0) {
            ::munmap(memory, size);
            return;
        }
        memory_ = memory;
        size_ = size;
    }
    ~SignalStack() {
        if (memory_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, size_);
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

  private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

boost::context::stack_context take_fiber_stack() { return pool().take(); }

void give_back_fiber_stack(boost::context::stack_context& stack) { pool().give_back(stack); }

std::size_t kept_fiber_stacks() { return pool().kept(); }

void release_fiber_stack_below(const boost::context::stack_context& stack, const void* depth) {
    if (stack.sp == nullptr) return;
    const std::uintptr_t page = page_size();
    const auto top = reinterpret_cast<std::uintptr_t>(stack.sp);
    const std::uintptr_t lowest = top - stack.size;
    const auto live = reinterpret_cast<std::uintptr_t>(depth);
    if (live <= lowest || live > top) return;
    const std::uintptr_t keep_from = live & ~(page - 1);
    if (keep_from <= lowest) return;
    ::madvise(reinterpret_cast<void*>(lowest), keep_from - lowest, MADV_DONTNEED);
}

std::size_t fiber_stack_resident_bytes(const boost::context::stack_context& stack) {
    const std::size_t page = page_size();
    std::vector<unsigned char> in_memory(stack.size / page);
    if (::mincore(fiber_stack_bottom(stack), stack.size, in_memory.data()) != 0) return 0;
    return page * static_cast<std::size_t>(std::count_if(in_memory.begin(), in_memory.end(),
                                                         [](unsigned char flags) { return (flags & 1) != 0; }));
}

__attribute__((noipa)) void note_running_fiber_stack(const boost::context::stack_context* stack) {
    if (stack != nullptr) {
        install_overflow_report();
        thread_local SignalStack signal_stack;
    }
    running_stack = stack;
}

}  // namespace palvar::host
