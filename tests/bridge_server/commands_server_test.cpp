// Commands, discovery and introspection on the real bridge server over loopback sockets: two
// signed-in users with three connections and a guest, each with the rights of their user; the
// read cache against every way a page or a command writes, a page's sign-out and sign-in, one
// member's flood of reads beside another user's read, the bound on a result's copies to a user's
// other connections, the work of a closed connection and of a stopping server, and sessions that
// end by time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/notes_table.hpp"
#include "bridge_server/raw_websocket.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/server/worker.hpp"

namespace palvar::testing {
namespace {

using core::Value;

// Pages that write teams (a form, a data step), that sign out and in, one that scans the teams
// again and again, and one that reads many of them again and again.
constexpr const char* PAGES = R"Y(Add_Team:
  Team!:
    vDialog:
      title: New team
      model: teams
      fields: [name]
      onSubmit:
        vData: {model: teams, action: insert}
  Done: {vText: Team added}
Make_Team:
  Made:
    vData: {model: teams, operation: create, data: {name: Made by a page}}
  Done: {vText: Team made}
Sign_Out:
  Out: {vLogout: true}
Scan_Teams:
  Started:
    vData: {model: teams, operation: read, where: {id: [1, 2]}}
  Scan_1: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Scan_2: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Scan_3: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Scan_4: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Scan_5: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Scan_6: {vData: {model: teams, operation: read, where: {name: no such team}}}
  Done: {vText: Scanned}
Read_Teams:
  Read_1: {vData: {model: teams, operation: read, limit: 300}}
  Read_2: {vData: {model: teams, operation: read, limit: 300}}
  Read_3: {vData: {model: teams, operation: read, limit: 300}}
  Read_4: {vData: {model: teams, operation: read, limit: 300}}
  Read_5: {vData: {model: teams, operation: read, limit: 300}}
  Read_6: {vData: {model: teams, operation: read, limit: 300}}
  Read_7: {vData: {model: teams, operation: read, limit: 300}}
  Read_8: {vData: {model: teams, operation: read, limit: 300}}
  Done: {vText: Read}
Sign_In:
  Who!:
    vDialog:
      title: Sign in
      fields: [username, password]
      onSubmit: {vLogin: {}}
  Done: {vText: Signed in}
)Y";

// Teams: only admins write them (the fixture's notes have no rules: signed-in users write).
// Secrets: only signed-in users read them. The terminal runs trusted page files for ada.
void add_teams_schema(host::BridgeServerOptions& options) {
    std::ofstream(options.app_dir / "schemas" / "teams.yaml") << "vRBAC:\n"
                                                                 "  write: {require_role: admin}\n"
                                                                 "teams:\n"
                                                                 "  id: {type: int, primary_key: true}\n"
                                                                 "  name: {type: str, required: true}\n";
    std::ofstream(options.app_dir / "schemas" / "secrets.yaml") << "vRBAC:\n"
                                                                   "  read: {require_auth: true}\n"
                                                                   "secrets:\n"
                                                                   "  id: {type: int, primary_key: true}\n"
                                                                   "  text: {type: str}\n";
    std::filesystem::create_directories(options.app_dir / "UI");
    std::ofstream(options.app_dir / "UI" / "ui.main.yaml") << PAGES;
    std::ofstream(options.app_dir / "app.yaml") << TEST_APP_YAML << "settings:\n  VTERMINAL_MODE: trusted\n";
    options.allow_guests = true;
    options.terminal.allow_trusted = true;
}

// Rows enough that each search of the teams' names takes a while.
void fill_teams(ServerFixture& fx) {
    std::filesystem::create_directories(fx.app.root() / "data");
    SQLite::Database db((fx.app.root() / "data" / "app.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE IF NOT EXISTS teams (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO teams (name) SELECT 'team ' || i FROM n");
}

class CommandsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fx = std::make_unique<ServerFixture>(add_teams_schema);
        const std::string ada = login_cookie(fx->port, "ada", "lovelace-demo");
        const std::string bob = login_cookie(fx->port, "bob", "builder-demo");
        ASSERT_FALSE(ada.empty());
        ASSERT_FALSE(bob.empty());
        bob_cookie = bob;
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

    // A new connection of a signed-in user, its greeting read.
    std::unique_ptr<WsClient> connect(const std::string& user) {
        const std::string cookie = login_cookie(fx->port, user, user == "ada" ? "lovelace-demo" : "builder-demo");
        auto client = std::make_unique<WsClient>(fx->port, Headers{{"Cookie", cookie}});
        client->read_json();
        return client;
    }

    // Loads a page block and reads its messages up to the page's end (or its gate, when it has
    // one); answers them.
    static std::vector<Value> load(WsClient& client, const std::string& block) {
        client.send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":")" + block +
                    R"(","_requestId":"page"})");
        return read_until(client, [](const Value& m) {
            return core::truthy(m.get("is_gate")) || m.get("result") == Value("completed") || m.contains("error");
        });
    }

    // Reads messages until one that `last` accepts; answers all of them.
    static std::vector<Value> read_until(WsClient& client, const std::function<bool(const Value&)>& last) {
        std::vector<Value> messages;
        do {
            messages.push_back(client.read_json(std::chrono::seconds(30)));
        } while (!last(messages.back()));
        return messages;
    }

    // Submits the dialog of a gate (the last of `page`) and reads up to the form's reply and the
    // first step the page shows after its gate, in whichever order they come; answers the form's
    // reply.
    static Value submit(WsClient& client, const std::vector<Value>& page, Value data) {
        const std::string dialog = dialog_id_in(page.back().get("data"));
        client.send(core::to_json(
            Value::dict({{"event", "form_submit"}, {"dialogId", dialog}, {"data", data}, {"_requestId", "form"}})));
        Value reply;
        bool resumed = false;
        read_until(client, [&](const Value& m) {
            if (m.contains("success")) reply = m;
            resumed = resumed || (m.get("event") == Value("render_chunk") && !core::truthy(m.get("is_gate")));
            return !reply.is_none() && (resumed || reply.get("success") != Value(true));
        });
        return reply;
    }

    // How many teams a fresh read of Bob's finds, and whether the cache answered it.
    std::pair<Value, bool> bobs_teams() {
        const Value reply = command(*bob1, Value::dict({{"vKey", "^ListTeams"}}));
        return {reply.get("result").get("total"), reply.get("_cached") == Value(true)};
    }

    // Rows enough that each search of the teams' names takes a while.
    void add_many_teams() { fill_teams(*fx); }

    // How many messages holding a command's result `client` receives before the answer to a probe
    // of its own.
    static std::size_t results_waiting(WsClient& client) {
        client.send(R"({"event":"discover"})");
        std::size_t results = 0;
        for (Value next = client.read_json(); !next.contains("models"); next = client.read_json()) {
            if (next.contains("result") || next.contains("error")) ++results;
        }
        return results;
    }
    static std::size_t results_waiting(RawWebSocket& tab) {
        tab.send_text(R"({"event":"discover"})");
        std::size_t results = 0;
        while (true) {
            const RawWebSocket::Frame frame = tab.read_frame();
            if (frame.opcode != 1) continue;
            const Value next = core::from_json(frame.payload, core::JsonLimits{frame.payload.size(), 64});
            if (next.contains("models")) return results;
            if (next.contains("result") || next.contains("error")) ++results;
        }
    }

    // How many times the server's log holds `line`.
    long logged(const std::string& line) {
        const auto lines = fx->logger.texts();
        return std::count(lines.begin(), lines.end(), line);
    }

    // The sockets this process holds open (the server's and the test's own).
    static std::size_t open_sockets() {
        std::size_t sockets = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(entry.path(), ec);
            if (!ec && target.string().rfind("socket:", 0) == 0) ++sockets;
        }
        return sockets;
    }

    static constexpr const char* SLOW_SEARCH =
        R"({"event":"dispatch","vKey":"^SearchTeams","query":"no such team","limit":1,"no_cache":true})";
    static constexpr const char* SEARCH_QUEUED = "[Execute] Non-cacheable command | Command: ^SearchTeams | User: 2";
    static constexpr const char* SEARCH_RAN = "[Execute] Command executed | Command: ^SearchTeams | User: 2";

    std::unique_ptr<ServerFixture> fx;
    std::string bob_cookie;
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

TEST_F(CommandsServerTest, EveryWayOfWritingAModelDropsAnotherUsersStoredReadsOfIt) {
    struct WritePath {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<WritePath> paths = {
        {"a command sent as a read",
         [this] {
             auto ada = connect("ada");
             const Value reply = command(
                 *ada, Value::dict(
                           {{"vKey", "^CreateTeams"}, {"action", "read"}, {"data", Value::dict({{"name", "Chess"}})}}));
             EXPECT_TRUE(reply.contains("result")) << core::to_json(reply);
         }},
        {"a form",
         [this] {
             auto ada = connect("ada");
             const auto page = load(*ada, "Add_Team");
             const Value reply = submit(*ada, page, Value::dict({{"name", "Go"}}));
             EXPECT_EQ(reply.get("success"), Value(true)) << core::to_json(reply);
         }},
        {"a page's data step",
         [this] {
             auto ada = connect("ada");
             const auto page = load(*ada, "Make_Team");
             EXPECT_EQ(page.back().get("result"), Value("completed"));
         }},
        {"a trusted page-file run",
         [this] {
             auto ada = connect("ada");
             ada->send(core::to_json(
                 Value::dict({{"event", "execute_code"},
                              {"requestId", "run"},
                              {"content",
                               "```vui\nvVaF:\n  Add:\n    vData: {model: teams, operation: create, data: {name: "
                               "From the terminal}}\n```"}})));
             const Value reply = read_until(*ada, [](const Value& m) {
                                     return m.get("event") == Value("execute_code_response");
                                 }).back();
             EXPECT_EQ(reply.get("success"), Value(true)) << core::to_json(reply);
         }},
    };
    std::int64_t teams = 0;
    EXPECT_EQ(bobs_teams(), std::make_pair(Value(teams), false));
    for (const auto& path : paths) {
        // Bob's read is stored...
        EXPECT_EQ(bobs_teams(), std::make_pair(Value(teams), true)) << path.name;
        path.write();
        ++teams;
        // ...and gone once Ada has written a team, whichever way.
        EXPECT_EQ(bobs_teams(), std::make_pair(Value(teams), false)) << path.name;
    }
}

TEST_F(CommandsServerTest, AWriteSentAsAReadRunsEachTimeAndIsNeverAnsweredFromTheCache) {
    const Value create =
        Value::dict({{"vKey", "^CreateTeams"}, {"action", "read"}, {"data", Value::dict({{"name", "Chess"}})}});
    for (int i = 0; i < 2; ++i) {
        const Value reply = command(*ada1, create);
        ada2->read_json();
        EXPECT_FALSE(reply.contains("_cached"));
        EXPECT_EQ(reply.get("result").get("operation"), Value("create"));
    }
    EXPECT_EQ(bobs_teams(), std::make_pair(Value(2), false));
}

TEST_F(CommandsServerTest, APagesSignOutAndSignInChangeTheConnectionsUserForTheCacheAccessAndDelivery) {
    auto bob2 = connect("bob");
    const Value secrets = Value::dict({{"vKey", "^ListSecrets"}});
    EXPECT_FALSE(command(*bob1, secrets).contains("_cached"));
    EXPECT_EQ(command(*bob1, secrets).get("_cached"), Value(true));
    bob2->read_json();
    bob2->read_json();

    // Signed out by a page: no stored read of Bob's answers, the access check refuses, and Bob's
    // other tab's results no longer reach this connection.
    load(*bob1, "Sign_Out");
    EXPECT_EQ(core::to_json(command(*bob1, secrets)),
              R"({"error":"Command execution failed: Access denied: secrets"})");
    EXPECT_EQ(command(*bob2, secrets).get("_cached"), Value(true));
    EXPECT_TRUE(nothing_waiting(*bob1));

    // Signed in as Ada by a page: Ada's rights, Ada's cache, Ada's tabs.
    const auto page = load(*bob1, "Sign_In");
    EXPECT_EQ(submit(*bob1, page, Value::dict({{"username", "ada"}, {"password", "lovelace-demo"}})).get("success"),
              Value(true));
    const Value created =
        command(*bob1, Value::dict({{"vKey", "^CreateTeams"}, {"data", Value::dict({{"name", "By ada"}})}}));
    EXPECT_EQ(created.get("result").get("operation"), Value("create")) << core::to_json(created);
    EXPECT_EQ(core::to_json(ada1->read_json()), core::to_json(created));
    EXPECT_EQ(core::to_json(ada2->read_json()), core::to_json(created));
    EXPECT_TRUE(nothing_waiting(*bob2));
}

TEST_F(CommandsServerTest, AWhereListHasACapWithAClearError) {
    const auto ids = [](int count) {
        core::List list;
        for (int i = 0; i < count; ++i) list.emplace_back(i);
        return Value::dict({{"id", Value::list(std::move(list))}});
    };
    for (const char* command_name : {"^ListTeams", "^GetTeams", "^SearchTeams"}) {
        const Value at_cap =
            command(*bob1, Value::dict({{"vKey", command_name}, {"where", ids(1000)}, {"no_cache", true}}));
        EXPECT_TRUE(at_cap.contains("result")) << command_name << " " << core::to_json(at_cap);
        EXPECT_EQ(core::to_json(command(*bob1, Value::dict({{"vKey", command_name}, {"where", ids(1001)}}))),
                  R"({"error":"Command execution failed: where: at most 1000 values in all, not 1001"})")
            << command_name;
    }
}

TEST_F(CommandsServerTest, AnotherUsersReadIsServedWhileOneMembersFloodOfReadsWaitsItsTurn) {
    add_many_teams();
    constexpr int CONNECTIONS = 6;
    constexpr int EACH = 8;
    std::vector<std::unique_ptr<WsClient>> flood;
    for (int c = 0; c < CONNECTIONS; ++c) flood.push_back(connect("bob"));
    const std::string search = R"({"event":"dispatch","vKey":"^SearchTeams","query":"no such team","limit":1,)"
                               R"("no_cache":true})";
    for (auto& client : flood) {
        for (int i = 0; i < EACH; ++i) client->send(search);
    }
    const auto flood_line = "[Execute] Non-cacheable command | Command: ^SearchTeams | User: 2";
    const auto done_line = "[Execute] Command executed | Command: ^SearchTeams | User: 2";
    const auto count = [&](const std::string& line) {
        const auto lines = fx->logger.texts();
        return std::count(lines.begin(), lines.end(), line);
    };
    // All of Bob's searches have been handed to the workers before Ada asks.
    ASSERT_TRUE(wait_until([&] { return count(flood_line) == CONNECTIONS * EACH; }, std::chrono::seconds(60)));
    const Value ada_read = command(*ada1, Value::dict({{"vKey", "^GetTeams"}, {"id", 1}, {"requestId", "ada"}}));
    EXPECT_EQ(ada_read.get("result").get("row").get("name"), Value("team 1"));
    const auto before_ada = count(done_line);
    for (auto& client : flood) {
        for (int i = 0; i < EACH; ++i) EXPECT_TRUE(client->read_json(std::chrono::seconds(120)).contains("result"));
    }
    // Ada's read did not wait for Bob's flood: most of it was still to run when hers was done.
    EXPECT_LT(before_ada, CONNECTIONS * EACH / 2) << before_ada << " of Bob's searches ran before Ada's read";
}

TEST_F(CommandsServerTest, AnotherUsersReadIsServedWhileOneMembersPagesFullOfDataStepsWaitTheirTurn) {
    add_many_teams();
    // Bob's pages, each scanning the teams six times: far more data steps than the pool has
    // threads are waiting at once.
    constexpr int PAGES = 48;
    std::vector<std::unique_ptr<WsClient>> flood;
    for (int c = 0; c < PAGES; ++c) {
        flood.push_back(std::make_unique<WsClient>(fx->port, Headers{{"Cookie", bob_cookie}}));
        flood.back()->read_json();
    }
    for (auto& client : flood) {
        client->send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Scan_Teams"})");
    }
    const auto count = [&](const std::string& line) {
        const auto lines = fx->logger.texts();
        return std::count(lines.begin(), lines.end(), line);
    };
    const std::string started_line = "[vData] Read 2 rows from teams";
    const std::string scanned_line = "[vData] Read 0 rows from teams";
    // Every one of Bob's pages is past its first step, and so at its scans, before Ada asks.
    ASSERT_TRUE(wait_until([&] { return count(started_line) == PAGES; }, std::chrono::seconds(60)));
    const auto scanned_before = count(scanned_line);
    const Value ada_read = command(*ada1, Value::dict({{"vKey", "^GetTeams"}, {"id", 1}}));
    EXPECT_EQ(ada_read.get("result").get("row").get("name"), Value("team 1"));
    const auto scanned_meanwhile = count(scanned_line) - scanned_before;
    for (auto& client : flood) {
        const auto page = read_until(
            *client, [](const Value& m) { return m.get("result") == Value("completed") || m.contains("error"); });
        EXPECT_EQ(page.back().get("result"), Value("completed")) << core::to_json(page.back());
    }
    EXPECT_EQ(count(scanned_line), PAGES * 6);
    // Ada's read did not queue behind Bob's scans: few of them ran while she waited.
    EXPECT_LT(scanned_meanwhile, PAGES / 2) << scanned_meanwhile << " of Bob's scans ran while Ada waited";
}

// Users whose ids the old truthiness rule confused: an admin whose id is 0 (no user id at all to
// that rule, like a guest) and two members whose ids are 1 and "1". The ledger is the admins'.
void add_confusable_ids(host::BridgeServerOptions& options) {
    add_teams_schema(options);
    std::string yaml = TEST_APP_YAML;
    const auto replace = [&](const std::string& from, const std::string& to) {
        yaml.replace(yaml.find(from), from.size(), to);
    };
    replace("id: 1\n", "id: 0\n");
    replace("id: 2\n", "id: 1\n");
    // Cy signs in with Ada's password (her hash, under another name).
    const std::string ada_hash =
        yaml.substr(yaml.find("    password_hash:"),
                    yaml.find('\n', yaml.find("    password_hash:")) - yaml.find("    password_hash:") + 1);
    replace("roles:\n  admin:", "  cy:\n    id: \"1\"\n    roles: [member]\n" + ada_hash + "roles:\n  admin:");
    std::ofstream(options.app_dir / "app.yaml") << yaml;
    std::ofstream(options.app_dir / "schemas" / "ledger.yaml") << "vRBAC:\n"
                                                                  "  read: {require_role: admin}\n"
                                                                  "ledger:\n"
                                                                  "  id: {type: int, primary_key: true}\n"
                                                                  "  entry: {type: str}\n";
}

// A stored read answers only a request that the access rules allow, checked before the cache is
// asked, and only the person who stored it: never a guest, another guest, a connection whose
// page signed out, or a user whose id merely reads the same.
TEST(CommandsServerCache, AStoredReadAnswersOnlyItsOwnUserAndOnlyWhenAccessAllowsIt) {
    ServerFixture fx(add_confusable_ids);
    const auto connect = [&](const std::string& user, const std::string& password) {
        auto client = std::make_unique<WsClient>(
            fx.port, user.empty() ? Headers{} : Headers{{"Cookie", login_cookie(fx.port, user, password)}});
        client->read_json();
        return client;
    };
    const auto command = [](WsClient& client, Value message) {
        message.set("event", "dispatch");
        client.send(core::to_json(message));
        return client.read_json();
    };
    const Value ledger = Value::dict({{"vKey", "^ListLedger"}});
    const Value search = Value::dict({{"vKey", "^SearchNotes"}, {"query", "what the first guest looked for"}});
    const char* denied = R"({"error":"Command execution failed: Access denied: ledger"})";

    auto ada = connect("ada", "lovelace-demo");
    auto ada_signing_out = connect("ada", "lovelace-demo");
    auto bob = connect("bob", "builder-demo");
    auto cy = connect("cy", "lovelace-demo");
    auto guest = connect("", "");
    auto other_guest = connect("", "");

    // The admin (id 0) lists the ledger: stored, and hers again.
    EXPECT_FALSE(command(*ada, ledger).contains("_cached"));
    ada_signing_out->read_json();
    EXPECT_EQ(command(*ada, ledger).get("_cached"), Value(true));
    ada_signing_out->read_json();

    // A guest is refused, with or without the cache.
    EXPECT_EQ(core::to_json(command(*guest, ledger)), denied);
    EXPECT_EQ(core::to_json(command(*guest, Value::dict({{"vKey", "^ListLedger"}, {"no_cache", true}}))), denied);

    // So is Ada's other tab once its page has signed it out.
    ada_signing_out->send(
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Sign_Out","_requestId":"out"})");
    while (ada_signing_out->read_json().get("result") != Value("completed")) {
    }
    EXPECT_EQ(core::to_json(command(*ada_signing_out, ledger)), denied);

    // One guest's search is never another guest's answer.
    EXPECT_FALSE(command(*guest, search).contains("_cached"));
    EXPECT_FALSE(command(*other_guest, search).contains("_cached"));
    EXPECT_FALSE(command(*guest, search).contains("_cached"));

    // Ids 1 and "1" are two users.
    EXPECT_FALSE(command(*bob, search).contains("_cached"));
    EXPECT_EQ(command(*bob, search).get("_cached"), Value(true));
    EXPECT_FALSE(command(*cy, search).contains("_cached"));
    EXPECT_EQ(command(*cy, search).get("_cached"), Value(true));
}

// A stored read too large to write out on the loop is written out on the pool: the same reply.
TEST(CommandsServerCache, ALargeStoredReadIsAnsweredWholeWithItsOwnRequestId) {
    ServerFixture fx;
    // Twenty notes of 10 kB: a reply of 200 kB.
    fill_notes(fx, 20, 10000);
    WsClient bob(fx.port, Headers{{"Cookie", login_cookie(fx.port, "bob", "builder-demo")}});
    bob.read_json();
    const auto read_notes = [&bob](const std::string& id) {
        bob.send(R"({"event":"dispatch","vKey":"^ListNotes","limit":20,"requestId":")" + id + R"("})");
        return bob.read_json();
    };
    const Value ran = read_notes("first");
    const Value stored = read_notes("second");
    EXPECT_FALSE(ran.contains("_cached"));
    EXPECT_EQ(stored.get("_cached"), Value(true));
    EXPECT_EQ(stored.get("requestId"), Value("second"));
    EXPECT_GT(core::to_json(stored).size(), std::size_t{200000});
    EXPECT_EQ(core::to_json(stored.get("result")), core::to_json(ran.get("result")));
}

// Sessions that end by time close their idle sockets as a log-out does, with 4401.
TEST(CommandsServerSessions, ASessionThatEndsByTimeClosesItsIdleSocketWith4401) {
    struct Case {
        const char* name;
        std::chrono::seconds idle;
        std::chrono::seconds max_age;
    };
    for (const Case& c : {Case{"idle", std::chrono::seconds(2), std::chrono::hours(1)},
                          Case{"max age", std::chrono::hours(1), std::chrono::seconds(2)}}) {
        ServerFixture fx([&](host::BridgeServerOptions& options) {
            options.auth.session_idle_timeout = c.idle;
            options.auth.session_max_age = c.max_age;
        });
        // A slow machine may let a short session end before its socket opens: then once more.
        std::unique_ptr<WsClient> client;
        std::string cookie;
        for (int attempt = 0; attempt < 5 && !client; ++attempt) {
            cookie = login_cookie(fx.port, "ada", "lovelace-demo");
            auto opened = std::make_unique<WsClient>(fx.port, Headers{{"Cookie", cookie}});
            const auto first = opened->read();
            if (first && first->find("connection_info") != std::string::npos) client = std::move(opened);
        }
        ASSERT_TRUE(client) << c.name;
        client->read_until_closed(std::chrono::seconds(60));
        EXPECT_EQ(client->close_code(), 4401) << c.name;
        EXPECT_EQ(client->close_reason(), "session expired") << c.name;
        // The session is over: its cookie opens nothing more.
        WsClient again(fx.port, Headers{{"Cookie", cookie}});
        again.read_until_closed();
        EXPECT_EQ(again.close_code(), 4401) << c.name;
    }
}

// A session used only over its WebSocket is saved as used: the session file learns of a message
// as of an HTTP request, so a restart long after the login, but soon after the last message, does
// not end it. The stored times are moved back to stand for the hours that pass.
TEST(CommandsServerSessions, ASessionUsedOnlyOverItsWebSocketOutlivesARestartPastItsIdleTimeFromTheLogin) {
    const halcor::testing::TempApp folder;
    const std::filesystem::path file = folder.root() / "sessions.db";
    const auto with_the_file = [&](host::BridgeServerOptions& options) { options.auth.session_file = file; };
    const auto hours_pass = [&](int hours) {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE http_sessions SET created = created - " + std::to_string(hours * 3600) +
                ", last_seen = last_seen - " + std::to_string(hours * 3600));
    };
    const auto stored_last_use = [&] {
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT last_seen FROM http_sessions").getInt64();
    };
    const auto wall_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto greeted = [](std::uint16_t port, const std::string& cookie) {
        WsClient client(port, Headers{{"Cookie", cookie}});
        const auto first = client.read();
        return first && first->find("connection_info") != std::string::npos;
    };

    std::string cookie;
    {
        // Every use is written at once here, so that the test need not wait out the minute.
        ServerFixture fx([&](host::BridgeServerOptions& options) {
            with_the_file(options);
            options.auth.stored_use_interval = std::chrono::seconds(0);
        });
        cookie = login_cookie(fx.port, "ada", "lovelace-demo");
        ASSERT_FALSE(cookie.empty());
        WsClient client(fx.port, Headers{{"Cookie", cookie}});
        ASSERT_EQ(client.read_json().get("event"), Value("connection_info"));
        // Seven hours of work over the open socket (the idle time is eight): then one more message.
        hours_pass(7);
        client.send(R"({"event":"connection_info"})");
        ASSERT_EQ(client.read_json().get("event"), Value("connection_info"));
        const auto used_at = wall_now();
        EXPECT_TRUE(wait_until([&] { return stored_last_use() >= used_at - 60; }))
            << "the session file still says " << used_at - stored_last_use() << " s ago";
    }
    // Two hours later: nine since the login, two since the last use.
    hours_pass(2);
    ServerFixture fx(with_the_file);
    EXPECT_TRUE(greeted(fx.port, cookie));
}

TEST_F(CommandsServerTest, DiscoveryAndIntrospectionAgreeWithTheGreeting) {
    std::vector<std::string> greeted;
    const Value models = greetings[0].get("data").get("models");
    for (const auto& m : models.as_list()) greeted.push_back(m.get("model").as_str());
    EXPECT_THAT(greeted, ::testing::ElementsAre("notes", "secrets", "teams"));

    guest->send(R"({"event":"discover"})");
    const Value discovery = guest->read_json();
    EXPECT_EQ(core::to_json(discovery.get("models")), R"(["notes","secrets","teams"])");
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

// A result goes to the sender's other connections as one shared copy, and what waits on all of a
// user's connections together has one bound, of which copies may take half: a result too large to
// reach every tab within it reaches as many as it holds and no more (the sender's own reply
// always), while a small one reaches every tab.
TEST_F(CommandsServerTest, AResultsCopiesForTheUsersOtherConnectionsStayWithinOneBoundForAllOfThem) {
    // Four rows of 250 KiB: a list of about 1 MiB.
    const std::string long_name(250 * 1024, 'n');
    for (int i = 0; i < 4; ++i) {
        command(*ada1, Value::dict({{"vKey", "^CreateTeams"}, {"data", Value::dict({{"name", long_name}})}}));
        ada2->read_json();
    }
    // Tabs that read late, whose sockets take little of what waits for them (as a browser's over
    // a network does), so that their copies wait in the server.
    constexpr std::size_t TABS = 24;
    const std::string cookie = login_cookie(fx->port, "ada", "lovelace-demo");
    std::vector<std::unique_ptr<RawWebSocket>> tabs;
    for (std::size_t i = 0; i < TABS; ++i) {
        tabs.push_back(std::make_unique<RawWebSocket>(fx->port, Headers{{"Cookie", cookie}}, "127.0.0.1", 4096));
        tabs.back()->read_frame();  // the greeting
    }

    const Value big = command(*ada1, Value::dict({{"vKey", "^ListTeams"}, {"no_cache", true}, {"requestId", "big"}}));
    EXPECT_EQ(big.get("result").get("total"), Value(4));
    std::size_t reached = results_waiting(*ada2);
    for (auto& tab : tabs) reached += results_waiting(*tab);
    // Copies take at most half of the 16 MiB bound: eight copies of about 1 MiB waiting, and one
    // more for Ada's second tab, whose socket may have taken its copy at once; not one for each of
    // 25 tabs.
    EXPECT_GE(reached, 1u);
    EXPECT_LE(reached, 9u) << "copies of a 1 MiB result reached " << reached << " tabs";

    // Everything has drained: a small result reaches every tab.
    const Value small = command(*ada1, Value::dict({{"vKey", "^ListNotes"}, {"requestId", "small"}}));
    EXPECT_TRUE(small.contains("result"));
    EXPECT_EQ(results_waiting(*ada2), 1u);
    for (auto& tab : tabs) EXPECT_EQ(results_waiting(*tab), 1u);
}

// A connection that closes with its requests still waiting for the worker pool lets go of them:
// they never run, its socket is closed at once (not when they would have ended), and its user's
// next request does not wait behind them.
TEST_F(CommandsServerTest, AClosedConnectionsWaitingWorkIsDroppedAndItsSocketClosedAtOnce) {
    add_many_teams();
    constexpr long CYCLES = 4;
    constexpr long EACH = 16;
    const std::size_t sockets_before = open_sockets();
    for (long cycle = 0; cycle < CYCLES; ++cycle) {
        auto bob = connect("bob");
        for (long i = 0; i < EACH; ++i) bob->send(SLOW_SEARCH);
        // All of them have reached the worker pool's queue before the socket goes.
        ASSERT_TRUE(wait_until([&] { return logged(SEARCH_QUEUED) == (cycle + 1) * EACH; }));
        bob->drop();
    }
    long ran_when_closed = 0;
    ASSERT_TRUE(wait_until([&] {
        ran_when_closed = logged(SEARCH_RAN);
        return open_sockets() <= sockets_before;
    }));
    auto bob = connect("bob");
    const Value read = command(*bob, Value::dict({{"vKey", "^GetTeams"}, {"id", 1}}));
    EXPECT_EQ(read.get("result").get("row").get("name"), Value("team 1"));
    const long ran_before_read = logged(SEARCH_RAN);
    // Only the searches already running when their socket closed ran (a few per socket).
    EXPECT_LT(ran_when_closed, CYCLES * EACH / 2) << ran_when_closed << " searches ran before the sockets closed";
    EXPECT_LT(ran_before_read, CYCLES * EACH / 2) << ran_before_read << " searches ran before Bob's next read";
}

// One user's work waiting for the worker pool has a bound: a request past it is refused at once
// with an error under its own request id, and the others are answered.
TEST_F(CommandsServerTest, OneUsersWorkWaitingForThePoolHasABoundAndARequestPastItIsRefused) {
    add_many_teams();
    constexpr std::size_t EACH = 16;  // as many as one connection may have in progress
    const std::size_t sockets = (host::worker_queue_limit() + host::worker_share()) / EACH + 2;
    std::vector<std::unique_ptr<WsClient>> flood;
    for (std::size_t c = 0; c < sockets; ++c) flood.push_back(connect("bob"));
    {
        // The database is held while the requests come, so that the first ones cannot end and
        // make room before the last ones are in.
        SQLite::Database db((fx->app.root() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
        db.exec("BEGIN EXCLUSIVE");
        for (std::size_t c = 0; c < sockets; ++c) {
            for (std::size_t i = 0; i < EACH; ++i) {
                Value search = core::from_json(SLOW_SEARCH);
                search.set("requestId", std::to_string(c) + "-" + std::to_string(i));
                flood[c]->send(core::to_json(search));
            }
        }
        ASSERT_TRUE(wait_until([&] {
            const auto lines = fx->logger.texts();
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find("Too much work is waiting for this user") != std::string::npos;
            });
        }));
        db.exec("COMMIT");
    }
    // Each connection hears its own answers and copies of the others' (all are Bob's).
    std::size_t refused = 0;
    std::size_t answered = 0;
    for (std::size_t c = 0; c < sockets; ++c) {
        const std::string own = std::to_string(c) + "-";
        std::set<std::string> ids;
        while (ids.size() < EACH) {
            const Value reply = flood[c]->read_json(std::chrono::seconds(120));
            const std::string id = core::str(reply.get("requestId"));
            if (id.rfind(own, 0) != 0 || !ids.insert(id).second) continue;
            if (reply.contains("result")) {
                ++answered;
            } else {
                EXPECT_EQ(reply.get("error"),
                          Value("Command execution failed: Too much work is waiting for this user: wait for the "
                                "answers, then try again"));
                ++refused;
            }
        }
    }
    EXPECT_GE(refused, 1u);
    EXPECT_GE(answered, host::worker_queue_limit());
}

// A server that stops drops the work still waiting for the worker pool: only what already runs
// is waited for.
TEST_F(CommandsServerTest, AStoppingServerDropsTheWorkStillWaitingForThePool) {
    add_many_teams();
    constexpr long SOCKETS = 8;
    constexpr long EACH = 16;
    std::vector<std::unique_ptr<WsClient>> flood;
    for (long c = 0; c < SOCKETS; ++c) flood.push_back(connect("bob"));
    for (auto& client : flood) {
        for (long i = 0; i < EACH; ++i) client->send(SLOW_SEARCH);
    }
    ASSERT_TRUE(wait_until([&] { return logged(SEARCH_QUEUED) == SOCKETS * EACH; }));
    // The sockets do not answer the closing handshake: the server stops at the end of its grace.
    ASSERT_TRUE(fx->stop(std::chrono::seconds(60)));
    fx->server.reset();
    EXPECT_LT(logged(SEARCH_RAN), SOCKETS * EACH / 2) << logged(SEARCH_RAN) << " searches ran before the server ended";
}

// On one loop, a user's read is served between the many large reads of guests from one address
// (one owner of work, as one user is), whose replies the loop encodes and sends: it waits for a
// slice of their work on the loop, not for all of it that came first.
TEST(CommandsServerLoopTurns, AUsersReadIsServedBetweenAnotherOwnersLargeReadsOnTheSameLoop) {
    ServerFixture fx([](host::BridgeServerOptions& options) {
        add_teams_schema(options);
        options.threads = 1;
        // The guests read their replies only at the end: all of them wait in full, past the bound
        // on what one owner's connections may hold (this test is about the loop's turns).
        options.max_owner_write_bytes = 1024 * 1024 * 1024;
    });
    fill_teams(fx);
    // Twenty notes of 10 kB: each read of them is quick for the database and large for the loop.
    fill_notes(fx, 20, 10000);
    WsClient ada(fx.port, Headers{{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    ada.read_json();
    constexpr std::size_t SOCKETS = 16;
    constexpr std::size_t EACH = 16;
    std::vector<std::unique_ptr<WsClient>> flood;
    for (std::size_t c = 0; c < SOCKETS; ++c) {
        flood.push_back(std::make_unique<WsClient>(fx.port));
        flood.back()->read_json();
    }
    const std::string their_read = "[Execute] Command executed | Command: ^ListNotes | User: ";
    const auto is_theirs = [&](const std::string& line) { return line.rfind(their_read, 0) == 0; };
    const auto their_reads = [&] {
        const auto lines = fx.logger.texts();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_theirs));
    };
    for (auto& client : flood) {
        for (std::size_t i = 0; i < EACH; ++i)
            client->send(R"({"event":"dispatch","vKey":"^ListNotes","limit":20,"no_cache":true})");
    }
    // Their reads are under way before Ada asks.
    ASSERT_TRUE(wait_until([&] { return their_reads() >= 2; }));
    ada.send(R"({"event":"dispatch","vKey":"^GetTeams","id":1,"no_cache":true})");
    EXPECT_EQ(ada.read_json(std::chrono::seconds(120)).get("result").get("row").get("name"), Value("team 1"));
    for (auto& client : flood) {
        for (std::size_t i = 0; i < EACH; ++i)
            EXPECT_TRUE(client->read_json(std::chrono::seconds(120)).contains("result"));
    }
    const auto lines = fx.logger.texts();
    const auto began =
        std::find(lines.begin(), lines.end(), "[Execute] Non-cacheable command | Command: ^GetTeams | User: 1");
    const auto ended = std::find(began, lines.end(), "[Execute] Command executed | Command: ^GetTeams | User: 1");
    ASSERT_NE(ended, lines.end());
    const auto meanwhile = static_cast<std::size_t>(std::count_if(began, ended, is_theirs));
    EXPECT_LT(meanwhile, SOCKETS * EACH / 16) << meanwhile << " of their reads were answered while Ada's waited";
}

}  // namespace
}  // namespace palvar::testing
