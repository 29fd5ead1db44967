#pragma once
// step_kinds: what kind of step a step key and its value make, where more than one part of the
// system has to agree on it (the page check at load, the browser's menu continuation).

#include <string_view>

#include "core/value.hpp"

namespace vwizard::step_kinds {

// A dialog step: the step word "vDialog" as its key, a step holding "vDialog", or a flat step
// of type "vDialog" ({type: vDialog, fields: [...]}).
bool is_dialog_step(std::string_view key, const core::Value& value);

// A dialog step written flat: a mapping of type "vDialog".
bool is_flat_dialog(const core::Value& value);

// What a dialog step asks: its "vDialog" value, or the flat step itself; none for any other step.
core::Value dialog_spec(std::string_view key, const core::Value& value);

// A dialog step of fields (a list of fields, or a mapping with "fields"): its answer is a
// mapping of field name to answer, as the terminal gives it. A dialog of one question (a text,
// or a mapping with a "prompt") answers that question's text instead.
bool asks_fields(std::string_view key, const core::Value& value);

}  // namespace vwizard::step_kinds
