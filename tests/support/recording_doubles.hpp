#pragma once
// Recording test doubles of the framework services and of the workflow engine host.
//
// Every double keeps the calls it receives, in order, in public vectors, and answers from public,
// settable fields. Pointers to collaborators are public `*_ptr` fields: set one to null to make
// that service absent. The doubles are neither copyable nor movable, because the wired pointers
// point into the objects themselves.
//
// Typical use:
//     vwizard::FakeEnvironment env;            // framework, walker, host, all wired together
//     env.host.walker_ptr = nullptr;           // a run without a walker
//     env.halcor.auth.authenticated = true;    // a logged-in user
//     ... run the code under test with env.host ...
//     EXPECT_EQ(env.host.logger.texts(core::LogLevel::Warning), ...);

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard {

// One logged line as (level, text), for comparing a logger's lines with a table of expected ones.
using LogLine = std::pair<core::LogLevel, std::string>;
std::vector<LogLine> log_lines(const core::RecordingLogger& logger);

// Base for the doubles: no copies, no moves.
struct PinnedDouble {
    PinnedDouble() = default;
    PinnedDouble(const PinnedDouble&) = delete;
    PinnedDouble& operator=(const PinnedDouble&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Display

struct DeclareCall {
    std::string text;
    std::string color;
    int indent;
    std::string style;
};

struct TextCall {
    std::string text;
    int indent;
    bool break_after;
};

class RecordingDisplay : public halcor::Display, private PinnedDouble {
  public:
    void vDeclare(const std::string& text, const std::string& color, int indent, const std::string& style) override;
    void text(const std::string& text, int indent, bool break_after) override;
    // Records the event (the same value, not a copy), then runs `on_handle` when it is set; a hook
    // that throws makes the call fail after it was recorded.
    void handle(const core::Value& event) override;

    std::vector<DeclareCall> declares;
    std::vector<TextCall> texts;
    std::vector<core::Value> events;
    // Every call in order, as "vDeclare: <text>", "text: <text>" or "handle: <event's content>".
    std::vector<std::string> sequence;
    std::function<void(const core::Value& event)> on_handle;
    // Convenience: when not zero, the handle call with this 1-based number throws
    // core::RuntimeError("display failure") (after being recorded).
    std::size_t fail_on_handle_call = 0;

    void clear();
};

// ---------------------------------------------------------------------------------------------
// Auth

struct AuthCall {
    std::string method;    // "is_authenticated", "has_role" or "has_permission"
    core::Value argument;  // none for is_authenticated; the requirement as passed otherwise
};

class FakeAuth : public halcor::Auth, private PinnedDouble {
  public:
    bool is_authenticated() override;
    bool has_role(const core::Value& requirement) override;
    bool has_permission(const core::Value& requirement) override;

    // Answers. The functions, when set, take precedence over the plain flags.
    bool authenticated = false;
    bool role_granted = true;
    bool permission_granted = true;
    std::function<bool(const core::Value& requirement)> role_fn;
    std::function<bool(const core::Value& requirement)> permission_fn;
    // When a method's name is here, that method throws core::RuntimeError("auth failure: <method>")
    // after recording the call.
    std::vector<std::string> throw_on;

    std::vector<AuthCall> calls;
    // How many times `method` was called.
    std::size_t count(const std::string& method) const;
};

// ---------------------------------------------------------------------------------------------
// Launcher

struct LauncherCall {
    core::Value data_block;  // as passed (same value)
    core::Value context;     // as passed (same value)
};

class FakeLauncher : public halcor::Launcher, private PinnedDouble {
  public:
    core::Value _resolve_block_data(const core::Value& data_block, const core::Value& context) override;

    // Answer: `answer_fn` when set, otherwise `answer` (none by default).
    core::Value answer;
    std::function<core::Value(const core::Value& data_block, const core::Value& context)> answer_fn;
    // When not empty, each call throws core::RuntimeError(throw_message) after being recorded.
    std::string throw_message;

    std::vector<LauncherCall> calls;
};

// ---------------------------------------------------------------------------------------------
// Dispatch

struct DispatchCall {
    std::string key;
    core::Value value;    // as passed (same value)
    core::Value context;  // as passed (same value)
    halcor::Walker* walker;
};

class RecordingDispatch : public halcor::Dispatch, private PinnedDouble {
  public:
    core::Value handle(const std::string& key, const core::Value& value, const core::Value& context,
                       halcor::Walker* walker) override;
    halcor::Launcher* launcher() override { return launcher_ptr; }

    // Answer, in this order of precedence: `answer` when set (it may throw); a core::RuntimeError
    // with the message in `errors[key]`; `results[key]`; otherwise none.
    std::function<core::Value(const DispatchCall& call)> answer;
    std::map<std::string, std::string> errors;
    std::map<std::string, core::Value> results;

    halcor::Launcher* launcher_ptr = nullptr;

    std::vector<DispatchCall> calls;
    // The keys dispatched, in order.
    std::vector<std::string> keys() const;
};

// ---------------------------------------------------------------------------------------------
// Navigation

struct CrumbCall {
    std::string key;
    halcor::Walker* walker;
    std::string operation;
};

class RecordingNavigation : public halcor::Navigation, private PinnedDouble {
  public:
    // Records the call. When `session` is a dict, also keeps the trail under "vCrumbs" (a list):
    // "APPEND" appends the key; "POP_TO" removes the entries after the last occurrence of the key
    // (the whole trail stays when the key is not in it).
    void handle_vCrumbs(const std::string& key, halcor::Walker* walker, const std::string& operation) override;

    core::Value session;
    std::vector<CrumbCall> calls;
    // When not empty, each call throws core::RuntimeError(throw_message) after being recorded.
    std::string throw_message;
};

// ---------------------------------------------------------------------------------------------
// Schema cache

struct TransactionCall {
    std::string operation;  // "commit" or "rollback"
    std::string alias;
};

class RecordingSchemaCache : public halcor::SchemaCache, private PinnedDouble {
  public:
    void commit_transaction(const std::string& alias) override;
    void rollback_transaction(const std::string& alias) override;

    // When not empty, the call throws core::RuntimeError with this message after being recorded.
    std::string commit_error;
    std::string rollback_error;

    std::vector<TransactionCall> calls;
};

// ---------------------------------------------------------------------------------------------
// Framework instance and walker

// A framework instance that owns one double of each service and hands them out through the
// settable pointers (null = the service is absent).
class FakeFramework : public halcor::Framework, private PinnedDouble {
  public:
    FakeFramework();

    core::Logger* logger() override { return logger_ptr; }
    halcor::Display* display() override { return display_ptr; }
    core::Value session() override { return session_value; }
    halcor::Auth* auth() override { return auth_ptr; }
    halcor::Dispatch* dispatch() override { return dispatch_ptr; }
    halcor::Navigation* navigation() override { return navigation_ptr; }
    halcor::Walker* walker() override { return walker_ptr; }

    core::RecordingLogger recording_logger;
    RecordingDisplay recording_display;
    FakeAuth fake_auth;
    RecordingDispatch recording_dispatch;  // its launcher_ptr points at fake_launcher
    FakeLauncher fake_launcher;
    RecordingNavigation recording_navigation;  // keeps its trail in session_value
    core::Value session_value = core::Value::dict();

    core::Logger* logger_ptr = &recording_logger;
    halcor::Display* display_ptr = &recording_display;
    halcor::Auth* auth_ptr = &fake_auth;
    halcor::Dispatch* dispatch_ptr = &recording_dispatch;
    halcor::Navigation* navigation_ptr = &recording_navigation;
    halcor::Walker* walker_ptr = nullptr;
};

// A walker with its own dispatch, launcher and navigation doubles.
class FakeWalker : public halcor::Walker, private PinnedDouble {
  public:
    FakeWalker();
    explicit FakeWalker(halcor::Framework* framework);

    halcor::Framework* halcor() override { return halcor_ptr; }
    halcor::Dispatch* dispatch() override { return dispatch_ptr; }
    halcor::Navigation* navigation() override { return navigation_ptr; }

    RecordingDispatch recording_dispatch;  // its launcher_ptr points at fake_launcher
    FakeLauncher fake_launcher;
    RecordingNavigation recording_navigation;

    halcor::Framework* halcor_ptr = nullptr;
    halcor::Dispatch* dispatch_ptr = &recording_dispatch;
    halcor::Navigation* navigation_ptr = &recording_navigation;
};

// ---------------------------------------------------------------------------------------------
// Workflow engine host

// What managers and strategies read from the engine's main object, as settable fields. Only the
// logger is set by default (to the recording logger inside); everything else starts absent.
class FakeWizardHost : public halcor::WizardHost, private PinnedDouble {
  public:
    core::Logger* logger() const override { return logger_ptr; }
    halcor::Display* display() const override { return display_ptr; }
    halcor::Framework* halcor() const override { return halcor_ptr; }
    halcor::Walker* walker() const override { return walker_ptr; }
    core::Value vSession() const override { return session; }
    halcor::SchemaCache* schema_cache() const override { return schema_cache_ptr; }
    halcor::Dispatch* dispatch() const override { return dispatch_ptr; }

    core::RecordingLogger recording_logger;
    core::Logger* logger_ptr = &recording_logger;
    halcor::Display* display_ptr = nullptr;
    halcor::Framework* halcor_ptr = nullptr;
    halcor::Walker* walker_ptr = nullptr;
    core::Value session;  // none by default
    halcor::SchemaCache* schema_cache_ptr = nullptr;
    halcor::Dispatch* dispatch_ptr = nullptr;
};

// A framework, a walker serving it, a schema cache, an engine dispatcher and a host reading all
// of them, wired together:
//   host.halcor_ptr = &halcor, host.walker_ptr = &walker, walker.halcor_ptr = &halcor,
//   halcor.walker_ptr = &walker, host.display_ptr = &halcor.recording_display,
//   host.session = halcor.session_value, walker.recording_navigation.session = the same session,
//   host.schema_cache_ptr = &schema_cache, host.dispatch_ptr = &engine_dispatch.
struct FakeEnvironment : private PinnedDouble {
    FakeEnvironment();

    FakeFramework halcor;
    FakeWalker walker;
    RecordingSchemaCache schema_cache;
    RecordingDispatch engine_dispatch;
    FakeWizardHost host;

    // Shortcuts.
    core::RecordingLogger& logger() { return host.recording_logger; }
    RecordingDisplay& display() { return halcor.recording_display; }
    FakeAuth& auth() { return halcor.fake_auth; }
};

}  // namespace vwizard
