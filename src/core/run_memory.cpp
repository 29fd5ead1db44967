#include "core/run_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#if PALVAR_RUN_ARENAS
#include <jemalloc/jemalloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "core/errors.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace core {

namespace run_memory_detail {

#if PALVAR_RUN_ARENAS
// The address space of one slot. jemalloc keeps what a run freed for the run's next blocks and
// grows in steps, so a run at its limit has used a few times the limit of address space (never of
// memory: the pages it freed are given back to the system at once).
constexpr std::size_t SLICE_BYTES = std::size_t{8} << 30;
constexpr std::size_t REGION_BYTES = SLICE_BYTES * RUN_MEMORY_SLOTS;
static_assert(MAX_RUN_MEMORY_LIMIT * 3 < SLICE_BYTES);
#endif

// One run's memory.
struct Slot {
#if PALVAR_RUN_ARENAS
    // First: jemalloc hands each hook the address of the hooks it was given, which is the slot's.
    extent_hooks_t hooks{};
    std::byte* begin = nullptr;
    // The bytes of the slice handed to the arena so far (from the slice's start).
    std::atomic<std::size_t> handed{0};
    unsigned arena = 0;
    int flags = 0;
    bool arena_made = false;  // under the lease mutex
#endif
    bool leased = false;  // under the lease mutex
    std::atomic<std::size_t> limit{0};
    std::atomic<std::size_t> used{0};
    std::atomic<bool> refused{false};
    // Fault injection: the allocations still to be made before one is refused (-1: none is).
    std::atomic<std::int64_t> refuse_after{-1};
};

}  // namespace run_memory_detail

namespace {

using run_memory_detail::Slot;
using run_memory_detail::thread_memory;

Slot slots[RUN_MEMORY_SLOTS];
std::mutex lease_mutex;

bool over_aligned(std::size_t alignment) { return alignment > alignof(std::max_align_t); }
// No block is larger (the sizes rounded up from it stay far from overflowing).
constexpr std::size_t MAX_BLOCK_BYTES = PTRDIFF_MAX / 2;

// --- Where blocks lie --------------------------------------------------------------------
// prepare(slot) readies a slot for its lease; size_for() is what a run's block of `bytes` counts;
// run_block_memory() makes one (uncounted); slot_of() names the run of a block (null: an ordinary
// one); counted_size() is what a run's block counted; release() frees a run's block;
// ordinary_block() and free_ordinary() are the ordinary heap; usable_size() is any block's.

#if PALVAR_RUN_ARENAS
// A run's blocks come from a jemalloc arena of its slot, whose memory lies in the slot's slice of
// one region reserved for all runs: the block's address names its run.

using run_memory_detail::REGION_BYTES;
using run_memory_detail::SLICE_BYTES;

// Until the region is reserved, `region_begin` lies where no block can: an address minus it is
// never below REGION_BYTES.
std::atomic<std::uintptr_t> region_begin{UINTPTR_MAX - REGION_BYTES};

bool in_run_region(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) - region_begin.load(std::memory_order_relaxed) < REGION_BYTES;
}

Slot& slot_of_hooks(extent_hooks_t* hooks) { return *reinterpret_cast<Slot*>(hooks); }

// The arena's memory: carved from the slot's slice, never unmapped.
void* extent_alloc(extent_hooks_t* hooks, void* new_addr, std::size_t size, std::size_t alignment, bool* zero,
                   bool* commit, unsigned /*arena*/) {
    // An extent at a given address (to grow a block in place) is not offered: jemalloc moves it.
    if (new_addr != nullptr) return nullptr;
    Slot& slot = slot_of_hooks(hooks);
    std::size_t handed = slot.handed.load(std::memory_order_relaxed);
    std::size_t start = 0;
    do {
        start = (handed + alignment - 1) / alignment * alignment;
        if (start > SLICE_BYTES || size > SLICE_BYTES - start) return nullptr;
    } while (!slot.handed.compare_exchange_weak(handed, start + size, std::memory_order_relaxed));
    std::byte* extent = slot.begin + start;
    if (::mprotect(extent, size, PROT_READ | PROT_WRITE) != 0) return nullptr;
    // Pages never touched read as zeros.
    *zero = true;
    *commit = true;
    return extent;
}

// jemalloc keeps the extents it no longer needs (true: the slice is not given back) and purges them.
bool extent_dalloc(extent_hooks_t*, void*, std::size_t, bool, unsigned) { return true; }
void extent_destroy(extent_hooks_t*, void*, std::size_t, bool, unsigned) {}
// The slice is always readable and writable: committing is nothing, decommitting is not offered.
bool extent_commit(extent_hooks_t*, void*, std::size_t, std::size_t, std::size_t, unsigned) { return false; }
bool extent_decommit(extent_hooks_t*, void*, std::size_t, std::size_t, std::size_t, unsigned) { return true; }
bool extent_purge(extent_hooks_t*, void* addr, std::size_t, std::size_t offset, std::size_t length, unsigned) {
    return ::madvise(static_cast<std::byte*>(addr) + offset, length, MADV_DONTNEED) != 0;
}
// Extents of one slice are contiguous memory: any split or merge jemalloc asks for is fine.
bool extent_split(extent_hooks_t*, void*, std::size_t, std::size_t, std::size_t, bool, unsigned) { return false; }
bool extent_merge(extent_hooks_t*, void*, std::size_t, void*, std::size_t, bool, unsigned) { return false; }

void reserve_region() {
    void* region = ::mmap(nullptr, REGION_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) throw RuntimeError("Cannot reserve the address space of page runs");
    auto* begin = static_cast<std::byte*>(region);
    for (std::size_t i = 0; i < RUN_MEMORY_SLOTS; ++i) slots[i].begin = begin + i * SLICE_BYTES;
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker looks for pointers in the runs' blocks too (it reads only what is mapped).
    __lsan_register_root_region(region, REGION_BYTES);
#endif
    region_begin.store(reinterpret_cast<std::uintptr_t>(region), std::memory_order_release);
}

void make_arena(Slot& slot) {
    slot.hooks = extent_hooks_t{&extent_alloc, &extent_dalloc, &extent_destroy, &extent_commit, &extent_decommit,
                                nullptr,       &extent_purge,  &extent_split,   &extent_merge};
    extent_hooks_t* hooks = &slot.hooks;
    unsigned arena = 0;
    std::size_t size = sizeof(arena);
    if (mallctl("arenas.create", &arena, &size, &hooks, sizeof(hooks)) != 0)
        throw RuntimeError("Cannot make the memory arena of a page run");
    // Freed pages go back to the system at once: what a run holds is what it uses.
    const ssize_t at_once = 0;
    for (const char* decay : {"dirty_decay_ms", "muzzy_decay_ms"}) {
        const std::string name = "arena." + std::to_string(arena) + "." + decay;
        mallctl(name.c_str(), nullptr, nullptr, const_cast<ssize_t*>(&at_once), sizeof(at_once));
    }
    slot.arena = arena;
    slot.flags = MALLOCX_ARENA(arena) | MALLOCX_TCACHE_NONE;
    slot.arena_made = true;
}

// Under the lease mutex.
void prepare(Slot& slot) {
    if (slots[0].begin == nullptr) reserve_region();
    if (!slot.arena_made) make_arena(slot);
}

int run_flags(const Slot& slot, std::size_t alignment) {
    return slot.flags | (over_aligned(alignment) ? MALLOCX_ALIGN(alignment) : 0);
}

std::size_t size_for(const Slot& slot, std::size_t bytes, std::size_t alignment) {
    return nallocx(bytes == 0 ? 1 : bytes, run_flags(slot, alignment));
}

void* run_block_memory(const Slot& slot, std::size_t bytes, std::size_t alignment) {
    return mallocx(bytes == 0 ? 1 : bytes, run_flags(slot, alignment));
}

Slot* slot_of(const void* block) {
    if (!in_run_region(block)) return nullptr;
    return &slots[(reinterpret_cast<std::uintptr_t>(block) - region_begin.load(std::memory_order_relaxed)) /
                  SLICE_BYTES];
}

std::size_t counted_size(void* block) { return sallocx(block, 0); }

void release(void* block) { dallocx(block, MALLOCX_TCACHE_NONE); }

void* ordinary_block(std::size_t bytes, std::size_t alignment) noexcept {
    if (bytes == 0) bytes = 1;
    if (bytes > MAX_BLOCK_BYTES) return nullptr;
    if (!over_aligned(alignment)) return std::malloc(bytes);
    return std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
}

// An ordinary block of the default alignment (malloc(0) answers a block of its own).
inline void* plain_block(std::size_t bytes) noexcept { return std::malloc(bytes); }

// `bytes` is the size asked for, when the caller knows it (0: unknown).
void free_ordinary(void* block, [[maybe_unused]] std::size_t bytes, [[maybe_unused]] std::size_t alignment) noexcept {
#if PALVAR_JEMALLOC_IS_MALLOC
    // jemalloc finds a block of a known size without looking it up.
    if (bytes != 0) {
        sdallocx(block, bytes, over_aligned(alignment) ? MALLOCX_ALIGN(alignment) : 0);
        return;
    }
#endif
    std::free(block);
}

std::size_t usable_size(void* block) { return in_run_region(block) ? sallocx(block, 0) : malloc_usable_size(block); }

#else
// Where jemalloc cannot be loaded beside the sanitizer (ThreadSanitizer, whose check of a fork's
// locks cannot follow jemalloc's), every block carries a header that names its run (or none) and
// its size: the same counts, from the ordinary heap.

struct Header {
    std::uint32_t slot;    // the run's slot + 1; 0: an ordinary block
    std::uint32_t offset;  // from the allocation's start to the block
    std::size_t bytes;
};
constexpr std::size_t HEADER_BYTES = alignof(std::max_align_t);
static_assert(sizeof(Header) <= HEADER_BYTES);

Header& header_of(void* block) { return *reinterpret_cast<Header*>(static_cast<std::byte*>(block) - HEADER_BYTES); }

void prepare(Slot&) {}

std::size_t offset_for(std::size_t alignment) { return over_aligned(alignment) ? alignment : HEADER_BYTES; }

std::size_t size_for(const Slot&, std::size_t bytes, std::size_t alignment) {
    return bytes > MAX_BLOCK_BYTES ? 0 : bytes + offset_for(alignment);
}

void* with_header(std::size_t bytes, std::size_t alignment, std::uint32_t slot) noexcept {
    if (bytes > MAX_BLOCK_BYTES) return nullptr;
    const std::size_t offset = offset_for(alignment);
    void* start = over_aligned(alignment)
                      ? std::aligned_alloc(alignment, (bytes + offset + alignment - 1) / alignment * alignment)
                      : std::malloc(bytes + offset);
    if (start == nullptr) return nullptr;
    void* block = static_cast<std::byte*>(start) + offset;
    header_of(block) = Header{slot, static_cast<std::uint32_t>(offset), bytes};
    return block;
}

void* run_block_memory(const Slot& slot, std::size_t bytes, std::size_t alignment) {
    return with_header(bytes, alignment, static_cast<std::uint32_t>(&slot - slots) + 1);
}

Slot* slot_of(void* block) {
    const std::uint32_t slot = header_of(block).slot;
    return slot == 0 ? nullptr : &slots[slot - 1];
}

std::size_t counted_size(void* block) { return header_of(block).bytes + header_of(block).offset; }

void free_with_header(void* block) noexcept { std::free(static_cast<std::byte*>(block) - header_of(block).offset); }

void release(void* block) { free_with_header(block); }

void* ordinary_block(std::size_t bytes, std::size_t alignment) noexcept { return with_header(bytes, alignment, 0); }

void* plain_block(std::size_t bytes) noexcept { return with_header(bytes, 0, 0); }

void free_ordinary(void* block, std::size_t, std::size_t) noexcept { free_with_header(block); }

std::size_t usable_size(void* block) { return header_of(block).bytes; }
#endif

// --- Counting -----------------------------------------------------------------------------

// Counts `size` more bytes for the slot, unless that passes its limit (or a fault is injected).
bool take(Slot& slot, std::size_t size) {
    const std::int64_t countdown = slot.refuse_after.load(std::memory_order_relaxed);
    if (countdown >= 0) {
        slot.refuse_after.store(countdown - 1, std::memory_order_relaxed);
        if (countdown == 0) return false;
    }
    const std::size_t limit = slot.limit.load(std::memory_order_relaxed);
    std::size_t before = slot.used.load(std::memory_order_relaxed);
    do {
        if (size > limit || before > limit - size) return false;
    } while (!slot.used.compare_exchange_weak(before, before + size, std::memory_order_relaxed));
    return true;
}

void give_back(Slot& slot, std::size_t size) { slot.used.fetch_sub(size, std::memory_order_relaxed); }

// A block of the current thread's run, or null when the run's limit refuses it.
void* run_block(std::size_t bytes, std::size_t alignment) {
    Slot& slot = *thread_memory.slot;
    const std::size_t size = size_for(slot, bytes, alignment);
    if (size == 0 || !take(slot, size)) return nullptr;
    if (void* block = run_block_memory(slot, bytes, alignment)) return block;
    give_back(slot, size);
    return nullptr;
}

// Any block, of a run (counted back to it) or the ordinary heap; `bytes` as the caller asked for it
// when it knows (0: unknown).
void free_block(void* block, std::size_t bytes = 0, std::size_t alignment = 0) noexcept {
    if (block == nullptr) return;
    if (Slot* slot = slot_of(block)) [[unlikely]] {
        const std::size_t size = counted_size(block);
        release(block);
        give_back(*slot, size);
        return;
    }
    free_ordinary(block, bytes, alignment);
}

// --- operator new ---------------------------------------------------------------------------

// A run's allocation that its limit refused: served from the ordinary heap where a throw must not
// come (unwinding, grace), else RunOutOfMemory.
void* refused_block(std::size_t bytes, std::size_t alignment) {
    run_memory_detail::ThreadMemory& thread = thread_memory;
    Slot& slot = *thread.slot;
    slot.refused.store(true, std::memory_order_relaxed);
    const bool cannot_fail = thread.grace > 0 || std::uncaught_exceptions() > 0;
    if (cannot_fail && bytes <= GRACE_BYTES - thread.graced) {
        if (void* block = ordinary_block(bytes, alignment)) {
            thread.graced += bytes;
            return block;
        }
    }
    throw RunOutOfMemory{slot.limit.load(std::memory_order_relaxed)};
}

// Everything but the common case: a run's block, an over-aligned one, or an ordinary heap that
// has no room (its new handler may make some).
[[gnu::noinline]] void* new_block_slowly(std::size_t bytes, std::size_t alignment) {
    if (thread_memory.slot != nullptr) {
        if (void* block = run_block(bytes, alignment)) return block;
        return refused_block(bytes, alignment);
    }
    while (true) {
        if (void* block = ordinary_block(bytes, alignment)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// The common case in a few instructions: no run on this thread, and the ordinary heap has room.
inline void* new_block(std::size_t bytes, std::size_t alignment) {
    if (thread_memory.slot == nullptr && !over_aligned(alignment)) [[likely]] {
        if (void* block = plain_block(bytes)) [[likely]]
            return block;
    }
    return new_block_slowly(bytes, alignment);
}

void* new_block_nothrow(std::size_t bytes, std::size_t alignment) noexcept {
    if (thread_memory.slot != nullptr) [[unlikely]] {
        if (void* block = run_block(bytes, alignment)) return block;
        // The caller copes with null (the standard library then sorts in place, say).
        return nullptr;
    }
    try {
        return new_block(bytes, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// --- RunMemory ------------------------------------------------------------------------------

RunMemory::RunMemory(std::size_t limit) : slot_(nullptr), limit_(limit) {
    if (limit > MAX_RUN_MEMORY_LIMIT)
        throw RuntimeError("A page run's memory limit is at most " + std::to_string(MAX_RUN_MEMORY_LIMIT >> 20) +
                           " MiB");
    std::lock_guard lock(lease_mutex);
    for (Slot& slot : slots) {
        if (slot.leased) continue;
        prepare(slot);
        slot.leased = true;
        slot.limit.store(limit, std::memory_order_relaxed);
        slot.refused.store(false, std::memory_order_relaxed);
        slot.refuse_after.store(-1, std::memory_order_relaxed);
        slot_ = &slot;
        return;
    }
    throw RuntimeError("Too many page runs at once");
}

RunMemory::~RunMemory() {
    std::lock_guard lock(lease_mutex);
    slot_->leased = false;
}

std::size_t RunMemory::used() const { return slot_->used.load(std::memory_order_relaxed); }
bool RunMemory::refused() const { return slot_->refused.load(std::memory_order_relaxed); }

void RunMemory::refuse_allocation(std::size_t nth) {
    slot_->refuse_after.store(static_cast<std::int64_t>(nth == 0 ? 0 : nth - 1), std::memory_order_relaxed);
}

RunMemoryScope::RunMemoryScope(RunMemory& memory) : previous_(thread_memory) { thread_memory = {memory.slot_, 0, 0}; }

RunMemoryScope::~RunMemoryScope() { thread_memory = previous_; }

// --- SQLite's allocator ---------------------------------------------------------------------

void* run_sqlite_malloc(int bytes) noexcept {
    if (bytes <= 0) return nullptr;
    const auto size = static_cast<std::size_t>(bytes);
    if (thread_memory.slot == nullptr) return ordinary_block(size, 0);
    if (void* block = run_block(size, 0)) return block;
    try {
        return refused_block(size, 0);
    } catch (const RunOutOfMemory&) {
        // SQLite reports "out of memory"; the run ends at its next check.
        return nullptr;
    }
}

void run_sqlite_free(void* block) noexcept { free_block(block); }

int run_sqlite_size(void* block) noexcept {
    if (block == nullptr) return 0;
    return static_cast<int>(usable_size(block));
}

void* run_sqlite_realloc(void* block, int bytes) noexcept {
    if (block == nullptr) return run_sqlite_malloc(bytes);
    if (bytes <= 0) {
        run_sqlite_free(block);
        return nullptr;
    }
#if PALVAR_RUN_ARENAS
    if (slot_of(block) == nullptr && thread_memory.slot == nullptr)
        return std::realloc(block, static_cast<std::size_t>(bytes));
#endif
    // A run's block, or a block resized on a run's thread: a new block of the thread's memory, so
    // that the count stays exact.
    void* moved = run_sqlite_malloc(bytes);
    if (moved == nullptr) return nullptr;
    std::memcpy(
        moved, block,
        std::min<std::size_t>(static_cast<std::size_t>(run_sqlite_size(block)), static_cast<std::size_t>(bytes)));
    run_sqlite_free(block);
    return moved;
}

}  // namespace core

// --- The replaced global allocation functions -----------------------------------------------
// Every operator new and delete of the program goes through the run memory above (jemalloc's own
// C++ operators, in the Release build's static archive, are then never linked).

void* operator new(std::size_t bytes) { return core::new_block(bytes, 0); }
void* operator new[](std::size_t bytes) { return core::new_block(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return core::new_block(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return core::new_block(bytes, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return core::new_block_nothrow(bytes, 0); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return core::new_block_nothrow(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return core::new_block_nothrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return core::new_block_nothrow(bytes, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { core::free_block(block); }
void operator delete[](void* block) noexcept { core::free_block(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { core::free_block(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { core::free_block(block); }
void operator delete(void* block, std::align_val_t) noexcept { core::free_block(block); }
void operator delete[](void* block, std::align_val_t) noexcept { core::free_block(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { core::free_block(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { core::free_block(block); }
void operator delete(void* block, std::size_t bytes) noexcept { core::free_block(block, bytes, 0); }
void operator delete[](void* block, std::size_t bytes) noexcept { core::free_block(block, bytes, 0); }
void operator delete(void* block, std::size_t bytes, std::align_val_t alignment) noexcept {
    core::free_block(block, bytes, static_cast<std::size_t>(alignment));
}
void operator delete[](void* block, std::size_t bytes, std::align_val_t alignment) noexcept {
    core::free_block(block, bytes, static_cast<std::size_t>(alignment));
}
