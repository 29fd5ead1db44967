/*
 * Tests how DispatchManager builds the function that runs one workflow step's key and value, and
 * how that function behaves when called. create_dispatch_fn picks, in this order, a custom
 * function from the caller, the host walker's dispatch, or the framework instance's dispatch. The
 * closure it returns keeps the context dict itself, so entries added later by the caller or by a
 * step are seen by the next call. Each test builds a fresh FakeEnvironment whose doubles record
 * every dispatch call, and clears pointers to simulate missing parts. enrich_context,
 * dispatch_step and the free make_dispatch_fn are held to the same rules for context kinds and
 * keys.
 */
#include "workflow/managers/step_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "support/recording_doubles.hpp"

namespace vwizard {
namespace {

using core::Value;

// --- Choosing the dispatch function --------------------------------------------------------------

struct ChoiceCase {
    // Used as the generated test name by the name generator passed to INSTANTIATE_TEST_SUITE_P.
    std::string name;
    // When false, an empty DispatchFn is passed, so the manager must choose a dispatcher itself.
    bool custom;
    // When with_walker or with_framework is false, the matching host pointer is cleared before the
    // manager is built.
    bool with_walker;
    bool with_framework;
    std::string served_by;  // "custom", "walker" or "framework"
};

class DispatchChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Each dispatcher double returns a distinct result for "save", so the returned string shows which
// one ran, and the call counts show that no other one was also called.
TEST_P(DispatchChoice, ServedByTheRightDispatcher) {
    const ChoiceCase& c = GetParam();
    FakeEnvironment env;
    if (!c.with_walker) env.host.walker_ptr = nullptr;
    if (!c.with_framework) env.host.halcor_ptr = nullptr;
    std::vector<std::string> custom_calls;
    DispatchFn custom;
    if (c.custom) {
        // custom_calls is captured by reference and fn is called only within this test body, so
        // the reference is still valid when fn runs.
        custom = [&](const std::string& key, const Value&) {
            custom_calls.push_back(key);
            return Value("custom result");
        };
    }
    env.walker.recording_dispatch.results["save"] = Value("walker result");
    env.halcor.recording_dispatch.results["save"] = Value("framework result");

    DispatchManager manager(env.host);
    const Value context = Value::dict({{"run", 1}});
    DispatchFn fn = manager.create_dispatch_fn(custom, context);
    // Asserted before the call, because calling an empty std::function throws
    // std::bad_function_call instead of failing a check.
    ASSERT_TRUE(fn);
    const Value result = fn("save", Value("v"));

    EXPECT_EQ(core::str(result), c.served_by + " result");
    // Exactly one dispatcher records the call; for example, WalkerPreferred expects 0 custom, 1
    // walker and 0 framework calls.
    EXPECT_EQ(custom_calls.size(), c.served_by == "custom" ? 1u : 0u);
    EXPECT_EQ(env.walker.recording_dispatch.calls.size(), c.served_by == "walker" ? 1u : 0u);
    EXPECT_EQ(env.halcor.recording_dispatch.calls.size(), c.served_by == "framework" ? 1u : 0u);
}

// The cases fix the order: a custom function wins even when nothing else is present, the walker
// beats the framework, and the framework serves only when the walker is absent.
INSTANTIATE_TEST_SUITE_P(StepDispatch, DispatchChoice,
                         ::testing::Values(ChoiceCase{"CustomWithWalker", true, true, true, "custom"},
                                           ChoiceCase{"CustomWithoutWalker", true, false, true, "custom"},
                                           ChoiceCase{"CustomWithNothing", true, false, false, "custom"},
                                           ChoiceCase{"WalkerPreferred", false, true, true, "walker"},
                                           ChoiceCase{"WalkerWithoutFramework", false, true, false, "walker"},
                                           ChoiceCase{"FrameworkWithoutWalker", false, false, true, "framework"}),
                         [](const auto& test_case) { return test_case.param.name; });

// A free function, so that its address can be compared with what the returned std::function
// stores.
Value custom_step(const std::string&, const Value&) { return Value("custom"); }

TEST(StepDispatch, CustomFunctionReturnedItself) {
    using Fp = Value (*)(const std::string&, const Value&);
    for (const bool with_walker : {true, false}) {
        FakeEnvironment env;
        if (!with_walker) env.host.walker_ptr = nullptr;
        DispatchManager manager(env.host);
        // Checked with and without a walker, so that returning the custom function does not depend
        // on a walker being present.
        DispatchFn fn = manager.create_dispatch_fn(DispatchFn(&custom_step), Value::dict());
        // Not wrapped: the function holds the very same target.
        ASSERT_NE(fn.target<Fp>(), nullptr);
        // std::function::target yields nullptr unless the stored callable has exactly type Fp. A
        // match here therefore proves the custom function came back as it was given, with no
        // wrapping lambda.
        EXPECT_EQ(*fn.target<Fp>(), &custom_step);
    }
}

TEST(StepDispatch, WalkerDispatchPassesContextAndWalker) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    const Value context = Value::dict({{"user", "ann"}});
    const Value value = core::from_yaml("{vText: hello}");
    // Builds the walker dispatch directly, bypassing the choice made in create_dispatch_fn.
    DispatchFn fn = manager._create_walker_dispatch(context);
    fn("greet", value);
    ASSERT_EQ(env.walker.recording_dispatch.calls.size(), 1u);
    const DispatchCall& call = env.walker.recording_dispatch.calls[0];
    EXPECT_EQ(call.key, "greet");
    // same() checks identity, so the value and the context reach the walker as the very objects
    // the caller passed.
    EXPECT_TRUE(call.value.same(value));
    EXPECT_TRUE(call.context.same(context));
    EXPECT_EQ(call.walker, &env.walker);
}

TEST(StepDispatch, DefaultDispatchPassesFrameworksWalker) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    const Value context = Value::dict();
    // The framework dispatch forwards the framework double's walker pointer, which in this
    // environment is env.walker.
    manager._create_halcor_dispatch(context)("greet", Value("x"));
    ASSERT_EQ(env.halcor.recording_dispatch.calls.size(), 1u);
    EXPECT_EQ(env.halcor.recording_dispatch.calls[0].walker, &env.walker);
    EXPECT_TRUE(env.halcor.recording_dispatch.calls[0].context.same(context));

    // A framework instance without a walker passes none.
    env.halcor.walker_ptr = nullptr;
    // A new dispatch is built after the framework's walker is cleared. The call still goes through
    // and records nullptr as the walker.
    manager._create_halcor_dispatch(context)("greet", Value("x"));
    ASSERT_EQ(env.halcor.recording_dispatch.calls.size(), 2u);
    EXPECT_EQ(env.halcor.recording_dispatch.calls[1].walker, nullptr);
}

TEST(StepDispatch, NestedWorkflowKeyIsWrapped) {
    // Runs once for each dispatcher path, showing that wrapping happens before either dispatcher
    // is reached.
    for (const bool through_walker : {true, false}) {
        FakeEnvironment env;
        if (!through_walker) env.host.walker_ptr = nullptr;
        DispatchManager manager(env.host);
        RecordingDispatch& dispatch = through_walker ? env.walker.recording_dispatch : env.halcor.recording_dispatch;
        // nullptr converts to an empty DispatchFn, which means no custom function.
        DispatchFn fn = manager.create_dispatch_fn(nullptr, Value());

        const Value nested = core::from_yaml("{step1: hello, step2: world}");
        fn("vWizard", nested);
        // Only the exact key "vWizard" is wrapped. "vWizard_gate" shows that a matching prefix is
        // not enough.
        fn("vWizard_gate", nested);
        fn("other", nested);

        ASSERT_EQ(dispatch.calls.size(), 3u);
        const Value wrapped = dispatch.calls[0].value;
        EXPECT_EQ(dispatch.calls[0].key, "vWizard");
        ASSERT_TRUE(wrapped.is_dict());
        EXPECT_EQ(wrapped.as_dict().size(), 1u);
        // The wrapper is a one-entry dict {vWizard: nested} that holds the original value, not a
        // copy of it.
        EXPECT_TRUE(wrapped.get("vWizard").same(nested));
        // Keys merely containing the word are not wrapped.
        EXPECT_TRUE(dispatch.calls[1].value.same(nested));
        EXPECT_TRUE(dispatch.calls[2].value.same(nested));
        // Each call makes a new wrapper.
        fn("vWizard", nested);
        // The fourth call's wrapper is a different object from the first call's, even though the
        // nested value is the same.
        EXPECT_FALSE(dispatch.calls[3].value.same(wrapped));
    }
}

TEST(StepDispatch, NoneContextReachesDispatcherAsNone) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    // A None context (Value()) reaches the dispatcher as None. It is not turned into an empty
    // dict, as enrich_context below does.
    manager.create_dispatch_fn(nullptr, Value())("a", Value(1));
    ASSERT_EQ(env.walker.recording_dispatch.calls.size(), 1u);
    EXPECT_TRUE(env.walker.recording_dispatch.calls[0].context.is_none());
}

TEST(StepDispatch, LaterContextEntriesSeenByNextStep) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    const Value context = Value::dict();
    DispatchFn fn = manager.create_dispatch_fn(nullptr, context);
    // The first step adds an entry through the context it receives.
    env.walker.recording_dispatch.answer = [](const DispatchCall& call) {
        if (call.key == "first") call.context.set("from_step", 1);
        return Value(call.context.as_dict().size());
    };
    // 1 is the step's own "from_step" entry.
    EXPECT_EQ(fn("first", Value()).as_int(), 1);
    context.set("from_caller", 2);
    // 2 is "from_step" plus "from_caller", which was added after fn was built. This proves the
    // closure holds the caller's dict, not a snapshot.
    EXPECT_EQ(fn("second", Value()).as_int(), 2);
    EXPECT_TRUE(env.walker.recording_dispatch.calls[1].context.same(context));
}

TEST(StepDispatch, DispatcherResultAndErrorsPassUnchanged) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    const Value answer = core::from_yaml("[vBack]");
    env.walker.recording_dispatch.results["menu"] = answer;
    // The error configured for "save" must surface as a core::RuntimeError carrying the same
    // message.
    env.walker.recording_dispatch.errors["save"] = "timeout";
    DispatchFn fn = manager.create_dispatch_fn(nullptr, Value());
    EXPECT_TRUE(fn("menu", Value()).same(answer));
    try {
        fn("save", Value());
        ADD_FAILURE() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(e.message(), "timeout");
    }
    // An empty log shows the manager neither logs the dispatcher's error nor handles it on its way
    // out.
    EXPECT_TRUE(env.logger().records().empty());
}

// Each setup removes a different part. Building the function must still succeed, and the
// AttributeError appears only when the function is called.
TEST(StepDispatch, MissingDispatcherFailsAtCallTime) {
    struct Setup {
        std::string name;
        std::function<void(FakeEnvironment&)> apply;
        std::string message;
    };
    const std::vector<Setup> setups = {
        {"neither walker nor framework",
         [](FakeEnvironment& e) {
             e.host.walker_ptr = nullptr;
             e.host.halcor_ptr = nullptr;
         },
         "no framework instance to dispatch with"},
        {"framework without dispatch",
         [](FakeEnvironment& e) {
             e.host.walker_ptr = nullptr;
             e.halcor.dispatch_ptr = nullptr;
         },
         "the framework instance has no dispatch"},
        {"walker without dispatch", [](FakeEnvironment& e) { e.walker.dispatch_ptr = nullptr; },
         "the walker has no dispatch"},
    };
    for (const Setup& s : setups) {
        FakeEnvironment env;
        s.apply(env);
        DispatchManager manager(env.host);
        DispatchFn fn;
        ASSERT_NO_THROW(fn = manager.create_dispatch_fn(nullptr, Value())) << s.name;
        try {
            fn("a", Value());
            ADD_FAILURE() << "no error for " << s.name;
        } catch (const core::AttributeError& e) {
            EXPECT_EQ(e.message(), s.message);
        }
    }
}

TEST(StepDispatch, ContextOfWrongKindRefused) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    DispatchFn custom = [](const std::string&, const Value&) { return Value(); };
    // A string, a list and an int. Value(0) shows that a falsy number is refused as well.
    for (const Value& bad : {Value("ctx"), Value::list(), Value(0)}) {
        try {
            manager.create_dispatch_fn(custom, bad);  // checked even with a custom function
            ADD_FAILURE() << "no error for " << core::repr(bad);
        } catch (const core::TypeError& e) {
            // The message names the actual type through core::type_name.
            EXPECT_EQ(e.message(), "context must be dict or None, not " + core::type_name(bad));
        }
        // The same context check applies to every entry point that accepts a context.
        EXPECT_THROW(manager._create_walker_dispatch(bad), core::TypeError);
        EXPECT_THROW(manager._create_halcor_dispatch(bad), core::TypeError);
        EXPECT_THROW(manager.enrich_context(bad), core::TypeError);
        EXPECT_THROW(make_dispatch_fn(nullptr, bad, &env.halcor, &env.walker), core::TypeError);
    }
}

TEST(StepDispatch, NumericKeyRefusedBeforeDispatch) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    DispatchFn fn = manager.create_dispatch_fn(nullptr, Value());
    try {
        // dispatch_step checks the key's type before calling fn, so the walker records nothing for
        // the int key 7.
        dispatch_step(fn, Value(7), Value("x"));
        ADD_FAILURE() << "no error";
    } catch (const core::TypeError& e) {
        EXPECT_EQ(e.message(), "key must be str, not int");
    }
    EXPECT_TRUE(env.walker.recording_dispatch.calls.empty());
    // A string key afterwards goes through, showing that the failed call left fn usable.
    dispatch_step(fn, Value("ok"), Value("x"));
    EXPECT_EQ(env.walker.recording_dispatch.keys(), std::vector<std::string>{"ok"});
}

TEST(StepDispatch, NewFunctionPerCall) {
    FakeEnvironment env;
    DispatchManager manager(env.host);
    const Value c1 = Value::dict({{"n", 1}});
    const Value c2 = Value::dict({{"n", 2}});
    DispatchFn f1 = manager.create_dispatch_fn(nullptr, c1);
    DispatchFn f2 = manager.create_dispatch_fn(nullptr, c2);
    // f2 is called first. Each function still passes its own context, c2 for f2 and c1 for f1, so
    // the manager keeps no shared context between functions.
    f2("a", Value());
    f1("b", Value());
    EXPECT_TRUE(env.walker.recording_dispatch.calls[0].context.same(c2));
    EXPECT_TRUE(env.walker.recording_dispatch.calls[1].context.same(c1));
}

// --- enrich_context ------------------------------------------------------------------------------

TEST(StepDispatch, EnrichContext) {
    FakeEnvironment env;
    DispatchManager manager(env.host);

    // A None context becomes a new, empty dict.
    const Value empty = manager.enrich_context(Value());
    EXPECT_TRUE(empty.is_dict());
    EXPECT_TRUE(empty.as_dict().empty());

    // Entries are copied in the given order, "b" then "a", and are not sorted.
    const Value two = manager.enrich_context(Value(), Value::dict({{"b", 2}, {"a", 1}}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : two.as_dict()) keys.push_back(core::str(k));
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));

    const Value mine = Value::dict({{"x", 1}, {"y", 2}});
    // Merging into an existing dict changes it in place and returns it. x is overwritten with 10,
    // y is kept, and z is appended after the existing keys.
    const Value enriched = manager.enrich_context(mine, Value::dict({{"x", 10}, {"z", 3}}));
    EXPECT_TRUE(enriched.same(mine));
    EXPECT_TRUE(core::equals(mine, core::from_yaml("{x: 10, y: 2, z: 3}")));
    keys.clear();
    for (const auto& [k, v] : mine.as_dict()) keys.push_back(core::str(k));
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));

    const Value caller_empty = Value::dict();
    // An empty caller dict is returned as the same object, not replaced by a new dict.
    EXPECT_TRUE(manager.enrich_context(caller_empty).same(caller_empty));

    // The extra entries must be a dict too; a list raises TypeError.
    EXPECT_THROW(manager.enrich_context(Value(), Value::list()), core::TypeError);
}

TEST(StepDispatch, HostWithoutLoggerIsRefused) {
    FakeEnvironment env;
    env.host.logger_ptr = nullptr;
    // The logger is required when the manager is built, unlike the walker and framework, which are
    // needed only at call time.
    EXPECT_THROW(DispatchManager{env.host}, core::AttributeError);
}

TEST(StepDispatch, FreeFactoryMatchesManager) {
    FakeFramework framework;
    // The walker is given the framework it belongs to.
    FakeWalker walker(&framework);
    const Value context = Value::dict();
    make_dispatch_fn(nullptr, context, &framework, &walker)("a", Value());
    // With a walker, the walker dispatches; with nullptr for the walker, the framework dispatches.
    make_dispatch_fn(nullptr, context, &framework, nullptr)("b", Value());
    EXPECT_EQ(walker.recording_dispatch.keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(framework.recording_dispatch.keys(), std::vector<std::string>{"b"});
    EXPECT_EQ(walker.recording_dispatch.calls[0].walker, &walker);
    EXPECT_EQ(framework.recording_dispatch.calls[0].walker, nullptr);  // framework has no walker set
}

}  // namespace
}  // namespace vwizard
