// Commands, discovery and introspection on the real bridge server over loopback sockets: two
// signed-in users with three connections and a guest, each with the rights of their user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using core::Value;

// Teams: only admins write them (the fixture's notes have no rules: signed-in users write).
void add_teams_schema(host::BridgeServerOptions& options) {
    std::ofstream(options.app_dir / "schemas" / "teams.yaml") << "vRBAC:\n"
                                                                 "  write: {require_role: admin}\n"
                                                                 "teams:\n"
                                                                 "  id: {type: int, primary_key: true}\n"
                                                                 "  name: {type: str, required: true}\n";
    options.allow_guests = true;
}

class CommandsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fx = std::make_unique<ServerFixture>(add_teams_schema);
        const std::string ada = login_cookie(fx->port, "ada", "lovelace-demo");
        const std::string bob = login_cookie(fx->port, "bob", "builder-demo");
        ASSERT_FALSE(ada.empty());
        ASSERT_FALSE(bob.empty());
        ada1 = std::make_unique<WsClient>(fx->port, Headers{{"Cookie", ada}});
        ada2 = std::make_unique<WsClient>(fx->port, Headers{{"Cookie", ada}});
        bob1 = std::make_unique<WsClient>(fx->port, Headers{{"Cookie", bob}});
        guest = std::make_unique<WsClient>(fx->port);
        for (WsClient* c : {ada1.get(), ada2.get(), bob1.get(), guest.get()}) {
            greetings.push_back(c->read_json());
        }
    }

    // Sends a command and reads the sender's reply.
    Value command(WsClient& client, Value message) {
        message.set("event", "dispatch");
        client.send(core::to_json(message));
        return client.read_json();
    }

    // The next message `client` receives, after a probe of its own: nothing else was waiting
    // when the probe's answer is the first thing it reads.
    bool nothing_waiting(WsClient& client) {
        client.send(R"({"event":"discover"})");
        const Value next = client.read_json();
        return next.is_dict() && next.contains("models");
    }

    std::unique_ptr<ServerFixture> fx;
    std::unique_ptr<WsClient> ada1, ada2, bob1, guest;
    std::vector<Value> greetings;
};

TEST_F(CommandsServerTest, AResultReachesTheSenderAndItsUsersOtherConnectionsButNoOtherUserOrGuest) {
    const Value reply = command(
        *ada1, Value::dict({{"vKey", "^CreateNotes"}, {"requestId", "a-1"}, {"data", Value::dict({{"text", "hi"}})}}));
    EXPECT_EQ(core::to_json(reply),
              R"({"result":{"model":"notes","operation":"create","row":{"id":1,"text":"hi"}},"requestId":"a-1"})");
    // Ada's other tab hears of it; Bob and the guest do not.
    EXPECT_EQ(core::to_json(ada2->read_json()), core::to_json(reply));
    EXPECT_TRUE(nothing_waiting(*bob1));
    EXPECT_TRUE(nothing_waiting(*guest));

    // A guest's own reads go back to that guest alone.
    const Value listed = command(*guest, Value::dict({{"vKey", "^ListNotes"}, {"requestId", "g-1"}}));
    EXPECT_EQ(listed.get("result").get("total"), Value(1));
    EXPECT_TRUE(nothing_waiting(*ada1));
    EXPECT_TRUE(nothing_waiting(*ada2));
    EXPECT_TRUE(nothing_waiting(*bob1));
}

TEST_F(CommandsServerTest, AGuestAndAUserWithoutTheRoleAreRefusedAndNothingIsStored) {
    EXPECT_EQ(
        core::to_json(command(
            *guest,
            Value::dict({{"vKey", "^CreateNotes"}, {"requestId", 1}, {"data", Value::dict({{"text", "guest"}})}}))),
        R"({"error":"Command execution failed: Access denied: notes","requestId":1})");
    EXPECT_EQ(
        core::to_json(command(
            *bob1,
            Value::dict({{"vKey", "^CreateTeams"}, {"requestId", 2}, {"data", Value::dict({{"name", "Chess"}})}}))),
        R"({"error":"Command execution failed: Access denied: teams","requestId":2})");
    // Bob's refusal reached Bob's connections only (he has one).
    EXPECT_TRUE(nothing_waiting(*ada1));
    const Value teams = command(*ada1, Value::dict({{"vKey", "^ListTeams"}, {"no_cache", true}}));
    ada2->read_json();
    EXPECT_EQ(teams.get("result").get("total"), Value(0));
    const Value notes = command(*ada1, Value::dict({{"vKey", "^ListNotes"}, {"no_cache", true}}));
    EXPECT_EQ(notes.get("result").get("total"), Value(0));
    // The page actions of the dispatcher are no commands a browser may name.
    EXPECT_EQ(
        core::to_json(command(
            *ada1,
            Value::dict({{"vKey", "vLink"}, {"vHorizontal", Value::dict({{"vLink", "Root"}})}, {"requestId", 3}}))),
        R"({"error":"Command execution failed: Unknown command: vLink","requestId":3})");
    ada2->read_json();
    // An admin may.
    EXPECT_EQ(command(*ada1, Value::dict({{"vKey", "^CreateTeams"}, {"data", Value::dict({{"name", "Chess"}})}}))
                  .get("result")
                  .get("row")
                  .get("name"),
              Value("Chess"));
}

TEST_F(CommandsServerTest, ReadsAreCachedPerUserAndAWriteDropsThemForEveryone) {
    const Value list = Value::dict({{"vKey", "^ListNotes"}, {"limit", 10}});
    EXPECT_FALSE(command(*bob1, list).contains("_cached"));
    EXPECT_EQ(command(*bob1, list).get("_cached"), Value(true));
    // Ada's first read of the same request is her own.
    EXPECT_FALSE(command(*ada1, list).contains("_cached"));
    ada2->read_json();
    EXPECT_EQ(command(*ada1, list).get("_cached"), Value(true));
    ada2->read_json();

    // Ada writes: Bob's stored read of notes goes too.
    command(*ada1, Value::dict({{"vKey", "^CreateNotes"}, {"data", Value::dict({{"text", "new"}})}}));
    ada2->read_json();
    const Value fresh = command(*bob1, list);
    EXPECT_FALSE(fresh.contains("_cached"));
    EXPECT_EQ(fresh.get("result").get("total"), Value(1));
}

TEST_F(CommandsServerTest, DiscoveryAndIntrospectionAgreeWithTheGreeting) {
    std::vector<std::string> greeted;
    const Value models = greetings[0].get("data").get("models");
    for (const auto& m : models.as_list()) greeted.push_back(m.get("model").as_str());
    EXPECT_THAT(greeted, ::testing::ElementsAre("notes", "teams"));

    guest->send(R"({"event":"discover"})");
    const Value discovery = guest->read_json();
    EXPECT_EQ(core::to_json(discovery.get("models")), R"(["notes","teams"])");
    EXPECT_FALSE(discovery.contains("event"));

    guest->send(R"({"event":"introspect","model":"teams"})");
    const Value teams = guest->read_json();
    EXPECT_EQ(teams.get("model"), Value("teams"));
    EXPECT_EQ(teams.get("key"), Value("id"));
    EXPECT_EQ(teams.get("fields").as_list().size(), 2u);

    guest->send(R"({"event":"introspect","model":"nope"})");
    EXPECT_EQ(core::to_json(guest->read_json()), R"({"error":"Introspection failed: Unknown model: nope"})");
}

// Each user is told which commands of each model they may run, by the models' rules: the panel
// offers only those.
TEST_F(CommandsServerTest, DiscoveryAndIntrospectionSayWhichCommandsEachUserMayRun) {
    struct Case {
        const char* who;
        WsClient* client;
        const char* notes;
        const char* teams;
    };
    const char* reads_only_notes = R"(["^ListNotes","^GetNotes","^SearchNotes"])";
    const char* every_note =
        R"(["^ListNotes","^GetNotes","^SearchNotes","^CreateNotes","^UpdateNotes","^DeleteNotes"])";
    const char* reads_only_teams = R"(["^ListTeams","^GetTeams","^SearchTeams"])";
    const char* every_team =
        R"(["^ListTeams","^GetTeams","^SearchTeams","^CreateTeams","^UpdateTeams","^DeleteTeams"])";
    const std::vector<Case> cases = {
        {"an admin", ada1.get(), every_note, every_team},
        {"a member", bob1.get(), every_note, reads_only_teams},
        {"a guest", guest.get(), reads_only_notes, reads_only_teams},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        c.client->send(R"({"event":"discover"})");
        const Value discovery = c.client->read_json();
        EXPECT_EQ(core::to_json(discovery.get("allowed").get("notes")), c.notes);
        EXPECT_EQ(core::to_json(discovery.get("allowed").get("teams")), c.teams);
        // What the model supports is still listed whole.
        EXPECT_EQ(core::to_json(discovery.get("operations").get("teams")), every_team);

        c.client->send(R"({"event":"introspect","model":"teams"})");
        EXPECT_EQ(core::to_json(c.client->read_json().get("allowed")), c.teams);
        c.client->send(R"({"event":"introspect"})");
        const Value all = c.client->read_json();
        EXPECT_EQ(core::to_json(all.get("notes").get("allowed")), c.notes);
        EXPECT_EQ(core::to_json(all.get("teams").get("allowed")), c.teams);
    }
}

// A reply larger than a connection's write queue may ever hold is answered with an error that
// names its request, and the connection goes on: the reader is not taken for one that does not
// read.
TEST_F(CommandsServerTest, AReplyTooLargeToSendIsAnsweredWithAnErrorAndTheConnectionGoesOn) {
    // Five rows of 0.9 MiB: their list is over the queue's 4 MiB.
    const std::string long_name(900 * 1024, 'n');
    for (int i = 0; i < 5; ++i) {
        const Value created =
            command(*ada1, Value::dict({{"vKey", "^CreateTeams"}, {"data", Value::dict({{"name", long_name}})}}));
        ASSERT_TRUE(created.contains("result")) << core::to_json(created).substr(0, 200);
        ada2->read_json();
    }
    const Value refused =
        command(*ada1, Value::dict({{"vKey", "^ListTeams"}, {"no_cache", true}, {"requestId", "too-big"}}));
    EXPECT_EQ(core::to_json(refused),
              R"json({"event":"error","error":"The reply is too large to send (4.4 MiB; the limit is 4 MiB)",)json"
              R"json("requestId":"too-big"})json");
    // Ada's other tab heard of it the same way, and stays too.
    EXPECT_EQ(ada2->read_json().get("requestId"), Value("too-big"));
    // Both connections go on: a read that fits is answered.
    const Value one = command(*ada1, Value::dict({{"vKey", "^GetTeams"}, {"id", 1}, {"requestId", "one"}}));
    EXPECT_EQ(one.get("requestId"), Value("one"));
    EXPECT_EQ(one.get("result").get("row").get("name"), Value(long_name));
    ada2->read_json();
    EXPECT_TRUE(nothing_waiting(*ada2));
    EXPECT_EQ(fx->snapshot().connections, 4u);
}

}  // namespace
}  // namespace palvar::testing
