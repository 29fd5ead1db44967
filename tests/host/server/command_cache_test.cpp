// The cache manager as the command handler uses it: canonical keys, the subject of a read (the
// table it reads), invalidation of one subject for every user (also by a committed write to the
// database it follows), reads that overlap a write, and its bounds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "host/halcor/data/write_reports.hpp"
#include "host/server/cache_manager.hpp"

namespace palvar::host {
namespace {

core::Value user(const std::string& id) { return core::Value::dict({{"user_id", id}}); }

TEST(CommandCache, TheKeyIsTheCanonicalRequestWithoutIdsAndCacheOptionsPlusTheServersUser) {
    CacheManager cache;
    const auto key = [&](const char* json, const char* id = "1") {
        return cache.generate_cache_key(core::from_json(json), user(id));
    };
    const std::string base = key(R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":1,"b":[{"y":1,"x":2}]}})");
    EXPECT_EQ(base, key(R"({"where":{"b":[{"x":2,"y":1}],"a":1},"vKey":"^ListNotes","event":"dispatch",)"
                        R"("requestId":"r","_requestId":4,"cache_ttl":9,"no_cache":false})"));
    // What changes the answer changes the key: values, list order, the user.
    EXPECT_NE(base, key(R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":2,"b":[{"y":1,"x":2}]}})"));
    EXPECT_NE(base, key(R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":1,"b":[{"y":1,"x":2}]}})", "2"));
    // A user named in the request is only part of the request.
    EXPECT_NE(key(R"({"vKey":"^ListNotes","user_id":"2"})", "1"), key(R"({"vKey":"^ListNotes"})", "2"));
}

TEST(CommandCache, TheSubjectIsPartOfTheKeyAndInvalidatingItDropsItsEntriesForEveryUserOnly) {
    CacheManager cache;
    const auto store = [&](const char* command, const char* subject, const char* id) {
        const auto request = core::Value::dict({{"vKey", command}});
        cache.cache_query(cache.generate_cache_key(request, user(id), subject), 1);
        return cache.generate_cache_key(request, user(id), subject);
    };
    // The same request about two subjects is two entries.
    EXPECT_NE(cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}}), user("1"), "notes"),
              cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}}), user("1"), "teams"));
    const auto ada_notes = store("^ListNotes", "notes", "1");
    const auto bob_notes = store("^GetNotes", "notes", "2");
    const auto bob_teams = store("^ListTeams", "teams", "2");
    EXPECT_EQ(cache.invalidate_subject("notes"), 2u);
    EXPECT_EQ(cache.get_query(ada_notes), core::Value());
    EXPECT_EQ(cache.get_query(bob_notes), core::Value());
    EXPECT_EQ(cache.get_query(bob_teams), core::Value(1));
    EXPECT_EQ(cache.user_count(), 1u);
    EXPECT_EQ(cache.entry_count(), 1u);
}

TEST(CommandCache, ACommittedWriteToTheFollowedDatabaseDropsItsTablesEntries) {
    const auto folder = std::filesystem::temp_directory_path() / ("command_cache_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    CacheManager cache;
    cache.follow_writes(folder / "app.db");
    const auto key = cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}}), user("1"), "notes");
    cache.cache_query(key, "rows");
    // Another database's writes, and writes of another table, leave it.
    halcor::data::report_writes(halcor::data::write_report_key(folder / "other.db"), {"notes"});
    halcor::data::report_writes(halcor::data::write_report_key(folder / "app.db"), {"teams"});
    EXPECT_EQ(cache.get_query(key), core::Value("rows"));
    // The same file, however its path is written.
    halcor::data::report_writes(halcor::data::write_report_key(folder / "." / "app.db"), {"notes"});
    EXPECT_EQ(cache.get_query(key), core::Value());
    std::filesystem::remove_all(folder);
}

TEST(CommandCache, AResultMadeBeforeAnInvalidationIsNotStoredAfterIt) {
    CacheManager cache;
    const auto key = cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}}), user("1"), "notes");
    const auto before = cache.generation(key);
    cache.invalidate_subject("notes");
    cache.cache_query(key, "old rows", core::Value(), user("1"), before);
    EXPECT_EQ(cache.get_query(key), core::Value());
    cache.cache_query(key, "new rows", core::Value(), user("1"), cache.generation(key));
    EXPECT_EQ(cache.get_query(key), core::Value("new rows"));
}

TEST(CommandCache, LongRequestsAreNotKept) {
    CacheOptions options;
    options.max_key_bytes = 64;
    CacheManager cache(options);
    const auto key =
        cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}, {"q", std::string(100, 'x')}}), user("1"));
    cache.cache_query(key, 1);
    EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(CommandCache, AllEntriesTogetherStayUnderTheByteBoundOldestUsersFirst) {
    CacheOptions options;
    options.max_total_bytes = 300;
    CacheManager cache(options);
    const std::string rows(80, 'r');  // about 100 bytes an entry with its key
    const auto key = [&](const char* id, int n) {
        return cache.generate_cache_key(core::Value::dict({{"vKey", "^ListNotes"}, {"n", n}}), user(id), "notes");
    };
    cache.cache_query(key("a", 1), rows);
    cache.cache_query(key("b", 1), rows);
    cache.cache_query(key("a", 2), rows);  // a is now more recent than b
    EXPECT_EQ(cache.entry_count(), 2u);
    EXPECT_EQ(cache.get_query(key("b", 1)), core::Value());  // b's entry went first
    EXPECT_EQ(cache.get_query(key("a", 1)), core::Value(rows));
    EXPECT_LE(cache.byte_count(), options.max_total_bytes);
    // Dropping entries gives their bytes back.
    cache.invalidate_subject("notes");
    EXPECT_EQ(cache.byte_count(), 0u);
    EXPECT_EQ(cache.entry_count(), 0u);
}

}  // namespace
}  // namespace palvar::host
