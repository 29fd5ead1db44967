#pragma once
// Shared helpers of the strategy tests: blocks written as JSON, a scripted dispatch function and
// shortcuts over the recording doubles.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "support/recording_doubles.hpp"
#include "workflow/execution/stepper_base.hpp"

namespace vwizard::testing {

// A block (or a mapping of blocks) written as JSON; key order is kept.
inline core::Value block(std::string_view json) { return core::from_json(json); }

// Texts of a list value.
inline std::vector<std::string> texts_of(const core::Value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.items()) out.push_back(core::str(v));
    return out;
}

// A dispatch function answering from per-key scripts. A key's script is a list of answers used
// one per visit (the last one repeats); a key listed in `errors` throws core::RuntimeError.
struct ScriptedDispatch {
    std::map<std::string, std::vector<core::Value>> answers;
    std::map<std::string, std::string> errors;
    std::vector<std::string> calls;
    std::vector<core::Value> values;
    std::function<void(const std::string& key)> hook;

    void answer(const std::string& key, std::vector<core::Value> script) { answers[key] = std::move(script); }

    DispatchFn fn() {
        return [this](const std::string& key, const core::Value& value) -> core::Value {
            std::size_t visit = 0;
            for (const auto& k : calls) visit += (k == key);
            calls.push_back(key);
            values.push_back(value);
            if (hook) hook(key);
            if (auto e = errors.find(key); e != errors.end()) throw core::RuntimeError(e->second);
            auto a = answers.find(key);
            if (a == answers.end() || a->second.empty()) return core::Value();
            return a->second[std::min(visit, a->second.size() - 1)];
        };
    }
};

// Lines of one level whose text begins with `prefix`.
inline std::vector<std::string> lines_starting(const core::RecordingLogger& logger, core::LogLevel level,
                                               std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& t : logger.texts(level)) {
        if (t.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
}

// A vRBAC entry that needs a logged-in user.
inline core::Value needs_auth() { return core::Value::dict({{"require_auth", true}}); }
// A vRBAC entry for guests only.
inline core::Value guests_only() { return core::Value::dict({{"vGuest", true}}); }

}  // namespace vwizard::testing
