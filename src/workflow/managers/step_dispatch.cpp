/*
 * Builds the callables that hand a workflow step, as a key and a value, to a dispatcher, and a
 * manager that chooses among them. A caller-supplied function always wins. Otherwise the walker's
 * dispatch is used when a walker is present, and failing that the framework instance's. The
 * closures keep the context and the raw walker or framework pointer, and look the dispatch up only
 * when called, so a missing dispatch surfaces as core::AttributeError at the first step rather
 * than when the closure is built.
 */
#include "workflow/managers/step_dispatch.hpp"

#include "core/errors.hpp"

namespace vwizard {

namespace {

constexpr std::string_view KEY_NESTED_WORKFLOW = "vWizard";

void check_context(const core::Value& context) {
    if (!context.is_none() && !context.is_dict()) core::throw_argument_type("context", "dict or None", context);
}

// A nested workflow travels to the dispatcher wrapped in {"vWizard": value}; every other step's
// value as it is. Out of line, as are the errors below: the dispatching frame stays on the stack
// while a step waits (a question to the browser), so it keeps no room for them.
[[gnu::noinline]] core::Value wrapped_nested_workflow(const core::Value& value) {
    return core::Value::dict({{KEY_NESTED_WORKFLOW, value}});
}

// Hands the step to `dispatch`.
core::Value dispatch_step(halcor::Dispatch& dispatch, const std::string& key, const core::Value& value,
                          const core::Value& context, halcor::Walker* walker) {
    // Only the key "vWizard" is wrapped: a value X reaches handle as {"vWizard": X}, still under
    // the key "vWizard".
    if (key == KEY_NESTED_WORKFLOW) return dispatch.handle(key, wrapped_nested_workflow(value), context, walker);
    return dispatch.handle(key, value, context, walker);
}

[[gnu::noinline, noreturn]] void throw_no_dispatch(const char* why) { throw core::AttributeError(why); }

}  // namespace

DispatchFn make_walker_dispatch(const core::Value& context, halcor::Walker* walker) {
    check_context(context);
    // The null checks run inside the closure on each call, not when it is built, and the captured
    // walker pointer must stay valid for as long as the closure is used.
    return [context, walker](const std::string& key, const core::Value& value) -> core::Value {
        if (walker == nullptr) throw_no_dispatch("no walker to dispatch with");
        halcor::Dispatch* dispatch = walker->dispatch();
        if (dispatch == nullptr) throw_no_dispatch("the walker has no dispatch");
        return dispatch_step(*dispatch, key, value, context, walker);
    };
}

DispatchFn make_default_dispatch(const core::Value& context, halcor::Framework* halcor) {
    check_context(context);
    return [context, halcor](const std::string& key, const core::Value& value) -> core::Value {
        // The walker read from the framework may be null and is only passed along to the handler;
        // a null framework throws on the next line, before it is used.
        halcor::Walker* walker = halcor != nullptr ? halcor->walker() : nullptr;
        if (halcor == nullptr) throw_no_dispatch("no framework instance to dispatch with");
        halcor::Dispatch* dispatch = halcor->dispatch();
        if (dispatch == nullptr) throw_no_dispatch("the framework instance has no dispatch");
        return dispatch_step(*dispatch, key, value, context, walker);
    };
}

DispatchFn make_dispatch_fn(DispatchFn custom_fn, const core::Value& context, halcor::Framework* halcor,
                            halcor::Walker* walker) {
    check_context(context);
    // The context is checked above even when a custom function that ignores it is returned, so a
    // wrong type is refused on every path.
    if (custom_fn) return custom_fn;
    if (walker != nullptr) return make_walker_dispatch(context, walker);
    return make_default_dispatch(context, halcor);
}

core::Value dispatch_step(const DispatchFn& fn, const core::Value& key, const core::Value& value) {
    // A non-text key throws before fn is called.
    if (!key.is_str()) core::throw_argument_type("key", "str", key);
    return fn(key.as_str(), value);
}

DispatchManager::DispatchManager(const halcor::WizardHost& wizard)
    : wizard(wizard), logger(&halcor::required_logger(wizard)), halcor(wizard.halcor()), walker(wizard.walker()) {}

DispatchFn DispatchManager::create_dispatch_fn(DispatchFn custom_fn, const core::Value& context) const {
    check_context(context);
    if (custom_fn) return custom_fn;
    if (walker != nullptr) return _create_walker_dispatch(context);
    return _create_halcor_dispatch(context);
}

DispatchFn DispatchManager::_create_walker_dispatch(const core::Value& context) const {
    return make_walker_dispatch(context, walker);
}

DispatchFn DispatchManager::_create_halcor_dispatch(const core::Value& context) const {
    return make_default_dispatch(context, halcor);
}

core::Value DispatchManager::enrich_context(const core::Value& context, const core::Value& kwargs) const {
    check_context(context);
    if (!kwargs.is_dict()) core::throw_argument_type("kwargs", "dict", kwargs);
    // With a None context a fresh dict is filled; kwargs entries replace same-named ones, e.g.
    // context {"a":1} with kwargs {"a":2,"b":3} gives {"a":2,"b":3}.
    const core::Value target = context.is_none() ? core::Value::dict() : context;
    // Copy the pairs first: `kwargs` may be the very dict being enriched.
    const core::Dict entries = kwargs.as_dict();
    for (const auto& [name, value] : entries) target.set(name, value);
    return target;
}

}  // namespace vwizard
