#pragma once
// step_key_filter: which keys of a step block run as steps, and the expansion of display
// shorthand steps ("vText", "vH1", "vUL", ...) into a "vDisplay" wrapper.
//
// Two filter rules:
//   - terminal rule ("Kivel" and every other mode word): keep each key that does not begin with
//     "_"; a block-level "vRBAC" entry is therefore kept as a step. A key that is not text cannot
//     be tested and throws core::TypeError.
//   - bridge rule ("vPalvar"): keep each key that is not one of the six metadata keys; content
//     keys beginning with "_" stay. Keys are compared by value, so a non-text key is kept.
//
// FilterManager picks the rule from its argument or the session's "vMode". The execution
// strategies carry fixed-mode variants, kept here as free functions so that they exist once:
//   - sequential_filter_keys: always the terminal rule (blocking strategy);
//   - sequential_expand_shorthand: the expansion with the blocking strategy's shorter ten-key
//     plural guard, so a "vUL"/"vOL" holding e.g. "vBtns" is expanded there but not by
//     FilterManager::expand_shorthand;
//   - chunked_filter_keys: always the bridge rule (progressive strategy; it expands nothing).
//
// Filters answer a new list; an expansion answers a new wrapper and a new event mapping (the
// value's top level copied, nested values shared), and every pass-through answers the caller's
// own value object. Inputs are never changed. Nothing here logs.

#include <array>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard::step_key_filter {

namespace internal {

// The blocking strategy's own plural guard for "vUL" and "vOL".
inline constexpr std::array<std::string_view, 10> SEQUENTIAL_PLURAL_SHORTHANDS = {
    "vURLs", "vTexts", "vH1s", "vH2s", "vH3s", "vH4s", "vH5s", "vH6s", "vImages", "vMDs"};

// The progressive strategy's own copy of the metadata keys.
inline constexpr std::array<std::string_view, 6> CHUNKED_METADATA_KEYS = {"_data",   "_transaction", "_vClass",
                                                                          "_vStyle", "_vId",         "vRBAC"};

}  // namespace internal

class FilterManager {
  public:
    // Configuration entries of a block; never steps in the bridge mode.
    static constexpr std::array<std::string_view, 6> METADATA_KEYS = {"_data",   "_transaction", "_vClass",
                                                                      "_vStyle", "_vId",         "vRBAC"};
    // A "vUL"/"vOL" mapping holding one of these keys is not expanded.
    static constexpr std::array<std::string_view, 17> PLURAL_SHORTHANDS = {
        "vURLs",  "vTexts", "vImages", "vMDs", "vBtns", "vInputs", "vCheckboxes", "vSelects", "vRanges",
        "vIcons", "vH0s",   "vH1s",    "vH2s", "vH3s",  "vH4s",    "vH5s",        "vH6s"};

    // Reads the engine's logger and session once. A host without a logger throws
    // core::AttributeError.
    explicit FilterManager(const halcor::WizardHost& wizard);

    // The step keys of `items_dict` (a dict) in block order, as a new list. `mode` is a mode word,
    // or none to read the session's "vMode" (default "Kivel") at this call. The bridge rule applies
    // exactly for "vPalvar", the terminal rule otherwise. `items_dict` that is not a dict, `mode`
    // that is neither text nor none, or a session "vMode" that is neither: core::TypeError.
    core::Value filter_keys(const core::Value& items_dict, const core::Value& mode = core::Value()) const;

    // A new {"vDisplay": event} wrapper when (`key`, `value`) is a display shorthand step, else
    // `value` itself. `key` must be text (core::TypeError otherwise).
    core::Value expand_shorthand(const core::Value& key, const core::Value& value) const;

    // `key` (text) is one of METADATA_KEYS.
    bool is_metadata_key(const core::Value& key) const;
    // The same for a key at hand as text (no Value is made for it).
    static bool is_metadata_text(std::string_view key);
    // `key` (text) begins with "_" and is not one of METADATA_KEYS.
    bool is_terminal_suppressed(const core::Value& key) const;
    // `value` is a dict holding at least one key of PLURAL_SHORTHANDS.
    bool has_plural_shorthand(const core::Value& value) const;

    const halcor::WizardHost& wizard;
    core::Logger& logger;
    // The session as the engine exposed it at construction (a dict, or none when there is none,
    // which reads as a session without "vMode").
    const core::Value vSession;
};

// The blocking strategy's filter: the terminal rule, whatever `_mode` says. `_mode` must be text.
core::Value sequential_filter_keys(const core::Value& items_dict, const core::Value& _mode);

// The blocking strategy's expansion: as FilterManager::expand_shorthand, with the ten-key guard.
core::Value sequential_expand_shorthand(const core::Value& key, const core::Value& value);

// True when `key` is a display shorthand word ("vText", "vH1" ...): only such a step's value may
// be expanded; the value of any other step is always left as it is.
bool is_shorthand_key(std::string_view key);

// The progressive strategy's filter: the bridge rule, whatever `_mode` says. `_mode` must be text.
core::Value chunked_filter_keys(const core::Value& items_dict, const core::Value& _mode);
// The same without a mode word, for the strategy's own runs.
core::Value chunked_step_keys(const core::Value& items_dict);

}  // namespace vwizard::step_key_filter

namespace vwizard {
using step_key_filter::FilterManager;
}  // namespace vwizard
