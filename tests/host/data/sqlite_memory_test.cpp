// SQLite inside page runs: what a database holds on a run's thread counts against the run, past
// its limit SQLite answers "out of memory" and the run ends at its next check, and a statement
// ends once its run is to end, however long it would take.

#include "host/halcor/data/sqlite_memory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/run_budget.hpp"

namespace halcor::data {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// A database in memory, its statements watched for the end of their run.
std::optional<SQLite::Database> memory_database() {
    // The first use of SQLite in this program: its memory is routed from the start.
    EXPECT_TRUE(route_sqlite_memory());
    std::optional<SQLite::Database> db(std::in_place, ":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    end_statements_with_their_run(db->getHandle());
    db->exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
    return db;
}

TEST(SqliteMemory, WhatADatabaseHoldsCountsAgainstItsRunUpToTheLimit) {
    core::RunBudget budget(8 * MIB);
    const core::RunBudgetScope scope(budget);
    const std::size_t before = budget.used();
    std::optional<SQLite::Database> db = memory_database();
    {
        SQLite::Statement insert(*db, "INSERT INTO notes (text) VALUES (?)");
        const std::string text(MIB / 2, 'n');
        insert.bind(1, text);
        insert.exec();
        insert.reset();
        EXPECT_GE(budget.used(), before + MIB / 2);
        EXPECT_FALSE(budget.should_end());
        // Row after row, until the run's memory is full: SQLite says so, and the run is to end.
        try {
            for (int row = 0; row < 64; ++row) {
                insert.exec();
                insert.reset();
            }
            FAIL() << "32 MB of rows were kept within 8 MB";
        } catch (const SQLite::Exception& error) {
            EXPECT_EQ(error.getErrorCode(), SQLITE_NOMEM) << error.what();
        }
    }
    EXPECT_TRUE(budget.should_end());
    EXPECT_THROW(core::check_run_stop(), core::RunOutOfMemory);
    // Closed, the database gives its memory back.
    db.reset();
    EXPECT_LT(budget.used(), before + MIB / 4);
}

TEST(SqliteMemory, AStatementEndsOnceItsRunIsToEnd) {
    const std::string count_to = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n";
    // Without a run a statement goes on as long as it takes.
    std::optional<SQLite::Database> db = memory_database();
    EXPECT_EQ(db->execAndGet(count_to + " WHERE i < 100000) SELECT count(*) FROM n").getInt(), 100000);
    // On the thread of a run past its time, counting for ever ends at SQLite's next check.
    core::RunBudget late(8 * MIB, core::RunBudget::Clock::now());
    const core::RunBudgetScope scope(late);
    try {
        db->execAndGet(count_to + ") SELECT count(*) FROM n");
        FAIL() << "an endless statement ended by itself";
    } catch (const SQLite::Exception& error) {
        EXPECT_EQ(error.getErrorCode(), SQLITE_INTERRUPT) << error.what();
    }
}

TEST(SqliteMemory, ManyHandlesThatEachReadMuchHoldLittleMoreThanTheSoftLimitTogether) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("palvar-sqlite-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "app.db").string();
    EXPECT_TRUE(route_sqlite_memory());
    {
        // About 4 MB of rows.
        SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
        db.exec("BEGIN");
        SQLite::Statement insert(db, "INSERT INTO notes (text) VALUES (?)");
        const std::string text(4000, 'n');
        for (int i = 0; i < 1000; ++i) {
            insert.bind(1, text);
            insert.exec();
            insert.reset();
        }
        db.exec("COMMIT");
    }
    // Each handle reads them all, as a connection's large read does, and keeps its handle open:
    // without the limit each would keep 2 MB of pages (120 MB in all).
    std::vector<std::unique_ptr<SQLite::Database>> handles;
    for (int i = 0; i < 60; ++i) {
        handles.push_back(std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY));
        EXPECT_EQ(handles.back()->execAndGet("SELECT sum(length(text)) FROM notes").getInt64(), 4'000'000);
    }
    EXPECT_LT(static_cast<std::size_t>(sqlite3_memory_used()), SQLITE_SOFT_HEAP_BYTES + 16 * MIB);
    handles.clear();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace halcor::data
