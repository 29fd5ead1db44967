// The blocking strategy: the stepping loop, menu jumps, anchors, bounce-back, block jumps,
// navigation signals and callbacks, dispatch errors and the crumb trail.

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_fixtures.hpp"

namespace vwizard {
namespace {

using core::LogLevel;
using testing::block;

// Callbacks that record every call as a line, answering from settable fields.
struct CallbackLog {
    // One line per callback call, in call order, built from its arguments.
    std::vector<std::string> calls;
    // Answers of the four signal callbacks. They default to none, which lets the run go on after
    // the signal.
    core::Value back_answer, exit_answer, stop_answer, error_answer;
    // What on_get_trail answers; an empty list unless a test sets it.
    core::Value trail = core::Value::list();
    // Results handed to on_continue, kept as values so tests can check identity with the
    // dispatched result.
    std::vector<core::Value> continued;
    // The error value from the latest on_error call.
    core::Value last_error;

    // The callbacks capture this, so the log must outlive every run that uses them, and fields set
    // later (answers, trail) are seen by the next call.
    NavigationCallbacks all() {
        NavigationCallbacks c;
        c.on_back = [this](const core::Value& s) { return record("on_back(" + core::str(s) + ")", back_answer); };
        c.on_exit = [this](const core::Value& s) { return record("on_exit(" + core::str(s) + ")", exit_answer); };
        c.on_stop = [this](const core::Value& s) { return record("on_stop(" + core::str(s) + ")", stop_answer); };
        c.on_error = [this](const core::Value& e, const std::string& key) {
            last_error = e;
            return record("on_error(" + core::str(e) + ", " + key + ")", error_answer);
        };
        // on_continue writes repr, so none shows as None and text appears quoted, while the other
        // callbacks write str.
        c.on_continue = [this](const core::Value& result, const std::string& key) {
            continued.push_back(result);
            calls.push_back("on_continue(" + core::repr(result) + ", " + key + ")");
        };
        c.on_get_trail = [this] {
            calls.push_back("on_get_trail()");
            return trail;
        };
        c.on_anchor_return = [this](const std::string& key) { calls.push_back("on_anchor_return(" + key + ")"); };
        return c;
    }

    core::Value record(std::string line, const core::Value& answer) {
        calls.push_back(std::move(line));
        return answer;
    }
};

class BlockingTest : public ::testing::Test {
  protected:
    // Runs the fixture's strategy with the scripted dispatch and no context.
    core::Value run(const core::Value& items, const NavigationCallbacks& callbacks = {},
                    const core::Value& start_key = core::Value(), const core::Value& block_name = core::Value()) {
        return strategy.execute(items, dispatch.fn(), callbacks, core::Value(), start_key, core::Value(), block_name);
    }
    // One Debug "Processing key: " line is written per step the loop takes up, whether or not it
    // completes.
    std::vector<std::string> processed() {
        return testing::lines_starting(env.logger(), LogLevel::Debug, "Processing key: ");
    }
    // The completion declare is written only for a step that finishes normally; skipped, failed,
    // jumped-from and bounced steps write none.
    std::size_t completion_lines() {
        std::size_t n = 0;
        for (const auto& d : env.display().declares) n += d.text == "process_keys => next vKey";
        return n;
    }

    FakeEnvironment env;
    SequentialExecutor strategy{env.host};
    testing::ScriptedDispatch dispatch;
    CallbackLog log;
};

// --- Preparation ---------------------------------------------------------------------------------

TEST_F(BlockingTest, EmptyOrUnderscoreOnlyBlockAnswersNoneWithoutAStep) {
    // An empty block and a block of underscore keys alone both answer none without processing any
    // step.
    for (const char* json : {"{}", R"({"_data": {"q": 1}, "_note": 2})"}) {
        env.logger().clear();
        EXPECT_TRUE(run(block(json)).is_none());
        EXPECT_TRUE(processed().empty());
    }
    EXPECT_TRUE(dispatch.calls.empty());
    // The block data was still resolved, once, for the block that has "_data".
    ASSERT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    EXPECT_EQ(core::repr(env.halcor.fake_launcher.calls[0].data_block), "{'q': 1}");
}

TEST_F(BlockingTest, BlockLevelVRBACIsAStepInTheTerminal) {
    // Without a block name the terminal strategy does not treat "vRBAC" as block metadata: it is
    // dispatched like any other step.
    EXPECT_TRUE(run(block(R"({"vRBAC": {}, "a": 1})")).is_none());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"vRBAC", "a"}));
}

// A denied named block answers "vBack" before its "_data" reaches the launcher and before any step
// is dispatched.
TEST_F(BlockingTest, BlockDenialAnswersVBackBeforeDataOrSteps) {
    core::Value items = block(R"({"main": {"_data": {"q": 1}, "a": 1}})");
    items.get("main").set("vRBAC", testing::needs_auth());
    EXPECT_TRUE(core::equals(run(items, {}, core::Value(), "main"), core::Value("vBack")));
    EXPECT_TRUE(dispatch.calls.empty());
    EXPECT_TRUE(env.halcor.fake_launcher.calls.empty());
}

TEST_F(BlockingTest, NamedBlockHoldingNoneIsATypeError) {
    // execute refuses the null block with a TypeError, although _extract_block alone answers none
    // for it.
    EXPECT_THROW(run(block(R"({"main": null})"), {}, core::Value(), "main"), core::TypeError);
}

TEST_F(BlockingTest, BlockDataIsResolvedIntoTheContextEveryStepReceives) {
    // With no dispatch function the steps go to the walker's dispatcher. The launcher's answer is
    // placed in the context under "_resolved_data", and both steps receive that same context
    // object.
    env.halcor.fake_launcher.answer = core::Value::dict({{"users", core::Value::list({"ann"})}});
    core::Value items = block(R"({"_data": {"users": "select"}, "a": 1, "b": 2})");
    EXPECT_TRUE(
        strategy.execute(items, nullptr, {}, core::Value(), core::Value(), core::Value(), core::Value()).is_none());
    const auto& calls = env.walker.recording_dispatch.calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(core::repr(calls[0].context), "{'_resolved_data': {'users': ['ann']}}");
    EXPECT_TRUE(calls[1].context.same(calls[0].context));
}

TEST_F(BlockingTest, StartKeys) {
    struct Case {
        core::Value start_key;
        std::vector<std::string> dispatched;
    };
    // A none, empty, unknown or underscore start key starts at the first step; "b" starts at b.
    // The underscore key "_meta" is never dispatched in any case.
    const Case cases[] = {
        {core::Value(), {"a", "b", "c"}}, {"", {"a", "b", "c"}}, {"zz", {"a", "b", "c"}},
        {"_meta", {"a", "b", "c"}},       {"b", {"b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(core::repr(c.start_key));
        dispatch.calls.clear();
        run(block(R"({"_meta": 0, "a": 1, "b": 2, "c": 3})"), {}, c.start_key);
        EXPECT_EQ(dispatch.calls, c.dispatched);
    }
}

TEST_F(BlockingTest, EachStepIsLoggedDeclaredAndCompleted) {
    run(block(R"({"a": 1, "b": 2})"));
    EXPECT_EQ(processed(), (std::vector<std::string>{"Processing key: a", "Processing key: b"}));
    const auto& d = env.display().declares;
    // Two declares per step: the "vKey: " line in MAIN at indent 2, then the completion line in
    // MAIN at indent 1, both in single style, giving four for two steps.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].text, "vKey: a");
    EXPECT_EQ(d[0].color, "MAIN");
    EXPECT_EQ(d[0].indent, 2);
    EXPECT_EQ(d[0].style, "single");
    EXPECT_EQ(d[1].text, "process_keys => next vKey");
    EXPECT_EQ(d[1].color, "MAIN");
    EXPECT_EQ(d[1].indent, 1);
    EXPECT_EQ(d[1].style, "single");
}

TEST_F(BlockingTest, WithoutADisplayNothingIsDeclaredAndLinesAreStillLogged) {
    env.host.display_ptr = nullptr;
    SequentialExecutor bare{env.host};
    // The failing step "b" shows that errors are still logged without a display.
    dispatch.errors["b"] = "x";
    bare.execute(block(R"({"a": 1, "b": 2})"), dispatch.fn(), {}, core::Value(), core::Value(), core::Value(),
                 core::Value());
    EXPECT_TRUE(env.display().declares.empty());
    EXPECT_EQ(processed().size(), 2u);
    EXPECT_EQ(env.logger().texts(LogLevel::Error), std::vector<std::string>{"Error for key 'b': x"});
}

TEST_F(BlockingTest, ShorthandIsExpandedForTheDispatchButCheckedAsWritten) {
    // The vText shorthand reaches the dispatcher expanded into a vDisplay text event, while the
    // vRBAC placed on the vH2 value still denies that step, so vH2 is never dispatched.
    core::Value items = block(R"({"vText": {"content": "hi"}, "vH2": {"content": "x"}})");
    items.get("vH2").set("vRBAC", testing::needs_auth());
    run(items);
    ASSERT_EQ(dispatch.calls, std::vector<std::string>{"vText"});
    EXPECT_EQ(core::repr(dispatch.values[0]), "{'vDisplay': {'event': 'text', 'content': 'hi'}}");
}

// --- Access ----------------------------------------------------------------------------------------

TEST_F(BlockingTest, DeniedAndGuestOnlyStepsAreSkippedWithoutCompletion) {
    core::Value items = block(R"({"a": {}, "b": {}, "c": 3})");
    items.get("a").set("vRBAC", testing::needs_auth());
    items.get("b").set("vRBAC", testing::guests_only());
    // Unauthenticated: a, which needs login, is skipped and the guests-only b runs. Logged in: b
    // is skipped instead. Skipped steps get neither on_continue nor a completion line, hence two
    // of each for a and c.
    run(items, log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"b", "c"}));
    env.auth().authenticated = true;
    dispatch.calls.clear();
    env.display().clear();
    log.calls.clear();
    run(items, log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_continue(None, a)", "on_continue(None, c)"}));
    EXPECT_EQ(completion_lines(), 2u);
}

// --- Menu jumps ------------------------------------------------------------------------------------

TEST_F(BlockingTest, MenuJumpByKeyWinsOverAnEarlierCoreName) {
    // The menu answer "Users" matches the exact key "Users" even though "~Users*" comes earlier,
    // and the jump passes over the steps in between.
    dispatch.answer("menu*", {"Users"});
    EXPECT_TRUE(run(block(R"({"menu*": 1, "~Users*": 2, "Users": 3})")).is_none());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"menu*", "Users"}));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "Menu selected"),
              std::vector<std::string>{"Menu selected key: Users - jumping to it"});
}

TEST_F(BlockingTest, MenuJumpByCoreNameTakesTheFirstInBlockOrder) {
    dispatch.answer("menu*", {"Users"});
    // With no exact key, "~Users*" is the first key whose core name is Users, so the jump lands
    // there past "x", and the run then goes on in block order.
    run(block(R"({"menu*": 1, "x": 0, "~Users*": 2, "^Users!": 3, "Users*": 4})"), log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"menu*", "~Users*", "^Users!", "Users*"}));
}

TEST_F(BlockingTest, VBackNeverJumpsEvenToAStepNamedVBack) {
    dispatch.answer("a", {"vBack"});
    // "vBack" is always a signal: the run ends with it and the step named vBack never runs.
    EXPECT_TRUE(core::equals(run(block(R"({"a": 1, "vBack": 2})")), core::Value("vBack")));
    EXPECT_EQ(dispatch.calls, std::vector<std::string>{"a"});
}

TEST_F(BlockingTest, VBounceJumpsToAStepNamedVBounce) {
    dispatch.answer("a", {"vBounce"});
    // Unlike "vBack", "vBounce" jumps to "vBounce*", passing over b.
    run(block(R"({"a": 1, "b": 2, "vBounce*": 3})"), log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "vBounce*"}));
}

TEST_F(BlockingTest, JumpedToStepGetsNoContinueAndTheFlagSurvivesASkippedStep) {
    // menu* jumps to target. Neither the jumping step nor the jumped-to step gets on_continue, and
    // "other" is passed over.
    dispatch.answer("menu*", {"target", "exit"});
    core::Value items = block(R"({"menu*": 1, "other": 2, "target": {}, "after": 4, "last": 5})");
    run(items, log.all());
    // target was reached by a jump: no on_continue; after and last complete normally.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_continue(None, after)", "on_continue(None, last)"}));

    // When the jumped-to step is denied, the flag passes on to the next completed step.
    items.get("target").set("vRBAC", testing::needs_auth());
    log.calls.clear();
    dispatch.calls.clear();
    // With target denied, the no-continue flag carries over to after, the next step that
    // completes, so only last gets on_continue.
    run(items, log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"menu*", "after", "last"}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_continue(None, last)"}));
}

TEST_F(BlockingTest, CrumbTrailAfterJumps) {
    // Trace: ~Main* picks Setup (a plain key, appended as a crumb). Setup returns to ~Main*, which
    // picks ~Sub* (an anchor, only logged). ~Sub* picks Leaf (appended), and Leaf returns to
    // ~Main*, which answers exit. on_exit's answer ends the run.
    dispatch.answer("~Main*", {"Setup", "~Sub*", "exit"});
    dispatch.answer("Setup", {"~Main*"});
    dispatch.answer("~Sub*", {"Leaf"});
    dispatch.answer("Leaf", {"~Main*"});
    log.exit_answer = "exit";
    core::Value answer = run(block(R"({"~Main*": 1, "Setup": 2, "~Sub*": 3, "Leaf": 4})"), log.all());
    EXPECT_TRUE(core::equals(answer, core::Value("exit")));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_exit(exit)"}));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"~Main*", "Setup", "~Main*", "~Sub*", "Leaf", "~Main*"}));
    // Plain targets are appended; anchor-menu targets are only logged.
    const auto& crumbs = env.halcor.recording_navigation.calls;
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0].key, "Setup");
    EXPECT_EQ(crumbs[0].operation, "APPEND");
    // Crumbs go through the framework's navigation with no walker passed.
    EXPECT_EQ(crumbs[0].walker, nullptr);
    EXPECT_EQ(crumbs[1].key, "Leaf");
    EXPECT_EQ(core::repr(env.halcor.session_value.get("vCrumbs")), "['Setup', 'Leaf']");
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "[Menu Nav]"),
              (std::vector<std::string>{"[Menu Nav] Navigating to 'Setup' - APPEND operation",
                                        "[Menu Nav] Jumping to anchor '~Main*' - deferring append to modifier",
                                        "[Menu Nav] Jumping to anchor '~Sub*' - deferring append to modifier",
                                        "[Menu Nav] Navigating to 'Leaf' - APPEND operation",
                                        "[Menu Nav] Jumping to anchor '~Main*' - deferring append to modifier"}));
}

// --- Bounce-back -----------------------------------------------------------------------------------

TEST_F(BlockingTest, VBounceReturnsToTheNearestEarlierAnchorMenu) {
    // work bounces back to ~Sub* at index 1, the nearest earlier anchor menu, rather than to
    // ~Main*. On its second turn work answers exit. The completion lines are ~Main*, ~Sub* and
    // ~Sub* again: the bouncing step writes none, and the exiting one ends the run first.
    dispatch.answer("~Main*", {"ok"});
    dispatch.answer("~Sub*", {"ok"});
    dispatch.answer("work", {"vBounce", "exit"});
    log.exit_answer = "exit";
    core::Value answer = run(block(R"({"~Main*": 1, "~Sub*": 2, "work": 3})"), log.all());
    EXPECT_TRUE(core::equals(answer, core::Value("exit")));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"~Main*", "~Sub*", "work", "~Sub*", "work"}));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "vBounce"),
              std::vector<std::string>{"vBounce: jumping back to menu at index 1: ~Sub*"});
    // Anchor menus never get on_continue, and a bounce writes no completion line.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_exit(exit)"}));
    EXPECT_EQ(completion_lines(), 3u);  // ~Main*, ~Sub*, ~Sub* again
}

TEST_F(BlockingTest, VBounceWithoutAnEarlierAnchorAdvances) {
    // With no anchor menu before them, both bounces just advance to the next step without
    // on_continue or a completion line, so only "next" completes.
    dispatch.answer("first", {"vBounce"});
    dispatch.answer("plain", {"vBounce"});
    run(block(R"({"first": 1, "plain": 2, "next": 3})"), log.all());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"first", "plain", "next"}));
    EXPECT_EQ(log.calls, std::vector<std::string>{"on_continue(None, next)"});
    EXPECT_EQ(completion_lines(), 1u);
}

// --- Anchor return through the trail ---------------------------------------------------------------

TEST_F(BlockingTest, VBackAtAnAnchorMenuReturnsToThePreviousAnchorOfTheTrail) {
    // The run starts at ~L2_Menu*, which answers "vBack". The last trail entry is passed over and
    // the nearest earlier anchor, ~L1_Menu*, is found in this block. The run jumps there after
    // on_anchor_return and ends with on_exit's answer.
    dispatch.answer("~L2_Menu*", {"vBack"});
    dispatch.answer("~L1_Menu*", {"exit"});
    log.trail = core::Value::list({"~L0_Menu*", "L1", "~L1_Menu*", "L2", "~L2_Menu*"});
    log.exit_answer = "exit";
    core::Value answer = run(block(R"({"~L1_Menu*": 1, "~L2_Menu*": 2})"), log.all(), "~L2_Menu*");
    EXPECT_TRUE(core::equals(answer, core::Value("exit")));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"~L2_Menu*", "~L1_Menu*"}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_get_trail()", "on_anchor_return(~L1_Menu*)", "on_exit(exit)"}));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard] Anchor-Back"),
              std::vector<std::string>{"[vWizard] Anchor-Back (trail): '~L2_Menu*' vBack \u2192 '~L1_Menu*'"});
}

TEST_F(BlockingTest, VBackAtAnAnchorMenuWithoutATrailTargetIsANavigationSignal) {
    struct Case {
        const char* name;
        core::Value trail;  // none: no on_get_trail callback
        bool with_on_back;
    };
    // In none of these cases does the trail yield a target in this block. In each, "vBack" falls
    // back to an ordinary signal: on_back's answer if it is set, else "vBack" itself, and
    // on_anchor_return is never called.
    const Case cases[] = {
        {"arrival marker", core::Value::list({"$arrived", "~L1_Menu*", "~L2_Menu*"}), false},
        {"arrival marker, on_back", core::Value::list({"$arrived", "~L1_Menu*", "~L2_Menu*"}), true},
        {"no trail callback", core::Value(), false},
        {"target not in block", core::Value::list({"~Elsewhere*", "~L2_Menu*"}), false},
        {"trail of one entry", core::Value::list({"~L2_Menu*"}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment e;
        SequentialExecutor s{e.host};
        testing::ScriptedDispatch d;
        d.answer("~L2_Menu*", {"vBack"});
        CallbackLog cb;
        cb.back_answer = "went back";
        NavigationCallbacks callbacks = cb.all();
        // The callbacks are a copy, so single members can be cleared. cb.trail can still be set
        // after all() because the callbacks read it through this.
        if (c.trail.is_none())
            callbacks.on_get_trail = nullptr;
        else
            cb.trail = c.trail;
        if (!c.with_on_back) callbacks.on_back = nullptr;
        core::Value answer = s.execute(block(R"({"~L1_Menu*": 1, "~L2_Menu*": 2})"), d.fn(), callbacks, core::Value(),
                                       "~L2_Menu*", core::Value(), core::Value());
        EXPECT_TRUE(core::equals(answer, core::Value(c.with_on_back ? "went back" : "vBack")));
        EXPECT_EQ(d.calls, std::vector<std::string>{"~L2_Menu*"});
        for (const auto& line : cb.calls) EXPECT_EQ(line.find("on_anchor_return"), std::string::npos);
    }
}

// --- Navigation signals and callbacks --------------------------------------------------------------

TEST_F(BlockingTest, EachSignalWithAndWithoutItsCallback) {
    struct Case {
        const char* signal;
        const char* callback_line;  // what the callback records
    };
    // Empty text is handled as an error, going to on_error with the step key.
    const Case cases[] = {
        {"vBack", "on_back(vBack)"},     {"exit", "on_exit(exit)"}, {"stop", "on_stop(stop)"},
        {"error", "on_error(error, a)"}, {"", "on_error(, a)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        // Without callbacks the signal itself ends the run.
        {
            FakeEnvironment e;
            SequentialExecutor s{e.host};
            testing::ScriptedDispatch d;
            d.answer("a", {c.signal});
            // Without callbacks the signal itself, empty text included, is the run's answer, and b
            // never runs.
            core::Value answer = s.execute(block(R"({"a": 1, "b": 2})"), d.fn(), {}, core::Value(), core::Value(),
                                           core::Value(), core::Value());
            EXPECT_TRUE(core::equals(answer, core::Value(c.signal)));
            EXPECT_EQ(d.calls, std::vector<std::string>{"a"});
        }
        // With its callback the callback's answer ends the run.
        {
            FakeEnvironment e;
            SequentialExecutor s{e.host};
            testing::ScriptedDispatch d;
            d.answer("a", {c.signal});
            CallbackLog cb;
            // All four callbacks answer "handled", so whichever is called ends the run, and it is
            // the only call recorded.
            cb.back_answer = cb.exit_answer = cb.stop_answer = cb.error_answer = "handled";
            core::Value answer = s.execute(block(R"({"a": 1, "b": 2})"), d.fn(), cb.all(), core::Value(), core::Value(),
                                           core::Value(), core::Value());
            EXPECT_TRUE(core::equals(answer, core::Value("handled")));
            EXPECT_EQ(cb.calls, std::vector<std::string>{c.callback_line});
        }
        // A callback answering none lets the run go on; the step completes normally.
        {
            FakeEnvironment e;
            SequentialExecutor s{e.host};
            testing::ScriptedDispatch d;
            d.answer("a", {c.signal});
            CallbackLog cb;
            // With every answer none the signal is absorbed: a completes with the signal as its
            // on_continue result, shown quoted by repr, and b runs.
            core::Value answer = s.execute(block(R"({"a": 1, "b": 2})"), d.fn(), cb.all(), core::Value(), core::Value(),
                                           core::Value(), core::Value());
            EXPECT_TRUE(answer.is_none());
            EXPECT_EQ(d.calls, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(cb.calls, (std::vector<std::string>{c.callback_line,
                                                          "on_continue(" + core::repr(core::Value(c.signal)) + ", a)",
                                                          "on_continue(None, b)"}));
        }
    }
}

TEST_F(BlockingTest, OneEntrySignalMappingIsReadAsItsSignal) {
    // A one-entry mapping is read as its key; the value is ignored, and a Debug line records the
    // normalization.
    dispatch.answer("a", {block(R"({"exit": "ignored"})")});
    EXPECT_TRUE(core::equals(run(block(R"({"a": 1})")), core::Value("exit")));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard] Normalized"),
              std::vector<std::string>{"[vWizard] Normalized dict signal {'exit': 'ignored'} -> 'exit'"});
}

TEST_F(BlockingTest, LinkResultGoesThroughTheEngineDispatcher) {
    env.engine_dispatch.results["vLink"] = "linked";
    // A mapping holding "vLink" goes to the engine dispatcher, even with other entries present. It
    // is sent with key "vLink", the link value and the walker, and the dispatcher's answer ends
    // the run.
    dispatch.answer("a", {block(R"({"vLink": "/users", "other": 1})")});
    EXPECT_TRUE(core::equals(run(block(R"({"a": 1, "b": 2})")), core::Value("linked")));
    ASSERT_EQ(env.engine_dispatch.calls.size(), 1u);
    EXPECT_EQ(env.engine_dispatch.calls[0].key, "vLink");
    EXPECT_TRUE(core::equals(env.engine_dispatch.calls[0].value, core::Value("/users")));
    EXPECT_EQ(env.engine_dispatch.calls[0].walker, &env.walker);
}

TEST_F(BlockingTest, BlockJumpEndsTheRunWithTheText) {
    // A text starting with "$" that names no step ends the run with that text. No callback is
    // called, and a Debug line marks the stop.
    dispatch.answer("a", {"$orders"});
    EXPECT_TRUE(core::equals(run(block(R"({"a": 1, "b": 2})"), log.all()), core::Value("$orders")));
    EXPECT_EQ(dispatch.calls, std::vector<std::string>{"a"});
    EXPECT_TRUE(log.calls.empty());
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard] vDelta"),
              std::vector<std::string>{"[vWizard] vDelta detected: '$orders' \u2014 stopping execute loop"});
}

TEST_F(BlockingTest, BlockJumpNamingAStepIsAMenuJump) {
    dispatch.answer("a", {"$orders"});
    // When the block has a step with that exact name, the same answer is an ordinary menu jump.
    run(block(R"({"a": 1, "b": 2, "$orders": 3})"));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "$orders"}));
}

// --- Sub-workflow results and plain results --------------------------------------------------------

TEST_F(BlockingTest, SubWorkflowResultLoopsBackToTheAnchorMenu) {
    // A many-entry mapping result after an anchor menu counts as a sub-workflow result. The run
    // returns to ~Main* at index 0 through on_anchor_return without on_continue, and ~Main* then
    // answers exit.
    dispatch.answer("~Main*", {"ok", "exit"});
    dispatch.answer("nested", {block(R"({"name": "x", "more": 1})")});
    log.exit_answer = "exit";
    core::Value answer = run(block(R"({"~Main*": 1, "nested": 2})"), log.all());
    EXPECT_TRUE(core::equals(answer, core::Value("exit")));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"~Main*", "nested", "~Main*"}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"on_anchor_return(~Main*)", "on_exit(exit)"}));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard] Anchor loop"),
              std::vector<std::string>{"[vWizard] Anchor loop: returning to '~Main*' at index 0"});
}

TEST_F(BlockingTest, ResultKindsWithoutAnAnchorMenuCompleteNormally) {
    // With no anchor menu before it, every kind of result (booleans, integers, none, a float, a
    // list, a two-entry mapping) completes normally, and on_continue gets the very value
    // dispatched.
    const core::Value results[] = {
        true, false, 0, 42, core::Value(), 1.5, core::Value::list({1}), block(R"({"a": 1, "b": 2})")};
    for (const core::Value& result : results) {
        SCOPED_TRACE(core::repr(result));
        CallbackLog cb;
        testing::ScriptedDispatch d;
        d.answer("step", {result});
        FakeEnvironment e;
        SequentialExecutor s{e.host};
        EXPECT_TRUE(s.execute(block(R"({"step": 1})"), d.fn(), cb.all(), core::Value(), core::Value(), core::Value(),
                              core::Value())
                        .is_none());
        ASSERT_EQ(cb.continued.size(), 1u);
        EXPECT_TRUE(cb.continued[0].same(result));
    }
}

TEST_F(BlockingTest, FractionalNumberIsASubWorkflowResultAndPlainOnesAreNot) {
    for (const core::Value& result : {core::Value(1.5), core::Value(3), core::Value(true)}) {
        SCOPED_TRACE(core::repr(result));
        FakeEnvironment e;
        SequentialExecutor s{e.host};
        testing::ScriptedDispatch d;
        d.answer("~M*", {"ok", "exit"});
        d.answer("n", {result});
        d.answer("after", {"exit"});
        CallbackLog cb;
        cb.exit_answer = "exit";
        s.execute(block(R"({"~M*": 1, "n": 2, "after": 3})"), d.fn(), cb.all(), core::Value(), core::Value(),
                  core::Value(), core::Value());
        // Only the float loops back to ~M*, where the second scripted answer, exit, ends the run;
        // the integer 3 and true advance to "after", whose exit ends it.
        std::vector<std::string> expected = result.is_float() ? std::vector<std::string>{"~M*", "n", "~M*"}
                                                              : std::vector<std::string>{"~M*", "n", "after"};
        EXPECT_EQ(d.calls, expected);
    }
}

// --- Dispatch errors -------------------------------------------------------------------------------

TEST_F(BlockingTest, DispatchErrorWithoutOnErrorSkipsTheStep) {
    // Without on_error the failing b is skipped: no on_continue, no completion line, one traced
    // Error record and the error declare. The run then goes on to c and ends with none.
    dispatch.errors["b"] = "timeout";
    CallbackLog cb;
    NavigationCallbacks callbacks = cb.all();
    callbacks.on_error = nullptr;
    EXPECT_TRUE(run(block(R"({"a": 1, "b": 2, "c": 3})"), callbacks).is_none());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(cb.calls, (std::vector<std::string>{"on_continue(None, a)", "on_continue(None, c)"}));
    EXPECT_EQ(completion_lines(), 2u);
    auto records = env.logger().records();
    std::size_t error_lines = 0;
    for (const auto& r : records) {
        if (r.level != LogLevel::Error) continue;
        ++error_lines;
        EXPECT_EQ(r.text, "Error for key 'b': timeout");
        EXPECT_TRUE(r.has_trace);
    }
    EXPECT_EQ(error_lines, 1u);
    bool declared = false;
    for (const auto& d : env.display().declares) declared |= d.text == "Dispatch error for: b";
    EXPECT_TRUE(declared);
}

TEST_F(BlockingTest, DispatchErrorWithOnError) {
    struct Case {
        core::Value answer;
        core::Value run_answer;
        std::vector<std::string> dispatched;
        std::vector<std::string> completed;  // the steps that wrote the completion line
    };
    // on_error answering "stop" ends the run with "stop" before c; answering none lets c run. In
    // both cases the failed b writes no completion line.
    const Case cases[] = {
        {"stop", "stop", {"a", "b"}, {"a"}},
        {core::Value(), core::Value(), {"a", "b", "c"}, {"a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(core::repr(c.answer));
        FakeEnvironment e;
        SequentialExecutor s{e.host};
        testing::ScriptedDispatch d;
        d.errors["b"] = "timeout";
        CallbackLog cb;
        cb.error_answer = c.answer;
        core::Value answer = s.execute(block(R"({"a": 1, "b": 2, "c": 3})"), d.fn(), cb.all(), core::Value(),
                                       core::Value(), core::Value(), core::Value());
        EXPECT_TRUE(core::equals(answer, c.run_answer));
        EXPECT_EQ(d.calls, c.dispatched);
        // The failed step writes no completion line and gets no on_continue.
        std::vector<std::string> completed;
        std::string current;
        for (const auto& line : e.display().sequence) {
            // Each completion line is credited to the latest "vKey: " declare; the 16-character
            // prefix "vDeclare: vKey: " is cut off to leave the key.
            if (line.rfind("vDeclare: vKey: ", 0) == 0) current = line.substr(16);
            if (line == "vDeclare: process_keys => next vKey") completed.push_back(current);
        }
        EXPECT_EQ(completed, c.completed);
        for (const auto& line : cb.calls) EXPECT_EQ(line.find("on_continue(None, b)"), std::string::npos);
        auto error = cb.last_error.object_as<core::ErrorValue>();
        ASSERT_NE(error, nullptr);
        // The scripted dispatch fails with a RuntimeError, and its kind and message reach
        // on_error.
        EXPECT_EQ(error->kind(), "RuntimeError");
        EXPECT_EQ(error->message(), "timeout");
    }
}

TEST_F(BlockingTest, FrameworkDispatchWithoutAFrameworkIsADispatchError) {
    env.host.walker_ptr = nullptr;
    env.host.halcor_ptr = nullptr;
    SequentialExecutor bare{env.host};
    // With no dispatch function, walker or framework, each step's dispatch fails like any dispatch
    // error: one Error line is logged and the run answers none instead of throwing.
    EXPECT_TRUE(
        bare.execute(block(R"({"a": 1})"), nullptr, {}, core::Value(), core::Value(), core::Value(), core::Value())
            .is_none());
    EXPECT_EQ(env.logger().texts(LogLevel::Error).size(), 1u);
}

TEST_F(BlockingTest, ErrorsOutsideTheDispatchReachTheCaller) {
    dispatch.answer("a", {"ok"});
    NavigationCallbacks callbacks;
    // An exception thrown from on_continue is not handled as a dispatch error and reaches the
    // caller.
    callbacks.on_continue = [](const core::Value&, const std::string&) { throw core::RuntimeError("callback"); };
    EXPECT_THROW(run(block(R"({"a": 1})"), callbacks), core::RuntimeError);
    env.auth().throw_on = {"is_authenticated"};
    // A failing access check also reaches the caller; only core::Error is required, not a
    // particular kind.
    EXPECT_THROW(run(block(R"({"a": {"vRBAC": {"require_auth": true}}})")), core::Error);
}

TEST_F(BlockingTest, AStepWithAnUnreadableAccessRuleIsDeniedAndSkipped) {
    dispatch.answer("a", {"ok"});
    dispatch.answer("d", {"ok"});
    // A list in place of the rule and an unknown rule key such as "require_rol" each deny their
    // step with one Error line, while a and d run.
    EXPECT_TRUE(
        run(block(R"({"a": 1, "b": {"vRBAC": ["admin"]}, "c": {"vRBAC": {"require_rol": "x"}}, "d": 4})")).is_none());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(env.logger().texts(LogLevel::Error).size(), 2u);
}

// --- The navigation helpers on their own -----------------------------------------------------------

TEST_F(BlockingTest, NavigationResultTable) {
    struct Case {
        const char* name;
        core::Value result;
        bool with_callbacks;
        core::Value expected;
        std::vector<std::string> calls;
    };
    // Key "k" throughout. Error and empty text go to on_error, or are answered as they are without
    // callbacks. A two-entry mapping without "vLink" is not a signal. "vBounce", other text, zero,
    // true and none all answer none, letting the run go on.
    const Case cases[] = {
        {"exit mapping", block(R"({"exit": 1})"), false, "exit", {}},
        {"exit mapping, callback", block(R"({"exit": 1})"), true, "from callback", {"on_exit(exit)"}},
        {"two-entry mapping", block(R"({"exit": 1, "x": 2})"), true, core::Value(), {}},
        {"error", "error", true, "from callback", {"on_error(error, k)"}},
        {"error, no callback", "error", false, "error", {}},
        {"empty text", "", true, "from callback", {"on_error(, k)"}},
        {"empty text, no callback", "", false, "", {}},
        {"vBack, no callback", "vBack", false, "vBack", {}},
        {"vBounce", "vBounce", true, core::Value(), {}},
        {"other text", "hello", true, core::Value(), {}},
        {"zero", 0, true, core::Value(), {}},
        {"true", true, true, core::Value(), {}},
        {"none", core::Value(), true, core::Value(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallbackLog cb;
        cb.back_answer = cb.exit_answer = cb.stop_answer = cb.error_answer = "from callback";
        core::Value answer =
            strategy._handle_navigation_result(c.result, "k", c.with_callbacks ? cb.all() : NavigationCallbacks{});
        EXPECT_TRUE(core::equals(answer, c.expected)) << core::repr(answer);
        EXPECT_EQ(cb.calls, c.calls);
    }
    CallbackLog none_answer;
    // When on_back answers none, the helper answers none too.
    EXPECT_TRUE(strategy._handle_navigation_result("vBack", "k", none_answer.all()).is_none());
}

TEST_F(BlockingTest, LinkMappingAnswersTheDispatcherAnswerNoneIncluded) {
    // "vLink" outranks "exit" in the same mapping. While the dispatcher has no result it answers
    // none, and the helper passes that none back rather than "exit". Both calls reach the
    // dispatcher.
    core::Value link = block(R"({"vLink": "target", "exit": 1})");
    EXPECT_TRUE(strategy._handle_navigation_result(link, "k", {}).is_none());
    env.engine_dispatch.results["vLink"] = "there";
    EXPECT_TRUE(core::equals(strategy._handle_navigation_result(link, "k", {}), core::Value("there")));
    EXPECT_EQ(env.engine_dispatch.calls.size(), 2u);
}

TEST_F(BlockingTest, TrailLookUp) {
    struct Case {
        core::Value trail;
        core::Value expected;
    };
    // The last trail entry is always passed over, and the nearest anchor before it is answered.
    // For instance, ~Main*, Setup, ~Sub*, Step, ~Leaf* answers ~Sub*. A one-entry trail or one
    // without anchors answers none.
    const Case cases[] = {
        {core::Value::list(), core::Value()},
        {core::Value::list({"~Main*"}), core::Value()},
        {core::Value::list({"~Main*", "Setup"}), "~Main*"},
        {core::Value::list({"~Main*", "Setup", "~Sub*", "Step", "~Leaf*"}), "~Sub*"},
        {core::Value::list({"Setup", "Step"}), core::Value()},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(core::equals(strategy._find_prev_anchor_in_trail(c.trail), c.expected)) << core::repr(c.trail);
    }
    // A trail that is not a list is a TypeError.
    EXPECT_THROW(strategy._find_prev_anchor_in_trail("~Main*"), core::TypeError);
}

TEST_F(BlockingTest, MenuIndexLookUp) {
    // The nearest anchor menu strictly before the given index is answered: 5 gives 3 and 3 gives
    // 1, since index 3 itself is not counted. Index 1 gives none, as only "a" precedes it. Zero
    // and negative indexes give none, and 6, past the end, still finds 3.
    core::Value keys = core::Value::list({"a", "~M1*", "b", "~M3*", "c", "d"});
    EXPECT_EQ(strategy._find_menu_index(keys, 5), std::optional<std::size_t>(3));
    EXPECT_EQ(strategy._find_menu_index(keys, 3), std::optional<std::size_t>(1));
    EXPECT_EQ(strategy._find_menu_index(keys, 1), std::nullopt);
    EXPECT_EQ(strategy._find_menu_index(keys, 0), std::nullopt);
    EXPECT_EQ(strategy._find_menu_index(keys, -2), std::nullopt);
    EXPECT_EQ(strategy._find_menu_index(core::Value::list({"~M*"}), 0), std::nullopt);
    EXPECT_EQ(strategy._find_menu_index(keys, 6), std::optional<std::size_t>(3));
    EXPECT_THROW(strategy._find_menu_index(core::Value(), 1), core::TypeError);
}

TEST_F(BlockingTest, BreadcrumbTracking) {
    core::Value keys = core::Value::list({"~Main*", "~Sub*", "Settings"});
    // A jump to an anchor menu adds no crumb; it only writes one Debug line.
    strategy._handle_breadcrumb_tracking("~Main*", "~Sub*", keys);
    EXPECT_TRUE(env.halcor.recording_navigation.calls.empty());
    EXPECT_EQ(env.logger().texts(),
              std::vector<std::string>{"[Menu Nav] Jumping to anchor '~Sub*' - deferring append to modifier"});
    EXPECT_EQ(env.logger().records()[0].level, LogLevel::Debug);
    env.logger().clear();
    // A plain target is appended through the framework's navigation with no walker, plus a Debug
    // line.
    strategy._handle_breadcrumb_tracking("~Main*", "Settings", keys);
    ASSERT_EQ(env.halcor.recording_navigation.calls.size(), 1u);
    EXPECT_EQ(env.halcor.recording_navigation.calls[0].key, "Settings");
    EXPECT_EQ(env.halcor.recording_navigation.calls[0].operation, "APPEND");
    EXPECT_EQ(env.halcor.recording_navigation.calls[0].walker, nullptr);
    EXPECT_EQ(env.logger().texts(LogLevel::Debug),
              std::vector<std::string>{"[Menu Nav] Navigating to 'Settings' - APPEND operation"});

    // Without a framework instance the walker's navigation is used; with neither, nothing happens.
    FakeEnvironment e;
    e.host.halcor_ptr = nullptr;
    SequentialExecutor walker_only{e.host};
    // Without the framework instance the crumb goes to the walker's navigation.
    walker_only._handle_breadcrumb_tracking("~Main*", "Settings", keys);
    EXPECT_EQ(e.walker.recording_navigation.calls.size(), 1u);
    e.host.walker_ptr = nullptr;
    SequentialExecutor neither{e.host};
    e.logger().clear();
    // With neither, the call does nothing: no crumb is added and no line is logged.
    neither._handle_breadcrumb_tracking("~Main*", "Settings", keys);
    EXPECT_EQ(e.walker.recording_navigation.calls.size(), 1u);
    EXPECT_TRUE(e.logger().texts().empty());
}

}  // namespace
}  // namespace vwizard
