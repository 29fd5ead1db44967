/*
 * Checks the recording doubles that the strategy tests rely on. FakeEnvironment links its host,
 * framework (halcor), walker, display, session, logger and launchers to one another, while a bare
 * FakeWizardHost holds none of them. RecordingDispatch takes its answers from settable tables and
 * a function. The fake navigation keeps its crumb trail in the session, FakeAuth counts calls, and
 * RecordingDisplay keeps one line per call.
 */
#include "support/recording_doubles.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace vwizard {
namespace {

using core::Value;

TEST(RecordingDoubles, EnvironmentIsWired) {
    FakeEnvironment env;
    EXPECT_EQ(env.host.halcor(), &env.halcor);
    EXPECT_EQ(env.host.walker(), &env.walker);
    EXPECT_EQ(env.walker.halcor(), &env.halcor);
    EXPECT_EQ(env.halcor.walker(), &env.walker);
    EXPECT_EQ(env.host.display(), &env.halcor.recording_display);
    EXPECT_TRUE(env.host.vSession().same(env.halcor.session()));
    EXPECT_EQ(env.host.logger(), &env.logger());
    EXPECT_EQ(env.halcor.dispatch()->launcher(), &env.halcor.fake_launcher);
    EXPECT_EQ(env.walker.dispatch()->launcher(), &env.walker.fake_launcher);
    FakeWizardHost bare;
    EXPECT_EQ(bare.halcor(), nullptr);
    EXPECT_TRUE(bare.vSession().is_none());
}

TEST(RecordingDoubles, DispatchAnswersInOrderOfPrecedence) {
    RecordingDispatch dispatch;
    dispatch.results["a"] = Value(1);
    dispatch.errors["b"] = "boom";
    // Key "b" throws while only the error table names it, and answers "b!" once the answer
    // function is set, so the function is consulted before the error table. A key found nowhere
    // answers none.
    EXPECT_EQ(dispatch.handle("a", Value(), Value(), nullptr).as_int(), 1);
    EXPECT_THROW(dispatch.handle("b", Value(), Value(), nullptr), core::RuntimeError);
    EXPECT_TRUE(dispatch.handle("c", Value(), Value(), nullptr).is_none());
    dispatch.answer = [](const DispatchCall& call) { return Value(call.key + "!"); };
    EXPECT_EQ(dispatch.handle("b", Value(), Value(), nullptr).as_str(), "b!");
    // Every handled key is logged in call order, including the call that threw.
    EXPECT_EQ(dispatch.keys(), (std::vector<std::string>{"a", "b", "c", "b"}));
}

TEST(RecordingDoubles, NavigationKeepsTrailInSession) {
    FakeFramework framework;
    auto* nav = framework.navigation();
    nav->handle_vCrumbs("main~*", nullptr, "APPEND");
    nav->handle_vCrumbs("sub", nullptr, "APPEND");
    nav->handle_vCrumbs("leaf", nullptr, "APPEND");
    // POP_TO cuts the trail back to the named entry. After three appends the trail is main~*, sub,
    // leaf, and it ends as main~* alone, while the call log still holds all four calls.
    nav->handle_vCrumbs("main~*", nullptr, "POP_TO");
    EXPECT_EQ(core::repr(framework.session().get("vCrumbs")), "['main~*']");
    EXPECT_EQ(framework.recording_navigation.calls.size(), 4u);
}

TEST(RecordingDoubles, AuthRecordsAndThrows) {
    FakeAuth auth;
    auth.authenticated = true;
    auth.role_fn = [](const Value& r) { return core::str(r) == "admin"; };
    EXPECT_TRUE(auth.is_authenticated());
    EXPECT_TRUE(auth.has_role(Value("admin")));
    EXPECT_FALSE(auth.has_role(Value("guest")));
    auth.throw_on = {"has_permission"};
    EXPECT_THROW(auth.has_permission(Value("x")), core::RuntimeError);
    // A call that throws is still counted, and has_role counts both of its calls whatever they
    // answered.
    EXPECT_EQ(auth.count("has_role"), 2u);
    EXPECT_EQ(auth.count("has_permission"), 1u);
}

TEST(RecordingDoubles, DisplayKeepsSequence) {
    RecordingDisplay display;
    display.vDeclare("step", "MAIN", 2, "single");
    display.text("Press Enter", 1, true);
    display.handle(Value::dict({{"event", "text"}, {"content", "hi"}}));
    EXPECT_EQ(display.sequence, (std::vector<std::string>{"vDeclare: step", "text: Press Enter", "handle: hi"}));
}

}  // namespace
}  // namespace vwizard
