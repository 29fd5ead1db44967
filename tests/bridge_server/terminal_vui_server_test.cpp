// Page files run from the browser's terminal ("```vui") through a real server: the questions of
// each kind of input and their echo lines, output streamed in batches of lines, failing runs
// (their texts name the page, never the server's folders), the run's private folder, runs of two
// connections side by side, runs stopped by their time limit and by a closed connection, a page
// that computes for long beside other connections on the same loop, pages too large to take,
// access rules, and data steps that never reach the app's rows unless the run is trusted.

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/terminal_isolation.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/sandbox/vui_run.hpp"

namespace palvar::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct VuiSetup {
    std::string mode = "sandboxed";
    bool allow_trusted = false;
    std::chrono::milliseconds run_limit{20000};
    std::size_t output_cap = 1024 * 1024;
    std::size_t threads = 0;  // the server's loops (0: its default)
    std::size_t memory = 0;   // a page run's memory budget (0: the server's default)
};

class VuiServer {
  public:
    explicit VuiServer(const VuiSetup& setup = {}) {
        app.write("app.yaml", std::string(TEST_APP_YAML) + "settings:\n  VTERMINAL_MODE: " + setup.mode + "\n");
        app.write("schemas/notes.yaml", "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n");
        app.write("UI/ui.main.yaml", "Root:\n  Secret: {vText: \"THE APP'S OWN PAGE\"}\n");
        app.write("web/index.html", "<!doctype html><title>app</title>");
        fs::create_directories(folders.root() / "runs");
        fixture = std::make_unique<ServerFixture>([&](host::BridgeServerOptions& options) {
            options.app_dir = app.root();
            options.web_dir = app.root() / "web";
            options.terminal.allow_trusted = setup.allow_trusted;
            options.terminal.run_limit = setup.run_limit;
            options.terminal.output_cap = setup.output_cap;
            options.terminal.vui_folder_root = folders.root() / "runs";
            if (setup.threads > 0) options.threads = setup.threads;
            if (setup.memory > 0) options.terminal.vui_memory_bytes = setup.memory;
        });
    }

    // A connection signed in as `user` (ada: admin, every permission; bob: member); its greeting
    // is read.
    std::unique_ptr<WsClient> connect(const std::string& user) {
        Headers headers{{"Origin", "http://127.0.0.1:" + std::to_string(fixture->port)}};
        const std::string password = user == "ada" ? "lovelace-demo" : "builder-demo";
        headers.emplace_back("Cookie", login_cookie(fixture->port, user, password));
        auto client = std::make_unique<WsClient>(fixture->port, headers);
        client->read_json();
        return client;
    }

    // The run folders that exist now.
    std::vector<fs::path> run_folders() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folders.root() / "runs")) found.push_back(entry.path());
        return found;
    }

    bool logged(const std::string& line) const { return times_logged(line) > 0; }
    std::size_t times_logged(const std::string& line) const {
        const auto lines = fixture->logger.texts();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    halcor::testing::TempApp app;
    halcor::testing::TempApp folders;
    std::unique_ptr<ServerFixture> fixture;
};

std::string vui_request(const std::string& id, const std::string& page, const std::string& title = "") {
    core::Value message =
        core::Value::dict({{"event", "execute_code"}, {"requestId", id}, {"content", "```vui\n" + page + "\n```"}});
    if (!title.empty()) message.set("title", title);
    return core::to_json(message);
}

std::string answer(const std::string& id, const std::string& value) {
    return core::to_json(core::Value::dict({{"event", "input_response"}, {"requestId", id}, {"value", value}}));
}

// Every message of one run up to its reply, answering its questions from `answers` in order.
std::vector<core::Value> run_page(WsClient& client, const std::string& id, const std::string& page,
                                  std::vector<std::string> answers = {}, const std::string& title = "") {
    client.send(vui_request(id, page, title));
    std::vector<core::Value> messages;
    while (true) {
        // A guard, far above what any run here takes, also on a machine busier than its cores.
        core::Value message = client.read_json(std::chrono::minutes(5));
        messages.push_back(message);
        const std::string event = core::str(message.get("event"));
        if (event == "execute_code_response") return messages;
        if (event == "request_input" && !answers.empty()) {
            client.send(answer(id, answers.front()));
            answers.erase(answers.begin());
        }
    }
}

// The "output" lines of a run's messages (one event carries the lines written close together,
// joined by "\n").
std::vector<std::string> output_lines(const std::vector<core::Value>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) {
        if (core::str(m.get("event")) != "output") continue;
        const std::string content = core::str(m.get("content"));
        for (std::size_t start = 0;;) {
            const std::size_t end = content.find('\n', start);
            lines.push_back(content.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return lines;
}

std::size_t count_events(const std::vector<core::Value>& messages, const std::string& event) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&event](const core::Value& m) {
        return core::str(m.get("event")) == event;
    }));
}

// The "request_input" events, without "event" and "requestId", as JSON.
std::vector<std::string> questions(const std::vector<core::Value>& messages) {
    std::vector<std::string> asked;
    for (const auto& m : messages) {
        if (core::str(m.get("event")) != "request_input") continue;
        core::Value fields = core::Value::dict(m.as_dict());
        fields.as_dict().erase(core::Value("event"));
        fields.as_dict().erase(core::Value("requestId"));
        asked.push_back(core::to_json(fields));
    }
    return asked;
}

std::string question(const std::string& prompt, const std::string& rest = "") {
    core::Value fields = core::Value::dict({{"prompt", prompt},
                                            {"inputType", "text"},
                                            {"required", false},
                                            {"isPassword", false},
                                            {"defaultValue", ""},
                                            {"isReadonly", false},
                                            {"isDisabled", false},
                                            {"placeholder", ""},
                                            {"datalist", core::Value::list()},
                                            {"min", core::Value()},
                                            {"max", core::Value()},
                                            {"step", core::Value()},
                                            {"multiple", false}});
    if (!rest.empty()) {
        const core::Value overrides = core::from_json(rest);
        for (const auto& [key, value] : overrides.as_dict()) fields.set(key, value);
    }
    return core::to_json(fields);
}

const std::string SUCCESS = R"({"event":"execute_code_response","requestId":"p","success":true})";

struct PageCase {
    const char* name;
    std::string page;
    std::vector<std::string> answers;
    std::vector<std::string> questions;  // the request_input fields, in order
    std::vector<std::string> output;     // the output lines, in order
    std::string reply = SUCCESS;         // "" : checked by `reply_has`
    std::string reply_has = "";
};

TEST(TerminalVuiServer, EachKindOfQuestionAndItsEcho) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    const std::string mask = "  \u21A9  \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
    const PageCase cases[] = {
        {"a text input",
         "vVaF:\n  Ask: {vInput: \"Your name?\"}\n  Greet: {vText: \"Hello, {{ vHat.Ask }}!\"}",
         {"abc"},
         {question("Your name? ")},
         {"  \u21A9  abc", "Hello, abc!"}},
        {"an empty answer echoes nothing",
         "vVaF:\n  Ask: {vInput: \"Your name?\"}\n  Greet: {vText: \"Hello, {{ vHat.Ask }}!\"}",
         {""},
         {question("Your name? ")},
         {"Hello, !"}},
        {"a password field: masked echo, whatever its length",
         "vVaF:\n  Secret:\n    vDialog:\n      fields:\n        - {name: pw, label: Password, type: password}\n"
         "  Done: {vText: Stored}",
         {"hunter2-long-password"},
         {question("Password: ", R"({"inputType":"password","isPassword":true})")},
         {mask, "Stored"}},
        {"read-only and disabled inputs echo nothing",
         "vVaF:\n  Form:\n    vDialog:\n      fields:\n        - {name: a, label: A, readonly: true}\n"
         "        - {name: b, label: B, disabled: true}\n  Done: {vText: \"{{ vHat.Form.a }} {{ vHat.Form.b }}\"}",
         {"x", "y"},
         {question("A: ", R"({"isReadonly":true})"), question("B: ", R"({"isDisabled":true})")},
         {"x y"}},
        {"datalist, multiple, placeholder and default metadata",
         "vVaF:\n  Form:\n    vDialog:\n      fields:\n"
         "        - {name: c, label: C, datalist: [red, blue], multiple: 1, required: true, min: 0, max: 5, step: 1}\n"
         "        - {name: d, label: D, datalist: {a: 1}, placeholder: Pick, default: 0}\n"
         "        - {name: e, label: E, datalist: blue, placeholder: ~, default: x}\n",
         {"red", "z", ""},
         {question("C: ", R"({"required":true,"datalist":["red","blue"],"min":0,"max":5,"step":1,"multiple":true})"),
          question("D [0]: ", R"({"placeholder":"Pick"})"), question("E [x]: ", R"({"defaultValue":"x"})")},
         {"  \u21A9  red", "  \u21A9  z"}},
        {"a sign-in: the password is read without an echo",
         "vVaF:\n  Sign_In: {vLogin: {}}",
         {"ada", "not-her-password"},
         {question("Username: "), question("Password: ", R"({"inputType":"password","isPassword":true})")},
         {"  \u21A9  ada", "Error: Login failed: unknown user or wrong password."}},
        {"a page that only displays asks nothing",
         "vVaF:\n  Title: {vH1: Report}\n  Line: {vText: All good}",
         {},
         {},
         {"Report", "======", "All good"}},
        {"a page written for palvar run starts at its first block",
         "Root:\n  Ask: {vDialog: \"Your name?\"}\n  Greet: {vText: \"Hello, {{ vHat.Ask }}!\"}",
         {"Ada"},
         {question("Your name? ")},
         {"  \u21A9  Ada", "Hello, Ada!"}},
        {"a colour sequence leaves the prompt",
         "vVaF:\n  Ask: {vInput: \"\\e[1;31mRed\\e[0m?\"}",
         {""},
         {question("Red? ")},
         {}},
        {"a page that is no mapping fails the run",
         "just words",
         {},
         {},
         {},
         "",
         R"("success":false,"error":"vUI error: The page file is not a mapping of blocks"})"},
        {"a page that is no YAML fails the run", "vVaF: [unclosed", {}, {}, {}, "", R"("error":"vUI error: )"},
        {"a page without a block fails the run",
         "title: 1\nitems: [a, b]",
         {},
         {},
         {},
         "",
         R"j("error":"vUI error: The page file holds no block (a name with a mapping of steps)"})j"},
        {"a block that is no mapping fails the run",
         "vVaF: 1",
         {},
         {},
         {},
         "",
         R"("error":"vUI error: The block 'vVaF' in the pasted page is not a mapping of steps"})"},
    };
    for (const PageCase& c : cases) {
        const auto messages = run_page(*client, "p", c.page, c.answers);
        EXPECT_THAT(questions(messages), ::testing::ElementsAreArray(c.questions)) << c.name;
        EXPECT_THAT(output_lines(messages), ::testing::ElementsAreArray(c.output)) << c.name;
        const std::string reply = core::to_json(messages.back());
        if (!c.reply.empty())
            EXPECT_EQ(reply, c.reply) << c.name;
        else
            EXPECT_THAT(reply, HasSubstr(c.reply_has)) << c.name;
    }
    // Answers never reach the log.
    for (const std::string& line : server.fixture->logger.texts()) {
        EXPECT_THAT(line, Not(HasSubstr("hunter2-long-password"))) << line;
        EXPECT_THAT(line, Not(HasSubstr("not-her-password"))) << line;
    }
    EXPECT_TRUE(server.run_folders().empty());
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
}

TEST(TerminalVuiServer, LogLinesOfARunAndOfAFailedOne) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    run_page(*client, "ok-1", "vVaF:\n  Line: {vText: fine}", {}, "Daily report");
    run_page(*client, "bad-1", "vVaF: [", {}, "Broken one");
    EXPECT_TRUE(wait_until([&] {
        return server.logged("[vTerminal] audit | user=ada | language=vui | size=" +
                             std::to_string(std::string("```vui\nvVaF: [\n```").size()) + " | outcome=run error");
    }));
    EXPECT_TRUE(server.logged("[vTerminal] \U0001F680 vUI run start: Daily report | requestId=ok-1"));
    EXPECT_TRUE(server.logged("[vTerminal] \u2705 vUI run complete: Daily report | requestId=ok-1"));
    const auto errors = server.fixture->logger.texts(core::LogLevel::Error);
    EXPECT_EQ(
        std::count_if(errors.begin(), errors.end(),
                      [](const std::string& line) {
                          return line.starts_with("[vTerminal] \u274C vUI run error: Broken one | requestId=bad-1 | ");
                      }),
        1);
    EXPECT_FALSE(server.logged("[vTerminal] \u2705 vUI run complete: Broken one | requestId=bad-1"));
}

TEST(TerminalVuiServer, ThePageFileLiesInAPrivateFolderOfTheRunUnderItsSafeName) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    struct TitleCase {
        std::string title;
        std::string file;
    };
    const TitleCase cases[] = {{"My Title!!", "vUI.My_Title.fenwa"},
                               {"!!! ***", "vUI.vTerminal_Swap.fenwa"},
                               {"", "vUI.vTerminal_Swap.fenwa"},
                               {"../../etc/passwd", "vUI.etc_passwd.fenwa"},
                               // Longer than a file name may be: cut.
                               {std::string(300, 'a') + " z", "vUI." + std::string(128, 'a') + ".fenwa"}};
    for (const TitleCase& c : cases) {
        client->send(vui_request("t", "vVaF:\n  Ask: {vInput: Wait}", c.title));
        ASSERT_EQ(core::str(client->read_json().get("event")), "request_input") << c.title;
        const auto folders = server.run_folders();
        ASSERT_EQ(folders.size(), 1U) << c.title;
        struct stat info {};
        ASSERT_EQ(::stat(folders[0].c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700U) << c.title;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folders[0])) names.push_back(entry.path().filename().string());
        EXPECT_THAT(names, ElementsAre(c.file)) << c.title;
        // The app's folder and the server's working folder get no page file.
        for (const auto& entry : fs::recursive_directory_iterator(server.app.root()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("vUI.")) << entry.path();
        EXPECT_FALSE(fs::exists(fs::current_path() / c.file));
        client->send(answer("t", "go"));
        const core::Value echo = client->read_json();
        EXPECT_EQ(echo.get("content"), core::Value("  \u21A9  go"));
        EXPECT_EQ(core::to_json(client->read_json()),
                  R"({"event":"execute_code_response","requestId":"t","success":true})");
        EXPECT_TRUE(server.run_folders().empty()) << c.title;
    }
}

TEST(TerminalVuiServer, ARequestThatCannotRunIsRefusedWithItsReason) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    struct Case {
        const char* name;
        std::string request;
        std::string error;
    };
    const Case cases[] = {
        {"a title that is no text",
         R"({"event":"execute_code","requestId":"n","title":5,"content":"```vui\nvVaF: {}\n```"})",
         "vUI error: The terminal title is int, not str"},
        {"a page without its closing fence",
         R"({"event":"execute_code","requestId":"n","content":"```vui\nvVaF:\n  Line: {vText: hello}\n"})",
         "The code block has no closing fence: end it with a line of three backticks (```)"},
    };
    for (const Case& c : cases) {
        client->send(c.request);
        EXPECT_EQ(
            core::to_json(client->read_json()),
            core::to_json(core::Value::dict(
                {{"event", "execute_code_response"}, {"requestId", "n"}, {"success", false}, {"error", c.error}})))
            << c.name;
        EXPECT_TRUE(server.run_folders().empty()) << c.name;
    }
}

TEST(TerminalVuiServer, LinksResolveInsideTheRunsOwnFolderOnly) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    const auto messages =
        run_page(*client, "p", "vVaF:\n  Go: {vLink: \"@.UI.ui.main.Root\"}\n  After: {vText: still here}");
    const auto lines = output_lines(messages);
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("THE APP'S OWN PAGE")));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("No page file @.UI.ui.main")));
    // Jumps inside the pasted page work.
    const auto jumped = run_page(*client, "p", "vVaF:\n  Go: $Other\nOther:\n  Line: {vText: arrived}");
    EXPECT_THAT(output_lines(jumped), ElementsAre("arrived"));
}

TEST(TerminalVuiServer, TheRunIsSignedInAsTheConnectionsUser) {
    REQUIRE_ISOLATION();
    VuiServer server;
    const std::string page =
        "vVaF:\n  Admins:\n    vRBAC: {require_role: admin}\n    vText: for admins\n"
        "  Reports:\n    vRBAC: {require_permission: reports.view}\n    vText: for readers of reports\n"
        "  All: {vText: for everyone}";
    auto ada = server.connect("ada");
    EXPECT_THAT(output_lines(run_page(*ada, "p", page)),
                ElementsAre("for admins", "for readers of reports", "for everyone"));
    auto bob = server.connect("bob");
    const auto lines = output_lines(run_page(*bob, "p", page));
    EXPECT_THAT(lines, Not(::testing::Contains("for admins")));
    EXPECT_THAT(lines, ::testing::Contains("for readers of reports"));
    EXPECT_THAT(lines, ::testing::Contains("for everyone"));
}

TEST(TerminalVuiServer, APageFileReadsOnlyTheUserDetailsItsUserMaySee) {
    REQUIRE_ISOLATION();
    VuiServer server;
    struct Case {
        const char* user;
        std::string call;
        std::string line;  // the page's one output line
    };
    const std::string refused = "reads only your own details here; another user's needs the permission users.view";
    const Case cases[] = {
        {"bob", "fetch_user_details('bob')", "id=2 name=bob email=bob@example.org"},
        {"bob", "fetch_user_details(2)", "id=2 name=bob email=bob@example.org"},
        {"bob", "fetch_user_details('ada')", refused},
        {"bob", "fetch_user_details(1)", refused},
        // Whether a name is a user is not told either.
        {"bob", "fetch_user_details('nobody')", refused},
        {"bob", "fetch_user_id('ada')", refused},
        // An admin's role grants every permission.
        {"ada", "fetch_user_details('bob')", "id=2 name=bob email=bob@example.org"},
    };
    std::map<std::string, std::unique_ptr<WsClient>> clients;
    clients["ada"] = server.connect("ada");
    clients["bob"] = server.connect("bob");
    for (const Case& c : cases) {
        WsClient& client = *clients.at(c.user);
        const std::string page = "vVaF:\n  Whom: {vFunc: \"&" + c.call +
                                 "\"}\n  Show: {vText: \"id={{ vHat.Whom.id }} name={{ vHat.Whom.username }} "
                                 "email={{ vHat.Whom.email }}\"}";
        const std::string shown = ::testing::PrintToString(output_lines(run_page(client, "p", page)));
        EXPECT_THAT(shown, HasSubstr(c.line)) << c.user << " " << c.call;
        if (c.line == refused) {
            EXPECT_THAT(shown, Not(HasSubstr("ada@example.org"))) << c.user << " " << c.call;
            EXPECT_THAT(shown, Not(HasSubstr("id=1"))) << c.user << " " << c.call;
        }
    }
}

// The app's database with one row in its notes table.
void seed_notes(const fs::path& app_dir) {
    fs::create_directories(app_dir / "data");
    SQLite::Database db((app_dir / "data" / "app.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT)");
    db.exec("INSERT INTO notes (text) VALUES ('the app''s private note')");
}

TEST(TerminalVuiServer, DataStepsReachTheAppsRowsOnlyInTheTrustedMode) {
    REQUIRE_ISOLATION();
    const std::string page =
        "vVaF:\n  Count:\n    vData: {model: notes, operation: aggregate, function: count}\n"
        "  Show: {vText: \"{{ vHat.Count.0.count }} notes\"}\n"
        "  Add:\n    vData: {model: notes, operation: create, data: {text: written by the page}}\n";
    struct Case {
        const char* name;
        std::string mode;
        bool flag;
        std::string user;
        std::string count;
        int rows_after;
    };
    const Case cases[] = {
        {"sandboxed", "sandboxed", true, "ada", "0 notes", 1},
        {"trusted without the flag", "trusted", false, "ada", "0 notes", 1},
        {"trusted, a user without the permission", "trusted", true, "bob", "0 notes", 1},
        {"trusted, flag and permission", "trusted", true, "ada", "1 notes", 2},
    };
    for (const Case& c : cases) {
        VuiServer server(VuiSetup{.mode = c.mode, .allow_trusted = c.flag});
        seed_notes(server.app.root());
        auto client = server.connect(c.user);
        const auto messages = run_page(*client, "p", page);
        EXPECT_THAT(output_lines(messages), ElementsAre(c.count)) << c.name;
        EXPECT_EQ(core::to_json(messages.back()), SUCCESS) << c.name;
        SQLite::Database db((server.app.root() / "data" / "app.db").string());
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM notes").getInt(), c.rows_after) << c.name;
    }
}

TEST(TerminalVuiServer, TwoConnectionsRunSideBySideEachSeeingItsOwnOutput) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto ada = server.connect("ada");
    auto bob = server.connect("bob");
    const std::string page =
        "vVaF:\n  Before: {vText: before}\n  Who: {vInput: Who}\n"
        "  After: {vText: \"after {{ vHat.Who }}\"}";
    ada->send(vui_request("a", page));
    bob->send(vui_request("b", page));
    // Both runs are under way at once, each waiting for its own answer.
    for (auto* client : {ada.get(), bob.get()}) {
        EXPECT_EQ(client->read_json().get("content"), core::Value("before"));
        EXPECT_EQ(core::str(client->read_json().get("event")), "request_input");
    }
    EXPECT_EQ(server.run_folders().size(), 2U);
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 2U);
    bob->send(answer("b", "bob's"));
    ada->send(answer("a", "ada's"));
    auto rest = [](WsClient& client) {
        std::vector<core::Value> messages;
        while (true) {
            messages.push_back(client.read_json());
            if (core::str(messages.back().get("event")) == "execute_code_response") return messages;
        }
    };
    const auto ada_rest = rest(*ada);
    const auto bob_rest = rest(*bob);
    EXPECT_THAT(output_lines(ada_rest), ElementsAre("  \u21A9  ada's", "after ada's"));
    EXPECT_THAT(output_lines(bob_rest), ElementsAre("  \u21A9  bob's", "after bob's"));
    for (const auto& m : ada_rest) EXPECT_EQ(m.get("requestId"), core::Value("a"));
    for (const auto& m : bob_rest) EXPECT_EQ(m.get("requestId"), core::Value("b"));
    EXPECT_TRUE(server.run_folders().empty());
}

TEST(TerminalVuiServer, TheTimeLimitStopsTheRunAndDropsItsFolder) {
    REQUIRE_ISOLATION();
    VuiServer server(VuiSetup{.run_limit = std::chrono::milliseconds(1500)});
    auto client = server.connect("ada");
    const auto messages =
        run_page(*client, "slow", "vVaF:\n  Ask: {vInput: Never answered}\n  After: {vText: too late}");
    EXPECT_EQ(questions(messages).size(), 1U);
    EXPECT_EQ(
        core::to_json(messages.back()),
        R"({"event":"execute_code_response","requestId":"slow","success":false,"error":"vUI execution timeout"})");
    EXPECT_THAT(output_lines(messages), Not(::testing::Contains("too late")));
    EXPECT_TRUE(server.run_folders().empty());
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
    // It ends as timed out, once: no step failure is shown or logged for the question it was
    // stopped at, and the run is not logged as complete.
    EXPECT_THAT(output_lines(messages), Not(::testing::Contains(HasSubstr("Dispatch error"))));
    EXPECT_EQ(server.times_logged("[vTerminal] \u23F1\uFE0F vUI execution timeout: vTerminal_Swap | requestId=slow"),
              1U);
    EXPECT_FALSE(server.logged("[vTerminal] \u2705 vUI run complete: vTerminal_Swap | requestId=slow"));
    for (const std::string& line : server.fixture->logger.texts(core::LogLevel::Error)) {
        if (line.find("requestId=slow") == std::string::npos && !line.starts_with("[vTerminal run slow]")) continue;
        EXPECT_THAT(line, HasSubstr("vUI execution timeout")) << line;
    }
    // The connection serves the next run at once.
    EXPECT_EQ(core::to_json(run_page(*client, "p", "vVaF:\n  Line: {vText: next}").back()), SUCCESS);
}

TEST(TerminalVuiServer, AClosedConnectionStopsItsRunAndDropsItsFolder) {
    REQUIRE_ISOLATION();
    VuiServer server;
    {
        auto client = server.connect("ada");
        client->send(vui_request("gone", "vVaF:\n  Ask: {vInput: Anyone there}"));
        ASSERT_EQ(core::str(client->read_json().get("event")), "request_input");
        ASSERT_EQ(server.run_folders().size(), 1U);
        client->drop();
    }
    EXPECT_TRUE(wait_until([&] {
        return server.logged("[vTerminal] audit | user=ada | language=vui | size=" +
                             std::to_string(std::string("```vui\nvVaF:\n  Ask: {vInput: Anyone there}\n```").size()) +
                             " | outcome=cancelled (connection closed)");
    }));
    EXPECT_TRUE(server.run_folders().empty());
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
}

TEST(TerminalVuiServer, OutputIsCappedAndNeverSentTwice) {
    REQUIRE_ISOLATION();
    std::string page = "vVaF:\n";
    for (int i = 0; i < 5; ++i) page += "  L" + std::to_string(i) + ": {vText: line " + std::to_string(i) + "}\n";
    {
        VuiServer server;
        auto client = server.connect("ada");
        const auto messages = run_page(*client, "p", page);
        EXPECT_THAT(output_lines(messages), ElementsAre("line 0", "line 1", "line 2", "line 3", "line 4"));
        EXPECT_EQ(core::to_json(messages.back()), SUCCESS);
    }
    // Twenty bytes: three lines, the third without its line break, and the note.
    VuiServer server(VuiSetup{.output_cap = 20});
    auto client = server.connect("ada");
    const auto messages = run_page(*client, "p", page);
    EXPECT_THAT(output_lines(messages), ElementsAre("line 0", "line 1", "line 2", "[output truncated]"));
    EXPECT_EQ(core::to_json(messages.back()), SUCCESS);
}

// A page that computes for long and never asks anything: thousands of steps, each showing a text
// of about 500 kB (the first step's result, a list of 100 items, quoted 400 times).
std::string heavy_page(int steps = 4000) {
    std::string page = "Data:\n  list: &A [";
    for (int i = 0; i < 100; ++i) page += (i > 0 ? ", item" : "item") + std::to_string(1000 + i);
    page += "]\n  text: &T {vText: \"";
    for (int i = 0; i < 400; ++i) page += "vHat[0] ";
    page += "\"}\nvVaF:\n  S0: *A\n";
    for (int i = 1; i <= steps; ++i) page += "  S" + std::to_string(i) + ": *T\n";
    return page;
}

TEST(TerminalVuiServer, AHeavyPageLeavesItsLoopToTheOthersAndEndsAtItsLimit) {
    REQUIRE_ISOLATION();
    // One loop serves every connection; the page is far from its end when its limit comes.
    VuiServer server(VuiSetup{.run_limit = std::chrono::seconds(5), .output_cap = 4096, .threads = 1});
    auto heavy = server.connect("ada");
    auto other = server.connect("bob");
    heavy->send(vui_request("heavy", heavy_page()));
    ASSERT_TRUE(wait_until(
        [&] { return server.logged("[vTerminal] \U0001F680 vUI run start: vTerminal_Swap | requestId=heavy"); }));
    // While it runs, the other connection on the loop is answered, and a new one is served.
    other->send(R"({"event":"connection_info"})");
    EXPECT_EQ(core::str(other->read_json().get("event")), "connection_info");
    auto newcomer = server.connect("bob");
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 1U);
    std::vector<core::Value> messages;
    try {
        do {
            messages.push_back(heavy->read_json(std::chrono::seconds(30)));
        } while (core::str(messages.back().get("event")) != "execute_code_response");
    } catch (const std::exception& error) {
        FAIL() << "The heavy run did not end at its limit: " << error.what();
    }
    // The heavy run ended at its limit, as timed out; what it sent before is its output.
    EXPECT_EQ(
        core::to_json(messages.back()),
        R"({"event":"execute_code_response","requestId":"heavy","success":false,"error":"vUI execution timeout"})");
    EXPECT_EQ(count_events(messages, "output"), messages.size() - 1);
    EXPECT_EQ(server.times_logged("[vTerminal] \u23F1\uFE0F vUI execution timeout: vTerminal_Swap | requestId=heavy"),
              1U);
    EXPECT_FALSE(server.logged("[vTerminal] \u2705 vUI run complete: vTerminal_Swap | requestId=heavy"));
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
    EXPECT_TRUE(server.run_folders().empty());
    // Every connection goes on.
    EXPECT_EQ(core::to_json(run_page(*heavy, "p", "vVaF:\n  Line: {vText: next}").back()), SUCCESS);
    newcomer->send(R"({"event":"connection_info"})");
    EXPECT_EQ(core::str(newcomer->read_json().get("event")), "connection_info");
}

TEST(TerminalVuiServer, TheServerStopsWithPageRunsUnderWayAndLeavesNoneBehind) {
    REQUIRE_ISOLATION();
    VuiServer server(VuiSetup{.output_cap = 4096, .threads = 1});
    auto heavy = server.connect("ada");
    auto asking = server.connect("bob");
    heavy->send(vui_request("heavy", heavy_page()));
    asking->send(vui_request("ask", "vVaF:\n  Ask: {vInput: Anyone there}"));
    ASSERT_TRUE(wait_until([&] { return sandbox::vui_runs_in_progress() == 2U; }));
    EXPECT_TRUE(server.fixture->stop());
    // Once the server is gone, however long its runs took to see the stop, nothing of them is left:
    // no run in progress, no folder.
    server.fixture.reset();
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
    EXPECT_TRUE(server.run_folders().empty());
}

// A page whose step texts double: S0 holds 1,000 characters, each later step two of the one before.
std::string doubling_page(int last_step) {
    std::string page = "vVaF:\n  S0: \"" + std::string(1000, 'x') + "\"\n";
    for (int k = 1; k <= last_step; ++k) {
        const std::string before = "vHat[S" + std::to_string(k - 1) + "]";
        page += "  S" + std::to_string(k) + ": \"" + before + before + "\"\n";
    }
    return page;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A page whose list L0 holds a text of 1,000 characters and each later list holds the one before
// twice: small lists whose text form doubles step after step.
std::string doubling_list_page(int last_step) {
    std::string page = "vVaF:\n  L0: [\"" + std::string(1000, 'x') + "\"]\n";
    for (int k = 1; k <= last_step; ++k) {
        const std::string before = "\"{{ vHat.L" + std::to_string(k - 1) + " }}\"";
        page += "  L" + std::to_string(k) + ": [" + before + ", " + before + "]\n";
    }
    return page;
}

// Steps C1 to C`count`, each a list of one item: a copy of the long text S10 (1 MB).
std::string copied_lists(int count) {
    std::string steps;
    for (int i = 1; i <= count; ++i) steps += "  C" + std::to_string(i) + ": [\"copy vHat[S10]\"]\n";
    return steps;
}

// A page whose list L0 is `first` and each later list holds the one before twice, by reference
// only: small lists whose text form (and whatever is made of every item) doubles step after step.
std::string doubling_references_page(const std::string& first, int last_step) {
    std::string page = "vVaF:\n  L0: " + first + "\n";
    for (int k = 1; k <= last_step; ++k) {
        const std::string before = "\"{{ vHat.L" + std::to_string(k - 1) + " }}\"";
        page += "  L" + std::to_string(k) + ": [" + before + ", " + before + "]\n";
    }
    return page;
}

// `count` steps that each add a row to the run's database, then one step that writes the text of
// S13 (8 MB) into every row.
std::string rows_grown_in_the_database(int count) {
    std::string page =
        doubling_page(13) + "  Add1: &ADD {vData: {model: notes, operation: create, data: {text: small}}}\n";
    for (int i = 2; i <= count; ++i) page += "  Add" + std::to_string(i) + ": *ADD\n";
    page += "  Grow: {vData: {model: notes, operation: update, where: {text: small}, data: {text: \"vHat[S13]\"}}}\n";
    return page;
}

// The process's resident memory now, and at its peak since reset_peak_resident(), in bytes.
std::size_t resident_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
    }
    return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(TerminalVuiServer, APageThatOutgrowsItsMemoryEndsOutOfMemoryAndEveryoneGoesOn) {
    REQUIRE_ISOLATION();
    constexpr std::size_t BUDGET = 64 * 1024 * 1024;
    // What the process may grow by past the budget: the run's arena (pages partly used, its own
    // records), what work that cannot fail takes past the limit (logging, the run's end), the
    // output kept and sent, the run's thread, and this process's own client. Measured: at most
    // about 5 MiB.
    constexpr std::size_t SLACK = 32 * 1024 * 1024;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own shadow memory grows with all that the run touches: there only the
    // answers are checked.
    constexpr bool MEASURES_GROWTH = false;
#else
    constexpr bool MEASURES_GROWTH = true;
#endif
    // The time limit is far away, so each page runs until its memory runs out, however slowly a
    // busy machine runs it.
    VuiServer server(VuiSetup{.run_limit = std::chrono::minutes(4), .memory = BUDGET});
    auto client = server.connect("ada");
    auto other = server.connect("bob");
    // Each page below would hold far more than the budget at once, if it ran to its end.
    struct Case {
        const char* name;
        std::string page;
    };
    const Case cases[] = {
        {"a display event indented by a billion columns",
         "vVaF:\n  D: {vDisplay: {event: text, content: x, indent: 500000000}}\n"},
        {"rows of the run's database grown to 8 MB each", rows_grown_in_the_database(250)},
        {"a doubled list shown as an event the display does not know",
         doubling_references_page("[\"" + std::string(100, 'x') + "\"]", 21) +
             "  Show: {vDisplay: {event: mystery, items: \"{{ vHat.L21 }}\"}}\n"},
        {"a doubled list given to a table",
         doubling_references_page("[1, 2, 3, 4]", 25) + "  Table: {vTable: {rows: \"{{ vHat.L25 }}\"}}\n"},
        {"a doubled list given to a function",
         doubling_references_page("[1, 2, 3, 4]", 25) + "  Echo: {vFunc: \"&echo({{ vHat.L25 }})\"}\n"},
        {"a doubled list given to a bulleted list",
         doubling_references_page("[1, 2, 3, 4]", 25) + "  List: {vUL: \"{{ vHat.L25 }}\"}\n"},
        {"texts that double step after step", doubling_page(17)},
        {"a bare reference to a long text, 80 times in one text",
         doubling_page(10) + "  Big: {vText: \"" + repeated("vHat[S10]", 80) + "\"}\n"},
        {"a reference that reads a long text, in 80 items",
         doubling_page(10) + "  Many: {vTexts: [" + repeated("\"{{ vHat.S10 }}\", ", 80) + "end]}\n"},
        {"YAML aliases that repeat a text 20,000 times", "Data:\n  text: &T \"" + std::string(4000, 'y') +
                                                             "\"\n  list: [" + repeated("*T, ", 20000) +
                                                             "end]\nvVaF:\n  Line: {vText: loaded}\n"},
        {"a list that holds the one before twice, 40 times over, written as text",
         doubling_list_page(40) + "  Text: {vText: \"{{ vHat.L40 }} end\"}\n"},
        {"lists of long texts kept step after step", doubling_page(10) + copied_lists(80)},
    };
    for (const Case& c : cases) {
        const std::size_t before = resident_bytes("VmRSS:");
        reset_peak_resident();
        client->send(vui_request("big", c.page));
        // Meanwhile another connection's run is answered.
        EXPECT_EQ(core::to_json(run_page(*other, "p", "vVaF:\n  Line: {vText: other}").back()), SUCCESS) << c.name;
        core::Value reply;
        do {
            reply = client->read_json(std::chrono::minutes(5));
        } while (core::str(reply.get("event")) != "execute_code_response");
        const std::size_t grown = resident_bytes("VmHWM:") - std::min(before, resident_bytes("VmHWM:"));
        std::printf("%-72s grew by %zu MiB\n", c.name, grown >> 20);
        if (MEASURES_GROWTH) {
            EXPECT_LT(grown, BUDGET + SLACK) << c.name;
        }
        EXPECT_EQ(core::to_json(reply), R"x({"event":"execute_code_response","requestId":"big","success":false,)x"
                                        R"x("error":"vUI error: The run ran out of memory (limit 64 MiB)"})x")
            << c.name;
        EXPECT_TRUE(
            server.logged("[vTerminal] \u274C vUI run error: vTerminal_Swap | requestId=big | The run ran out "
                          "of memory (limit 64 MiB)"))
            << c.name;
        EXPECT_TRUE(server.run_folders().empty()) << c.name;
        EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U) << c.name;
        // The connection serves the next run.
        EXPECT_EQ(core::to_json(run_page(*client, "p", "vVaF:\n  Line: {vText: next}").back()), SUCCESS) << c.name;
    }
}

TEST(TerminalVuiServer, AStepThatRendersPastTheTimeLimitEndsWithItsRun) {
    REQUIRE_ISOLATION();
    // A step whose text quotes a list of 2,000 items `times` times (3,000 times: about 50 MB).
    auto page_quoting = [](int times) {
        return "vVaF:\n  List: [" + repeated("item, ", 2000) + "end]\n  Text: {vText: \"" +
               repeated("{{ vHat.List }}", times) + "\"}\n  After: {vText: too late}\n";
    };
    // The measure, on a server whose limit is far away and whose runs' memory is ample: the step
    // run alone to its end. The limited runs below get a quarter of the time it took, so that on
    // any machine the step renders past their limit, and the step at half its length is done
    // well after that limit, and well before the whole step would be.
    VuiServer unlimited(VuiSetup{.run_limit = std::chrono::seconds(300), .memory = std::size_t{1} << 30});
    auto measure = unlimited.connect("ada");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(core::to_json(run_page(*measure, "m", page_quoting(3000)).back().get("success")), "true");
    const auto limit = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  (std::chrono::steady_clock::now() - started) / 4));
    VuiServer server(VuiSetup{.run_limit = limit});
    auto rendering = server.connect("ada");
    auto waiting = server.connect("bob");
    auto half = unlimited.connect("bob");
    // Side by side: the half step, a run of the whole step with the limit, and a run with the same
    // limit that waits for an answer never given, which ends at its limit. The rendering one ends
    // with it, before the half step is done: at its limit, not when its own step would be done.
    half->send(vui_request("h", page_quoting(1500)));
    rendering->send(vui_request("r", page_quoting(3000)));
    waiting->send(vui_request("w", "vVaF:\n  Ask: {vInput: Never answered}"));
    // Each reply as it arrives, with the place it arrived in.
    struct Reply {
        core::Value message;
        int place = 0;
        std::string unread;
    };
    std::atomic<int> arrived{0};
    auto read_reply = [&arrived](WsClient& client, Reply& reply) {
        try {
            while (true) {
                core::Value message = client.read_json(std::chrono::minutes(5));
                if (core::str(message.get("event")) != "execute_code_response") continue;
                reply.place = ++arrived;
                reply.message = std::move(message);
                return;
            }
        } catch (const std::exception& error) {
            reply.unread = error.what();
        }
    };
    Reply half_reply, rendering_reply, waiting_reply;
    std::thread half_reader([&] { read_reply(*half, half_reply); });
    std::thread rendering_reader([&] { read_reply(*rendering, rendering_reply); });
    read_reply(*waiting, waiting_reply);
    rendering_reader.join();
    half_reader.join();
    ASSERT_EQ(waiting_reply.unread + rendering_reply.unread + half_reply.unread, "");
    EXPECT_EQ(core::str(waiting_reply.message.get("error")), "vUI execution timeout");
    EXPECT_EQ(core::str(rendering_reply.message.get("error")), "vUI execution timeout");
    EXPECT_EQ(half_reply.message.get("success"), core::Value(true));
    EXPECT_LT(rendering_reply.place, half_reply.place);
    EXPECT_LT(waiting_reply.place, half_reply.place);
    // A run is counted until just before its reply: every run has ended.
    EXPECT_EQ(sandbox::vui_runs_in_progress(), 0U);
}

TEST(TerminalVuiServer, ThousandsOfLinesArriveWholeInAFewEvents) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    // One list step of 4,200 items (about 50 kB).
    std::string page = "vVaF:\n  List:\n    vOL: [";
    std::vector<std::string> expected;
    for (int i = 1; i <= 4200; ++i) {
        const std::string item = "line " + std::to_string(i);
        page += (i > 1 ? ", " : "") + item;
        expected.push_back("  " + std::to_string(i) + ". " + item);
    }
    page += "]\n  After: {vText: the end}";
    expected.emplace_back("the end");
    const auto messages = run_page(*client, "many", page);
    EXPECT_EQ(core::to_json(messages.back()), R"({"event":"execute_code_response","requestId":"many","success":true})");
    EXPECT_EQ(output_lines(messages), expected);
    // Lines written together leave together.
    EXPECT_LT(count_events(messages, "output"), expected.size());
    // The connection stays, and serves the next run.
    EXPECT_FALSE(client->closed());
    EXPECT_EQ(core::to_json(run_page(*client, "p", "vVaF:\n  Line: {vText: next}").back()), SUCCESS);
}

TEST(TerminalVuiServer, APageFileLargerThanTheCapIsRefusedWithItsReason) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    // A page padded with a comment to `size` bytes (the fence's content, without its blanks).
    auto page_of = [](std::size_t size) {
        std::string page = "vVaF:\n  Line: {vText: it fits}\n#";
        page.append(size - page.size(), 'x');
        return page;
    };
    const std::string fits = page_of(sandbox::MAX_PAGE_FILE_BYTES);
    EXPECT_EQ(core::to_json(run_page(*client, "p", fits).back()), SUCCESS);
    const std::string too_large = page_of(sandbox::MAX_PAGE_FILE_BYTES + 1);
    const auto messages = run_page(*client, "big", too_large);
    EXPECT_EQ(messages.size(), 1U);
    EXPECT_EQ(core::to_json(messages.back()),
              R"x({"event":"execute_code_response","requestId":"big","success":false,"error":"vUI error: The page )x"
              R"x(file is 262145 bytes; a page run takes at most 262144 bytes (256 KiB)"})x");
    EXPECT_TRUE(wait_until([&] {
        return server.logged("[vTerminal] audit | user=ada | language=vui | size=" +
                             std::to_string(("```vui\n" + too_large + "\n```").size()) +
                             " | outcome=refused (page file too large)");
    }));
    EXPECT_TRUE(server.run_folders().empty());
}

TEST(TerminalVuiServer, AFailureNamesThePageNotTheServersFolder) {
    REQUIRE_ISOLATION();
    VuiServer server;
    auto client = server.connect("ada");
    struct Case {
        std::string page;
        std::string title;
        std::string starts;
    };
    const Case cases[] = {
        {"vVaF: [unclosed", "Broken one", "vUI error: the pasted page: invalid YAML: "},
        {"vVaF:\n  A: {vText: a}\n  A: {vText: b}", "", "vUI error: the pasted page: "},
    };
    for (const Case& c : cases) {
        const auto messages = run_page(*client, "bad", c.page, {}, c.title);
        const std::string error = core::str(messages.back().get("error"));
        EXPECT_THAT(error, ::testing::StartsWith(c.starts)) << c.page;
        EXPECT_THAT(error, Not(HasSubstr(server.folders.root().string()))) << error;
        // Nor the file the page was written to.
        EXPECT_THAT(error, Not(HasSubstr("vUI."))) << error;
        EXPECT_THAT(error, Not(HasSubstr(".fenwa"))) << error;
        for (const std::string& line : server.fixture->logger.texts())
            EXPECT_THAT(line, Not(HasSubstr(server.folders.root().string()))) << line;
    }
}

}  // namespace
}  // namespace palvar::testing
