/*
 * Turns a dialog description into the fields a browser form shows, and checks the values the
 * browser sends back. widgets_from_schema looks up the dialog's model in a loaded schema and swaps
 * plain field names for widget mappings from widget_of. shown_fields turns the field list into
 * mappings with text names, or makes one field from the step key. hold_to_shown matches each
 * submitted value to a shown field by name and checks it against that field's options or type. It
 * lists values with no field as dropped and adds an error for each required field left blank.
 */
#include "bridge/messages/dialog_fields.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/loader.hpp"

namespace palvar::dialog_fields {

using core::Value;

namespace {

Value fields(std::initializer_list<std::pair<Value, Value>> entries) { return Value::dict(entries); }

}  // namespace

// An "enum" wins over "type", and each option is turned to text with core::str. Boolean radios
// offer "null" unless "required" is truthy. When no type is recognised and there is no default,
// the result is none, which the caller reads as "leave the entry as it was".
core::Value widget_of(const std::string& name, const Value& definition) {
    const Value enum_values = definition.get("enum");
    const Value fallback = definition.get("default");
    // A missing or non-text type is handled like an empty one and matches no widget kind.
    const Value type = definition.get("type", "");
    const std::string type_text = type.is_str() ? type.as_str() : std::string();
    if (enum_values.is_list() && !enum_values.as_list().empty()) {
        Value options = Value::list();
        for (const Value& option : enum_values.as_list()) options.as_list().push_back(core::str(option));
        return fields({{"name", name}, {"type", "select"}, {"options", options}, {"default", fallback}});
    }
    if (type_text == "date" || type_text == "time" || type_text == "datetime")
        return fields({{"name", name}, {"type", type_text}, {"default", fallback}});
    if (type_text == "bool" || type_text == "boolean") {
        Value options = Value::list({"true", "false"});
        if (!core::truthy(definition.get("required"))) options.as_list().push_back("null");
        return fields({{"name", name}, {"type", "radio"}, {"options", options}, {"default", fallback}});
    }
    if (type_text == "json") return fields({{"name", name}, {"type", "textarea"}, {"default", fallback}});
    if (!fallback.is_none()) return fields({{"name", name}, {"default", fallback}});
    return Value();
}

// nullopt means the caller keeps its fields as given. That happens when the model or fields are
// missing, the lookup throws, the table is not a dict, or no entry became a widget.
std::optional<core::Value> widgets_from_schema(const core::Value& dialog, halcor::Loader& loader) {
    const Value model = dialog.get("model");
    const Value field_list = dialog.get("fields", Value::list());
    if (!core::truthy(model) || !core::truthy(field_list)) return std::nullopt;
    Value table_schema;
    try {
        const auto [schema_path, table] = halcor::data::parse_schema_model_path(model);
        if (schema_path.empty() || table.empty()) return std::nullopt;
        const Value schema = loader.handle(schema_path);
        if (!core::truthy(schema)) return std::nullopt;
        // A missing table gives an empty dict, so every lookup below finds nothing. A schema that
        // is not a dict gives none, which ends the call here.
        table_schema = schema.is_dict() ? schema.get(table, Value::dict()) : Value();
        if (!table_schema.is_dict()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!field_list.is_sequence()) return std::nullopt;
    Value widgets = Value::list();
    bool changed = false;
    for (const Value& entry : field_list.items()) {
        // Entries that are already mappings stay untouched; only plain names are looked up, as
        // text.
        const Value definition = entry.is_dict() ? Value() : table_schema.get(core::str(entry));
        const Value widget = definition.is_dict() ? widget_of(core::str(entry), definition) : Value();
        widgets.as_list().push_back(widget.is_none() ? entry : widget);
        changed = changed || !widget.is_none();
    }
    if (!changed) return std::nullopt;
    return widgets;
}

// A non-empty field list is normalised entry by entry. Otherwise a single field is named after the
// step key with "!*^$~" removed, so "age!" becomes "age", and an empty or non-text key becomes
// "value".
core::Value shown_fields(const Value& dialog, const Value& step_key) {
    Value shown = Value::list();
    const Value list = dialog.get("fields");
    if (list.is_list() && !list.as_list().empty()) {
        std::size_t place = 0;
        for (const Value& field : list.as_list()) {
            // The count rises before the type check, so N in "fieldN" is the 1-based position
            // among all entries. An unnamed dict in third place becomes "field3".
            ++place;
            if (field.is_dict()) {
                Value copy = Value::dict(field.as_dict());
                if (!field.contains("name")) copy.set("name", "field" + std::to_string(place));
                copy.set("name", core::str(copy.get("name")));
                shown.as_list().push_back(copy);
            } else {
                shown.as_list().push_back(fields({{"name", core::str(field)}}));
            }
        }
        return shown;
    }
    std::string name = step_key.is_str() ? step_key.as_str() : std::string();
    std::erase_if(name, [](char c) { return std::string_view("!*^$~").find(c) != std::string_view::npos; });
    if (name.empty()) name = "value";
    Value field = fields({{"name", name}});
    // The dialog's own type, options and required carry over to the single field, but only the
    // keys it has.
    for (const char* key : {"type", "options", "required"}) {
        if (dialog.contains(key)) field.set(key, dialog.get(key));
    }
    shown.as_list().push_back(field);
    return shown;
}

namespace {

// An option's value as the browser sends it back (the text the front end gives it).
std::string option_text(const core::Value& value) {
    // Whole floats below 1e15 are written without a decimal point, so 2.0 matches the "2" the
    // browser sends back. Booleans become lower-case words and none becomes empty text.
    if (value.is_bool()) return value.as_bool() ? "true" : "false";
    if (value.is_none()) return "";
    if (value.is_float() && std::isfinite(value.as_float()) && value.as_float() == std::trunc(value.as_float()) &&
        std::fabs(value.as_float()) < 1e15)
        return std::to_string(static_cast<std::int64_t>(value.as_float()));
    return core::str(value);
}

// The values a field with options takes (none when it has no options).
std::optional<std::vector<std::string>> option_values(const core::Value& field) {
    // A list item gives its "value", else its "key", else its first key; empty mappings add
    // nothing. A dict gives its keys. Any other "options" gives nullopt, so only the type is
    // checked.
    const core::Value options = field.get("options");
    std::vector<std::string> values;
    if (options.is_list()) {
        for (const core::Value& option : options.as_list()) {
            if (!option.is_dict()) {
                values.push_back(option_text(option));
            } else if (option.contains("value")) {
                values.push_back(option_text(option.get("value")));
            } else if (option.contains("key")) {
                values.push_back(option_text(option.get("key")));
            } else if (!option.as_dict().empty()) {
                values.push_back(option_text(option.as_dict().begin()->first));
            }
        }
    } else if (options.is_dict()) {
        for (const auto& [key, label] : options.as_dict()) values.push_back(option_text(key));
    } else {
        return std::nullopt;
    }
    return values;
}

bool digits(std::string_view text, std::size_t from, std::size_t count) {
    // The bounds check comes first, so the indexing below stays inside the text.
    if (text.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// YYYY-MM-DD
bool date_text(std::string_view text) {
    // Checks the shape only: "0000-99-99" passes.
    return text.size() == 10 && digits(text, 0, 4) && text[4] == '-' && digits(text, 5, 2) && text[7] == '-' &&
           digits(text, 8, 2);
}

// HH:MM or HH:MM:SS
bool time_text(std::string_view text) {
    // Five characters, or eight with a second colon and two digits for seconds. "99:99" passes,
    // since only the shape is checked.
    return (text.size() == 5 || (text.size() == 8 && text[5] == ':' && digits(text, 6, 2))) && digits(text, 0, 2) &&
           text[2] == ':' && digits(text, 3, 2);
}

bool email_text(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
    const std::size_t dot = text.find('.', at + 2);
    return dot != std::string_view::npos && dot + 1 < text.size();
}

// Why `value` does not fit the shown `field` (its options, else its type), or nullopt.
std::optional<std::string> field_value_problem(const core::Value& field, const core::Value& value) {
    // None always passes here; a blank required field is caught in hold_to_shown.
    if (value.is_none()) return std::nullopt;
    const core::Value type_value = field.get("type");
    // The type is lower-cased, so "Date" and "date" are the same. A missing or non-text type
    // counts as text.
    const std::string type = type_value.is_str() ? core::lower(type_value.as_str()) : "text";
    // Options take precedence over the type; an empty option list falls through to the type
    // checks.
    if (const auto options = option_values(field); options && !options->empty()) {
        const auto one_of = [&](const core::Value& item) {
            // Empty text always counts as a choice, and lists or mappings never do. Both sides go
            // through option_text, so 2, 2.0 and "2" all match an option of 2.
            if (item.is_dict() || item.is_list()) return false;
            return (item.is_str() && item.as_str().empty()) ||
                   std::find(options->begin(), options->end(), option_text(item)) != options->end();
        };
        // A list is checked item by item only when "multiple" is truthy; otherwise a list value
        // fails one_of.
        if (value.is_list() && core::truthy(field.get("multiple"))) {
            for (const core::Value& item : value.as_list())
                if (!one_of(item)) return "Must be one of the options";
            return std::nullopt;
        }
        if (!one_of(value)) return "Must be one of the options";
        return std::nullopt;
    }
    if (type == "json") return std::nullopt;
    // A checkbox needs a real boolean. "bool" also takes the words the radio from widget_of sends
    // ("true", "false", "null") and empty text.
    if (type == "checkbox" || type == "confirm") {
        if (!value.is_bool()) return "Must be true or false";
        return std::nullopt;
    }
    if (type == "bool" || type == "boolean") {
        const bool word = value.is_str() && (value.as_str() == "true" || value.as_str() == "false" ||
                                             value.as_str() == "null" || value.as_str().empty());
        if (!value.is_bool() && !word) return "Must be true or false";
        return std::nullopt;
    }
    // Only the int kind passes, so 3.0 is refused.
    if (type == "int" || type == "integer") {
        if (!value.is_int()) return "Must be a whole number";
        return std::nullopt;
    }
    if (type == "number" || type == "float") {
        if (!value.is_int() && !value.is_float()) return "Must be a number";
        return std::nullopt;
    }
    // Every other field is typed text.
    if (!value.is_str()) return "Must be text";
    const std::string_view text = value.as_str();
    if (text.empty()) return std::nullopt;
    if (type == "email" && !email_text(text)) return "Must be an email address";
    if (type == "date" && !date_text(text)) return "Must be a date (YYYY-MM-DD)";
    if (type == "time" && !time_text(text)) return "Must be a time (HH:MM)";
    // The first ten characters must be a date, then 'T' or a space, then a time of five or eight
    // characters. "0000-00-00T00:00" passes; any trailing suffix fails.
    if (type == "datetime" && !(text.size() >= 16 && date_text(text.substr(0, 10)) &&
                                (text[10] == 'T' || text[10] == ' ') && time_text(text.substr(11))))
        return "Must be a date and time (YYYY-MM-DDTHH:MM)";
    return std::nullopt;
}

bool required_field(const core::Value& field) {
    return core::truthy(field.get("required")) || core::equals(field.get("validate"), core::Value("required"));
}

// Nothing answered: no value, or only spaces, or an empty choice of several.
bool blank(const core::Value& value) {
    // Whitespace-only text and an empty list count as blank; false and 0 count as answered.
    if (value.is_none()) return true;
    if (value.is_str()) return core::trim(value.as_str()).empty();
    if (value.is_list()) return value.as_list().empty();
    return false;
}

}  // namespace

// Expects `submitted` as a dict and `shown` as a list. Names are compared as core::str text, so a
// name of 1 matches "1", and the first shown match wins.
HeldFields hold_to_shown(const core::Value& submitted, const core::Value& shown) {
    HeldFields out;
    for (const auto& [name, value] : submitted.as_dict()) {
        // A field is a mapping with its "name", or a plain name (a text field).
        std::optional<core::Value> field;
        for (const core::Value& candidate : shown.as_list()) {
            const core::Value candidate_name = candidate.is_dict() ? candidate.get("name") : candidate;
            if (!candidate_name.is_none() && core::str(candidate_name) == core::str(name)) {
                field = candidate.is_dict() ? candidate : core::Value::dict({{"name", candidate}});
                break;
            }
        }
        if (!field) {
            out.dropped.push_back(core::str(name));
            continue;
        }
        if (auto problem = field_value_problem(*field, value))
            out.errors.as_list().emplace_back(core::str(name) + ": " + *problem);
        // Values that have a problem are kept too; the error list and the kept values are
        // separate.
        out.kept.set(name, value);
    }
    // A required field without a default left blank is asked again, as the terminal asks it.
    for (const core::Value& field : shown.as_list()) {
        // Plain names and fields with a default are never checked here.
        if (!field.is_dict() || !required_field(field) || !field.get("default").is_none()) continue;
        const core::Value name = field.get("name");
        if (name.is_none()) continue;
        bool found = false;
        // Only kept values count, so a value for an unshown field cannot satisfy a requirement.
        // The first value with a matching name decides.
        for (const auto& [submitted_name, value] : out.kept.as_dict()) {
            if (core::str(submitted_name) != core::str(name)) continue;
            found = !blank(value);
            break;
        }
        // A required field answered with "  " gets this error, as does one never sent.
        if (!found) out.errors.as_list().emplace_back(core::str(name) + ": This field is required.");
    }
    return out;
}

}  // namespace palvar::dialog_fields
