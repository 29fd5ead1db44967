#include "workflow/step_access.hpp"

#include <vector>

#include "core/errors.hpp"

namespace vwizard {

namespace wc = workflow_constants;
namespace wci = workflow_constants::internal;

namespace {

std::string fill(std::string_view format, const core::Value& arg) { return core::format_log(format, {arg}); }

// One notice line: a new DisplayEvent dict. The error header carries no "break_after".
core::Value notice_line(std::string_view event, const std::string& content, int indent, bool with_break_after) {
    core::Value line = core::Value::dict();
    line.set(wci::KEY_EVENT, event);
    line.set(wci::KEY_CONTENT, content);
    line.set(wci::KEY_INDENT, indent);
    if (with_break_after) line.set(wci::KEY_BREAK_AFTER, false);
    return line;
}

// The text naming a role or permission requirement: a single name as it is, anything else
// (a list of names) as "one of [...]".
std::string requirement_text(const core::Value& requirement) {
    if (requirement.is_str()) return requirement.as_str();
    return fill(wci::FORMAT_ONE_OF, requirement);
}

std::string_view deny(const std::string& key, const std::string& reason, halcor::Display* display,
                      core::Logger& logger) {
    display_access_denied(key, reason, display, logger);
    return wc::RBAC_ACCESS_DENIED;
}

}  // namespace

std::string_view checkvRBAC_access(const std::string& key, const core::Value& value, halcor::Framework* halcor,
                                   halcor::Walker* walker, core::Logger& logger, halcor::Display* display) {
    const core::Value rbac = value.is_dict() ? value.get(wci::RBAC_KEY) : core::Value();
    if (!core::truthy(rbac)) return wc::RBAC_ACCESS_GRANTED;
    if (!rbac.is_dict()) core::throw_argument_type(wci::RBAC_KEY, "dict", rbac);

    // The walker's own framework instance wins over the one passed in, even when it is null.
    halcor::Framework* instance = walker != nullptr ? walker->halcor() : halcor;
    halcor::Auth* auth = instance != nullptr ? instance->auth() : nullptr;
    if (auth == nullptr) {
        logger.warning(wci::LOG_MSG_NO_AUTH_SUBSYSTEM);
        return wc::RBAC_ACCESS_DENIED;
    }

    if (core::truthy(rbac.get(wci::RBAC_VGUEST)) && auth->is_authenticated()) {
        display_access_denied_vguest(key, std::string(wci::MSG_VGUEST_ONLY), display, logger);
        return wc::RBAC_ACCESS_DENIED_VGUEST;
    }

    const std::string auth_required(wci::MSG_AUTH_REQUIRED);
    if (core::truthy(rbac.get(wci::RBAC_REQUIRE_AUTH)) && !auth->is_authenticated()) {
        return deny(key, auth_required, display, logger);
    }

    // A role requirement takes part whenever it is given, even as an empty text or list.
    const core::Value role = rbac.get(wci::RBAC_REQUIRE_ROLE);
    if (!role.is_none()) {
        if (!auth->is_authenticated()) return deny(key, auth_required, display, logger);
        if (!auth->has_role(role)) {
            return deny(key, fill(wci::MSG_ROLE_REQUIRED, requirement_text(role)), display, logger);
        }
    }

    // A permission requirement takes part only when it is true.
    const core::Value permission = rbac.get(wci::RBAC_REQUIRE_PERMISSION);
    if (core::truthy(permission)) {
        if (!auth->is_authenticated()) return deny(key, auth_required, display, logger);
        if (!auth->has_permission(permission)) {
            return deny(key, fill(wci::MSG_PERMISSION_REQUIRED, requirement_text(permission)), display, logger);
        }
    }

    logger.debug(wci::LOG_MSG_ACCESS_GRANTED, key);
    return wc::RBAC_ACCESS_GRANTED;
}

void display_access_denied(const std::string& key, const std::string& reason, halcor::Display* display,
                           core::Logger& logger) {
    if (display != nullptr) {
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
        display->handle(notice_line(wci::EVENT_ERROR, fill(wci::MSG_ACCESS_DENIED_HEADER, key), wci::INDENT_LEVEL_1,
                                    false));
        display->handle(notice_line(wci::EVENT_TEXT, fill(wci::MSG_DENIAL_REASON, reason), wci::INDENT_LEVEL_2, true));
        display->handle(notice_line(wci::EVENT_TEXT, std::string(wci::MSG_DENIAL_TIP), wci::INDENT_LEVEL_2, true));
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
    }
    logger.warning(wci::LOG_MSG_ACCESS_DENIED, key, reason);
}

void display_access_denied_vguest(const std::string& key, const std::string& reason, halcor::Display* display,
                                  core::Logger& logger) {
    if (display != nullptr) {
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
        display->handle(notice_line(wci::EVENT_TEXT, "[ok] " + std::string(wci::MSG_VGUEST_ONLY),
                                    wci::INDENT_LEVEL_1, true));
        display->handle(
            notice_line(wci::EVENT_TEXT, std::string(wci::MSG_VGUEST_REDIRECT), wci::INDENT_LEVEL_1, true));
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
    }
    logger.info(wci::LOG_MSG_ACCESS_DENIED, key, reason);
}

}  // namespace vwizard
