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
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard {

// The result texts, published here as well so that callers of the check can take them from here.
using workflow_constants::RBAC_ACCESS_DENIED;
using workflow_constants::RBAC_ACCESS_DENIED_VGUEST;
using workflow_constants::RBAC_ACCESS_GRANTED;

// Decides whether the step `key` with `value` may run. `key` is the step key, or "Block/Workflow"
// when `value` is a whole block. The framework instance is the walker's own when a walker is given
// (even when that is null), `halcor` otherwise; without one, or without its auth service, access
// is denied. `display` may be null. Answers RBAC_ACCESS_GRANTED, RBAC_ACCESS_DENIED or
// RBAC_ACCESS_DENIED_VGUEST.
//
// Metadata that is true but cannot be read (not a dict, a key other than the four, a role or
// permission that is neither a name nor a list of names) is a configuration error: it is logged
// at error level, naming the page file and block of the framework session ("vVaFile", "vBlock")
// when known, and access is denied with the notice, whatever the user may do. Errors of the auth
// service, the walker, the display and the logger propagate.
std::string_view checkvRBAC_access(const std::string& key, const core::Value& value, halcor::Framework* halcor,
                                   halcor::Walker* walker, core::Logger& logger, halcor::Display* display);

// Shows the five-line access-denied notice (when a display is given), then logs the denial at
// warning level.
void display_access_denied(const std::string& key, const std::string& reason, halcor::Display* display,
                           core::Logger& logger);

// Shows the four-line guest-only notice (when a display is given), then logs the denial at info
// level. The notice shows the fixed "already logged in" text; the log line carries `reason`.
void display_access_denied_vguest(const std::string& key, const std::string& reason, halcor::Display* display,
                                  core::Logger& logger);

}  // namespace vwizard
