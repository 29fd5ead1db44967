#pragma once
// A table of notes of one size, written straight into a test server's database, for the tests
// whose replies must be large.

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <string>

#include "bridge_server/server_fixture.hpp"

namespace palvar::testing {

// `count` notes of `bytes` characters each in the app's database (made when missing).
inline void fill_notes(ServerFixture& fx, int count, int bytes) {
    std::filesystem::create_directories(fx.app.root() / "data");
    SQLite::Database db((fx.app.root() / "data" / "app.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO notes (text) SELECT printf('%." + std::to_string(bytes) + "c', 'x') FROM n");
}

}  // namespace palvar::testing
