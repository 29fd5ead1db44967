// The in-browser terminal through a real server: the "execute_code" request over a WebSocket,
// the replies of each outcome, input requests answered by the client, the modes and who may use
// them, the caps, a closed connection ending its run, and the audit line; what a run prints
// shown before what follows it, whatever the outcome; the channel's messages held to the cap.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/terminal_isolation.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/sandbox/process_watch.hpp"

namespace palvar::testing {
namespace {

using sandbox::testing::descendants_of_this_process;
using sandbox::testing::no_process_left;
using ::testing::HasSubstr;
using ::testing::Not;

struct TerminalSetup {
    std::string mode = "sandboxed";
    bool allow_trusted = false;
    bool guests = false;
    std::chrono::milliseconds run_limit{20000};
    std::size_t max_runs = 8;
    std::size_t output_cap = 1024 * 1024;
    std::filesystem::path bwrap = "/usr/bin/bwrap";
    rlim_t cpu_seconds = 60;
    rlim_t run_memory_bytes = 512ULL * 1024 * 1024;
    std::size_t loops = 0;  // 0: one per core
    std::filesystem::path runs_cgroup = "palvar-runs";
};

class TerminalServer {
  public:
    explicit TerminalServer(const TerminalSetup& setup) {
        app.write("app.yaml", std::string(TEST_APP_YAML) + "settings:\n  VTERMINAL_MODE: " + setup.mode + "\n");
        app.write("web/index.html", "<!doctype html><title>app</title>");
        fixture = std::make_unique<ServerFixture>([&](host::BridgeServerOptions& options) {
            options.app_dir = app.root();
            options.web_dir = app.root() / "web";
            options.allow_guests = setup.guests;
            options.terminal.allow_trusted = setup.allow_trusted;
            options.terminal.run_limit = setup.run_limit;
            options.terminal.max_runs = setup.max_runs;
            options.terminal.output_cap = setup.output_cap;
            options.terminal.bwrap = setup.bwrap;
            options.terminal.limits.cpu_seconds = setup.cpu_seconds;
            options.terminal.limits.run_memory_bytes = setup.run_memory_bytes;
            options.terminal.runs_cgroup = setup.runs_cgroup;
            options.threads = setup.loops;
        });
    }

    // A connection signed in as `user` ("" for a guest); its greeting is read.
    std::unique_ptr<WsClient> connect(const std::string& user, core::Value* greeting = nullptr) {
        Headers headers{{"Origin", "http://127.0.0.1:" + std::to_string(fixture->port)}};
        if (!user.empty()) {
            const std::string password = user == "ada" ? "lovelace-demo" : "builder-demo";
            headers.emplace_back("Cookie", login_cookie(fixture->port, user, password));
        }
        auto client = std::make_unique<WsClient>(fixture->port, headers);
        const core::Value hello = client->read_json();
        if (greeting != nullptr) *greeting = hello;
        return client;
    }

    halcor::testing::TempApp app;
    std::unique_ptr<ServerFixture> fixture;
};

std::string request(const std::string& id, const std::string& content) {
    return core::to_json(core::Value::dict({{"event", "execute_code"}, {"requestId", id}, {"content", content}}));
}

std::string python(const std::string& code) { return "```python\n" + code + "\n```"; }

// The part of a successful reply's "output" that the run's "output" events have not shown yet:
// what the panel adds below them. The reply holds all the printed text, so what the events
// showed is its beginning.
std::string not_shown_yet(const std::string& shown, const core::Value& reply) {
    const std::string output = core::str(reply.get("output"));
    if (!output.starts_with(shown)) {
        ADD_FAILURE() << "the reply's output " << core::to_json(reply.get("output"))
                      << " does not begin with what was shown: " << shown;
        return output;
    }
    return output.substr(shown.size());
}

// The next message of the run, after the "output" events that may come before its reply (when
// they leave depends on the machine's pace): a successful reply holds their text too, in front.
// With an `answer`, each question of the run is answered with it on the way.
core::Value next_reply(WsClient& client, std::chrono::milliseconds limit = std::chrono::seconds(30),
                       const std::optional<std::string>& answer = std::nullopt) {
    std::string printed;
    while (true) {
        core::Value message = client.read_json(limit);
        if (core::equals(message.get("event"), core::Value("output"))) {
            printed += core::str(message.get("content"));
            continue;
        }
        if (answer && core::equals(message.get("event"), core::Value("request_input"))) {
            client.send(core::to_json(core::Value::dict(
                {{"event", "input_response"}, {"requestId", message.get("requestId")}, {"value", *answer}})));
            continue;
        }
        if (!printed.empty()) {
            if (core::equals(message.get("success"), core::Value(true)))
                not_shown_yet(printed, message);
            else
                ADD_FAILURE() << "printed text before " << core::to_json(message) << ": " << printed;
        }
        return message;
    }
}

// A run's messages up to its reply, as the panel shows them: the text of "output" events that
// follow each other joined into one "output:" entry (the part of the reply's "output" not shown
// yet after them), each question as "ask:" and its prompt, the reply as "ok" or "error:" and its
// error.
std::vector<std::string> transcript(WsClient& client, const std::function<void(const core::Value&)>& on_question = {}) {
    std::vector<std::string> seen;
    std::string printed;
    auto show = [&seen](const std::string& text) {
        if (text.empty()) return;
        if (!seen.empty() && seen.back().starts_with("output:"))
            seen.back() += text;
        else
            seen.push_back("output:" + text);
    };
    while (true) {
        const core::Value message = client.read_json(std::chrono::seconds(30));
        const std::string event = core::str(message.get("event"));
        if (event == "output") {
            printed += core::str(message.get("content"));
            show(core::str(message.get("content")));
        } else if (event == "request_input") {
            seen.push_back("ask:" + core::str(message.get("prompt")));
            if (on_question) on_question(message);
        } else {
            if (core::equals(message.get("success"), core::Value(true))) {
                show(not_shown_yet(printed, message));
                seen.push_back("ok");
            } else {
                seen.push_back("error:" + core::str(message.get("error")));
            }
            return seen;
        }
    }
}

// Whether the runs' cgroups limit memory here (root, a memory cgroup controller); why not.
std::string run_memory_unlimited_reason() {
    static const std::string reason = [] {
        core::RecordingLogger logger;
        sandbox::TerminalService service(logger, core::Value("sandboxed"), sandbox::TerminalOptions{});
        if (service.run_cgroups() == nullptr) return std::string("the terminal is disabled here");
        if (!service.run_cgroups()->available()) return service.run_cgroups()->reason();
        return service.run_cgroups()->memory_available() ? std::string() : service.run_cgroups()->memory_reason();
    }();
    return reason;
}

#define REQUIRE_RUN_MEMORY_LIMIT()              \
    if (!run_memory_unlimited_reason().empty()) \
    GTEST_SKIP() << "no memory cgroup for the runs: " << run_memory_unlimited_reason()

TEST(TerminalServer, DisabledModeRefusesEveryRequest) {
    TerminalServer server(TerminalSetup{.mode = "disabled"});
    core::Value greeting;
    auto client = server.connect("ada", &greeting);
    EXPECT_EQ(greeting.get("data").get("terminal_mode"), core::Value("disabled"));
    for (const std::string& content : {python("print(1)"), std::string("```bash\nls\n```"), std::string("hello")}) {
        client->send(request("t1", content));
        EXPECT_EQ(core::to_json(next_reply(*client)),
                  R"({"event":"execute_code_response","requestId":"t1","success":false,)"
                  R"j("error":"vTerminal is disabled on this server (VTERMINAL_MODE=disabled)"})j");
    }
    EXPECT_TRUE(no_process_left());
}

TEST(TerminalServer, WithoutIsolationTheTerminalIsDisabledAndSaysWhy) {
    TerminalServer server(TerminalSetup{.bwrap = "/nonexistent/bwrap"});
    core::Value greeting;
    auto client = server.connect("ada", &greeting);
    EXPECT_EQ(greeting.get("data").get("terminal_mode"), core::Value("disabled"));
    client->send(request("t1", python("print(1)")));
    EXPECT_EQ(next_reply(*client).get("error"),
              core::Value("vTerminal is disabled on this server (VTERMINAL_MODE=disabled)"));
    const auto warnings = server.fixture->logger.texts(core::LogLevel::Warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) {
                                return line.starts_with(
                                    "[vTerminal] The terminal is disabled: runs cannot be "
                                    "isolated on this machine (no bubblewrap at");
                            }),
              1);
}

TEST(TerminalServer, RepliesOfEachOutcome) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{});
    core::Value greeting;
    auto client = server.connect("ada", &greeting);
    EXPECT_EQ(greeting.get("data").get("terminal_mode"), core::Value("sandboxed"));
    struct Case {
        std::string content;
        std::string reply;
    };
    const std::string head = R"({"event":"execute_code_response","requestId":"r",)";
    const Case cases[] = {
        {python("print('hi')\nv.display.line('there')"), head + R"("success":true,"output":"hi\nthere\n"})"},
        {python(""), head + R"("success":true,"output":""})"},
        // What was printed before the question went out as an event before it: the reply has it too.
        {python("print('Instructions')\nword = input('Word? ')\nprint('you said', word)"),
         head + R"("success":true,"output":"Instructions\nyou said tea\n"})"},
        {"```PYTHON\nprint(2)\n```", head + R"("success":true,"output":"2\n"})"},
        {python("print(nope)"),
         head + R"j("success":false,"error":"Sandbox Error: name 'nope' is not defined (blocked for security)"})j"},
        {python("def f(:"), head + R"j("success":false,"error":"Syntax Error: invalid syntax (<string>, line 1)"})j"},
        {python("1/0"), head + R"("success":false,"error":"Execution Error: division by zero"})"},
        {python("block = bytearray(700 * 2**20)"),
         head + R"j("success":false,"error":"Execution Error: The run ran out of memory (limit 512 MiB)"})j"},
        {python("import os"),
         head + R"("success":false,"error":"Execution Error: Import of 'os' is not allowed in sandbox. Allowed: )"
                R"(Halcor, collections, datetime, functools, itertools, json, math, random, re"})"},
        {"print(1)", head + R"("success":false,"error":"Unsupported language: text"})"},
        {"```\nprint(1)\n```", head + R"("success":false,"error":"Unsupported language: text"})"},
        {"``` python\nprint(1)\n```", head + R"("success":false,"error":"Unsupported language: text"})"},
        {python("print(1)") + "\nmore", head + R"("success":false,"error":"Unsupported language: text"})"},
        {"```bash\nls\n```",
         head + R"j("success":false,"error":"Bash execution is blocked in sandbox mode (VTERMINAL_MODE=sandboxed). )j"
                R"(Set VTERMINAL_MODE=trusted in vEnv to enable bash on this server."})"},
    };
    for (const Case& c : cases) {
        client->send(request("r", c.content));
        EXPECT_EQ(core::to_json(next_reply(*client, std::chrono::seconds(30), "tea")), c.reply) << c.content;
    }
    // A request without an id runs and answers a null id.
    server.fixture->logger.clear();
    client->send(R"({"event":"execute_code","content":"```python\nprint(3)\n```"})");
    EXPECT_EQ(core::to_json(next_reply(*client)),
              R"({"event":"execute_code_response","requestId":null,"success":true,"output":"3\n"})");
    // The last line follows the send, so it may come after the reply has arrived.
    const std::string sent = "[ClientEvents] \u2705 execute_code response sent: success=True";
    EXPECT_TRUE(wait_until([&] {
        const auto lines = server.fixture->logger.texts(core::LogLevel::Info);
        return std::find(lines.begin(), lines.end(), sent) != lines.end();
    }));
    const auto lines = server.fixture->logger.texts(core::LogLevel::Info);
    const std::vector<std::string> expected{
        "[ClientEvents] \U0001F5A5\uFE0F execute_code: mode=sandboxed, requestId=None",
        "[ClientEvents] \U0001F5A5\uFE0F execute_code: lang=python, requestId=None",
        "[vTerminal] audit | user=ada | language=python | size=22 | outcome=ok",
    };
    for (const std::string& line : expected) EXPECT_THAT(lines, ::testing::Contains(line));
    EXPECT_TRUE(no_process_left());
}

TEST(TerminalServer, InputRequestsGoToTheBrowserAndTheAnswersBack) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{});
    auto client = server.connect("ada");
    const std::string content = python("a = input('First?')\nb = v.display.read_password('Secret?')\nprint(a, len(b))");
    client->send(request("in-1", content));
    const core::Value first = next_reply(*client);
    EXPECT_EQ(core::to_json(first),
              R"({"event":"request_input","requestId":"in-1","prompt":"First?","inputType":"text","required":false,)"
              R"("isPassword":false,"defaultValue":"","isReadonly":false,"isDisabled":false,"placeholder":"",)"
              R"("datalist":[],"min":null,"max":null,"step":null,"multiple":false})");
    client->send(R"({"event":"input_response","requestId":"in-1","value":"Ada"})");
    const core::Value second = next_reply(*client);
    EXPECT_EQ(second.get("requestId"), core::Value("in-1"));
    EXPECT_EQ(second.get("prompt"), core::Value("Secret?"));
    EXPECT_EQ(second.get("isPassword"), core::Value(true));
    client->send(R"({"event":"input_response","requestId":"in-1","value":"hunter2-pw"})");
    EXPECT_EQ(core::to_json(next_reply(*client)),
              R"({"event":"execute_code_response","requestId":"in-1","success":true,"output":"Ada 10\n"})");
    // The code and the answers never reach the log; the audit line does.
    const auto lines = server.fixture->logger.texts();
    for (const std::string& line : lines) {
        EXPECT_THAT(line, Not(HasSubstr("hunter2-pw")));
        EXPECT_THAT(line, Not(HasSubstr("read_password")));
    }
    EXPECT_THAT(lines, ::testing::Contains("[vTerminal] audit | user=ada | language=python | size=" +
                                           std::to_string(content.size()) + " | outcome=ok"));
}

TEST(TerminalServer, OnlySignedInUsersMayRunCode) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.guests = true});
    auto guest = server.connect("");
    guest->send(request("g", python("print(1)")));
    EXPECT_EQ(core::to_json(next_reply(*guest)), R"({"event":"execute_code_response","requestId":"g","success":false,)"
                                                 R"("error":"The terminal is only open to signed-in users"})");
}

TEST(TerminalServer, OneRunPerConnectionAndACapForTheServer) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.max_runs = 1});
    auto first = server.connect("ada");
    auto second = server.connect("bob");
    first->send(request("slow", python("x = input('wait')")));
    EXPECT_EQ(next_reply(*first).get("event"), core::Value("request_input"));
    first->send(request("again", python("print(1)")));
    EXPECT_EQ(core::to_json(next_reply(*first)),
              R"({"event":"execute_code_response","requestId":"again","success":false,)"
              R"("error":"A terminal run is already in progress on this connection"})");
    second->send(request("other", python("print(1)")));
    EXPECT_EQ(next_reply(*second).get("error"),
              core::Value("The server is running as many terminal runs as it allows; try again shortly"));
    first->send(R"({"event":"input_response","requestId":"slow","value":"go"})");
    EXPECT_EQ(next_reply(*first).get("success"), core::Value(true));
    second->send(request("other", python("print(1)")));
    EXPECT_EQ(next_reply(*second).get("output"), core::Value("1\n"));
}

TEST(TerminalServer, OneUsersWaitingRunsLeaveRoomForAnotherUsers) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.max_runs = 4});
    // bob's runs on four connections of his, each waiting at input(): two of them start.
    const std::string cookie = login_cookie(server.fixture->port, "bob", "builder-demo");
    std::vector<std::unique_ptr<WsClient>> bobs;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        Headers headers{{"Origin", "http://127.0.0.1:" + std::to_string(server.fixture->port)}, {"Cookie", cookie}};
        bobs.push_back(std::make_unique<WsClient>(server.fixture->port, headers));
        bobs.back()->read_json();
        bobs.back()->send(request("b", python("x = input('wait')")));
        const core::Value reply = next_reply(*bobs.back());
        seen.push_back(core::str(reply.get("event")) == "request_input" ? "waits" : core::str(reply.get("error")));
    }
    const std::string share =
        "You are running as many terminal runs as one user may at once (2); try again when "
        "one of them has ended";
    EXPECT_THAT(seen, ::testing::ElementsAre("waits", "waits", share, share));
    // ada's Python run and her page file run start meanwhile.
    auto ada = server.connect("ada");
    ada->send(request("a", python("print(6 * 7)")));
    EXPECT_EQ(core::to_json(next_reply(*ada)),
              R"({"event":"execute_code_response","requestId":"a","success":true,"output":"42\n"})");
    auto ada_page = server.connect("ada");
    ada_page->send(request("p", "```vui\nvVaF:\n  Ask: {vInput: Who}\n```"));
    EXPECT_EQ(core::str(next_reply(*ada_page).get("event")), "request_input");
    EXPECT_THAT(server.fixture->logger.texts(),
                ::testing::Contains("[vTerminal] audit | user=bob | language=python | size=31 | outcome=refused "
                                    "(user's share of runs)"));
}

TEST(TerminalServer, TimeLimitEndsTheRun) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.run_limit = std::chrono::milliseconds(1500)});
    auto client = server.connect("ada");
    client->send(request("loop", python("while True: pass")));
    EXPECT_EQ(core::to_json(next_reply(*client)),
              R"({"event":"execute_code_response","requestId":"loop","success":false,"error":"Execution timeout"})");
    EXPECT_TRUE(no_process_left());
}

TEST(TerminalServer, AClosedConnectionEndsItsRun) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{});
    {
        auto client = server.connect("ada");
        client->send(request("busy", python("while True: pass")));
        ASSERT_TRUE(wait_until([] { return !descendants_of_this_process().empty(); }));
        client->drop();
    }
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(wait_until([&] {
        const auto lines = server.fixture->logger.texts();
        return std::find(lines.begin(), lines.end(),
                         "[vTerminal] audit | user=ada | language=python | size=30 | outcome=cancelled (connection "
                         "closed)") != lines.end();
    }));
}

TEST(TerminalServer, ARunStoppedByItsCpuTimeAnswersTheTimeout) {
    REQUIRE_ISOLATION();
    // The CPU clock's limit comes long before the wall clock's, which the reply never waits for.
    struct Case {
        const char* name;
        std::string code;
    };
    const Case cases[] = {
        {"a busy loop", "while True: pass"},
        {"a busy loop that ignores the CPU limit's warning",
         "import signal\nsignal.signal(signal.SIGXCPU, signal.SIG_IGN)\nwhile True: pass"},
    };
    TerminalServer server(TerminalSetup{
        .mode = "trusted", .allow_trusted = true, .run_limit = std::chrono::minutes(5), .cpu_seconds = 1});
    auto client = server.connect("ada");
    for (const Case& c : cases) {
        client->send(request("cpu", python(c.code)));
        EXPECT_EQ(core::to_json(next_reply(*client, std::chrono::minutes(2))),
                  R"({"event":"execute_code_response","requestId":"cpu","success":false,"error":"Execution timeout"})")
            << c.name;
    }
    EXPECT_TRUE(no_process_left());
}

TEST(TerminalServer, ARunPastItsMemoryEndsWithAClearErrorAndOtherRunsGoOn) {
    REQUIRE_ISOLATION();
    REQUIRE_RUN_MEMORY_LIMIT();
    // Four children of 40 MiB each: each alone within every limit, together past the run's 96 MiB.
    // Each holds its block until every child has its own or has been ended (the parent reads
    // their word on one pipe to its end, then lets them go through another), however slowly they
    // start.
    const std::string children =
        "import os\n"
        "held_r, held_w = os.pipe()\n"
        "go_r, go_w = os.pipe()\n"
        "children = []\n"
        "for i in range(4):\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os.close(held_r)\n"
        "        os.close(go_w)\n"
        "        block = b'x' * (40 * 1024 * 1024)\n"
        "        os.write(held_w, b'x')\n"
        "        os.close(held_w)\n"
        "        os.read(go_r, 1)\n"
        "        os._exit(0)\n"
        "    children.append(pid)\n"
        "os.close(held_w)\n"
        "while os.read(held_r, 1):\n"
        "    pass\n"
        "os.close(go_w)\n"
        "for pid in children:\n"
        "    os.waitpid(pid, 0)\n"
        "print('all children ended')";
    TerminalServer server(
        TerminalSetup{.mode = "trusted", .allow_trusted = true, .run_memory_bytes = 96ULL * 1024 * 1024});
    const std::string out_of_memory = "error:Execution Error: The run ran out of memory (limit 96 MiB)";
    auto client = server.connect("ada");
    auto other = server.connect("bob");
    client->send(request("big", python(children)));
    // The parent, which the kernel leaves alone (its children are larger), may have told of them.
    const std::vector<std::string> seen = transcript(*client);
    EXPECT_THAT(seen, ::testing::AnyOf(::testing::ElementsAre("output:all children ended\n", out_of_memory),
                                       ::testing::ElementsAre(out_of_memory)));
    const std::string audit =
        "[vTerminal] audit | user=ada | language=python | size=" + std::to_string(python(children).size()) +
        " | outcome=execution error";
    EXPECT_TRUE(wait_until([&] {
        const auto lines = server.fixture->logger.texts();
        return std::find(lines.begin(), lines.end(), audit) != lines.end();
    }));
    // The next runs, of the same user and of another, have their own memory.
    other->send(request("small", python("print(6 * 7)")));
    EXPECT_EQ(next_reply(*other).get("output"), core::Value("42\n"));
    client->send(request("again", python("block = b'x' * (40 * 1024 * 1024)\nprint(len(block) // 1048576)")));
    EXPECT_EQ(next_reply(*client).get("output"), core::Value("40\n"));
    EXPECT_TRUE(no_process_left());
}

// What a run printed reaches the panel before its reply, however the run was stopped: also when
// the call that ran past a limit held the interpreter all along (a long sum, a slow regular
// expression, one allocation), and when the printed text does not end its line.
TEST(TerminalServer, PrintedTextComesBeforeTheReplyOfARunStoppedInALongCall) {
    REQUIRE_ISOLATION();
    const std::string out_of_memory = "error:Execution Error: The run ran out of memory (limit 96 MiB)";
    struct Case {
        const char* name;
        std::string code;
        std::string reply;
        bool needs_memory_group = false;
        std::string printing = "print('before')";
        std::string printed = "before\n";
    };
    const Case cases[] = {
        {"a long sum", "sum(range(10**12))", "error:Execution timeout"},
        {"a slow regular expression", "import re\nre.match('(a+)+$', 'a' * 40 + 'b')", "error:Execution timeout"},
        {"one allocation past the address space", "block = bytearray(700 * 2**20)", out_of_memory},
        {"one allocation past the run's memory", "block = bytearray(400 * 2**20)", out_of_memory, true},
        {"a part of a line before a long sum", "sum(range(10**12))", "error:Execution timeout", false,
         "print('a', end='')\nprint('b', end='')", "ab"},
        {"a part of a line before one allocation past the address space", "block = bytearray(700 * 2**20)",
         out_of_memory, false, "print('before', 1, sep='|', end='')", "before|1"},
    };
    TerminalServer server(
        TerminalSetup{.run_limit = std::chrono::milliseconds(3000), .run_memory_bytes = 96ULL * 1024 * 1024});
    auto client = server.connect("ada");
    for (const Case& c : cases) {
        if (c.needs_memory_group && !run_memory_unlimited_reason().empty()) continue;
        client->send(request("stop", python(c.printing + "\n" + c.code)));
        EXPECT_EQ(transcript(*client), (std::vector<std::string>{"output:" + c.printed, c.reply})) << c.name;
    }
    EXPECT_TRUE(no_process_left());
}

// The folder of the runs' groups in the pids hierarchy, as an absolute path (runs whose groups
// are given so have no memory group); empty where no run groups can be made.
std::filesystem::path runs_folder_of_the_pids_hierarchy() {
    const sandbox::RunCgroups groups("palvar-runs");
    return groups.available() ? groups.server_folder().parent_path() : std::filesystem::path();
}

// Where the runs' groups cannot limit memory, one process of a run may still use all the run's.
TEST(TerminalServer, WithoutAMemoryGroupOneProcessMayUseTheRunsWholeMemory) {
    REQUIRE_ISOLATION();
    const std::filesystem::path runs_folder = runs_folder_of_the_pids_hierarchy();
    if (runs_folder.empty()) GTEST_SKIP() << "no run cgroups here";
    TerminalServer server(TerminalSetup{.runs_cgroup = runs_folder});
    EXPECT_THAT(server.fixture->logger.texts(core::LogLevel::Warning),
                ::testing::Contains(HasSubstr("a run's memory is bounded as 4 processes of 512 MiB address space "
                                              "each (2048 MiB in all)")));
    auto client = server.connect("ada");
    client->send(request("one", python("numbers = list(range(300000))\nblock = bytearray(300 * 2**20)\n"
                                       "print(len(numbers), len(block) // 2**20)")));
    EXPECT_EQ(core::to_json(next_reply(*client).get("output")), R"("300000 300\n")");
    client->send(request("past", python("block = bytearray(700 * 2**20)")));
    EXPECT_EQ(core::to_json(next_reply(*client).get("error")),
              R"j("Execution Error: The run ran out of memory (limit 512 MiB)")j");
    EXPECT_TRUE(no_process_left());
}

// Without run groups a run's processes are bounded by their address space alone: a run out of
// memory names that limit, not the run's memory it could not be given.
TEST(TerminalServer, WithoutRunGroupsARunOutOfMemoryNamesItsAddressSpaceLimit) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.run_memory_bytes = 96ULL * 1024 * 1024, .runs_cgroup = ""});
    auto client = server.connect("ada");
    client->send(request("past", python("block = bytearray(700 * 2**20)")));
    EXPECT_EQ(core::to_json(next_reply(*client).get("error")),
              R"j("Execution Error: The run ran out of memory (limit 512 MiB)")j");
    EXPECT_TRUE(no_process_left());
}

// The run groups of this process's servers that exist now (their folders in the pids hierarchy).
std::vector<std::filesystem::path> run_groups_of_this_process() {
    namespace fs = std::filesystem;
    std::vector<fs::path> groups;
    const std::string own = sandbox::server_folder_name(::getpid()) + "-";
    std::error_code ec;
    for (const auto& server : fs::directory_iterator("/sys/fs/cgroup/pids/palvar-runs", ec)) {
        if (!server.path().filename().string().starts_with(own)) continue;
        for (const auto& run : fs::directory_iterator(server.path(), ec))
            if (run.is_directory(ec)) groups.push_back(run.path());
    }
    return groups;
}

TEST(TerminalServer, TheEndOfARunLeavesNoGroupAndTheLoopServesOthersMeanwhile) {
    REQUIRE_ISOLATION();
    // One loop: both connections are served by it.
    TerminalServer server(TerminalSetup{.mode = "trusted", .allow_trusted = true, .loops = 1});
    if (server.fixture->server->threads() != 1) GTEST_SKIP() << "the server did not take one loop";
    auto first = server.connect("ada");
    auto second = server.connect("bob");
    // A background process in a session of its own, which only the run's cgroup still knows.
    const std::string marker = std::to_string(5000 + ::getpid() % 1000) + ".75";
    first->send(request("left", "```bash\nsetsid sleep " + marker + " >/dev/null 2>&1 & echo started\n```"));
    second->send(request("other", python("print(6 * 7)")));
    EXPECT_EQ(next_reply(*second).get("output"), core::Value("42\n"));
    EXPECT_EQ(next_reply(*first).get("output"), core::Value("started\n"));
    EXPECT_TRUE(wait_until([] { return run_groups_of_this_process().empty(); }));
    EXPECT_TRUE(no_process_left());
    second->send(request("after", python("print(7 * 6)")));
    EXPECT_EQ(next_reply(*second).get("output"), core::Value("42\n"));
}

struct TrustCase {
    const char* name;
    std::string mode;
    bool flag;
    std::string user;
    std::string greeting_mode;  // the mode in effect, as the greeting tells it
    std::string shell_refusal;  // "" when the shell runs
};

// The trusted mode's powers need the mode, the start-up flag and the user's permission; the
// greeting tells the mode in effect, and a refused shell command names what is missing.
TEST(TerminalServer, ShellOnlyInTheTrustedModeWithTheFlagAndThePermission) {
    REQUIRE_ISOLATION();
    const std::string blocked =
        "Bash execution is blocked in sandbox mode (VTERMINAL_MODE=sandboxed). Set VTERMINAL_MODE=trusted in vEnv "
        "to enable bash on this server.";
    const std::string needs_flag =
        "Bash execution is blocked: this server was started without --allow-trusted-terminal, so "
        "VTERMINAL_MODE=trusted acts as sandboxed.";
    const std::string needs_permission =
        "Bash execution is blocked: your account does not hold the permission vterminal.trusted.";
    const TrustCase cases[] = {
        {"trusted, flag, permission", "trusted", true, "ada", "trusted", ""},
        {"trusted, no flag", "trusted", false, "ada", "sandboxed", needs_flag},
        {"trusted, flag, user without the permission", "trusted", true, "bob", "trusted", needs_permission},
        {"sandboxed, flag, permission", "sandboxed", true, "ada", "sandboxed", blocked},
    };
    for (const TrustCase& c : cases) {
        TerminalServer server(TerminalSetup{.mode = c.mode, .allow_trusted = c.flag});
        core::Value greeting;
        auto client = server.connect(c.user, &greeting);
        EXPECT_EQ(greeting.get("data").get("terminal_mode"), core::Value(c.greeting_mode)) << c.name;
        client->send(request("sh", "```bash\necho a; echo b >&2\n```"));
        const core::Value shell = next_reply(*client);
        client->send(request("py", python("import os\nprint('imported')")));
        const core::Value imported = next_reply(*client);
        if (c.shell_refusal.empty()) {
            EXPECT_EQ(core::to_json(shell),
                      R"({"event":"execute_code_response","requestId":"sh","success":true,"output":"a\n\nb\n"})")
                << c.name;
            EXPECT_EQ(imported.get("output"), core::Value("imported\n")) << c.name;
        } else {
            EXPECT_EQ(shell.get("error"), core::Value(c.shell_refusal)) << c.name;
            EXPECT_THAT(core::str(imported.get("error")), HasSubstr("Import of 'os' is not allowed")) << c.name;
        }
    }
}

// A request refused while a run of the same connection waits for an answer, under the run's own
// id, leaves the run's input slot alone: the answer still reaches the run.
TEST(TerminalServer, ARefusedRequestLeavesTheRunsInputSlot) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{});
    auto client = server.connect("ada");
    client->send(request("same", python("x = input('wait')\nprint('got', x)")));
    ASSERT_EQ(next_reply(*client).get("event"), core::Value("request_input"));
    struct Case {
        const char* name;
        std::string content;
    };
    const Case refused[] = {
        {"another run", python("print(1)")},
        {"an unsupported language", "```ruby\nputs 1\n```"},
        {"a shell command", "```bash\nls\n```"},
    };
    for (const Case& c : refused) {
        client->send(request("same", c.content));
        EXPECT_EQ(next_reply(*client).get("error"),
                  core::Value("A terminal run is already in progress on this connection"))
            << c.name;
    }
    client->send(R"({"event":"input_response","requestId":"same","value":"go"})");
    const core::Value reply = next_reply(*client);
    EXPECT_EQ(core::to_json(reply),
              R"({"event":"execute_code_response","requestId":"same","success":true,"output":"got go\n"})");
}

// What a run printed reaches the browser before the question that follows it, and is kept when
// the run fails or meets its time limit.
TEST(TerminalServer, PrintedTextComesBeforeWhatFollowsItWhateverTheOutcome) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.run_limit = std::chrono::milliseconds(3000)});
    auto client = server.connect("ada");
    struct Case {
        const char* name;
        std::string code;
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        {"a question after instructions",
         "print('Instructions: answer in one word')\nw = input('Word? ')\nprint('you said', w)",
         {"output:Instructions: answer in one word\n", "ask:Word? ", "output:you said yes\n", "ok"}},
        {"an error after a step",
         "print('step 1 done')\nraise ValueError('step 2 failed')",
         {"output:step 1 done\n", "error:Execution Error: step 2 failed"}},
        {"a time-out after a line",
         "print('looping')\nwhile True: pass",
         {"output:looping\n", "error:Execution timeout"}},
        {"an unknown name after a line",
         "print('before')\nprint(nope)",
         {"output:before\n", "error:Sandbox Error: name 'nope' is not defined (blocked for security)"}},
    };
    for (const Case& c : cases) {
        client->send(request("p", python(c.code)));
        const auto seen = transcript(*client, [&client](const core::Value&) {
            client->send(R"({"event":"input_response","requestId":"p","value":"yes"})");
        });
        EXPECT_EQ(seen, c.seen) << c.name;
    }
    EXPECT_TRUE(no_process_left());
}

// Many prints close together leave in a few messages, not one each, and all of them arrive.
TEST(TerminalServer, PrintsCloseTogetherShareTheirMessages) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{});
    auto client = server.connect("ada");
    client->send(request("many", python("for i in range(2000): print(i)")));
    std::string printed;
    int messages = 0;
    while (true) {
        const core::Value message = client->read_json(std::chrono::seconds(30));
        ++messages;
        if (message.get("event") == core::Value("execute_code_response")) {
            EXPECT_EQ(message.get("success"), core::Value(true));
            printed += not_shown_yet(printed, message);
            break;
        }
        printed += core::str(message.get("content"));
    }
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_LT(messages, 100);
}

// No message of a run's channel may be longer than the output cap, nor nest deeper than the
// server reads: the driver refuses such an input request in the code, and a run whose code
// writes one past the driver is ended with a clear error.
TEST(TerminalServer, ChannelMessagesAreHeldToTheCap) {
    REQUIRE_ISOLATION();
    TerminalServer server(TerminalSetup{.mode = "trusted", .allow_trusted = true, .output_cap = 4096});
    auto client = server.connect("ada");
    struct Case {
        const char* name;
        std::string code;
        std::string error;
    };
    const std::string raw_line = "import os, time\nos.write(1, ";
    const Case cases[] = {
        {"an input request past the cap", "input('q', datalist=['x' * 5000])",
         "Execution Error: Failed to send input request: it is 5309 bytes long, more than the 4096 bytes a message "
         "may hold"},
        {"an input request nested too deeply", "d = []\nfor i in range(20): d = [d]\ninput('q', datalist=d)",
         "Execution Error: Failed to send input request: it nests deeper than 12 levels"},
        {"a result line past the cap",
         raw_line + "b'{\"type\":\"result\",\"outcome\":\"ok\",\"output\":\"' + b'x' * 10000 + "
                    "b'\",\"error\":\"\"}\\n')\ntime.sleep(30)",
         "Execution Error: The run sent the server a message longer than the 4096 bytes it accepts; the run was "
         "ended"},
        {"a message nested too deeply",
         raw_line + "b'{\"type\":\"input\",\"fields\":' + b'[' * 40 + b']' * 40 + "
                    "b'}\\n')\ntime.sleep(30)",
         "Execution Error: The run sent the server a message it could not read (JSON input nested too deeply (limit "
         "16 levels)); the run was ended"},
    };
    for (const Case& c : cases) {
        client->send(request("cap", python(c.code)));
        EXPECT_EQ(
            core::to_json(next_reply(*client)),
            core::to_json(core::Value::dict(
                {{"event", "execute_code_response"}, {"requestId", "cap"}, {"success", false}, {"error", c.error}})))
            << c.name;
    }
    EXPECT_TRUE(no_process_left());
}

TEST(TerminalServer, ShellExitCodesAndTimeLimit) {
    REQUIRE_ISOLATION();
    // The commands that end do so under the default limit, however slow the machine; only the one
    // that never ends meets a short one.
    TerminalServer unhurried(TerminalSetup{.mode = "trusted", .allow_trusted = true});
    TerminalServer limited(
        TerminalSetup{.mode = "trusted", .allow_trusted = true, .run_limit = std::chrono::milliseconds(1500)});
    auto client = unhurried.connect("ada");
    auto limited_client = limited.connect("ada");
    struct Case {
        std::string command;
        std::string reply_tail;
        bool meets_the_limit = false;
    };
    const Case cases[] = {
        {"echo b >&2", R"("success":true,"output":"b\n"})"},
        {"exit 1", R"("success":false,"error":"Exit code 1"})"},
        {"echo out; exit 3", R"("success":false,"error":"out\n"})"},
        {"true", R"("success":true,"output":""})"},
        {"sleep 30", R"j("success":false,"error":"Bash execution timeout (60s)"})j", true},
    };
    for (const Case& c : cases) {
        auto& browser = c.meets_the_limit ? *limited_client : *client;
        browser.send(request("b", "```bash\n" + c.command + "\n```"));
        EXPECT_EQ(core::to_json(next_reply(browser)),
                  R"({"event":"execute_code_response","requestId":"b",)" + c.reply_tail)
            << c.command;
    }
    EXPECT_TRUE(no_process_left());
}

}  // namespace
}  // namespace palvar::testing
