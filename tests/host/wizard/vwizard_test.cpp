/*
 * Tests the vWizard engine, which runs a block of named steps. Each test calls start to build a
 * scripted framework over a temporary app folder, then a block walker over it, then an engine over
 * the framework's instance. It then feeds inline YAML blocks to execute_loop or handle. The checks
 * cover the StepResults returned, the printed output, the navigation callbacks and the schema
 * cache calls. Typed input comes from the newline-separated answers given to start, so start must
 * run before the engine is used.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/vwizard.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/step_results.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;
using vwizard::step_results::StepResults;

// Parses YAML text into a core::Value so each block can be written inline in the test.
core::Value yaml(const char* text) { return core::from_yaml(text); }

// Schema cache that records each commit or rollback with its alias, in call order, so a test can
// tell how each transaction ended.
class RecordingCache : public SchemaCache {
  public:
    void commit_transaction(const std::string& alias) override { calls.push_back("commit " + alias); }
    void rollback_transaction(const std::string& alias) override { calls.push_back("rollback " + alias); }
    std::vector<std::string> calls;
};

class EngineTest : public ::testing::Test {
  protected:
    // Teardown goes in dependency order: the engine and walker are dropped before the framework
    // they point into is replaced, then rebuilt over the new one. Each line of answers is read as
    // one typed input; an empty string means no input at all.
    void start(const std::string& answers = "") {
        engine_.reset();
        walker_.reset();
        h_ = std::make_unique<ScriptedHalcor>(app_.root(), answers);
        walker_ = std::make_unique<BlockWalker>(**h_);
        engine_ = std::make_unique<vWizard>(h_->instance.get());
    }
    // A failed cast records a failure showing the answer's repr and returns null, so callers stop
    // on ASSERT_TRUE instead of dereferencing it.
    std::shared_ptr<StepResults> results(const core::Value& answer) {
        auto r = answer.object_as<StepResults>();
        EXPECT_TRUE(r) << core::repr(answer);
        return r;
    }
    // Everything the scripted framework has printed since the last start.
    std::string output() const { return h_->output.str(); }

    TempApp app_;
    std::unique_ptr<ScriptedHalcor> h_;
    std::unique_ptr<BlockWalker> walker_;
    std::unique_ptr<vWizard> engine_;
};

TEST_F(EngineTest, BuildsItsManagersOverTheFrameworkAndItsWalker) {
    start();
    EXPECT_EQ(engine_->halcor(), h_->instance.get());
    EXPECT_EQ(engine_->walker(), walker_.get());
    // Steps go through the walker's dispatch, which hands them to the instance's.
    EXPECT_EQ(engine_->dispatch(), walker_->dispatch());
    EXPECT_NE(engine_->dispatch(), nullptr);
    EXPECT_TRUE(engine_->vSession().same((*h_)->session()));
    // An engine over no instance is refused with ValueError at construction.
    EXPECT_THROW(vWizard(nullptr), core::ValueError);
}

TEST_F(EngineTest, RecordsEachStepResultReadableByPositionKeyAndAttribute) {
    start();
    const auto r =
        results(engine_->execute_loop(yaml("{a: {vText: A}, b: B text, vRBAC: {require_auth: false}, c: 3}")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 3u);  // the metadata key is no step
    // Position 0 is step a: a vText step prints its text but stores no value.
    EXPECT_TRUE(r->at(core::Value(0)).is_none());
    // A bare string step is printed and stored as its own text.
    EXPECT_EQ(core::str(r->at(core::Value("b"))), "B text");
    // The same results can be read as attributes, here c giving 3.
    EXPECT_TRUE(core::equals(r->attribute("c"), core::Value(3)));
    EXPECT_EQ(output(), "A\nB text\n");
}

TEST_F(EngineTest, ConditionsDecideWhichStepsRunAndTemplatesReadEarlierResults) {
    start();
    const auto r = results(engine_->execute_loop(yaml(R"Y(
first: {vFunc: "&echo('yes')"}
shown: {if: "vHat[first] == 'yes'", vText: "first said vHat[first]"}
hidden: {if: "vHat['first'] == 'no'", vText: never}
broken: {if: "len(vHat)", vText: never either}
dotted: {vText: "again {{ vHat.first }}"}
)Y")));
    ASSERT_TRUE(r);
    EXPECT_EQ(output(), "first said yes\nagain yes\n");
    // first sets vHat[first] to 'yes', so shown runs and both of its vHat[first] forms fill in.
    // hidden's condition is false, so it prints nothing and stores nothing. broken likewise leaves
    // no result and no text. That leaves first, shown and dotted.
    EXPECT_EQ(r->size(), 3u);
    EXPECT_FALSE(r->contains(core::Value("hidden")));
}

TEST_F(EngineTest, RunsTheInterpolationSampleThroughHandle) {
    // app.yaml supplies user ada with id 1 and an email for the fetch functions to read.
    app_.write("app.yaml", "users:\n  ada: {id: 1, email: ada@example.org}\n");
    start();
    const auto r = results(engine_->handle(yaml(R"Y(
get_user_id: {type: vFunc, function: fetch_user_id, args: [ada]}
get_user_details: {type: vFunc, function: fetch_user_details, args: ["{{ vHat.get_user_id }}"]}
display_info: {type: vDisplay, event: text, content: "User {{ vHat[0] }} has email {{ vHat.get_user_details.email }}"}
)Y")));
    ASSERT_TRUE(r);
    // get_user_id ran first, so vHat[0] is its id 1, which the display line reads by position.
    EXPECT_TRUE(core::equals(r->at(core::Value(0)), core::Value(1)));
    EXPECT_EQ(output(), "User 1 has email ada@example.org\n");
}

TEST_F(EngineTest, TemplatesAreFilledInOnceAndWhatTheyInsertIsData) {
    // A stored name that is itself a template, shown later: it comes out as written, and never
    // reads the PIN typed at a password prompt.
    start("4711\n{{ vHat.Pin }} and vHat[Pin]\nDesign\n");
    const auto r = results(engine_->execute_loop(yaml(R"Y(
Pin: {vDialog: {prompt: "PIN", type: password}}
Check: {vDialog: {prompt: "Your name"}}
Show: {vText: "Hello vHat[Check] / {{ vHat.Check }}"}
create_team: {vDialog: {fields: [name]}}
Team: {vText: "Team {{ vHat['create_team'].name }} ({{ vHat[3].name }})"}
)Y")));
    ASSERT_TRUE(r);
    // Show's text is filled in once. The inserted name keeps its own template markers as written
    // in both forms, so the PIN is never read.
    EXPECT_NE(output().find("Hello {{ vHat.Pin }} and vHat[Pin] / {{ vHat.Pin }} and vHat[Pin]\n"), std::string::npos)
        << output();
    EXPECT_EQ(output().find("4711"), std::string::npos) << output();
    // create_team is the fourth step, so vHat[3] and vHat['create_team'] both give its name field.
    EXPECT_NE(output().find("Team Design (Design)\n"), std::string::npos) << output();
    // The stored answer is exactly the typed text, unchanged.
    EXPECT_EQ(core::str(r->at(core::Value("Check"))), "{{ vHat.Pin }} and vHat[Pin]");
}

TEST_F(EngineTest, ATypedAnswerIsDataAndNeverSteersTheRun) {
    const char* block = R"Y(
Nickname: {vDialog: {prompt: "A nickname"}}
Echo: "vHat[Nickname]"
After: {vText: "after vHat[Nickname]"}
Return: {vText: at return}
)Y";
    // A signal, a block jump and the name of a step, typed as a nickname.
    for (const char* typed : {"exit", "$Other", "Return", "stop", "vBack"}) {
        // Each typed word is the only input line, read by the Nickname dialog.
        start(std::string(typed) + "\n");
        const core::Value answer = engine_->execute_loop(yaml(block));
        const auto r = results(answer);
        ASSERT_TRUE(r) << typed;
        EXPECT_EQ(core::str(r->at(core::Value("Nickname"))), typed);
        EXPECT_TRUE(r->at(core::Value("Nickname")).is_str());
        // Echo turns into the typed word, yet neither it nor the answer is taken as a signal, jump
        // or step name. After and then Return still run in order.
        EXPECT_NE(output().find(std::string("after ") + typed + "\nat return\n"), std::string::npos) << output();
    }
    // Signals and jumps the page itself returns still navigate.
    start();
    // A jump written in the block itself ends the run and is returned as the answer, so c never
    // runs.
    EXPECT_EQ(core::str(engine_->execute_loop(yaml("{a: {vText: one}, b: $Other, c: {vText: never}}"))), "$Other");
}

TEST_F(EngineTest, ATypedAnswerReachesALaterFunctionCallAsOneArgument) {
    const char* block = R"Y(
Name: {vDialog: {prompt: "Your name"}}
Greet: {vFunc: "&record({{ vHat.Name }}, '{{ vHat.Name }}', \"vHat[Name]\", vHat[Name], 'end')"}
Again: "&record('vHat[Name]')"
)Y";
    // Answers that try to end their argument, add arguments or start another call.
    for (const std::string typed : {"x', 'extra", "x\", \"extra", "x), other(", "x') , &record('forged", "\\"}) {
        start(typed + "\n");
        std::vector<std::string> calls;
        (*h_)->vfunc.register_function("record", [&calls](const core::List& args, Halcor&) {
            calls.push_back(core::repr(core::Value::list(args)));
            return core::Value(true);
        });
        const auto r = results(engine_->execute_loop(yaml(block)));
        ASSERT_TRUE(r) << typed;
        // The repr of the typed text as a single string value, the form every argument must match.
        const std::string one = core::repr(core::Value(typed));
        // Greet gets five arguments: the four ways of writing the name each arrive as one string
        // equal to the typed text, plus 'end'. Again gets just one.
        EXPECT_EQ(calls, (std::vector<std::string>{"[" + one + ", " + one + ", " + one + ", " + one + ", 'end']",
                                                   "[" + one + "]"}))
            << typed;
        EXPECT_EQ(core::str(r->at(core::Value("Name"))), typed);
    }
}

TEST_F(EngineTest, SignalsEndTheRunUnlessACallbackLetsItGoOn) {
    start();
    std::vector<std::string> ran;
    RunOptions options;
    // dispatch_fn replaces step dispatch here. It logs each key and returns the value as is, so
    // step two yields the bare text exit.
    options.dispatch_fn = [&](const std::string& key, const core::Value& value) {
        ran.push_back(key);
        return value;
    };
    const core::Value block = yaml("{one: 1, two: exit, three: 3}");
    // exit ends the run right after step two, three never runs, and the signal itself is the
    // answer.
    EXPECT_EQ(core::str(engine_->execute_loop(block, options)), "exit");
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));

    std::vector<std::string> continued;
    // on_exit returning none lets the run go on past the signal. on_continue is then called with
    // each step's key, including two.
    options.navigation_callbacks.on_exit = [](const core::Value&) { return core::Value(); };
    options.navigation_callbacks.on_continue = [&](const core::Value&, const std::string& key) {
        continued.push_back(key);
    };
    const auto r = results(engine_->execute_loop(block, options));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ(continued, (std::vector<std::string>{"one", "two", "three"}));

    // When on_exit returns a value, the run ends with that value in place of the signal.
    options.navigation_callbacks.on_exit = [](const core::Value& s) {
        return core::Value("left after " + core::str(s));
    };
    EXPECT_EQ(core::str(engine_->execute_loop(block, options)), "left after exit");
}

TEST_F(EngineTest, AFailingStepGoesToOnErrorAndStartKeySkipsEarlierSteps) {
    start();
    std::string seen;
    RunOptions options;
    // on_error gets the raised error and the failing key. Returning none lets the run carry on to
    // c.
    options.navigation_callbacks.on_error = [&](const core::Value& error, const std::string& key) {
        seen = key + ": " + core::type_name(error) + " " + core::str(error);
        return core::Value();
    };
    const auto r = results(engine_->execute_loop(yaml("{a: 1, save: {vFunc: '&missing()'}, c: 3}"), options));
    ASSERT_TRUE(r);
    EXPECT_EQ(seen, "save: NameError Unknown function: missing");
    // The failing step stores no result, so only a and c remain.
    EXPECT_EQ(r->size(), 2u);

    // With start_key c, steps a and b are skipped and only c runs.
    options.start_key = "c";
    EXPECT_EQ(results(engine_->execute_loop(yaml("{a: 1, b: 2, c: 3}"), options))->size(), 1u);
}

TEST_F(EngineTest, ABounceStepReturnsToTheMenuBeforeIt) {
    // 1 picks Page, 2 picks Other, 0 leaves the menu.
    start("1\n2\n0\n");
    const core::Value answer = engine_->execute_loop(yaml(R"Y(
~Menu*: [Page, Other]
^Page: {vText: page shown}
^Other: {vText: other shown}
After: {vText: never reached}
)Y"));
    // Each caret step returns to the menu before it, and leaving that menu answers vBack, so After
    // is never reached.
    EXPECT_EQ(core::str(answer), "vBack");
    EXPECT_NE(output().find("page shown\n"), std::string::npos);
    EXPECT_NE(output().find("other shown\n"), std::string::npos);
    EXPECT_EQ(output().find("never reached"), std::string::npos);
}

TEST_F(EngineTest, ANestedWorkflowRunsWithItsOwnResultsAndBackLeavesIt) {
    // 1 picks Tour, 1 picks Stop in the inner menu, 0 leaves Inner, 0 leaves Main.
    start("1\n1\n0\n0\n");
    RunOptions options;
    // The walker's terminal callbacks are used as navigation callbacks; with them the nested menu
    // prints its path as [Main > Tour > Inner].
    options.navigation_callbacks = walker_->terminal_callbacks();
    const core::Value answer = engine_->execute_loop(yaml(R"Y(
~Main*: [Tour]
^Tour:
  vWizard:
    ~Inner*: [Stop]
    ^Stop: {vText: inner stop}
)Y"),
                                                     options);
    EXPECT_EQ(core::str(answer), "vBack");
    EXPECT_NE(output().find("inner stop\n"), std::string::npos);
    EXPECT_NE(output().find("[Main > Tour > Inner]"), std::string::npos) << output();
    // After leaving the nested workflow the main menu shows again.
    const std::string tail = output().substr(output().find("inner stop"));
    EXPECT_NE(tail.find("\nMain\n"), std::string::npos) << tail;
}

TEST_F(EngineTest, TransactionsCommitAfterSuccessAndRollBackOnFailure) {
    start();
    RecordingCache cache;
    engine_->set_schema_cache(&cache);
    RunOptions options;
    // Every step answers {id: 5}. _transaction marks the run as one transaction, and both steps
    // name model $teams.
    options.dispatch_fn = [](const std::string&, const core::Value&) { return yaml("{id: 5}"); };
    const core::Value block =
        yaml("{_transaction: true, create: {vData: {model: $teams}}, more: {vData: {model: $teams}}}");
    results(engine_->execute_loop(block, options));
    // Two steps on the same model still end in a single commit for alias teams.
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"commit teams"}));

    cache.calls.clear();
    options.dispatch_fn = [](const std::string& key, const core::Value&) {
        // A failure in the second step rolls the transaction back and is raised on to the caller
        // unchanged.
        if (key == "more") throw core::RuntimeError("disk full");
        return yaml("{id: 5}");
    };
    try {
        engine_->execute_loop(block, options);
        FAIL() << "a failing transactional run must raise";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(e.message(), "disk full");
    }
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"rollback teams"}));
    bool logged = false;
    for (const auto& line : h_->logger.texts(core::LogLevel::Error)) {
        // rfind with position 0 matches only at the start, so this is a prefix test on each error
        // line.
        logged = logged || line.rfind("[ERROR] Error in vWizard, rolling back transaction for $teams: ", 0) == 0;
    }
    EXPECT_TRUE(logged);

    // The end of the input is no error, yet it ends the run: the transaction is rolled back too.
    cache.calls.clear();
    options.dispatch_fn = [](const std::string& key, const core::Value&) -> core::Value {
        // InputClosed is not a core error, yet it also ends the run, and so it rolls the
        // transaction back too.
        if (key == "more") throw InputClosed{};
        return yaml("{id: 5}");
    };
    EXPECT_THROW(engine_->execute_loop(block, options), InputClosed);
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"rollback teams"}));
}

TEST_F(EngineTest, TheBridgeModeAnswersAChunkSequence) {
    start();
    (*h_)->display()->set_mode("vPalvar");
    const core::Value answer =
        engine_->execute_loop(yaml("{a: {vText: A}, gate!: {vDialog: {fields: [name]}}, c: {vText: C}}"));
    auto sequence = answer.object_as<vwizard::ChunkSequence>();
    ASSERT_TRUE(sequence);
    const auto first = sequence->next();
    ASSERT_TRUE(first.has_value());
    // The first chunk runs up to and including the gate step (key ending in !) and is flagged as a
    // gate. The remaining step c forms the second chunk.
    EXPECT_EQ(core::repr(first->chunk_keys), "['a', 'gate!']");
    EXPECT_TRUE(first->is_gate);
    const auto second = sequence->next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(core::repr(second->chunk_keys), "['c']");
    EXPECT_FALSE(sequence->next().has_value());
    const core::Value events = (*h_)->display()->collect_buffered_events();
    // One buffered event for each of the three steps, and nothing printed.
    EXPECT_EQ(events.as_list().size(), 3u);  // text, dialog, text
    EXPECT_EQ(output(), "");
}

TEST_F(EngineTest, InTheBridgeModeAStepSkippedByItsConditionJoinsNoChunk) {
    start();
    (*h_)->display()->set_mode("vPalvar");
    // A skipped gate does not make the page wait, a skipped menu does not pause it.
    const core::Value answer = engine_->execute_loop(yaml(R"({
        a: {vText: A},
        hidden: {if: "vHat['a'] == 'never'", vText: hidden},
        shown: {if: "vHat['a'] != 'never'", vText: shown},
        gate!: {if: "1 == 2", vDialog: {fields: [name]}},
        menu*: {if: "1 == 2", vMenu: [x, y]},
        c: {vText: C}})"));
    auto sequence = answer.object_as<vwizard::ChunkSequence>();
    ASSERT_TRUE(sequence);
    const auto only = sequence->next();
    ASSERT_TRUE(only.has_value());
    // Skipped steps join no chunk, so with the gate and menu both skipped a single non-gate chunk
    // holds a, shown and c.
    EXPECT_EQ(core::repr(only->chunk_keys), "['a', 'shown', 'c']");
    EXPECT_FALSE(only->is_gate);
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_EQ((*h_)->display()->collect_buffered_events().as_list().size(), 3u);  // A, shown, C
}

}  // namespace
}  // namespace halcor
