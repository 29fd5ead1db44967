#pragma once
// stepper_blocking: SequentialExecutor, the execution strategy of the terminal mode.
//
// `execute` runs one block in the caller's thread and returns when the run is over. Each step is
// announced, checked for access and dispatched (with its display shorthand expanded); its result
// steers the loop:
//   a. a text naming a step (by key, else by core name) jumps there (menu jump, with crumb);
//   b. "vBounce" goes back to the nearest earlier anchor menu ("~...*"), or on;
//   c. "vBack" at an anchor menu returns to the previous anchor menu of the crumb trail;
//   d. navigation signals, one-entry signal mappings and "vLink" mappings go to their callbacks,
//      and any outcome other than none ends the run;
//   e. a text beginning with "$" ends the run with that text (block jump);
//   f. any other non-plain result (mapping, list, float, object) loops back to the nearest
//      earlier anchor menu;
//   g. otherwise the step completed normally ("on_continue", unless reached by a menu jump or an
//      anchor menu).
// A denied step, a guest-only step met by a logged-in user, and a failed step whose "on_error"
// answered none are skipped. The loop has no pass limit: steps that jump back keep it going.
//
// The object keeps no run state between calls; one instance may run any number of blocks one
// after another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "workflow/execution/stepper_base.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard::stepper_blocking {

class SequentialExecutor : public ExecutionStrategy {
  public:
    using ExecutionStrategy::ExecutionStrategy;

    // Runs the block; answers none at its end, or what ended it: the block gate's "vBack", a
    // navigation outcome, a "$" block jump, or the "on_error" answer after a failed dispatch.
    core::Value execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                        const NavigationCallbacks& navigation_callbacks, const core::Value& context,
                        const core::Value& start_key, const core::Value& ws_callback,
                        const core::Value& block_name) override;

    // The block access gate: "vBack" when the block is refused, none otherwise. On a plain denial
    // outside the bridge mode it also shows "Press Enter to continue..." when there is a display.
    // A block that is not a dict throws core::TypeError.
    core::Value _check_block_rbac(const core::Value& items_dict);

    // The block's step keys in block order, without the keys that begin with "_".
    core::Value _filter_keys(const core::Value& items_dict, const std::string& _mode);
    // The step value with a display shorthand expanded into a "vDisplay" wrapper.
    core::Value _expand_shorthand(const std::string& key, const core::Value& value);

    // Turns a step result into a navigation outcome: follows a "vLink" mapping through the
    // engine's dispatcher, reads a one-entry signal mapping as its signal, hands a signal to its
    // callback (answering the callback's answer) or answers the signal itself without one; none
    // for anything else.
    core::Value _handle_navigation_result(const core::Value& result, const std::string& key,
                                          const NavigationCallbacks& navigation_callbacks);
    // The newest anchor menu of `trail` (a list of texts) before its last entry, or none.
    core::Value _find_prev_anchor_in_trail(const core::Value& trail);
    // The nearest position before `current_idx` whose key is an anchor menu, or nullopt.
    std::optional<std::size_t> _find_menu_index(const core::Value& keys_list, std::int64_t current_idx);
    // Records a menu jump in the framework's crumb trail (APPEND), except for an anchor-menu
    // target, which is only logged. Without a navigation service nothing happens.
    void _handle_breadcrumb_tracking(const std::string& current_key, const std::string& selected_key,
                                     const core::Value& keys_list);

  private:
    struct Run;

    // Block data, dispatch function, keys and start position of a run of `block`.
    Run prepare_run(const core::Value& block, const DispatchFn& dispatch_fn, const NavigationCallbacks& callbacks,
                    const core::Value& context, const core::Value& start_key);
    // One pass of the loop: announces, checks and dispatches the step at the run's position and
    // follows its result. Answers what ends the run, or nullopt to go on.
    std::optional<core::Value> run_step(Run& run);
    // The "Processing key" log line and the "vKey" declaration.
    void announce_step(const std::string& key);
    // The rules a to g above, the first that applies deciding.
    std::optional<core::Value> follow_result(Run& run, const std::string& key, const core::Value& result);
    bool jump_to_menu_choice(Run& run, const std::string& key, const core::Value& result);
    bool bounce_to_anchor_menu(Run& run, const core::Value& result);
    bool back_to_trail_anchor(Run& run, const std::string& key, const core::Value& result);
    bool loop_to_anchor_menu(Run& run, const core::Value& result);
    void complete_step(Run& run, const std::string& key, const core::Value& result);
};

}  // namespace vwizard::stepper_blocking

namespace vwizard {
using stepper_blocking::SequentialExecutor;
}  // namespace vwizard
