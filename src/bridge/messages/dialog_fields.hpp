#pragma once
// dialog_fields: the fields of a dialog ("vDialog"), as the browser shows them and as a
// submission may fill them.
//
//   widgets_from_schema  a dialog's plain field names turned into input widgets from its model's
//                        schema (first rule that applies: an "enum" list gives a "select" of its
//                        values' text forms; "date", "time", "datetime" keep their type; "bool"
//                        and "boolean" give a "radio" of "true", "false" and, unless required,
//                        "null"; "json" gives a "textarea"; a non-null "default" gives the name
//                        with its default). A field that is already a mapping stays as written.
//   shown_fields         the fields the browser shows for a dialog: its field list, or without
//                        one the single field it makes of the step key
//   hold_to_shown        submitted fields held against the shown ones: the others are dropped,
//                        and a value its field cannot take is refused (below)
//
// What a shown field takes: nothing (null) always; with options, one of them (a multiple select:
// a list of them; an empty text for "not chosen"); a "checkbox" or "confirm" a boolean; "bool" or
// "boolean" a boolean or "true", "false", "null"; "int"/"integer" a whole number; "number"/
// "float" a number; "json" anything; every other field text, an "email" one an address, a "date"
// YYYY-MM-DD, a "time" HH:MM[:SS], a "datetime" both.
// A field that is "required" (or "validate": "required") and has no "default" must be answered:
// missing, null, blank text or an empty list is refused with "This field is required.".

#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"

namespace halcor {
class Loader;
}

namespace palvar::dialog_fields {

// The widget of the plain field name `name` from its schema `definition`, or none.
core::Value widget_of(const std::string& name, const core::Value& definition);

// The dialog's "fields" with plain names turned into widgets from the schema of its "model" (read
// through `loader`); nullopt when nothing changes, or the model, its schema or its table cannot be
// read.
std::optional<core::Value> widgets_from_schema(const core::Value& dialog, halcor::Loader& loader);

// The fields the browser shows for `dialog`: its field list (a name becomes {"name": name}, a
// mapping without a name is named by its place, "field1" ...), or, without one, the single field
// the browser makes of the dialog's step key `step_key` (its markers "!*^$~" removed, "value"
// when nothing is left) with the dialog's "type", "options" and "required".
core::Value shown_fields(const core::Value& dialog, const core::Value& step_key);

// Submitted fields held against the fields the dialog showed.
struct HeldFields {
    core::Value kept = core::Value::dict();    // the submitted fields the dialog showed
    std::vector<std::string> dropped;          // the names of the others
    core::Value errors = core::Value::list();  // "name: message" for each value its field cannot take
};
// `shown` is a list of field mappings with their "name" (or plain names, text fields).
HeldFields hold_to_shown(const core::Value& submitted, const core::Value& shown);

}  // namespace palvar::dialog_fields
