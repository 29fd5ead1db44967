/*
 * Implements the recording doubles declared in the header. Each service method follows one order:
 * it appends the call to its public record first, then throws core::RuntimeError when a failure
 * field is set, then answers from a hook function when one is set, and otherwise from plain
 * fields. Because the call is recorded before any throw, a test can assert on calls that failed.
 * The framework, walker and environment constructors only wire the members' pointers and sessions
 * to one another.
 */
#include "support/recording_doubles.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace vwizard {

// Keeps the logger's record order, so the result can be compared with a table of expected (level,
// text) pairs.
std::vector<LogLine> log_lines(const core::RecordingLogger& logger) {
    std::vector<LogLine> out;
    for (const auto& r : logger.records()) out.emplace_back(r.level, r.text);
    return out;
}

// ---------------------------------------------------------------------------------------------
// RecordingDisplay

void RecordingDisplay::vDeclare(const std::string& text, const std::string& color, int indent,
                                const std::string& style) {
    declares.push_back({text, color, indent, style});
    sequence.push_back("vDeclare: " + text);
}

void RecordingDisplay::text(const std::string& text, int indent, bool break_after) {
    texts.push_back({text, indent, break_after});
    sequence.push_back("text: " + text);
}

void RecordingDisplay::handle(const core::Value& event) {
    events.push_back(event);
    std::string content;
    // Only a dict event gives content; any other event is still recorded, with an empty content
    // after "handle: ".
    if (event.is_dict()) content = core::str(event.get("content", ""));
    sequence.push_back("handle: " + content);
    // events.size() is this call's 1-based number, because the event was pushed just above: with
    // fail_on_handle_call = 2, the second call throws. The throw comes before the hook, so
    // on_handle never runs for the failing call.
    if (fail_on_handle_call != 0 && events.size() == fail_on_handle_call) {
        throw core::RuntimeError("display failure");
    }
    if (on_handle) on_handle(event);
}

// on_handle and fail_on_handle_call are kept; since events restarts empty, the failing call number
// counts again from the next call.
void RecordingDisplay::clear() {
    declares.clear();
    texts.clear();
    events.clear();
    sequence.clear();
}

// ---------------------------------------------------------------------------------------------
// FakeAuth

namespace {

// Lets each FakeAuth method fail on demand after it has recorded its call.
void maybe_throw(const std::vector<std::string>& throw_on, const std::string& method) {
    if (std::find(throw_on.begin(), throw_on.end(), method) != throw_on.end()) {
        throw core::RuntimeError("auth failure: " + method);
    }
}

}  // namespace

bool FakeAuth::is_authenticated() {
    calls.push_back({"is_authenticated", core::Value()});
    maybe_throw(throw_on, "is_authenticated");
    return authenticated;
}

bool FakeAuth::has_role(const core::Value& requirement) {
    calls.push_back({"has_role", requirement});
    maybe_throw(throw_on, "has_role");
    // role_fn decides when set; otherwise role_granted answers every requirement alike.
    return role_fn ? role_fn(requirement) : role_granted;
}

bool FakeAuth::has_permission(const core::Value& requirement) {
    calls.push_back({"has_permission", requirement});
    maybe_throw(throw_on, "has_permission");
    return permission_fn ? permission_fn(requirement) : permission_granted;
}

std::size_t FakeAuth::count(const std::string& method) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const AuthCall& c) { return c.method == method; }));
}

// ---------------------------------------------------------------------------------------------
// FakeLauncher

core::Value FakeLauncher::_resolve_block_data(const core::Value& data_block, const core::Value& context) {
    calls.push_back({data_block, context});
    // An error message takes precedence over both answer_fn and answer.
    if (!throw_message.empty()) throw core::RuntimeError(throw_message);
    if (answer_fn) return answer_fn(data_block, context);
    return answer;
}

// ---------------------------------------------------------------------------------------------
// RecordingDispatch

core::Value RecordingDispatch::handle(const std::string& key, const core::Value& value, const core::Value& context,
                                      halcor::Walker* walker) {
    calls.push_back({key, value, context, walker});
    // When set, the hook decides alone: errors and results are not consulted. It receives the call
    // just recorded.
    if (answer) return answer(calls.back());
    // errors beats results for the same key; a key in neither map answers none.
    if (auto e = errors.find(key); e != errors.end()) throw core::RuntimeError(e->second);
    if (auto r = results.find(key); r != results.end()) return r->second;
    return core::Value();
}

std::vector<std::string> RecordingDispatch::keys() const {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const auto& c : calls) out.push_back(c.key);
    return out;
}

// ---------------------------------------------------------------------------------------------
// RecordingNavigation

void RecordingNavigation::handle_vCrumbs(const std::string& key, halcor::Walker* walker, const std::string& operation) {
    calls.push_back({key, walker, operation});
    if (!throw_message.empty()) throw core::RuntimeError(throw_message);
    // Without a dict session the call is only recorded.
    if (!session.is_dict()) return;
    core::Value trail = session.get("vCrumbs");
    // A missing or non-list trail is replaced by an empty list, which is stored under "vCrumbs".
    if (!trail.is_list()) {
        trail = core::Value::list();
        session.set("vCrumbs", trail);
    }
    auto& items = trail.as_list();
    if (operation == "APPEND") {
        items.push_back(core::Value(key));
    } else if (operation == "POP_TO") {
        // Scans from the end, so the last occurrence wins, and the resize keeps that entry: POP_TO
        // "a" on [a, b, a, c] leaves [a, b, a]. An absent key, or any other operation, leaves the
        // trail as it is.
        for (std::size_t i = items.size(); i-- > 0;) {
            if (items[i].is_str() && items[i].as_str() == key) {
                items.resize(i + 1);
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// RecordingSchemaCache

void RecordingSchemaCache::commit_transaction(const std::string& alias) {
    // Recorded first, so a failing commit still shows in calls.
    calls.push_back({"commit", alias});
    if (!commit_error.empty()) throw core::RuntimeError(commit_error);
}

void RecordingSchemaCache::rollback_transaction(const std::string& alias) {
    calls.push_back({"rollback", alias});
    if (!rollback_error.empty()) throw core::RuntimeError(rollback_error);
}

// ---------------------------------------------------------------------------------------------
// Framework, walker, environment

FakeFramework::FakeFramework() {
    // The dispatch's launcher() then hands out this framework's own launcher double.
    recording_dispatch.launcher_ptr = &fake_launcher;
    recording_navigation.session = session_value;
}

FakeWalker::FakeWalker() { recording_dispatch.launcher_ptr = &fake_launcher; }

// Delegates first, so the launcher wiring is done before halcor_ptr is set.
FakeWalker::FakeWalker(halcor::Framework* framework) : FakeWalker() { halcor_ptr = framework; }

FakeEnvironment::FakeEnvironment() {
    walker.halcor_ptr = &halcor;
    // The framework and walker point at each other, so code holding either one can reach the
    // other.
    halcor.walker_ptr = &walker;
    walker.recording_navigation.session = halcor.session_value;
    host.display_ptr = &halcor.recording_display;
    host.halcor_ptr = &halcor;
    host.walker_ptr = &walker;
    host.session = halcor.session_value;
    host.schema_cache_ptr = &schema_cache;
    host.dispatch_ptr = &engine_dispatch;
}

}  // namespace vwizard
