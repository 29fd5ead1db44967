#pragma once
// CacheManager: the per-user cache of read-command results.
//
// Keys are made from the request and the user, so one user's entries never answer another's
// requests: generate_cache_key() writes the user (from the server's user context, never from the
// request: the user name, or without one the id with its type, so that the ids 1 and "1" are two
// users), the request's subject, then the canonical request: its JSON with the keys of
// every mapping sorted, without its request ids and caching options, so that requests that ask
// the same thing share one entry. The subject is what the caller names: the database table that
// a model command reads (the model catalogue knows it). invalidate_subject() drops every user's
// entries of one subject; follow_writes() has every committed write to the app's database do so
// for the table it changed, whoever wrote it (a command, a form, a data step, a page-file run).
// A read that started before such a drop is not stored after it: its store names the subject's
// generation the read began in.
//
// A guest's reads are never kept. A guest has no name that outlives its connection: keyed all
// together, one guest would be answered with (and so learn) what another looked up; keyed per
// connection, every guest connection would leave entries nobody asks for again, and a crowd of
// them would push the signed-in users' entries out of the bounded cache. The key of a guest
// (keeps_reads_of() false) has an empty user part, which get_query() never finds and
// cache_query() never stores.
//
// The cache never checks access: a caller serves a stored read only to a request that the access
// rules allow now, asked before the cache is.
//
// Entries are held per user, each user's in least-recently-used order:
// a user keeps at most `max_entries_per_user` entries and at most `max_users` users are kept
// (the least recently used user goes first). An entry lives for the time-to-live its store asked
// for, capped at `max_ttl`; a store without a usable one (none, not a number, zero or negative)
// uses `default_ttl`. Results whose JSON is larger than `max_entry_bytes`, and requests whose key is
// longer than `max_key_bytes`, are not kept; all entries together (keys and results' JSON) stay
// under `max_total_bytes`, the least recently used users' oldest entries going first.
//
// Thread-safe (one mutex), though the bridge calls it only on its event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/value.hpp"

namespace palvar::host {

struct CacheOptions {
    std::size_t max_users = 1000;
    std::size_t max_entries_per_user = 128;
    std::size_t max_entry_bytes = 256 * 1024;
    std::size_t max_key_bytes = 16 * 1024;
    std::size_t max_total_bytes = 64 * 1024 * 1024;
    std::chrono::seconds default_ttl{60};
    std::chrono::seconds max_ttl{300};
    // The clock (tests replace it).
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class CacheManager {
  public:
    explicit CacheManager(CacheOptions options = {});

    // Whether the reads of `user_context` (a connection's user context) are kept: false for a
    // guest.
    static bool keeps_reads_of(const core::Value& user_context);
    // A key for `data` (the request) about `subject` and `user_context` (the connection's user
    // context); equal inputs give equal keys.
    std::string generate_cache_key(const core::Value& data, const core::Value& user_context,
                                   std::string_view subject = {}) const;
    // The stored result, or none when there is no live entry; `bytes`, when given, is set to the
    // size of its JSON text.
    core::Value get_query(const std::string& key, std::size_t* bytes = nullptr);
    // Stores `result` under `key` for `ttl` seconds (see the header comment). With `generation`
    // (what generation() answered before the result was made), nothing is stored when the key's
    // subject was invalidated since.
    void cache_query(const std::string& key, const core::Value& result, const core::Value& ttl = core::Value(),
                     const core::Value& user_context = core::Value(),
                     std::optional<std::uint64_t> generation = std::nullopt);
    // The invalidation count of the key's subject.
    std::uint64_t generation(const std::string& key) const;
    // Drops every entry of one user, or of everybody.
    void invalidate_user(const std::string& user_id);
    // Drops every user's entries whose subject is `subject`; answers how many went.
    std::size_t invalidate_subject(const std::string& subject);
    void clear();
    // From now on, every committed write to the database file `database` drops the entries of the
    // table it changed (halcor/data/write_reports.hpp), until this manager ends.
    void follow_writes(const std::filesystem::path& database);

    std::size_t user_count() const;
    std::size_t entry_count() const;
    // The keys' and results' JSON bytes of every entry.
    std::size_t byte_count() const;

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string key;
        std::string subject;
        core::Value result;
        Clock::time_point expires;
        std::size_t bytes = 0;
    };
    struct UserEntries {
        std::list<Entry> lru;  // most recently used first
        std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
        std::list<std::string>::iterator user_position;
    };

    void touch_user(UserEntries& entries);
    void drop_user(std::string user_id);
    void erase_entry(UserEntries& entries, std::list<Entry>::iterator entry);

    CacheOptions options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, UserEntries> users_;
    std::list<std::string> user_order_;  // most recently used first
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
    // Subjects that were invalidated, with their invalidation counts.
    std::unordered_map<std::string, std::uint64_t> generations_;
    // Last: the listener goes before the state it drops entries of.
    std::shared_ptr<void> write_listener_;
};

}  // namespace palvar::host
