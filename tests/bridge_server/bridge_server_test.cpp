// The bridge server driven over real loopback sockets: connection lifecycle, limits, shutdown,
// login and the HTTP routes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "bridge/message_hub.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/connection.hpp"
#include "host/server/worker.hpp"

namespace palvar::testing {
namespace {

using host::Connection;
using host::ServerObject;
using host::Task;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keys in the dict's iteration order, which lets the tests check field order as well as presence.
std::vector<std::string> keys_of(const core::Value& dict) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : dict.as_dict()) keys.push_back(core::str(k));
    return keys;
}

// The server's own origin; sent as the Origin header, it passes the origin check.
std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Extra events the tests bind next to the server's own.
Task<void> envelope(ServerObject& server, Connection& ws, core::Value data) {
    // Built before the co_await: GCC 12 cannot keep an initializer list across one.
    std::string reply = server.message_hub->_build_response(
        data, {{"success", true}, {"message", "Saved."}, {"errors", core::Value::list()}});
    // The hub's builder adds the request's _requestId after the given fields when the request
    // carries one, as the envelope test shows.
    co_await ws.send(std::move(reply));
}

// Plants one paused generator and one schema cache under this connection's identity. These are the
// two hub entries the disconnect test expects cleanup to remove.
Task<void> park(ServerObject& server, Connection& ws, core::Value data) {
    (void)data;
    auto* hub = server.message_hub;
    const auto id = host::connection_identity(ws);
    hub->_paused_generators[id] = message_hub::PausedGeneratorState{};
    hub->_ws_schema_caches[id] = server.halcor->make_schema_cache(server.halcor->session());
    co_await ws.send(R"({"event":"parked"})");
}

Task<void> echo(ServerObject& server, Connection& ws, core::Value data) {
    (void)server;
    std::string reply = core::to_json(core::Value::dict({{"event", "echo"}, {"data", data}}));
    co_await ws.send(std::move(reply));
}

Task<void> flood(ServerObject& server, Connection& ws, core::Value data) {
    (void)server;
    (void)data;
    // 64 messages of 64 KiB each, 4 MiB in all, four times the 1 MiB write queue the non-reading
    // test sets.
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) co_await ws.send(R"({"event":"big","data":")" + big + R"("})");
}

// Holds the "slow" requests in their worker until the test lets them go, so they are in progress
// together however loaded the machine is. Open unless a test closes it.
class SlowGate {
  public:
    void close() { set(false); }
    void open() { set(true); }
    // Blocks the calling thread until the gate is open. The predicate form checks again after
    // every wakeup.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    // The flag changes under the lock, and the waiters are woken after the lock is released.
    void set(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    // Starts open, so tests that never close the gate never block.
    bool open_ = true;
};
// A single global gate, reached from the free handler function below, which has no other way to
// get at test state.
SlowGate slow_gate;

Task<void> slow(ServerObject& server, Connection& ws, core::Value data) {
    (void)server;
    (void)data;
    // Waits on a worker thread rather than on the loop, so the loop stays free to refuse further
    // requests.
    co_await host::run_in_worker([] { slow_gate.wait(); });
    co_await ws.send(R"({"event":"slow_done"})");
}

Task<void> fail(ServerObject& server, Connection& ws, core::Value data) {
    (void)server;
    (void)ws;
    (void)data;
    // The message becomes the text of the error reply that the malformed-message and request-id
    // tests expect.
    throw core::ValueError("The page could not be found");
    // The co_return makes this a coroutine, so the throw surfaces when the task runs, not when it
    // is created.
    co_return;
}

// A step on a worker thread that asks the browser: the request goes out through the loop, the
// answer comes back through the input_response event while this request still waits.
Task<void> ask(ServerObject& server, Connection& ws, core::Value data) {
    (void)data;
    // Registers a pending slot under r1 on the instance while holding its lock, so an
    // input_response for r1 can fill it.
    auto table = std::make_shared<halcor::PendingInputTable>();
    auto slot = std::make_shared<halcor::PendingInputSlot>();
    table->add("r1", slot);
    {
        auto guard = server.halcor->lock();
        server.halcor->_palvar_pending_inputs = table;
    }
    bool asked = false;
    std::optional<core::Value> answer;
    // The limits only guard against a hang: a busy machine may take long over the loop's turn
    // and the browser's answer.
    co_await host::run_in_worker([&] {
        // Reports whether the request went out. Only then does the worker wait on the slot, with
        // both waits bounded by 60 seconds.
        asked = ws.send_from_worker(R"({"event":"request_input","requestId":"r1"})", std::chrono::seconds(60));
        if (asked) answer = slot->wait_for(std::chrono::seconds(60));
    });
    std::string reply = core::to_json(core::Value::dict(
        {{"event", "answered"}, {"asked", asked}, {"value", answer ? *answer : core::Value("no answer")}}));
    co_await ws.send(std::move(reply));
}

// A page load on an instance whose pages may ask the browser: "&ask('prompt')" reads a line.
Task<void> load_asking_page(ServerObject& server, Connection& ws, core::Value data) {
    // Registers ask on each page load. It reads a line through the instance's display, which the
    // tests see as a request_input sent to the browser.
    server.halcor->vfunc.register_function("ask", [](const core::List& args, halcor::Halcor& h) {
        return core::Value(h.display()->read_line(args.empty() ? "" : core::str(args[0])));
    });
    co_await server.message_hub->_walker_events->handle_walker_execution(ws, std::move(data));
}

// Root renders without input; the first step of Question asks and then waits for the answer.
constexpr const char* kAskingPages = R"yaml(
Root:
  Intro: {vText: Welcome}
Question:
  Ask: {vFunc: "&ask('Your name?')"}
  Hello: {vText: Hi}
)yaml";

// Starts from the server's default events and adds the test handlers.
void bind_test_events(host::BridgeServerOptions& options) {
    options.events = host::default_event_map();
    options.events["envelope"] = envelope;
    options.events["park"] = park;
    options.events["echo"] = echo;
    options.events["flood"] = flood;
    options.events["slow"] = slow;
    options.events["fail"] = fail;
    options.events["ask"] = ask;
}

class BridgeServerTest : public ::testing::Test {
  protected:
    // bind_test_events runs before more, so a test's own options can replace any event, as the
    // page tests do with load_page.
    std::unique_ptr<ServerFixture> start(const std::function<void(host::BridgeServerOptions&)>& more = {}) {
        return std::make_unique<ServerFixture>([&](host::BridgeServerOptions& options) {
            bind_test_events(options);
            if (more) more(options);
        });
    }
};

TEST_F(BridgeServerTest, RefusesAForeignOriginWithTheInvalidOriginCloseCodeAndRegistersNothing) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient client(fx->port, {{"Origin", "http://evil.example"}});
    // Nothing is read before the close, not even a greeting.
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.close_code(), 1008);
    EXPECT_EQ(client.close_reason(), "Invalid origin");
    // The refused connection left no client behind and was never counted.
    const auto snap = fx->snapshot();
    EXPECT_EQ(snap.clients, 0u);
    EXPECT_EQ(fx->metrics.total_connections->value(), 0.0);
    EXPECT_THAT(fx->logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [BLOCK] Connection rejected due to invalid origin"));
}

TEST_F(BridgeServerTest, AConnectionWithoutASessionGetsNoGreetingAndIsClosedWhenGuestsAreNotAllowed) {
    auto fx = start();
    // The correct origin, so the only reason left to close is the missing session, with code 4401.
    WsClient client(fx->port, {{"Origin", origin_of(fx->port)}});
    EXPECT_EQ(client.read(), std::nullopt);  // no greeting before the close
    EXPECT_EQ(client.close_code(), 4401);
    EXPECT_EQ(client.close_reason(), "Authentication required");
    // The server's side of the close may lag the client's, so the test waits for its connection
    // count to fall before checking the rest.
    ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    const auto snap = fx->snapshot();
    EXPECT_EQ(snap.clients, 0u);
    EXPECT_EQ(snap.live_session_ids, 0u);
    EXPECT_EQ(fx->metrics.total_connections->value(), 0.0);
    EXPECT_EQ(fx->metrics.active_connections->value(), 0.0);
}

TEST_F(BridgeServerTest, AGuestIsAdmittedWithTheGuestRoleWhenTheAppAllowsGuests) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient client(fx->port);
    const core::Value greeting = client.read_json();
    const core::Value auth = greeting.get("data").get("auth");
    EXPECT_EQ(auth.get("role"), core::Value("guest"));
    EXPECT_EQ(auth.get("context"), core::Value("guest"));
    // A guest's auth carries no user key at all, and its session is not persistent.
    EXPECT_FALSE(auth.contains("user"));
    EXPECT_EQ(auth.get("palvar_session").get("persistent"), core::Value(false));
    const auto snap = fx->snapshot();
    EXPECT_EQ(snap.clients, 1u);
    // A guest is not entered in either user map.
    EXPECT_EQ(snap.user_connections, 0u);
    EXPECT_EQ(snap.connection_users, 0u);
}

TEST_F(BridgeServerTest, TheGreetingCarriesItsFieldsInOrderAndTheSessionIdsTheirForm) {
    auto fx = start();
    const std::string cookie = login_cookie(fx->port, "ada", "lovelace-demo");
    ASSERT_FALSE(cookie.empty());
    WsClient first(fx->port, {{"Cookie", cookie}, {"Origin", origin_of(fx->port)}});
    const core::Value greeting = first.read_json();
    // Field order is checked, not only presence: event, then palvar_core_url, then data. Within
    // data, auth comes last.
    EXPECT_THAT(keys_of(greeting), ElementsAre("event", "palvar_core_url", "data"));
    EXPECT_EQ(greeting.get("event"), core::Value("connection_info"));
    EXPECT_EQ(greeting.get("palvar_core_url"), core::Value(origin_of(fx->port)));
    const core::Value data = greeting.get("data");
    EXPECT_EQ(keys_of(data).back(), "auth");
    const core::Value models = data.get("models");
    ASSERT_TRUE(models.is_list());
    ASSERT_EQ(models.as_list().size(), 1u);
    // The test app defines exactly one model, notes.
    EXPECT_EQ(models.as_list()[0].get("model"), core::Value("notes"));

    const core::Value auth = data.get("auth");
    EXPECT_EQ(auth.get("user"), core::Value("ada"));
    EXPECT_EQ(auth.get("role"), core::Value("admin"));
    const core::Value session = auth.get("palvar_session");
    EXPECT_THAT(keys_of(session), ElementsAre("session_id", "vspark_id", "full_id", "created_at", "persistent"));
    const std::string bridge_id = session.get("session_id").as_str();
    const std::string vspark_id = session.get("vspark_id").as_str();
    // Each id is a prefix followed by eight lowercase hex digits. full_id joins them as the
    // framework id, a colon, then the bridge id.
    EXPECT_TRUE(std::regex_match(bridge_id, std::regex("vB_[0-9a-f]{8}"))) << bridge_id;
    EXPECT_TRUE(std::regex_match(vspark_id, std::regex("vS_[0-9a-f]{8}"))) << vspark_id;
    EXPECT_EQ(session.get("full_id"), core::Value(vspark_id + ":" + bridge_id));
    EXPECT_EQ(session.get("persistent"), core::Value(true));

    // A second tab of the same browser: the same framework session, its own bridge session.
    WsClient second(fx->port, {{"Cookie", cookie}});
    const core::Value again = second.read_json().get("data").get("auth").get("palvar_session");
    EXPECT_EQ(again.get("vspark_id"), core::Value(vspark_id));
    EXPECT_NE(again.get("session_id"), core::Value(bridge_id));
    const auto snap = fx->snapshot();
    EXPECT_EQ(snap.clients, 2u);
    // One user with two connections: one entry in user_connections, and two in connection_users.
    EXPECT_EQ(snap.user_connections, 1u);
    EXPECT_EQ(snap.connection_users, 2u);
    EXPECT_EQ(fx->metrics.active_connections->value(), 2.0);
}

TEST_F(BridgeServerTest, TheReplyEnvelopeKeepsTheFieldOrderAndEndsWithTheRequestId) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient client(fx->port);
    client.read_json();
    client.send(R"({"event":"envelope","_requestId":7})");
    // With _requestId 7 the reply ends with that field; without it, no such field appears.
    EXPECT_EQ(client.read(),
              std::optional<std::string>(R"({"success":true,"message":"Saved.","errors":[],"_requestId":7})"));
    client.send(R"({"event":"envelope"})");
    EXPECT_EQ(client.read(), std::optional<std::string>(R"({"success":true,"message":"Saved.","errors":[]})"));
}

TEST_F(BridgeServerTest, AnAbruptDisconnectIsCleanedUpCompletely) {
    auto fx = start();
    const std::string cookie = login_cookie(fx->port, "bob", "builder-demo");
    {
        WsClient client(fx->port, {{"Cookie", cookie}});
        client.read_json();
        client.send(R"({"event":"park"})");
        EXPECT_EQ(client.read_json().get("event"), core::Value("parked"));
        const auto snap = fx->snapshot();
        // The paused generator and the schema cache that park planted.
        EXPECT_EQ(snap.hub_entries, 2u);
        EXPECT_EQ(fx->metrics.active_connections->value(), 1.0);
        // Drops the socket without a close handshake.
        client.drop();
    }
    // The server notices the drop on its own schedule, so the test waits for the connection count
    // to reach zero.
    ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    const auto snap = fx->snapshot();
    EXPECT_EQ(snap.clients, 0u);
    EXPECT_EQ(snap.user_connections, 0u);
    EXPECT_EQ(snap.connection_users, 0u);
    EXPECT_EQ(snap.live_session_ids, 0u);
    EXPECT_EQ(snap.hub_entries, 0u);
    EXPECT_EQ(fx->metrics.active_connections->value(), 0.0);
    // Counted as what it was: a dropped socket, not a normal close.
    EXPECT_EQ(fx->metrics.disconnections_total->labels({"dropped"}).value(), 1.0);
    EXPECT_EQ(fx->metrics.disconnections_total->labels({"normal"}).value(), 0.0);
    EXPECT_THAT(fx->logger.texts(core::LogLevel::Info),
                ::testing::Contains("[Palvar] [DISCONNECT] User bob disconnected"));
    const auto debug = fx->logger.texts(core::LogLevel::Debug);
    // rfind at position 0 is a starts-with test on each debug line.
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& t) {
        return t.rfind("[Phase1] Cleaned up schema cache for ws_id=", 0) == 0;
    }));
}

TEST_F(BridgeServerTest, ShutdownClosesEveryConnectionWithGoingAwayAndEndsTheLoop) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient one(fx->port);
    WsClient two(fx->port);
    one.read_json();
    two.read_json();
    const auto started = std::chrono::steady_clock::now();
    fx->server->request_shutdown();
    EXPECT_EQ(one.read(), std::nullopt);
    EXPECT_EQ(two.read(), std::nullopt);
    // Both connections are closed with 1001, going away.
    EXPECT_EQ(one.close_code(), 1001);
    EXPECT_EQ(one.close_reason(), "going away");
    EXPECT_EQ(two.close_code(), 1001);
    // Ended by the closed connections, long before the idle limit (five minutes) would end them;
    // the bound is generous, for a busy machine.
    EXPECT_TRUE(fx->stop(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(fx->snapshot().clients, 0u);
    EXPECT_EQ(fx->metrics.active_connections->value(), 0.0);
}

TEST_F(BridgeServerTest, OversizeAndMalformedMessagesGetAClearErrorAndTheConnectionGoesOn) {
    // Small limits, 64 KiB per message and a JSON depth of 8, so the cases below trip them
    // cheaply.
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        o.max_message_bytes = 64 * 1024;
        o.max_json_depth = 8;
    });
    WsClient client(fx->port);
    client.read_json();
    struct Case {
        std::string send;
        bool binary;
        std::string error_starts;
    };
    // Each case must yield an error event on the same connection. 200 KiB is over the 65536-byte
    // limit, and the arrays nested inside the object go deeper than 8.
    const std::vector<Case> cases = {
        {std::string(200 * 1024, 'x'), false, "Message too large: the limit is 65536 bytes"},
        {"{not json", false, "Invalid message: "},
        {"[1, 2]", false, "Invalid message: a JSON object is expected"},
        {R"({"data": 1})", false, "Invalid message: it names no event"},
        {R"({"event":"no_such_event"})", false, "Unknown event: no_such_event"},
        {R"({"event":"echo","a":[[[[[[[[[[1]]]]]]]]]]})", false, "Invalid message: JSON input nested too deeply"},
        {"binary", true, "Binary messages are not supported"},
        {R"({"event":"fail","requestId":"r1"})", false, "The page could not be found"},
    };
    for (const auto& c : cases) {
        // Binary and text frames go through different sends of the test client.
        c.binary ? client.send_binary(c.send) : client.send(c.send);
        const core::Value reply = client.read_json();
        EXPECT_EQ(reply.get("event"), core::Value("error")) << c.send.substr(0, 40);
        EXPECT_THAT(reply.get("error").as_str(), ::testing::StartsWith(c.error_starts));
    }
    // After all eight errors the connection still serves echo, and a new connection still gets its
    // greeting.
    client.send(R"({"event":"echo","n":1})");
    EXPECT_EQ(client.read_json().get("event"), core::Value("echo"));
    WsClient other(fx->port);
    EXPECT_EQ(other.read_json().get("event"), core::Value("connection_info"));
}

TEST_F(BridgeServerTest, AnErrorReplyCarriesTheRequestIdOfTheFailedRequest) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient client(fx->port);
    client.read_json();
    client.send(R"({"event":"fail","requestId":"r1","_requestId":5})");
    // Both ids follow the error text, requestId first and then _requestId.
    EXPECT_EQ(client.read(),
              std::optional<std::string>(
                  R"({"event":"error","error":"The page could not be found","requestId":"r1","_requestId":5})"));
}

TEST_F(BridgeServerTest, AWorkerAsksTheBrowserAndItsAnswerArrivesWhileTheRequestWaits) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    WsClient client(fx->port);
    client.read_json();
    client.send(R"({"event":"ask"})");
    // The worker's request arrives through the loop while the ask handler is still waiting.
    const core::Value request = client.read_json();
    EXPECT_EQ(request.get("event"), core::Value("request_input"));
    client.send(R"({"event":"input_response","requestId":"r1","value":"42"})");
    const core::Value answered = client.read_json();
    EXPECT_EQ(answered.get("asked"), core::Value(true));
    EXPECT_EQ(answered.get("value"), core::Value("42"));
    // The answer's value never reaches the log.
    for (const auto& text : fx->logger.texts()) EXPECT_EQ(text.find("\"42\""), std::string::npos) << text;
}

TEST_F(BridgeServerTest, AClientThatDoesNotReadIsDisconnectedAndTheServerGoesOn) {
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        // A 1 MiB queue, a quarter of what flood sends.
        o.max_write_queue_bytes = 1024 * 1024;
    });
    {
        WsClient client(fx->port);
        client.read_json();
        client.send(R"({"event":"flood"})");
        // The server closes the connection itself; the client never reads past the greeting.
        ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    }
    // The overflow is counted once, under write_queue_full.
    EXPECT_EQ(fx->metrics.errors_total->labels({"write_queue_full"}).value(), 1.0);
    EXPECT_EQ(fx->metrics.active_connections->value(), 0.0);
    // A new connection is still served after the overflow.
    WsClient other(fx->port);
    other.read_json();
    other.send(R"({"event":"echo"})");
    EXPECT_EQ(other.read_json().get("event"), core::Value("echo"));
}

TEST_F(BridgeServerTest, RequestsInProgressPerConnectionAreCapped) {
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        o.max_requests_in_progress = 2;
    });
    WsClient client(fx->port);
    client.read_json();
    // The first two stay in progress until the third has been refused.
    slow_gate.close();
    // Reopens the gate on any exit from the test, so no worker thread is left blocked on it.
    struct OpenAtEnd {
        ~OpenAtEnd() { slow_gate.open(); }
    } open_at_end;
    // Three requests against a cap of 2. The refusal of the third arrives first, because the first
    // two are still held at the gate.
    for (int i = 0; i < 3; ++i) client.send(R"({"event":"slow"})");
    EXPECT_EQ(client.read_json().get("event").as_str(), "error");
    slow_gate.open();
    std::vector<std::string> events;
    for (int i = 0; i < 2; ++i) events.push_back(client.read_json().get("event").as_str());
    EXPECT_THAT(events, ElementsAre("slow_done", "slow_done"));
}

TEST_F(BridgeServerTest, LoginLogoutAndTheSessionCookie) {
    auto fx = start([](auto& o) { o.auth.base_delay = std::chrono::milliseconds(60000); });
    const auto ok = http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo");
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(ok.header("location"), "/");
    EXPECT_THAT(ok.header("set-cookie"),
                ::testing::MatchesRegex("palvar_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict"));

    // Keeps only the name=value part, everything before the first semicolon.
    const std::string cookie = ok.header("set-cookie").substr(0, ok.header("set-cookie").find(';'));
    EXPECT_EQ(http_request(fx->port, "GET", "/", "", {{"Cookie", cookie}}).status, 200);
    // Without a cookie, the root redirects to the login page.
    EXPECT_EQ(http_request(fx->port, "GET", "/").header("location"), "/login.html");

    WsClient client(fx->port, {{"Cookie", cookie}});
    client.read_json();
    const auto out =
        http_request(fx->port, "POST", "/logout", "", {{"Cookie", cookie}, {"Origin", origin_of(fx->port)}});
    EXPECT_EQ(out.status, 303);
    EXPECT_THAT(out.header("set-cookie"), HasSubstr("Max-Age=0"));
    // Logout also closes the open socket of that session, with 1000 and logged out.
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.close_code(), 1000);
    EXPECT_EQ(client.close_reason(), "logged out");
    // After logout the same cookie leads to the login page with error=expired.
    EXPECT_EQ(http_request(fx->port, "GET", "/", "", {{"Cookie", cookie}}).header("location"),
              "/login.html?error=expired");
}

TEST_F(BridgeServerTest, AppPathsServeTheAppAndTheLoginReturnsToTheRequestedPath) {
    auto fx = start();
    // Without a session an app path leads to the login, which remembers the path.
    EXPECT_EQ(http_request(fx->port, "GET", "/Data_Room/User_List").header("location"),
              "/login.html?next=%2FData_Room%2FUser_List");
    const auto in = http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo&next=%2FSurvey");
    EXPECT_EQ(in.header("location"), "/Survey");
    const std::string cookie = in.header("set-cookie").substr(0, in.header("set-cookie").find(';'));
    const auto page = http_request(fx->port, "GET", "/Survey", "", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<!doctype html><title>app</title>");
    // A block of another page file, as a link opens it, is an app path too: reloading it works.
    for (const std::string linked : {"/@.UI.ui.main.Staff_Room", "/%40.UI.ui.main.Staff_Room"}) {
        const auto reloaded = http_request(fx->port, "GET", linked, "", {{"Cookie", cookie}});
        EXPECT_EQ(reloaded.status, 200) << linked;
        EXPECT_EQ(reloaded.body, "<!doctype html><title>app</title>") << linked;
    }
    EXPECT_EQ(http_request(fx->port, "GET", "/%40.UI.ui.main.Staff_Room").header("location"),
              "/login.html?next=%2F%2540.UI.ui.main.Staff_Room");
    // This next decodes to /@.UI.x.Y, a path of this site, so the login returns there.
    EXPECT_EQ(http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo&next=%2F%40.UI.x.Y")
                  .header("location"),
              "/@.UI.x.Y");
    // Only a path of this site is a place to return to.
    for (const std::string next :
         {"%2F%2Fevil.example", "https%3A%2F%2Fevil.example", "%2F%5Cevil.example", "Survey"}) {
        EXPECT_EQ(http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo&next=" + next)
                      .header("location"),
                  "/")
            << next;
    }
    // An empty password goes back to the login page with error=required.
    EXPECT_EQ(http_request(fx->port, "POST", "/login", "username=ada&password=").header("location"),
              "/login.html?error=required");
}

TEST_F(BridgeServerTest, FailedLoginsAreSlowedPerAddressAndForeignFormsRefused) {
    auto fx = start([](auto& o) {
        // Two failures are free. The third attempt is throttled for the 60-second base delay, even
        // though its password is right.
        o.auth.free_failures = 2;
        o.auth.base_delay = std::chrono::milliseconds(60000);
    });
    const auto wrong = [&] { return http_request(fx->port, "POST", "/login", "username=ada&password=nope"); };
    EXPECT_EQ(wrong().header("location"), "/login.html?error=invalid");
    EXPECT_EQ(wrong().header("location"), "/login.html?error=invalid");
    const auto slowed = http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo");
    EXPECT_EQ(slowed.header("location"), "/login.html?error=throttled&retry=60");
    EXPECT_EQ(slowed.header("retry-after"), "60");
    // A throttled login sets no cookie, even with the right password.
    EXPECT_TRUE(slowed.header("set-cookie").empty());

    const auto foreign = http_request(fx->port, "POST", "/login", "username=ada&password=lovelace-demo",
                                      {{"Origin", "http://evil.example"}});
    // A login form sent from another origin is refused with 403.
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(BridgeServerTest, StaticFilesStayInsideTheWebFolder) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    const auto css = http_request(fx->port, "GET", "/css/site.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(css.body, "body {}");
    EXPECT_EQ(http_request(fx->port, "GET", "/").status, 200);
    // Parent paths, encoded parent paths, dotfiles and missing files all answer 404.
    for (const std::string target :
         {"/../app.yaml", "/%2e%2e/app.yaml", "/css/../../app.yaml", "/.hidden", "/nothing.js"}) {
        EXPECT_EQ(http_request(fx->port, "GET", target).status, 404) << target;
    }
    EXPECT_EQ(http_request(fx->port, "GET", "/healthz").body, "ok\n");
    EXPECT_EQ(http_request(fx->port, "GET", "/navbar").status, 204);  // no bar: no content
    // /ws without a WebSocket upgrade answers 426, and a DELETE answers 405.
    EXPECT_EQ(http_request(fx->port, "GET", "/ws").status, 426);
    EXPECT_EQ(http_request(fx->port, "DELETE", "/index.html").status, 405);
}

TEST_F(BridgeServerTest, TwoHundredPagesWaitForTheirBrowsersWhileAnotherPageLoadsAndCompletes) {
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        o.events["load_page"] = load_asking_page;
    });
    fx->app.write("UI/ui.main.yaml", kAskingPages);
    // Each of the 200 clients loads Question, whose first step reads a line and so waits until its
    // own browser answers.
    constexpr int kWaiting = 200;
    std::vector<std::unique_ptr<WsClient>> waiting;
    std::vector<core::Value> request_ids;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::make_unique<WsClient>(fx->port));
        waiting.back()->read_json();
        waiting.back()->send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Question","_requestId":"q"})");
    }
    for (auto& client : waiting) {
        // A long timeout, since 200 page loads may take a while on a busy machine.
        const core::Value request = client->read_json(std::chrono::seconds(60));
        ASSERT_EQ(request.get("event"), core::Value("request_input"));
        EXPECT_EQ(request.get("prompt"), core::Value("Your name?"));
        request_ids.push_back(request.get("requestId"));
    }
    // Every page waits for its browser; far fewer worker threads than that still serve this one.
    WsClient other(fx->port);
    other.read_json();
    other.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Root","_requestId":"r"})");
    EXPECT_EQ(other.read_json().get("event"), core::Value("render_chunk"));
    // The last message ends the load with result completed and echoes its _requestId.
    EXPECT_EQ(other.read(), std::optional<std::string>(R"({"result":"completed","_requestId":"r"})"));

    for (int i = 0; i < kWaiting; ++i) {
        // Each answer is distinct, so each page must be given its own.
        waiting[i]->send(core::to_json(core::Value::dict(
            {{"event", "input_response"}, {"requestId", request_ids[i]}, {"value", "user " + std::to_string(i)}})));
    }
    for (int i = 0; i < kWaiting; ++i) {
        EXPECT_EQ(waiting[i]->read_json().get("event"), core::Value("render_chunk"));
        // The chunk that follows shows the line read as the function's result.
        EXPECT_EQ(waiting[i]->read_json().get("result"), core::Value("user " + std::to_string(i)));
        EXPECT_EQ(waiting[i]->read(), std::optional<std::string>(R"({"result":"completed","_requestId":"q"})"));
    }
}

TEST_F(BridgeServerTest, AnInputRequestIsAnsweredOnlyByTheConnectionItWentTo) {
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        o.events["load_page"] = load_asking_page;
    });
    fx->app.write("UI/ui.main.yaml", kAskingPages);
    WsClient asked(fx->port);
    WsClient stranger(fx->port);
    asked.read_json();
    stranger.read_json();
    asked.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Question"})");
    const core::Value request = asked.read_json();
    ASSERT_EQ(request.get("event"), core::Value("request_input"));
    const std::string answer_of_stranger = core::to_json(core::Value::dict(
        {{"event", "input_response"}, {"requestId", request.get("requestId")}, {"value", "Mallory"}}));
    // The stranger answers with the same request id first; the asked page must not take it.
    stranger.send(answer_of_stranger);
    // Once the stranger's answer has been handled, the page's own answer is the one it takes.
    stranger.send(R"({"event":"echo"})");
    EXPECT_EQ(stranger.read_json().get("event"), core::Value("echo"));
    asked.send(core::to_json(
        core::Value::dict({{"event", "input_response"}, {"requestId", request.get("requestId")}, {"value", "Ada"}})));
    EXPECT_EQ(asked.read_json().get("event"), core::Value("render_chunk"));
    // The page shows the answer from its own connection.
    EXPECT_EQ(asked.read_json().get("result"), core::Value("Ada"));
}

TEST_F(BridgeServerTest, AnInputStepOfAPageAsksTheBrowserAndItsAnswerIsData) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    fx->app.write("UI/ui.main.yaml", R"yaml(
Greet:
  Name: {vInput: "Your name?"}
  Hello: {vText: "Hi, {{ vHat.Name }}!"}
)yaml");
    WsClient client(fx->port);
    client.read_json();
    client.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Greet","_requestId":"g"})");
    const core::Value request = client.read_json();
    ASSERT_EQ(request.get("event"), core::Value("request_input")) << core::to_json(request);
    EXPECT_EQ(request.get("prompt"), core::Value("Your name?"));
    // What the user types is shown as it is: neither a template nor a jump.
    client.send(core::to_json(core::Value::dict(
        {{"event", "input_response"}, {"requestId", request.get("requestId")}, {"value", " {{ vHat.Name }} $Root "}})));
    // The template markers and the jump are sent back as typed, and must appear literally in the
    // greeting text.
    const core::Value chunk = client.read_json();
    ASSERT_EQ(chunk.get("event"), core::Value("render_chunk")) << core::to_json(chunk);
    EXPECT_THAT(core::to_json(chunk.get("data")), HasSubstr(R"("Hi, {{ vHat.Name }} $Root!")"));
    EXPECT_EQ(client.read(), std::optional<std::string>(R"({"result":"completed","_requestId":"g"})"));
}

// A nested workflow that refuses the user is named in the notice by its step, not by the page
// that holds it; the page's other steps are shown.
TEST_F(BridgeServerTest, ADeniedNestedWorkflowIsNamedByItsStep) {
    // The default fixture allows no guests, so the page is loaded by a user who is signed in
    // without the admin role.
    auto fx = start();
    fx->app.write("UI/ui.main.yaml", R"yaml(
Club:
  Intro: {vText: Welcome to the club}
  Price_List:
    vWizard:
      vRBAC: {require_role: admin}
      Prices: {vText: The secret prices}
)yaml");
    WsClient client(fx->port, {{"Cookie", login_cookie(fx->port, "bob", "builder-demo")}});
    client.read_json();
    client.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Club","_requestId":"c"})");
    std::string shown;
    // Collects every message up to the one with result completed, since the number of chunks is
    // not fixed here.
    while (true) {
        const core::Value message = client.read_json();
        shown += core::to_json(message) + "\n";
        if (message.get("result") == core::Value("completed")) break;
    }
    EXPECT_THAT(shown, HasSubstr("Welcome to the club"));
    // The notice names the step Price_List, written with a space.
    EXPECT_THAT(shown, HasSubstr("[ACCESS DENIED] Price List"));
    EXPECT_THAT(shown, Not(HasSubstr("[ACCESS DENIED] Club")));
    EXPECT_THAT(shown, Not(HasSubstr("The secret prices")));
}

TEST_F(BridgeServerTest, APageWaitingForAnAnswerEndsWhenItsConnectionDrops) {
    auto fx = start([](auto& o) {
        o.allow_guests = true;
        o.events["load_page"] = load_asking_page;
    });
    fx->app.write("UI/ui.main.yaml", kAskingPages);
    {
        WsClient client(fx->port);
        client.read_json();
        client.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"Question"})");
        ASSERT_EQ(client.read_json().get("event"), core::Value("request_input"));
        client.drop();
    }
    // Well before the answer's time limit (60 s), the wait is over.
    ASSERT_TRUE(wait_until([&] {
        // Polls every log line for the cancellation text.
        for (const auto& text : fx->logger.texts())
            if (text.find("Input cancelled: the page was left") != std::string::npos) return true;
        return false;
    }));
}

TEST_F(BridgeServerTest, TheMetricsEndpointServesTheExpositionThatPromtoolAccepts) {
    auto fx = start([](auto& o) { o.allow_guests = true; });
    {
        WsClient client(fx->port);
        client.read_json();
        client.send(R"({"event":"echo"})");
        client.read_json();
        // A clean close, so the disconnection is counted as normal.
        client.close();
    }
    ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    const auto metrics = http_request(fx->port, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // Counters are printed with a .0, and their names end in _total.
    EXPECT_THAT(metrics.body, HasSubstr("vpalvar_total_connections_total 1.0\n"));
    EXPECT_THAT(metrics.body, HasSubstr("vpalvar_disconnections_total{reason=\"normal\"} 1.0\n"));
    EXPECT_THAT(metrics.body, HasSubstr("vpalvar_messages_received_total{event_type=\"echo\"} 1.0\n"));

    // The exposition is linted only where the tool is installed; otherwise the test is skipped
    // after the checks above.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the exposition was "
                        "not linted";
    }
    const std::string file = (fx->app.root() / "metrics.txt").string();
    std::ofstream(file) << metrics.body;
    // The tool's output goes to a file beside the metrics, so a failed lint shows its report in
    // the test failure.
    const int status = std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str());
    std::ifstream out(file + ".out");
    const std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace palvar::testing
