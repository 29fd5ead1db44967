#pragma once
// The stacks of the fibers that run page steps (worker.hpp): how one is reserved, guarded,
// given back while its fiber waits, and reused.
//
// A stack is FIBER_STACK_BYTES of address space with FIBER_GUARD_BYTES below it that no access
// may touch. Only the pages a fiber touches take memory; a fiber that waits for its browser
// gives back the pages below its current depth (release_fiber_stack_below), so a waiting page
// keeps only the pages its frames use: one, 4 kB, on the page path today (in the release build
// its frames reach about 3.9 kB below the top at the input wait, the suspension included, so
// 230 bytes more on that path take a second page; the frames on the way to the wait keep few
// locals for that reason).
//
// What the reservation costs, per stack:
//   - 1 MiB + 64 KiB of address space: 10.9 GB at 10,000 waiting pages, of the 128 TiB a process
//     may map. Where the kernel commits memory strictly (vm.overcommit_memory 2, which ignores
//     MAP_NORESERVE) all of it counts against the commit limit, which then caps the fibers.
//   - the page tables of the pages touched: a 4 kB page table covers 2 MiB, so about 2.2 kB per
//     waiting stack, outside the resident memory the process reports;
//   - memory mappings, which the kernel caps per process (vm.max_map_count, 65530 by default).
//     Where it can install guard pages without a mapping of their own (Linux 6.13 and later,
//     MADV_GUARD_INSTALL), a stack is one private anonymous mapping that merges with its
//     neighbours: next to no mapping per stack. Elsewhere the guard is a PROT_NONE mapping of
//     its own: two mappings per stack, so the process runs out at about 32,000 fibers at once.
// A stack that cannot be reserved (out of mappings or address space) fails the page that
// asked for it with a RuntimeError saying so; the page's browser gets the error reply
// "Walker execution failed: ..." with that text, and every other page goes on.
//
// A fiber that runs past the end of its stack hits the guard: the process stops with SIGSEGV
// after writing "palvar: a fiber overflowed its stack ..." to standard error, never running on
// over another stack's memory. (Frames larger than the guard could jump over it; none of ours
// comes near 64 KiB, and the compiler's -fstack-clash-protection would rule it out.)
//
// Freed stacks are kept for reuse (at most FIBER_STACKS_KEPT), with the pages they touched: a
// new stack costs system calls and a page fault per page touched, a kept one neither. The first
// few kept stacks stay with the thread that gave them back, which takes them again without a
// lock (and gets the stack whose pages are most likely still in its caches); the rest are shared
// by all threads.

#include <cstddef>

#include <boost/context/stack_context.hpp>

namespace palvar::host {

// The usable stack of one fiber, and the guard below it (address space only).
inline constexpr std::size_t FIBER_STACK_BYTES = 1024 * 1024;
inline constexpr std::size_t FIBER_GUARD_BYTES = 64 * 1024;
// Freed stacks kept for reuse.
inline constexpr std::size_t FIBER_STACKS_KEPT = 64;

// The lowest usable byte of a stack reserved here (the guard lies below it).
inline char* fiber_stack_bottom(const boost::context::stack_context& stack) {
    return static_cast<char*>(stack.sp) - stack.size;
}

// A stack for a new fiber: a kept one, or a new reservation. stack.sp is its top (stacks grow
// down), stack.size its usable bytes. Throws core::RuntimeError when none can be reserved.
boost::context::stack_context take_fiber_stack();
// Gives a fiber's stack back, to be kept for reuse or unmapped.
void give_back_fiber_stack(boost::context::stack_context& stack);
// Freed stacks kept now.
std::size_t kept_fiber_stacks();

// Gives back the memory of the pages of `stack` lying wholly below `depth`, the lowest address
// still in use (a waiting fiber's stack pointer, less what the calls still to come before its
// switch take). The pages read as zeros when touched again. Nothing happens when `depth` is not
// inside the usable stack.
void release_fiber_stack_below(const boost::context::stack_context& stack, const void* depth);
// The bytes of `stack` in memory now (its touched pages not given back).
std::size_t fiber_stack_resident_bytes(const boost::context::stack_context& stack);

// Tells the stack-overflow report which stack runs on this thread from now on (nullptr: none).
// The first call on a thread gives it a stack for signal handlers, so that the report can run
// when a fiber's own stack is used up.
void note_running_fiber_stack(const boost::context::stack_context* stack);

}  // namespace palvar::host
