#pragma once
// SQLite inside page runs: its memory and its long statements.
//
// SQLite allocates through its own allocator, not operator new. route_sqlite_memory() gives it the
// run memory's (core/run_memory.hpp): on a page run's thread what a database holds (an in-memory
// database's pages, a statement's sorter) counts against the run's limit, and past it SQLite
// answers "out of memory" and the run ends at its next check; elsewhere SQLite allocates from the
// ordinary heap as before. end_statements_with_their_run() makes a statement on a run's thread
// end (SQLite's "interrupted") once the run is to end, however long it would take.

struct sqlite3;

namespace halcor::data {

// Routes SQLite's allocations as above. It must come before SQLite's first use in the process
// (every opening of a database here calls it first); false when SQLite had started already, and
// its memory is then not counted. Safe from any thread; the first call decides.
bool route_sqlite_memory();

// Statements of `db` check, every thousand steps of SQLite's machine, whether the page run their
// thread works for (if any) is to end: stopped, past its time, or an allocation refused.
void end_statements_with_their_run(sqlite3* db);

}  // namespace halcor::data
