#include "workflow/execution/stepper_blocking.hpp"

#include <exception>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "workflow/host_api/execution_mode.hpp"
#include "workflow/managers/step_key_filter.hpp"
#include "workflow/step_access.hpp"
#include "workflow/step_markers.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::stepper_blocking {

namespace wc = workflow_constants::internal;
using workflow_constants::is_navigation_signal;
using namespace step_markers;

namespace {

// Plain results are none, booleans, integers and texts; anything else (a mapping, a list, a
// fractional number, a nested run's results) is the result of a sub-workflow.
bool is_sub_wizard(const core::Value& result) {
    return !(result.is_none() || result.is_bool() || result.is_int() || result.is_str());
}

std::optional<std::size_t> position_of(const core::List& keys, const core::Value& key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (core::equals(keys[i], key)) return i;
    }
    return std::nullopt;
}

const core::List& key_list(const core::Value& keys_list) {
    if (!keys_list.is_list()) core::throw_argument_type("keys_list", "list", keys_list);
    return keys_list.as_list();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers taken over from the step services

core::Value SequentialExecutor::_check_block_rbac(const core::Value& items_dict) {
    return check_block_access(items_dict, DenialPrompt::PressEnter);
}

core::Value SequentialExecutor::_filter_keys(const core::Value& items_dict, const std::string& _mode) {
    return step_key_filter::sequential_filter_keys(items_dict, core::Value(_mode));
}

core::Value SequentialExecutor::_expand_shorthand(const std::string& key, const core::Value& value) {
    return step_key_filter::sequential_expand_shorthand(core::Value(key), value);
}

// ---------------------------------------------------------------------------------------------
// Menu navigation, anchors and breadcrumbs

core::Value SequentialExecutor::_handle_navigation_result(const core::Value& result, const std::string& key,
                                                          const NavigationCallbacks& navigation_callbacks) {
    if (result.is_dict() && result.contains("vLink")) {
        halcor::Dispatch* dispatcher = wizard.dispatch();
        if (dispatcher == nullptr) throw core::AttributeError("'vWizard' object has no attribute 'dispatch'");
        return dispatcher->handle("vLink", result.get("vLink"), core::Value(), walker);
    }

    // Only a text or a one-entry mapping can be a navigation signal.
    if (!result.is_str() && !result.is_dict()) return core::Value();
    core::Value signal = result;
    if (result.is_dict() && result.as_dict().size() == 1) {
        const core::Value& only_key = result.as_dict().begin()->first;
        if (only_key.is_str() && is_navigation_signal(only_key.as_str())) {
            logger.debug("[vWizard] Normalized dict signal %s -> '%s'", result, only_key);
            signal = only_key;
        }
    }
    if (!signal.is_str() || !is_navigation_signal(signal.as_str())) return core::Value();

    const std::string& text = signal.as_str();
    if (text == wc::SIGNAL_VBACK) {
        if (navigation_callbacks.on_back) return navigation_callbacks.on_back(signal);
    } else if (text == wc::SIGNAL_EXIT) {
        if (navigation_callbacks.on_exit) return navigation_callbacks.on_exit(signal);
    } else if (text == wc::SIGNAL_STOP) {
        if (navigation_callbacks.on_stop) return navigation_callbacks.on_stop(signal);
    } else {  // "error" and the empty text
        if (navigation_callbacks.on_error) return navigation_callbacks.on_error(signal, key);
    }
    return signal;
}

core::Value SequentialExecutor::_find_prev_anchor_in_trail(const core::Value& trail) {
    if (!trail.is_list()) core::throw_argument_type("trail", "list", trail);
    const core::List& entries = trail.as_list();
    // The last entry is the current menu and never an answer.
    for (std::size_t i = entries.size() > 0 ? entries.size() - 1 : 0; i-- > 0;) {
        const core::Value& entry = entries[i];
        if (!entry.is_str()) core::throw_argument_type("trail entry", "str", entry);
        if (is_anchor_menu(entry.as_str())) return entry;
    }
    return core::Value();
}

std::optional<std::size_t> SequentialExecutor::_find_menu_index(const core::Value& keys_list,
                                                                std::int64_t current_idx) {
    const core::List& keys = key_list(keys_list);
    if (current_idx <= 0) return std::nullopt;
    std::size_t i = std::min(static_cast<std::size_t>(current_idx), keys.size());
    while (i-- > 0) {
        if (keys[i].is_str() && is_anchor_menu(keys[i].as_str())) return i;
    }
    return std::nullopt;
}

void SequentialExecutor::_handle_breadcrumb_tracking(const std::string& /*current_key*/,
                                                     const std::string& selected_key, const core::Value& keys_list) {
    key_list(keys_list);
    halcor::Navigation* navigation = nullptr;
    if (halcor != nullptr) {
        navigation = halcor->navigation();
    } else if (walker != nullptr) {
        navigation = walker->navigation();
    }
    if (navigation == nullptr) return;

    if (is_anchor_menu(selected_key)) {
        logger.debug("[Menu Nav] Jumping to anchor '%s' - deferring append to modifier", selected_key);
        return;
    }
    logger.debug("[Menu Nav] Navigating to '%s' - APPEND operation", selected_key);
    navigation->handle_vCrumbs(selected_key, nullptr, "APPEND");
}

// ---------------------------------------------------------------------------------------------
// The stepping loop

// The state of one run, local to one execute call.
struct SequentialExecutor::Run {
    const core::Value block;
    const core::Value keys_value;  // the step keys (a list of texts), fixed for the run
    const StepValues values;       // the block's values of those keys
    const DispatchFn dispatch;
    const NavigationCallbacks& callbacks;
    std::size_t idx = 0;     // the step to run next
    bool jumped_to = false;  // the step at idx was reached by a menu jump

    const core::List& keys() const { return keys_value.as_list(); }
    const std::string& key_at(std::size_t i) const { return keys()[i].as_str(); }
};

core::Value SequentialExecutor::execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                                        const NavigationCallbacks& navigation_callbacks, const core::Value& context,
                                        const core::Value& start_key, const core::Value& /*ws_callback*/,
                                        const core::Value& block_name) {
    check_execute_arguments(items_dict, context, start_key, block_name);

    const core::Value block = _extract_block(items_dict, block_name);
    const core::Value rbac_signal = _check_block_rbac(block);
    if (!rbac_signal.is_none()) return rbac_signal;

    Run run = prepare_run(block, dispatch_fn, navigation_callbacks, context, start_key);
    while (run.idx < run.keys().size()) {
        if (std::optional<core::Value> answer = run_step(run)) return *answer;
    }
    return core::Value();
}

SequentialExecutor::Run SequentialExecutor::prepare_run(const core::Value& block, const DispatchFn& dispatch_fn,
                                                        const NavigationCallbacks& callbacks,
                                                        const core::Value& context, const core::Value& start_key) {
    const core::Value run_context = _resolve_block_data(block, context);
    if (!run_context.is_none() && !run_context.is_dict()) {
        core::throw_argument_type("context", "dict or None", run_context);
    }
    core::Value keys = _filter_keys(block, std::string(halcor::MODE_TERMINAL));
    StepValues values(block, keys);
    Run run{block, std::move(keys), std::move(values), _get_dispatch_fn(dispatch_fn, run_context), callbacks};
    run.idx = start_position(run.keys_value, start_key);
    return run;
}

std::optional<core::Value> SequentialExecutor::run_step(Run& run) {
    // A page run that is to end (stopped, past its time, an allocation refused wherever that was
    // caught) goes no further than its next step.
    core::check_run_stop();
    // The terminal filter only keeps text keys; the key list is fixed for the run.
    const std::string& key = run.key_at(run.idx);
    const core::Value& value = run.values.at(run.idx);
    announce_step(key);
    // Most steps are no display shorthand: their value goes to the dispatch as it is.
    core::Value expansion;
    const bool expands = step_key_filter::is_shorthand_key(key);
    if (expands) expansion = _expand_shorthand(key, value);
    const core::Value& expanded = expands ? expansion : value;

    // The access check reads the step as written, not its expanded form. A guest-only step met by
    // a logged-in user has shown its notice and is skipped like a denied one.
    const std::string_view access = checkvRBAC_access(key, value, halcor, walker, logger, display);
    if (access == RBAC_ACCESS_DENIED || access == RBAC_ACCESS_DENIED_VGUEST) {
        ++run.idx;
        return std::nullopt;
    }

    core::Value result;
    try {
        result = run.dispatch(key, expanded);
    } catch (const std::exception&) {
        core::Value answer = _handle_dispatch_error(std::current_exception(), key, run.callbacks);
        if (!answer.is_none()) return answer;
        ++run.idx;
        return std::nullopt;
    }
    return follow_result(run, key, result);
}

void SequentialExecutor::announce_step(const std::string& key) {
    logger.debug(wc::LOG_MSG_PROCESSING_KEY, key);
    if (display != nullptr) {
        display->vDeclare(core::format_log(wc::MSG_VKEY_DISPLAY, {core::Value(key)}), std::string(wc::COLOR_MAIN),
                          wc::INDENT_LEVEL_2, std::string(wc::STYLE_SINGLE));
    }
}

std::optional<core::Value> SequentialExecutor::follow_result(Run& run, const std::string& key,
                                                             const core::Value& result) {
    // The first rule that applies decides; a text names a step before it is read as a signal.
    if (jump_to_menu_choice(run, key, result)) return std::nullopt;                        // a
    if (bounce_to_anchor_menu(run, result)) return std::nullopt;                           // b
    if (back_to_trail_anchor(run, key, result)) return std::nullopt;                       // c
    const core::Value nav_result = _handle_navigation_result(result, key, run.callbacks);  // d
    if (!nav_result.is_none()) return nav_result;
    if (is_block_jump(result)) {  // e
        logger.debug("[vWizard] vDelta detected: '%s' \u2014 stopping execute loop", result);
        return result;
    }
    if (loop_to_anchor_menu(run, result)) return std::nullopt;  // f
    complete_step(run, key, result);                            // g
    return std::nullopt;
}

// a. Menu jump: a text that is no navigation signal and names a step, by key first, then by core
// name.
bool SequentialExecutor::jump_to_menu_choice(Run& run, const std::string& key, const core::Value& result) {
    if (!result.is_str() || is_navigation_signal(result.as_str())) return false;
    std::optional<std::size_t> jump = position_of(run.keys(), result);
    for (std::size_t i = 0; !jump && i < run.keys().size(); ++i) {
        if (core_name(run.key_at(i)) == result.as_str()) jump = i;
    }
    if (!jump) return false;
    logger.debug(wc::LOG_MSG_MENU_SELECTED, result);
    _handle_breadcrumb_tracking(key, run.key_at(*jump), run.keys_value);
    run.idx = *jump;
    run.jumped_to = true;
    return true;
}

// b. "vBounce": back to the nearest earlier anchor menu, or on to the next step.
bool SequentialExecutor::bounce_to_anchor_menu(Run& run, const core::Value& result) {
    if (!result.is_str() || result.as_str() != wc::SIGNAL_VBOUNCE) return false;
    const std::optional<std::size_t> menu_idx = _find_menu_index(run.keys_value, static_cast<std::int64_t>(run.idx));
    if (menu_idx) {
        logger.debug("vBounce: jumping back to menu at index %s: %s", *menu_idx, run.key_at(*menu_idx));
        run.idx = *menu_idx;
    } else {
        ++run.idx;
    }
    return true;
}

// c. "vBack" at an anchor menu: back to the previous anchor menu of the crumb trail, unless the
// trail begins with an arrival marker or its anchor is not a step of this block.
bool SequentialExecutor::back_to_trail_anchor(Run& run, const std::string& key, const core::Value& result) {
    if (!result.is_str() || result.as_str() != wc::SIGNAL_VBACK || !is_anchor_menu(key)) return false;
    const core::Value trail = run.callbacks.on_get_trail ? run.callbacks.on_get_trail() : core::Value::list();
    const bool has_arrival_marker =
        trail.is_list() && !trail.as_list().empty() && is_arrival_marker(trail.as_list().front());
    const core::Value prev_anchor = _find_prev_anchor_in_trail(trail);
    if (has_arrival_marker || prev_anchor.is_none()) return false;
    const std::optional<std::size_t> target = position_of(run.keys(), prev_anchor);
    if (!target) return false;
    logger.debug("[vWizard] Anchor-Back (trail): '%s' vBack \u2192 '%s'", key, prev_anchor);
    if (run.callbacks.on_anchor_return) run.callbacks.on_anchor_return(prev_anchor.as_str());
    run.idx = *target;
    run.jumped_to = false;
    return true;
}

// f. A sub-workflow came back: loop to the nearest earlier anchor menu, when there is one.
bool SequentialExecutor::loop_to_anchor_menu(Run& run, const core::Value& result) {
    if (!is_sub_wizard(result)) return false;
    const std::optional<std::size_t> menu_idx = _find_menu_index(run.keys_value, static_cast<std::int64_t>(run.idx));
    if (!menu_idx) return false;
    const std::string& anchor_key = run.key_at(*menu_idx);
    logger.debug("[vWizard] Anchor loop: returning to '%s' at index %s", anchor_key, *menu_idx);
    if (run.callbacks.on_anchor_return) run.callbacks.on_anchor_return(anchor_key);
    run.jumped_to = false;
    run.idx = *menu_idx;
    return true;
}

// g. The step completed normally: "on_continue", unless it was reached by a menu jump or is an
// anchor menu.
void SequentialExecutor::complete_step(Run& run, const std::string& key, const core::Value& result) {
    if (run.callbacks.on_continue && !run.jumped_to && !is_anchor_menu(key)) run.callbacks.on_continue(result, key);
    if (display != nullptr) display->vDeclare("process_keys => next vKey", "MAIN", 1, "single");
    run.jumped_to = false;
    ++run.idx;
}

}  // namespace vwizard::stepper_blocking
