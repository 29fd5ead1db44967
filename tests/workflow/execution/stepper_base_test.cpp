// The strategy base (block extraction, dispatch-error handling, argument checks) and the block
// access gates of both strategies.

#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "workflow/execution/stepper_base.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace vwizard {
namespace {

using core::LogLevel;
using testing::block;

// Concrete strategies are tested through SequentialExecutor and ChunkedExecutor, since the base
// cannot be constructed.
static_assert(std::is_abstract_v<ExecutionStrategy>, "execute has no behaviour of its own");

// Each test gets a fresh environment and a sequential strategy bound to its host, so the logger
// and display records start empty.
class StepperBaseTest : public ::testing::Test {
  protected:
    FakeEnvironment env;
    SequentialExecutor strategy{env.host};
};

TEST(StepperBaseConstruction, HostWithoutLoggerIsRefused) {
    FakeWizardHost host;
    host.logger_ptr = nullptr;
    // The logger is checked when the strategy is built, so a host without one fails here rather
    // than at the first step.
    EXPECT_THROW(ChunkedExecutor{host}, core::AttributeError);
}

// --- Block extraction --------------------------------------------------------------------------

TEST_F(StepperBaseTest, ExtractWithoutNameAnswersTheWholeMappingSilently) {
    core::Value items = block(R"({"main": {"a": 1}, "other": {"b": 2}})");
    // A none name and an empty name both mean no name: the very same mapping object comes back,
    // not a copy, and nothing is logged.
    for (const core::Value& name : {core::Value(), core::Value("")}) {
        EXPECT_TRUE(strategy._extract_block(items, name).same(items));
    }
    EXPECT_TRUE(env.logger().texts().empty());
}

TEST_F(StepperBaseTest, ExtractNamedBlockLogsOneDebugLine) {
    core::Value items = block(R"({"main": {"a": 1}, "other": {"b": 2}})");
    // A found name yields the nested value itself plus a single Debug line naming the block.
    core::Value main = strategy._extract_block(items, "main");
    EXPECT_TRUE(main.same(items.get("main")));
    EXPECT_EQ(env.logger().texts(), std::vector<std::string>{"[vWizard] Extracting block: main"});
    EXPECT_EQ(env.logger().records()[0].level, LogLevel::Debug);
}

TEST_F(StepperBaseTest, ExtractMissingNameWarnsAndAnswersTheWholeMapping) {
    core::Value items = block(R"({"other": {"b": 2}})");
    // An unknown name is not an error: the whole mapping is processed and a Warning says so.
    EXPECT_TRUE(strategy._extract_block(items, "main").same(items));
    EXPECT_EQ(env.logger().texts(LogLevel::Warning),
              std::vector<std::string>{"[vWizard] Block 'main' not found, processing all keys"});
}

TEST_F(StepperBaseTest, ExtractNameHoldingNoneAnswersNone) {
    // An entry holding null answers none here, whereas a list in the same place is a TypeError.
    EXPECT_TRUE(strategy._extract_block(block(R"({"main": null})"), "main").is_none());
}

TEST_F(StepperBaseTest, ExtractRefusesWrongKinds) {
    // In turn: the named entry is a list, the items are a list, and the name is the integer 3.
    // Each is a TypeError.
    EXPECT_THROW(strategy._extract_block(block(R"({"main": [1]})"), "main"), core::TypeError);
    EXPECT_THROW(strategy._extract_block(block("[1]"), core::Value()), core::TypeError);
    EXPECT_THROW(strategy._extract_block(block("{}"), 3), core::TypeError);
}

// --- Dispatch errors ---------------------------------------------------------------------------

std::exception_ptr timeout_error() { return std::make_exception_ptr(core::TimeoutError("timeout")); }

// Without on_error the strategy logs one Error record with a trace, declares the failing key in
// ERROR colour at indent 1 in full style, and answers none. The second case shows that other
// callbacks, such as on_back alone, do not change this.
TEST_F(StepperBaseTest, DispatchErrorWithoutOnErrorLogsDeclaresAndAnswersNone) {
    NavigationCallbacks only_back;
    only_back.on_back = [](const core::Value&) { return core::Value(); };
    for (const NavigationCallbacks& callbacks : {NavigationCallbacks{}, only_back}) {
        // Both records are cleared per case so each case counts exactly one log line and one
        // declare.
        env.logger().clear();
        env.display().clear();
        EXPECT_TRUE(strategy._handle_dispatch_error(timeout_error(), "save", callbacks).is_none());
        auto records = env.logger().records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Error);
        EXPECT_EQ(records[0].text, "Error for key 'save': timeout");
        EXPECT_TRUE(records[0].has_trace);
        ASSERT_EQ(env.display().declares.size(), 1u);
        const DeclareCall& d = env.display().declares[0];
        EXPECT_EQ(d.text, "Dispatch error for: save");
        EXPECT_EQ(d.color, "ERROR");
        EXPECT_EQ(d.indent, 1);
        EXPECT_EQ(d.style, "full");
    }
}

// Whatever on_error answers, text or none, is passed back unchanged. The callback receives the
// failure as an ErrorValue carrying the thrown exception's kind and message, together with the
// step key.
TEST_F(StepperBaseTest, DispatchErrorAnswersWhatOnErrorAnswers) {
    struct Case {
        core::Value answer;
    };
    for (const Case& c : {Case{"stop"}, Case{core::Value()}}) {
        core::Value seen;
        std::string seen_key;
        NavigationCallbacks callbacks;
        callbacks.on_error = [&](const core::Value& error, const std::string& key) {
            seen = error;
            seen_key = key;
            return c.answer;
        };
        core::Value answer = strategy._handle_dispatch_error(timeout_error(), "save", callbacks);
        EXPECT_TRUE(core::equals(answer, c.answer));
        // object_as gives null when the value is not an ErrorValue, and ASSERT then stops the
        // case.
        auto error = seen.object_as<core::ErrorValue>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), "TimeoutError");
        EXPECT_EQ(error->message(), "timeout");
        EXPECT_EQ(seen_key, "save");
    }
}

TEST_F(StepperBaseTest, DispatchErrorWithoutDisplayStillLogsAndAsks) {
    env.host.display_ptr = nullptr;
    // This executor is built after the display pointer is cleared, unlike the fixture's strategy.
    SequentialExecutor bare{env.host};
    bool asked = false;
    NavigationCallbacks callbacks;
    callbacks.on_error = [&](const core::Value&, const std::string&) {
        asked = true;
        return core::Value("exit");
    };
    EXPECT_TRUE(core::equals(bare._handle_dispatch_error(timeout_error(), "save", callbacks), core::Value("exit")));
    EXPECT_TRUE(asked);
    // Without a display the error is still logged and on_error still asked, but nothing is
    // declared.
    EXPECT_EQ(env.logger().texts(LogLevel::Error).size(), 1u);
    EXPECT_TRUE(env.display().declares.empty());
}

// --- Block access gates ------------------------------------------------------------------------

core::Value guarded_block(const core::Value& rbac) {
    core::Value b = block(R"({"a": 1})");
    // Access metadata sits under "vRBAC" inside the block, next to its one step.
    b.set("vRBAC", rbac);
    return b;
}

TEST_F(StepperBaseTest, BlockWithoutAccessMetadataPassesBothGates) {
    ChunkedExecutor chunked{env.host};
    // A block with no "vRBAC" entry passes both gates: each answers none and prints nothing.
    EXPECT_TRUE(strategy._check_block_rbac(block(R"({"a": 1})")).is_none());
    EXPECT_TRUE(chunked._check_block_rbac(block(R"({"a": 1})")).is_none());
    EXPECT_TRUE(env.display().texts.empty());
}

// The sequential gate always answers "vBack" on denial and logs one Warning. It prompts with
// "Press Enter to continue..." only when a display exists and the session mode is not "vPalvar";
// the mode "Kivel" and a missing mode both prompt.
TEST_F(StepperBaseTest, TerminalGatePromptsOnlyOutsideTheBridgeModeAndWithADisplay) {
    struct Case {
        const char* name;
        core::Value mode;  // none: no "vMode" entry
        bool with_display;
        bool prompt;
    };
    const Case cases[] = {
        {"no mode", core::Value(), true, true},
        {"terminal mode", "Kivel", true, true},
        {"bridge mode", "vPalvar", true, false},
        {"no display", core::Value(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment e;
        // The mode is read from the framework session's "vMode" entry; the none case leaves that
        // entry absent.
        if (!c.mode.is_none()) e.halcor.session_value.set("vMode", c.mode);
        if (!c.with_display) e.host.display_ptr = nullptr;
        SequentialExecutor gate{e.host};
        core::Value answer = gate._check_block_rbac(guarded_block(testing::needs_auth()));
        EXPECT_TRUE(core::equals(answer, core::Value("vBack")));
        EXPECT_EQ(testing::lines_starting(e.logger(), LogLevel::Warning, "[vWizard]"),
                  std::vector<std::string>{"[vWizard] Block-level RBAC denied access"});
        const auto& texts = e.display().texts;
        if (c.prompt) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].text, "Press Enter to continue...");
            EXPECT_EQ(texts[0].indent, 1);
            EXPECT_TRUE(texts[0].break_after);
        } else {
            EXPECT_TRUE(texts.empty());
        }
    }
}

TEST_F(StepperBaseTest, BridgeGateNeverPrompts) {
    // The chunked gate denies just as the sequential one does: same answer, same Warning, but
    // never a prompt.
    ChunkedExecutor chunked{env.host};
    EXPECT_TRUE(core::equals(chunked._check_block_rbac(guarded_block(testing::needs_auth())), core::Value("vBack")));
    EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Warning, "[vWizard]"),
              std::vector<std::string>{"[vWizard] Block-level RBAC denied access"});
    EXPECT_TRUE(env.display().texts.empty());
}

// With a logged-in user, a guests-only block sends both gates back with "vBack", logs the redirect
// at Info rather than Warning, and prompts in neither.
TEST_F(StepperBaseTest, GuestOnlyBlockWithLoggedInUserGoesBackInBothGates) {
    env.auth().authenticated = true;
    ChunkedExecutor chunked{env.host};
    for (ExecutionStrategy* s : std::initializer_list<ExecutionStrategy*>{&strategy, &chunked}) {
        env.logger().clear();
        // Each gate is called through its own concrete type.
        core::Value answer = s == &strategy ? strategy._check_block_rbac(guarded_block(testing::guests_only()))
                                            : chunked._check_block_rbac(guarded_block(testing::guests_only()));
        EXPECT_TRUE(core::equals(answer, core::Value("vBack")));
        EXPECT_EQ(testing::lines_starting(env.logger(), LogLevel::Info, "[vWizard]"),
                  std::vector<std::string>{"[vWizard] Block-level vGuest redirect (user authenticated)"});
        EXPECT_TRUE(testing::lines_starting(env.logger(), LogLevel::Warning, "[vWizard]").empty());
    }
    EXPECT_TRUE(env.display().texts.empty());
}

TEST_F(StepperBaseTest, GatesRefuseABlockThatIsNotAMapping) {
    ChunkedExecutor chunked{env.host};
    // Both gates reject a block that is not a mapping, whether none or a list, with a TypeError.
    EXPECT_THROW(strategy._check_block_rbac(core::Value()), core::TypeError);
    EXPECT_THROW(chunked._check_block_rbac(core::Value::list()), core::TypeError);
}

// --- Argument checks of execute ----------------------------------------------------------------

TEST_F(StepperBaseTest, ExecuteRefusesArgumentsOfTheWrongKindBeforeAnythingRuns) {
    // Each case names the argument that must open the TypeError message; in the last case several
    // arguments are wrong and only the first, context, is named.
    struct Case {
        const char* argument;
        core::Value items, context, start_key, block_name;
    };
    const core::Value ok = block(R"({"a": 1})");
    const Case cases[] = {
        {"items_dict", core::Value::list(), core::Value(), core::Value(), core::Value()},
        {"items_dict", core::Value(), core::Value(), core::Value(), core::Value()},
        {"context", ok, "ctx", core::Value(), core::Value()},
        {"start_key", ok, core::Value(), 3, core::Value()},
        {"block_name", ok, core::Value(), core::Value(), core::Value::list()},
        // The first offending argument is named.
        {"context", ok, 1.5, 3, 4},
    };
    ChunkedExecutor chunked{env.host};
    testing::ScriptedDispatch dispatch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        for (ExecutionStrategy* s : std::initializer_list<ExecutionStrategy*>{&strategy, &chunked}) {
            try {
                // Both strategies are run; reaching the next line means no TypeError was thrown.
                s->execute(c.items, dispatch.fn(), {}, c.context, c.start_key, core::Value(), c.block_name);
                ADD_FAILURE() << "no type error";
            } catch (const core::TypeError& e) {
                // rfind at position 0 tests that the message starts with the argument's name.
                EXPECT_EQ(std::string(e.message()).rfind(c.argument, 0), 0u) << e.message();
            }
        }
    }
    // The checks come before any work: across every case and both strategies no step is dispatched
    // and nothing is logged.
    EXPECT_TRUE(dispatch.calls.empty());
    EXPECT_TRUE(env.logger().texts().empty());
}

}  // namespace
}  // namespace vwizard
