// DispatchEvents with scripted connections, a stand-in dispatcher and the real cache manager on
// a test clock: the cacheability rule, replies and their order, the per-user cache (hit, miss,
// expiry, bypass, invalidation by a write) and who receives a result.

#include "bridge/events/command_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "host/halcor/model_catalog.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/cache_manager.hpp"

namespace palvar::command_events {
namespace {

using core::Value;
using host::Connection;
using host::Task;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records every text a handler sends in `sent`, so tests can assert exact replies and their order.
// fail_sends makes send throw host::ConnectionClosed. The other members return fixed values:
// receive ends at once with nullopt, and send_from_worker reports false.
class FakeConnection : public Connection {
  public:
    std::vector<std::string> sent;
    bool fail_sends = false;
    Task<void> send(std::string text) override {
        // It throws before the push, so a failed send leaves nothing in `sent`.
        if (fail_sends) throw host::ConnectionClosed("gone");
        sent.push_back(std::move(text));
        co_return;
    }
    Task<void> close(std::uint16_t, std::string) override { co_return; }
    Task<std::optional<std::string>> receive() override { co_return std::nullopt; }
    bool send_from_worker(std::string, std::chrono::milliseconds) override { return false; }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "127.0.0.1:1"; }
    std::string request_header(std::string_view) const override { return {}; }
    bool is_open() const override { return true; }
};

// A catalogue of three models, each the table of its own name.
std::shared_ptr<const halcor::ModelCatalog> test_models() {
    std::vector<halcor::ModelEntry> entries;
    // The order is notes, teams, users. The read-rule test edits entries.at(0) and expects it to
    // be notes.
    for (const auto& [name, command] :
         std::vector<std::pair<std::string, std::string>>{{"notes", "Notes"}, {"teams", "Teams"}, {"users", "Users"}}) {
        halcor::ModelEntry entry;
        entry.name = name;
        entry.command_name = command;
        entry.schema_path = "@.schemas." + name;
        entry.table.name = name;
        entries.push_back(std::move(entry));
    }
    return std::make_shared<const halcor::ModelCatalog>(std::move(entries));
}

// Runs one coroutine to completion on a fresh io_context and rethrows whatever it threw. An
// exception escaping handle_dispatch therefore fails the test instead of vanishing in the
// completion handler.
void run(Task<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    // run returns once no work is left, which means the spawned task has finished.
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Each test gets a fresh cache, auth manager, connection maps, three signed-in connections and one
// guest, so no state leaks from one test to the next.
class DispatchEventsTest : public ::testing::Test {
  protected:
    DispatchEventsTest() {
        host::CacheOptions cache_options;
        // The cache reads the fixture's `now`, a value-initialised steady_clock point. Tests age
        // entries by adding to `now`, with no sleeping.
        cache_options.now = [this] { return now; };
        cache = std::make_unique<host::CacheManager>(cache_options);
        auth = std::make_unique<host::AuthManager>(logger, host::AuthOptions{}, nullptr);
        server.logger = &logger;
        server.auth = auth.get();
        server.cache = cache.get();
        server.user_connections = &user_connections;
        server.connection_users = &connection_users;
        // ada1 and ada2 are two connections of the same user "ada" (id "1"), and bob is another
        // user. This split lets the delivery tests check that a result reaches ada2 but not bob.
        sign_in(ada1, "ada", "1", "admin");
        sign_in(ada2, "ada", "1", "admin");
        sign_in(bob, "bob", "2", "member");
        // The guest is registered with auth only and never entered in user_connections or
        // connection_users, so no other connection shares its results.
        auth->register_client(guest, Value::dict({{"user_id", "anonymous"}, {"role", "guest"}, {"context", "guest"}}));
    }

    void sign_in(FakeConnection& ws, const std::string& user, const std::string& id, const std::string& role) {
        auth->register_client(
            ws, Value::dict(
                    {{"user", user}, {"user_id", id}, {"app_name", "Test"}, {"role", role}, {"context", "session"}}));
        // Both directions are kept: user to its set of connections, and connection back to its
        // user.
        user_connections[user].insert(&ws);
        connection_users[&ws] = user;
    }

    // Sends `message` from `ws` through a handler whose dispatcher answers `answer` (or throws
    // when it is an error text starting with "!").
    void dispatch(FakeConnection& ws, const std::string& message) {
        // A new handler is built for each message, so only the server's cache, auth and maps carry
        // state from one dispatch to the next.
        DispatchEvents handler(server);
        // The current `models` pointer is read on each dispatch, so a test that replaces `models`
        // affects the dispatches that follow.
        handler.models = models;
        handler.dispatcher = [this](const std::string& vKey, const Value& vHorizontal, halcor::Halcor*, halcor::Walker*,
                                    const Value& context) {
            // Each real run appends "vKey json(vHorizontal)", so runs.size() counts the requests
            // that executed rather than those answered from the cache.
            runs.push_back(vKey + " " + core::to_json(vHorizontal));
            contexts.push_back(context);
            // during_run lets a test act in the middle of a run, after the request was read and
            // before the answer returns.
            if (during_run) during_run();
            // rfind('!', 0) == 0 is a prefix test: answer "!boom" throws RuntimeError("boom") with
            // the '!' dropped, and any other answer is returned as is.
            if (answer.is_str() && answer.as_str().rfind('!', 0) == 0)
                throw core::RuntimeError(answer.as_str().substr(1));
            return answer;
        };
        run(handler.handle_dispatch(ws, core::from_json(message)));
    }

    std::chrono::steady_clock::time_point now{};
    core::RecordingLogger logger;
    std::shared_ptr<const halcor::ModelCatalog> models = test_models();
    std::unique_ptr<host::CacheManager> cache;
    std::unique_ptr<host::AuthManager> auth;
    host::UserConnections user_connections;
    host::ConnectionUsers connection_users;
    host::ServerObject server;
    FakeConnection ada1, ada2, bob, guest;
    // The default answer is one row, {"id":1}. Tests reassign it to get other results or failures.
    Value answer = Value::list({Value::dict({{"id", 1}})});
    std::function<void()> during_run;
    std::vector<std::string> runs;
    std::vector<Value> contexts;
};

// The action "read" (exact case, no spaces) makes any command cacheable, and any other action
// changes nothing. Without it, only commands starting exactly with "^List", "^Get" or "^Search"
// are cacheable, so "^GETUser", "^listUsers" and "x^ListUsers" are not.
TEST(CacheabilityRule, ReadsAreTheActionReadAndTheThreeReadPrefixes) {
    struct Case {
        const char* action;  // null: no action key
        const char* command;
        bool cacheable;
    };
    const std::vector<Case> cases = {
        {nullptr, "^ListUsers", true},
        {nullptr, "^GetUser", true},
        {nullptr, "^Get", true},
        {nullptr, "^SearchUsers", true},
        {nullptr, "^CreateUser", false},
        {"read", "^CreateUser", true},
        {"Read", "^CreateUser", false},
        {"read ", "^CreateUser", false},
        {"write", "^ListUsers", true},
        {nullptr, "^listUsers", false},
        {nullptr, "x^ListUsers", false},
        {nullptr, "List", false},
        {nullptr, "", false},
        {nullptr, "^GETUser", false},
        {nullptr, "vLogout", false},
    };
    for (const auto& c : cases) {
        Value data = Value::dict();
        // The action key is set only when given, so the nullptr rows test a missing key rather
        // than an empty one.
        if (c.action != nullptr) data.set("action", c.action);
        EXPECT_EQ(DispatchEvents::_is_cacheable_operation(data, Value(c.command)), c.cacheable)
            << (c.action ? c.action : "-") << " " << c.command;
    }
    // A none or integer command is a type error, not a non-cacheable answer.
    EXPECT_THROW(DispatchEvents::_is_cacheable_operation(Value::dict(), Value()), core::TypeError);
    EXPECT_THROW(DispatchEvents::_is_cacheable_operation(Value::dict(), Value(5)), core::TypeError);
}

TEST_F(DispatchEventsTest, ARequestWithoutACommandIsRefusedToTheSenderAloneAndRunsNothing) {
    // The three shapes are: no vKey or cmd at all, a null vKey with an empty cmd, and an empty
    // vKey with a null cmd. Each counts as no command.
    for (const char* message : {R"({"event":"dispatch","requestId":"r"})", R"({"vKey":null,"cmd":""})",
                                R"({"vKey":"","cmd":null,"requestId":1})"}) {
        ada1.sent.clear();
        dispatch(ada1, message);
        // The refusal carries no requestId even when the message has one ("r" or 1).
        EXPECT_THAT(ada1.sent, ElementsAre(R"j({"error":"No command given (vKey or cmd)"})j")) << message;
    }
    EXPECT_THAT(runs, IsEmpty());
    // Unlike results, the refusal is not copied to the sender's other connections.
    EXPECT_THAT(ada2.sent, IsEmpty());
    EXPECT_EQ(cache->entry_count(), 0u);
    // The user id 1 and app Test in the warning come from what sign_in registered for ada1.
    EXPECT_THAT(logger.texts(core::LogLevel::Warning),
                Contains("[Dispatch] No command given (vKey or cmd) | User: 1 | App: Test"));
}

TEST_F(DispatchEventsTest, TheCommandFallsBackToCmdAndTheHorizontalArgumentToTheCommand) {
    // The empty vKey falls back to cmd. With no vHorizontal, the command itself is passed as the
    // argument, which is why the run reads ^ListUsers "^ListUsers".
    dispatch(ada1, R"({"vKey":"","cmd":"^ListUsers","requestId":"a"})");
    dispatch(ada1, R"({"vKey":"^CreateUsers","vHorizontal":{"row":1}})");
    EXPECT_THAT(runs, ElementsAre(R"(^ListUsers "^ListUsers")", R"(^CreateUsers {"row":1})"));
    // The dispatch context holds the message itself and the bridge mode.
    EXPECT_EQ(core::to_json(contexts[0]),
              R"({"websocket_data":{"vKey":"","cmd":"^ListUsers","requestId":"a"},"mode":"vPalvar"})");
    // The reply echoes the message's requestId after the result.
    EXPECT_EQ(ada1.sent[0], R"({"result":[{"id":1}],"requestId":"a"})");
}

TEST_F(DispatchEventsTest, AResultReachesTheSenderAndTheSameUsersOtherConnectionsOnly) {
    dispatch(ada1, R"({"vKey":"^CreateNotes","requestId":"r1"})");
    EXPECT_THAT(ada1.sent, ElementsAre(R"({"result":[{"id":1}],"requestId":"r1"})"));
    EXPECT_THAT(ada2.sent, ElementsAre(R"({"result":[{"id":1}],"requestId":"r1"})"));
    EXPECT_THAT(bob.sent, IsEmpty());
    // Neither bob nor the guest shares user "ada", so neither receives the result.
    EXPECT_THAT(guest.sent, IsEmpty());
    // A guest's result goes to that guest alone, failures alike.
    answer = Value("!Access denied: notes");
    // A null requestId is echoed as null, and the dispatcher's error text is prefixed with
    // "Command execution failed: ".
    dispatch(guest, R"({"vKey":"^CreateNotes","requestId":null})");
    EXPECT_THAT(guest.sent,
                ElementsAre(R"({"error":"Command execution failed: Access denied: notes","requestId":null})"));
    // The guest's failure reaches no signed-in connection: ada1 still holds only its one reply.
    EXPECT_EQ(ada1.sent.size(), 1u);
    EXPECT_THAT(bob.sent, IsEmpty());
}

TEST_F(DispatchEventsTest, ReadsAreAnsweredFromTheUsersCacheUntilTheyExpireOrAreBypassed) {
    dispatch(ada1, R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":1,"b":2},"requestId":"r1"})");
    // The same request in another order, with another id and lifetime: one entry.
    dispatch(ada1, R"({"requestId":"r2","cache_ttl":5,"where":{"b":2,"a":1},"vKey":"^ListNotes","event":"dispatch"})");
    EXPECT_EQ(runs.size(), 1u);
    // The cached reply adds "_cached":true and carries the new request's id "r2", not the stored
    // one.
    EXPECT_EQ(ada1.sent[1], R"({"result":[{"id":1}],"_cached":true,"requestId":"r2"})");
    // A cache hit reaches the same user's other connections, just as a fresh result does.
    EXPECT_EQ(ada2.sent[1], ada1.sent[1]);
    // Another user has entries of their own.
    dispatch(bob, R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":1,"b":2}})");
    // Bob's identical request runs, because entries are kept per user.
    EXPECT_EQ(runs.size(), 2u);

    struct Bypass {
        const char* no_cache;
        bool runs;
    };
    for (const auto& b : std::vector<Bypass>{
             {"true", true}, {"\"false\"", true}, {"1", true}, {"false", false}, {"0", false}, {"\"\"", false}}) {
        const std::size_t before = runs.size();
        ada1.sent.clear();
        dispatch(ada1, std::string(R"({"event":"dispatch","vKey":"^ListNotes","where":{"a":1,"b":2},"no_cache":)") +
                           b.no_cache + "}");
        EXPECT_EQ(runs.size() - before, b.runs ? 1u : 0u) << b.no_cache;
        // find == npos is true when the reply has no _cached marker, which must hold exactly when
        // the request ran.
        EXPECT_EQ(ada1.sent[0].find("_cached") == std::string::npos, b.runs) << b.no_cache;
    }
    EXPECT_THAT(logger.texts(core::LogLevel::Debug),
                Contains("[Execute] Non-cacheable command | Command: ^ListNotes | User: 1"));

    // The entry lives the default 60 s; a lifetime asked for is clamped to 300 s.
    now += std::chrono::seconds(61);
    const std::size_t before = runs.size();
    dispatch(ada1, R"({"vKey":"^GetNote","id":7,"cache_ttl":100000})");
    dispatch(ada1, R"({"vKey":"^GetNote","id":7})");
    EXPECT_EQ(runs.size() - before, 1u);
    now += std::chrono::seconds(299);
    dispatch(ada1, R"({"vKey":"^GetNote","id":7})");
    // At t=360 the entry is 299 s old, still inside 300 s, so nothing runs.
    EXPECT_EQ(runs.size() - before, 1u);
    now += std::chrono::seconds(2);
    dispatch(ada1, R"({"vKey":"^GetNote","id":7})");
    // At t=362 the entry is 301 s old, past its lifetime, so the read runs again.
    EXPECT_EQ(runs.size() - before, 2u);
}

// Only a signed-in user's reads are kept, and the cache is asked only when the model's rules allow
// the read: a guest's read and a refused read run (and are refused by the run) every time.
TEST_F(DispatchEventsTest, AGuestsReadsAndReadsTheRulesRefuseAreNeverAnsweredFromTheCache) {
    dispatch(guest, R"({"vKey":"^ListNotes"})");
    dispatch(guest, R"({"vKey":"^ListNotes"})");
    EXPECT_EQ(runs.size(), 2u);
    // The guest's replies never carry the cache marker.
    EXPECT_EQ(guest.sent.back().find("_cached"), std::string::npos);

    std::vector<halcor::ModelEntry> entries = models->models();
    // Notes, the first entry, gets a read rule. The following dispatches then see the new
    // catalogue through the handler's models.
    entries.at(0).read_rule = Value::dict({{"require_role", "admin"}});
    models = std::make_shared<const halcor::ModelCatalog>(std::move(entries));
    runs.clear();
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    EXPECT_EQ(runs.size(), 2u);
    // Both reads by ada1 ran, and neither was stored.
    EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DispatchEventsTest, StoredFalseValuesAreHitsAndAStoredNoneIsAMiss) {
    // Each falsy but present result counts as a cache hit: the second dispatch runs nothing and
    // replies with the stored value, marked cached.
    for (const Value& stored : {Value(false), Value(0), Value::list(), Value("")}) {
        // Clearing between cases stops the previous case's stored value from answering this one.
        cache->clear();
        answer = stored;
        runs.clear();
        dispatch(ada1, R"({"vKey":"^GetFlag"})");
        dispatch(ada1, R"({"vKey":"^GetFlag"})");
        EXPECT_EQ(runs.size(), 1u) << core::repr(stored);
        // No requestId was sent, so the reply has only the result and the marker.
        EXPECT_EQ(ada1.sent.back(), R"({"result":)" + core::to_json(stored) + R"(,"_cached":true})");
    }
    cache->clear();
    answer = Value();
    runs.clear();
    dispatch(ada1, R"({"vKey":"^GetFlag"})");
    dispatch(ada1, R"({"vKey":"^GetFlag"})");
    // A none result is never answered from the cache: both requests run.
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DispatchEventsTest, ASuccessfulWriteDropsItsModelsStoredReadsForEveryUser) {
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    dispatch(bob, R"({"vKey":"^SearchNotes","query":"x"})");
    dispatch(bob, R"({"vKey":"^ListTeams"})");
    // Three entries: ada's notes list, bob's notes search and bob's teams list.
    EXPECT_EQ(cache->entry_count(), 3u);

    // A failed write changes nothing, so it drops nothing.
    answer = Value("!title: This field is required");
    dispatch(ada1, R"({"vKey":"^CreateNotes","data":{}})");
    // The dispatcher threw, so no entry was dropped.
    EXPECT_EQ(cache->entry_count(), 3u);

    // This successful delete names model notes. It drops both notes entries, ada's and bob's, and
    // keeps the teams one.
    answer = Value::dict({{"model", "notes"}, {"count", 1}});
    dispatch(ada1, R"({"vKey":"^DeleteNotes","id":1})");
    EXPECT_EQ(cache->entry_count(), 1u);  // the teams read stays
    runs.clear();
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    dispatch(bob, R"({"vKey":"^SearchNotes","query":"x"})");
    dispatch(bob, R"({"vKey":"^ListTeams"})");
    // Only the two notes reads run again, and bob's teams list is still a hit.
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DispatchEventsTest, AWriteIsNeverAnsweredFromTheCacheWhateverItsActionSaysAndDropsItsModelsReads) {
    dispatch(bob, R"({"vKey":"^ListTeams"})");
    dispatch(bob, R"({"vKey":"^ListTeams"})");
    // The second ListTeams was answered from bob's cache, so only one run counted.
    EXPECT_EQ(runs.size(), 1u);
    // Each write runs, sent as a read or not (the same create twice: the second is no repeat the
    // cache could answer), and each drops Bob's stored teams.
    for (const char* write : {R"({"vKey":"^CreateTeams","action":"read","data":{"name":"a"}})",
                              R"({"vKey":"^CreateTeams","action":"read","data":{"name":"a"}})",
                              R"({"cmd":"^DeleteTeams","action":"read","id":1})",
                              R"({"vKey":"^UpdateTeams","id":1,"data":{"name":"b"}})"}) {
        const std::size_t before = runs.size();
        ada1.sent.clear();
        // Each write is sent by ada1, yet it still drops bob's stored teams read, because
        // invalidation is by model, not by user.
        dispatch(ada1, write);
        EXPECT_EQ(runs.size() - before, 1u) << write;
        // The write's reply is never marked cached, even with action "read" or as an exact repeat.
        EXPECT_EQ(ada1.sent.at(0).find("_cached"), std::string::npos) << write;
        dispatch(bob, R"({"vKey":"^ListTeams"})");
        EXPECT_EQ(runs.size() - before, 2u) << write;
        EXPECT_EQ(bob.sent.back().find("_cached"), std::string::npos) << write;
    }
    // A command that names no model is no write: "read" makes it cacheable.
    const std::size_t before = runs.size();
    dispatch(ada1, R"({"vKey":"^Report","action":"read"})");
    dispatch(ada1, R"({"vKey":"^Report","action":"read"})");
    // ^Report has no model in the catalogue, so "read" makes it cacheable and the repeat is a hit.
    EXPECT_EQ(runs.size() - before, 1u);
}

TEST_F(DispatchEventsTest, AReadThatOverlapsAWriteIsNotStored) {
    // The write finishes while the read runs: the read's rows may be older than the write.
    during_run = [this] { cache->invalidate_subject("notes"); };
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    during_run = nullptr;
    EXPECT_EQ(cache->entry_count(), 0u);
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    // Once during_run is cleared, the next read runs and is stored and the one after hits, which
    // makes two runs in total.
    EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DispatchEventsTest, AWrappedResultRepliesWithItsResultThenSendsItsDisplayEventsToTheSenderOnly) {
    answer =
        core::from_json(R"({"result":{"ok":true},"events":[{"display_event":"vText","content":"a"},{"content":"b"}]})");
    dispatch(ada1, R"({"vKey":"^ListNotes","requestId":3})");
    // The reply carries only the inner result. Each event then follows as
    // {"event":"display","data":...}, in list order.
    EXPECT_THAT(ada1.sent, ElementsAre(R"({"result":{"ok":true},"requestId":3})",
                                       R"({"event":"display","data":{"display_event":"vText","content":"a"}})",
                                       R"({"event":"display","data":{"content":"b"}})"));
    // The same user's other connection gets the reply but none of the display events.
    EXPECT_THAT(ada2.sent, ElementsAre(R"({"result":{"ok":true},"requestId":3})"));
    const auto debug = logger.texts(core::LogLevel::Debug);
    EXPECT_THAT(debug, Contains("[Execute] Captured 2 display events | Command: ^ListNotes | User: 1"));
    // The second event has no display_event key, so the log line shows None.
    EXPECT_THAT(debug, Contains("[Execute] Sent display event: None | Command: ^ListNotes"));
    // The cache keeps the result alone.
    dispatch(ada1, R"({"vKey":"^ListNotes"})");
    // The hit replays only the inner result; the events are neither stored nor sent again.
    EXPECT_EQ(ada1.sent.back(), R"({"result":{"ok":true},"_cached":true})");

    // Only both keys make a wrapped result; an empty event list sends nothing more.
    ada1.sent.clear();
    answer = core::from_json(R"({"result":1})");
    dispatch(ada1, R"({"vKey":"^Other"})");
    answer = core::from_json(R"({"result":2,"events":[]})");
    dispatch(ada1, R"({"vKey":"^Other2"})");
    // {"result":1} has no events key, so the whole dict becomes the result. An empty event list
    // unwraps and sends nothing after the reply.
    EXPECT_THAT(ada1.sent, ElementsAre(R"({"result":{"result":1}})", R"({"result":2})"));
}

TEST_F(DispatchEventsTest, AFailedRunAnswersTheFailureReplyAndAFailedSendStillDeliversTheRest) {
    answer = Value("!boom");
    dispatch(ada1, R"({"vKey":"^ListNotes","requestId":"x"})");
    EXPECT_THAT(ada1.sent, ElementsAre(R"({"error":"Command execution failed: boom","requestId":"x"})"));
    EXPECT_THAT(ada2.sent, ElementsAre(R"({"error":"Command execution failed: boom","requestId":"x"})"));
    // A failed run stores nothing.
    EXPECT_EQ(cache->entry_count(), 0u);
    EXPECT_THAT(logger.texts(core::LogLevel::Error),
                Contains("[Execute] Command execution failed | Command: ^ListNotes | User: 1 | Error: boom"));

    answer = core::from_json(R"({"result":5,"events":[{"display_event":"vText"}]})");
    ada1.fail_sends = true;
    // Every send to ada1 now throws. The reply and the display event both fail, yet run() does not
    // rethrow, so handle_dispatch catches and logs both failures.
    dispatch(ada1, R"({"vKey":"^CreateNotes"})");
    // ada2 still gets the reply even though the send to ada1 failed first.
    EXPECT_EQ(ada2.sent.back(), R"({"result":5})");
    const auto errors = logger.texts(core::LogLevel::Error);
    EXPECT_THAT(errors, Contains(HasSubstr("[Execute] Sending the reply failed | Command: ^CreateNotes")));
    EXPECT_THAT(errors, Contains(HasSubstr("[Execute] Failed to send display event | Command: ^CreateNotes")));

    // A command that is no text is refused to the sender.
    ada1.fail_sends = false;
    ada1.sent.clear();
    dispatch(ada1, R"({"vKey":[1],"requestId":"y"})");
    EXPECT_THAT(
        ada1.sent,
        ElementsAre(R"({"error":"Command execution failed: The command must be a text, not list","requestId":"y"})"));
}

TEST_F(DispatchEventsTest, WithoutADispatcherEveryRunFailsLikeAFailingCommand) {
    // This handler is built without the fixture's models and with no dispatcher. The failure reply
    // carries no requestId because the message had none.
    DispatchEvents handler(server);
    handler.dispatcher = nullptr;
    run(handler.handle_dispatch(ada1, core::from_json(R"({"vKey":"^ListNotes"})")));
    EXPECT_THAT(ada1.sent,
                ElementsAre(R"({"error":"Command execution failed: The framework has no command dispatcher"})"));
}

}  // namespace
}  // namespace palvar::command_events
