/*
 * Tests ConditionManager, which evaluates step conditions written in a small expression language
 * over a run's StepResults, bound to the name vHat. It also decides, through should_execute_step,
 * whether a step runs and which mapping is handed on. A fixture pairs a fake host's recording
 * logger with a shared StepResults, so each test fills results, evaluates conditions and compares
 * the exact debug and warning lines. A text condition that fails to parse or evaluate logs a
 * warning and counts as false, while a condition that is not text raises TypeError. Parsed
 * conditions are cached per manager in a bounded cache used from several threads, and a
 * condition's length and nesting depth are limited.
 */
#include "workflow/managers/step_conditions.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "support/recording_doubles.hpp"
#include "workflow/step_results.hpp"

namespace vwizard::step_conditions {
namespace {

using core::LogLevel;
using core::Value;
using step_results::StepResults;

// One condition, the text its value should log, and the truth it must yield.
struct ValueCase {
    std::string condition;
    std::string value_text;  // the text form written in the debug line
    bool holds;
};

class ConditionsTest : public ::testing::Test {
  protected:
    FakeWizardHost host;
    ConditionManager manager{host};
    // Shared with vhat, so results added after the fixture is built are seen by every later
    // evaluation.
    std::shared_ptr<StepResults> results = std::make_shared<StepResults>();
    // The value bound to vHat in conditions; it wraps the same StepResults the tests fill.
    Value vhat{results};

    core::RecordingLogger& log() { return host.recording_logger; }
    // Only the text of the lines at each level, in logging order; the level and warning helpers
    // filter the same recording.
    std::vector<std::string> debug() { return log().texts(LogLevel::Debug); }
    std::vector<std::string> warnings() { return log().texts(LogLevel::Warning); }

    // Each condition evaluates without a warning, to its truth, logging the text form of its value.
    void expect_values(const std::vector<ValueCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.condition);
            // Cleared for each case so that every case is checked against its own lines alone.
            log().clear();
            EXPECT_EQ(manager.evaluate_condition(c.condition, vhat), c.holds);
            // The value line has the fixed shape "[if] Condition '<text>' → <value>", with an
            // arrow character. The value is the result's text form, not its truth.
            EXPECT_EQ(debug(), std::vector<std::string>{"[if] Condition '" + c.condition + "' \u2192 " + c.value_text});
            EXPECT_TRUE(warnings().empty());
        }
    }

    // A run with results of every kind.
    void fill() {
        // Insertion order fixes the positions: step_a is index 0 and word is index -1, and the
        // grammar cases rely on both.
        results->add("step_a", "x");
        results->add("User_Type", "admin");
        results->add("count", 0);
        results->add("items", Value::list({1, "two"}));
        // A mapping with a text key and an integer key, so subscripts by either kind can be
        // checked, as well as by True, which equals 1.
        results->add("cfg", Value::dict({{"k", "v"}, {1, "one"}}));
        results->add("empty", "");
        // A step whose result is none still defines its name, which the name-as-value cases use.
        results->add("nothing", Value());
        // A non-ASCII result, so text subscripts can be shown to select characters rather than
        // bytes.
        results->add("word", "h\u00e9llo");
    }
};

// ---------------------------------------------------------------------------------------------
// The language: conditions that evaluate, with the text form of their value.

TEST_F(ConditionsTest, GrammarValuesAndTruth) {
    fill();
    // The container's own text form: its step count and its keys in insertion order.
    const std::string all =
        "StepResults(steps=8, keys=['step_a', 'User_Type', 'count', 'items', 'cfg', 'empty', "
        "'nothing', 'word'])";
    // A bare defined name evaluates to its own text, so User_Type gives "User_Type". True used as
    // a subscript selects index 1, giving admin. An and/or chain yields the deciding operand
    // rather than a boolean, so "vHat[count] or vHat[empty]" gives "" and is false.
    const std::vector<ValueCase> cases = {
        // comparisons and subscripts on the results container
        {"vHat[step_a] == 'x'", "True", true},
        {"vHat['step_a'] == \"x\"", "True", true},
        {"vHat[step_a] == 'X'", "False", false},
        {"vHat[step_a] != 'x'", "False", false},
        {"vHat[step_a]=='x'", "True", true},
        {"\t vHat[0] \t==\t'x' ", "True", true},
        {"vHat[0]", "x", true},
        {"vHat[-1]", "h\u00e9llo", true},
        {"vHat[True]", "admin", true},
        {"vHat", all, true},
        {"User_Type", "User_Type", true},
        {"vHat[User_Type]", "admin", true},
        // subscripts on mappings, sequences and text
        {"vHat[items]", "[1, 'two']", true},
        {"vHat[items][1] == 'two'", "True", true},
        {"vHat[items][-2] == 1", "True", true},
        {"vHat[cfg]", "{'k': 'v', 1: 'one'}", true},
        {"vHat[cfg]['k']", "v", true},
        {"vHat[cfg][1]", "one", true},
        {"vHat[cfg][True]", "one", true},
        {"vHat[word][1]", "\u00e9", true},
        {"vHat[word][-1]", "o", true},
        {"vHat[cfg][vHat[0] == 'x']", "one", true},
        // literals and equality across kinds
        {"None", "None", false},
        {"True", "True", true},
        {"False", "False", false},
        {"0", "0", false},
        {"-3 == -3", "True", true},
        {"-0", "0", false},
        {"-9223372036854775808", "-9223372036854775808", true},
        {"'it\\s'", "it\\s", true},
        {"\"it's\"", "it's", true},
        {"''", "", false},
        {"vHat[nothing] == None", "True", true},
        {"vHat[nothing]", "None", false},
        {"vHat[count] == False", "True", true},
        {"vHat[count] == 0", "True", true},
        {"vHat[items] == vHat[items]", "True", true},
        {"vHat[0] == 0", "False", false},
        {"vHat == vHat", "True", true},
        // and / or give an operand; not gives true or false
        {"vHat[step_a] and vHat[User_Type]", "admin", true},
        {"vHat[count] and vHat[User_Type]", "0", false},
        {"vHat[count] or vHat[empty]", "", false},
        {"vHat[count] or 'fallback'", "fallback", true},
        {"vHat[empty] or vHat[count] or vHat[items]", "[1, 'two']", true},
        {"not vHat[count]", "True", true},
        {"not vHat[step_a]", "False", false},
        {"not not vHat[items]", "True", true},
        {"vHat[step_a] == 'x' and not vHat[count]", "True", true},
        // short-circuit: the right side is never evaluated, so its undefined name does not matter
        {"vHat[count] and undefined_name", "0", false},
        {"vHat[step_a] or undefined_name", "x", true},
        {"vHat[count] and vHat[99]", "0", false},
        // precedence: not > and > or; comparison binds tighter than not
        {"True or False and False", "True", true},
        {"(True or False) and False", "False", false},
        {"not vHat[count] and vHat[empty]", "", false},
        {"not True == False", "True", true},
        {"not (True == False) == True", "True", true},
        {"False and False or 'b'", "b", true},
        {"((vHat[0]))", "x", true},
    };
    expect_values(cases);
}

// ---------------------------------------------------------------------------------------------
// Failures: every error of a text condition is a warning and false.

struct FailureCase {
    std::string condition;
    std::string message;  // what follows "': " in the warning
};

TEST_F(ConditionsTest, EvaluationFailuresWarnAndAreFalse) {
    fill();
    // Runtime errors keep Python's wording, such as "list index out of range" or "not
    // subscriptable". A missing mapping key is reported as just its repr, so 'zz' or the bare
    // number. Malformed text reports a one-based character position: the empty text reports
    // position 1, and "vHat[0" (six characters) reports 7, one past its end.
    const std::vector<FailureCase> cases = {
        // undefined names; no functions in scope
        {"undefined", "name 'undefined' is not defined"},
        {"vHat[StepName] == 'value'", "name 'StepName' is not defined"},
        {"len(vHat)", "invalid syntax at position 4"},
        // failures of the container's lookup
        {"vHat[99]", "list index out of range"},
        {"vHat['StepName'] == 'value'", "vHat key not found: StepName"},
        {"vHat[None]", "Invalid vHat key type: <class 'NoneType'>"},
        // subscripts on other values
        {"vHat[count][0]", "'int' object is not subscriptable"},
        {"vHat[nothing][0]", "'NoneType' object is not subscriptable"},
        {"True[0]", "'bool' object is not subscriptable"},
        {"vHat[items][5]", "list index out of range"},
        {"vHat[items][-3]", "list index out of range"},
        {"vHat[items]['a']", "list indices must be integers or slices, not str"},
        {"vHat[word][5]", "string index out of range"},
        {"vHat[word]['a']", "string indices must be integers, not 'str'"},
        {"vHat[cfg]['zz']", "'zz'"},
        {"vHat[cfg][vHat[items]]", "unhashable type: 'list'"},
        // malformed expressions
        {"", "empty condition at position 1"},
        {"   \t ", "empty condition at position 6"},
        {"a == b == c", "invalid syntax at position 8"},
        {"vHat[0] = 'x'", "invalid syntax at position 9"},
        {"vHat[0] ! 'x'", "invalid syntax at position 9"},
        {"'unterminated", "unterminated text literal at position 1"},
        {"vHat[0", "invalid syntax at position 7"},
        {"(vHat[0]", "invalid syntax at position 9"},
        {"vHat[0])", "invalid syntax at position 8"},
        {"vHat[]", "invalid syntax at position 6"},
        {"-vHat", "invalid syntax at position 2"},
        {"--1", "invalid syntax at position 2"},
        {"-True", "invalid syntax at position 2"},
        {"1 2", "invalid syntax at position 3"},
        {"and", "invalid syntax at position 1"},
        {"not", "unexpected end of condition at position 4"},
        {"vHat[0] and", "unexpected end of condition at position 12"},
        {"vHat.step_a", "invalid character at position 5"},
        {"vHat[0] < 1", "invalid character at position 9"},
        {"vHat[0] + 1", "invalid character at position 9"},
        {"1.5", "invalid character at position 2"},
        {"vHat[0]\n", "invalid character at position 8"},
        {"'a' in vHat", "invalid syntax at position 5"},
        // names of any script, but no other characters
        {"\u00e9t\u00e9", "name '\u00e9t\u00e9' is not defined"},
        {"vHat[0]\u00a0== 'x'", "invalid character at position 8"},
        {"vHat[\u00b2]", "invalid character at position 6"},
        {"vHat[\u0663]", "invalid character at position 6"},
        {"\xff", "invalid character at position 1"},
        {"a\xe9"
         "b",
         "invalid character at position 2"},
        // integers beyond 64 bits select no position and no character
        {"vHat[99999999999999999999]", "cannot fit 'int' into an index-sized integer"},
        {"vHat[items][-9223372036854775809]", "cannot fit 'int' into an index-sized integer"},
        {"vHat[word][18446744073709551616]", "cannot fit 'int' into an index-sized integer"},
        {"vHat[cfg][99999999999999999999]", "99999999999999999999"},
        {"99999999999999999999[0]", "'int' object is not subscriptable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        log().clear();
        EXPECT_FALSE(manager.evaluate_condition(c.condition, vhat));
        EXPECT_EQ(warnings(),
                  std::vector<std::string>{"[if] Failed to evaluate condition '" + c.condition + "': " + c.message});
        // A failing condition logs no value line at debug level.
        EXPECT_TRUE(debug().empty());
    }
}

// Step names may use letters and marks of any script along with underscores and digits. Each is
// read back both as a bare name and inside a subscript.
TEST_F(ConditionsTest, StepNamesOfAnyScript) {
    results->add("\u0438\u043c\u044f", "ru");  // имя
    results->add("\u0928\u093e\u092e", "hi");  // नाम: a letter, a spacing mark, a letter
    results->add("caf\u00e9_2", 2);
    results->add("\u540d\u524d", Value());  // 名前
    // The bare name is true text, so the and goes on to the none result, and the whole condition
    // is false.
    const std::vector<ValueCase> cases = {
        {"\u0438\u043c\u044f", "\u0438\u043c\u044f", true},
        {"vHat[\u0438\u043c\u044f] == 'ru'", "True", true},
        {"vHat[\u0928\u093e\u092e]", "hi", true},
        {"vHat[caf\u00e9_2] == 2", "True", true},
        {"\u540d\u524d and vHat[\u540d\u524d]", "None", false},
        {"not caf\u00e9_2", "False", false},
    };
    expect_values(cases);
}

// Integer literals are not limited to 64 bits: leading zeros are dropped and the sign is kept. A
// float result compares by exact value, so 1e20 equals its 21-digit literal, while the double
// nearest 1e300 differs from 1 followed by 300 zeros.
TEST_F(ConditionsTest, IntegersBeyondSixtyFourBitsCompareByValue) {
    results->add("n", 5);
    // Stored as doubles: 1e20 is exactly representable, while 1e300 is not, since 5 to the 300th
    // needs far more than 53 bits.
    results->add("big", 1e20);
    results->add("huge", 1e300);
    const std::vector<ValueCase> cases = {
        {"99999999999999999999", "99999999999999999999", true},
        {"-99999999999999999999", "-99999999999999999999", true},
        {"9223372036854775808", "9223372036854775808", true},
        {"-9223372036854775809", "-9223372036854775809", true},
        {"0000099999999999999999999", "99999999999999999999", true},
        {"-00009223372036854775808", "-9223372036854775808", true},
        {"vHat[n] != 99999999999999999999", "True", true},
        {"vHat[n] == 99999999999999999999", "False", false},
        {"99999999999999999999 == 0099999999999999999999", "True", true},
        {"99999999999999999999 == -99999999999999999999", "False", false},
        {"99999999999999999999 != 99999999999999999998", "True", true},
        {"vHat[big] == 100000000000000000000", "True", true},
        {"100000000000000000000 == vHat[big]", "True", true},
        {"vHat[big] == 100000000000000000001", "False", false},
        {"vHat[big] == -100000000000000000000", "False", false},
        {"vHat[huge] == 1" + std::string(300, '0'), "False", false},
        {"99999999999999999999 == True", "False", false},
        {"99999999999999999999 == '99999999999999999999'", "False", false},
        {"not 99999999999999999999", "False", false},
        {"vHat[n] and 18446744073709551616", "18446744073709551616", true},
    };
    expect_values(cases);
    // The exact decimal of the double nearest 1e300 is not 1 followed by 300 zeros, but its own digits.
    char exact[400];
    std::snprintf(exact, sizeof exact, "%.0f", 1e300);
    EXPECT_TRUE(manager.evaluate_condition(std::string("vHat[huge] == ") + exact, vhat));
}

// The left operand of a comparison is evaluated first, and its failure is the one reported even
// when the right side would fail too.
TEST_F(ConditionsTest, ComparisonsEvaluateLeftToRight) {
    fill();
    const std::vector<FailureCase> cases = {
        {"undefined_left == undefined_right", "name 'undefined_left' is not defined"},
        {"undefined_left != undefined_right", "name 'undefined_left' is not defined"},
        {"vHat[99] == vHat['missing']", "list index out of range"},
        {"vHat['missing'] != vHat[99]", "vHat key not found: missing"},
        {"vHat[step_a] == vHat[count][0]", "'int' object is not subscriptable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        log().clear();
        EXPECT_FALSE(manager.evaluate_condition(c.condition, vhat));
        EXPECT_EQ(warnings(),
                  std::vector<std::string>{"[if] Failed to evaluate condition '" + c.condition + "': " + c.message});
    }
}

// A host object whose text form fails.
class NoTextForm : public core::Object {
  public:
    std::string type_name() const override { return "NoTextForm"; }
    // Throws on every request for its text form, so any condition whose value holds this object
    // fails.
    std::string repr() const override { throw core::ValueError("no text form"); }
};

// Value lines appear only at debug level, yet a value without a text form still fails with a
// warning at every level. The text form is therefore taken even when the line is not logged,
// including for objects nested in containers.
TEST_F(ConditionsTest, DebugLineIsBuiltOnlyWhenDebugIsOnButAFailingTextFormAlwaysWarns) {
    fill();
    results->add("opaque", Value(std::make_shared<NoTextForm>()));
    // The opaque object sits in a mapping inside a list, so only taking the text form of the whole
    // value reaches it.
    results->add("wrapped", Value::list({1, Value::dict({{"o", results->at(Value("opaque"))}})}));
    // Of these three levels, only Debug lets the value lines through.
    const std::vector<LogLevel> levels = {LogLevel::Debug, LogLevel::Info, LogLevel::Warning};
    for (const LogLevel level : levels) {
        SCOPED_TRACE(static_cast<int>(level));
        log().set_level(level);
        log().clear();
        EXPECT_TRUE(manager.evaluate_condition("vHat[step_a] == 'x'", vhat));
        EXPECT_TRUE(manager.evaluate_condition("vHat[items]", vhat));
        EXPECT_TRUE(manager.evaluate_condition("vHat", vhat));
        const std::vector<std::string> expected_debug = {
            "[if] Condition 'vHat[step_a] == 'x'' \u2192 True",
            "[if] Condition 'vHat[items]' \u2192 [1, 'two']",
            "[if] Condition 'vHat' \u2192 " + results->text_form(),
        };
        EXPECT_EQ(debug(), level == LogLevel::Debug ? expected_debug : std::vector<std::string>{});
        // Whatever the level, a value without a text form is a failure, even inside a container.
        EXPECT_FALSE(manager.evaluate_condition("vHat[opaque]", vhat));
        EXPECT_FALSE(manager.evaluate_condition("vHat[wrapped]", vhat));
        EXPECT_EQ(warnings(), (std::vector<std::string>{
                                  "[if] Failed to evaluate condition 'vHat[opaque]': no text form",
                                  "[if] Failed to evaluate condition 'vHat[wrapped]': no text form",
                              }));
        // A skipped step logs its skip line at debug level only.
        log().clear();
        // vHat[count] is 0, so the step is skipped; at debug level this logs the value line and
        // the skip line, hence two lines.
        auto [run, cleaned] = manager.should_execute_step(Value::dict({{"if", "vHat[count]"}}), vhat);
        EXPECT_FALSE(run);
        EXPECT_EQ(debug().size(), level == LogLevel::Debug ? 2u : 0u);
    }
}

// A host object whose text form evaluates a condition itself, on the same manager and thread.
class EvaluatingTextForm : public core::Object {
  public:
    // `vhat` is only referred to: the results hold this object.
    EvaluatingTextForm(ConditionManager& manager, const Value& vhat) : manager_(manager), vhat_(vhat) {}
    std::string type_name() const override { return "EvaluatingTextForm"; }
    // Evaluating from inside a text form makes one condition run while another condition's value
    // line is still being built.
    std::string repr() const override {
        return manager_.evaluate_condition("vHat[step_a] == 'x'", vhat_) ? "inner holds" : "inner fails";
    }

  private:
    ConditionManager& manager_;
    const Value& vhat_;
};

// A condition evaluated from within another's text form keeps its own result and line. The inner
// line is logged first because the outer line waits for its value's text form.
TEST_F(ConditionsTest, AConditionEvaluatedWhileAnotherOneIsWrittenStandsAlone) {
    results->add("step_a", "x");
    results->add("probe", Value(std::make_shared<EvaluatingTextForm>(manager, vhat)));
    for (int round = 0; round < 2; ++round) {
        log().clear();
        EXPECT_TRUE(manager.evaluate_condition("vHat[probe]", vhat));
        EXPECT_EQ(debug(), (std::vector<std::string>{"[if] Condition 'vHat[step_a] == 'x'' \u2192 True",
                                                     "[if] Condition 'vHat[probe]' \u2192 inner holds"}));
    }
    // The outer and inner texts each take one cache entry, and the second round adds none.
    EXPECT_EQ(manager.cached_conditions(), 2u);
}

// A condition that is not text is refused with TypeError naming its Python-style type, before any
// evaluation or logging.
TEST_F(ConditionsTest, ConditionThatIsNotTextIsATypeError) {
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(), "NoneType"},
        {Value(true), "bool"},
        {Value(false), "bool"},
        {Value(1), "int"},
        {Value(1.5), "float"},
        {Value::list({"vHat"}), "list"},
        {Value::dict({{"if", "x"}}), "dict"},
    };
    for (const auto& [condition, type] : cases) {
        SCOPED_TRACE(type);
        try {
            manager.evaluate_condition(condition, vhat);
            ADD_FAILURE() << "no error";
        } catch (const core::TypeError& e) {
            EXPECT_EQ(e.message(), "condition must be str, not " + type);
        }
    }
    EXPECT_TRUE(log().records().empty());
}

// A container that is not StepResults does not raise. It is reported like any other evaluation
// failure, even for a condition that reads no results.
TEST_F(ConditionsTest, ResultsContainerThatIsNotStepResultsIsAnEvaluationFailure) {
    EXPECT_FALSE(manager.evaluate_condition("True", Value::dict()));
    EXPECT_EQ(warnings(), std::vector<std::string>{"[if] Failed to evaluate condition 'True': "
                                                   "vHat must be StepResults, not dict"});
}

// ---------------------------------------------------------------------------------------------
// Names, scope and the results container's truth.

TEST_F(ConditionsTest, EmptyRunHasNoResults) {
    // With no results, index 0 is out of range, and the empty container itself is false, as its
    // zero step count shows.
    EXPECT_FALSE(manager.evaluate_condition("vHat[0]", vhat));
    EXPECT_EQ(warnings(), std::vector<std::string>{"[if] Failed to evaluate condition 'vHat[0]': "
                                                   "list index out of range"});
    log().clear();
    EXPECT_FALSE(manager.evaluate_condition("vHat", vhat));
    EXPECT_EQ(debug(), std::vector<std::string>{"[if] Condition 'vHat' \u2192 StepResults(steps=0, keys=[])"});
    results->add("first", Value());
    EXPECT_TRUE(manager.evaluate_condition("vHat", vhat));
    // A step whose result is none still defines its name.
    EXPECT_TRUE(manager.evaluate_condition("first", vhat));
}

// Bare and quoted step names both fail until the step is recorded; afterwards both forms read the
// same result without warnings.
TEST_F(ConditionsTest, StepNamesBecomeDefinedOnceRecorded) {
    EXPECT_FALSE(manager.evaluate_condition("vHat[StepName] == 'value'", vhat));
    EXPECT_FALSE(manager.evaluate_condition("vHat['StepName'] == 'value'", vhat));
    EXPECT_EQ(warnings().size(), 2u);
    results->add("StepName", "value");
    log().clear();
    EXPECT_TRUE(manager.evaluate_condition("vHat[StepName] == 'value'", vhat));
    EXPECT_TRUE(manager.evaluate_condition("vHat['StepName'] == 'value'", vhat));
    EXPECT_TRUE(warnings().empty());
}

// A step named vHat shadows the container: the bare name is then the text "vHat", so vHat[0] is
// its first character.
TEST_F(ConditionsTest, StepKeyedVHatHidesTheContainer) {
    results->add("vHat", 0);
    log().clear();
    EXPECT_TRUE(manager.evaluate_condition("vHat", vhat));
    EXPECT_EQ(debug(), std::vector<std::string>{"[if] Condition 'vHat' \u2192 vHat"});
    EXPECT_FALSE(manager.evaluate_condition("vHat[0] == 0", vhat));  // 'v' == 0
}

// Equality respects kinds: the text "1" differs from the integer 1, but the integer 1 equals True.
TEST_F(ConditionsTest, EqualityFollowsValueKinds) {
    results->add("a", "1");
    EXPECT_FALSE(manager.evaluate_condition("vHat[0] == 1", vhat));
    EXPECT_TRUE(warnings().empty());

    auto other = std::make_shared<StepResults>();
    other->add("a", 1);
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] == True", Value(other)));
}

TEST_F(ConditionsTest, AndShowsTheSecondResultInTheValueLine) {
    results->add("a", "yes");
    results->add("b", Value::list({"p", 2}));
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] and vHat[1]", vhat));
    EXPECT_EQ(debug(), std::vector<std::string>{"[if] Condition 'vHat[0] and vHat[1]' \u2192 ['p', 2]"});
}

// Evaluation only reads the results. The text form and a deep copy of the internal list match
// before and after, even when a condition fails.
TEST_F(ConditionsTest, EvaluationNeverChangesTheResults) {
    fill();
    const std::string before = results->text_form();
    const Value list_before = core::deep_copy(results->_list());
    manager.evaluate_condition("vHat[items][0] == 1 and vHat[cfg]['k']", vhat);
    manager.evaluate_condition("vHat[missing]", vhat);
    EXPECT_EQ(results->text_form(), before);
    EXPECT_TRUE(core::equals(results->_list(), list_before));
}

// A StepResults passed directly rather than wrapped in Value behaves the same for evaluation and
// for should_execute_step.
TEST_F(ConditionsTest, ContainerHeldDirectly) {
    StepResults own;
    EXPECT_FALSE(manager.evaluate_condition("vHat", own));
    own.add("s", "ok");
    EXPECT_TRUE(manager.evaluate_condition("vHat[s] == 'ok'", own));
    EXPECT_EQ(debug().back(), "[if] Condition 'vHat[s] == 'ok'' \u2192 True");
    auto [run, cleaned] = manager.should_execute_step(Value::dict({{"if", "vHat"}, {"a", 1}}), own);
    EXPECT_TRUE(run);
    EXPECT_EQ(core::repr(cleaned), "{'a': 1}");
    EXPECT_EQ(debug().back(), "[if] Condition 'vHat' \u2192 StepResults(steps=1, keys=['s'])");
}

// ---------------------------------------------------------------------------------------------
// Limits and the cache.

TEST_F(ConditionsTest, LengthLimit) {
    // With its quotes, the text is exactly MAX_CONDITION_LENGTH characters long, which is still
    // allowed.
    const std::string ok = "'" + std::string(MAX_CONDITION_LENGTH - 2, 'x') + "'";
    EXPECT_TRUE(manager.evaluate_condition(ok, vhat));

    // Each é takes two bytes in UTF-8, so this text is nearly twice the limit in bytes but exactly
    // at it in characters.
    std::string wide = "'";
    for (std::size_t i = 0; i < MAX_CONDITION_LENGTH - 2; ++i) wide += "\u00e9";
    wide += "'";
    EXPECT_TRUE(manager.evaluate_condition(wide, vhat));  // counted in characters, not bytes
    EXPECT_TRUE(warnings().empty());

    // One character past the limit is refused with a warning naming 10000.
    const std::string too_long = ok + " ";
    EXPECT_FALSE(manager.evaluate_condition(too_long, vhat));
    EXPECT_EQ(warnings(), std::vector<std::string>{"[if] Failed to evaluate condition '" + too_long +
                                                   "': condition is longer than 10000 characters"});
}

// Sixty comparisons joined by or, matched only by the last, show that a long flat chain evaluates
// without hitting the depth limit.
TEST_F(ConditionsTest, LongAlternativesHold) {
    results->add("role", "role_59");
    std::string condition = "vHat[role] == 'role_0'";
    for (int i = 1; i < 60; ++i) condition += " or vHat[role] == 'role_" + std::to_string(i) + "'";
    ASSERT_GT(condition.size(), 1500u);
    EXPECT_TRUE(manager.evaluate_condition(condition, vhat));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ConditionsTest, DepthLimit) {
    results->add("z", 0);  // vHat[0] is 0, so vHat[vHat[0]] is 0 again
    // Wraps inner in n copies of open and close, so nested(2, "(", "True", ")") gives "((True))".
    auto nested = [](std::size_t n, const std::string& open, const std::string& inner, const std::string& close) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += open;
        s += inner;
        for (std::size_t i = 0; i < n; ++i) s += close;
        return s;
    };
    const std::string too_deep = "condition is nested deeper than 64 levels";
    const std::string too_long = "condition is longer than 10000 characters";
    struct Case {
        std::string condition;
        bool holds;
        std::string failure;  // empty: evaluates without a warning
    };
    // d-1 parentheses or vHat subscripts pass and d fails. For not, d-2 passes with True, and d-1
    // still parses (an odd count negates True to false, with no warning), while d fails. 6000
    // pairs make 12004 characters, so the length message wins over depth.
    const std::size_t d = MAX_CONDITION_DEPTH;
    const std::vector<Case> cases = {
        {nested(d - 1, "(", "True", ")"), true, ""},      {nested(d, "(", "True", ")"), false, too_deep},
        {nested(d - 2, "not ", "True", ""), true, ""},    {nested(d - 1, "not ", "True", ""), false, ""},
        {nested(d, "not ", "True", ""), false, too_deep}, {nested(d - 1, "vHat[", "0", "]"), false, ""},
        {nested(d, "vHat[", "0", "]"), false, too_deep},  {nested(400, "(", "True", ")"), false, too_deep},
        {nested(600, "(", "True", ")"), false, too_deep}, {nested(6000, "(", "True", ")"), false, too_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition.substr(0, 40));
        log().clear();
        EXPECT_EQ(manager.evaluate_condition(c.condition, vhat), c.holds);
        if (c.failure.empty()) {
            EXPECT_TRUE(warnings().empty());
        } else {
            EXPECT_EQ(warnings(), std::vector<std::string>{"[if] Failed to evaluate condition '" + c.condition +
                                                           "': " + c.failure});
        }
    }
}

// The cache stores parsed trees, not values, so a result recorded after the first evaluation is
// seen by the next one.
TEST_F(ConditionsTest, CacheKeepsTreesNotValues) {
    EXPECT_FALSE(manager.evaluate_condition("vHat[0] == 'x'", vhat));  // error: no result yet
    results->add("a", "x");
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] == 'x'", vhat));
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] == 'x'", vhat));
    // Three evaluations of one text, the first of which failed at evaluation rather than parsing,
    // leave a single entry.
    EXPECT_EQ(manager.cached_conditions(), 1u);
    // Malformed conditions are not kept.
    manager.evaluate_condition("vHat[0] ==", vhat);
    EXPECT_EQ(manager.cached_conditions(), 1u);
    // The same tree serves another run's results.
    auto other = std::make_shared<StepResults>();
    other->add("a", "y");
    EXPECT_FALSE(manager.evaluate_condition("vHat[0] == 'x'", Value(other)));
}

TEST_F(ConditionsTest, CacheIsBounded) {
    results->add("a", 1);
    // The result at index 0 is 1, so each of these distinct texts holds.
    for (int i = 0; i < 300; ++i) {
        EXPECT_TRUE(manager.evaluate_condition("vHat[0] != " + std::to_string(i + 2), vhat));
    }
    // Three hundred distinct texts overflow the cache, which stays at CONDITION_CACHE_SIZE
    // entries.
    EXPECT_EQ(manager.cached_conditions(), CONDITION_CACHE_SIZE);
    // Evicted and cached conditions still evaluate the same.
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] != 2", vhat));
    EXPECT_TRUE(manager.evaluate_condition("vHat[0] != 301", vhat));
    EXPECT_EQ(manager.cached_conditions(), CONDITION_CACHE_SIZE);
}

// Two managers on one host keep separate caches; each counts only the texts it evaluated itself.
TEST_F(ConditionsTest, EachManagerKeepsItsOwnCache) {
    results->add("a", "x");
    ConditionManager other{host};
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(manager.evaluate_condition("vHat[a] == 'x'", vhat));
        EXPECT_TRUE(other.evaluate_condition("vHat[a] == 'x'", vhat));
        EXPECT_FALSE(other.evaluate_condition("vHat[a] != 'x'", vhat));
    }
    EXPECT_EQ(manager.cached_conditions(), 1u);
    EXPECT_EQ(other.cached_conditions(), 2u);
    // A manager made after another one is gone starts empty, wherever it lives.
    {
        ConditionManager short_lived{host};
        EXPECT_TRUE(short_lived.evaluate_condition("vHat[0]", vhat));
    }
    ConditionManager later{host};
    EXPECT_TRUE(later.evaluate_condition("vHat[0]", vhat));
    EXPECT_EQ(later.cached_conditions(), 1u);
}

// Four threads evaluate 200 conditions each, on their own results, through one manager. Even i
// compare with t itself and hold; odd i compare with a number unique to that thread and fail, so
// each thread counts exactly 100.
TEST_F(ConditionsTest, ManyThreadsShareOneManager) {
    std::vector<std::thread> threads;
    std::vector<int> holds(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &holds] {
            auto own = std::make_shared<StepResults>();
            own->add("step", t);
            const Value scope(own);
            for (int i = 0; i < 200; ++i) {
                // Half the texts are shared between threads, half are their own.
                const std::string text = "vHat[step] == " + std::to_string(i % 2 == 0 ? t : 1000 + t * 200 + i);
                holds[static_cast<std::size_t>(t)] += manager.evaluate_condition(text, scope) ? 1 : 0;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int h : holds) EXPECT_EQ(h, 100);
    // Concurrent inserts never grow the cache past its bound.
    EXPECT_LE(manager.cached_conditions(), CONDITION_CACHE_SIZE);
}

// ---------------------------------------------------------------------------------------------
// The manager's construction, has_condition and should_execute_step.

TEST(ConditionManagerConstruction, HostWithoutLoggerIsRefused) {
    FakeWizardHost host;
    host.logger_ptr = nullptr;
    // A manager cannot be built on a host without a logger; construction raises AttributeError.
    EXPECT_THROW(ConditionManager{host}, core::AttributeError);
}

// Only mappings can carry a condition. Any other value runs as is, the very object is returned,
// and nothing is logged.
TEST_F(ConditionsTest, ValuesThatAreNotMappingsCarryNoCondition) {
    const std::vector<Value> values = {Value("text"), Value::list({"if"}), Value(), Value(3), Value(true)};
    for (const auto& v : values) {
        SCOPED_TRACE(core::repr(v));
        auto [run, cleaned] = manager.should_execute_step(v, vhat);
        EXPECT_TRUE(run);
        EXPECT_TRUE(cleaned.same(v));
        EXPECT_FALSE(manager.has_condition(v));
    }
    EXPECT_TRUE(log().records().empty());
}

// An "if" counts at the top level or directly inside a vDisplay mapping, whatever its value, none
// included. An "if" inside any other nested mapping, or a vDisplay that is text, does not count.
TEST_F(ConditionsTest, HasConditionAtEitherLevel) {
    struct Case {
        Value step;
        bool expected;
    };
    const std::vector<Case> cases = {
        {Value::dict({{"if", "x"}}), true},
        {Value::dict({{"if", Value()}}), true},
        {Value::dict({{"if", true}}), true},
        {Value::dict({{"vDisplay", Value::dict({{"event", "text"}, {"if", "x"}})}}), true},
        {Value::dict({{"vDisplay", Value::dict({{"event", "text"}})}}), false},
        {Value::dict({{"vDisplay", "if"}}), false},
        {Value::dict({{"a", Value::dict({{"if", "x"}})}}), false},
        {Value::dict(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::repr(c.step));
        EXPECT_EQ(manager.has_condition(c.step), c.expected);
    }
}

// With no condition at either level, the step itself is returned rather than a copy, and nothing
// is logged.
TEST_F(ConditionsTest, NoConditionGivesTheSameMapping) {
    const Value wrapper = Value::dict({{"event", "text"}});
    const Value step = Value::dict({{"a", 1}, {"vDisplay", wrapper}});
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_TRUE(run);
    EXPECT_TRUE(cleaned.same(step));
    EXPECT_TRUE(log().records().empty());
}

// A holding top-level "if" is dropped from a shallow copy: the other entries keep their order, a
// non-text key survives, and nested values stay the same objects.
TEST_F(ConditionsTest, TopLevelConditionThatHoldsIsRemovedFromANewMapping) {
    results->add("s", "ok");
    const Value nested = Value::list({1});
    Value step = Value::dict({{"a", 1}, {"if", "vHat[s] == 'ok'"}, {5, nested}, {"b", "two"}});
    const std::string before = core::repr(step);
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_TRUE(run);
    EXPECT_FALSE(cleaned.same(step));
    EXPECT_EQ(core::repr(cleaned), "{'a': 1, 5: [1], 'b': 'two'}");
    EXPECT_TRUE(cleaned.get(5).same(nested));
    EXPECT_EQ(core::repr(step), before);  // the caller's mapping keeps its "if"
}

TEST_F(ConditionsTest, TopLevelConditionThatFailsSkipsBeforeTheDisplayLevel) {
    results->add("s", "ok");
    // The display-level "if" is not text: evaluating it would raise.
    const Value step = Value::dict({{"if", "vHat[s] == 'no'"}, {"vDisplay", Value::dict({{"if", true}})}});
    // The top level is evaluated first; when it is false the display level is never reached, so no
    // TypeError arises, and the skip line names the top condition.
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_FALSE(run);
    EXPECT_TRUE(cleaned.is_none());
    EXPECT_EQ(debug(), (std::vector<std::string>{
                           "[if] Condition 'vHat[s] == 'no'' \u2192 False",
                           "[Condition] Skipping step - condition 'vHat[s] == 'no'' is false",
                       }));
    EXPECT_TRUE(warnings().empty());
}

// A holding display-level "if" is dropped from a new wrapper inside a new step. Entries left
// untouched are shared with the caller's mapping.
TEST_F(ConditionsTest, DisplayLevelConditionThatHoldsMakesNewMappingAndWrapper) {
    results->add("s", "ok");
    const Value content = Value::list({"x"});
    const Value wrapper = Value::dict({{"event", "text"}, {"if", "vHat[s]"}, {"content", content}});
    const Value other = Value::dict({{"k", 1}});
    const Value step = Value::dict({{"a", other}, {"vDisplay", wrapper}, {"b", 2}});
    const std::string step_before = core::repr(step);

    for (int call = 0; call < 2; ++call) {
        auto [run, cleaned] = manager.should_execute_step(step, vhat);
        EXPECT_TRUE(run);
        EXPECT_FALSE(cleaned.same(step));
        EXPECT_EQ(core::repr(cleaned), "{'a': {'k': 1}, 'vDisplay': {'event': 'text', 'content': ['x']}, 'b': 2}");
        EXPECT_FALSE(cleaned.get("vDisplay").same(wrapper));
        EXPECT_TRUE(cleaned.get("a").same(other));
        EXPECT_TRUE(cleaned.get("vDisplay").get("content").same(content));
    }
    // The caller's mapping and wrapper are unchanged, so the second call evaluated again.
    EXPECT_EQ(core::repr(step), step_before);
    EXPECT_TRUE(step.get("vDisplay").same(wrapper));
    EXPECT_EQ(debug().size(), 2u);
}

// The top "if" leaves the step and the display "if" leaves the wrapper, and both value lines are
// logged, top first. The bare name s evaluates to its own text, which is true.
TEST_F(ConditionsTest, BothLevelsHold) {
    results->add("s", "ok");
    const Value step =
        Value::dict({{"if", "vHat[s]"}, {"vDisplay", Value::dict({{"if", "s"}, {"event", "text"}})}, {"z", 0}});
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_TRUE(run);
    EXPECT_EQ(core::repr(cleaned), "{'vDisplay': {'event': 'text'}, 'z': 0}");
    EXPECT_EQ(debug(), (std::vector<std::string>{"[if] Condition 'vHat[s]' \u2192 ok", "[if] Condition 's' \u2192 s"}));
}

// When the display level fails after the top level holds, the skip line calls it a shorthand
// condition.
TEST_F(ConditionsTest, TopHoldsDisplayFails) {
    results->add("s", "ok");
    const Value step =
        Value::dict({{"if", "vHat[s]"}, {"vDisplay", Value::dict({{"event", "text"}, {"if", "not vHat[s]"}})}});
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_FALSE(run);
    EXPECT_TRUE(cleaned.is_none());
    EXPECT_EQ(debug(), (std::vector<std::string>{
                           "[if] Condition 'vHat[s]' \u2192 ok",
                           "[if] Condition 'not vHat[s]' \u2192 False",
                           "[Condition] Skipping step - shorthand condition 'not vHat[s]' is false",
                       }));
}

// A text vDisplay is not searched, even when its text is "if".
TEST_F(ConditionsTest, DisplayWrapperThatIsTextCarriesNoCondition) {
    const Value step = Value::dict({{"vDisplay", "if"}, {"a", 1}});
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_TRUE(run);
    EXPECT_TRUE(cleaned.same(step));
    EXPECT_FALSE(manager.has_condition(step));
}

// An evaluation failure counts as false, so the step is skipped with both the warning and the skip
// line.
TEST_F(ConditionsTest, FailingEvaluationSkipsTheStep) {
    const Value step = Value::dict({{"if", "vHat[missing_step]"}});
    auto [run, cleaned] = manager.should_execute_step(step, vhat);
    EXPECT_FALSE(run);
    EXPECT_TRUE(cleaned.is_none());
    EXPECT_EQ(warnings(), std::vector<std::string>{"[if] Failed to evaluate condition 'vHat[missing_step]': "
                                                   "name 'missing_step' is not defined"});
    EXPECT_EQ(debug(), std::vector<std::string>{"[Condition] Skipping step - condition 'vHat[missing_step]' is false"});
}

// A condition that is not text, at either level, is still found by has_condition, but
// should_execute_step raises instead of skipping. In the last case the top condition holds before
// the display condition is reached.
TEST_F(ConditionsTest, NonTextConditionReachesTheCaller) {
    results->add("s", "ok");
    const std::vector<Value> steps = {
        Value::dict({{"if", true}}),
        Value::dict({{"if", false}, {"a", 1}}),
        Value::dict({{"vDisplay", Value::dict({{"if", 1}})}}),
        Value::dict({{"if", "vHat[s]"}, {"vDisplay", Value::dict({{"if", Value()}})}}),
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(core::repr(step));
        EXPECT_TRUE(manager.has_condition(step));
        EXPECT_THROW(manager.should_execute_step(step, vhat), core::TypeError);
    }
}

}  // namespace
}  // namespace vwizard::step_conditions
