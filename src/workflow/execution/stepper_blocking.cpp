#include "workflow/execution/stepper_blocking.hpp"

#include <exception>

#include "core/errors.hpp"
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

    core::Value signal = result;
    if (result.is_dict() && result.as_dict().size() == 1) {
        const core::Value& only_key = result.as_dict().begin()->first;
        if (only_key.is_str() && is_navigation_signal(only_key.as_str())) {
            logger.debug("[vWizard] Normalized dict signal " + core::str(result) + " -> '" + only_key.as_str() + "'");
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
        logger.debug("[Menu Nav] Jumping to anchor '" + selected_key + "' - deferring append to modifier");
        return;
    }
    logger.debug("[Menu Nav] Navigating to '" + selected_key + "' - APPEND operation");
    navigation->handle_vCrumbs(selected_key, nullptr, "APPEND");
}

// ---------------------------------------------------------------------------------------------
// The stepping loop

core::Value SequentialExecutor::execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                                        const NavigationCallbacks& navigation_callbacks,
                                        const core::Value& context, const core::Value& start_key,
                                        const core::Value& /*ws_callback*/, const core::Value& block_name) {
    check_execute_arguments(items_dict, context, start_key, block_name);

    // Preparation: block, block gate, block data, dispatch function, keys, start position.
    const core::Value block = _extract_block(items_dict, block_name);
    core::Value rbac_signal = _check_block_rbac(block);
    if (!rbac_signal.is_none()) return rbac_signal;

    const core::Value run_context = _resolve_block_data(block, context);
    if (!run_context.is_none() && !run_context.is_dict()) {
        core::throw_argument_type("context", "dict or None", run_context);
    }
    const DispatchFn dispatch = _get_dispatch_fn(dispatch_fn, run_context);
    const core::Value keys_value = _filter_keys(block, std::string(halcor::MODE_TERMINAL));
    const core::List& keys = keys_value.as_list();

    std::size_t idx = start_position(keys_value, start_key);
    bool jumped_to = false;

    const NavigationCallbacks& callbacks = navigation_callbacks;
    while (idx < keys.size()) {
        // The terminal filter only keeps text keys.
        const std::string key = keys[idx].as_str();
        const core::Value value = block.get(keys[idx]);

        logger.debug(wc::LOG_MSG_PROCESSING_KEY, key);
        if (display != nullptr) {
            display->vDeclare(core::format_log(wc::MSG_VKEY_DISPLAY, {core::Value(key)}),
                              std::string(wc::COLOR_MAIN), wc::INDENT_LEVEL_2, std::string(wc::STYLE_SINGLE));
        }

        const core::Value expanded = _expand_shorthand(key, value);

        // The access check reads the step as written, not its expanded form. A guest-only step
        // met by a logged-in user has shown its notice and is skipped like a denied one.
        std::string_view access = checkvRBAC_access(key, value, halcor, walker, logger, display);
        if (access == RBAC_ACCESS_DENIED || access == RBAC_ACCESS_DENIED_VGUEST) {
            ++idx;
            continue;
        }

        core::Value result;
        try {
            result = dispatch(key, expanded);
        } catch (const std::exception&) {
            core::Value answer = _handle_dispatch_error(std::current_exception(), key, callbacks);
            if (answer.is_none()) {
                ++idx;
                continue;
            }
            return answer;
        }

        // a. Menu jump: a text naming a step, by key first, then by core name.
        if (result.is_str() && !is_navigation_signal(result.as_str())) {
            std::optional<std::size_t> jump = position_of(keys, result);
            if (!jump) {
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    if (core_name(keys[i].as_str()) == result.as_str()) {
                        jump = i;
                        break;
                    }
                }
            }
            if (jump) {
                logger.debug(wc::LOG_MSG_MENU_SELECTED, result);
                _handle_breadcrumb_tracking(key, keys[*jump].as_str(), keys_value);
                idx = *jump;
                jumped_to = true;
                continue;
            }
        }

        // b. Bounce back to the nearest earlier anchor menu, or on to the next step.
        if (result.is_str() && result.as_str() == wc::SIGNAL_VBOUNCE) {
            std::optional<std::size_t> menu_idx = _find_menu_index(keys_value, static_cast<std::int64_t>(idx));
            if (menu_idx) {
                logger.debug("vBounce: jumping back to menu at index " + std::to_string(*menu_idx) + ": " +
                             keys[*menu_idx].as_str());
                idx = *menu_idx;
            } else {
                ++idx;
            }
            continue;
        }

        // c. Back from an anchor menu to the previous anchor menu of the crumb trail.
        if (result.is_str() && result.as_str() == wc::SIGNAL_VBACK && is_anchor_menu(key)) {
            core::Value trail = callbacks.on_get_trail ? callbacks.on_get_trail() : core::Value::list();
            bool has_arrival_marker =
                trail.is_list() && !trail.as_list().empty() && is_arrival_marker(trail.as_list().front());
            core::Value prev_anchor = _find_prev_anchor_in_trail(trail);
            if (!has_arrival_marker && !prev_anchor.is_none()) {
                if (std::optional<std::size_t> target = position_of(keys, prev_anchor)) {
                    logger.debug("[vWizard] Anchor-Back (trail): '" + key + "' vBack \u2192 '" + prev_anchor.as_str() +
                                 "'");
                    if (callbacks.on_anchor_return) callbacks.on_anchor_return(prev_anchor.as_str());
                    idx = *target;
                    jumped_to = false;
                    continue;
                }
            }
        }

        // d. Navigation signals, signal mappings and links.
        core::Value nav_result = _handle_navigation_result(result, key, callbacks);
        if (!nav_result.is_none()) return nav_result;

        // e. Block jump: handed back to the caller.
        if (is_block_jump(result)) {
            logger.debug("[vWizard] vDelta detected: '" + result.as_str() + "' \u2014 stopping execute loop");
            return result;
        }

        // f. A sub-workflow came back: loop to the nearest earlier anchor menu.
        if (is_sub_wizard(result)) {
            std::optional<std::size_t> menu_idx = _find_menu_index(keys_value, static_cast<std::int64_t>(idx));
            if (menu_idx) {
                const std::string anchor_key = keys[*menu_idx].as_str();
                logger.debug("[vWizard] Anchor loop: returning to '" + anchor_key + "' at index " +
                             std::to_string(*menu_idx));
                if (callbacks.on_anchor_return) callbacks.on_anchor_return(anchor_key);
                jumped_to = false;
                idx = *menu_idx;
                continue;
            }
        }

        // g. The step completed normally.
        if (!jumped_to && !is_anchor_menu(key) && callbacks.on_continue) callbacks.on_continue(result, key);
        if (display != nullptr) display->vDeclare("process_keys => next vKey", "MAIN", 1, "single");
        jumped_to = false;
        ++idx;
    }
    return core::Value();
}

}  // namespace vwizard::stepper_blocking
