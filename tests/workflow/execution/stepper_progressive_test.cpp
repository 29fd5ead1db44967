// The progressive strategy: chunk shapes and order, gates, menus, skipped steps, start keys, the
// block denial, and the sequence as a parked, resumable state machine.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace vwizard {
namespace {

using core::LogLevel;
using testing::block;

// A chunk in a comparable form.
struct Shape {
    // Texts of the chunk's keys, in the order the sequence ran them.
    std::vector<std::string> keys;
    // True only when the chunk ended at a gate; a chunk that ends in a menu pause has false here.
    bool is_gate;
    std::string gate_value;  // core::repr of the value

    // Defaulted equality compares all three fields, so EXPECT_EQ on vectors of shapes checks chunk
    // order, key order, gate flag and value together.
    bool operator==(const Shape&) const = default;
};

// Printer that gtest picks up for Shape, so a mismatch is shown as (keys, flag, repr) instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
    os << "(" << ::testing::PrintToString(s.keys) << ", " << s.is_gate << ", " << s.gate_value << ")";
    return os;
}

// Gate values are compared through core::repr: a chunk with no gate value gives "None", and a
// paused menu gives "{'_paused': True}".
Shape shape_of(const StepChunk& c) { return {testing::texts_of(c.chunk_keys), c.is_gate, core::repr(c.gate_value)}; }

// Each test gets a fresh fake environment, a strategy bound to its host, and a scripted dispatch
// that records every key it is handed.
class ChunkedTest : public ::testing::Test {
  protected:
    // Defaults of None for start_key and block_name mean running from the first step of the whole
    // value passed in.
    std::shared_ptr<ChunkSequence> start(const core::Value& items, const core::Value& start_key = core::Value(),
                                         const core::Value& block_name = core::Value()) {
        // Passing dispatch.fn() routes every step to the scripted dispatch instead of the walker;
        // the context is None.
        return strategy.execute_sequence(items, dispatch.fn(), core::Value(), start_key, block_name);
    }

    // Every chunk until the end.
    std::vector<Shape> drain(ChunkSequence& sequence) {
        // Each next() runs steps only up to the next chunk, so draining is what makes the whole
        // block run.
        std::vector<Shape> out;
        while (auto chunk = sequence.next()) out.push_back(shape_of(*chunk));
        // An empty vector means the sequence ended without handing out any chunk.
        return out;
    }

    // Declared before strategy on purpose: members initialize in declaration order, and strategy
    // reads env.host.
    FakeEnvironment env;
    ChunkedExecutor strategy{env.host};
    // Answers are set per key with answer() and failures through errors; calls lists every key
    // dispatched, failed ones included.
    testing::ScriptedDispatch dispatch;
};

// --- Chunk shapes ------------------------------------------------------------------------------

struct ShapeCase {
    // Also used as the gtest name suffix, so it must hold only letters, digits and underscores.
    const char* name;
    const char* block;
    // Keys without an entry get no scripted answer; in the menu cases that missing answer is read
    // as None.
    std::map<std::string, core::Value> answers;  // dispatch results per key
    // These keys are still dispatched and so appear in dispatched, but they never appear in a
    // chunk.
    std::vector<std::string> failing;            // keys whose dispatch throws
    // None means start at the first step.
    core::Value start_key;
    // Every chunk the drained sequence should hand out, in order.
    std::vector<Shape> chunks;
    // Keys handed to dispatch, in call order.
    std::vector<std::string> dispatched;
};

// Runs the fixture once per ShapeCase below.
class ChunkShapes : public ChunkedTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ChunkShapes, ChunksAndDispatchOrder) {
    const ShapeCase& c = GetParam();
    // Each key gets a one-element list of results.
    for (const auto& [key, answer] : c.answers) dispatch.answer(key, {answer});
    // A key listed here makes its dispatch throw with the text "boom".
    for (const auto& key : c.failing) dispatch.errors[key] = "boom";
    // Only the start key varies across cases; the block name stays None.
    auto sequence = start(block(c.block), c.start_key);
    EXPECT_EQ(drain(*sequence), c.chunks);
    // Every case here ends normally, so done() holds and result() is None, unlike the block denial
    // further down, which ends with "vBack".
    EXPECT_TRUE(sequence->done());
    EXPECT_TRUE(sequence->result().is_none());
    // Checks that skipped failures were still attempted and that nothing after a pause ran.
    EXPECT_EQ(dispatch.calls, c.dispatched);
}

// A default Value is None; it serves as "no answer" and "no start key".
const core::Value None;
const std::string NoneRepr = "None";
const std::string Paused = "{'_paused': True}";

// Worked cases: in gate_in_the_middle, "a" collects, "form!" closes a gate chunk whose value is
// the block's {'f': 1} (not the answer "ok"), then "c" forms the last chunk. A menu that answers
// None pauses and stops the run; "", false and 0 carry on. "pick*!" answering None pauses instead
// of gating. Metadata keys like "_data" or "vRBAC" are never steps, but "_note" and "~hidden" are.
// Start keys "" or "zz" start at the first step, and "_data" starts at "a".
INSTANTIATE_TEST_SUITE_P(
    Shapes, ChunkShapes,
    ::testing::Values(
        ShapeCase{"empty_block", "{}", {}, {}, None, {}, {}},
        ShapeCase{"only_metadata",
                  R"({"_data": {}, "_transaction": true, "_vClass": "c", "_vStyle": "s",
                   "_vId": "i", "vRBAC": {}})",
                  {},
                  {},
                  None,
                  {},
                  {}},
        ShapeCase{"three_plain_steps",
                  R"({"a": 1, "b": 2, "c": 3})",
                  {},
                  {},
                  None,
                  {{{"a", "b", "c"}, false, NoneRepr}},
                  {"a", "b", "c"}},
        ShapeCase{"content_keys_stay",
                  R"({"_note": 1, "~hidden": 2, "a": 3})",
                  {},
                  {},
                  None,
                  {{{"_note", "~hidden", "a"}, false, NoneRepr}},
                  {"_note", "~hidden", "a"}},
        ShapeCase{"gate_in_the_middle",
                  R"({"a": 1, "form!": {"f": 1}, "c": 3})",
                  {{"form!", "ok"}},
                  {},
                  None,
                  {{{"a", "form!"}, true, "{'f': 1}"}, {{"c"}, false, NoneRepr}},
                  {"a", "form!", "c"}},
        ShapeCase{"gate_last", R"({"a": 1, "form!": 7})", {}, {}, None, {{{"a", "form!"}, true, "7"}}, {"a", "form!"}},
        ShapeCase{"gates_in_a_row",
                  R"({"a": 1, "g1!": 1, "g2!": 2, "z": 0})",
                  {},
                  {},
                  None,
                  {{{"a", "g1!"}, true, "1"}, {{"g2!"}, true, "2"}, {{"z"}, false, NoneRepr}},
                  {"a", "g1!", "g2!", "z"}},
        ShapeCase{"menu_returning_none_pauses",
                  R"({"a": 1, "b": 2, "menu*": 3, "after": 4})",
                  {},
                  {},
                  None,
                  {{{"a", "b", "menu*"}, false, Paused}},
                  {"a", "b", "menu*"}},
        ShapeCase{"menu_returning_empty_text_goes_on",
                  R"({"menu*": 1, "after": 2})",
                  {{"menu*", ""}},
                  {},
                  None,
                  {{{"menu*", "after"}, false, NoneRepr}},
                  {"menu*", "after"}},
        ShapeCase{"menu_returning_false_goes_on",
                  R"({"menu*": 1, "after": 2})",
                  {{"menu*", false}},
                  {},
                  None,
                  {{{"menu*", "after"}, false, NoneRepr}},
                  {"menu*", "after"}},
        ShapeCase{"menu_returning_zero_goes_on",
                  R"({"menu*": 1, "after": 2})",
                  {{"menu*", 0}},
                  {},
                  None,
                  {{{"menu*", "after"}, false, NoneRepr}},
                  {"menu*", "after"}},
        ShapeCase{"anchor_menu_pauses_too",
                  R"({"~Main*": 1, "after": 2})",
                  {},
                  {},
                  None,
                  {{{"~Main*"}, false, Paused}},
                  {"~Main*"}},
        ShapeCase{"menu_gate_returning_none_is_a_pause",
                  R"({"a": 1, "pick*!": 2, "b": 3})",
                  {},
                  {},
                  None,
                  {{{"a", "pick*!"}, false, Paused}},
                  {"a", "pick*!"}},
        ShapeCase{"menu_gate_returning_a_value_is_a_gate",
                  R"({"a": 1, "pick*!": 2, "b": 3})",
                  {{"pick*!", "x"}},
                  {},
                  None,
                  {{{"a", "pick*!"}, true, "2"}, {{"b"}, false, NoneRepr}},
                  {"a", "pick*!", "b"}},
        ShapeCase{"failing_step_is_skipped",
                  R"({"a": 1, "bad": 2, "c": 3})",
                  {},
                  {"bad"},
                  None,
                  {{{"a", "c"}, false, NoneRepr}},
                  {"a", "bad", "c"}},
        ShapeCase{"failing_gate_joins_no_chunk",
                  R"({"a": 1, "g!": 2, "c": 3})",
                  {},
                  {"g!"},
                  None,
                  {{{"a", "c"}, false, NoneRepr}},
                  {"a", "g!", "c"}},
        ShapeCase{"failing_menu_is_skipped",
                  R"({"m*": 1, "c": 3})",
                  {},
                  {"m*"},
                  None,
                  {{{"c"}, false, NoneRepr}},
                  {"m*", "c"}},
        ShapeCase{"signals_and_jumps_are_ignored",
                  R"({"a": 1, "b": 2, "c": 3})",
                  {{"a", "vBack"}, {"b", "exit"}, {"c", "$other"}},
                  {},
                  None,
                  {{{"a", "b", "c"}, false, NoneRepr}},
                  {"a", "b", "c"}},
        ShapeCase{"start_key_third",
                  R"({"a": 1, "b": 2, "c": 3, "d": 4})",
                  {},
                  {},
                  "c",
                  {{{"c", "d"}, false, NoneRepr}},
                  {"c", "d"}},
        ShapeCase{"start_key_empty", R"({"a": 1, "b": 2})", {}, {}, "", {{{"a", "b"}, false, NoneRepr}}, {"a", "b"}},
        ShapeCase{"start_key_absent", R"({"a": 1, "b": 2})", {}, {}, "zz", {{{"a", "b"}, false, NoneRepr}}, {"a", "b"}},
        ShapeCase{"start_key_metadata",
                  R"({"_data": 1, "a": 1, "b": 2})",
                  {},
                  {},
                  "_data",
                  {{{"a", "b"}, false, NoneRepr}},
                  {"a", "b"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// --- Access --------------------------------------------------------------------------------------

TEST_F(ChunkedTest, DeniedAndGuestOnlyStepsAreSkipped) {
    // "b" and "c" are mappings, so each can carry its own access rule.
    core::Value items = block(R"({"a": 1, "b": {"x": 1}, "c": {"y": 2}, "d": 4})");
    // The step needs a logged-in user.
    items.get("b").set("vRBAC", testing::needs_auth());
    // The step is for guests only, so a logged-in user is denied it.
    items.get("c").set("vRBAC", testing::guests_only());
    // Logged out: "b" is denied, "c" runs.
    auto logged_out = start(items);
    // The denied "b" is neither dispatched nor listed; the remaining steps still form one chunk.
    EXPECT_EQ(drain(*logged_out), (std::vector<Shape>{{{"a", "c", "d"}, false, NoneRepr}}));
    // Logged in: "c" (guests only) is skipped, "b" runs.
    env.auth().authenticated = true;
    // Clearing keeps the next assertion about the logged-in run alone.
    dispatch.calls.clear();
    auto logged_in = start(items);
    EXPECT_EQ(drain(*logged_in), (std::vector<Shape>{{{"a", "b", "d"}, false, NoneRepr}}));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "b", "d"}));
}

// When every step is denied, the first request already ends the run; no empty chunk is handed out.
TEST_F(ChunkedTest, AllStepsDeniedEndsWithoutAChunk) {
    core::Value items = block(R"({"a": {}, "b": {}})");
    items.get("a").set("vRBAC", testing::needs_auth());
    items.get("b").set("vRBAC", testing::needs_auth());
    auto sequence = start(items);
    // No chunk and no dispatch: a denied step is dropped before anything runs.
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(sequence->result().is_none());
    EXPECT_TRUE(dispatch.calls.empty());
}

// Here the access rule sits on the named block "main" itself, not on one of its steps.
TEST_F(ChunkedTest, BlockDenialIsOneChunkThenTheEndWithVBack) {
    core::Value items = block(R"({"main": {"a": 1, "b!": 2}})");
    items.get("main").set("vRBAC", testing::needs_auth());
    // With a null dispatch function the walker's recording dispatch would be used, and the later
    // check shows it never is.
    auto sequence = strategy.execute_sequence(items, nullptr, core::Value(), core::Value(), "main");

    auto chunk = sequence->next();
    ASSERT_TRUE(chunk.has_value());
    // The denial chunk has no keys, is not a gate, and carries the denial flag and a
    // back-navigation signal as its value.
    EXPECT_EQ(shape_of(*chunk), (Shape{{}, false, "{'vRBAC_denied': True, '_signal': 'navigate_back'}"}));
    // The run is not over after the denial chunk; it ends on the following request.
    EXPECT_FALSE(sequence->done());
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(sequence->done());
    // Unlike a normal end, this run's result is "vBack".
    EXPECT_TRUE(core::equals(sequence->result(), core::Value("vBack")));
    // Still ended, still "vBack".
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(core::equals(sequence->result(), core::Value("vBack")));

    // None of the block's steps, including the gate "b!", reached dispatch.
    EXPECT_TRUE(env.walker.recording_dispatch.calls.empty());
    // No per-key Debug lines, since no key was processed.
    EXPECT_TRUE(testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard.chunked]").empty());
    // Only the start line and the denial line are logged at Info.
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Info, "[vWizard]"),
              (std::vector<std::string>{"[vWizard] \u26A1 Generator-based chunked execution for Palvar",
                                        "[vWizard] Yielding RBAC denial chunk with buffered events"}));
}

// A named block whose value is null fails with a TypeError on the first request, not when the
// sequence is created.
TEST_F(ChunkedTest, NamedBlockHoldingNoneEndsWithATypeError) {
    auto sequence = start(block(R"({"main": null})"), core::Value(), "main");
    // The error escapes next(); it is not turned into a skipped step.
    EXPECT_THROW(sequence->next(), core::TypeError);
    EXPECT_TRUE(sequence->done());
    EXPECT_FALSE(sequence->next().has_value());
}

// The auth service throws when asked whether the user is logged in.
TEST_F(ChunkedTest, AccessCheckErrorEndsTheSequence) {
    core::Value items = block(R"({"a": 1, "b": {"vRBAC": {"require_auth": true}}, "c": 3})");
    env.auth().throw_on = {"is_authenticated"};
    // "a" runs first because access is checked as each step is reached, and only "b" has a rule.
    auto sequence = start(items);
    // An error from the access check ends the run, unlike an error from dispatch, which only skips
    // the step.
    EXPECT_THROW(sequence->next(), core::Error);
    EXPECT_TRUE(sequence->done());
    // "c" is never dispatched after the failed check.
    EXPECT_EQ(dispatch.calls, std::vector<std::string>{"a"});
}

// A rule given as a bare string, and a mapping whose only key is require_rol, are both read as
// denials, not as errors.
TEST_F(ChunkedTest, AStepWithAnUnreadableAccessRuleIsDeniedAndSkipped) {
    core::Value items = block(R"({"a": 1, "b": {"vRBAC": "admin"}, "c": {"vRBAC": {"require_rol": "x"}}, "d": 4})");
    auto sequence = start(items);
    const auto chunk = sequence->next();
    ASSERT_TRUE(chunk.has_value());
    // Both ruled steps vanish; "a" and "d" still make one chunk.
    EXPECT_EQ(shape_of(*chunk), (Shape{{"a", "d"}, false, "None"}));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "d"}));
}

// The second key is the number 7; a key that is not text ends the run with a TypeError when it is
// reached.
TEST_F(ChunkedTest, NonTextKeyEndsTheSequenceWithATypeError) {
    core::Value items = core::Value::dict({{"a", 1}, {7, 2}});
    auto sequence = start(items);
    EXPECT_THROW(sequence->next(), core::TypeError);
    EXPECT_TRUE(sequence->done());
}

// --- The strategy's own dispatch -----------------------------------------------------------------

TEST_F(ChunkedTest, WithoutADispatchFunctionTheWalkerRunsTheStepsWithTheContext) {
    // The context must reach the walker's dispatch as the same object, not a copy.
    core::Value context = core::Value::dict({{"user", "ann"}});
    // A scripted answer stops "menu*" from pausing, so "b" runs after it.
    env.walker.recording_dispatch.results["menu*"] = "picked";
    // A null dispatch function makes the strategy use the walker's own dispatch.
    auto sequence =
        strategy.execute_sequence(block(R"({"menu*": 1, "b": 2})"), nullptr, context, core::Value(), core::Value());
    EXPECT_EQ(drain(*sequence), (std::vector<Shape>{{{"menu*", "b"}, false, NoneRepr}}));
    const auto& calls = env.walker.recording_dispatch.calls;
    ASSERT_EQ(calls.size(), 2u);
    // Identity, not equality: steps can write into the caller's context.
    EXPECT_TRUE(calls[0].context.same(context));
    // The walker hands itself to the dispatch.
    EXPECT_EQ(calls[0].walker, &env.walker);
}

// --- Log lines -----------------------------------------------------------------------------------

TEST_F(ChunkedTest, LogLinesOfARunWithAGateAMenuAndAFailure) {
    // "bad" fails with this message, which then appears verbatim in the Error line.
    dispatch.errors["bad"] = "no database";
    // The order gives one failure, then a gate chunk, then a menu pause.
    auto sequence = start(block(R"({"a": 1, "bad": 2, "g!": 3, "m*": 4})"));
    drain(*sequence);
    // The gate line counts 2 keys, "a" and "g!"; the failed "bad" is not counted.
    EXPECT_EQ(env.logger().texts(LogLevel::Info),
              (std::vector<std::string>{
                  "[vWizard] \u26A1 Generator-based chunked execution for Palvar",
                  "[vWizard.chunked] \U0001F6AA Gate: g! - yielding chunk of 2 keys",
                  "[vWizard.chunked] \u23F8\uFE0F  Gate yielded - post-gate content will be sent after form submission",
                  "[vWizard.chunked] \u23F8\uFE0F  Menu 'm*' returned None - pausing for user interaction"}));
    // Exactly one Error line for the failed step.
    EXPECT_EQ(env.logger().texts(LogLevel::Error),
              std::vector<std::string>{"[vWizard.chunked] Error executing bad: no database"});
    // A Debug line is logged for every key reached, including the failed one, before its dispatch.
    EXPECT_EQ(
        testing::lines_starting(env.logger(), LogLevel::Debug, "[vWizard.chunked]"),
        (std::vector<std::string>{"[vWizard.chunked] Processing key: a", "[vWizard.chunked] Processing key: bad",
                                  "[vWizard.chunked] Processing key: g!", "[vWizard.chunked] Processing key: m*"}));
    // Errors are logged without stack traces.
    for (const auto& r : env.logger().records()) EXPECT_FALSE(r.has_trace) << r.text;
}

// The key "it's" holds an apostrophe, which changes how it is quoted.
TEST_F(ChunkedTest, FinalChunkLineListsTheKeys) {
    auto sequence = start(block(R"({"a": 1, "it's": 2})"));
    drain(*sequence);
    // The final-chunk line prints the key list like a Python list, so a key holding an apostrophe
    // is double-quoted.
    EXPECT_EQ(env.logger().texts(LogLevel::Info).back(), "[vWizard.chunked] Final chunk: ['a', \"it's\"]");
}

// Keys of every length up to 19 with a marker at every place: a "!" anywhere makes a gate, a "*"
// anywhere a menu (here it answers none and pauses), and a key without either is a plain step.
TEST_F(ChunkedTest, MarkersAreFoundAtEveryPlaceOfKeysOfEveryLength) {
    // A mapping step, so the gate value's repr is "{'event': 'text'}" rather than a number.
    const core::Value step = core::Value::dict({{"event", "text"}});
    // Lengths 1 to 19; for length 3 the gate keys are "!kk", "k!k" and "kk!".
    for (std::size_t length = 1; length < 20; ++length) {
        const std::string plain(length, 'k');
        // A key of only 'k' has no marker and must make one plain chunk.
        auto plain_run = start(core::Value::dict({{plain, step}}));
        EXPECT_EQ(drain(*plain_run), (std::vector<Shape>{{{plain}, false, NoneRepr}})) << plain;
        for (std::size_t place = 0; place < length; ++place) {
            std::string gate = plain;
            gate[place] = '!';
            // The "z" after the gate shows that the gate closes its chunk and that "z" starts a
            // new one.
            auto gate_run = start(core::Value::dict({{gate, step}, {"z", step}}));
            EXPECT_EQ(drain(*gate_run),
                      (std::vector<Shape>{{{gate}, true, core::repr(step)}, {{"z"}, false, NoneRepr}}))
                << gate;
            std::string menu = plain;
            menu[place] = '*';
            // The "z" after the menu is never reached, because the menu gets no answer and pauses
            // the run.
            auto menu_run = start(core::Value::dict({{menu, step}, {"z", step}}));
            EXPECT_EQ(drain(*menu_run), (std::vector<Shape>{{{menu}, false, "{'_paused': True}"}})) << menu;
        }
    }
}

// --- The sequence as an object ---------------------------------------------------------------------

TEST_F(ChunkedTest, ExecuteAnswersASequenceObjectAndRunsNothing) {
    // Both callbacks only set a flag; execute must never call them, even though step "a" answers
    // "vBack" when run.
    NavigationCallbacks callbacks;
    bool called = false;
    callbacks.on_back = [&](const core::Value&) {
        called = true;
        return core::Value();
    };
    callbacks.on_continue = [&](const core::Value&, const std::string&) { called = true; };
    // execute returns the sequence wrapped in a core::Value instead of running the block.
    core::Value answer = strategy.execute(block(R"({"a": "vBack", "b": 2})"), dispatch.fn(), callbacks, core::Value(),
                                          core::Value(), "ws", core::Value());
    // The assertion below guards the rest of the test against a Value that holds no ChunkSequence.
    auto sequence = answer.object_as<ChunkSequence>();
    ASSERT_NE(sequence, nullptr);
    // The wrapped sequence reports its type name as "generator".
    EXPECT_EQ(core::type_name(answer), "generator");
    // Creating the sequence leaves it in the Created state, with no step run.
    EXPECT_EQ(sequence->state(), ChunkSequence::State::Created);
    // No logging, dispatch or auth check happens until the first request.
    EXPECT_TRUE(env.logger().texts().empty());
    EXPECT_TRUE(dispatch.calls.empty());
    EXPECT_TRUE(env.auth().calls.empty());

    // Even after a full run, the "vBack" answer reaches no navigation callback.
    drain(*sequence);
    EXPECT_FALSE(called);
}

// Steps run lazily: each request runs steps only up to the next gate.
TEST_F(ChunkedTest, NoStepRunsAheadOfARequest) {
    auto sequence = start(block(R"({"a": 1, "g!": 2, "b": 3, "h!": 4, "c": 5})"));
    ASSERT_TRUE(sequence->next());
    // "b" has not run, though it follows the gate directly.
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "g!"}));
    ASSERT_TRUE(sequence->next());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "g!", "b", "h!"}));
}

// The gate value is a mapping, so the triple's repr shows a dict in third place.
TEST_F(ChunkedTest, ChunkTripleAndKeyListsAreNeverChangedAfterHandOut) {
    auto sequence = start(block(R"({"a": 1, "g!": {"form": "x"}, "b": 3})"));
    StepChunk gate = *sequence->next();
    // to_value gives the tuple (keys, is_gate, gate_value).
    core::Value triple = gate.to_value();
    ASSERT_TRUE(triple.is_tuple());
    ASSERT_EQ(triple.as_tuple().size(), 3u);
    // The tuple holds the chunk's own key list, not a copy.
    EXPECT_TRUE(triple.as_tuple()[0].same(gate.chunk_keys));
    EXPECT_TRUE(core::equals(triple.as_tuple()[1], true));
    EXPECT_EQ(core::repr(triple), "(['a', 'g!'], True, {'form': 'x'})");

    StepChunk last = *sequence->next();
    // The next chunk gets a new list, so the first one still reads ['a', 'g!'].
    EXPECT_FALSE(last.chunk_keys.same(gate.chunk_keys));
    EXPECT_EQ(testing::texts_of(gate.chunk_keys), (std::vector<std::string>{"a", "g!"}));
    EXPECT_EQ(core::repr(last.to_value()), "(['b'], False, None)");
}

// The dispatch answer differs from the block's value, to show which one is used.
TEST_F(ChunkedTest, GateValueIsTheStepValueFromTheBlock) {
    core::Value items = block(R"({"g!": {"form": "x"}})");
    dispatch.answer("g!", {"a result"});
    auto sequence = start(items);
    // Identity check: the gate value is the step value object from the block, not the dispatch
    // answer.
    EXPECT_TRUE(sequence->next()->gate_value.same(items.get("g!")));
}

// The sequence is held by shared_ptr so the hook can reach it while a step runs.
TEST_F(ChunkedTest, ReentrantRequestIsRefusedAndTheStepCountsAsFailed) {
    std::shared_ptr<ChunkSequence> sequence = start(block(R"({"a": 1, "b": 2})"));
    bool refused = false;
    // While "a" is being dispatched, the hook asks the same sequence for its next chunk.
    dispatch.hook = [&](const std::string& key) {
        if (key != "a") return;
        try {
            sequence->next();
        } catch (const core::ValueError& e) {
            // The refusal comes as a ValueError with this exact message.
            refused = std::string(e.message()) == "generator already executing";
            // Rethrowing makes "a" fail like any other step error: it is logged and skipped, and
            // "b" still runs.
            throw;
        }
    };
    EXPECT_EQ(drain(*sequence), (std::vector<Shape>{{{"b"}, false, NoneRepr}}));
    EXPECT_TRUE(refused);
    EXPECT_EQ(env.logger().texts(LogLevel::Error),
              std::vector<std::string>{"[vWizard.chunked] Error executing a: generator already executing"});
}

// Close from inside a running step is refused with a ValueError.
TEST_F(ChunkedTest, CloseWhileRunningIsRefused) {
    std::shared_ptr<ChunkSequence> sequence = start(block(R"({"a": 1})"));
    bool refused = false;
    // EXPECT_THROW catches the error, so the step itself succeeds and its chunk is still handed
    // out.
    dispatch.hook = [&](const std::string&) {
        EXPECT_THROW(sequence->close(), core::ValueError);
        refused = true;
    };
    EXPECT_TRUE(sequence->next().has_value());
    EXPECT_TRUE(refused);
}

// Closing a run parked after a gate ends it without running the steps left.
TEST_F(ChunkedTest, CloseAfterAGateStopsTheRun) {
    auto sequence = start(block(R"({"a": 1, "g!": 2, "b": 3})"));
    ASSERT_TRUE(sequence->next());
    sequence->close();
    EXPECT_TRUE(sequence->done());
    EXPECT_FALSE(sequence->next().has_value());
    // A closed run's result is None.
    EXPECT_TRUE(sequence->result().is_none());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "g!"}));
    // A second close on an ended sequence does nothing and does not throw.
    sequence->close();  // closing again does nothing
}

// Closing before the first request ends the run without even logging the start line.
TEST_F(ChunkedTest, CloseBeforeTheFirstRequestRunsNothing) {
    auto sequence = start(block(R"({"a": 1})"));
    sequence->close();
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(env.logger().texts().empty());
}

// Only None may be sent to a sequence that has not started; anything else is a TypeError that also
// ends the run.
TEST_F(ChunkedTest, ValueSentWithTheFirstRequestIsATypeError) {
    auto sequence = start(block(R"({"a": 1})"));
    EXPECT_THROW(sequence->send("x"), core::TypeError);
    EXPECT_TRUE(sequence->done());
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(dispatch.calls.empty());
}

// send(None) first acts like next(); values sent later are taken and ignored.
TEST_F(ChunkedTest, NoneSentFirstAndValuesSentLaterChangeNothing) {
    auto sequence = start(block(R"({"a": 1, "g!": 2, "b": 3})"));
    auto first = sequence->send(core::Value());
    ASSERT_TRUE(first);
    EXPECT_EQ(shape_of(*first), (Shape{{"a", "g!"}, true, "2"}));
    auto second = sequence->send(core::Value::dict({{"form", "data"}}));
    ASSERT_TRUE(second);
    EXPECT_EQ(shape_of(*second), (Shape{{"b"}, false, NoneRepr}));
    // Sending to a run past its last chunk answers nothing.
    EXPECT_FALSE(sequence->send("late").has_value());
}

// A sequence parked at a gate can be resumed by a different thread.
TEST_F(ChunkedTest, ParkedSequenceResumesOnAnotherThread) {
    auto sequence = start(block(R"({"a": 1, "g!": 2, "b": 3, "c": 4})"));
    // The first chunk is taken on the test thread.
    ASSERT_TRUE(sequence->next());
    std::thread::id step_thread;
    // Records which thread runs "b", the first step after the gate.
    dispatch.hook = [&](const std::string& key) {
        if (key == "b") step_thread = std::this_thread::get_id();
    };
    std::optional<StepChunk> resumed;
    std::thread worker([&] { resumed = sequence->next(); });
    // Taken before join, because a joined std::thread reports a default id.
    std::thread::id worker_id = worker.get_id();
    worker.join();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(shape_of(*resumed), (Shape{{"b", "c"}, false, NoneRepr}));
    // The resumed steps run on the requesting thread.
    EXPECT_EQ(step_thread, worker_id);
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(sequence->done());
}

// Promises let the test hold the consumer inside the "slow" step while the main thread tries the
// sequence.
TEST_F(ChunkedTest, RequestFromAnotherThreadWhileAStepRunsIsRefused) {
    auto sequence = start(block(R"({"slow": 1, "b": 2})"));
    std::promise<void> step_started;
    std::promise<void> release_step;
    std::shared_future<void> released = release_step.get_future().share();
    // Signals that "slow" has started, then blocks until released.
    dispatch.hook = [&](const std::string& key) {
        if (key != "slow") return;
        step_started.set_value();
        released.wait();
    };
    std::optional<StepChunk> chunk;
    std::thread consumer([&] { chunk = sequence->next(); });
    // From here until release, a step is running on the consumer thread.
    step_started.get_future().wait();
    // A second thread's request and close are both refused with ValueError while a step runs.
    EXPECT_THROW(sequence->next(), core::ValueError);
    EXPECT_THROW(sequence->close(), core::ValueError);
    // The refused calls do not end the run.
    EXPECT_FALSE(sequence->done());
    release_step.set_value();
    consumer.join();
    ASSERT_TRUE(chunk);
    // Once released, the consumer gets the full chunk with both steps.
    EXPECT_EQ(shape_of(*chunk), (Shape{{"slow", "b"}, false, NoneRepr}));
}

// A consumer may advance a parked sequence through the only reference it keeps (an entry of its
// table of parked pages), and a step may drop that entry. The request still finishes, and the
// sequence goes when it returns.
TEST_F(ChunkedTest, SequenceReleasedByItsOwnStepFinishesTheRequest) {
    // parked is the only strong reference, like an entry in a table of parked pages.
    std::shared_ptr<ChunkSequence> parked = start(block(R"({"a": 1, "b": 2, "g!": 3, "c": 4})"));
    // Used to see when the sequence is destroyed.
    std::weak_ptr<ChunkSequence> weak = parked;
    // A raw reference, so calling next() does not itself keep the sequence alive.
    ChunkSequence& sequence = *parked;
    dispatch.hook = [&](const std::string& key) {
        // Dropping the last reference while "b" runs.
        if (key == "b") parked.reset();
    };
    auto chunk = sequence.next();
    ASSERT_TRUE(chunk);
    // The request still runs on to the gate and returns its chunk.
    EXPECT_EQ(shape_of(*chunk), (Shape{{"a", "b", "g!"}, true, "3"}));
    // The sequence is destroyed after next() returns.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "b", "g!"}));
}

// --- End of the run ----------------------------------------------------------------------------

// How the end functions of a sequence were told: "done" for a normal end, else the error's text.
struct EndLog {
    // Each entry is "name: done" or "name: " followed by the error text.
    std::vector<std::string> calls;
    // The returned function captures this, so the EndLog must outlive the sequence it is given to.
    ChunkSequence::EndFn fn(const std::string& name) {
        return [this, name](const std::exception* error) {
            // A null error means a normal end.
            calls.push_back(name + ": " + (error == nullptr ? std::string("done") : core::error_message(*error)));
        };
    }
};

// Each case drives a fresh sequence, ends it one way, then drops it, and checks what both end
// functions were told.
TEST_F(ChunkedTest, EndFunctionsHearHowTheRunEnded) {
    struct Case {
        const char* name;
        const char* block;
        // Errors thrown by these requests are swallowed in the loop.
        int requests;  // requests made before the sequence is dropped
        // When true, close() is called twice before the sequence is dropped.
        bool close;    // close() instead of dropping it
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"ran to its end", R"({"a": 1, "g!": 2, "b": 3})", 3, false, {"first: done", "second: done"}},
        {"dropped at a gate",
         R"({"a": 1, "g!": 2, "b": 3})",
         1,
         false,
         {"first: The run was closed before it finished", "second: The run was closed before it finished"}},
        {"closed at a gate",
         R"({"a": 1, "g!": 2, "b": 3})",
         1,
         true,
         {"first: The run was closed before it finished", "second: The run was closed before it finished"}},
        {"ended by an error",
         R"({"a": 1, "b": {"vRBAC": {"require_auth": true}}})",
         1,
         false,
         {"first: auth failure: is_authenticated", "second: auth failure: is_authenticated"}},
        {"closed before its first request",
         R"({"a": 1})",
         0,
         true,
         {"first: The run was closed before it finished", "second: The run was closed before it finished"}},
    };
    // The access check's error (here the auth service's) escapes the step's protection.
    env.auth().throw_on = {"is_authenticated"};
    // log is declared before sequence, so the sequence goes first and never calls into a destroyed
    // EndLog.
    for (const auto& c : cases) {
        EndLog log;
        auto sequence = start(block(c.block));
        // Two end functions, told in the order they were added.
        sequence->on_end(log.fn("first"));
        sequence->on_end(log.fn("second"));
        for (int i = 0; i < c.requests; ++i) {
            // The "ended by an error" case throws from its first request when "b" is checked.
            try {
                sequence->next();
            } catch (const std::exception&) {
            }
        }
        if (c.close) {
            sequence->close();
            // Each function is told exactly once, whatever the number of closes.
            sequence->close();  // closing an ended sequence tells nobody again
        }
        // Dropping a run that has not ended counts as a close, as the "dropped at a gate" case
        // shows.
        sequence.reset();
        EXPECT_EQ(log.calls, c.told) << c.name;
    }
}

// A step whose dispatch answers with another sequence has that sequence run inside the outer one.
TEST_F(ChunkedTest, ANestedSequenceIsDrainedInPlace) {
    ChunkedExecutor inner_strategy{env.host};
    testing::ScriptedDispatch inner_dispatch;
    // The inner run has its own strategy and dispatch, so its steps can be told apart.
    auto inner = inner_strategy.execute_sequence(block(R"({"x": 1, "y!": 2, "z": 3})"), inner_dispatch.fn(),
                                                 core::Value(), core::Value(), core::Value());
    EndLog log;
    inner->on_end(log.fn("inner"));
    // Dispatching "nest" answers with the inner sequence wrapped in a Value.
    dispatch.answer("nest", {core::Value(inner)});
    auto sequence = start(block(R"({"a": 1, "nest": {"n": 1}, "b!": 4, "c": 5})"));
    // Trace: "a", then inner "x" and the inner gate "y!" close the first chunk with value 2; inner
    // "z" and outer "b!" make the second chunk; "nest" itself never appears.
    EXPECT_EQ(drain(*sequence),
              (std::vector<Shape>{{{"a", "x", "y!"}, true, "2"}, {{"z", "b!"}, true, "4"}, {{"c"}, false, NoneRepr}}));
    EXPECT_EQ(inner_dispatch.calls, (std::vector<std::string>{"x", "y!", "z"}));
    // The inner run is told it ended normally, once.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"inner: done"}));
}

// A mapping passed as an extra argument names gates by key, besides the "!" marker.
TEST_F(ChunkedTest, StepsNamedAsGatesWaitUnderTheirOwnKeysAndSoDoThoseOfANestedRun) {
    ChunkedExecutor inner_strategy{env.host};
    testing::ScriptedDispatch inner_dispatch;
    auto inner = inner_strategy.execute_sequence(block(R"({"x": 1, "ask": 2, "z": 3})"), inner_dispatch.fn(),
                                                 core::Value(), core::Value(), core::Value());
    dispatch.answer("nest", {core::Value(inner)});
    // A true names a gate; anything else is no gate; a mapping names the gates of the step's nested run.
    const core::Value gates = block(R"({"a": true, "b": 1, "nest": {"ask": true}, "c": {"ask": true}})");
    auto sequence = strategy.execute_sequence(block(R"({"a": 1, "b": 2, "nest": 3, "c": 4, "d!": 5})"), dispatch.fn(),
                                              core::Value(), core::Value(), core::Value(), gates);
    // "a" is a gate with no marker; "ask" closes the second chunk with its inner value 2; "d!" is
    // still a gate by its marker.
    EXPECT_EQ(drain(*sequence),
              (std::vector<Shape>{{{"a"}, true, "1"}, {{"b", "x", "ask"}, true, "2"}, {{"z", "c", "d!"}, true, "5"}}));
    EXPECT_EQ(inner_dispatch.calls, (std::vector<std::string>{"x", "ask", "z"}));
}

// The outer run is parked at the inner gate "x!".
TEST_F(ChunkedTest, ClosingARunClosesTheNestedRunItDrains) {
    ChunkedExecutor inner_strategy{env.host};
    testing::ScriptedDispatch inner_dispatch;
    auto inner = inner_strategy.execute_sequence(block(R"({"x!": 1, "y": 2})"), inner_dispatch.fn(), core::Value(),
                                                 core::Value(), core::Value());
    EndLog log;
    inner->on_end(log.fn("inner"));
    dispatch.answer("nest", {core::Value(inner)});
    auto sequence = start(block(R"({"nest": 1, "after": 2})"));
    sequence->on_end(log.fn("outer"));
    ASSERT_TRUE(sequence->next().has_value());
    // The test drops its own handle; the outer run still holds the inner one.
    inner.reset();
    // Closing the outer run closes the inner run first, so "inner" is told before "outer".
    sequence->close();
    EXPECT_EQ(log.calls, (std::vector<std::string>{"inner: The run was closed before it finished",
                                                   "outer: The run was closed before it finished"}));
    // The inner "y" never runs.
    EXPECT_EQ(inner_dispatch.calls, (std::vector<std::string>{"x!"}));
}

// The block's "_data" mapping is resolved through the launcher and stored in the context on the
// first request.
TEST_F(ChunkedTest, BlockDataIsResolvedIntoTheContextBeforeTheFirstStep) {
    env.halcor.fake_launcher.answer = core::Value::dict({{"users", core::Value::list({"ann"})}});
    core::Value context = core::Value::dict({{"vHat", 1}});
    auto sequence = strategy.execute_sequence(block(R"({"_data": {"users": "users"}, "a": 1})"), nullptr, context,
                                              core::Value(), core::Value());
    // Creating the sequence does not call the launcher.
    EXPECT_TRUE(env.halcor.fake_launcher.calls.empty());  // nothing runs before the first request
    drain(*sequence);
    // One launcher call for the whole run.
    ASSERT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    // The resolved data is stored under "_resolved_data" in the caller's context object.
    EXPECT_EQ(core::repr(context.get("_resolved_data")), "{'users': ['ann']}");
    // "_data" is not dispatched as a step; only "a" is.
    ASSERT_EQ(env.walker.recording_dispatch.calls.size(), 1u);
    EXPECT_TRUE(env.walker.recording_dispatch.calls[0].context.same(context));
}

// hold() keeps a shared object alive exactly as long as the sequence.
TEST(ChunkedLifetime, SequenceHoldsWhatItIsGiven) {
    FakeEnvironment env;
    ChunkedExecutor strategy(env.host);
    testing::ScriptedDispatch dispatch;
    auto sequence =
        strategy.execute_sequence(block(R"({"a": 1})"), dispatch.fn(), core::Value(), core::Value(), core::Value());
    auto engine = std::make_shared<int>(7);
    std::weak_ptr<int> weak = engine;
    sequence->hold(engine);
    engine.reset();
    // The sequence's reference keeps it alive after the caller drops its own.
    EXPECT_FALSE(weak.expired());
    sequence.reset();
    EXPECT_TRUE(weak.expired());
}

// A sequence made by a strategy owned through shared_ptr keeps that strategy alive.
TEST(ChunkedLifetime, SequenceKeepsASharedStrategyAlive) {
    FakeEnvironment env;
    auto strategy = std::make_shared<ChunkedExecutor>(env.host);
    testing::ScriptedDispatch dispatch;
    auto sequence =
        strategy->execute_sequence(block(R"({"a": 1})"), dispatch.fn(), core::Value(), core::Value(), core::Value());
    std::weak_ptr<ChunkedExecutor> weak = strategy;
    strategy.reset();
    EXPECT_FALSE(weak.expired());
    // The run still works after the caller has released the strategy.
    EXPECT_TRUE(sequence->next().has_value());
    sequence.reset();
    // Dropping the sequence releases the strategy.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vwizard
