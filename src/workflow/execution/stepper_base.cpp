/*
 * Supplies the shared parts of the step-running strategies. StepValues records each step key's
 * place among the block's entries so that reading a step skips a key lookup, and
 * NavigationCallbacks tells whether any callback is set. ExecutionStrategy takes its services from
 * the host and provides the argument checks, block extraction, block access gate, start position
 * and dispatch-error report. The blocking executor calls these in order: check the arguments,
 * extract the block, gate access, resolve data and dispatch, find the start, then report each
 * failed dispatch.
 */
#include "workflow/execution/stepper_base.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "workflow/host_api/execution_mode.hpp"
#include "workflow/managers/data_prefetch.hpp"
#include "workflow/managers/step_dispatch.hpp"
#include "workflow/step_access.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::stepper_base {

namespace wc = workflow_constants::internal;

StepValues::StepValues(const core::Value& block, const core::Value& keys) : block_(block), keys_(keys) {
    const auto& entries = block.as_dict().values_container();
    const core::List& list = keys.as_list();
    // Every key kept (the usual block, without metadata): each key's place is its position.
    if (list.size() == entries.size()) return;
    places_.reserve(list.size());
    std::size_t place = 0;
    // Scans forward only, so keys must come in block order. For entries a, _meta, b, c and keys a,
    // b, c, the places are 0, 2, 3. A key that is never found gets entries.size(), and so does
    // every key after it, which sends at() to by_key.
    for (const core::Value& key : list) {
        while (place < entries.size() && !same_key(entries[place].first, key)) ++place;
        places_.push_back(place);
        // The next search starts after the matched entry, so two equal keys in the list map to
        // different places.
        if (place < entries.size()) ++place;
    }
}

const core::Value& StepValues::by_key(std::size_t idx) const {
    // A static none value lets a reference be returned when the block no longer holds the key.
    static const core::Value missing;
    const core::Value* found = block_.find(keys_.as_list()[idx]);
    return found != nullptr ? *found : missing;
}

bool NavigationCallbacks::empty() const {
    return !on_back && !on_exit && !on_stop && !on_error && !on_continue && !on_get_trail && !on_anchor_return;
}

ExecutionStrategy::ExecutionStrategy(const halcor::WizardHost& wizard)
    : wizard(wizard),
      logger(halcor::required_logger(wizard)),
      display(wizard.display()),
      halcor(wizard.halcor()),
      walker(wizard.walker()),
      vSession(wizard.vSession()),
      schema_cache(wizard.schema_cache()) {}

void ExecutionStrategy::check_execute_arguments(const core::Value& items_dict, const core::Value& context,
                                                const core::Value& start_key, const core::Value& block_name) {
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
    if (!context.is_none() && !context.is_dict()) core::throw_argument_type("context", "dict or None", context);
    if (!start_key.is_none() && !start_key.is_str()) core::throw_argument_type("start_key", "str or None", start_key);
    if (!block_name.is_none() && !block_name.is_str()) {
        core::throw_argument_type("block_name", "str or None", block_name);
    }
}

core::Value ExecutionStrategy::_extract_block(const core::Value& items_dict, const core::Value& block_name) {
    // The checks repeat here because this method is public and can be called without
    // check_execute_arguments.
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
    if (!block_name.is_none() && !block_name.is_str()) {
        core::throw_argument_type("block_name", "str or None", block_name);
    }
    if (block_name.is_none() || block_name.as_str().empty()) return items_dict;

    const std::string& name = block_name.as_str();
    if (items_dict.contains(block_name)) {
        logger.debug("[vWizard] Extracting block: %s", name);
        core::Value block = items_dict.get(block_name);
        if (!block.is_none() && !block.is_dict()) core::throw_argument_type("block", "dict or None", block);
        return block;
    }
    logger.warning("[vWizard] Block '%s' not found, processing all keys", name);
    return items_dict;
}

core::Value ExecutionStrategy::_handle_dispatch_error(const std::exception_ptr& error, const std::string& key,
                                                      const NavigationCallbacks& navigation_callbacks) {
    // A null exception pointer throws TypeError before anything is logged or shown.
    if (!error) throw core::TypeError("error must be an exception, not NoneType");
    auto error_value = std::make_shared<core::ErrorValue>(error);

    // Rethrown here so that the log line carries this error's stack trace.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception&) {
        logger.error(core::exc_info, wc::LOG_MSG_DISPATCH_ERROR, key, error_value->message());
    }

    if (display != nullptr) {
        display->vDeclare(core::format_log(wc::MSG_DISPATCH_ERROR, {core::Value(key)}), std::string(wc::COLOR_ERROR),
                          wc::INDENT_LEVEL_1, std::string(wc::STYLE_FULL));
    }

    // A none answer here (or no on_error at all) lets the blocking loop skip the step and go on.
    if (navigation_callbacks.on_error) return navigation_callbacks.on_error(core::Value(error_value), key);
    return core::Value();
}

core::Value ExecutionStrategy::_resolve_block_data(const core::Value& items_dict, const core::Value& context) {
    return resolve_block_data(items_dict, context, halcor, walker, logger);
}

DispatchFn ExecutionStrategy::_get_dispatch_fn(DispatchFn dispatch_fn, const core::Value& context) {
    return make_dispatch_fn(std::move(dispatch_fn), context, halcor, walker);
}

core::Value ExecutionStrategy::check_block_access(const core::Value& items_dict, DenialPrompt prompt) {
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
    const std::string_view access =
        checkvRBAC_access("Block/Workflow", items_dict, halcor, walker, logger, display, wizard.nested_block_name());
    // Both kinds of refusal answer "vBack". Only the plain denial can show the Enter prompt, and
    // only when PressEnter is asked, the mode is not the bridge and a display exists.
    if (access == RBAC_ACCESS_DENIED) {
        logger.warning("[vWizard] Block-level RBAC denied access");
        if (prompt == DenialPrompt::PressEnter && !in_bridge_mode() && display != nullptr) {
            display->text("Press Enter to continue...", 1, true);
        }
        return core::Value(wc::SIGNAL_VBACK);
    }
    if (access == RBAC_ACCESS_DENIED_VGUEST) {
        logger.info("[vWizard] Block-level vGuest redirect (user authenticated)");
        return core::Value(wc::SIGNAL_VBACK);
    }
    return core::Value();
}

bool ExecutionStrategy::in_bridge_mode() const {
    // The session is shared with the framework's other threads.
    const auto guard = ::halcor::lock_of(halcor);
    return ::halcor::is_bridge_mode(::halcor::session_mode(vSession));
}

std::size_t ExecutionStrategy::start_position(const core::Value& keys, const core::Value& start_key) {
    // The first equal key wins. An unknown start key starts the run at 0 instead of failing: for
    // keys a, b, c, "b" gives 1 and "z" gives 0.
    if (!start_key.is_str() || start_key.as_str().empty()) return 0;
    const core::List& list = keys.as_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (core::equals(list[i], start_key)) return i;
    }
    return 0;
}

}  // namespace vwizard::stepper_base
