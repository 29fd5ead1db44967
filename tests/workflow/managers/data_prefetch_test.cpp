/*
 * Tests DataResolver, which looks for a "_data" entry in a step block and hands it, with the
 * caller's context, to a launcher reached through the framework's dispatch, or through the walker
 * when the host has no framework. The launcher's mapping answer is merged into the context under
 * "_resolved_data". Each test builds a FakeEnvironment whose fake launchers record every call and
 * return a scripted answer or throw, and whose recording logger lets the test compare exact log
 * lines. Blocks without "_data" reach no launcher and log nothing. Each failure in the resolving
 * cases below is logged as an error and the context still comes back, while arguments of the wrong
 * kind raise TypeError before anything is logged or called.
 */
#include "workflow/managers/data_prefetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "support/recording_doubles.hpp"

namespace vwizard {
namespace {

using core::LogLevel;
using core::Value;

// Logged first whenever a block has "_data", including the cases where resolving later fails or
// yields nothing.
const LogLine DETECTED{LogLevel::Info, "[vWizard] Detected _data block, resolving queries before loop execution"};
// Logged instead of the count line when the answer is an empty mapping, null or false; the context
// then gets no "_resolved_data" entry.
const LogLine NOTHING{LogLevel::Warning, "[vWizard] _data block present but no data resolved"};

// The count is the number of entries in the launcher's answer, so an answer of two keys gives
// "Resolved 2 data queries, context enriched".
LogLine resolved(int count) {
    return {LogLevel::Info, "[vWizard] Resolved " + std::to_string(count) + " data queries, context enriched"};
}

// One query under "_data" beside one ordinary step; most tests that need resolving to happen use
// this block.
Value block_with_data() { return core::from_yaml("{_data: {users: {model: users}}, step1: hello}"); }

// --- Blocks without "_data" ----------------------------------------------------------------------

TEST(DataResolver, WithoutDataBlockReturnsContextOrNewMapping) {
    FakeEnvironment env;
    DataResolver resolver(env.host);
    const Value block = core::from_yaml("{step1: hello}");

    const Value filled = Value::dict({{"user", "ann"}});
    // With no "_data", a context that already has entries comes back as the very same object,
    // untouched.
    const Value same = resolver.resolve_block_data(block, filled);
    EXPECT_TRUE(same.same(filled));
    EXPECT_EQ(filled.as_dict().size(), 1u);

    const Value empty = Value::dict();
    // An empty caller mapping is not reused here: a new empty mapping is returned. With "_data"
    // present, an empty caller mapping is instead filled in place, as the parameterised cases
    // check.
    const Value fresh = resolver.resolve_block_data(block, empty);
    EXPECT_TRUE(fresh.is_dict());
    EXPECT_FALSE(fresh.same(empty));
    EXPECT_TRUE(fresh.as_dict().empty());

    // A none context also yields a new empty mapping rather than none.
    const Value from_none = resolver.resolve_block_data(block, Value());
    EXPECT_TRUE(from_none.is_dict());
    EXPECT_TRUE(from_none.as_dict().empty());

    // On this path nothing is logged and no launcher is called.
    EXPECT_TRUE(env.logger().records().empty());
    EXPECT_TRUE(env.halcor.fake_launcher.calls.empty());
}

// --- Blocks with "_data" -------------------------------------------------------------------------

struct ResolveCase {
    std::string name;
    bool none_context;          // pass none instead of a caller's empty mapping
    std::string answer_yaml;    // the launcher's answer
    std::string expected_yaml;  // the returned context
    // The exact lines expected, level included and in logging order.
    std::vector<LogLine> logs;
};

// Parameterised over ResolveCase so that each answer shape runs the same merge, identity and log
// checks.
class ResolveWithData : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveWithData, MergesAnswerAndLogs) {
    const ResolveCase& c = GetParam();
    FakeEnvironment env;
    env.halcor.fake_launcher.answer = core::from_yaml(c.answer_yaml);
    DataResolver resolver(env.host);
    const Value block = block_with_data();
    // A none context exercises the path where the resolver makes its own mapping; otherwise the
    // caller's empty mapping should be the one filled.
    const Value context = c.none_context ? Value() : Value::dict();

    const Value result = resolver.resolve_block_data(block, context);

    EXPECT_TRUE(core::equals(result, core::from_yaml(c.expected_yaml))) << core::repr(result);
    if (!c.none_context) {
        // Identity is checked only when the caller passed a mapping, since a none context leaves
        // no caller object to compare with.
        EXPECT_TRUE(result.same(context));
    }
    EXPECT_EQ(log_lines(env.logger()), c.logs);
    ASSERT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    // The launcher gets the data block itself and the very context that comes back.
    EXPECT_TRUE(env.halcor.fake_launcher.calls[0].data_block.same(block.get("_data")));
    EXPECT_TRUE(env.halcor.fake_launcher.calls[0].context.same(result));
}

// A two-key and a one-key answer are nested under "_resolved_data". An empty mapping, null or
// false answer leaves the context without that key and logs the warning in place of a count.
INSTANTIATE_TEST_SUITE_P(DataResolver, ResolveWithData,
                         ::testing::Values(ResolveCase{"TwoEntriesIntoCallersMapping",
                                                       false,
                                                       "{users: [ann, bob], count: 2}",
                                                       "{_resolved_data: {users: [ann, bob], count: 2}}",
                                                       {DETECTED, resolved(2)}},
                                           ResolveCase{"NoContextGetsNewMapping",
                                                       true,
                                                       "{users: [ann]}",
                                                       "{_resolved_data: {users: [ann]}}",
                                                       {DETECTED, resolved(1)}},
                                           ResolveCase{"EmptyAnswer", false, "{}", "{}", {DETECTED, NOTHING}},
                                           ResolveCase{"NullAnswer", false, "null", "{}", {DETECTED, NOTHING}},
                                           ResolveCase{
                                               "FalseAnswerWithNoContext", true, "false", "{}", {DETECTED, NOTHING}}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(DataResolver, MergeUpdatesExistingResolvedData) {
    FakeEnvironment env;
    // The answer overlaps the existing "b" and adds a new "c".
    env.halcor.fake_launcher.answer = core::from_yaml("{b: new, c: 3}");
    DataResolver resolver(env.host);
    const Value existing = core::from_yaml("{a: 1, b: old}");
    const Value context = Value::dict({{"_resolved_data", existing}, {"user", "ann"}});

    const Value result = resolver.resolve_block_data(block_with_data(), context);

    EXPECT_TRUE(result.same(context));
    EXPECT_TRUE(result.get("_resolved_data").same(existing));  // updated, not replaced
    std::vector<std::string> order;
    // Walking the existing mapping shows the merge order: a key already present keeps its place
    // with the new value, and a new key goes at the end, giving a=1, b=new, c=3.
    for (const auto& [k, v] : existing.as_dict()) order.push_back(core::str(k) + "=" + core::str(v));
    EXPECT_EQ(order, (std::vector<std::string>{"a=1", "b=new", "c=3"}));
    // The count is the answer's two entries, not the three the merged mapping now holds.
    EXPECT_EQ(log_lines(env.logger()), (std::vector<LogLine>{DETECTED, resolved(2)}));
}

TEST(DataResolver, WalkerServesWhenNoFramework) {
    FakeEnvironment env;
    // Without a framework on the host, the resolver falls back to the walker's launcher.
    env.host.halcor_ptr = nullptr;
    env.walker.fake_launcher.answer = core::from_yaml("{rows: [1, 2]}");
    DataResolver resolver(env.host);
    const Value result = resolver.resolve_block_data(block_with_data(), Value());
    EXPECT_TRUE(core::equals(result, core::from_yaml("{_resolved_data: {rows: [1, 2]}}")));
    EXPECT_EQ(env.walker.fake_launcher.calls.size(), 1u);
    // The framework's launcher is never touched in this case.
    EXPECT_TRUE(env.halcor.fake_launcher.calls.empty());
}

// With both services present, only the framework's launcher is called.
TEST(DataResolver, FrameworkPreferredOverWalker) {
    FakeEnvironment env;
    env.halcor.fake_launcher.answer = core::from_yaml("{x: 1}");
    DataResolver resolver(env.host);
    resolver.resolve_block_data(block_with_data(), Value());
    EXPECT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    EXPECT_TRUE(env.walker.fake_launcher.calls.empty());
}

struct FailureCase {
    std::string name;
    // Breaks the environment in one way; it runs before the resolver is constructed.
    std::function<void(FakeEnvironment&)> setup;
    std::string message;
    std::string expected_yaml;  // the context that comes back (started as a caller's empty mapping)
};

class ResolveFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ResolveFailures, AreLoggedAndContextReturned) {
    const FailureCase& c = GetParam();
    FakeEnvironment env;
    c.setup(env);
    DataResolver resolver(env.host);
    const Value context = Value::dict();
    Value result;
    // A failure inside resolving must not escape: it is caught and logged, and the context is
    // returned.
    ASSERT_NO_THROW(result = resolver.resolve_block_data(block_with_data(), context));
    EXPECT_TRUE(result.same(context));
    EXPECT_TRUE(core::equals(result, core::from_yaml(c.expected_yaml))) << core::repr(result);
    // Exactly two lines are logged: the detection line, then one error line carrying the failure's
    // own message.
    EXPECT_EQ(log_lines(env.logger()),
              (std::vector<LogLine>{DETECTED, {LogLevel::Error, "[vWizard] Error resolving _data: " + c.message}}));
}

// Each case breaks a different link in the chain from host to framework or walker, dispatch and
// launcher, or makes the launcher throw or answer a list. Only the list answer changes the
// context, leaving an empty "_resolved_data" mapping behind; the others leave it empty.
INSTANTIATE_TEST_SUITE_P(
    DataResolver, ResolveFailures,
    ::testing::Values(FailureCase{"LauncherRaises",
                                  [](FakeEnvironment& e) { e.halcor.fake_launcher.throw_message = "db down"; },
                                  "db down", "{}"},
                      FailureCase{"NoFrameworkNorWalker",
                                  [](FakeEnvironment& e) {
                                      // With neither service present, the error message names
                                      // both.
                                      e.host.halcor_ptr = nullptr;
                                      e.host.walker_ptr = nullptr;
                                  },
                                  "no framework instance or walker to resolve data with", "{}"},
                      FailureCase{"NoDispatch", [](FakeEnvironment& e) { e.halcor.dispatch_ptr = nullptr; },
                                  "the data source has no dispatch", "{}"},
                      FailureCase{"NoLauncher",
                                  [](FakeEnvironment& e) { e.halcor.recording_dispatch.launcher_ptr = nullptr; },
                                  "the dispatch has no launcher", "{}"},
                      FailureCase{"AnswerNotAMapping",
                                  [](FakeEnvironment& e) { e.halcor.fake_launcher.answer = core::from_yaml("[a, b]"); },
                                  "resolved data must be dict, not list", "{_resolved_data: {}}"}),
    [](const auto& test_case) { return test_case.param.name; });

// An existing "_resolved_data" that is text is neither replaced nor merged into. The error names
// its type, and the text stays as it was.
TEST(DataResolver, ExistingResolvedDataThatIsNotAMappingIsLogged) {
    FakeEnvironment env;
    env.halcor.fake_launcher.answer = core::from_yaml("{x: 1}");
    DataResolver resolver(env.host);
    const Value context = Value::dict({{"_resolved_data", "oops"}});
    const Value result = resolver.resolve_block_data(block_with_data(), context);
    EXPECT_TRUE(result.same(context));
    EXPECT_EQ(core::str(result.get("_resolved_data")), "oops");
    EXPECT_EQ(env.logger().texts(LogLevel::Error),
              std::vector<std::string>{"[vWizard] Error resolving _data: _resolved_data must be dict, not str"});
}

// A "_data" key whose value is null still counts as present, and the null itself is passed to the
// launcher. No answer is scripted here, so nothing resolves and the warning follows.
TEST(DataResolver, NullDataBlockStillHandedToLauncher) {
    FakeEnvironment env;
    DataResolver resolver(env.host);
    const Value block = core::from_yaml("{_data: null, step1: x}");
    EXPECT_TRUE(resolver.has_data_block(block));
    EXPECT_TRUE(resolver.get_data_block(block).is_none());
    resolver.resolve_block_data(block, Value());
    ASSERT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    EXPECT_TRUE(env.halcor.fake_launcher.calls[0].data_block.is_none());
    EXPECT_EQ(log_lines(env.logger()), (std::vector<LogLine>{DETECTED, NOTHING}));
}

// get_data_block refuses a "_data" list with TypeError, yet resolve_block_data still calls the
// launcher with that very list.
TEST(DataResolver, SequenceDataBlock) {
    FakeEnvironment env;
    DataResolver resolver(env.host);
    const Value block = core::from_yaml("{_data: [q1, q2]}");
    try {
        resolver.get_data_block(block);
        ADD_FAILURE() << "no error";
    } catch (const core::TypeError& e) {
        EXPECT_EQ(e.message(), "_data must be dict, not list");
    }
    resolver.resolve_block_data(block, Value());
    ASSERT_EQ(env.halcor.fake_launcher.calls.size(), 1u);
    EXPECT_TRUE(env.halcor.fake_launcher.calls[0].data_block.same(block.get("_data")));
}

// On a block without "_data", the accessors answer false and none rather than raising.
TEST(DataResolver, DataBlockAccessors) {
    FakeEnvironment env;
    DataResolver resolver(env.host);
    const Value block = block_with_data();
    EXPECT_TRUE(resolver.has_data_block(block));
    EXPECT_TRUE(resolver.get_data_block(block).same(block.get("_data")));
    EXPECT_FALSE(resolver.has_data_block(Value::dict()));
    EXPECT_TRUE(resolver.get_data_block(Value::dict()).is_none());
}

// Items are checked before context: a list paired with a text context reports the items error.
// Type names follow Python's spelling, such as NoneType and str.
TEST(DataResolver, ArgumentsOfWrongKindRefused) {
    FakeEnvironment env;
    DataResolver resolver(env.host);
    struct Bad {
        Value items;
        Value context;
        std::string message;
    };
    for (const Bad& b : {Bad{Value("x"), Value(), "items_dict must be dict, not str"},
                         Bad{Value(), Value(), "items_dict must be dict, not NoneType"},
                         Bad{Value::list(), Value("ctx"), "items_dict must be dict, not list"},
                         Bad{block_with_data(), Value::list(), "context must be dict or None, not list"},
                         Bad{Value::dict(), Value(3), "context must be dict or None, not int"}}) {
        try {
            resolver.resolve_block_data(b.items, b.context);
            ADD_FAILURE() << "no error for " << b.message;
        } catch (const core::TypeError& e) {
            EXPECT_EQ(e.message(), b.message);
        }
    }
    // The accessors check their argument too. None of these refusals logs anything or calls a
    // launcher.
    EXPECT_THROW(resolver.has_data_block(Value("x")), core::TypeError);
    EXPECT_THROW(resolver.get_data_block(Value::list()), core::TypeError);
    EXPECT_TRUE(env.logger().records().empty());
    EXPECT_TRUE(env.halcor.fake_launcher.calls.empty());
}

// A resolver cannot be built on a host without a logger; construction raises AttributeError.
TEST(DataResolver, HostWithoutLoggerIsRefused) {
    FakeEnvironment env;
    env.host.logger_ptr = nullptr;
    EXPECT_THROW(DataResolver{env.host}, core::AttributeError);
}

// The free function takes the framework, walker and logger directly. A null walker is accepted
// when a framework is given, and the log lines are the same as the resolver's.
TEST(DataResolver, FreeFunctionUsesGivenServices) {
    FakeFramework framework;
    framework.fake_launcher.answer = core::from_yaml("{k: v}");
    core::RecordingLogger logger;
    const Value result = resolve_block_data(block_with_data(), Value(), &framework, nullptr, logger);
    EXPECT_TRUE(core::equals(result, core::from_yaml("{_resolved_data: {k: v}}")));
    EXPECT_EQ(log_lines(logger), (std::vector<LogLine>{DETECTED, resolved(1)}));
}

}  // namespace
}  // namespace vwizard
