#pragma once
// SessionStore: the signed-in browser sessions in an SQLite file, so that they outlive a restart
// of the server and an open page can reconnect without a new login.
//
// The file holds the SHA-256 digest of each session's token, never the token itself: the
// token lives only in the browser's cookie, so a copy of the file signs nobody in. The file is
// readable by its owner only (0600); its folder is made when missing. Thread-safe (one mutex):
// the event loops write logins and log-outs, the worker pool the uses of sessions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace SQLite {
class Database;
}

namespace palvar::host {

// One stored session. Times are wall-clock seconds since the epoch.
struct StoredSession {
    std::string token_hash;
    std::string username;
    core::Value user_id;
    core::Value roles;  // list of role names
    std::string vs_id;
    std::int64_t created = 0;
    std::int64_t last_seen = 0;
};

class SessionStore {
  public:
    // Opens or creates `file`. Throws core::RuntimeError naming the file when it cannot.
    explicit SessionStore(std::filesystem::path file);
    ~SessionStore();

    std::vector<StoredSession> load();
    void save(const StoredSession& session);
    // Moves the session's last use forward to `last_seen` (never back: an older write that comes
    // late changes nothing).
    void touch(const std::string& token_hash, std::int64_t last_seen);
    void remove(const std::string& token_hash);

    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::mutex mutex_;  // guards db_
    std::unique_ptr<SQLite::Database> db_;
};

// The lowercase hexadecimal SHA-256 digest of a session token.
std::string token_hash(std::string_view token);

}  // namespace palvar::host
