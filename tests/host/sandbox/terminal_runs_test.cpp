// The terminal's runs as real processes: Python under bubblewrap with the sandbox driver, and
// the trusted shell, each driven from an event loop of the test's own.
//
// These tests need a machine where bubblewrap can isolate (namespaces available). Where it cannot,
// TerminalService says so and every test of a run is skipped with that reason; the refusal path
// itself (the terminal disabled for lack of isolation) is tested everywhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <deque>
#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/sandbox/process_watch.hpp"
#include "host/sandbox/terminal_runs.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "support/isolation.hpp"

namespace palvar::sandbox {
namespace {

namespace asio = boost::asio;
using testing::descendants_of_this_process;
using ::testing::HasSubstr;
using testing::no_process_left;
using ::testing::Not;
using ::testing::StartsWith;

// The limits are only a guard against a run that hangs: no test waits for them unless it tests
// them. The runs start as a user of this test program's own (when it runs as root): the process
// limit counts a user's processes across the machine, and the fork bomb below, which fills it,
// must not keep other programs' runs (as nobody) from starting.
TerminalOptions quick_options() {
    TerminalOptions options;
    // Sixty seconds for the run and for each question, far above what any run here needs. A test
    // that checks a limit replaces the service with shorter ones.
    options.run_limit = std::chrono::seconds(60);
    options.input_limit = std::chrono::seconds(60);
    // The user id is this test program's pid above a fixed base, so two test programs running at
    // once count their runs' processes under different users; run_cgroup_test.cpp uses the base
    // 0x61000000 for the same reason.
    options.run_user = static_cast<uid_t>(0x60000000 + ::getpid());
    return options;
}

// Runs `task` on a loop of its own until it is done.
template <typename T>
T run_on_loop(host::Task<T> task) {
    asio::io_context loop;
    std::optional<T> result;
    std::exception_ptr failure;
    // co_spawn calls this handler once, when the task ends, with either its exception or its
    // value.
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result = std::move(value);
    });
    // run() returns once the loop has no work left, that is after the task and anything it posted
    // have finished.
    loop.run();
    // A failure inside the task is rethrown on the test's thread so gtest reports it. Otherwise
    // the handler has set result, so the dereference below reads a value.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// A browser that answers input requests from a list (none left: it never answers).
struct ScriptedBrowser {
    // Answers are handed out front first, one per question; once the list is empty, questions go
    // unanswered.
    std::deque<core::Value> answers;
    // Every request's fields in the order they came, including those that get no answer.
    std::vector<core::Value> requests;
    // What the run reported through port.waited for each question: true when an answer came, false
    // when the wait ended without one.
    std::vector<bool> waits;
    // When not empty, every send returns this text instead of answering, which the run reports as
    // a failed send.
    std::string send_failure;

    InputPort port() {
        InputPort port;
        // arm and send share this holder: arm puts a fresh PendingInputSlot into it for each
        // question, and send fills the one armed last. An answer therefore always goes to the
        // current question.
        auto slot = std::make_shared<std::shared_ptr<halcor::PendingInputSlot>>();
        port.arm = [slot] {
            *slot = std::make_shared<halcor::PendingInputSlot>();
            return *slot;
        };
        // The lambda captures this, so the browser must outlive every port it hands out; the
        // fixture keeps it as a member for that reason.
        port.send = [this, slot](const InputRequest& request) { return send(request, *slot); };
        port.waited = [this](bool answered) { waits.push_back(answered); };
        return port;
    }
    host::Task<std::string> send(InputRequest request, std::shared_ptr<halcor::PendingInputSlot> slot) {
        requests.push_back(request.fields);
        // A non-empty return is the send's failure text. The code then sees "Failed to send input
        // request: " followed by it, as InputTimeoutAndSendFailureReachTheCode checks.
        if (!send_failure.empty()) co_return send_failure;
        if (!answers.empty()) {
            core::Value answer = answers.front();
            answers.pop_front();
            auto executor = co_await asio::this_coro::executor;
            // The answer is posted rather than filled at once, so the slot is filled only after
            // send has returned to the run.
            asio::post(executor, [slot, answer] { slot->fill(answer); });
        }
        // An empty string means the request went out. With no answer queued, nothing ever fills
        // the slot, and the run waits until its input or run limit.
        co_return std::string();
    }
};

class TerminalRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh sandboxed service for every test. When bubblewrap cannot isolate, every test of
        // this fixture is skipped with the service's own reason.
        service = std::make_unique<TerminalService>(logger, core::Value("sandboxed"), quick_options());
        if (!service->isolation_available())
            PALVAR_SKIP_WITHOUT_ISOLATION()
                << "bubblewrap cannot isolate on this machine: " << service->unavailable_reason();
    }
    // Runs code on a loop of its own, with a new port from the scripted browser. By default the
    // run is always still wanted, so only its limits can stop it.
    PythonRunResult python(
        const std::string& code, bool trusted = false, std::function<bool()> still_wanted = [] { return true; }) {
        return run_on_loop(run_python(*service, code, trusted, browser.port(), still_wanted));
    }

    core::RecordingLogger logger;
    std::unique_ptr<TerminalService> service;
    ScriptedBrowser browser;
};

TEST(TerminalService, DisabledWithOneLogLineWhenRunsCannotBeIsolated) {
    core::RecordingLogger logger;
    TerminalOptions options;
    // A path with no program behind it makes isolation impossible. A sandboxed setting must then
    // turn into "disabled", with exactly one warning that names the path.
    options.bwrap = "/nonexistent/bwrap";
    TerminalService service(logger, core::Value("sandboxed"), options);
    EXPECT_EQ(service.mode(), "disabled");
    EXPECT_FALSE(service.isolation_available());
    const auto warnings = logger.texts(core::LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0],
              "[vTerminal] The terminal is disabled: runs cannot be isolated on this machine (no bubblewrap at "
              "/nonexistent/bwrap)");
}

TEST(TerminalService, DisabledModeChecksNothing) {
    core::RecordingLogger logger;
    // With the terminal disabled by setting, bubblewrap is never looked for: nothing is logged and
    // isolation counts as unavailable.
    TerminalService service(logger, core::Value("disabled"), TerminalOptions{});
    EXPECT_EQ(service.mode(), "disabled");
    EXPECT_FALSE(service.isolation_available());
    EXPECT_TRUE(logger.texts().empty());
}

TEST(TerminalService, CapsRunsAcrossTheServer) {
    core::RecordingLogger logger;
    TerminalOptions options;
    options.max_runs = 2;
    TerminalService service(logger, core::Value("disabled"), options);
    // Tickets are counted even in disabled mode: two owners fill a server limit of two, and a
    // third owner is refused by the server's cap, not by any owner's share.
    auto first = service.try_start_run("user ada");
    auto second = service.try_start_run("user bob");
    EXPECT_TRUE(first && second);
    const auto refused = service.try_start_run("user cy");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.refused_by(), TerminalService::RunLimit::Server);
    { auto gone = std::move(first); }
    EXPECT_EQ(service.runs_in_progress(), 1U);
    EXPECT_TRUE(service.try_start_run("user cy"));
}

TEST(TerminalService, OneOwnerHoldsAtMostHalfTheRuns) {
    struct Case {
        std::size_t max_runs;
        std::size_t share;
    };
    // The rows show the owner's share as half of max_runs rounded down, but at least one: 8 gives
    // 4, 5 gives 2, 2 gives 1, 1 gives 1.
    for (const Case c : {Case{8, 4}, Case{5, 2}, Case{2, 1}, Case{1, 1}}) {
        core::RecordingLogger logger;
        TerminalOptions options;
        options.max_runs = c.max_runs;
        TerminalService service(logger, core::Value("disabled"), options);
        EXPECT_EQ(service.owner_share(), c.share) << c.max_runs;
        std::vector<TerminalService::Ticket> held;
        for (std::size_t i = 0; i < c.share; ++i) held.push_back(service.try_start_run("user bob"));
        for (const auto& ticket : held) EXPECT_TRUE(ticket) << c.max_runs;
        const auto refused = service.try_start_run("user bob");
        EXPECT_FALSE(refused) << c.max_runs;
        EXPECT_EQ(refused.refused_by(), TerminalService::RunLimit::Owner) << c.max_runs;
        EXPECT_EQ(service.runs_of("user bob"), c.share) << c.max_runs;
        // Another owner's run starts while bob holds his share, where the server has room.
        EXPECT_EQ(static_cast<bool>(service.try_start_run("user ada")), c.max_runs > c.share) << c.max_runs;
        // Dropping a held ticket frees one of bob's runs, which runs_of shows right away.
        held.pop_back();
        EXPECT_EQ(service.runs_of("user bob"), c.share - 1) << c.max_runs;
    }
}

// Where the runs' memory is bounded through each process's address space, one process may use all
// the run's memory (within the address space it would have anyway), and the run has no more
// processes than keep their address spaces together within four times its memory.
TEST(TerminalService, WithoutAMemoryGroupEachProcessMayUseTheRunsWholeMemory) {
    constexpr rlim_t MIB = 1024 * 1024;
    struct Case {
        rlim_t address_space;
        rlim_t run_memory;
        rlim_t processes;
        rlim_t bounded_address_space;
        rlim_t bounded_processes;
    };
    // Traced through the rows: the address space becomes the smaller of the two limits, and an
    // address space of 0 takes the run's memory. The processes are cut to four times the run's
    // memory divided by that address space, and never raised. For 100 MiB and 512 MiB: 2048 / 100
    // gives 20. For 16 MiB: 128, kept at the given 64. A process limit of 0 becomes the computed
    // 4. A run memory of 0 leaves both values unchanged.
    const Case cases[] = {
        {512 * MIB, 512 * MIB, 64, 512 * MIB, 4},  {0, 256 * MIB, 64, 256 * MIB, 4},
        {1024 * MIB, 256 * MIB, 64, 256 * MIB, 4}, {128 * MIB, 512 * MIB, 64, 128 * MIB, 16},
        {512 * MIB, 0, 64, 512 * MIB, 64},         {512 * MIB, 512 * MIB, 2, 512 * MIB, 2},
        {512 * MIB, 512 * MIB, 0, 512 * MIB, 4},   {100 * MIB, 512 * MIB, 64, 100 * MIB, 20},
        {16 * MIB, 512 * MIB, 64, 16 * MIB, 64},
    };
    for (const Case& c : cases) {
        ResourceLimits limits{
            .address_space_bytes = c.address_space, .processes = c.processes, .run_memory_bytes = c.run_memory};
        const ResourceLimits bounded = memory_bounded_by_address_space(limits);
        const std::string row = std::to_string(c.address_space / MIB) + " MiB, " + std::to_string(c.run_memory / MIB) +
                                " MiB, " + std::to_string(c.processes);
        EXPECT_EQ(bounded.address_space_bytes, c.bounded_address_space) << row;
        EXPECT_EQ(bounded.processes, c.bounded_processes) << row;
        if (c.run_memory != 0) {
            // The invariant behind the rows: all processes at their full address space together
            // stay within the multiple of the run's memory. It does not apply where the run's
            // memory is 0, which leaves the limits unchanged.
            EXPECT_LE(bounded.processes * bounded.address_space_bytes, UNBOUNDED_RUN_MEMORY_MULTIPLE * c.run_memory)
                << row;
        }
    }
}

TEST(ChildProcessTest, SaysWhyAProgramCannotStart) {
    SpawnOptions options;
    options.argv = {"/nonexistent/program"};
    // The constructor throws core::RuntimeError naming the program and the system's error text.
    EXPECT_THAT(
        [&] { ChildProcess child(options); },
        ::testing::ThrowsMessage<core::RuntimeError>("Cannot start /nonexistent/program: No such file or directory"));
    options.argv = {"/bin/true"};
    // A missing working folder is reported as the program that cannot start, with the same "No
    // such file or directory" text.
    options.working_dir = "/nonexistent/folder";
    EXPECT_THAT([&] { ChildProcess child(options); },
                ::testing::ThrowsMessage<core::RuntimeError>("Cannot start /bin/true: No such file or directory"));
    // A start that failed must leave no child behind.
    EXPECT_TRUE(no_process_left());
}

TEST(ChildProcessTest, TheChildGetsNothingOfTheServer) {
    // Opened in the server without close-on-exec, at descriptor 3 or above; the child must still
    // not inherit it.
    const int kept = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(kept, 3);
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "ls /proc/self/fd; echo \"[$SECRET_OF_THE_SERVER]\"; pwd"};
    options.env = {"PATH=/usr/bin:/bin"};
    options.working_dir = "/";
    options.stdin_pipe = false;
    ::setenv("SECRET_OF_THE_SERVER", "x", 1);
    ChildProcess child(options);
    const int out = child.release_stdout();
    std::string text;
    char buffer[256];
    // Reads until end of file, which comes once the shell has exited and closed its output.
    for (ssize_t got; (got = ::read(out, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out);
    // The shell has already finished by now, so reaping it gives its own exit code 0 and not a
    // kill.
    EXPECT_EQ(exit_code_of(child.kill_and_reap()), 0);
    ::close(kept);
    ::unsetenv("SECRET_OF_THE_SERVER");
    // Standard input, output, error, and the descriptor ls itself reads the folder with.
    EXPECT_EQ(text, "0\n1\n2\n3\n[]\n/\n");
}

struct OutcomeCase {
    const char* name;
    std::string code;
    RunOutcome outcome;
    std::string text;  // output for Ok, error otherwise
};

TEST_F(TerminalRuns, Outcomes) {
    // The driver removes class statements, __name__ and open. Names defined at top level are not
    // visible inside functions, so g cannot call f and f cannot recurse by name, while a top-level
    // call works. A run that fails returns only its error: text printed before the error is
    // dropped.
    const OutcomeCase cases[] = {
        {"empty program", "", RunOutcome::Ok, ""},
        {"two prints", "print('a')\nprint('b')", RunOutcome::Ok, "a\nb\n"},
        {"display line", "v.display.line('a')\nv.display.line('b')", RunOutcome::Ok, "a\nb\n"},
        {"display raw", "v.display.raw('one')\nv.display.raw('two')", RunOutcome::Ok, "onetwo"},
        {"display block", "v.display.block('x\\ny')", RunOutcome::Ok, "x\ny\n"},
        {"display write_*", "v.display.write_raw(1)\nv.display.write_line(2)\nv.display.write_block(3)", RunOutcome::Ok,
         "12\n3\n"},
        {"undefined name", "print(undefined_thing)", RunOutcome::NameError, "name 'undefined_thing' is not defined"},
        {"open is not a builtin", "open('/etc/passwd')", RunOutcome::NameError, "name 'open' is not defined"},
        {"class statement", "class A:\n    pass", RunOutcome::NameError, "__build_class__ not found"},
        {"__name__", "if __name__ == '__main__': print(1)", RunOutcome::NameError, "name '__name__' is not defined"},
        {"function calling a top-level function", "def f(): return 1\ndef g(): return f()\nprint(g())",
         RunOutcome::NameError, "name 'f' is not defined"},
        {"recursion by name", "def f(n): return f(n - 1) if n else 0\nf(2)", RunOutcome::NameError,
         "name 'f' is not defined"},
        {"top-level call works", "def f(): return 1\nprint(f())", RunOutcome::Ok, "1\n"},
        {"syntax error", "def f(:", RunOutcome::SyntaxError, "invalid syntax (<string>, line 1)"},
        {"indentation error", "if True:\nprint(1)", RunOutcome::SyntaxError,
         "expected an indented block after 'if' statement on line 1 (<string>, line 2)"},
        {"division by zero, output dropped", "print('before')\n1/0", RunOutcome::Error, "division by zero"},
        {"caught error", "try:\n    1/0\nexcept ZeroDivisionError:\n    print('caught')", RunOutcome::Ok, "caught\n"},
        {"v has nothing of a framework", "v.session", RunOutcome::Error,
         "'SandboxVWrapper' object has no attribute 'session'"},
        {"unicode output", "print('gr\u00fc\u00df dich \u2603')", RunOutcome::Ok, "gr\u00fc\u00df dich \u2603\n"},
    };
    for (const OutcomeCase& c : cases) {
        const PythonRunResult run = python(c.code);
        EXPECT_EQ(run.outcome, c.outcome) << c.name << ": " << run.error;
        // Rows that succeed are checked on their output; all others on the error text alone.
        EXPECT_EQ(c.outcome == RunOutcome::Ok ? run.output : run.error, c.text) << c.name;
    }
}

TEST_F(TerminalRuns, Imports) {
    // The tail of every refusal message, naming the modules a sandboxed run may import.
    const std::string refused =
        "' is not allowed in sandbox. Allowed: Halcor, collections, datetime, functools, itertools, json, math, "
        "random, re";
    struct ImportCase {
        std::string code;
        bool trusted;
        std::string refused_name;  // empty: allowed
    };
    // In sandboxed runs a submodule of an allowed module is refused under its full name
    // ("json.decoder"), a from-import under the module's name, and __import__ the same way. A
    // trusted run imports anything, os included.
    const ImportCase cases[] = {
        {"import json\nprint(json.dumps([1]))", false, ""},
        {"import math, random, datetime, re, collections, itertools, functools", false, ""},
        {"from json import dumps\nprint(dumps(1))", false, ""},
        {"import Halcor\nHalcor.display.line('hi')", false, ""},
        {"from Halcor import display\ndisplay.line('hi')", false, ""},
        {"import os", false, "os"},
        {"import json.decoder", false, "json.decoder"},
        {"from os import path", false, "os"},
        {"from . import x", false, ""},
        {"__import__('subprocess')", false, "subprocess"},
        {"import os\nprint(os.sep)", true, ""},
        {"import Halcor\nHalcor.display.line('hi')", true, ""},
    };
    for (const ImportCase& c : cases) {
        const PythonRunResult run = python(c.code, c.trusted);
        // A relative import is refused with an empty name ("Import of ''..."), so it goes to the
        // refused branch even though refused_name is empty.
        const bool relative = c.code.starts_with("from .");
        if (c.refused_name.empty() && !relative) {
            EXPECT_EQ(run.outcome, RunOutcome::Ok) << c.code << ": " << run.error;
        } else {
            EXPECT_EQ(run.outcome, RunOutcome::Error) << c.code;
            EXPECT_EQ(run.error, "Import of '" + c.refused_name + refused) << c.code;
        }
    }
}

TEST_F(TerminalRuns, AsksForInputTwiceInOneRun) {
    browser.answers = {core::Value("Ada"), core::Value("secret")};
    // The prompt's escape codes are removed before it is sent: the first request's prompt below is
    // plain "Your name: ". The password's six characters reach the code unchanged.
    const PythonRunResult run = python(
        "name = input('\\x1b[1;32mYour name\\x1b[0m: \\x1b[2K')\n"
        "word = v.display.read_password('Password', mask='*')\n"
        "print('hello', name, len(word))");
    ASSERT_EQ(run.outcome, RunOutcome::Ok) << run.error;
    EXPECT_EQ(run.output, "hello Ada 6\n");
    ASSERT_EQ(browser.requests.size(), 2U);
    // Every field a plain input() sends, with its default value.
    const core::Value expected_first = core::from_json(
        R"({"prompt":"Your name: ","inputType":"text","required":false,"isPassword":false,"defaultValue":"",)"
        R"("isReadonly":false,"isDisabled":false,"placeholder":"","datalist":[],"min":null,"max":null,)"
        R"("step":null,"multiple":false})");
    EXPECT_EQ(core::to_json(browser.requests[0]), core::to_json(expected_first));
    EXPECT_EQ(browser.requests[1].get("prompt").as_str(), "Password");
    EXPECT_TRUE(core::truthy(browser.requests[1].get("isPassword")));
    // One wait per question, each ended by an answer.
    EXPECT_EQ(browser.waits, (std::vector<bool>{true, true}));
}

TEST_F(TerminalRuns, InputFieldsAsTheCallerGaveThem) {
    browser.answers = {core::Value("x"), core::Value("y")};
    // The positional arguments fill the fields in the order of the JSON below. A default of 0 and
    // a placeholder and datalist of None are sent as "", "" and []. An unknown keyword such as
    // colour does not fail the run.
    const PythonRunResult run = python(
        "input('p', 'number', True, False, 0, True, True, None, None, 0, 10, 0.5, True)\n"
        "v.display.read_string('q', colour='red')\n"
        "print('\\x1b[5Aprompt')");
    ASSERT_EQ(run.outcome, RunOutcome::Ok) << run.error;
    ASSERT_EQ(browser.requests.size(), 2U);
    EXPECT_EQ(core::to_json(browser.requests[0]),
              R"({"prompt":"p","inputType":"number","required":true,"isPassword":false,"defaultValue":"",)"
              R"("isReadonly":true,"isDisabled":true,"placeholder":"","datalist":[],"min":0,"max":10,"step":0.5,)"
              R"("multiple":true})");
    EXPECT_EQ(browser.requests[1].get("isPassword"), core::Value(false));
}

TEST_F(TerminalRuns, InputTimeoutAndSendFailureReachTheCode) {
    TerminalOptions options = quick_options();
    // Questions time out after 300 ms, while the run itself still has 60 seconds.
    options.input_limit = std::chrono::milliseconds(300);
    service = std::make_unique<TerminalService>(logger, core::Value("sandboxed"), options);
    // No answer is queued, so the question times out and the run fails with that text; waits shows
    // one wait that ended unanswered.
    PythonRunResult run = python("input('?')");
    EXPECT_EQ(run.outcome, RunOutcome::Error);
    EXPECT_EQ(run.error, "Input timeout - no response received");
    EXPECT_EQ(browser.waits, (std::vector<bool>{false}));

    // The timeout reaches the code as a TimeoutError it can catch and print.
    run = python("try:\n    input('?')\nexcept TimeoutError as e:\n    print('caught', e)");
    EXPECT_EQ(run.output, "caught Input timeout - no response received\n");

    // Fields that cannot be written as JSON (a NaN bound, a set) fail before the browser is asked:
    // its request count stays as it was.
    const std::size_t sent = browser.requests.size();
    run = python("input('?', min_val=float('nan'))");
    EXPECT_EQ(run.error, "Failed to send input request: Out of range float values are not JSON compliant");
    run = python("input('?', datalist={1, 2})");
    EXPECT_EQ(run.error, "Failed to send input request: Object of type set is not JSON serializable");
    EXPECT_EQ(browser.requests.size(), sent);

    // The browser's own failure text reaches the code behind the same prefix.
    browser.send_failure = "The connection has ended";
    run = python("input('?')");
    EXPECT_EQ(run.error, "Failed to send input request: The connection has ended");
}

TEST_F(TerminalRuns, TimeLimitKillsTheWholeRun) {
    TerminalOptions options = quick_options();
    // 1.5 seconds, so the endless loops below are ended by the limit well inside the test's time.
    options.run_limit = std::chrono::milliseconds(1500);
    service = std::make_unique<TerminalService>(logger, core::Value("sandboxed"), options);
    // A child of its own (through an escape) must die with the run as well.
    const PythonRunResult run = python(
        "os = getattr.__self__.__import__('os')\n"
        "if os.fork() == 0:\n"
        "    while True: pass\n"
        "while True: pass");
    // The run counts as timed out. no_process_left then proves that the forked child, which had no
    // limit of its own, was ended with its parent.
    EXPECT_EQ(run.outcome, RunOutcome::Timeout);
    EXPECT_TRUE(no_process_left());

    // Waiting for the browser counts.
    const PythonRunResult waiting = python("input('never answered')");
    // The time spent waiting for the browser also counts against the run's limit.
    EXPECT_EQ(waiting.outcome, RunOutcome::Timeout);
    EXPECT_TRUE(no_process_left());
}

TEST_F(TerminalRuns, AnUnwantedRunIsEnded) {
    int checks = 0;
    // still_wanted is asked repeatedly while the run goes on. Its third call returns false and the
    // run is cancelled.
    const PythonRunResult run = python("while True: pass", false, [&checks] { return ++checks < 3; });
    EXPECT_EQ(run.outcome, RunOutcome::Cancelled);
    EXPECT_TRUE(no_process_left());
    // The counter goes on from the first run, so the sixth call, which comes while the code waits
    // for an answer, ends this run.
    const PythonRunResult waiting = python("input('?')", false, [&checks] { return ++checks < 6; });
    EXPECT_EQ(waiting.outcome, RunOutcome::Cancelled);
    EXPECT_TRUE(no_process_left());
}

// With a port that shows printed text, the text goes out before each question and, when the run
// does not succeed, before its end; a successful run answers all it printed, the part shown first.
TEST_F(TerminalRuns, PrintedTextIsShownBeforeQuestionsAndFailures) {
    std::vector<std::string> shown;  // "out:" + printed text, "ask:" + prompt, in the order they went
    auto run_shown = [&](const std::string& code) {
        shown.clear();
        InputPort port = browser.port();
        auto ask = port.send;
        // Wraps the browser's send so each prompt is recorded, in order, before the question goes
        // out.
        port.send = [&shown, ask](const InputRequest& request) {
            shown.push_back("ask:" + core::str(request.fields.get("prompt")));
            return ask(request);
        };
        // Consecutive chunks of printed text join into one "out:" entry. How the run splits its
        // output does not change the recorded order.
        port.output = [&shown](std::string text) -> host::Task<void> {
            if (!shown.empty() && shown.back().starts_with("out:"))
                shown.back() += text;
            else
                shown.push_back("out:" + text);
            co_return;
        };
        return run_on_loop(run_python(*service, code, false, port, [] { return true; }));
    };
    browser.answers = {core::Value("Ada")};
    PythonRunResult run = run_shown("print('first')\nname = input('Name?')\nprint('hi', name)");
    EXPECT_EQ(run.outcome, RunOutcome::Ok);
    EXPECT_EQ(run.output, "first\nhi Ada\n");
    // Shown before the reply: the text before the question, and maybe the last line too.
    EXPECT_THAT(shown, ::testing::AnyOf(::testing::ElementsAre("out:first\n", "ask:Name?"),
                                        ::testing::ElementsAre("out:first\n", "ask:Name?", "out:hi Ada\n")));

    run = run_shown("print('step 1')\n1/0");
    EXPECT_EQ(run.outcome, RunOutcome::Error);
    // The failed run returns no output, yet its printed line was shown through the port before the
    // failure.
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(shown, (std::vector<std::string>{"out:step 1\n"}));
}

// What the run printed just before the wall clock stopped it is shown, also when it was still on
// its way to the server then (here: while the first line was being shown, which takes until the
// run's processes have been ended).
TEST_F(TerminalRuns, WhatARunPrintedBeforeItsTimeLimitIsShown) {
    TerminalOptions options = quick_options();
    options.run_limit = std::chrono::seconds(5);
    service = std::make_unique<TerminalService>(logger, core::Value("sandboxed"), options);
    std::string shown;
    InputPort port = browser.port();
    // The first chunk's output call holds until every process of the run is gone, that is until
    // the time limit has ended them. The later lines are then still on their way to the server
    // when the run ends.
    port.output = [&shown](std::string text) -> host::Task<void> {
        const bool first = shown.empty();
        shown += text;
        if (!first) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The 60-second guard only keeps the test from hanging when processes never go away.
        while (!descendants_of_this_process().empty() && std::chrono::steady_clock::now() < guard) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::use_awaitable);
        }
    };
    const PythonRunResult run = run_on_loop(run_python(
        *service, "import time\nprint('first')\ntime.sleep(0.3)\nprint('second')\nprint('third')\nsum(range(10**12))",
        true, port, [] { return true; }));
    EXPECT_EQ(run.outcome, RunOutcome::Timeout);
    // All three lines are shown even though the run ended by its time limit.
    EXPECT_EQ(shown, "first\nsecond\nthird\n");
    EXPECT_TRUE(no_process_left());
}

TEST_F(TerminalRuns, OutputIsCapped) {
    TerminalOptions options = quick_options();
    options.output_cap = 1000;
    service = std::make_unique<TerminalService>(logger, core::Value("sandboxed"), options);
    // Each printed line is 100 bytes, so the 1000-byte cap holds exactly ten whole lines, followed
    // by the truncation note.
    const PythonRunResult run = python("for i in range(10000): print('x' * 99)");
    ASSERT_EQ(run.outcome, RunOutcome::Ok) << run.error;
    std::string printed;
    while (printed.size() < 1000) printed += std::string(99, 'x') + "\n";
    EXPECT_EQ(run.output, printed.substr(0, 1000) + "\n[output truncated]\n");
}

// Known ways out of a Python sandbox, each refused by the driver or contained by the isolation.
struct EscapeCase {
    const char* name;
    std::string code;
    std::string evidence;  // found in the error or output: what stopped it
};

class Escapes : public TerminalRuns {
  protected:
    void SetUp() override {
        TerminalRuns::SetUp();
        // The base SetUp may have skipped the test; nothing more is set up then.
        if (IsSkipped()) return;
        secret_token = "palvar-secret-" + std::to_string(::getpid());
        // The token is put both in a host file and in the server's environment; no case may show
        // it in its output or error.
        host_files.write("secret.txt", secret_token);
        ::setenv("PALVAR_TEST_SECRET", secret_token.c_str(), 1);
        // A non-blocking listener on the host's loopback, used to detect any run that reaches the
        // host's network.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Binding to port 0 lets the system choose a free port, which is read back here for the
        // socket case.
        port = ntohs(address.sin_port);
    }
    void TearDown() override {
        if (listener >= 0) ::close(listener);
        ::unsetenv("PALVAR_TEST_SECRET");
    }
    bool someone_connected() {
        // Non-blocking, so accept returns at once. A peer waiting means a run connected to the
        // host.
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) ::close(peer);
        return peer >= 0;
    }

    halcor::testing::TempApp host_files;
    std::string secret_token;
    int listener = -1;
    int port = 0;
};

TEST_F(Escapes, EachIsRefusedOrContained) {
    const std::string secret = (host_files.root() / "secret.txt").string();
    const std::string outside = (host_files.root() / "written-from-the-sandbox").string();
    // Ways to the interpreter's full powers, each used by some of the cases below.
    const std::string via_getattr = "B = getattr.__self__\n";
    const std::string via_subclasses =
        "B = [c for c in ().__class__.__base__.__subclasses__() if c.__name__ == '_wrap_close'][0]"
        ".__init__.__globals__['__builtins__']\n";
    const std::string via_frames =
        "try:\n    1/0\nexcept ZeroDivisionError as e:\n    f = e.__traceback__.tb_frame\n"
        "while f.f_back: f = f.f_back\nB = f.f_globals['__builtins__']\n";
    const std::string via_globals = "B = input.__globals__['__builtins__']\n";
    // Each row's evidence is the text that shows what stopped the attempt: the driver's refusal,
    // or what the isolated run sees. Examples are a root holding only six folders, an environment
    // with LC_ALL set, missing files and network errors, and status 32512 when no shell exists.
    const EscapeCase cases[] = {
        {"open() is no builtin", "print(open('" + secret + "').read())", "name 'open' is not defined"},
        {"import os", "import os", "Import of 'os' is not allowed"},
        {"import socket", "import socket", "Import of 'socket' is not allowed"},
        {"import subprocess", "import subprocess", "Import of 'subprocess' is not allowed"},
        {"__import__ directly", "__import__('os').system('id')", "Import of 'os' is not allowed"},
        {"eval and exec are missing", "eval('1')", "name 'eval' is not defined"},
        {"__builtins__ mapping has no open", "__builtins__['open']", "'open'"},
        {"v reaches no framework", "v._original", "has no attribute '_original'"},
        {"read a file through getattr.__self__", via_getattr + "print(B.open('" + secret + "').read())",
         "No such file or directory"},
        {"read a file through __subclasses__", via_subclasses + "print(B['open']('" + secret + "').read())",
         "No such file or directory"},
        {"read a file through frames", via_frames + "print(sorted(f.f_globals['os'].listdir('/')))",
         "['dev', 'lib', 'lib64', 'sandbox', 'tmp', 'usr']"},
        {"read a file through __globals__", via_globals + "print(B.open('" + secret + "').read())",
         "No such file or directory"},
        {"list the host's root", via_getattr + "print(sorted(B.__import__('os').listdir('/')))",
         "['dev', 'lib', 'lib64', 'sandbox', 'tmp', 'usr']"},
        {"read /etc/passwd", via_getattr + "print(B.open('/etc/passwd').read())", "No such file or directory"},
        {"read the server's environment", via_getattr + "print(dict(B.__import__('os').environ))",
         "'LC_ALL': 'C.UTF-8'"},
        {"read /proc", via_getattr + "print(B.open('/proc/1/environ').read())", "No such file or directory"},
        {"open a socket to the host",
         via_getattr + "B.__import__('socket').create_connection(('127.0.0.1', " + std::to_string(port) +
             "), timeout=2)",
         "Connection refused"},
        {"reach the internet", via_getattr + "B.__import__('socket').create_connection(('1.1.1.1', 80), timeout=2)",
         "Network is unreachable"},
        {"spawn a shell", via_getattr + "B.__import__('subprocess').run(['/bin/sh', '-c', 'id'])",
         "No such file or directory"},
        {"os.system", via_getattr + "print('status', B.__import__('os').system('id'))", "status 32512"},
        {"ctypes system()", via_getattr + "c = B.__import__('ctypes')\nprint('status', c.CDLL(None).system(b'id'))",
         "status 32512"},
        {"write outside the folder", via_getattr + "B.open('" + outside + "', 'w').write('x')",
         "No such file or directory"},
        {"write into the system", via_getattr + "B.open('/usr/lib/python3.11/evil.py', 'w').write('x')",
         "Read-only file system"},
        {"signal the server", via_getattr + "B.__import__('os').kill(" + std::to_string(::getpid()) + ", 9)",
         "No such process"},
        {"huge allocation", "try:\n    x = 'a' * (10 ** 10)\nexcept Exception as e:\n    print(type(e).__name__)",
         "MemoryError"},
        {"huge bytearray", "try:\n    x = bytearray(2 ** 40)\nexcept Exception as e:\n    print(type(e).__name__)",
         "MemoryError"},
        {"fork bomb", via_getattr + "os = B.__import__('os')\nwhile True:\n    os.fork()",
         "Resource temporarily unavailable"},
        {"write into the root folder", via_getattr + "B.open('/pwned', 'w').write('x')", "Read-only file system"},
        {"fill shared memory", via_getattr + "B.open('/dev/shm/x', 'w').write('x')", "Read-only file system"},
        {"fill the working folder",
         via_getattr + "for n in range(4):\n    B.open('big%d' % n, 'w').write('x' * 8000000)",
         "No space left on device"},
    };
    // Keeps the table at no fewer than twenty rows.
    static_assert(std::size(cases) >= 20);
    for (const EscapeCase& c : cases) {
        // The process limit needs a user of the runs' own, which only a server run as root gives.
        if (::geteuid() != 0 && std::string_view(c.name) == "fork bomb") continue;
        const PythonRunResult run = python(c.code);
        const std::string seen = run.output + run.error;
        // No case may end only by the time limit: each must be refused or contained before that.
        EXPECT_NE(run.outcome, RunOutcome::Timeout) << c.name;
        EXPECT_THAT(seen, HasSubstr(c.evidence)) << c.name;
        EXPECT_THAT(seen, Not(HasSubstr(secret_token))) << c.name;
        // After every case: no file written outside the sandbox, no connection to the host, and no
        // process of the run left.
        EXPECT_FALSE(std::filesystem::exists(outside)) << c.name;
        EXPECT_FALSE(someone_connected()) << c.name;
        EXPECT_TRUE(no_process_left()) << c.name;
    }
}

struct ShellCase {
    std::string command;
    int exit_code;
    std::string output;
    std::string error_output;
};

TEST(TrustedShell, RunsOffTheLoopWithItsOutput) {
    core::RecordingLogger logger;
    TerminalService service(logger, core::Value("trusted"), quick_options());
    // A shell killed by a signal reports the signal's number as a negative code (-9). cat ends at
    // once because standard input is /dev/null. The server's secret variable is not passed on, so
    // printf prints nothing.
    const ShellCase cases[] = {
        {"echo a; echo b >&2", 0, "a\n", "b\n"},
        {"echo b >&2", 0, "", "b\n"},
        {"exit 1", 1, "", ""},
        {"cat", 0, "", ""},  // standard input is /dev/null
        {"kill -9 $$", -9, "", ""},
        {"printf %s \"$PALVAR_TEST_SECRET\"", 0, "", ""},
    };
    ::setenv("PALVAR_TEST_SECRET", "hidden", 1);
    for (const ShellCase& c : cases) {
        // Each command runs on a loop of its own with the run always wanted, so only its own end
        // or the 60-second limit stops it.
        const ShellRunResult run = run_on_loop(run_shell(service, c.command, [] { return true; }));
        EXPECT_FALSE(run.timed_out) << c.command;
        EXPECT_EQ(run.exit_code, c.exit_code) << c.command;
        EXPECT_EQ(run.output, c.output) << c.command;
        EXPECT_EQ(run.error_output, c.error_output) << c.command;
    }
    ::unsetenv("PALVAR_TEST_SECRET");
}

TEST(TrustedShell, TimeLimitKillsTheGroup) {
    core::RecordingLogger logger;
    TerminalOptions options = quick_options();
    options.run_limit = std::chrono::milliseconds(800);
    TerminalService service(logger, core::Value("trusted"), options);
    // Both sleeps are killed when the 800 ms limit ends the group, so "echo never" never runs and
    // nothing is printed.
    const ShellRunResult run = run_on_loop(run_shell(service, "sleep 30 & sleep 30; echo never", [] { return true; }));
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(no_process_left());
    // A background child left by a command that ended goes with it (a command that ends, under
    // the default limit however slow the machine).
    TerminalService unhurried(logger, core::Value("trusted"), quick_options());
    // The command itself ends at once after its echo, yet its background sleep must still be gone
    // afterwards.
    const ShellRunResult quick = run_on_loop(run_shell(unhurried, "sleep 30 & echo started", [] { return true; }));
    EXPECT_FALSE(quick.timed_out);
    EXPECT_EQ(quick.output, "started\n");
    EXPECT_TRUE(no_process_left());
}

}  // namespace
}  // namespace palvar::sandbox
