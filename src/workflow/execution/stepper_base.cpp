#include "workflow/execution/stepper_base.hpp"

#include "core/errors.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::stepper_base {

namespace wc = workflow_constants::internal;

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
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
    if (!block_name.is_none() && !block_name.is_str()) {
        core::throw_argument_type("block_name", "str or None", block_name);
    }
    if (block_name.is_none() || block_name.as_str().empty()) return items_dict;

    const std::string& name = block_name.as_str();
    if (items_dict.contains(block_name)) {
        logger.debug("[vWizard] Extracting block: " + name);
        core::Value block = items_dict.get(block_name);
        if (!block.is_none() && !block.is_dict()) core::throw_argument_type("block", "dict or None", block);
        return block;
    }
    logger.warning("[vWizard] Block '" + name + "' not found, processing all keys");
    return items_dict;
}

core::Value ExecutionStrategy::_handle_dispatch_error(const std::exception_ptr& error, const std::string& key,
                                                      const NavigationCallbacks& navigation_callbacks) {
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

    if (navigation_callbacks.on_error) return navigation_callbacks.on_error(core::Value(error_value), key);
    return core::Value();
}

}  // namespace vwizard::stepper_base
