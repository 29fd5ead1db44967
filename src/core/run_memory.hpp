#pragma once
// RunMemory: the memory of one run of a page, bounded where it is allocated.
//
// A page run from the browser's terminal runs inside the server, on a thread of its own. While a
// RunMemoryScope is installed on that thread, every allocation the thread makes through operator
// new (our code, the standard library, yaml-cpp, Boost.JSON, fmt) or through SQLite (see
// run_sqlite_*) comes from an allocator arena of the run's own, and is counted against the run's
// limit before it is made: one that would pass the limit is refused. The arena is a jemalloc
// arena whose memory lies in a slice of address space reserved for runs, so a block is given back
// to its own run's count wherever and whenever it is freed (on the loop that sent a run's output,
// after the run's end): frees of other memory on the run's thread never make room for it. What a
// run holds at any time is thus at most its limit, plus the arena's slack (pages partly used, its
// own metadata). Other threads allocate from the ordinary heap, at the cost of one thread-local
// read per allocation and one comparison per free.
//
// A refusal throws RunOutOfMemory (not a std::exception: no step's error handler takes it; it ends
// the run's walk, and the run's owner turns it into its reply) and marks the run as refused, so
// that the run's next check ends it even where something caught the throw (a stream sets its bad
// bit). SQLite is answered null instead (it reports "out of memory"). Work that cannot fail must
// not meet a throw: while an exception unwinds the stack (destructors) and inside a RunMemoryGrace
// (logging, the run's end), an allocation past the limit is served from the ordinary heap instead,
// up to GRACE_BYTES a run, and the run is still marked as refused. nothrow new answers null.
//
// Memory the C library allocates for itself (an exception being thrown, a directory stream, a
// regex's match data) comes from the ordinary heap: each such block is small and short-lived.

#include <cstddef>
#include <cstdint>

namespace core {

// The run reached its memory limit (`limit_bytes`).
struct RunOutOfMemory {
    std::size_t limit_bytes = 0;
};

// What work that cannot fail may take past a run's limit, from the ordinary heap.
inline constexpr std::size_t GRACE_BYTES = 16 * 1024 * 1024;
// Runs whose memory is leased at once, in one process.
inline constexpr std::size_t RUN_MEMORY_SLOTS = 32;
// The largest limit a run may have (its arena's address space is a few times larger).
inline constexpr std::size_t MAX_RUN_MEMORY_LIMIT = std::size_t{2} << 30;

namespace run_memory_detail {
struct Slot;
// What the current thread allocates for: the slot of its run (null: the ordinary heap), and what
// it took past its limit under grace.
struct ThreadMemory {
    Slot* slot = nullptr;
    unsigned grace = 0;
    std::size_t graced = 0;
};
inline thread_local constinit ThreadMemory thread_memory{};
}  // namespace run_memory_detail

// One run's memory: a lease of one slot of the process's run memory, with its limit. Blocks still
// held when the lease ends (a run's output on its way to the browser) stay counted in the slot,
// and against the next run that leases it, until they are freed.
class RunMemory {
  public:
    // Throws core::RuntimeError when every slot is leased, or when `limit` passes
    // MAX_RUN_MEMORY_LIMIT.
    explicit RunMemory(std::size_t limit);
    ~RunMemory();
    RunMemory(const RunMemory&) = delete;
    RunMemory& operator=(const RunMemory&) = delete;

    std::size_t limit() const { return limit_; }
    // The bytes the run's blocks hold now.
    std::size_t used() const;
    // Whether an allocation was refused (or served past the limit under grace).
    bool refused() const;

    // Fault injection for the tests that drive each allocation of a run to a refusal: the
    // `nth` allocation from now on (1: the next one) is refused as if it passed the limit.
    void refuse_allocation(std::size_t nth);

  private:
    friend class RunMemoryScope;
    run_memory_detail::Slot* slot_;
    std::size_t limit_;
};

// Installs `memory` as the current thread's for the scope's life (the one before comes back).
class RunMemoryScope {
  public:
    explicit RunMemoryScope(RunMemory& memory);
    ~RunMemoryScope();
    RunMemoryScope(const RunMemoryScope&) = delete;
    RunMemoryScope& operator=(const RunMemoryScope&) = delete;

  private:
    run_memory_detail::ThreadMemory previous_;
};

// Within it, an allocation of a run's thread that would pass the limit is served from the ordinary
// heap (up to GRACE_BYTES) rather than refused: for work that cannot fail.
class RunMemoryGrace {
  public:
    RunMemoryGrace() { ++run_memory_detail::thread_memory.grace; }
    ~RunMemoryGrace() { --run_memory_detail::thread_memory.grace; }
    RunMemoryGrace(const RunMemoryGrace&) = delete;
    RunMemoryGrace& operator=(const RunMemoryGrace&) = delete;
};

// Whether the current thread allocates for a run.
inline bool allocating_for_run() { return run_memory_detail::thread_memory.slot != nullptr; }

// SQLite's allocator (host/halcor/data/sqlite_memory installs them): on a run's thread from the
// run's memory, null when refused; elsewhere the ordinary heap. Any thread may free or resize any
// block.
void* run_sqlite_malloc(int bytes) noexcept;
void run_sqlite_free(void* block) noexcept;
void* run_sqlite_realloc(void* block, int bytes) noexcept;
int run_sqlite_size(void* block) noexcept;

}  // namespace core
