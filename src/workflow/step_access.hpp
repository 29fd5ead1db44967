#pragma once
// Access check of workflow steps and blocks.
//
// A step value that is a dict may carry access metadata under "vRBAC" with the keys "vGuest",
// "require_auth", "require_role" and "require_permission". The check asks the framework's auth
// service about the current user and answers one of the three result texts below. On a denial it
// shows a short notice through the display (when there is one) and writes an audit log line.
// The module keeps no state.

#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard {

// The result texts, published here as well so that callers of the check can take them from here.
using workflow_constants::RBAC_ACCESS_DENIED;
using workflow_constants::RBAC_ACCESS_DENIED_VGUEST;
using workflow_constants::RBAC_ACCESS_GRANTED;

namespace step_access_detail {

// The "vRBAC" entry of a mapping of more than a few keys, or null.
const core::Value* rbac_entry_by_hash(const core::Dict& fields);

// The access metadata of a step value: its "vRBAC" entry, or null when it has none. Step values
// are small mappings, checked once per step, so their keys are compared in place; only a large
// mapping is looked up by hash.
inline const core::Value* rbac_entry(const core::Value& value) {
    if (!value.is_dict()) return nullptr;
    const core::Dict& fields = value.as_dict();
    constexpr std::size_t SCAN_LIMIT = 8;
    if (fields.size() > SCAN_LIMIT) return rbac_entry_by_hash(fields);
    for (const auto& [key, entry] : fields) {
        if (key.is_str() && core::same_text(key.as_str(), workflow_constants::internal::RBAC_KEY)) return &entry;
    }
    return nullptr;
}

// The check for a value whose access metadata is `entry`.
// `block_name`: see checkvRBAC_access.
std::string_view check_access_rules(const std::string& key, const core::Value& entry, halcor::Framework* halcor,
                                    halcor::Walker* walker, core::Logger& logger, halcor::Display* display,
                                    const std::string& block_name = {});

}  // namespace step_access_detail

// Decides whether the step `key` with `value` may run. `key` is the step key, or "Block/Workflow"
// when `value` is a whole block. The framework instance is the walker's own when a walker is given
// (even when that is null), `halcor` otherwise; without one, or without its auth service, access
// is denied. `display` may be null. Answers RBAC_ACCESS_GRANTED, RBAC_ACCESS_DENIED or
// RBAC_ACCESS_DENIED_VGUEST.
//
// The denial notice names a denied block by the readable name of `block_name` when it is given
// (a nested workflow, by its step key), else of the framework session's block ("vBlock", the
// page); it looks the name up only when there is a display to show it. It offers the tip to log
// in only to a visitor who has not signed in, a configuration error's notice too.
//
// Metadata that is true but cannot be read (not a dict, a key other than the four, a role or
// permission that is neither a name nor a list of names) is a configuration error: it is logged
// at error level, naming the page file and block of the framework session ("vVaFile", "vBlock")
// when known, and access is denied with the notice, whatever the user may do. Errors of the auth
// service, the walker, the display and the logger propagate.
//
// Inline: a step without access metadata, the usual one, is granted without a call.
inline std::string_view checkvRBAC_access(const std::string& key, const core::Value& value, halcor::Framework* halcor,
                                          halcor::Walker* walker, core::Logger& logger, halcor::Display* display,
                                          const std::string& block_name = {}) {
    const core::Value* entry = step_access_detail::rbac_entry(value);
    if (entry == nullptr) return RBAC_ACCESS_GRANTED;
    return step_access_detail::check_access_rules(key, *entry, halcor, walker, logger, display, block_name);
}

// Shows the five-line access-denied notice (when a display is given), then logs the denial at
// warning level (with `key`). The notice names `shown_name` when it is given (a denied block by
// its page's readable name, "Office" rather than "Block/Workflow"), else `key`; without
// `offer_login` (a signed-in user) it leaves out the tip to log in.
void display_access_denied(const std::string& key, const std::string& reason, halcor::Display* display,
                           core::Logger& logger, const std::string& shown_name = {}, bool offer_login = true);

// Shows the four-line guest-only notice (when a display is given), then logs the denial at info
// level. The notice shows the fixed "already logged in" text; the log line carries `reason`.
void display_access_denied_vguest(const std::string& key, const std::string& reason, halcor::Display* display,
                                  core::Logger& logger);

}  // namespace vwizard
