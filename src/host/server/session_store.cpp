/*
 * Keeps signed-in browser sessions in one SQLite table keyed by the SHA-256 digest of each token.
 * The constructor runs first: it creates the file with owner-only permissions, calls
 * route_sqlite_memory, opens the database in WAL mode and creates the table when missing. load,
 * save, touch and remove each hold the one mutex for their whole statement, so calls from any
 * thread take turns on the single connection.
 */
#include "host/server/session_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "host/halcor/data/sqlite_memory.hpp"

namespace palvar::host {

namespace {

constexpr std::filesystem::perms OWNER_ONLY = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates the file readable by its owner only before SQLite opens it; SQLite gives its journal
// files the permissions of the database file.
void create_private_file(const std::filesystem::path& file) {
    if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path());
    // O_CREAT without O_TRUNC keeps an existing file's sessions; the 0600 mode only applies when
    // the file is new, which is why permissions are replaced afterwards as well.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw core::RuntimeError("Cannot create the session file " + file.string());
    ::close(fd);
    std::filesystem::permissions(file, OWNER_ONLY, std::filesystem::perm_options::replace);
}

}  // namespace

std::string token_hash(std::string_view token) {
    // sodium_init answers 1, not below zero, when it has already run, so calling it for every hash
    // is harmless.
    if (sodium_init() < 0) throw core::RuntimeError("libsodium could not be initialised");
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    return core::to_hex(digest, sizeof digest);
}

SessionStore::SessionStore(std::filesystem::path file) : file_(std::move(file)) {
    try {
        create_private_file(file_);
        halcor::data::route_sqlite_memory();
        // The last argument is SQLiteCpp's busy timeout in milliseconds: a locked database is
        // retried for up to 2 seconds before the call throws.
        db_ = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        db_->exec("PRAGMA journal_mode=WAL");
        // With WAL, NORMAL skips the sync on each commit; a power loss may drop the latest commits
        // but leaves the file consistent.
        db_->exec("PRAGMA synchronous=NORMAL");
        db_->exec(
            "CREATE TABLE IF NOT EXISTS http_sessions ("
            " token_hash TEXT PRIMARY KEY, username TEXT NOT NULL, user_id TEXT NOT NULL, roles TEXT NOT NULL,"
            " vs_id TEXT NOT NULL, created INTEGER NOT NULL, last_seen INTEGER NOT NULL)");
    } catch (const core::Error&) {
        // A core::Error from create_private_file passes through unchanged; only other exceptions,
        // such as filesystem or SQLite ones, are wrapped with the file's name.
        throw;
    } catch (const std::exception& error) {
        throw core::RuntimeError("Cannot open the session file " + file_.string() + ": " + error.what());
    }
}

SessionStore::~SessionStore() = default;

std::vector<StoredSession> SessionStore::load() {
    std::lock_guard lock(mutex_);
    std::vector<StoredSession> sessions;
    SQLite::Statement query(
        *db_, "SELECT token_hash, username, user_id, roles, vs_id, created, last_seen FROM http_sessions");
    while (query.executeStep()) {
        StoredSession session;
        session.token_hash = query.getColumn(0).getString();
        session.username = query.getColumn(1).getString();
        // user_id and roles are stored as JSON text and parsed back here.
        session.user_id = core::from_json(query.getColumn(2).getString());
        session.roles = core::from_json(query.getColumn(3).getString());
        session.vs_id = query.getColumn(4).getString();
        session.created = query.getColumn(5).getInt64();
        session.last_seen = query.getColumn(6).getInt64();
        // Roles that do not parse to a list become an empty list, so callers can always iterate
        // them.
        if (!session.roles.is_list()) session.roles = core::Value::list();
        sessions.push_back(std::move(session));
    }
    return sessions;
}

void SessionStore::save(const StoredSession& session) {
    std::lock_guard lock(mutex_);
    // OR REPLACE: saving a digest that is already stored overwrites that whole row.
    SQLite::Statement insert(*db_,
                             "INSERT OR REPLACE INTO http_sessions"
                             " (token_hash, username, user_id, roles, vs_id, created, last_seen)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, session.token_hash);
    insert.bind(2, session.username);
    insert.bind(3, core::to_json(session.user_id));
    insert.bind(4, core::to_json(session.roles));
    insert.bind(5, session.vs_id);
    insert.bind(6, session.created);
    insert.bind(7, session.last_seen);
    insert.exec();
}

void SessionStore::touch(const std::string& token_hash, std::int64_t last_seen) {
    std::lock_guard lock(mutex_);
    // MAX keeps the later time: with 1000 stored, touch(990) leaves 1000 and touch(1010) gives
    // 1010. An unknown digest matches no row and raises no error.
    SQLite::Statement update(*db_, "UPDATE http_sessions SET last_seen = MAX(last_seen, ?) WHERE token_hash = ?");
    update.bind(1, last_seen);
    update.bind(2, token_hash);
    update.exec();
}

void SessionStore::remove(const std::string& token_hash) {
    std::lock_guard lock(mutex_);
    SQLite::Statement erase(*db_, "DELETE FROM http_sessions WHERE token_hash = ?");
    erase.bind(1, token_hash);
    erase.exec();
}

}  // namespace palvar::host
