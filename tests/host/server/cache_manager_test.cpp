// CacheManager: per-user keys, least-recently-used limits and capped lifetimes.

#include "host/server/cache_manager.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace palvar::host {
namespace {

// Builds a user context whose "user_id" is always a string, so "1" and "2" name two different
// users in these tests.
core::Value user(const std::string& id) { return core::Value::dict({{"user_id", id}}); }

class CacheManagerTest : public ::testing::Test {
  protected:
    // Takes the options by value and points their clock at the fixture's now field, so a test
    // moves time just by assigning now; the lambda captures this, so the returned manager must not
    // outlive the fixture.
    CacheManager make(CacheOptions options = {}) {
        options.now = [this] { return now; };
        return CacheManager(options);
    }
    // Value-initialised, so it starts at the clock's epoch, and the tests set it as epoch plus a
    // number of seconds.
    std::chrono::steady_clock::time_point now{};
};

TEST_F(CacheManagerTest, KeysAreEqualForEqualRequestsOfOneUserAndDifferForAnotherUser) {
    auto cache = make();
    const auto request = core::from_json(R"({"event":"dispatch","command":"^ListUsers","requestId":"r1"})");
    // Differs from request only in requestId, so the equal keys below show that requestId is left
    // out of the key.
    const auto same_request_later = core::from_json(R"({"event":"dispatch","command":"^ListUsers","requestId":"r9"})");
    EXPECT_EQ(cache.generate_cache_key(request, user("1")), cache.generate_cache_key(same_request_later, user("1")));
    EXPECT_NE(cache.generate_cache_key(request, user("1")), cache.generate_cache_key(request, user("2")));
    // A null ttl here takes the default lifetime, and user("1") is passed again as the owner of
    // the entry.
    cache.cache_query(cache.generate_cache_key(request, user("1")), "rows", core::Value(), user("1"));
    EXPECT_EQ(cache.get_query(cache.generate_cache_key(request, user("1"))), core::Value("rows"));
    EXPECT_EQ(cache.get_query(cache.generate_cache_key(request, user("2"))), core::Value());
}

// The key names the user unambiguously: by name when the context has one, else by the id with
// its type; a guest (no name, no id or the anonymous one) is nobody, and keeps nothing.
TEST_F(CacheManagerTest, TheKeyNamesTheUserUnambiguouslyAndAGuestKeepsNothing) {
    auto cache = make();
    const auto request = core::from_json(R"({"vKey":"^ListNotes"})");
    const auto context = [](const char* json) { return core::from_json(json); };
    // Each pair must give two keys: the number 1 against the text "1", id 0 against "anonymous", a
    // named user against an unnamed one, and two names with one id.
    const std::vector<std::pair<const char*, const char*>> distinct = {
        {R"({"user_id":1})", R"({"user_id":"1"})"},
        {R"({"user_id":0})", R"({"user_id":"anonymous"})"},
        {R"({"user":"ada","user_id":0})", R"({"user_id":0})"},
        {R"({"user":"ada","user_id":1})", R"({"user":"bob","user_id":1})"},
    };
    for (const auto& [a, b] : distinct) {
        EXPECT_NE(cache.generate_cache_key(request, context(a)), cache.generate_cache_key(request, context(b)))
            << a << " " << b;
    }
    // Four guest contexts: the anonymous id, no fields, a null id and an empty name.
    for (const char* guest : {R"({"user_id":"anonymous"})", "{}", R"({"user_id":null})", R"({"user":""})"}) {
        SCOPED_TRACE(guest);
        EXPECT_FALSE(CacheManager::keeps_reads_of(context(guest)));
        const std::string key = cache.generate_cache_key(request, context(guest));
        // Storing under a guest's key is accepted but dropped, so the read misses and the count
        // stays at 0.
        cache.cache_query(key, "rows");
        EXPECT_EQ(cache.get_query(key), core::Value());
        EXPECT_EQ(cache.entry_count(), 0u);
    }
    // Id 0 is a real user, not a guest, so its reads are kept.
    EXPECT_TRUE(CacheManager::keeps_reads_of(context(R"({"user_id":0})")));
    const std::string admin = cache.generate_cache_key(request, context(R"({"user":"ada","user_id":0})"));
    cache.cache_query(admin, "rows");
    EXPECT_EQ(cache.get_query(admin), core::Value("rows"));
}

TEST_F(CacheManagerTest, AnEntryLivesForItsTimeToLiveCappedAtTheMaximum) {
    CacheOptions options;
    options.default_ttl = std::chrono::seconds(60);
    options.max_ttl = std::chrono::seconds(300);
    auto cache = make(options);
    struct Case {
        core::Value ttl;
        int alive_at;
        int gone_at;
    };
    // alive_at and gone_at bracket the expiry in seconds; for example 86400 is capped to 300, so
    // the entry is alive at 299 and gone at 301.
    const std::vector<Case> cases = {
        {core::Value(), 59, 61},  // none: the default
        {10, 9, 11},              // as asked
        {86400, 299, 301},        // capped
        {-5, 59, 61},             // not usable: the default
        {"forever", 59, 61},      // not a number: the default
    };
    for (const auto& c : cases) {
        // The cache and the clock are reset so each case starts empty at time zero.
        cache.clear();
        now = {};
        // The key's text before the 0x1f separator is taken as its user, here "u".
        cache.cache_query("u\x1fk", 1, c.ttl);
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(c.alive_at);
        EXPECT_EQ(cache.get_query("u\x1fk"), core::Value(1)) << core::repr(c.ttl);
        now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(c.gone_at);
        EXPECT_EQ(cache.get_query("u\x1fk"), core::Value()) << core::repr(c.ttl);
    }
}

TEST_F(CacheManagerTest, EachUserKeepsItsMostRecentlyUsedEntriesAndTheLeastRecentUserGoesFirst) {
    CacheOptions options;
    options.max_entries_per_user = 2;
    options.max_users = 2;
    auto cache = make(options);
    // The literal is split because a hex escape takes every hex digit after it, and "\x1f1" would
    // be one character.
    cache.cache_query(
        "a\x1f"
        "1",
        1);
    cache.cache_query(
        "a\x1f"
        "2",
        2);
    EXPECT_EQ(cache.get_query("a\x1f"
                              "1"),
              core::Value(1));  // 1 is now the most recent
    // The third entry of user a is over the limit of 2; entry 2 goes, because reading 1 at the
    // step before made 1 the more recent.
    cache.cache_query(
        "a\x1f"
        "3",
        3);  // pushes out 2
    EXPECT_EQ(cache.get_query("a\x1f"
                              "2"),
              core::Value());
    EXPECT_EQ(cache.get_query("a\x1f"
                              "1"),
              core::Value(1));
    cache.cache_query(
        "b\x1f"
        "1",
        1);
    EXPECT_EQ(cache.get_query("a\x1f"
                              "3"),
              core::Value(3));  // a is now used after b
    // A third user is over max_users of 2; b goes, because a was read after b was stored.
    cache.cache_query(
        "c\x1f"
        "1",
        1);  // so b goes
    EXPECT_EQ(cache.user_count(), 2u);
    EXPECT_EQ(cache.get_query("b\x1f"
                              "1"),
              core::Value());
    EXPECT_EQ(cache.get_query("a\x1f"
                              "3"),
              core::Value(3));
    // Only c's single entry is left after a's entries are dropped.
    cache.invalidate_user("a");
    EXPECT_EQ(cache.entry_count(), 1u);
}

TEST_F(CacheManagerTest, ResultsLargerThanTheEntryLimitAreNotKept) {
    CacheOptions options;
    options.max_entry_bytes = 16;
    auto cache = make(options);
    // 100 bytes are over the 16-byte limit, so nothing is stored.
    cache.cache_query("u\x1fk", std::string(100, 'x'));
    EXPECT_EQ(cache.get_query("u\x1fk"), core::Value());
    EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(CacheManagerTest, AUserIdCannotPoseAsAnotherUsersKeyPrefix) {
    auto cache = make();
    const auto request = core::from_json(R"({"command":"^Get"})");
    // The id holds the separator followed by request text, trying to make its key look like one of
    // user a's keys.
    const std::string sneaky = cache.generate_cache_key(request, user("a\x1f{\"command\":\"^Get\"}"));
    // The text before the first separator must not be "a", so this id cannot reach user a's
    // entries.
    EXPECT_NE(sneaky.substr(0, sneaky.find('\x1f')), "a");
}

}  // namespace
}  // namespace palvar::host
