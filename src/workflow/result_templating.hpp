#pragma once
// result_templating: interpolate_vhat, which replaces the result references
// (vHat[0], vHat[key], vHat['key'], vHat["key"]) inside a step's value by the text forms of the
// referenced results.

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/step_results.hpp"

namespace vwizard::result_templating {

// By the kind of `step_value`:
//  - a text: a new text with every match of _VHAT_PATTERN replaced (left to right, no overlaps,
//    replacements not scanned again);
//  - a dict: a new dict, same keys in the same order; the value under the text key "if" taken
//    over unchanged (the same value), every other value interpolated;
//  - a list: a new list of the interpolated elements;
//  - anything else (numbers, bools, none, tuples, objects): `step_value` itself.
// The input is never changed. Texts must be valid UTF-8 (as every loaded text is); an invalid
// one makes the regex engine throw core::ValueError. Mappings and lists nested deeper than 1000
// levels, or holding themselves, throw core::RuntimeError.
//
// One reference, by its group (quotes included):
//  - only Unicode decimal digits (\p{Nd}, any script, leading zeros allowed): a position; below
//    vHat.size() it is the text form of that result, otherwise "None" without a warning (a run
//    of digits too large for 64 bits is such a position); a superscript, circled or other
//    non-decimal digit makes the key a step key. Digit values come from a table of the Unicode
//    16.0 Nd runs of ten; a test checks it against PCRE2's own \p{Nd};
//  - otherwise the key with leading/trailing apostrophes and double quotes stripped: its latest
//    result's text form, or "None" with one warning
//    "vHat key not found during interpolation: <key>".
core::Value interpolate_vhat(const core::Value& step_value, const step_results::StepResults& vHat,
                             core::Logger& logger);

}  // namespace vwizard::result_templating
