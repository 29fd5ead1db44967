#include "host/halcor/data/sqlite_memory.hpp"

#include <sqlite3.h>

#include "core/run_budget.hpp"
#include "core/run_memory.hpp"

namespace halcor::data {

namespace {

// SQLite's allocator methods, over the run memory.
void* sqlite_malloc(int bytes) { return core::run_sqlite_malloc(bytes); }
void sqlite_free(void* block) { core::run_sqlite_free(block); }
void* sqlite_realloc(void* block, int bytes) { return core::run_sqlite_realloc(block, bytes); }
int sqlite_size(void* block) { return core::run_sqlite_size(block); }
// A block is what SQLite asks for, rounded up to 8 bytes as its own allocator rounds it.
int sqlite_roundup(int bytes) { return (bytes + 7) & ~7; }
int sqlite_init(void*) { return SQLITE_OK; }
void sqlite_shutdown(void*) {}

bool route() {
    static const sqlite3_mem_methods methods{&sqlite_malloc,  &sqlite_free, &sqlite_realloc,  &sqlite_size,
                                             &sqlite_roundup, &sqlite_init, &sqlite_shutdown, nullptr};
    const bool routed = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
    sqlite3_soft_heap_limit64(static_cast<sqlite3_int64>(SQLITE_SOFT_HEAP_BYTES));
    return routed;
}

int end_with_run(void*) {
    const core::RunBudget* budget = core::current_run_budget();
    return budget != nullptr && budget->should_end() ? 1 : 0;
}

}  // namespace

bool route_sqlite_memory() {
    static const bool routed = route();
    return routed;
}

void end_statements_with_their_run(sqlite3* db) {
    // SQLite's machine runs a thousand steps in a few microseconds.
    constexpr int STEPS_BETWEEN_CHECKS = 1000;
    sqlite3_progress_handler(db, STEPS_BETWEEN_CHECKS, &end_with_run, nullptr);
}

}  // namespace halcor::data
