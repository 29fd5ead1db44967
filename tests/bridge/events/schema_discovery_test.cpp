// DiscoveryEvents over a real connection-info manager of a throw-away app: the discovery and
// introspection answers, their errors, and a connection that is gone before the reply.

#include "bridge/events/schema_discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/connection_info.hpp"

namespace palvar::schema_discovery {
namespace {

using core::Value;
using host::Connection;
using host::Task;
using ::testing::Contains;
using ::testing::ElementsAre;

// Stands in for a browser socket: each successful send is kept in sent for the test to parse,
// receive ends at once with no message, send_from_worker reports false and is_open is always true.
class FakeConnection : public Connection {
  public:
    std::vector<std::string> sent;
    // When set, send throws host::ConnectionClosed before recording anything, so sent stays as it
    // was and the handler sees a connection that closed before the reply.
    bool fail_sends = false;
    Task<void> send(std::string text) override {
        if (fail_sends) throw host::ConnectionClosed("The connection is closed");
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

// Drives one coroutine to completion on its own io_context; the completion handler captures any
// exception and run rethrows it on the test's thread, so a handler that throws fails the test
// instead of vanishing inside the event loop.
void run(Task<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

class DiscoveryEventsTest : public ::testing::Test {
  protected:
    // Both schema files are written before the loader is built from app.root(). teams.yaml adds a
    // vRBAC block and names no primary key, which the introspection test relies on. Only ada is
    // registered with the auth manager; stranger stays unknown, so its requests take the anonymous
    // defaults.
    DiscoveryEventsTest() {
        app.write("schemas/notes.yaml",
                  "notes:\n  id: {type: int, primary_key: true}\n  title: {type: str, required: true}\n");
        app.write("schemas/teams.yaml",
                  "vRBAC:\n  write: {require_role: admin}\nteams:\n  name: {type: str, unique: true}\n");
        loader = std::make_unique<halcor::Loader>(app.root());
        info = std::make_unique<host::ConnectionInfoManager>(logger, *loader,
                                                             host::ConnectionInfoOptions{"Test", "http://x"});
        auth = std::make_unique<host::AuthManager>(logger, host::AuthOptions{}, nullptr);
        // These values surface in the log lines checked below as "User: 1" and "Role: admin".
        auth->register_client(ada, Value::dict({{"user", "ada"}, {"user_id", 1}, {"role", "admin"}}));
        // server holds plain pointers into this fixture; the fixture's members live for the whole
        // test, past every handler built from server.
        server.logger = &logger;
        server.auth = auth.get();
        server.connection_info = info.get();
    }

    // A fresh handler per call, and sent cleared first, so the answer parsed is the one from this
    // call. Exactly one message is expected; when none came, an empty Value is returned so the
    // test continues after the failed expectation.
    Value reply(FakeConnection& ws, void (*call)(DiscoveryEvents&, FakeConnection&, Value&), Value data) {
        DiscoveryEvents handler(server);
        ws.sent.clear();
        call(handler, ws, data);
        EXPECT_EQ(ws.sent.size(), 1u);
        return ws.sent.empty() ? Value() : core::from_json(ws.sent.back());
    }
    Value discover(FakeConnection& ws, Value data = Value::dict()) {
        return reply(
            ws, [](DiscoveryEvents& h, FakeConnection& c, Value& d) { run(h.handle_discover(c, d)); }, data);
    }
    Value introspect(FakeConnection& ws, Value data) {
        return reply(
            ws, [](DiscoveryEvents& h, FakeConnection& c, Value& d) { run(h.handle_introspect(c, d)); }, data);
    }

    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    std::unique_ptr<halcor::Loader> loader;
    std::unique_ptr<host::ConnectionInfoManager> info;
    std::unique_ptr<host::AuthManager> auth;
    host::ServerObject server;
    FakeConnection ada, stranger;
};

TEST_F(DiscoveryEventsTest, DiscoveryListsTheModelsOfTheGreetingWithTheirCommands) {
    const Value answer = discover(ada);
    // Models come in the order notes, then teams, matching the greeting checked further down.
    EXPECT_EQ(core::to_json(answer.get("models")), R"(["notes","teams"])");
    // Each model gets six commands: the model name capitalised, prefixed with a caret and joined
    // to List, Get, Search, Create, Update and Delete.
    EXPECT_EQ(core::to_json(answer.get("operations").get("teams")),
              R"(["^ListTeams","^GetTeams","^SearchTeams","^CreateTeams","^UpdateTeams","^DeleteTeams"])");
    EXPECT_EQ(answer.get("server"), Value("palvar"));
    // Whatever the request holds, the same answer.
    EXPECT_EQ(core::to_json(discover(ada, core::from_json(R"({"model":"x","junk":[1]})"))), core::to_json(answer));
    // The greeting names the same models.
    std::vector<std::string> greeted;
    // The model names of the connection-info greeting, taken from each entry's "model" field.
    const Value models = info->get_connection_info().get("models");
    for (const auto& m : models.as_list()) greeted.push_back(m.get("model").as_str());
    EXPECT_THAT(greeted, ElementsAre("notes", "teams"));
    const auto debug = logger.texts(core::LogLevel::Debug);
    EXPECT_THAT(debug, Contains("[Discover] Request | User: 1 | App: palvar | Role: admin | Context: session"));
    EXPECT_THAT(debug, Contains("[Discover] Discovery sent | User: 1 | Models: 2"));
    // A connection the auth manager does not know: the defaults.
    discover(stranger);
    EXPECT_THAT(logger.texts(core::LogLevel::Debug),
                Contains("[Discover] Request | User: anonymous | App: palvar | Role: guest | Context: session"));
}

TEST_F(DiscoveryEventsTest, IntrospectionAnswersOneModelOrAllAndAnUnknownModelIsAnError) {
    const Value notes = introspect(ada, core::from_json(R"({"model":"notes"})"));
    // id is reported as not required with primary_key true; title carries no primary_key entry at
    // all.
    EXPECT_EQ(core::to_json(notes.get("fields")), R"([{"name":"id","type":"int","required":false,"primary_key":true},)"
                                                  R"({"name":"title","type":"str","required":true}])");
    EXPECT_EQ(notes.get("key"), Value("id"));
    // teams declares no primary key, so its "key" is null.
    EXPECT_EQ(introspect(ada, core::from_json(R"({"model":"teams"})")).get("key"), Value());
    // A missing model, a null one and an empty string all mean every model; each answer is checked
    // only to be a dict of two entries.
    for (const char* all : {R"({})", R"({"model":null})", R"({"model":""})"}) {
        const Value answer = introspect(ada, core::from_json(all));
        ASSERT_TRUE(answer.is_dict()) << all;
        EXPECT_EQ(answer.as_dict().size(), 2u) << all;
    }
    EXPECT_THAT(logger.texts(core::LogLevel::Debug), Contains("[Introspect] Schema sent | User: 1 | Model: all"));
    EXPECT_EQ(core::to_json(introspect(ada, core::from_json(R"({"model":"nope"})"))),
              R"({"error":"Introspection failed: Unknown model: nope"})");
    // A model that is not a string is shown in the error in Python's repr form, ['notes'].
    EXPECT_EQ(core::to_json(introspect(ada, core::from_json(R"({"model":["notes"]})"))),
              R"({"error":"Introspection failed: Unknown model: ['notes']"})");
    EXPECT_THAT(logger.texts(core::LogLevel::Error),
                Contains("[Introspect] Introspection failed | User: 1 | Model: nope | Error: Unknown model: nope"));
}

TEST_F(DiscoveryEventsTest, AConnectionGoneBeforeTheReplyLogsBothFailuresAndTheHandlerReturns) {
    // Every send now throws, so each handler logs twice: once when the reply fails, then again
    // when the error reply it falls back to also fails. run would rethrow an escaping exception,
    // so both handlers must catch it.
    ada.fail_sends = true;
    DiscoveryEvents handler(server);
    run(handler.handle_discover(ada, Value::dict()));
    run(handler.handle_introspect(ada, Value::dict()));
    EXPECT_THAT(
        logger.texts(core::LogLevel::Error),
        ElementsAre("[Discover] Discovery failed | User: 1 | Error: The connection is closed",
                    "[Discover] Sending the reply failed: The connection is closed",
                    "[Introspect] Introspection failed | User: 1 | Model: all | Error: The connection is closed",
                    "[Introspect] Sending the reply failed: The connection is closed"));
}

TEST_F(DiscoveryEventsTest, WithoutAConnectionInfoManagerTheBrowserGetsTheErrorReply) {
    // Without a connection-info manager the browser still gets one reply, an error event, rather
    // than silence.
    server.connection_info = nullptr;
    EXPECT_EQ(core::to_json(discover(ada)),
              R"({"error":"Discovery failed: The bridge server has no connection-info manager"})");
}

}  // namespace
}  // namespace palvar::schema_discovery
