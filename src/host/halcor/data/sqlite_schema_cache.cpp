/*
 * Shares parsed schema files between caches and keeps one lazily opened SQLite connection per
 * cache, creating each model's table and adding columns the schema gained. SchemaStore owns the
 * app folder, database file, write-report key and optional schema loader; SqliteSchemaCache
 * borrows a store and adds the connection, its busy wait and a single transaction. Every alias
 * that begins a transaction joins the same open one, and any of them can commit or roll it back.
 * Tables written outside a transaction are reported at once; inside one, only on commit.
 */
#include "host/halcor/data/sqlite_schema_cache.hpp"

#include <utility>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/data/sqlite_memory.hpp"
#include "host/halcor/data/write_reports.hpp"

namespace halcor::data {

namespace {

// Bools are stored as INTEGER, floats as REAL, and every other type (str, email, the date types,
// json) as TEXT.
std::string column_type(const FieldDef& field) {
    switch (field.type) {
        case FieldType::Int:
        case FieldType::Bool:
            return "INTEGER";
        case FieldType::Float:
            return "REAL";
        default:
            return "TEXT";
    }
}

// Without constraints the column suits ALTER TABLE ADD COLUMN. An auto-id key gets no NOT NULL
// because the database fills it, and a primary key gets no UNIQUE, which it already implies; e.g.
// email {required, unique} gives "email" TEXT NOT NULL UNIQUE with the name in double quotes.
std::string column_sql(const FieldDef& field, bool with_constraints) {
    std::string sql = quote_identifier(field.name) + " " + column_type(field);
    if (!with_constraints) return sql;
    if (field.primary_key) sql += " PRIMARY KEY";
    if (field.required && !field.auto_id()) sql += " NOT NULL";
    if (field.unique && !field.primary_key) sql += " UNIQUE";
    return sql;
}

// An empty database path means <app_dir>/data/app.db.
std::filesystem::path database_file(const std::filesystem::path& app_dir, const std::filesystem::path& database_path) {
    return database_path.empty() ? app_dir / "data" / "app.db" : database_path;
}

// The signature a table is checked for: its name and its columns, so that a schema that gained
// a column is checked again.
std::string table_signature(const TableSchema& table) {
    // The '\0' separator keeps names from running together ("ab"+"c" differs from "a"+"bc"); types
    // are not part of it, so a changed type alone is not checked again.
    std::string signature = table.name;
    for (const auto& field : table.fields) {
        signature += '\0';
        signature += field.name;
    }
    return signature;
}

// The shared stores, by source, app folder and database file. Weak: a store ends with its last
// cache, and its entry is swept when the next store is made.
struct StoreKey {
    // Compared by address only; the store keeps the source itself alive, so the address cannot be
    // reused by another object while the entry's store lives.
    const void* source;
    std::string app_dir;
    std::string database_path;
    auto operator<=>(const StoreKey&) const = default;
};

// Guards shared_stores(); every find, sweep and insert happens under it.
std::mutex stores_mutex;
std::map<StoreKey, std::weak_ptr<SchemaStore>>& shared_stores() {
    static std::map<StoreKey, std::weak_ptr<SchemaStore>> stores;
    return stores;
}

}  // namespace

SchemaStore::SchemaStore(const CacheOptions& options)
    : app_dir_(options.app_dir),
      database_path_(database_file(options.app_dir, options.database_path)),
      write_key_(write_report_key(database_path_)),
      load_schema_(options.load_schema),
      busy_timeout_ms_(options.busy_timeout_ms) {}

// Paths are normalized lexically first, so "app/./x" and "app/x" share a store. load_schema is
// called only when a new store is made; a live store found under the key is returned as it is.
std::shared_ptr<SchemaStore> SchemaStore::shared(std::shared_ptr<const void> source,
                                                 const std::filesystem::path& app_dir,
                                                 const std::filesystem::path& database_path,
                                                 const std::function<LoadSchema()>& load_schema) {
    const std::filesystem::path database = database_file(app_dir, database_path).lexically_normal();
    StoreKey key{source.get(), app_dir.lexically_normal().string(), database.string()};
    std::lock_guard guard(stores_mutex);
    auto& stores = shared_stores();
    if (auto it = stores.find(key); it != stores.end()) {
        if (auto store = it->second.lock()) return store;
    }
    std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
    auto store = std::make_shared<SchemaStore>(
        CacheOptions{.app_dir = app_dir, .database_path = database, .load_schema = load_schema()});
    // Held so that source.get() in the key stays the address of a live object.
    store->source_ = std::move(source);
    stores[std::move(key)] = store;
    return store;
}

// With a loader, each call goes to the loader and nothing is cached. Otherwise a file is read once
// and kept; a result that is not a non-empty dict is not kept, so it is read again on the next
// call and throws each time.
core::Value SchemaStore::schema(const std::string& schema_path) {
    core::Value loaded;
    if (load_schema_) {
        loaded = load_schema_(schema_path);
    } else {
        std::lock_guard guard(mutex_);
        if (auto it = schemas_.find(schema_path); it != schemas_.end()) return it->second;
        loaded = core::load_yaml_file(schema_file(app_dir_, schema_path).string());
        if (loaded.is_dict() && !loaded.as_dict().empty()) schemas_.emplace(schema_path, loaded);
    }
    if (!loaded.is_dict() || loaded.as_dict().empty())
        throw core::ValueError("Schema not found: '" + schema_path + "'");
    return loaded;
}

// This cache gets a store of its own, shared with no other cache.
SqliteSchemaCache::SqliteSchemaCache(core::Value session, core::Logger& logger, const CacheOptions& options)
    : SqliteSchemaCache(std::make_shared<SchemaStore>(options), std::move(session), logger, options.session_guard) {}

SqliteSchemaCache::SqliteSchemaCache(std::shared_ptr<SchemaStore> store, core::Value session, core::Logger& logger,
                                     std::function<std::shared_ptr<void>()> session_guard)
    : store_(std::move(store)),
      session_(std::move(session)),
      logger_(logger),
      session_guard_(std::move(session_guard)) {}

// A destructor must not throw, so a failed rollback or close is only logged.
SqliteSchemaCache::~SqliteSchemaCache() {
    try {
        clear();
    } catch (const std::exception& e) {
        logger_.error("[SchemaCache] Closing the database failed: %s", e.what());
    }
}

std::shared_ptr<void> SqliteSchemaCache::session_guard() const { return session_guard_ ? session_guard_() : nullptr; }

Model SqliteSchemaCache::model(const core::Value& reference) {
    Model m;
    m.ref = parse_model_ref(reference);
    m.schema = schema(m.ref.schema_path);
    m.table = table_schema(m.schema, m.ref.table);
    return m;
}

// Opens on first use only. route_sqlite_memory() must run before SQLite opens its first database,
// which is why it comes right before the connection is made; the in-memory database needs no
// folder.
SQLite::Database& SqliteSchemaCache::open() {
    if (closed()) throw core::RuntimeError("The database of this connection was closed");
    if (db_) return *db_;
    const std::filesystem::path& path = database_path();
    if (path != IN_MEMORY_DATABASE) std::filesystem::create_directories(path.parent_path());
    route_sqlite_memory();
    db_ = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite calls busy_wait with this cache whenever a lock it needs is held elsewhere.
    sqlite3_busy_handler(db_->getHandle(), &SqliteSchemaCache::busy_wait, this);
    end_statements_with_their_run(db_->getHandle());
    logger_.debug("[SchemaCache] Opened database %s", path.filename().string());
    return *db_;
}

// Answering 0 makes SQLite give up with "busy", answering 1 retries. The clock starts at attempt
// 0; sleeps grow from 1 ms to 10 ms over the first ten attempts, then stay at 10 ms until
// busy_timeout_ms has passed since that start.
int SqliteSchemaCache::busy_wait(void* cache, int attempt) {
    auto& self = *static_cast<SqliteSchemaCache*>(cache);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 0) self.busy_since_ = now;
    if (self.closed()) return 0;
    if (now - self.busy_since_ >= std::chrono::milliseconds(self.store_->busy_timeout_ms())) return 0;
    // Short sleeps first, as SQLite's own handler does, so a lock held briefly costs little.
    sqlite3_sleep(attempt < 10 ? 1 + attempt : 10);
    return 1;
}

// ready_tables_ remembers signatures already checked, so each signature costs these statements
// once per connection until it is cleared. SQLite's ADD COLUMN refuses PRIMARY KEY and UNIQUE
// columns, so added columns carry no constraints.
void SqliteSchemaCache::ensure_table(SQLite::Database& db, const TableSchema& table) {
    std::string signature = table_signature(table);
    if (ready_tables_.count(signature) != 0) return;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(table.name) + " (";
    for (std::size_t i = 0; i < table.fields.size(); ++i) {
        if (i != 0) sql += ", ";
        sql += column_sql(table.fields[i], true);
    }
    sql += ")";
    db.exec(sql);

    // Columns the schema gained after the table was created.
    std::set<std::string> existing;
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
    info.bind(1, table.name);
    while (info.executeStep()) existing.insert(info.getColumn(0).getString());
    for (const auto& field : table.fields) {
        if (existing.count(field.name) != 0) continue;
        try {
            db.exec("ALTER TABLE " + quote_identifier(table.name) + " ADD COLUMN " + column_sql(field, false));
        } catch (const SQLite::Exception&) {
            // Another connection may have added it since the look above: then it is there.
            SQLite::Statement again(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
            again.bind(1, table.name);
            again.bind(2, field.name);
            // Rethrows the ALTER failure when the column is still missing.
            if (!again.executeStep()) throw;
            continue;
        }
        logger_.info("[SchemaCache] Added column %s.%s", table.name, field.name);
    }
    // Recorded only after every column is present; a throw above leaves the table to be checked
    // again.
    ready_tables_.insert(std::move(signature));
}

SQLite::Database& SqliteSchemaCache::database(const Model& model) {
    auto guard = lock();
    auto& db = open();
    ensure_table(db, model.table);
    return db;
}

// begin_transaction takes lock() and then calls database(), which takes it again. BEGIN IMMEDIATE
// takes the write lock at once, so waiting on other writers happens here through busy_wait, not at
// the first write.
void SqliteSchemaCache::begin_transaction(const std::string& alias, const Model& model) {
    auto guard = lock();
    if (closed()) throw core::RuntimeError("The database of this connection was closed");
    auto& db = database(model);
    if (!in_transaction_) {
        db.exec("BEGIN IMMEDIATE");
        in_transaction_ = true;
        logger_.info("[SchemaCache] Transaction opened for $%s", alias);
    } else if (aliases_.count(alias) == 0) {
        logger_.debug("[SchemaCache] $%s joins the open transaction", alias);
    }
    aliases_.insert(alias);
}

bool SqliteSchemaCache::in_transaction() const {
    auto guard = lock();
    return in_transaction_;
}

std::size_t SqliteSchemaCache::open_connections() const {
    auto guard = lock();
    return db_ ? 1 : 0;
}

// Inside a transaction the table is only collected; rollback drops it, commit reports it.
void SqliteSchemaCache::note_write(const std::string& table) {
    auto guard = lock();
    if (in_transaction_) {
        written_.insert(table);
        return;
    }
    report_writes(store_->write_key(), {table});
}

// An alias that never joined is only warned about; any alias that did ends the transaction for all
// of them.
void SqliteSchemaCache::end_transaction(const std::string& alias, bool commit) {
    auto guard = lock();
    if (!in_transaction_ || aliases_.count(alias) == 0) {
        logger_.warning("[SchemaCache] No open transaction for $%s", alias);
        return;
    }
    // Whatever happens to the statement, the transaction is over afterwards: a failed COMMIT is
    // rolled back so that the connection does not stay inside it.
    in_transaction_ = false;
    aliases_.clear();
    const std::set<std::string> written = std::exchange(written_, {});
    if (commit) {
        try {
            db_->exec("COMMIT");
        } catch (const std::exception&) {
            // Autocommit off means SQLite is still inside the transaction after the failed COMMIT.
            if (sqlite3_get_autocommit(db_->getHandle()) == 0) db_->exec("ROLLBACK");
            // Tables created inside the rolled-back transaction may be gone, so each table is
            // checked again on its next use.
            ready_tables_.clear();
            throw;
        }
        logger_.info("[SchemaCache] Transaction committed for $%s", alias);
        report_writes(store_->write_key(), written);
    } else {
        db_->exec("ROLLBACK");
        // Tables created inside the transaction are gone again.
        ready_tables_.clear();
        logger_.info("[SchemaCache] Transaction rolled back for $%s", alias);
    }
}

void SqliteSchemaCache::commit_transaction(const std::string& alias) { end_transaction(alias, true); }

void SqliteSchemaCache::rollback_transaction(const std::string& alias) { end_transaction(alias, false); }

// Rolls back an open transaction, then drops the connection and the checked-table memo; a later
// open() starts a fresh connection unless closed().
void SqliteSchemaCache::clear() {
    auto guard = lock();
    if (db_ && in_transaction_) {
        logger_.warning("[SchemaCache] Rolling back an unfinished transaction");
        in_transaction_ = false;
        aliases_.clear();
        written_.clear();
        try {
            db_->exec("ROLLBACK");
        } catch (const std::exception& e) {
            // Closing the connection discards the transaction all the same.
            logger_.error("[SchemaCache] Rollback failed: %s", e.what());
        }
    }
    if (db_) logger_.debug("[SchemaCache] Closed database %s", database_path().filename().string());
    db_.reset();
    ready_tables_.clear();
}

}  // namespace halcor::data
