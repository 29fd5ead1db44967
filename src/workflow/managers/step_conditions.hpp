#pragma once
// step_conditions: ConditionManager decides from a step's "if" condition whether the step runs,
// and hands back the step value without the conditions it evaluated.
//
// A condition is one short expression over the results of the run (the StepResults container,
// called vHat in conditions). The language is deliberately tiny and fixed:
//
//   expression  := conjunction ("or" conjunction)*
//   conjunction := negation ("and" negation)*
//   negation    := "not" negation | comparison
//   comparison  := operand [("==" | "!=") operand]
//   operand     := atom ("[" expression "]")*
//   atom        := NAME | ["-"] INTEGER | TEXT | True | False | None | "(" expression ")"
//
// Blanks (spaces, tabs) between tokens are ignored. NAME is a letter of any script or an
// underscore, followed by letters, combining marks, decimal digits or underscores (the words
// and/or/not/True/False/None excepted); INTEGER is a run of ASCII digits, of any size (beyond
// 64 bits it still compares by value and is true, but selects no position); TEXT is any
// characters between two single or two double quotes, taken literally (no escapes). `vHat`
// names the results container; a name equal to a recorded step key gives that key's own text
// (and hides `vHat` when the key is "vHat"); any other name is undefined. Subscripts read the
// container by position or key, a dict by key, a list/tuple/text by integer position (negative
// from the end, text by code point). `and`/`or` give one of their operands, as short-circuit
// operators do; `not`, `==` and `!=` give true or false. Operands are evaluated left to right, so
// when both sides of a comparison fail, the left-hand error is the one reported.
//
// A condition is parsed once into a flat tree whose names and literals are resolved then (their
// values built, the hashes of texts computed), and evaluated without copying values. Parsed
// conditions (trees, never values) are kept per manager, keyed by the condition text, guarded by
// a mutex and bounded (the oldest entry is evicted first). In front of that, each thread keeps a
// small table of the trees it used last, so that a condition evaluated again takes no lock.
// Conditions longer than MAX_CONDITION_LENGTH characters or nested deeper than
// MAX_CONDITION_DEPTH levels are refused like any other malformed condition.
//
// The debug line of an evaluation ("[if] Condition '...' \u2192 <value>") is built only when the
// logger writes debug lines; a value whose text form may fail still has it built, so that such a
// condition answers false with its warning whatever the level.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/wizard_host.hpp"
#include "workflow/step_results.hpp"

namespace vwizard::step_conditions {

// Longest accepted condition, in characters (code points).
inline constexpr std::size_t MAX_CONDITION_LENGTH = 10000;
// Deepest accepted nesting: parentheses, subscripts and "not" each add a level.
inline constexpr std::size_t MAX_CONDITION_DEPTH = 64;
// Parsed conditions kept per manager.
inline constexpr std::size_t CONDITION_CACHE_SIZE = 256;

namespace internal {
struct Condition;
class ConditionCache;
}  // namespace internal

// An immutable parsed condition; safe to share between threads.
using ParsedCondition = std::shared_ptr<const internal::Condition>;

// Parses `text` in the condition language. Malformed text, and text beyond the length or depth
// limits, throws core::SyntaxError.
ParsedCondition parse_condition(std::string_view text);

class ConditionManager {
  public:
    // Reads the engine's logger once; a host without a logger throws core::AttributeError.
    explicit ConditionManager(const halcor::WizardHost& wizard);
    ~ConditionManager();

    ConditionManager(const ConditionManager&) = delete;
    ConditionManager& operator=(const ConditionManager&) = delete;

    // True when `condition` holds against the run's results `vHat` (a StepResults object).
    // A condition that is not text throws core::TypeError naming `condition`; every failure while
    // a text condition is evaluated logs a warning and answers false.
    bool evaluate_condition(const core::Value& condition, const core::Value& vHat);
    // The same for a container the caller holds directly; it is only borrowed for the call.
    bool evaluate_condition(const core::Value& condition, const step_results::StepResults& vHat);

    // (true, cleaned step value) when the step runs, (false, none) when it is skipped. The cleaned
    // value is the caller's own value when it carried no condition, else a new mapping without the
    // evaluated "if" entries (the caller's mapping and display wrapper are never changed).
    std::pair<bool, core::Value> should_execute_step(const core::Value& step_value, const core::Value& vHat);
    std::pair<bool, core::Value> should_execute_step(const core::Value& step_value,
                                                     const step_results::StepResults& vHat);

    // True when the step value carries an "if" at the top level or inside its "vDisplay" mapping.
    bool has_condition(const core::Value& step_value) const;

    // The number of parsed conditions currently cached.
    std::size_t cached_conditions() const;

    const halcor::WizardHost& wizard;
    core::Logger& logger;

  private:
    bool evaluate_text(const std::string& text, const core::Value& vHat, const step_results::StepResults* results);

    // Tells this manager's entries apart in the per-thread tables (never reused, unlike addresses).
    const std::uint64_t id_;
    const std::unique_ptr<internal::ConditionCache> cache_;
};

}  // namespace vwizard::step_conditions

namespace vwizard {
using step_conditions::ConditionManager;
}  // namespace vwizard
