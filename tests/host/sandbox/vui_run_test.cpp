// The pieces of a page run of the browser's terminal: the safe title and the start-up mapping,
// the fields of a question, the streaming buffer, the run's folder, the instance built from a
// start-up mapping, and whole runs driven on a loop with a stand-in browser (answers, sends that
// fail, a run that is no longer wanted).

#include "host/sandbox/vui_run.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/wizard/spark_instance.hpp"

namespace palvar::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Going by these cases, runs of characters other than ASCII letters and digits become one
// underscore and leading and trailing underscores are dropped. A title that leaves nothing, such
// as "!!!" or "", falls back to "vTerminal_Swap". Each two-byte letter in the fourth case is
// replaced, so "r", the replacement, "sum" and the replacement give "r_sum".
TEST(VuiRun, SafeTitles) {
    const std::pair<std::string, std::string> cases[] = {
        {"My Title!!", "My_Title"},
        {"!!!", "vTerminal_Swap"},
        {"", "vTerminal_Swap"},
        {"__a__b__", "a_b"},
        {"r\xC3\xA9sum\xC3\xA9", "r_sum"},
        {"../../etc/passwd", "etc_passwd"},
        {"vTerminal_Swap", "vTerminal_Swap"},
    };
    // Streaming the input title after a failure shows which case broke.
    for (const auto& [title, safe] : cases) EXPECT_EQ(safe_title(title), safe) << title;
    // The safe title is wrapped as "vUI.<title>.fenwa", the same shape SparkRun uses when it
    // writes "vUI.T.fenwa" for the title "T".
    EXPECT_EQ(swap_file_name("My_Title"), "vUI.My_Title.fenwa");
}

TEST(VuiRun, TheStartUpMappingKeepsTheTitleAsSent) {
    // The display title keeps the raw text behind "vTerminal: ", while vVaFile takes the safe
    // title and vSpace takes the run folder path as given.
    EXPECT_EQ(core::to_json(make_vspark("My Title!!", "My_Title", "/tmp/run")),
              R"({"vState":"Production","title":"vTerminal: My Title!!","vScrap":"PROD","vMode":"Kivel",)"
              R"("vSpace":"/tmp/run","vVaFolder":"@","vVaFile":"vUI.My_Title","vBlock":"vVaF"})");
}

TEST(VuiRun, TheFieldsOfAQuestion) {
    struct Case {
        std::string prompt;
        std::string metadata;
        std::string fields;
    };
    // These are the fields after inputType when nothing in the metadata sets them, so the cases
    // that only vary the prompt can share them.
    const std::string plain =
        R"("required":false,"isPassword":false,"defaultValue":"","isReadonly":false,"isDisabled":false,)"
        R"("placeholder":"","datalist":[],"min":null,"max":null,"step":null,"multiple":false})";
    // The second prompt loses its escape sequences, but the third keeps its sequence and shows it
    // JSON-escaped. In the "D" case, values of the wrong type fall back: a numeric default gives
    // "", a null placeholder gives "", and a dict datalist gives []. Numeric min, max and step
    // pass through, and multiple 1 becomes true. A string datalist also gives [].
    const Case cases[] = {
        {"", "{}", R"({"prompt":"","inputType":"text",)" + plain},
        {"\x1b[1;31mName\x1b[0m?\x1b[K", "{}", R"({"prompt":"Name?","inputType":"text",)" + plain},
        {"\x1b[2JKeep", "{}", R"({"prompt":"\u001b[2JKeep","inputType":"text",)" + plain},
        {"P", R"({"type":"password"})",
         R"({"prompt":"P","inputType":"password","required":false,"isPassword":true,"defaultValue":"",)"
         R"("isReadonly":false,"isDisabled":false,"placeholder":"","datalist":[],"min":null,"max":null,)"
         R"("step":null,"multiple":false})"},
        {"D", R"({"default":0,"placeholder":null,"datalist":{"a":1},"min":0,"max":0,"step":0,"multiple":1})",
         R"({"prompt":"D","inputType":"text","required":false,"isPassword":false,"defaultValue":"",)"
         R"("isReadonly":false,"isDisabled":false,"placeholder":"","datalist":[],"min":0,"max":0,"step":0,)"
         R"("multiple":true})"},
        {"L", R"({"datalist":"red","readonly":true,"disabled":true,"required":true,"default":"x","placeholder":"p"})",
         R"({"prompt":"L","inputType":"text","required":true,"isPassword":false,"defaultValue":"x",)"
         R"("isReadonly":true,"isDisabled":true,"placeholder":"p","datalist":[],"min":null,"max":null,)"
         R"("step":null,"multiple":false})"},
        {"M", R"({"datalist":["a","b"],"type":"number"})",
         R"({"prompt":"M","inputType":"number","required":false,"isPassword":false,"defaultValue":"",)"
         R"("isReadonly":false,"isDisabled":false,"placeholder":"","datalist":["a","b"],"min":null,)"
         R"("max":null,"step":null,"multiple":false})"},
    };
    for (const Case& c : cases) {
        // The metadata is parsed from JSON text, so each case writes it the way a browser would
        // send it.
        const InputRequest request = page_input_request(c.prompt, core::from_json(c.metadata));
        EXPECT_EQ(core::to_json(request.fields), c.fields) << c.metadata;
    }
    // prompt_repr and type_repr hold the prompt and input type in single quotes.
    const InputRequest request = page_input_request("Name?", core::Value::dict());
    EXPECT_EQ(request.prompt_repr, "'Name?'");
    EXPECT_EQ(request.type_repr, "'text'");
}

TEST(VuiRun, TheStreamingBufferSendsEachWriteWithVisibleContent) {
    std::vector<std::string> sent;
    // The callback gets each write's text with its leading and trailing line breaks trimmed. The
    // 1024-byte cap is far above anything this test writes.
    StreamingOutput buffer([&](std::string content) { sent.push_back(std::move(content)); }, 1024);
    // write returns the bytes taken, all of them here. A write of only line breaks trims to
    // nothing and sends nothing.
    EXPECT_EQ(buffer.write("\n"), 1U);
    EXPECT_EQ(buffer.write("word\n\n"), 6U);
    // Only line breaks are trimmed, so "  " is visible content and is sent.
    EXPECT_EQ(buffer.write("  \n"), 3U);
    EXPECT_EQ(buffer.write("one\ntwo\n"), 8U);
    EXPECT_THAT(sent, ElementsAre("word", "  ", "one\ntwo"));
    // getvalue keeps every byte as written, line breaks included.
    EXPECT_EQ(buffer.getvalue(), "\nword\n\n  \none\ntwo\n");
    // Through a stream: a line and its line break are two writes, the second sends nothing.
    std::ostream out(&buffer);
    out << "line" << '\n';
    out.flush();
    // Only "line" is added; the lone '\n' written through the stream sent nothing.
    EXPECT_THAT(sent, ElementsAre("word", "  ", "one\ntwo", "line"));
}

TEST(VuiRun, TheStreamingBufferStopsAtItsCap) {
    std::vector<std::string> sent;
    // The cap here is 10 bytes.
    StreamingOutput buffer([&](std::string content) { sent.push_back(std::move(content)); }, 10);
    // These six bytes leave 4 bytes of room.
    buffer.write("12345\n");
    buffer.write("\xC3\xA9\xC3\xA9\xC3\xA9");  // three two-byte letters: only the first two fit
    // Once the cap is reached this write is dropped, and the truncation marker is sent and kept
    // once.
    buffer.write("more\n");
    EXPECT_TRUE(buffer.truncated());
    EXPECT_THAT(sent, ElementsAre("12345", "\xC3\xA9\xC3\xA9", "[output truncated]"));
    // The kept text gets a line break after the letters, since their write had none, and another
    // after the marker.
    EXPECT_EQ(buffer.getvalue(), "12345\n\xC3\xA9\xC3\xA9\n[output truncated]\n");
}

TEST(VuiRun, TheRunsFolderIsPrivateAndGoesWithIt) {
    halcor::testing::TempApp root;
    fs::path kept;
    {
        // The folder is made under the temporary root and must be removed when `folder` leaves
        // this scope.
        RunFolder folder(root.root());
        kept = folder.path();
        struct stat info {};
        ASSERT_EQ(::stat(kept.c_str(), &info), 0);
        // Only the permission bits are compared: owner-only access for the folder, and 0600 for
        // its files below.
        EXPECT_EQ(info.st_mode & 0777, 0700U);
        const fs::path file = folder.write_file("vUI.x.fenwa", "vVaF: {}\n");
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
        // A file of that name (or a link put there) is never written through.
        EXPECT_THROW(folder.write_file("vUI.x.fenwa", "again"), core::RuntimeError);
        // The link points outside the folder, so a write that followed it would change a file
        // elsewhere.
        fs::create_symlink("/etc/hostname", kept / "vUI.y.fenwa");
        EXPECT_THROW(folder.write_file("vUI.y.fenwa", "x"), core::RuntimeError);
    }
    // `kept` still holds the path after the RunFolder is destroyed, which shows the destructor
    // removed the folder and its contents.
    EXPECT_FALSE(fs::exists(kept));
}

// An instance built from a start-up mapping over a folder holding `page`.
struct SparkRun {
    // The app directory gets a minimal app with its own main page, and a second temporary
    // directory gets the page under test as vUI.T.fenwa. That is the file vspark() points to.
    explicit SparkRun(const std::string& page, std::vector<std::string> answers = {}) : replies(std::move(answers)) {
        app.write("app.yaml", "name: Spark app\n");
        app.write("UI/ui.main.yaml", "Root:\n  Line: {vText: the app's page}\n");
        folder.write("vUI.T.fenwa", page);
    }
    halcor::SparkOptions options() {
        halcor::SparkOptions o;
        o.app_dir = app.root();
        o.output = &out;
        o.logger = &logger;
        // Each question is recorded as prompt, a space and the metadata JSON. Replies are handed
        // out in order, and a null Value is returned once they run out.
        o.read_raw = [this](const std::string& prompt, const core::Value& metadata) -> core::Value {
            asked.push_back(prompt + " " + core::to_json(metadata));
            if (replies.empty()) return core::Value();
            std::string reply = replies.front();
            replies.erase(replies.begin());
            return reply;
        };
        // Every password question is recorded with a "(password)" tag and answered "secret".
        o.read_password = [this](const std::string& prompt) -> core::Value {
            asked.push_back(prompt + " (password)");
            return core::Value("secret");
        };
        return o;
    }
    // The raw and safe titles are both "T", so the mapping names vUI.T inside `folder`.
    core::Value vspark() { return make_vspark("T", "T", folder.root()); }

    halcor::testing::TempApp app;
    halcor::testing::TempApp folder;
    std::ostringstream out;
    core::RecordingLogger logger;
    std::vector<std::string> replies;
    std::vector<std::string> asked;
};

TEST(SparkInstance, RunsThePageFileOfItsMappingWithItsOwnOutputAndReaders) {
    SparkRun run("vVaF:\n  Ask: {vInput: \"Name?\"}\n  Pw: {vLogin: {}}\n  Greet: {vText: \"Hi {{ vHat.Ask }}\"}\n",
                 {"Ada", "ada"});
    std::ostringstream process_output;
    // std::cout is redirected so the test can check that the instance writes only to its own
    // output and nothing to the process's stdout. It is restored after the instance is destroyed.
    std::streambuf* saved = std::cout.rdbuf(process_output.rdbuf());
    {
        halcor::SparkInstance instance(run.vspark(), run.options());
        // The page path joins vVaFolder "@" and vVaFile "vUI.T" with a dot.
        EXPECT_EQ(instance.page_path(), "@.vUI.T");
        // The display mode comes from the mapping's vMode.
        EXPECT_EQ(instance.halcor().display()->mode(), "Kivel");
        instance.run();
    }
    std::cout.rdbuf(saved);
    // The prompts reach the reader with a trailing space, which explains the two spaces before
    // "{}". The vLogin step asks "Username:" through read_raw, which takes the second reply "ada",
    // and then "Password:" through read_password.
    EXPECT_THAT(run.asked, ElementsAre("Name?  {}", "Username:  {}", "Password:  (password)"));
    EXPECT_THAT(run.out.str(), HasSubstr("Hi Ada\n"));
    EXPECT_EQ(process_output.str(), "");
}

TEST(SparkInstance, WithoutReadersAQuestionFindsTheEndOfInputAtOnce) {
    SparkRun run("vVaF:\n  Before: {vText: before}\n  Ask: {vInput: \"Name?\"}\n  After: {vText: after}\n");
    halcor::SparkOptions options = run.options();
    // With both readers null, the instance must not fall back to reading std::cin.
    options.read_raw = nullptr;
    options.read_password = nullptr;
    halcor::SparkInstance instance(run.vspark(), std::move(options));
    instance.run();
    // The first question acts as the end of input: the run asks the Halcor to shut down, and no
    // later step runs.
    EXPECT_TRUE(instance.halcor()._shutdown_requested);
    EXPECT_THAT(run.out.str(), HasSubstr("before\n"));
    EXPECT_THAT(run.out.str(), ::testing::Not(HasSubstr("after")));
    EXPECT_TRUE(std::cin.good());
}

TEST(SparkInstance, NoStepBeginsOnceTheShutdownFlagIsSet) {
    SparkRun run("vVaF:\n  Ask: {vInput: \"Name?\"}\n  After: {vText: after}\nOther:\n  Line: {vText: other}\n");
    halcor::SparkOptions options = run.options();
    // The pointer is set only after the instance exists, which is in time because the reader is
    // called only during run().
    halcor::Halcor* stopped = nullptr;
    // The owner stops the run while its question waits; the answer still comes back.
    options.read_raw = [&stopped](const std::string&, const core::Value&) -> core::Value {
        // The flag is raised inside the question, so the step that follows must not begin even
        // though an answer is returned.
        stopped->_shutdown_requested = true;
        return core::Value("Ada");
    };
    halcor::SparkInstance instance(run.vspark(), std::move(options));
    stopped = &instance.halcor();
    EXPECT_NO_THROW(instance.run());
    EXPECT_THAT(run.out.str(), ::testing::Not(HasSubstr("after")));
    // The stop must end the run quietly, with no dispatch error reported in the output.
    EXPECT_THAT(run.out.str(), ::testing::Not(HasSubstr("Dispatch error")));
}

TEST(SparkInstance, StartUpMappingsThatAreRefused) {
    SparkRun run("vVaF:\n  Line: {vText: x}\n");
    struct Case {
        const char* name;
        std::function<void(core::Value&)> change;
    };
    // Each change is applied to a fresh copy of the valid mapping. A refusal may come from the
    // constructor or from run(), so both sit inside EXPECT_THROW.
    const Case cases[] = {
        {"the bridge mode", [](core::Value& m) { m.set("vMode", "vPalvar"); }},
        {"no folder", [](core::Value& m) { m.as_dict().erase(core::Value("vSpace")); }},
        {"a folder that is a path", [](core::Value& m) { m.set("vVaFolder", "/etc"); }},
        {"a file name that leaves the folder", [](core::Value& m) { m.set("vVaFile", "../x"); }},
        {"a file that is not there", [](core::Value& m) { m.set("vVaFile", "vUI.Other"); }},
    };
    for (const Case& c : cases) {
        core::Value mapping = run.vspark();
        c.change(mapping);
        EXPECT_THROW(
            {
                halcor::SparkInstance instance(mapping, run.options());
                instance.run();
            },
            core::ValueError)
            << c.name;
    }
    // A mapping that is not a dict is refused as a TypeError, not a ValueError.
    EXPECT_THROW(halcor::SparkInstance(core::Value("no mapping"), run.options()), core::TypeError);
}

// One whole run on a loop: the browser stand-in answers every question at once.
struct LoopRun {
    // The fields are filled by setup() and run(), and the tests inspect them after the run.
    VuiRunResult result;
    std::vector<std::string> outputs;
    std::vector<std::string> questions;
    halcor::testing::TempApp app;
    halcor::testing::TempApp folders;
    core::RecordingLogger logger;

    VuiRunSetup setup(const std::string& page) {
        app.write("app.yaml", "name: Loop app\n");
        VuiRunSetup s;
        s.title = "Loop";
        s.request_id = "r1";
        s.content = page;
        s.app_dir = app.root();
        s.app = halcor::Config(app.root()).app();
        s.folder_root = folders.root();
        s.logger = &logger;
        s.run_limit = std::chrono::seconds(20);
        // arm makes a fresh slot for each question and keeps it, so the matching send can fill it.
        s.port.arm = [this] {
            slot = std::make_shared<halcor::PendingInputSlot>("c");
            return slot;
        };
        // The prompt is recorded, and when `answer` is set the slot is filled before the send
        // returns, as an answer arriving at once.
        s.port.send = [this](const InputRequest& request) -> host::Task<std::string> {
            questions.push_back(core::str(request.fields.get("prompt")));
            if (answer) slot->fill(*answer);
            co_return std::string();
        };
        s.send_output = [this](std::string content) -> host::Task<void> {
            // With fail_sends set, every output send throws as if the connection had closed.
            if (fail_sends) throw host::ConnectionClosed("gone");
            outputs.push_back(std::move(content));
            co_return;
        };
        // still_wanted reads an atomic, because the run may check it from another thread while a
        // test changes it.
        s.still_wanted = [this] { return wanted.load(); };
        return s;
    }
    void run(VuiRunSetup s) {
        // Each run gets its own io_context, and io.run() returns once run_vui finishes.
        asio::io_context io;
        std::exception_ptr failure;
        auto body = [&]() -> host::Task<void> { result = co_await run_vui(std::move(s)); };
        // The completion handler stores any exception, and it is rethrown after the loop so the
        // test sees it.
        asio::co_spawn(io, body, [&](std::exception_ptr error) { failure = error; });
        io.run();
        if (failure) std::rethrow_exception(failure);
    }

    // The output's lines (an event carries the lines written close together, joined by "\n").
    std::vector<std::string> lines() const {
        std::vector<std::string> found;
        for (const std::string& content : outputs) {
            std::istringstream in(content);
            // Splitting each event on "\n" lets tests compare single lines however the output was
            // grouped into events.
            for (std::string line; std::getline(in, line);) found.push_back(line);
        }
        return found;
    }

    std::shared_ptr<halcor::PendingInputSlot> slot;
    // Every question is answered "Ada" by default; a test can reset this so no answer comes.
    std::optional<core::Value> answer = core::Value("Ada");
    bool fail_sends = false;
    std::atomic<bool> wanted{true};
};

TEST(VuiRunOnALoop, OutputStreamsLiveAndAnswersAreEchoed) {
    LoopRun run;
    run.run(run.setup(
        "vVaF:\n  Title: {vText: Hello}\n  Ask: {vInput: \"Name?\"}\n  Bye: {vText: \"Bye {{ vHat.Ask }}\"}"));
    EXPECT_EQ(run.result.outcome, RunOutcome::Ok) << run.result.error;
    EXPECT_TRUE(run.result.stream_ok);
    EXPECT_THAT(run.questions, ElementsAre("Name? "));
    // The echo line for the answer is part of the streamed output, placed between the surrounding
    // texts.
    EXPECT_THAT(run.lines(), ElementsAre("Hello", "  \u21A9  Ada", "Bye Ada"));
    // The output before a question leaves before it.
    ASSERT_FALSE(run.outputs.empty());
    // "Hello" is sent alone, before the question, rather than batched with later output.
    EXPECT_EQ(run.outputs.front(), "Hello");
    // The echo is not part of the kept output.
    EXPECT_EQ(run.result.captured, "Hello\nBye Ada\n");
    // The run's folder under folder_root is removed once the run ends.
    EXPECT_TRUE(fs::is_empty(run.folders.root()));
    // The count of runs in progress is back to zero once run_vui has returned.
    EXPECT_EQ(vui_runs_in_progress(), 0U);
}

TEST(VuiRunOnALoop, SendsThatFailLeaveTheOutputForTheReply) {
    LoopRun run;
    run.fail_sends = true;
    run.run(run.setup("vVaF:\n  One: {vText: first}\n  Two: {vText: second}"));
    EXPECT_EQ(run.result.outcome, RunOutcome::Ok) << run.result.error;
    // Failed sends only clear stream_ok; the outcome stays Ok and the output is kept in
    // `captured`.
    EXPECT_FALSE(run.result.stream_ok);
    EXPECT_EQ(run.result.captured, "first\nsecond\n");
}

TEST(VuiRunOnALoop, ARunNoLongerWantedEndsItsWaitAtOnce) {
    LoopRun run;
    run.answer.reset();  // nobody answers
    auto setup = run.setup("vVaF:\n  Ask: {vInput: \"Name?\"}\n  Never: {vText: after}");
    // The wait hook also marks the run unwanted, whatever the flag it is called with.
    setup.port.waited = [&run](bool) { run.wanted = false; };
    // The question goes out, then the connection goes away.
    auto send = setup.port.send;
    setup.port.send = [&run, send](const InputRequest& request) -> host::Task<std::string> {
        // The run is marked unwanted before delegating, so the question still goes out and the
        // wait that follows must end without an answer.
        run.wanted = false;
        co_return co_await send(request);
    };
    run.run(std::move(setup));
    // A run that stops being wanted ends as Cancelled, and the later text step never runs.
    EXPECT_EQ(run.result.outcome, RunOutcome::Cancelled);
    EXPECT_THAT(run.outputs, ::testing::Not(::testing::Contains("after")));
    EXPECT_TRUE(fs::is_empty(run.folders.root()));
    EXPECT_EQ(vui_runs_in_progress(), 0U);
}

TEST(VuiRunOnALoop, APageThatNeverAsksStopsAtItsLimitBetweenSteps) {
    LoopRun run;
    // Thousands of steps, each showing a text of about 500 kB: far more than the limit allows.
    std::string page = "Data:\n  list: &A [";
    for (int i = 0; i < 100; ++i) page += (i > 0 ? ", item" : "item") + std::to_string(1000 + i);
    page += "]\n  text: &T {vText: \"";
    for (int i = 0; i < 400; ++i) page += "vHat[0] ";
    page += "\"}\nvVaF:\n  S0: *A\n";
    for (int i = 1; i <= 4000; ++i) page += "  S" + std::to_string(i) + ": *T\n";
    page += "  End: {vText: the end}\n";
    auto setup = run.setup(page);
    // The short limit and the 4096-byte cap mean output is truncated early, and the clock stops
    // the run between steps.
    setup.run_limit = std::chrono::milliseconds(300);
    setup.output_cap = 4096;
    run.run(std::move(setup));
    EXPECT_EQ(run.result.outcome, RunOutcome::Timeout);
    // A timeout leaves `error` empty; the outcome alone reports it.
    EXPECT_TRUE(run.result.error.empty());
    // It ends as timed out only: neither complete nor failed.
    for (const std::string& line : run.logger.texts(core::LogLevel::Info))
        EXPECT_THAT(line, ::testing::Not(HasSubstr("vUI run complete"))) << line;
    // No error is logged for a timeout.
    EXPECT_TRUE(run.logger.texts(core::LogLevel::Error).empty());
    EXPECT_THAT(run.lines(), ::testing::Not(::testing::Contains("the end")));
    EXPECT_TRUE(fs::is_empty(run.folders.root()));
    EXPECT_EQ(vui_runs_in_progress(), 0U);
}

// A page through the places a run allocates in: its instance, an answer, templates, each kind of
// display event, a table, a data step in its database, a function, a nested workflow.
const char* const EVERY_PLACE_PAGE = R"(vVaF:
  Title: {vText: Hello}
  Ask: {vInput: "Name?"}
  Greet: {vText: "Hello {{ vHat.Ask }}!"}
  Items: [one, two, "{{ vHat.Ask }}"]
  List: {vUL: "{{ vHat.Items }}"}
  Table: {vTable: {rows: [{a: 1, b: x}, {a: 2, b: "{{ vHat.Ask }}"}]}}
  Unknown: {vDisplay: {event: mystery, content: x, extra: [1, 2]}}
  Indented: {vDisplay: {event: text, content: deep, indent: 3}}
  Add: {vData: {model: notes, operation: create, data: {text: "{{ vHat.Ask }}"}}}
  Count: {vData: {model: notes, operation: aggregate, function: count}}
  Echo: {vFunc: {function: echo, args: [hello, 3]}}
  Inner: {vWizard: {Nested: {vText: inside}}}
  End: {vText: done}
)";

TEST(VuiRunOnALoop, EachAllocationOfARunRefusedInTurnEndsItOutOfMemoryAndNothingElse) {
    // The limit is 64 MiB, and the error text expected below is built from it.
    constexpr std::size_t LIMIT = 64 * 1024 * 1024;
    // The run refusing its `nth` allocation.
    auto run_refusing = [](std::size_t nth) {
        auto run = std::make_unique<LoopRun>();
        // The notes schema backs the page's two vData steps.
        run->app.write("schemas/notes.yaml", "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n");
        VuiRunSetup setup = run->setup(EVERY_PLACE_PAGE);
        setup.schema_loader = std::make_shared<halcor::Loader>(run->app.root());
        setup.memory_limit = LIMIT;
        // A refuse_allocation of 0 refuses nothing, which is how `whole` runs to completion.
        setup.refuse_allocation = nth;
        run->run(std::move(setup));
        return run;
    };
    const auto whole = run_refusing(0);
    ASSERT_EQ(whole->result.outcome, RunOutcome::Ok) << whole->result.error;
    EXPECT_THAT(whole->lines(), ::testing::Contains("done"));
    EXPECT_THAT(whole->lines(), ::testing::Contains("inside"));
    // The complete run must show no error text in its output.
    EXPECT_THAT(whole->lines(), ::testing::Not(::testing::Contains(HasSubstr("Error"))));
    // Every allocation in turn (under ThreadSanitizer, which runs this for the threads' sake and
    // many times slower, every seventh), until a run makes fewer allocations than the one refused:
    // each run ends out of memory, leaves nothing behind, and the process goes on.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t STRIDE = 7;
#else
    constexpr std::size_t STRIDE = 1;
#endif
    std::size_t refused = 0;
    // Each pass refuses a later allocation. The loop stops at the first run that finishes Ok,
    // meaning the run made fewer allocations than the one refused.
    for (std::size_t nth = 1;; nth += STRIDE) {
        const auto run = run_refusing(nth);
        if (run->result.outcome == RunOutcome::Ok) break;
        // Every refused allocation must end the run as an Error whose text is exactly the
        // out-of-memory message.
        ASSERT_EQ(run->result.outcome, RunOutcome::Error) << nth;
        ASSERT_EQ(run->result.error, out_of_memory_text(LIMIT)) << nth;
        // Even a run stopped by a refused allocation must remove its folder.
        ASSERT_TRUE(fs::is_empty(run->folders.root())) << nth;
        ++refused;
    }
    // refused × STRIDE roughly counts the allocations covered, and it must pass 1000 so the sweep
    // is known to reach deep into the run.
    EXPECT_GT(refused * STRIDE, 1000U);
    // No run is left counted as in progress after hundreds of failed runs.
    EXPECT_EQ(vui_runs_in_progress(), 0U);
}

}  // namespace
}  // namespace palvar::sandbox
