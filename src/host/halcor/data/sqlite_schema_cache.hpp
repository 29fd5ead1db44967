#pragma once
// SqliteSchemaCache: the schema cache of one run (the terminal) or of one browser connection. It
// holds that run's connection to the app's SQLite database and the transaction that data steps
// on "$" models join. What does not belong to one run (the app folder, the database file, the
// schema files) is its SchemaStore's, which every cache of the same app and database file shares.
//
// Database: one SQLite file per app (by default <app folder>/data/app.db). It is opened on first
// use, and each table is created from its schema the first time a data step touches it ("CREATE
// TABLE IF NOT EXISTS"; columns that the schema gained later are added, also when the schema file
// changes while the connection is open). Column types: int and bool are INTEGER, float is REAL,
// everything else TEXT; required fields are NOT NULL, unique fields UNIQUE, an int primary key is
// the row id. Defaults are applied by the data steps, not by SQL.
//
// Transactions: while a run is in transaction mode, the first data step on a "$alias" model opens
// a transaction on the app database (begin_transaction); later "$" steps join it, under their own
// aliases. commit_transaction(alias) / rollback_transaction(alias) end it when `alias` is one that
// joined; any other alias is logged and ignored. clear() and the destructor roll back a
// transaction still open, then close the connection. Connections and transactions are never
// shared: one run's transaction holds none of another run's statements.
//
// Threads: the cache guards itself with one mutex (lock()); the data steps hold it for a whole
// statement or transaction step. The session is the framework's shared session dict; reads and
// writes of it go through session_guard() when the owner supplied one. A SchemaStore is used by
// many caches on any threads at once and guards itself.
//
// Closing: close() marks the cache as closed for good, from any thread, without the mutex and
// without touching the database, so an event loop may call it while a data step holds the cache.
// A closed cache opens no database again: every later data step throws core::RuntimeError, so a
// run that began before never goes on outside its transaction. A statement waiting for another
// connection's write lock gives up at once when the cache closes (its busy wait looks at the
// flag), so the data step ends and the mutex is free soon after. The rollback of the open
// transaction and the closing of the connection are clear()'s work, for a worker thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor::data {

// The database path of a private, empty database in memory that ends with its connection.
inline constexpr std::string_view IN_MEMORY_DATABASE = ":memory:";

// Loads a schema file by its schema path ("@.schemas.users"); none or an empty dict: not found.
using LoadSchema = std::function<core::Value(const std::string& schema_path)>;

struct CacheOptions {
    // The app folder: schema paths resolve inside it.
    std::filesystem::path app_dir;
    // The database file; empty: <app_dir>/data/app.db; IN_MEMORY_DATABASE: an empty one in memory.
    std::filesystem::path database_path = {};
    // Loads a schema file (see SchemaStore); empty: read the file that schema_file() finds. The
    // framework passes its loader here.
    LoadSchema load_schema = {};
    // Answers a guard (any lock object) held while the session dict is read or changed.
    std::function<std::shared_ptr<void>()> session_guard = {};
    // How long a statement waits for another connection's write lock.
    int busy_timeout_ms = 5000;
};

// What the schema caches of one app and one database file share: the app folder, the database
// file and the schema files. A page load's cache takes the process's store of its app (shared());
// a cache made from CacheOptions has a store of its own.
//
// Schema files: with a load_schema function each lookup asks it, and it answers the file as it
// is now (the framework's Loader keeps parsed files and notices a changed one by its time and
// size), so a changed schema reaches every cache; without one, each file is read once and kept.
//
// Threads: any number of caches on any threads use one store at once; it guards itself.
class SchemaStore {
  public:
    explicit SchemaStore(const CacheOptions& options);

    // The store of `app_dir` and `database_path` whose schema files come from `source` (the
    // framework's schema loader; it identifies the store together with the two paths and is kept
    // alive by it) through `load_schema`. Made on the first call; later calls answer the same
    // store while any cache still holds it. A different database file (or app, or source) has a
    // store of its own. `load_schema` is used only when the store is made.
    static std::shared_ptr<SchemaStore> shared(std::shared_ptr<const void> source, const std::filesystem::path& app_dir,
                                               const std::filesystem::path& database_path,
                                               const std::function<LoadSchema()>& load_schema);

    // The schema file of `schema_path` (see the class comment). core::ValueError when there is
    // none or it is empty.
    core::Value schema(const std::string& schema_path);

    const std::filesystem::path& app_dir() const { return app_dir_; }
    // The database file (the default one filled in).
    const std::filesystem::path& database_path() const { return database_path_; }
    // The name the database's committed writes are reported under (write_reports.hpp).
    const std::string& write_key() const { return write_key_; }
    int busy_timeout_ms() const { return busy_timeout_ms_; }

  private:
    std::shared_ptr<const void> source_;
    std::filesystem::path app_dir_;
    std::filesystem::path database_path_;
    std::string write_key_;
    LoadSchema load_schema_;
    int busy_timeout_ms_ = 5000;
    std::mutex mutex_;
    std::map<std::string, core::Value, std::less<>> schemas_;  // read once (no load_schema only)
};

// A model reference resolved against its schema file.
struct Model {
    ModelRef ref;
    core::Value schema;  // the whole schema file (a dict of tables)
    TableSchema table;
};

class SqliteSchemaCache : public halcor::SchemaCache {
  public:
    // A cache with a store of its own, made from `options`.
    SqliteSchemaCache(core::Value session, core::Logger& logger, const CacheOptions& options);
    // A cache of one run over a shared store; `session_guard` as CacheOptions::session_guard.
    SqliteSchemaCache(std::shared_ptr<SchemaStore> store, core::Value session, core::Logger& logger,
                      std::function<std::shared_ptr<void>()> session_guard = {});
    ~SqliteSchemaCache() override;
    SqliteSchemaCache(const SqliteSchemaCache&) = delete;
    SqliteSchemaCache& operator=(const SqliteSchemaCache&) = delete;

    // halcor::SchemaCache
    void commit_transaction(const std::string& alias) override;
    void rollback_transaction(const std::string& alias) override;

    // Rolls back an open transaction and closes the connection.
    void clear();
    // Closes the cache for good (see the header comment); no database work, no mutex.
    void close() noexcept { closed_.store(true); }
    bool closed() const noexcept { return closed_.load(); }

    // The schema file of `schema_path`, from the store.
    core::Value schema(const std::string& schema_path) { return store_->schema(schema_path); }
    // Parses `reference`, loads its schema and finds its table. core::ValueError when any fails.
    Model model(const core::Value& reference);

    // The app database with the model's table in place; opens the connection on first use.
    SQLite::Database& database(const Model& model);
    // Opens the transaction under `alias` on the app database, or joins the open one.
    void begin_transaction(const std::string& alias, const Model& model);
    // True while a transaction is open.
    bool in_transaction() const;
    // The number of open database connections (0 or 1).
    std::size_t open_connections() const;
    // Rows of `table` changed: reported to the database's write listeners (write_reports.hpp)
    // at once, or when the open transaction commits (nothing when it rolls back).
    void note_write(const std::string& table);

    // Holds the cache's mutex.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }
    // The session guard of the owner, or an empty pointer.
    std::shared_ptr<void> session_guard() const;
    const core::Value& session() const { return session_; }
    core::Logger& logger() const { return logger_; }
    const std::filesystem::path& database_path() const { return store_->database_path(); }
    const std::filesystem::path& app_dir() const { return store_->app_dir(); }
    const std::shared_ptr<SchemaStore>& store() const { return store_; }

  private:
    SQLite::Database& open();
    // SQLite's busy handler: waits for another connection's lock in short sleeps, up to the busy
    // timeout, and gives up as soon as the cache is closed.
    static int busy_wait(void* cache, int attempt);
    void ensure_table(SQLite::Database& db, const TableSchema& table);
    void end_transaction(const std::string& alias, bool commit);

    std::shared_ptr<SchemaStore> store_;
    core::Value session_;
    core::Logger& logger_;
    std::function<std::shared_ptr<void>()> session_guard_;

    std::atomic<bool> closed_{false};
    // When the current busy wait began (its first attempt).
    std::chrono::steady_clock::time_point busy_since_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    // The tables this connection has checked, each with the columns it was checked for.
    std::set<std::string> ready_tables_;
    bool in_transaction_ = false;
    std::set<std::string> aliases_;  // the aliases that joined the open transaction
    std::set<std::string> written_;  // the tables the open transaction changed
};

}  // namespace halcor::data
