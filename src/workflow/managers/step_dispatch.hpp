#pragma once
// Dispatch functions of a workflow run. A dispatch function takes a step key and value and hands
// them, together with the run context, to the right dispatcher: the walker's when the run has a
// walker, the framework instance's otherwise. Step loops call it without caring which one serves.
//
// A dispatch function keeps the run context it was made with (the same dict, not a copy) and
// passes it with every step, so entries added to it later are seen by the following steps. The
// key "vWizard" (a nested workflow) reaches the dispatcher with its value wrapped in a new dict
// {"vWizard": value}. Errors of the dispatcher, or of reaching it, propagate unchanged.

#include <functional>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard {

// Runs one step: (key, value) -> the dispatcher's result. An empty function is "absent".
using DispatchFn = std::function<core::Value(const std::string& key, const core::Value& value)>;

// The dispatch function of a run: `custom_fn` when it is given; else a walker dispatch when
// `walker` is given; else a framework dispatch (also when `halcor` is null: that function then
// fails at its first call). `context` must be a dict or none (core::TypeError naming "context"),
// and is checked even when `custom_fn` is returned.
DispatchFn make_dispatch_fn(DispatchFn custom_fn, const core::Value& context, halcor::Framework* halcor,
                            halcor::Walker* walker);

// Calls `walker->dispatch()->handle(key, v, context, walker)`.
DispatchFn make_walker_dispatch(const core::Value& context, halcor::Walker* walker);
// Calls `halcor->dispatch()->handle(key, v, context, halcor->walker())`.
DispatchFn make_default_dispatch(const core::Value& context, halcor::Framework* halcor);

// Calls `fn` for a step key that arrives as a value (a dict key of a block): a key that is not a
// text is refused with core::TypeError naming "key" before `fn` is called.
core::Value dispatch_step(const DispatchFn& fn, const core::Value& key, const core::Value& value);

class DispatchManager {
  public:
    // Reads the host's logger (required), framework instance and walker.
    explicit DispatchManager(const halcor::WizardHost& wizard);

    // The run's dispatch function; see make_dispatch_fn.
    DispatchFn create_dispatch_fn(DispatchFn custom_fn, const core::Value& context) const;
    // A new walker dispatch over this manager's walker.
    DispatchFn _create_walker_dispatch(const core::Value& context) const;
    // A new framework dispatch over this manager's framework instance.
    DispatchFn _create_halcor_dispatch(const core::Value& context) const;
    // Adds the entries of `kwargs` (a dict, in its order) to `context` (a dict or none) and answers
    // the context: the caller's own dict changed in place, or a new one when `context` is none.
    core::Value enrich_context(const core::Value& context, const core::Value& kwargs = core::Value::dict()) const;

    const halcor::WizardHost& wizard;
    core::Logger* const logger;
    halcor::Framework* const halcor;
    halcor::Walker* const walker;
};

}  // namespace vwizard
