/*
 * Merges the answers of a block's "_data" queries into the run context before the block's steps
 * run. The free resolve_block_data checks its arguments, asks a launcher reached through a
 * dispatch, and copies each answered pair into the context's "_resolved_data" dict. DataResolver
 * takes the host's logger, framework instance and walker once, at construction, and forwards to
 * the free function; its other two methods only inspect the "_data" key.
 */
#include "workflow/managers/data_prefetch.hpp"

#include <exception>
#include <string>

#include "core/errors.hpp"

namespace vwizard {

namespace {

constexpr std::string_view KEY_DATA = "_data";
constexpr std::string_view KEY_RESOLVED_DATA = "_resolved_data";

void check_items_dict(const core::Value& items_dict) {
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
}

// Asks the data source's launcher for the block's data. The data source is the framework
// instance when there is one, else the walker.
core::Value ask_launcher(const core::Value& data_block, const core::Value& context, halcor::Framework* halcor,
                         halcor::Walker* walker) {
    // The framework instance's dispatch is taken even when it is null: the walker is then not
    // tried, and the check below throws.
    halcor::Dispatch* dispatch = nullptr;
    if (halcor != nullptr) {
        dispatch = halcor->dispatch();
    } else if (walker != nullptr) {
        dispatch = walker->dispatch();
    } else {
        // Thrown inside resolve_block_data's try, so it ends up logged at error level rather than
        // reaching that function's caller.
        throw core::AttributeError("no framework instance or walker to resolve data with");
    }
    if (dispatch == nullptr) throw core::AttributeError("the data source has no dispatch");
    halcor::Launcher* launcher = dispatch->launcher();
    if (launcher == nullptr) throw core::AttributeError("the dispatch has no launcher");
    return launcher->_resolve_block_data(data_block, context);
}

}  // namespace

core::Value resolve_block_data(const core::Value& items_dict, const core::Value& context, halcor::Framework* halcor,
                               halcor::Walker* walker, core::Logger& logger) {
    check_items_dict(items_dict);
    if (!context.is_none() && !context.is_dict()) core::throw_argument_type("context", "dict or None", context);

    if (!items_dict.contains(KEY_DATA)) {
        return core::truthy(context) ? context : core::Value::dict();
    }

    logger.info("[vWizard] Detected _data block, resolving queries before loop execution");
    // From here on, every path, failing or not, answers this context.
    const core::Value run_context = context.is_none() ? core::Value::dict() : context;

    try {
        const core::Value answer = ask_launcher(items_dict.get(KEY_DATA), run_context, halcor, walker);
        if (core::truthy(answer)) {
            // The empty dict is set before the type checks below, so a refused answer can still
            // leave an empty "_resolved_data" behind.
            if (!run_context.contains(KEY_RESOLVED_DATA)) run_context.set(KEY_RESOLVED_DATA, core::Value::dict());
            const core::Value resolved = run_context.get(KEY_RESOLVED_DATA);
            if (!resolved.is_dict()) core::throw_argument_type(KEY_RESOLVED_DATA, "dict", resolved);
            if (!answer.is_dict()) core::throw_argument_type("resolved data", "dict", answer);
            // Copy the pairs first: the answer may be the very dict it is merged into.
            const core::Dict entries = answer.as_dict();
            // Existing names are overwritten. Example: the context {"x": 1} and the answer
            // {"users": L} give {"x": 1, "_resolved_data": {"users": L}}.
            for (const auto& [name, data] : entries) resolved.set(name, data);
            logger.info("[vWizard] Resolved %s data queries, context enriched", entries.size());
        } else {
            logger.warning("[vWizard] _data block present but no data resolved");
        }
    } catch (const std::exception& e) {
        logger.error("[vWizard] Error resolving _data: %s", core::error_message(e));
    }
    return run_context;
}

DataResolver::DataResolver(const halcor::WizardHost& wizard)
    : wizard(wizard), logger(&halcor::required_logger(wizard)), halcor(wizard.halcor()), walker(wizard.walker()) {}

core::Value DataResolver::resolve_block_data(const core::Value& items_dict, const core::Value& context) const {
    return vwizard::resolve_block_data(items_dict, context, halcor, walker, *logger);
}

bool DataResolver::has_data_block(const core::Value& items_dict) const {
    check_items_dict(items_dict);
    return items_dict.contains(KEY_DATA);
}

core::Value DataResolver::get_data_block(const core::Value& items_dict) const {
    check_items_dict(items_dict);
    const core::Value block = items_dict.get(KEY_DATA);
    if (!block.is_none() && !block.is_dict()) core::throw_argument_type(KEY_DATA, "dict", block);
    return block;
}

}  // namespace vwizard
