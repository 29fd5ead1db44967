#include "workflow/step_access.hpp"

#include <gtest/gtest.h>

#include <mutex>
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

// A step value {"vRBAC": <metadata>} with the metadata written in YAML.
Value step_with(const std::string& metadata_yaml) { return Value::dict({{"vRBAC", core::from_yaml(metadata_yaml)}}); }

const std::string DENIED_AUTH = "[RBAC] Access denied for 'save': Authentication required";
const std::string GRANTED = "[RBAC] Access granted for save";
const std::string NO_AUTH = "[RBAC] No auth subsystem available, denying access";

struct AccessCase {
    std::string name;
    std::string metadata;  // YAML of the "vRBAC" value
    bool authenticated;
    bool role_granted;
    bool permission_granted;
    std::string_view expected;
    std::vector<LogLine> logs;
    std::size_t events;              // display events shown
    std::size_t is_authenticated;    // calls of auth.is_authenticated()
    std::vector<std::string> asked;  // has_role / has_permission calls, in order
};

class AccessPaths : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessPaths, AnswersDisplaysAndLogs) {
    const AccessCase& c = GetParam();
    FakeEnvironment env;
    env.auth().authenticated = c.authenticated;
    env.auth().role_granted = c.role_granted;
    env.auth().permission_granted = c.permission_granted;

    const auto result =
        checkvRBAC_access("save", step_with(c.metadata), &env.halcor, &env.walker, env.logger(), &env.display());

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(log_lines(env.logger()), c.logs);
    EXPECT_EQ(env.display().events.size(), c.events);
    EXPECT_EQ(env.auth().count("is_authenticated"), c.is_authenticated);
    std::vector<std::string> asked;
    for (const auto& call : env.auth().calls) {
        if (call.method != "is_authenticated") asked.push_back(call.method + " " + core::repr(call.argument));
    }
    EXPECT_EQ(asked, c.asked);
}

// A refusal of a signed-in user shows four lines: no tip to log in.
INSTANTIATE_TEST_SUITE_P(
    StepAccess, AccessPaths,
    ::testing::Values(
        AccessCase{"EmptyMetadataGranted", "{}", false, true, true, RBAC_ACCESS_GRANTED, {}, 0, 0, {}},
        AccessCase{"FalseMetadataGranted", "false", false, true, true, RBAC_ACCESS_GRANTED, {}, 0, 0, {}},
        // A key that is none of the four (a misspelt one) is a configuration error: denied, never run.
        AccessCase{"UnknownKeyDenied",
                   "{require_rol: admin}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Error,
                     "[RBAC] Configuration error at step 'save': unknown key 'require_rol' (the keys "
                     "are vGuest, require_auth, require_role and require_permission); access denied"},
                    {LogLevel::Warning,
                     "[RBAC] Access denied for 'save': Invalid access rule: unknown key "
                     "'require_rol' (the keys are vGuest, require_auth, require_role and "
                     "require_permission)"}},
                   4,
                   1,
                   {}},
        // Logging in does not mend a configuration error: the tip to log in is for a visitor.
        AccessCase{"UnknownKeyDeniedToAVisitor",
                   "{require_rol: admin}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Error,
                     "[RBAC] Configuration error at step 'save': unknown key 'require_rol' (the keys "
                     "are vGuest, require_auth, require_role and require_permission); access denied"},
                    {LogLevel::Warning,
                     "[RBAC] Access denied for 'save': Invalid access rule: unknown key "
                     "'require_rol' (the keys are vGuest, require_auth, require_role and "
                     "require_permission)"}},
                   5,
                   1,
                   {}},
        AccessCase{"RoleOfTheWrongKindDenied",
                   "{require_role: {admin: true}}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Error,
                     "[RBAC] Configuration error at step 'save': require_role must be a name or a "
                     "list of names, not dict; access denied"},
                    {LogLevel::Warning,
                     "[RBAC] Access denied for 'save': Invalid access rule: require_role must be a "
                     "name or a list of names, not dict"}},
                   4,
                   1,
                   {}},
        AccessCase{"RequireAuthAnonymousDenied",
                   "{require_auth: true}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   1,
                   {}},
        AccessCase{"RequireAuthLoggedInGranted",
                   "{require_auth: true}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   1,
                   {}},
        AccessCase{"RequireAuthFalseIgnored",
                   "{require_auth: false}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   0,
                   {}},
        AccessCase{"GuestAnonymousGranted",
                   "{vGuest: true}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   1,
                   {}},
        AccessCase{"GuestLoggedInRedirected",
                   "{vGuest: true, require_role: admin}",
                   true,
                   false,
                   true,
                   RBAC_ACCESS_DENIED_VGUEST,
                   {{LogLevel::Info, "[RBAC] Access denied for 'save': You're already logged in!"}},
                   4,
                   1,
                   {}},
        AccessCase{"GuestAndRequireAuthAnonymousDenied",
                   "{vGuest: true, require_auth: true}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   2,
                   {}},
        AccessCase{"SingleRoleRefused",
                   "{require_role: admin}",
                   true,
                   false,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, "[RBAC] Access denied for 'save': Role required: admin"}},
                   4,
                   1,
                   {"has_role 'admin'"}},
        AccessCase{"RoleListRefused",
                   "{require_role: [admin, editor]}",
                   true,
                   false,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, "[RBAC] Access denied for 'save': Role required: one of ['admin', 'editor']"}},
                   4,
                   1,
                   {"has_role ['admin', 'editor']"}},
        AccessCase{"RoleAnonymousNeedsAuth",
                   "{require_role: admin}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   1,
                   {}},
        AccessCase{"RoleGranted",
                   "{require_role: admin}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   1,
                   {"has_role 'admin'"}},
        AccessCase{"RoleNullIgnored",
                   "{require_role: null}",
                   false,
                   false,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   0,
                   {}},
        AccessCase{"EmptyRoleTextTakesPartAnonymous",
                   "{require_role: ''}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   1,
                   {}},
        AccessCase{"EmptyRoleTextAskedWhenLoggedIn",
                   "{require_role: ''}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   1,
                   {"has_role ''"}},
        AccessCase{"EmptyRoleListRefused",
                   "{require_role: []}",
                   true,
                   false,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, "[RBAC] Access denied for 'save': Role required: one of []"}},
                   4,
                   1,
                   {"has_role []"}},
        AccessCase{"EmptyPermissionTextIgnored",
                   "{require_permission: ''}",
                   false,
                   true,
                   false,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   0,
                   {}},
        AccessCase{"EmptyPermissionListIgnored",
                   "{require_permission: []}",
                   false,
                   true,
                   false,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   0,
                   {}},
        AccessCase{"PermissionAnonymousNeedsAuth",
                   "{require_permission: write}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   1,
                   {}},
        AccessCase{"PermissionRefused",
                   "{require_permission: write}",
                   true,
                   true,
                   false,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, "[RBAC] Access denied for 'save': Permission required: write"}},
                   4,
                   1,
                   {"has_permission 'write'"}},
        AccessCase{
            "PermissionListRefused",
            "{require_permission: [read, write]}",
            true,
            true,
            false,
            RBAC_ACCESS_DENIED,
            {{LogLevel::Warning, "[RBAC] Access denied for 'save': Permission required: one of ['read', 'write']"}},
            4,
            1,
            {"has_permission ['read', 'write']"}},
        AccessCase{"RoleAndPermissionBothFailOnlyRoleShown",
                   "{require_role: admin, require_permission: write}",
                   true,
                   false,
                   false,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, "[RBAC] Access denied for 'save': Role required: admin"}},
                   4,
                   1,
                   {"has_role 'admin'"}},
        AccessCase{"EveryRequirementAnonymousStopsAtAuth",
                   "{vGuest: true, require_auth: true, require_role: admin, require_permission: write}",
                   false,
                   true,
                   true,
                   RBAC_ACCESS_DENIED,
                   {{LogLevel::Warning, DENIED_AUTH}},
                   5,
                   2,
                   {}},
        AccessCase{"AllGrantedAsksAuthThreeTimes",
                   "{require_auth: true, require_role: admin, require_permission: write}",
                   true,
                   true,
                   true,
                   RBAC_ACCESS_GRANTED,
                   {{LogLevel::Debug, GRANTED}},
                   0,
                   3,
                   {"has_role 'admin'", "has_permission 'write'"}}),
    [](const auto& test_case) { return test_case.param.name; });

// Anonymous at the first question (the guest test), logged in afterwards.
struct LogsInAfterFirstQuestion : FakeAuth {
    bool is_authenticated() override {
        FakeAuth::is_authenticated();
        return count("is_authenticated") > 1;
    }
};

TEST(StepAccess, EachTestAsksAuthAfresh) {
    // The guest test, require_auth, the role and the permission each ask: four calls.
    FakeEnvironment env;
    LogsInAfterFirstQuestion auth;
    env.halcor.auth_ptr = &auth;
    auto step = step_with("{vGuest: true, require_auth: true, require_role: admin, require_permission: write}");
    EXPECT_EQ(checkvRBAC_access("save", step, &env.halcor, nullptr, env.logger(), &env.display()), RBAC_ACCESS_GRANTED);
    EXPECT_EQ(auth.count("is_authenticated"), 4u);
}

TEST(StepAccess, ValuesWithoutMetadataGrantedSilently) {
    const std::vector<Value> values = {Value("text"), Value::list({Value("vRBAC")}), Value(),
                                       Value::dict({{"other", 1}})};
    for (const auto& value : values) {
        core::RecordingLogger logger;
        RecordingDisplay display;
        // No framework at all: the check must not even look for one.
        EXPECT_EQ(checkvRBAC_access("save", value, nullptr, nullptr, logger, &display), RBAC_ACCESS_GRANTED)
            << core::repr(value);
        EXPECT_TRUE(logger.records().empty());
        EXPECT_TRUE(display.events.empty());
    }
}

TEST(StepAccess, NoAuthSubsystemDeniesWithoutDisplay) {
    struct Setup {
        std::string name;
        bool with_framework;
        bool with_auth;
    };
    for (const Setup& s : {Setup{"no framework", false, false}, Setup{"no auth", true, false}}) {
        FakeEnvironment env;
        if (!s.with_auth) env.halcor.auth_ptr = nullptr;
        const auto result =
            checkvRBAC_access("save", step_with("{require_auth: true}"), s.with_framework ? &env.halcor : nullptr,
                              nullptr, env.logger(), &env.display());
        EXPECT_EQ(result, RBAC_ACCESS_DENIED) << s.name;
        EXPECT_EQ(log_lines(env.logger()), (std::vector<LogLine>{{LogLevel::Warning, NO_AUTH}})) << s.name;
        EXPECT_TRUE(env.display().events.empty()) << s.name;
    }
}

TEST(StepAccess, WalkerWithoutFrameworkDeniesEvenWithFrameworkArgument) {
    FakeEnvironment env;
    env.walker.halcor_ptr = nullptr;
    env.auth().authenticated = true;
    const auto result = checkvRBAC_access("save", step_with("{require_auth: true}"), &env.halcor, &env.walker,
                                          env.logger(), &env.display());
    EXPECT_EQ(result, RBAC_ACCESS_DENIED);
    EXPECT_EQ(log_lines(env.logger()), (std::vector<LogLine>{{LogLevel::Warning, NO_AUTH}}));
    EXPECT_TRUE(env.auth().calls.empty());
}

TEST(StepAccess, WalkersFrameworkWinsOverArgument) {
    FakeEnvironment env;  // walker serves env.halcor, whose user is anonymous
    FakeFramework other;  // passed as the argument, with a logged-in user
    other.fake_auth.authenticated = true;
    const auto result =
        checkvRBAC_access("save", step_with("{require_auth: true}"), &other, &env.walker, env.logger(), &env.display());
    EXPECT_EQ(result, RBAC_ACCESS_DENIED);
    EXPECT_TRUE(other.fake_auth.calls.empty());
    EXPECT_EQ(env.auth().count("is_authenticated"), 1u);
}

TEST(StepAccess, FrameworkArgumentUsedWithoutWalker) {
    FakeFramework framework;
    framework.fake_auth.authenticated = true;
    core::RecordingLogger logger;
    EXPECT_EQ(checkvRBAC_access("save", step_with("{require_auth: true}"), &framework, nullptr, logger, nullptr),
              RBAC_ACCESS_GRANTED);
    EXPECT_EQ(logger.texts(LogLevel::Debug), std::vector<std::string>{GRANTED});
}

TEST(StepAccess, BlockGateReadsTopLevelMetadata) {
    FakeEnvironment env;
    Value block = core::from_yaml("{vRBAC: {require_auth: true}, step1: hello, step2: world}");
    EXPECT_EQ(checkvRBAC_access("Block/Workflow", block, &env.halcor, &env.walker, env.logger(), &env.display()),
              RBAC_ACCESS_DENIED);
    EXPECT_EQ(env.logger().texts(LogLevel::Warning),
              std::vector<std::string>{"[RBAC] Access denied for 'Block/Workflow': Authentication required"});
}

TEST(StepAccess, ADeniedBlockIsNamedAsItsPageAndOnlyAGuestIsToldToLogIn) {
    const auto contents = [](const std::vector<Value>& events) {
        std::vector<std::string> out;
        for (const Value& event : events) out.push_back(core::str(event.get("content")));
        return out;
    };
    Value block = core::from_yaml("{vRBAC: {require_role: admin}, step1: hello}");
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in);
        FakeEnvironment env;
        env.auth().authenticated = signed_in;
        env.auth().role_granted = false;
        env.halcor.session_value.set("vBlock", "Staff_Room");
        EXPECT_EQ(checkvRBAC_access("Block/Workflow", block, &env.halcor, &env.walker, env.logger(), &env.display()),
                  RBAC_ACCESS_DENIED);
        std::vector<std::string> expected = {
            "", "[ACCESS DENIED] Staff Room",
            signed_in ? "Reason: Role required: admin" : "Reason: Authentication required"};
        if (!signed_in) expected.push_back("Tip: Check your role/permissions or log in");
        expected.push_back("");
        EXPECT_EQ(contents(env.display().events), expected);
    }
}

TEST(StepAccess, RequirementReachesAuthUnchanged) {
    FakeEnvironment env;
    env.auth().authenticated = true;
    Value step = step_with("{require_role: [admin, editor], require_permission: [read]}");
    checkvRBAC_access("save", step, &env.halcor, nullptr, env.logger(), nullptr);
    ASSERT_EQ(env.auth().calls.size(), 4u);  // is_authenticated, has_role, is_authenticated, has_permission
    EXPECT_TRUE(env.auth().calls[1].argument.same(step.get("vRBAC").get("require_role")));
    EXPECT_TRUE(env.auth().calls[3].argument.same(step.get("vRBAC").get("require_permission")));
}

TEST(StepAccess, MetadataThatIsNotAMappingIsDeniedNamingThePage) {
    for (const char* metadata : {"admin", "[admin]", "1"}) {
        FakeEnvironment env;
        env.auth().authenticated = true;
        env.halcor.session_value.set("vVaFile", "@.UI.ui.main");
        env.halcor.session_value.set("vBlock", "Staff_Room");
        EXPECT_EQ(checkvRBAC_access("Block/Workflow", step_with(metadata), &env.halcor, &env.walker, env.logger(),
                                    &env.display()),
                  RBAC_ACCESS_DENIED)
            << metadata;
        const std::string kind = core::type_name(core::from_yaml(metadata));
        EXPECT_EQ(env.logger().texts(LogLevel::Error),
                  std::vector<std::string>{"[RBAC] Configuration error in @.UI.ui.main, block 'Staff_Room': vRBAC must "
                                           "be a mapping of access rules, not " +
                                           kind + "; access denied"});
        // A signed-in user: no tip to log in. Only whether the user signed in was asked.
        EXPECT_EQ(env.display().events.size(), 4u);
        EXPECT_EQ(env.auth().calls.size(), env.auth().count("is_authenticated"));
        EXPECT_EQ(env.auth().count("is_authenticated"), 1u);
    }
}

// A framework instance that counts the takings of its lock (the session's guard).
class LockCountingFramework : public FakeFramework {
  public:
    std::unique_lock<std::recursive_mutex> lock() const override {
        ++locks;
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }
    mutable int locks = 0;

  private:
    mutable std::recursive_mutex mutex_;
};

// A check without a display (the navigation bar's, a command's) shows no notice, so it reads
// nothing of the session for one and asks the auth service nothing more than its rules need.
TEST(StepAccess, AQuietDenialReadsNoSessionForTheNoticeItDoesNotShow) {
    struct Case {
        const char* name;
        const char* metadata;
        bool authenticated;
        std::size_t is_authenticated;  // calls without a display
        int locks;                     // without a display: the error log line names the page
    };
    const Case cases[] = {
        {"a visitor at a members' block", "{require_auth: true}", false, 1, 0},
        {"a member at an admins' block", "{require_role: admin}", true, 1, 0},
        {"a rule that cannot be read", "{require_rol: admin}", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value block = step_with(c.metadata);
        for (const bool shown : {false, true}) {
            LockCountingFramework instance;
            instance.fake_auth.authenticated = c.authenticated;
            instance.fake_auth.role_granted = false;
            instance.session_value.set("vBlock", "Staff_Room");
            EXPECT_EQ(checkvRBAC_access("Block/Workflow", block, &instance, nullptr, instance.recording_logger,
                                        shown ? &instance.recording_display : nullptr),
                      RBAC_ACCESS_DENIED);
            if (shown) {
                EXPECT_GT(instance.locks, c.locks);  // the page's name for the notice
                EXPECT_EQ(core::str(instance.recording_display.events.at(1).get("content")),
                          "[ACCESS DENIED] Staff Room");
            } else {
                EXPECT_EQ(instance.locks, c.locks);
                EXPECT_EQ(instance.fake_auth.count("is_authenticated"), c.is_authenticated);
            }
        }
    }
}

// A nested workflow's block is named by its step key, not by the page it is part of.
TEST(StepAccess, ADeniedNestedWorkflowIsNamedByItsStep) {
    FakeEnvironment env;
    env.auth().authenticated = true;
    env.auth().role_granted = false;
    env.halcor.session_value.set("vBlock", "Staff_Room");
    const Value block = core::from_yaml("{vRBAC: {require_role: admin}, step1: hello}");
    EXPECT_EQ(checkvRBAC_access("Block/Workflow", block, &env.halcor, &env.walker, env.logger(), &env.display(),
                                "Price_List"),
              RBAC_ACCESS_DENIED);
    ASSERT_EQ(env.display().events.size(), 4u);
    EXPECT_EQ(core::str(env.display().events[1].get("content")), "[ACCESS DENIED] Price List");
    // The log line keeps the check's key.
    EXPECT_EQ(env.logger().texts(LogLevel::Warning),
              std::vector<std::string>{"[RBAC] Access denied for 'Block/Workflow': Role required: admin"});
}

TEST(StepAccess, AuthErrorsReachTheCaller) {
    FakeEnvironment env;
    env.auth().throw_on = {"is_authenticated"};
    EXPECT_THROW(checkvRBAC_access("save", step_with("{require_auth: true}"), &env.halcor, nullptr, env.logger(),
                                   &env.display()),
                 core::RuntimeError);
    EXPECT_TRUE(env.logger().records().empty());
    EXPECT_TRUE(env.display().events.empty());
}

TEST(StepAccess, DenialWithoutDisplayStillLogs) {
    FakeEnvironment env;
    EXPECT_EQ(checkvRBAC_access("save", step_with("{require_auth: true}"), &env.halcor, nullptr, env.logger(), nullptr),
              RBAC_ACCESS_DENIED);
    EXPECT_EQ(log_lines(env.logger()), (std::vector<LogLine>{{LogLevel::Warning, DENIED_AUTH}}));
}

// Each notice line as [event, content, indent, break_after or "-" when absent], in key order.
std::vector<std::string> describe(const std::vector<Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string keys;
        for (const auto& [k, v] : e.as_dict()) keys += core::str(k) + ",";
        out.push_back(keys + "|" + core::str(e.get("event")) + "|" + core::str(e.get("content")) + "|" +
                      core::str(e.get("indent")) + "|" +
                      (e.contains("break_after") ? core::str(e.get("break_after")) : "-"));
    }
    return out;
}

TEST(StepAccess, AccessDeniedNoticeLines) {
    RecordingDisplay display;
    core::RecordingLogger logger;
    display_access_denied("save", "Role required: admin", &display, logger);
    const std::string full = "event,content,indent,break_after,|";
    EXPECT_EQ(describe(display.events), (std::vector<std::string>{
                                            full + "text||0|False",
                                            "event,content,indent,|error|[ACCESS DENIED] save|1|-",
                                            full + "text|Reason: Role required: admin|2|False",
                                            full + "text|Tip: Check your role/permissions or log in|2|False",
                                            full + "text||0|False",
                                        }));
    // Every line is a fresh mapping; indents are integers.
    EXPECT_FALSE(display.events[0].same(display.events[4]));
    EXPECT_TRUE(display.events[1].get("indent").is_int());
    EXPECT_EQ(log_lines(logger),
              (std::vector<LogLine>{{LogLevel::Warning, "[RBAC] Access denied for 'save': Role required: admin"}}));
}

TEST(StepAccess, GuestNoticeShowsFixedTextAndLogsReason) {
    RecordingDisplay display;
    core::RecordingLogger logger;
    display_access_denied_vguest("login", "some other reason", &display, logger);
    const std::string full = "event,content,indent,break_after,|";
    EXPECT_EQ(describe(display.events), (std::vector<std::string>{
                                            full + "text||0|False",
                                            full + "text|[ok] You're already logged in!|1|False",
                                            full + "text|This page is for guests only. Redirecting...|1|False",
                                            full + "text||0|False",
                                        }));
    EXPECT_EQ(log_lines(logger),
              (std::vector<LogLine>{{LogLevel::Info, "[RBAC] Access denied for 'login': some other reason"}}));
}

TEST(StepAccess, NoticesWithoutDisplayOnlyLog) {
    core::RecordingLogger logger;
    display_access_denied("a", "r1", nullptr, logger);
    display_access_denied_vguest("b", "r2", nullptr, logger);
    EXPECT_EQ(log_lines(logger), (std::vector<LogLine>{{LogLevel::Warning, "[RBAC] Access denied for 'a': r1"},
                                                       {LogLevel::Info, "[RBAC] Access denied for 'b': r2"}}));
}

TEST(StepAccess, DisplayFailureEndsNoticeBeforeLogLine) {
    RecordingDisplay display;
    display.fail_on_handle_call = 2;
    core::RecordingLogger logger;
    EXPECT_THROW(display_access_denied("save", "reason", &display, logger), core::RuntimeError);
    EXPECT_EQ(display.events.size(), 2u);
    EXPECT_TRUE(logger.records().empty());
}

TEST(StepAccess, KeyWithPercentSignLoggedAsIs) {
    core::RecordingLogger logger;
    display_access_denied("100%s done", "why %s", nullptr, logger);
    EXPECT_EQ(logger.texts(LogLevel::Warning),
              std::vector<std::string>{"[RBAC] Access denied for '100%s done': why %s"});
}

}  // namespace
}  // namespace vwizard
