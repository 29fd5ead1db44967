#include "workflow/step_access.hpp"

#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "workflow/step_markers.hpp"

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

// The name a denial notice gives what it refuses: a step by its key; a whole block ("Block/
// Workflow") by the readable name of `block_name` (a nested workflow's step key), else of the
// session's block, the page as the browser names it.
std::string denied_name(const std::string& key, const std::string& block_name, halcor::Framework* instance) {
    if (key != "Block/Workflow") return key;
    core::Value block(block_name);
    if (block_name.empty() && instance != nullptr) {
        // The session is shared with the instance's other threads.
        const auto guard = halcor::lock_of(instance);
        const core::Value session = instance->session();
        block = session.is_dict() ? session.get("vBlock") : core::Value();
    }
    const std::string name = block.is_str() ? step_markers::readable_name(block.as_str()) : std::string();
    return name.empty() ? key : name;
}

// What a denial refuses and to whom: the check's key, the block's name (see denied_name) and
// whether the user has signed in (as the check found it, so that the auth service is not asked
// again).
struct Denied {
    const std::string& key;
    const std::string& block_name;
    halcor::Framework* instance;
    bool signed_in;
};

// Denies with the notice; the tip to log in is for a visitor who has not signed in. The name is
// looked up only for a notice that is shown: a quiet check (no display) asks nothing more.
std::string_view deny(const Denied& denied, const std::string& reason, halcor::Display* display, core::Logger& logger) {
    const std::string shown =
        display != nullptr ? denied_name(denied.key, denied.block_name, denied.instance) : std::string();
    display_access_denied(denied.key, reason, display, logger, shown, !denied.signed_in);
    return wc::RBAC_ACCESS_DENIED;
}

// A role or permission requirement: one name, or a list of names.
bool is_requirement(const core::Value& requirement) {
    if (requirement.is_str()) return true;
    if (!requirement.is_sequence()) return false;
    for (const auto& name : requirement.items()) {
        if (!name.is_str()) return false;
    }
    return true;
}

// What is wrong with access metadata `rbac` (true), in words; empty when nothing is. A rule that
// cannot be read (a misspelt key, a list instead of a mapping) must never open the step.
std::string rule_problem(const core::Value& rbac) {
    if (!rbac.is_dict()) {
        return std::string(wci::RBAC_KEY) + " must be a mapping of access rules, not " + core::type_name(rbac);
    }
    for (const auto& [name, requirement] : rbac.as_dict()) {
        const std::string_view rule = name.is_str() ? std::string_view(name.as_str()) : std::string_view();
        const bool known = name.is_str() && (rule == wci::RBAC_VGUEST || rule == wci::RBAC_REQUIRE_AUTH ||
                                             rule == wci::RBAC_REQUIRE_ROLE || rule == wci::RBAC_REQUIRE_PERMISSION);
        if (!known) {
            return "unknown key " + core::repr(name) + " (the keys are " + std::string(wci::RBAC_VGUEST) + ", " +
                   std::string(wci::RBAC_REQUIRE_AUTH) + ", " + std::string(wci::RBAC_REQUIRE_ROLE) + " and " +
                   std::string(wci::RBAC_REQUIRE_PERMISSION) + ")";
        }
        const bool names = rule == wci::RBAC_REQUIRE_ROLE || rule == wci::RBAC_REQUIRE_PERMISSION;
        if (names && !requirement.is_none() && !is_requirement(requirement)) {
            return name.as_str() + " must be a name or a list of names, not " + core::type_name(requirement);
        }
    }
    return {};
}

// " in <page file>, block <name>" from the session of the framework instance, as far as known.
std::string where(halcor::Framework* instance, const std::string& key) {
    std::string place;
    core::Value file;
    core::Value block;
    if (instance != nullptr) {
        const auto guard = halcor::lock_of(instance);
        const core::Value session = instance->session();
        if (session.is_dict()) {
            file = session.get("vVaFile");
            block = session.get("vBlock");
        }
    }
    if (file.is_str()) place += " in " + file.as_str();
    if (block.is_str()) place += (place.empty() ? " in" : ",") + std::string(" block '") + block.as_str() + "'";
    if (key != "Block/Workflow") place += (place.empty() ? " at" : ",") + std::string(" step '") + key + "'";
    return place;
}

}  // namespace

namespace step_access_detail {

const core::Value* rbac_entry_by_hash(const core::Dict& fields) {
    static const core::Value RBAC_KEY(wci::RBAC_KEY);
    const auto it = fields.find(RBAC_KEY);
    return it == fields.end() ? nullptr : &it->second;
}

std::string_view check_access_rules(const std::string& key, const core::Value& entry, halcor::Framework* halcor,
                                    halcor::Walker* walker, core::Logger& logger, halcor::Display* display,
                                    const std::string& block_name) {
    if (!core::truthy(entry)) return wc::RBAC_ACCESS_GRANTED;
    const core::Value rbac = entry;

    // The walker's own framework instance wins over the one passed in, even when it is null.
    halcor::Framework* instance = walker != nullptr ? walker->halcor() : halcor;
    halcor::Auth* auth = instance != nullptr ? instance->auth() : nullptr;
    const Denied visitor{key, block_name, instance, false};
    const Denied member{key, block_name, instance, true};

    // Access rules that cannot be read are a configuration error: reported, and denied. Logging
    // in does not mend them, so the tip to log in is only for a visitor who has not.
    if (const std::string problem = rule_problem(rbac); !problem.empty()) {
        logger.error("[RBAC] Configuration error%s: %s; access denied", where(instance, key), problem);
        const bool signed_in = display != nullptr && auth != nullptr && auth->is_authenticated();
        return deny(signed_in ? member : visitor, "Invalid access rule: " + problem, display, logger);
    }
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
        return deny(visitor, auth_required, display, logger);
    }

    // A role requirement takes part whenever it is given, even as an empty text or list.
    const core::Value role = rbac.get(wci::RBAC_REQUIRE_ROLE);
    if (!role.is_none()) {
        if (!auth->is_authenticated()) return deny(visitor, auth_required, display, logger);
        if (!auth->has_role(role)) {
            return deny(member, fill(wci::MSG_ROLE_REQUIRED, requirement_text(role)), display, logger);
        }
    }

    // A permission requirement takes part only when it is true.
    const core::Value permission = rbac.get(wci::RBAC_REQUIRE_PERMISSION);
    if (core::truthy(permission)) {
        if (!auth->is_authenticated()) return deny(visitor, auth_required, display, logger);
        if (!auth->has_permission(permission)) {
            return deny(member, fill(wci::MSG_PERMISSION_REQUIRED, requirement_text(permission)), display, logger);
        }
    }

    logger.debug(wci::LOG_MSG_ACCESS_GRANTED, key);
    return wc::RBAC_ACCESS_GRANTED;
}

}  // namespace step_access_detail

void display_access_denied(const std::string& key, const std::string& reason, halcor::Display* display,
                           core::Logger& logger, const std::string& shown_name, bool offer_login) {
    if (display != nullptr) {
        const std::string& name = shown_name.empty() ? key : shown_name;
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
        display->handle(
            notice_line(wci::EVENT_ERROR, fill(wci::MSG_ACCESS_DENIED_HEADER, name), wci::INDENT_LEVEL_1, false));
        display->handle(notice_line(wci::EVENT_TEXT, fill(wci::MSG_DENIAL_REASON, reason), wci::INDENT_LEVEL_2, true));
        if (offer_login)
            display->handle(notice_line(wci::EVENT_TEXT, std::string(wci::MSG_DENIAL_TIP), wci::INDENT_LEVEL_2, true));
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
    }
    logger.warning(wci::LOG_MSG_ACCESS_DENIED, key, reason);
}

void display_access_denied_vguest(const std::string& key, const std::string& reason, halcor::Display* display,
                                  core::Logger& logger) {
    if (display != nullptr) {
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
        display->handle(
            notice_line(wci::EVENT_TEXT, "[ok] " + std::string(wci::MSG_VGUEST_ONLY), wci::INDENT_LEVEL_1, true));
        display->handle(notice_line(wci::EVENT_TEXT, std::string(wci::MSG_VGUEST_REDIRECT), wci::INDENT_LEVEL_1, true));
        display->handle(notice_line(wci::EVENT_TEXT, "", wci::INDENT_LEVEL_0, true));
    }
    logger.info(wci::LOG_MSG_ACCESS_DENIED, key, reason);
}

}  // namespace vwizard
