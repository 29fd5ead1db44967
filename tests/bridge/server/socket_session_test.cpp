// SocketSession with a scripted connection: registration, greeting, receive loop, cleanup, and
// the faults it mends (a shared connection-info mapping, colliding session ids, unmasked log
// lines, a cleanup that stopped at its first failure).

#include "bridge/server/socket_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/message_hub.hpp"
#include "bridge/monitoring.hpp"
#include "core/json.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/connection_info.hpp"
#include "host/server/origin_checker.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::socket_session {
namespace {

using host::Connection;
using host::Task;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A connection that yields scripted messages, then ends cleanly or drops.
class FakeConnection : public Connection {
  public:
    // receive() hands these out front first. Once the deque is empty it returns nullopt, a clean
    // end, or throws ConnectionClosed when drop_at_end is set.
    std::deque<std::string> incoming;
    bool drop_at_end = false;
    std::vector<std::string> sent;
    // Filled by close(). is_open() is true only while this is empty.
    std::optional<std::pair<std::uint16_t, std::string>> closed;
    // Looked up by exact header name; a header that is absent reads as an empty string.
    std::map<std::string, std::string> headers;
    std::string remote = "127.0.0.1:5000";

    Task<void> send(std::string text) override {
        sent.push_back(std::move(text));
        co_return;
    }
    Task<void> close(std::uint16_t code, std::string reason) override {
        closed.emplace(code, std::move(reason));
        co_return;
    }
    Task<std::optional<std::string>> receive() override {
        if (incoming.empty()) {
            if (drop_at_end) throw host::ConnectionClosed("dropped");
            co_return std::nullopt;
        }
        std::string text = std::move(incoming.front());
        incoming.pop_front();
        co_return text;
    }
    // Sends from a worker thread always fail on this fake.
    bool send_from_worker(std::string, std::chrono::milliseconds) override { return false; }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return remote; }
    std::string request_header(std::string_view name) const override {
        auto it = headers.find(std::string(name));
        return it == headers.end() ? std::string() : it->second;
    }
    bool is_open() const override { return !closed; }
};

// A logger that fails on lines holding a marker, as a broken log sink would.
class FailingLogger : public core::RecordingLogger {
  public:
    std::string fail_on;
    // Throws before recording, so the line that fails is never stored. An empty marker turns the
    // failure off.
    void write(core::LogLevel level, std::string_view text, std::string_view trace) override {
        if (!fail_on.empty() && text.find(fail_on) != std::string_view::npos)
            throw core::RuntimeError("log sink failed");
        RecordingLogger::write(level, text, trace);
    }
};

// Runs one coroutine to completion on a fresh io_context, then rethrows whatever escaped it. A
// failure inside handle_client therefore fails the calling test or meets EXPECT_THROW.
void run(Task<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

class SocketSessionTest : public ::testing::Test {
  protected:
    // Builds a full ServerObject from real parts around a temporary app. guests decides whether a
    // connection without a session is admitted, and the login fixture passes false.
    explicit SocketSessionTest(bool guests = true) {
        app.write("app.yaml", "name: Session test\n");
        shared = std::make_unique<halcor::SharedApp>(app.root());
        host::AuthOptions options;
        options.allow_guests = guests;
        options.app_name = "Session test";
        auth = std::make_unique<host::AuthManager>(logger, options,
                                                   [this] { return halcor::Halcor::for_bridge(*shared, &logger); });
        instance = halcor::Halcor::for_bridge(*shared, &logger);
        walker = std::make_unique<halcor::BlockWalker>(*instance);
        hub = std::make_unique<message_hub::MessageHub>(logger, nullptr, instance.get(), nullptr);
        info = std::make_unique<host::ConnectionInfoManager>(
            core::Value::dict({{"app_name", "Session test"}, {"palvar_core_url", "http://127.0.0.1:1"}}));
        server.logger = &logger;
        server.auth = auth.get();
        server.halcor = instance.get();
        server.walker = walker.get();
        server.clients = &clients;
        server.metrics = &metrics;
        server.user_connections = &user_connections;
        server.connection_users = &connection_users;
        server.connection_info = info.get();
        server.message_hub = hub.get();
        server.live_session_ids = &live_ids;
        // Records each raw text, then runs on_message. This lets a test inspect state while the
        // connection is still registered, or throw to end the receive loop with an error.
        server.handle_message = [this](Connection& ws, std::string text) -> Task<void> {
            handled.push_back(text);
            if (on_message) on_message(ws, text);
            co_return;
        };
    }

    // The greeting is the first text sent; at() throws when nothing was sent.
    core::Value greeting(const FakeConnection& ws) const { return core::from_json(ws.sent.at(0)); }

    halcor::testing::TempApp app;
    FailingLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<host::AuthManager> auth;
    std::unique_ptr<halcor::Halcor> instance;
    std::unique_ptr<halcor::BlockWalker> walker;
    std::unique_ptr<message_hub::MessageHub> hub;
    std::unique_ptr<host::ConnectionInfoManager> info;
    host::prometheus::Registry registry;
    monitoring::PalvarMetrics metrics{true, &registry};
    host::ClientSet clients;
    host::UserConnections user_connections;
    host::ConnectionUsers connection_users;
    host::SessionIdSet live_ids;
    host::ServerObject server;
    std::vector<std::string> handled;
    // Empty by default. A test sets it before handle_client to act during message handling.
    std::function<void(Connection&, const std::string&)> on_message;
};

TEST_F(SocketSessionTest, EveryMessageReachesTheEntryPointUnchangedAndTheConnectionIsCleanedUp) {
    FakeConnection ws;
    // One JSON text and one that is not JSON. Both must reach the entry point as sent, since
    // parsing is left to it.
    ws.incoming = {R"({"event":"echo","n":1})", "not json"};
    SocketSession session(server);
    run(session.handle_client(ws));
    EXPECT_THAT(handled, ElementsAre(R"({"event":"echo","n":1})", "not json"));
    EXPECT_TRUE(clients.empty());
    EXPECT_TRUE(live_ids.empty());
    EXPECT_EQ(metrics.active_connections->value(), 0.0);
    EXPECT_EQ(metrics.total_connections->value(), 1.0);
    EXPECT_EQ(metrics.disconnections_total->labels({"normal"}).value(), 1.0);
    // Unregistering again yields an empty Value, which shows the session already removed the
    // client from the auth manager.
    EXPECT_EQ(auth->unregister_client(ws), core::Value());
    // A guest's auth info names no user.
    EXPECT_THAT(logger.texts(core::LogLevel::Info), Contains(HasSubstr("for user anonymous")));
    // A guest is shown as None in the connected line.
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                Contains("[Palvar] [OK] Client authenticated and connected: None (127.0.0.1:5000)"));
}

TEST_F(SocketSessionTest, TheGreetingWritesTheAuthInfoIntoACopyOfTheConnectionInfo) {
    FakeConnection first;
    FakeConnection second;
    SocketSession session(server);
    run(session.handle_client(first));
    // Two connections through one session object, one after the other. Auth info left in shared
    // state by the first would show in the manager's mapping or in the second greeting.
    run(session.handle_client(second));
    // The manager's mapping serves every connection and keeps no connection's auth info.
    EXPECT_FALSE(info->get_connection_info().contains("auth"));
    const core::Value a = greeting(first).get("data").get("auth").get("palvar_session");
    const core::Value b = greeting(second).get("data").get("auth").get("palvar_session");
    EXPECT_EQ(a.get("session_id"), core::Value(first.session_id));
    EXPECT_EQ(b.get("session_id"), core::Value(second.session_id));
    // The first greeting must not hold the second connection's session id anywhere in its JSON.
    EXPECT_EQ(core::to_json(greeting(first)).find(second.session_id), std::string::npos);
}

TEST_F(SocketSessionTest, ABridgeSessionIdHeldByALiveConnectionIsDrawnAgain) {
    FakeConnection ws;
    SocketSession session(server);
    // Takes the id the first draws will produce, so the session has to draw again.
    live_ids.insert("vB_aaaaaaaa");
    int calls = 0;
    // The first two fills give 0xaa bytes and every later fill 0xbb. Four 0xaa bytes print as
    // aaaaaaaa, which collides with the live id. The test expects exactly three calls and a final
    // id of vB_bbbbbbbb.
    session.random_bytes = [&](unsigned char* bytes, std::size_t count) {
        std::fill(bytes, bytes + count, calls++ < 2 ? 0xaa : 0xbb);
    };
    // While the message is handled, the connection's new id must be in the live set.
    on_message = [&](Connection& c, const std::string&) { EXPECT_TRUE(live_ids.contains(c.session_id)); };
    ws.incoming = {"{}"};
    run(session.handle_client(ws));
    EXPECT_EQ(ws.session_id, "vB_bbbbbbbb");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ws.full_session_id, ws.vspark_id + ":vB_bbbbbbbb");
    // After cleanup only the pre-registered id remains: the session removes its own id and leaves
    // the others.
    EXPECT_THAT(live_ids, ElementsAre("vB_aaaaaaaa"));
}

TEST_F(SocketSessionTest, ReceivedMessagesAreLoggedWithPasswordsMaskedAndInputAnswersHidden) {
    FakeConnection ws;
    // A form with a password, an input answer, and text that is not JSON.
    ws.incoming = {R"({"event":"form_submit","data":{"username":"ada","password":"hunter2"}})",
                   R"({"event":"input_response","requestId":"r1","value":"my answer"})", "not json at all"};
    SocketSession session(server);
    run(session.handle_client(ws));
    std::vector<std::string> received;
    for (const auto& t : logger.texts(core::LogLevel::Info)) {
        if (t.find("[RECV]") != std::string::npos) received.push_back(t);
    }
    // Only two Received lines are expected. The text that is not JSON gets none, yet it still
    // reaches the entry point, as handled.size() of 3 shows.
    EXPECT_THAT(
        received,
        ElementsAre(
            R"([Palvar] [RECV] Received: {"event":"form_submit","data":{"username":"ada","password":"********"}})",
            R"([Palvar] [RECV] Received: {"event":"input_response","requestId":"r1","value":"********"})"));
    // Every level is searched for the secret values, not only Info.
    for (const auto& t : logger.texts()) {
        EXPECT_THAT(t, Not(HasSubstr("hunter2")));
        EXPECT_THAT(t, Not(HasSubstr("my answer")));
    }
    EXPECT_EQ(handled.size(), 3u);
}

TEST_F(SocketSessionTest, HowTheReceiveLoopEndedIsLoggedAndCleanupFollowsEveryEnd) {
    // Each case ends the receive loop one way: the input runs out, the fake drops, or the entry
    // point throws.
    struct Case {
        bool drop;
        bool entry_point_fails;
        std::pair<core::LogLevel, std::string> line;
        std::string reason;  // the disconnection's label
    };
    const std::vector<Case> cases = {
        {false, false, std::pair{core::LogLevel::Info, std::string("[Palvar] Client disconnected normally")}, "normal"},
        {true, false, std::pair{core::LogLevel::Info, std::string("[Palvar] [DISCONNECT] Client connection dropped")},
         "dropped"},
        {false, true,
         std::pair{core::LogLevel::Warning, std::string("[Palvar] [DISCONNECT] Client disconnected with error: boom")},
         "error"},
    };
    for (const auto& c : cases) {
        // The log is cleared between cases but the metrics are not. The counts still come out at 1
        // because each reason label belongs to one case only.
        logger.clear();
        FakeConnection ws;
        ws.incoming = {"{}"};
        ws.drop_at_end = c.drop;
        // The lambda captures c by reference and is replaced before the next case runs.
        on_message = [&](Connection&, const std::string&) {
            if (c.entry_point_fails) throw core::ValueError("boom");
        };
        SocketSession session(server);
        run(session.handle_client(ws));
        const auto lines = logger.texts();
        // One line says how the loop ended, and the disconnection is counted under that reason.
        const auto ending_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& t) {
            return t.find("Client disconnected") != std::string::npos ||
                   t.find("Client connection dropped") != std::string::npos;
        });
        EXPECT_EQ(ending_lines, 1) << c.reason;
        EXPECT_THAT(logger.texts(c.line.first), Contains(c.line.second));
        EXPECT_EQ(metrics.disconnections_total->labels({c.reason}).value(), 1.0) << c.reason;
        EXPECT_TRUE(clients.empty());
        // Cleanup logs the client count after the client has been removed.
        EXPECT_THAT(lines, Contains("[Palvar] [INFO] Active clients: 0"));
    }
}

TEST_F(SocketSessionTest, EveryCleanupStepRunsWhenAnEarlierOneFails) {
    FakeConnection ws;
    ws.incoming = {"{}"};
    // Plants hub entries keyed by this connection, so cleanup still has hub state to remove after
    // the failing log step.
    on_message = [&](Connection& c, const std::string&) {
        const auto id = host::connection_identity(c);
        hub->_paused_generators[id] = message_hub::PausedGeneratorState{};
        hub->_ws_schema_caches[id] = instance->make_schema_cache(instance->session());
    };
    // The user-disconnected line fails: what follows it still runs.
    logger.fail_on = "[DISCONNECT] User";
    SocketSession session(server);
    run(session.handle_client(ws));
    EXPECT_TRUE(clients.empty());
    EXPECT_EQ(metrics.active_connections->value(), 0.0);
    EXPECT_EQ(metrics.disconnections_total->labels({"normal"}).value(), 1.0);
    EXPECT_TRUE(hub->_paused_generators.empty());
    EXPECT_TRUE(hub->_ws_schema_caches.empty());
    // The failed step is reported as a warning naming it, and the steps after it still ran.
    EXPECT_THAT(logger.texts(core::LogLevel::Warning),
                Contains("[Palvar] [WARN] Cleanup step failed (log): log sink failed"));
}

TEST_F(SocketSessionTest, AFailureAfterRegistrationStillUndoesTheRegistration) {
    FakeConnection ws;
    // The authenticated line is logged after the client is registered. Its failure escapes
    // handle_client, but only after the registration has been undone.
    logger.fail_on = "Client authenticated";
    SocketSession session(server);
    EXPECT_THROW(run(session.handle_client(ws)), core::RuntimeError);
    EXPECT_TRUE(clients.empty());
    EXPECT_TRUE(live_ids.empty());
    EXPECT_EQ(auth->unregister_client(ws), core::Value());
    EXPECT_EQ(metrics.active_connections->value(), 0.0);
}

TEST_F(SocketSessionTest, AGreetingThatCannotBeSentIsLoggedAndTheConnectionIsServed) {
    // Without a connection-info manager the greeting cannot be built. The session logs a warning,
    // sends nothing and keeps receiving.
    server.connection_info = nullptr;
    FakeConnection ws;
    ws.incoming = {"{}"};
    SocketSession session(server);
    run(session.handle_client(ws));
    EXPECT_TRUE(ws.sent.empty());
    EXPECT_THAT(logger.texts(core::LogLevel::Warning),
                Contains("[Palvar] [WARN] Failed to send connection info: The bridge server has no "
                         "connection-info manager"));
    EXPECT_EQ(handled.size(), 1u);
}

TEST_F(SocketSessionTest, ARefusedOriginIsClosedBeforeAuthentication) {
    // Checks origins against the server's own host and port. The foreign Origin header must be
    // refused with 1008 before a session id is assigned or the connection counted.
    host::OriginChecker origins("127.0.0.1", 8765);
    server.ws_auth = &origins;
    FakeConnection ws;
    ws.headers["Origin"] = "http://evil.example";
    SocketSession session(server);
    run(session.handle_client(ws));
    ASSERT_TRUE(ws.closed.has_value());
    EXPECT_EQ(ws.closed->first, 1008);
    EXPECT_EQ(ws.closed->second, "Invalid origin");
    EXPECT_TRUE(ws.session_id.empty());
    EXPECT_EQ(metrics.total_connections->value(), 0.0);
}

class SocketSessionLoginTest : public SocketSessionTest {
  protected:
    // Guests are off, and the app is rewritten with one user whose password hash the login below
    // is checked against.
    SocketSessionLoginTest() : SocketSessionTest(false) {
        app.write("app.yaml", R"(name: Session test
users:
  bob:
    id: 2
    roles: [member]
    password_hash: "$argon2id$v=19$m=65536,t=2,p=1$UOQWHj63wR/8pFBSrG0Nww$YSnwY/7tMD9aKEA/RELELdawa5JgPuUCMnXn1aX17DA"
)");
        // Replaces the shared app so it reads the rewritten file. The auth factory dereferences
        // shared when called, so it sees this one.
        shared = std::make_unique<halcor::SharedApp>(app.root());
    }
    std::string login() {
        host::AuthManager::LoginResult result;
        // login is a coroutine, so it is driven to completion through run(). An empty session id
        // means the login failed, which the test below asserts against.
        run([&]() -> Task<void> { result = co_await auth->login("127.0.0.1", "bob", "builder-demo"); }());
        return result.session_id;
    }
};

TEST_F(SocketSessionLoginTest, ALoggedInUserIsInTheUserMapsAndTheInstanceSessionIsFilled) {
    const std::string session_id = login();
    ASSERT_FALSE(session_id.empty());
    FakeConnection ws;
    // The session cookie follows another cookie, so it has to be found by name within the header.
    ws.headers["Cookie"] = "other=1; palvar_session=" + session_id;
    ws.incoming = {"{}"};
    // While the message is handled, the user and the connection are mapped both ways. After
    // cleanup both maps are empty.
    on_message = [&](Connection& c, const std::string&) {
        EXPECT_EQ(user_connections.at("bob").count(&c), 1u);
        EXPECT_EQ(connection_users.at(&c), "bob");
    };
    SocketSession session(server);
    run(session.handle_client(ws));
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_TRUE(user_connections.empty());
    EXPECT_TRUE(connection_users.empty());
    const core::Value auth_info = greeting(ws).get("data").get("auth");
    EXPECT_EQ(auth_info.get("user"), core::Value("bob"));
    EXPECT_EQ(auth_info.get("role"), core::Value("member"));
    // The framework id in the greeting equals the instance session's vS_id.
    EXPECT_EQ(auth_info.get("palvar_session").get("vspark_id"), instance->session().get("vS_id"));
    EXPECT_EQ(instance->session().get("vAuth").get("username"), core::Value("bob"));
    EXPECT_THAT(logger.texts(core::LogLevel::Info), Contains("[Palvar] [DISCONNECT] User bob disconnected"));
}

TEST_F(SocketSessionLoginTest, WithoutASessionAndWithoutGuestsNothingIsRegistered) {
    FakeConnection ws;
    SocketSession session(server);
    run(session.handle_client(ws));
    EXPECT_TRUE(ws.sent.empty());
    EXPECT_FALSE(ws.closed.has_value());
    EXPECT_TRUE(ws.session_id.empty());
    EXPECT_EQ(metrics.total_connections->value(), 0.0);
    // Not even a debug line: the connection is turned away without a greeting, a close, a session
    // id or a count.
    EXPECT_TRUE(logger.texts(core::LogLevel::Debug).empty());
}

}  // namespace
}  // namespace palvar::socket_session
