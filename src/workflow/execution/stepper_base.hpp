#pragma once
// stepper_base: ExecutionStrategy, the common base of the two ways the workflow engine runs one
// block of steps (the blocking terminal loop and the progressive chunk sequence), and the
// navigation callbacks a caller may hand to a run.
//
// A strategy is built by the engine's main object with itself as the only argument and copies
// the references it needs from it (logger, display, framework instance, walker, session and
// schema cache). It owns none of them. All strategy code is synchronous.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard {

// The run's step dispatcher: runs one step and answers its result. An empty function is absent.
// (The dispatch factory declares the same alias; both name the same type.)
using DispatchFn = std::function<core::Value(const std::string& key, const core::Value& value)>;

}  // namespace vwizard

namespace vwizard::stepper_base {

// The optional navigation callbacks of a run. An empty function is an absent entry; a struct
// whose entries are all empty counts as no callbacks at all. Only the blocking strategy calls
// them.
struct NavigationCallbacks {
    // Called with the signal ("vBack", "exit", "stop"); the answer is the run's outcome, and any
    // answer other than none ends the run.
    std::function<core::Value(const core::Value& signal)> on_back;
    std::function<core::Value(const core::Value& signal)> on_exit;
    std::function<core::Value(const core::Value& signal)> on_stop;
    // Called with either a text signal ("error" or the empty text) or a core::ErrorValue holding
    // a failed dispatch's error, then the step key. Same answer rule as above.
    std::function<core::Value(const core::Value& signal_or_error, const std::string& key)> on_error;
    // Called with the result of a normally completed step, then its key.
    std::function<void(const core::Value& result, const std::string& key)> on_continue;
    // Answers the crumb trail: a list of texts, the current menu last, possibly an arrival marker
    // ("$...") first.
    std::function<core::Value()> on_get_trail;
    // Called with the anchor menu key the loop is about to return to.
    std::function<void(const std::string& anchor_key)> on_anchor_return;

    // True when no entry is set.
    bool empty() const;
};

// The values of a run's step keys, read by each key's place among the block's entries rather
// than by hashing the key at every step. A block that has changed since (a step added or removed
// entries) is read by key again, so the value is always the block's current one.
//
// A value is answered in place, not copied: a copy of a step's mapping costs two atomic count
// changes per step, a good part of a plain step's cost. The reference is the block's entry, so
// it holds only while the block keeps its entries; a run's block is a loaded page file's, which
// nothing changes while it is shared (and a block changed between steps is read again by key).
class StepValues {
  public:
    StepValues() = default;
    // `block` is a dict and `keys` a list of some of its keys in block order (as the key filters
    // answer them).
    StepValues(const core::Value& block, const core::Value& keys);
    // The block's value under the key at `idx` of the key list (none when the block lost it).
    const core::Value& at(std::size_t idx) const;
    // The block and the key list.
    const core::Value& block() const { return block_; }
    const core::Value& keys() const { return keys_; }

  private:
    // Dict key equality, with the usual text keys compared in place.
    static bool same_key(const core::Value& a, const core::Value& b) {
        if (a.is_str() && b.is_str()) return core::same_text(a.as_str(), b.as_str());
        return core::ValueEqual{}(a, b);
    }
    // The block's value under the key at `idx`, looked up by the key (the block has changed).
    const core::Value& by_key(std::size_t idx) const;

    core::Value block_;
    core::Value keys_;
    std::vector<std::size_t> places_;  // each key's place among the block's entries; empty: its position
};

// Inline: read once per step.
inline const core::Value& StepValues::at(std::size_t idx) const {
    const core::Value& key = keys_.as_list()[idx];
    const auto& entries = block_.as_dict().values_container();
    const std::size_t place = places_.empty() ? idx : places_[idx];
    // The next step's mapping is fetched early: each step reads one, and they lie apart in memory.
    if (place + 1 < entries.size()) {
        const core::Value& next = entries[place + 1].second;
        if (next.is_dict()) {
            const core::Dict& d = next.as_dict();
            __builtin_prefetch(&d);
            __builtin_prefetch(d.values_container().data());
        }
    }
    if (place < entries.size() && same_key(entries[place].first, key)) return entries[place].second;
    return by_key(idx);
}

class ExecutionStrategy {
  public:
    // Copies the engine's logger, display, framework instance, walker, session and schema cache,
    // in that order. A host without a logger throws core::AttributeError.
    explicit ExecutionStrategy(const halcor::WizardHost& wizard);
    virtual ~ExecutionStrategy() = default;

    ExecutionStrategy(const ExecutionStrategy&) = delete;
    ExecutionStrategy& operator=(const ExecutionStrategy&) = delete;

    // Runs the block named `block_name` of `items_dict` (or the whole mapping when the name is
    // none or empty). `items_dict` must be a dict, `context` a dict or none, `start_key` and
    // `block_name` a text or none; anything else throws core::TypeError naming the argument
    // before anything runs. `ws_callback` is accepted and not read. An empty `dispatch_fn` lets
    // the strategy make its own. The answer is the strategy's: a navigation outcome or none for
    // the blocking loop, a chunk sequence object for the progressive strategy.
    virtual core::Value execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                                const NavigationCallbacks& navigation_callbacks, const core::Value& context,
                                const core::Value& start_key, const core::Value& ws_callback,
                                const core::Value& block_name) = 0;

    // The block named `block_name` out of `items_dict`: the value under the name (a dict or none;
    // any other kind throws core::TypeError), or `items_dict` itself when the name is none,
    // empty, or not a key (the latter with a warning line).
    core::Value _extract_block(const core::Value& items_dict, const core::Value& block_name);

    // Reports a step whose dispatch failed: an error line with the stack trace, a declaration on
    // the display when there is one, then asks `on_error` (with a core::ErrorValue and the key)
    // and answers what it answers. Without `on_error` the answer is none.
    core::Value _handle_dispatch_error(const std::exception_ptr& error, const std::string& key,
                                       const NavigationCallbacks& navigation_callbacks);

    // The block's "_data" queries resolved into the run context (see data_prefetch.hpp).
    core::Value _resolve_block_data(const core::Value& items_dict, const core::Value& context);
    // The run's dispatch function: `dispatch_fn` when set, else the walker's or the framework's
    // dispatch with `context` (see step_dispatch.hpp).
    DispatchFn _get_dispatch_fn(DispatchFn dispatch_fn, const core::Value& context);

    const halcor::WizardHost& wizard;
    core::Logger& logger;
    halcor::Display* display;
    halcor::Framework* halcor;
    halcor::Walker* walker;
    core::Value vSession;
    halcor::SchemaCache* schema_cache;  // kept for the engine, not read by the strategies

  protected:
    // What the block access gate shows besides the access check's own notice when the block is
    // refused: nothing (the bridge), or "Press Enter to continue..." outside the bridge mode when
    // there is a display (the terminal).
    enum class DenialPrompt { None, PressEnter };

    // The block access gate of both strategies: checks access to the block (a dict; anything
    // else throws core::TypeError) as a whole and answers "vBack" when it is refused (a warning
    // line, or an info line for a guest-only block met by a logged-in user), none otherwise. The
    // notice names the engine's nested workflow (WizardHost::nested_block_name), else the page.
    core::Value check_block_access(const core::Value& items_dict, DenialPrompt prompt);

    // Argument checks shared by the strategies' execute, in the order the arguments are tested.
    static void check_execute_arguments(const core::Value& items_dict, const core::Value& context,
                                        const core::Value& start_key, const core::Value& block_name);

    // Where a run starts in `keys` (a list): the position of `start_key` when it is a non-empty
    // text found there, else 0.
    static std::size_t start_position(const core::Value& keys, const core::Value& start_key);

  private:
    // True when the session's mode is the bridge mode (read under the framework's lock).
    bool in_bridge_mode() const;
};

}  // namespace vwizard::stepper_base

namespace vwizard {
using stepper_base::ExecutionStrategy;
using stepper_base::NavigationCallbacks;
using stepper_base::StepValues;
}  // namespace vwizard
