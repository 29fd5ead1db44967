#pragma once
// SQLite inside page runs: its memory and its long statements.
//
// Every connection has a database handle of its own, whose page cache keeps what it read (2 MB at
// most): hundreds of connections that each read much would hold hundreds of megabytes. SQLite is
// given a soft limit on its memory in all: near it, a handle reuses its own cached pages rather than
// take more, so that all of them together stay near SQLITE_SOFT_HEAP_BYTES.
//
// SQLite allocates through its own allocator, not operator new. route_sqlite_memory() gives it the
// run memory's (core/run_memory.hpp): on a page run's thread what a database holds (an in-memory
// database's pages, a statement's sorter) counts against the run's limit, and past it SQLite
// answers "out of memory" and the run ends at its next check; elsewhere SQLite allocates from the
// ordinary heap as before. end_statements_with_their_run() makes a statement on a run's thread
// end (SQLite's "interrupted") once the run is to end, however long it would take.

#include <cstddef>

struct sqlite3;

namespace halcor::data {

// What SQLite's memory in all stays near (see above).
inline constexpr std::size_t SQLITE_SOFT_HEAP_BYTES = 64 * 1024 * 1024;

// Routes SQLite's allocations as above, and sets its soft limit. It must come before SQLite's
// first use in the process (every opening of a database here calls it first); false when SQLite
// had started already, and a page run's database is then not counted. Safe from any thread; the
// first call decides.
bool route_sqlite_memory();

// Statements of `db` check, every thousand steps of SQLite's machine, whether the page run their
// thread works for (if any) is to end: stopped, past its time, or an allocation refused.
void end_statements_with_their_run(sqlite3* db);

}  // namespace halcor::data
