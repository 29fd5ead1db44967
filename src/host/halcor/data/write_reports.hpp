#pragma once
// Write reports: who hears that the rows of a table changed for good.
//
// Every write of the data layer (a data step, a form's insert, a model command, a page-file run
// on the app's database) reports the table it changed once the change is committed: at once
// outside a transaction, at the commit inside one (a rolled-back transaction reports nothing).
// A listener registered for a database file hears of every committed write to that file, from
// whatever schema cache or framework instance made it. The bridge's read cache listens, so that a
// stored read of a table never outlives a change of its rows.
//
// Databases are told apart by their file, its path made absolute with symbolic links resolved; a
// database in memory has no listeners. Listeners are called on the thread that committed the
// write, under the registry's lock: they must be short and must not register or report
// themselves. Once the handle of a listener is dropped it is never called again.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace halcor::data {

// Hears the name of a table whose rows changed.
using WriteListener = std::function<void(const std::string& table)>;

// The name under which a database file's writes are reported ("" for a database in memory).
std::string write_report_key(const std::filesystem::path& database);

// Calls `listener` for every committed write to `database` until the returned handle is dropped.
[[nodiscard]] std::shared_ptr<void> listen_to_writes(const std::filesystem::path& database, WriteListener listener);

// Reports committed writes of `tables` to the listeners of the database `key` (write_report_key).
void report_writes(const std::string& key, const std::set<std::string>& tables);

}  // namespace halcor::data
