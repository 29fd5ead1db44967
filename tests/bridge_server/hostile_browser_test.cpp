// The real server tried as a hostile browser would: hand-written WebSocket messages on real
// pages. Nothing a browser sends gets past a form or a gate, no stored text is read as a
// template, and a browser that drops in the middle of a run leaves no half of its transaction
// behind while the server keeps answering.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace palvar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The first "rows" list in a value, at any depth (a table's rows).
core::Value rows_in(const core::Value& value) {
    if (value.is_dict()) {
        if (value.get("rows").is_list()) return value.get("rows");
        for (const auto& [key, item] : value.as_dict())
            if (auto rows = rows_in(item); !rows.is_none()) return rows;
    } else if (value.is_list()) {
        for (const auto& item : value.as_list())
            if (auto rows = rows_in(item); !rows.is_none()) return rows;
    }
    return core::Value();
}

// How many messages of `event` the server has finished handling.
std::uint64_t handled(ServerFixture& fx, std::string_view event) {
    return fx.metrics.message_latency->labels({event}).snapshot().count;
}

std::string database_file(const ServerFixture& fx) { return (fx.app.root() / "data" / "app.db").string(); }

// The rows of `sql` (each row's columns as texts, NULL as "NULL").
std::vector<std::vector<std::string>> rows_of(const ServerFixture& fx, const std::string& table,
                                              const std::string& sql) {
    if (!std::filesystem::exists(database_file(fx))) return {};
    SQLite::Database db(database_file(fx), SQLite::OPEN_READONLY);
    if (!db.tableExists(table)) return {};
    SQLite::Statement stmt(db, sql);
    std::vector<std::vector<std::string>> out;
    while (stmt.executeStep()) {
        std::vector<std::string> row;
        for (int i = 0; i < stmt.getColumnCount(); ++i)
            row.push_back(stmt.getColumn(i).isNull() ? "NULL" : stmt.getColumn(i).getString());
        out.push_back(std::move(row));
    }
    return out;
}

// A signed-in browser connection (ada, an admin), its greeting read.
class Browser {
  public:
    explicit Browser(ServerFixture& fx) : client(fx.port, {{"Cookie", cookie(fx)}}) {
        EXPECT_EQ(client.read_json().get("event"), core::Value("connection_info"));
    }
    static std::string cookie(ServerFixture& fx) { return login_cookie(fx.port, "ada", "lovelace-demo"); }
    void load(const std::string& file, const std::string& block, const std::string& request_id) {
        client.send(R"({"event":"load_page","vVaFile":")" + file + R"(","vBlock":")" + block + R"(","_requestId":")" +
                    request_id + R"("})");
    }
    void submit(const std::string& dialog_id, const std::string& fields, const std::string& request_id) {
        client.send(R"({"event":"form_submit","dialogId":")" + dialog_id + R"(","data":)" + fields +
                    R"(,"_requestId":")" + request_id + R"("})");
    }
    // Messages up to and including the first for which `last` holds.
    std::vector<core::Value> read_until(const std::function<bool(const core::Value&)>& last) {
        std::vector<core::Value> out;
        while (true) {
            out.push_back(client.read_json());
            if (last(out.back())) return out;
        }
    }
    // The next message that answers the request `request_id` (a reply or a chunk of that load).
    core::Value answer_to(const std::string& request_id) {
        return read_until([&](const core::Value& m) { return m.get("_requestId") == core::Value(request_id); }).back();
    }

    WsClient client;
};

bool is_chunk(const core::Value& m) { return m.get("event") == core::Value("render_chunk"); }
bool is_end(const core::Value& m) { return m.get("result") == core::Value("completed"); }

// --- Forms and gates -----------------------------------------------------------------------------

constexpr const char* kShop = R"Y(Shop:
  Feedback:
    vDialog:
      title: Feedback
      fields: [comment]
      onSubmit: {vFunc: "&echo('thanks')"}
  Pay!:
    vDialog:
      title: Pay
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
  Gated: {vText: The paid content}
)Y";

TEST(HostileBrowser, ADialogThatIsNotTheGateNeverResumesIt) {
    ServerFixture fx;
    fx.app.write("UI/shop.yaml", kShop);
    Browser browser(fx);
    browser.load("shop", "Shop", "p");
    const core::Value gate = browser.answer_to("p");
    ASSERT_TRUE(is_chunk(gate));
    ASSERT_EQ(gate.get("gate_key"), core::Value("Pay"));
    const std::string feedback = dialog_id_in(gate.get("data").get("Feedback"));
    const std::string pay = dialog_id_in(gate.get("data").get("Pay!"));
    ASSERT_FALSE(feedback.empty());
    ASSERT_FALSE(pay.empty());

    // The feedback form succeeds, and the page stays at its gate.
    browser.submit(feedback, R"({"comment":"nice"})", "f");
    EXPECT_EQ(browser.answer_to("f").get("success"), core::Value(true));
    ASSERT_TRUE(wait_until([&] { return handled(fx, "form_submit") == 1; }));
    EXPECT_EQ(fx.snapshot().hub_entries, 2u);  // the parked page and the schema cache

    // The gate's own form carries it on.
    browser.submit(pay, R"({"card":"4242"})", "g");
    const auto messages = browser.read_until(is_chunk);
    EXPECT_EQ(messages.front().get("_requestId"), core::Value("g"));
    EXPECT_EQ(messages.back().get("keys"), core::from_json(R"(["Gated"])"));
    EXPECT_EQ(messages.back().get("chunk_num"), core::Value(2));
}

constexpr const char* kNotesSchema = "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n";

constexpr const char* kFirstPage = R"Y(First:
  Ask!:
    vDialog:
      title: A note
      model: "@.schemas.notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
  After: {vText: after the first gate}
)Y";

constexpr const char* kSecondPage = R"Y(Second:
  Pay!:
    vDialog:
      title: Pay
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
  Secret: {vText: the second page's gated content}
)Y";

TEST(HostileBrowser, AFormOfALeftPageNeverResumesTheNextPagesGate) {
    ServerFixture fx;
    fx.app.write("UI/first.yaml", kFirstPage);
    fx.app.write("UI/second.yaml", kSecondPage);
    fx.app.write("schemas/notes.yaml", kNotesSchema);
    Browser browser(fx);
    browser.load("first", "First", "p1");
    const std::string first_dialog = dialog_id_in(browser.answer_to("p1").get("data"));
    ASSERT_FALSE(first_dialog.empty());

    // The first page's form waits for the database, which another writer holds.
    std::filesystem::create_directories(fx.app.root() / "data");
    SQLite::Database holder(database_file(fx), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    holder.exec("BEGIN IMMEDIATE");
    browser.submit(first_dialog, R"({"text":"slow"})", "f1");
    // Meanwhile the browser leaves for the second page, which parks at its own gate.
    browser.client.send(R"({"event":"page_unload","reason":"navigation"})");
    browser.load("second", "Second", "p2");
    const core::Value second_gate = browser.answer_to("p2");
    ASSERT_TRUE(is_chunk(second_gate));
    EXPECT_EQ(second_gate.get("gate_key"), core::Value("Pay"));
    holder.exec("ROLLBACK");

    // The first form succeeds; the second page stays at its gate.
    EXPECT_EQ(browser.answer_to("f1").get("success"), core::Value(true));
    ASSERT_TRUE(wait_until([&] { return handled(fx, "form_submit") == 1; }));
    EXPECT_EQ(fx.snapshot().hub_entries, 2u);
    browser.submit(dialog_id_in(second_gate.get("data")), R"({"card":"4242"})", "f2");
    const auto messages = browser.read_until(is_chunk);
    EXPECT_EQ(messages.front().get("_requestId"), core::Value("f2"));
    EXPECT_EQ(messages.back().get("keys"), core::from_json(R"(["Secret"])"));
}

constexpr const char* kWaitingPage = R"Y(Waiting:
  Name:
    vInput: Your name?
  Gate!:
    vDialog:
      title: Pay
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
  Secret: {vText: the first page's gated content}
)Y";

constexpr const char* kContactPage = R"Y(Contact:
  Write:
    vDialog:
      title: Write to us
      fields: [message]
      onSubmit: {vFunc: "&echo('sent')"}
)Y";

TEST(HostileBrowser, ALoadLeftWhileItWaitsForInputNeverParks) {
    ServerFixture fx;
    fx.app.write("UI/waiting.yaml", kWaitingPage);
    fx.app.write("UI/contact.yaml", kContactPage);
    Browser browser(fx);
    browser.load("waiting", "Waiting", "p1");
    const auto asked =
        browser.read_until([](const core::Value& m) { return m.get("event") == core::Value("request_input"); });
    EXPECT_EQ(asked.back().get("prompt"), core::Value("Your name?"));

    browser.client.send(R"({"event":"page_unload","reason":"navigation"})");
    browser.load("contact", "Contact", "p2");
    const auto contact = browser.read_until(
        [](const core::Value& m) { return is_chunk(m) && m.get("vBlock") == core::Value("Contact"); });
    const std::string write = dialog_id_in(contact.back().get("data"));
    EXPECT_EQ(browser.answer_to("p2").get("result"), core::Value("completed"));
    // Nothing is parked: the left page stopped at its gate without waiting there.
    EXPECT_EQ(fx.snapshot().hub_entries, 1u);

    browser.submit(write, R"({"message":"hello"})", "f");
    EXPECT_EQ(browser.answer_to("f").get("success"), core::Value(true));
    ASSERT_TRUE(wait_until([&] { return handled(fx, "form_submit") == 1; }));
    EXPECT_EQ(fx.snapshot().hub_entries, 1u);
}

constexpr const char* kMembersSchema = R"Y(members:
  id: {type: int, primary_key: true}
  name: {type: str, required: true}
  email: {type: str}
  role: {type: str}
  age: {type: int}
  team_id: {type: int}
  active: {type: bool}
  joined: {type: date}
)Y";

constexpr const char* kSignUpPage = R"Y(Sign_Up:
  Form!:
    vDialog:
      title: Sign up
      model: "@.schemas.members"
      fields:
        - {name: name, required: true}
        - {name: email, type: email}
        - {name: role, type: select, options: [member, admin]}
        - {name: age, type: int}
      onSubmit:
        vData: {model: "@.schemas.members", action: insert}
  Thanks: {vText: Welcome}
)Y";

TEST(HostileBrowser, OnlyTheFieldsTheDialogShowedReachTheDatabaseAndOnlyWithTheirTypes) {
    ServerFixture fx;
    fx.app.write("UI/sign-up.yaml", kSignUpPage);
    fx.app.write("schemas/members.yaml", kMembersSchema);
    Browser browser(fx);
    // A page name with "-" is a page name like any other.
    browser.load("sign-up", "Sign_Up", "p");
    const core::Value gate = browser.answer_to("p");
    ASSERT_TRUE(is_chunk(gate)) << core::to_json(gate);
    const std::string dialog = dialog_id_in(gate.get("data"));

    struct Case {
        std::string fields;
        std::string errors;  // none: the submission is refused with these errors
    };
    const std::vector<Case> refused = {
        {R"({"name":"Eve","role":"superuser"})", R"(["role: Must be one of the options"])"},
        {R"({"name":"Eve","email":"not an address"})", R"(["email: Must be an email address"])"},
        {R"({"name":"Eve","age":"12"})", R"(["age: Must be a whole number"])"},
        {R"({"name":"Eve","age":true})", R"(["age: Must be a whole number"])"},
        {R"({"name":{"$ne":1}})", R"(["name: Must be text"])"},
        {R"({"name":["Eve","Mallory"],"role":["admin"]})",
         R"(["name: Must be text","role: Must be one of the options"])"},
    };
    int n = 0;
    for (const auto& c : refused) {
        const std::string id = "r" + std::to_string(++n);
        browser.submit(dialog, c.fields, id);
        const core::Value reply = browser.answer_to(id);
        EXPECT_EQ(reply.get("success"), core::Value(false)) << c.fields;
        EXPECT_EQ(core::to_json(reply.get("errors")), c.errors) << c.fields;
    }
    EXPECT_TRUE(rows_of(fx, "members", "SELECT id FROM members").empty());

    // Fields the dialog never showed are dropped, named in a warning; the rest is stored.
    browser.submit(dialog,
                   R"({"name":"Eve","email":"eve@example.org","role":"admin","age":30,)"
                   R"("id":777,"team_id":42,"active":0,"joined":"1999-01-01"})",
                   "ok");
    EXPECT_EQ(browser.answer_to("ok").get("success"), core::Value(true));
    const auto stored =
        rows_of(fx, "members", "SELECT id, name, email, role, age, team_id, active, joined FROM members");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0][0], "777");
    EXPECT_THAT(stored[0],
                ::testing::ElementsAre(::testing::_, "Eve", "eve@example.org", "admin", "30", "NULL", "NULL", "NULL"));
    EXPECT_THAT(
        fx.logger.texts(core::LogLevel::Warning),
        ::testing::Contains("[FormSubmit] Dropped fields the dialog did not show: id, team_id, active, joined"));
}

constexpr const char* kOfferPage = R"Y(Offer:
  Say: "&echo('offered')"
  Ran: {vFunc: "&echo('ran')"}
  Buy:
    vDialog:
      title: Buy
      fields: [card]
      onSubmit: {vFunc: "&echo('paid')"}
)Y";

TEST(HostileBrowser, ADialogsActionRunsThroughItsFormOnly) {
    ServerFixture fx;
    fx.app.write("UI/offer.yaml", kOfferPage);
    Browser browser(fx);
    browser.load("offer", "Offer", "p");
    const auto page = browser.read_until(is_end);
    std::vector<std::string> signalled;
    for (const auto& m : page)
        if (m.get("event") == core::Value("vfunc_exec")) signalled.push_back(core::str(m.get("spec")));
    // Only the call that ran is signalled; the dialog's action did not run.
    EXPECT_THAT(signalled, ElementsAre("&echo('ran')"));

    browser.client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('paid')","requestId":"v1"})J");
    EXPECT_EQ(
        browser.client.read(),
        R"({"event":"execute_vfunc_response","requestId":"v1","success":false,"error":"This function call was not offered on this page"})");
    browser.client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('offered')","requestId":"v2"})J");
    EXPECT_EQ(browser.client.read(),
              R"({"event":"execute_vfunc_response","requestId":"v2","success":true,"result":"offered"})");
}

constexpr const char* kWorkflowPage = R"Y(Flow:
  Run:
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Never:
        if: "1 == 2"
        vData: {model: "@.schemas.notes", operation: create, data: {text: never}}
      Always:
        vData: {model: "@.schemas.notes", operation: create, data: {text: always}}
)Y";

TEST(HostileBrowser, AWorkflowGateRunsItsStepsByTheirConditionsAndIsAnsweredOnce) {
    ServerFixture fx;
    fx.app.write("UI/flow.yaml", kWorkflowPage);
    fx.app.write("schemas/notes.yaml", kNotesSchema);
    Browser browser(fx);
    browser.load("flow", "Flow", "p");
    browser.answer_to("p");

    browser.client.send(R"({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask","value":"go"})");
    const core::Value result =
        browser.read_until([](const core::Value& m) { return m.get("event") == core::Value("wizard_gate_result"); })
            .back();
    EXPECT_FALSE(result.get("data").contains("Never"));
    EXPECT_TRUE(result.get("data").contains("Always"));
    for (int i = 0; i < 3; ++i) {
        const std::string id = "again" + std::to_string(i);
        browser.client.send(R"({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask",)"
                            R"("value":"go","_requestId":")" +
                            id + R"("})");
        EXPECT_EQ(browser.answer_to(id).get("error"), core::Value("This gate was answered already: Run.vWizard"));
    }
    EXPECT_EQ(rows_of(fx, "notes", "SELECT text FROM notes ORDER BY id"),
              std::vector<std::vector<std::string>>{{"always"}});
}

constexpr const char* kEchoPage = R"Y(Echo:
  Run:
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Said: "{{ vHat.Ask }}"
)Y";

TEST(HostileBrowser, ATypedGateAnswerIsShownButNeverOfferedAsAFunctionCall) {
    ServerFixture fx;
    fx.app.write("UI/echo.yaml", kEchoPage);
    Browser browser(fx);
    browser.load("echo", "Echo", "p");
    browser.answer_to("p");
    browser.client.send(
        R"J({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask","value":"&echo('typed')"})J");
    const core::Value result =
        browser.read_until([](const core::Value& m) { return m.get("event") == core::Value("wizard_gate_result"); })
            .back();
    EXPECT_EQ(result.get("data").get("Said"), core::Value("&echo('typed')"));
    browser.client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('typed')","requestId":"v"})J");
    EXPECT_EQ(
        browser.client.read(),
        R"({"event":"execute_vfunc_response","requestId":"v","success":false,"error":"This function call was not offered on this page"})");
}

constexpr const char* kOtherPage = R"Y(Other:
  Hello: {vText: another page}
)Y";

TEST(HostileBrowser, ANewPageWithdrawsWhatTheLastOneOffered) {
    ServerFixture fx;
    fx.app.write("UI/offer.yaml", kOfferPage);
    fx.app.write("UI/other.yaml", kOtherPage);
    Browser browser(fx);
    browser.load("offer", "Offer", "p1");
    const auto page = browser.read_until(is_end);
    std::string buy;
    for (const auto& m : page)
        if (is_chunk(m) && buy.empty()) buy = dialog_id_in(m.get("data"));
    ASSERT_FALSE(buy.empty());

    // No page_unload: the next page load alone withdraws the offers.
    browser.load("other", "Other", "p2");
    browser.read_until(is_end);
    browser.client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('offered')","requestId":"v"})J");
    EXPECT_EQ(
        browser.client.read(),
        R"({"event":"execute_vfunc_response","requestId":"v","success":false,"error":"This function call was not offered on this page"})");
    browser.submit(buy, R"({"card":"4242"})", "f");
    EXPECT_EQ(browser.answer_to("f").get("message"),
              core::Value("Form configuration error: No onSubmit action specified."));
}

// --- Stored values are data ----------------------------------------------------------------------

TEST(HostileBrowser, StoredTextComesBackAsItWasStored) {
    ServerFixture fx;
    fx.app.write("schemas/people.yaml", "people:\n  id: {type: int, primary_key: true}\n  name: {type: str}\n");
    fx.app.write("UI/people.yaml", R"Y(People:
  _data:
    users: {model: people, order: id}
  Title: {vH2: "People: {{ data.users.0.name }}"}
  Rows:
    vData: {model: people, action: read}
  Fifth: "{{ data.users.4.name }}"
)Y");
    const std::vector<std::string> stored = {
        "{{ data.users }}", "{{ vHat.Title }}", "vHat[0]",
        "vHat['Title']",    "&echo('stored')",  "{{ data.users.0.name }}",
    };
    {
        std::filesystem::create_directories(fx.app.root() / "data");
        SQLite::Database db(database_file(fx), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)");
        for (const auto& name : stored) {
            SQLite::Statement insert(db, "INSERT INTO people (name) VALUES (?)");
            insert.bind(1, name);
            insert.exec();
        }
    }
    Browser browser(fx);
    browser.load("people", "People", "p");
    const auto page = browser.read_until(is_end);
    core::Value chunk;
    for (const auto& m : page) {
        EXPECT_NE(m.get("event"), core::Value("vfunc_exec")) << core::to_json(m);
        if (is_chunk(m)) chunk = m.get("data");
    }
    // The page's own template is filled in with the first stored name, as it was stored.
    EXPECT_THAT(core::to_json(chunk.get("Title")), HasSubstr(core::to_json(core::Value("People: {{ data.users }}"))));
    // The table of the read shows every stored name as it was stored.
    const core::Value rows = rows_in(chunk.get("Rows"));
    ASSERT_TRUE(rows.is_list()) << core::to_json(chunk);
    core::Value names = core::Value::list();
    for (const auto& row : rows.as_list()) names.as_list().push_back(row.get("name"));
    core::Value expected = core::Value::list();
    for (const auto& name : stored) expected.as_list().emplace_back(name);
    EXPECT_EQ(core::to_json(names), core::to_json(expected));
    // A stored invocation is no function call the page offers, even where a template of the page
    // put it as a whole step value.
    EXPECT_EQ(chunk.get("Fifth"), core::Value("&echo('stored')"));
    browser.client.send(R"J({"event":"execute_vfunc","vfunc":"&echo('stored')","requestId":"v"})J");
    EXPECT_EQ(core::from_json(*browser.client.read()).get("success"), core::Value(false));
}

// --- Transactions and the event loop -------------------------------------------------------------

constexpr const char* kLinksSchema =
    "links:\n  id: {type: int, primary_key: true}\n  name: {type: str}\n  parent_id: {type: int}\n";

// Five rows in one transaction: a root and four rows that point at it.
constexpr const char* kGroupPage = R"Y(Group:
  Run:
    vWizard:
      _transaction: true
      root: {vData: {model: $links, operation: create, data: {name: root}}}
      c1: {vData: {model: $links, operation: create, data: {name: child, parent_id: "{{ vHat.root.id }}"}}}
      c2: {vData: {model: $links, operation: create, data: {name: child, parent_id: "{{ vHat.root.id }}"}}}
      c3: {vData: {model: $links, operation: create, data: {name: child, parent_id: "{{ vHat.root.id }}"}}}
      c4: {vData: {model: $links, operation: create, data: {name: child, parent_id: "{{ vHat.root.id }}"}}}
  Done: {vText: done}
)Y";

// Asks /healthz every few milliseconds until stopped, counting the answers. While browsers drop,
// each is answered: no request is refused or lost. (How fast is no test's business: a busy
// machine may take long over any of them.)
class HealthWatch {
  public:
    explicit HealthWatch(std::uint16_t port)
        : thread_([this, port] {
              while (!stop_) {
                  const auto answer = http_request(port, "GET", "/healthz");
                  if (answer.status != 200) failures_ += 1;
                  answers_ += 1;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~HealthWatch() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int answers() const { return answers_.load(); }
    int failures() const { return failures_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

// How many databases the server's connections have opened (each opens its own at its first data
// step, and logs it).
std::size_t databases_opened(const ServerFixture& fx) {
    const auto lines = fx.logger.texts();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("[SchemaCache] Opened database ");
    }));
}

// Each root with its four rows, and no row that points at a root that is not there.
void expect_only_whole_groups(const ServerFixture& fx) {
    const auto orphans = rows_of(
        fx, "links",
        "SELECT id FROM links WHERE name = 'child' AND parent_id NOT IN (SELECT id FROM links WHERE name = 'root')");
    EXPECT_TRUE(orphans.empty()) << orphans.size() << " rows point at a root that is not there";
    const auto partial = rows_of(fx, "links",
                                 "SELECT r.id FROM links r WHERE r.name = 'root' AND "
                                 "(SELECT COUNT(*) FROM links c WHERE c.parent_id = r.id) != 4");
    EXPECT_TRUE(partial.empty()) << partial.size() << " roots without their four rows";
}

TEST(HostileBrowser, ABrowserDroppedWhileItsRunWaitsForTheDatabaseLeavesNothingAndBlocksNobody) {
    // One loop serves every connection: a run that held its loop while it waited would hold up
    // everybody else.
    ServerFixture fx([](host::BridgeServerOptions& options) { options.threads = 1; });
    fx.app.write("UI/group.yaml", kGroupPage);
    fx.app.write("schemas/links.yaml", kLinksSchema);
    // One finished group first, so the table exists.
    {
        Browser browser(fx);
        browser.load("group", "Group", "g");
        browser.read_until(is_end);
    }
    ASSERT_TRUE(wait_until([&] { return handled(fx, "load_page") == 1; }));
    SQLite::Database holder(database_file(fx), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    {
        Browser other(fx);
        const std::size_t opened = databases_opened(fx);
        Browser browser(fx);
        browser.load("group", "Group", "x");
        // Its run reaches its first data step, which opens its database and then waits for the
        // writer above.
        ASSERT_TRUE(wait_until([&] { return databases_opened(fx) > opened; }));
        // The other connection and a health check are answered while that run still waits: its
        // load is not over yet. It cannot be before the writer lets go, unless its wait for the
        // database gives up (after seconds, far longer than these answers take). A loop held by
        // the waiting run would answer them only once its load had failed.
        other.client.send(R"({"event":"connection_info"})");
        EXPECT_EQ(other.client.read_json().get("event"), core::Value("connection_info"));
        EXPECT_EQ(http_request(fx.port, "GET", "/healthz").status, 200);
        EXPECT_EQ(handled(fx, "load_page"), 1u) << "the others were answered only once the waiting run had ended";
        browser.client.drop();
    }
    {
        HealthWatch health(fx.port);
        ASSERT_TRUE(wait_until([&] { return health.answers() >= 10; }));
        health.finish();
        EXPECT_EQ(health.failures(), 0);
    }
    holder.exec("ROLLBACK");
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }));
    EXPECT_EQ(rows_of(fx, "links", "SELECT COUNT(*) FROM links"), std::vector<std::vector<std::string>>{{"5"}});
    expect_only_whole_groups(fx);
}

TEST(HostileBrowser, ManyBrowsersDroppedInTheMiddleOfTheirRunsLeaveOnlyWholeGroups) {
    ServerFixture fx;
    fx.app.write("UI/group.yaml", kGroupPage);
    fx.app.write("schemas/links.yaml", kLinksSchema);
    const std::string cookie = Browser::cookie(fx);
    HealthWatch health(fx.port);
    constexpr int kRuns = 60;
    for (int i = 0; i < kRuns; ++i) {
        WsClient client(fx.port, {{"Cookie", cookie}});
        client.read_json();
        client.send(R"({"event":"load_page","vVaFile":"group","vBlock":"Group"})");
        // Dropped at different points of the run: before it starts, between its steps, after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 12));
        client.drop();
    }
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }, std::chrono::seconds(30)));
    health.finish();
    EXPECT_GT(health.answers(), 0);
    EXPECT_EQ(health.failures(), 0);
    expect_only_whole_groups(fx);
}

// A root row written before a gate, in the same transaction as the rows after it.
constexpr const char* kParkedGroupPage = R"Y(Parked:
  _transaction: true
  root: {vData: {model: $links, operation: create, data: {name: root}}}
  Confirm!:
    vDialog:
      title: Go on?
      fields: [ok]
      onSubmit: {vFunc: "&echo('ok')"}
  c1: {vData: {model: $links, operation: create, data: {name: child, parent_id: "{{ vHat.root.id }}"}}}
)Y";

TEST(HostileBrowser, ABrowserDroppedWhileItsPageWaitsAtAGateKeepsNoneOfItsTransaction) {
    ServerFixture fx;
    fx.app.write("UI/parked.yaml", kParkedGroupPage);
    fx.app.write("schemas/links.yaml", kLinksSchema);
    {
        Browser browser(fx);
        browser.load("parked", "Parked", "p");
        const core::Value gate = browser.answer_to("p");
        ASSERT_TRUE(is_chunk(gate)) << core::to_json(gate);
        ASSERT_EQ(gate.get("gate_key"), core::Value("Confirm"));
        ASSERT_TRUE(wait_until([&] { return fx.snapshot().hub_entries == 2u; }));
        browser.client.drop();
    }
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }));
    EXPECT_EQ(rows_of(fx, "links", "SELECT COUNT(*) FROM links"), std::vector<std::vector<std::string>>{{"0"}});
}

// --- Names and containment -----------------------------------------------------------------------

TEST(HostileBrowser, PageNamesAreCheckedBeforeAnythingOfTheRequestIsKept) {
    ServerFixture fx;
    fx.app.write("UI/flow.yaml", kWorkflowPage);
    Browser browser(fx);
    const std::vector<std::string> refused = {
        R"({"vVaFile":123})",
        R"({"vVaFile":"flow","vVaFolder":["UI"]})",
        R"({"vVaFile":"flow","vBlock":{"Flow":1}})",
        R"({"vVaFile":"flow","vVaFolder":"@.schemas"})",
        R"({"vVaFile":"../app"})",
    };
    int n = 0;
    for (const auto& request : refused) {
        const std::string id = "r" + std::to_string(++n);
        core::Value message = core::from_json(request);
        message.set("event", "load_page");
        message.set("_requestId", id);
        browser.client.send(core::to_json(message));
        EXPECT_THAT(core::str(browser.answer_to(id).get("error")), ::testing::StartsWith("Failed to load: "))
            << request;
    }
    // Nothing of them reached the session: a gate answer finds no page.
    browser.client.send(
        R"({"event":"wizard_gate_submit","wizardPath":"Run.vWizard","gateKey":"Ask","value":"x","_requestId":"g"})");
    EXPECT_EQ(browser.answer_to("g").get("error"), core::Value("No active file in session"));
}

TEST(HostileBrowser, APageFileResolvesInsideTheUiFolderOnly) {
    ServerFixture fx;
    fx.app.write("UI/ok.yaml", "Page: {Hello: {vText: hi}}\n");
    std::filesystem::create_symlink("../app.yaml", fx.app.root() / "UI" / "appcfg.yaml");
    Browser browser(fx);
    browser.load("appcfg", "users", "p");
    const core::Value answer = browser.answer_to("p");
    EXPECT_TRUE(answer.get("error").is_str()) << core::to_json(answer);
    EXPECT_THAT(core::to_json(answer), Not(HasSubstr("argon2")));
    browser.load("ok", "Page", "q");
    EXPECT_TRUE(is_chunk(browser.answer_to("q")));
}

// --- How a connection ends ----------------------------------------------------------------------

TEST(HostileBrowser, ADisconnectIsCountedAndLoggedAsWhatItWas) {
    ServerFixture fx;
    {
        Browser closing(fx);
        closing.client.close();
        closing.client.read_until_closed();
    }
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }));
    {
        Browser dropping(fx);
        dropping.client.drop();
    }
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }));
    EXPECT_EQ(fx.metrics.disconnections_total->labels({"normal"}).value(), 1.0);
    EXPECT_EQ(fx.metrics.disconnections_total->labels({"dropped"}).value(), 1.0);
    const auto lines = fx.logger.texts(core::LogLevel::Info);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Palvar] Client disconnected normally"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Palvar] [DISCONNECT] Client connection dropped"), 1);
}

TEST(HostileBrowser, ALongReceivedMessageIsCutBetweenTwoCharacters) {
    ServerFixture fx;
    Browser browser(fx);
    // Two-byte characters from an odd and from an even offset: byte 2000 of one of the logged
    // texts falls inside a character.
    for (const std::string start : {"", "x"}) {
        std::string reason = start;
        for (int i = 0; i < 1500; ++i) reason += "\u00e9";
        browser.client.send(R"({"event":"page_unload","reason":")" + reason + R"("})");
    }
    ASSERT_TRUE(wait_until([&] { return handled(fx, "page_unload") == 2; }));
    int found = 0;
    for (const auto& line : fx.logger.texts(core::LogLevel::Info)) {
        if (line.find("[RECV]") == std::string::npos || line.find("page_unload") == std::string::npos) continue;
        ++found;
        EXPECT_TRUE(core::is_valid_utf8(line));
        EXPECT_THAT(line, HasSubstr("... ("));
    }
    EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace palvar::testing
