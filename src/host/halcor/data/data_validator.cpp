/*
 * Checks the fields of an insert or an update against one table of the loaded schema before they
 * reach the database. Both public checks hand off to validate(), which parses the table, walks the
 * given fields in order and keeps at most one message per field, then, for an insert only, adds
 * the required fields that were left out. Each field goes through the blank check, coerce_field
 * and, on insert, the optional unique lookup, stopping at its first failure.
 */
#include "host/halcor/data/data_validator.hpp"

#include "core/errors.hpp"

namespace halcor::data {

DataValidator::DataValidator(core::Value schema, core::Logger& logger, UniqueLookup unique_lookup)
    : schema_(std::move(schema)), logger_(logger), unique_lookup_(std::move(unique_lookup)) {}

std::pair<bool, core::Value> DataValidator::validate_insert(const std::string& table, const core::Value& fields) const {
    return validate(table, fields, true);
}

std::pair<bool, core::Value> DataValidator::validate_update(const std::string& table, const core::Value& fields) const {
    return validate(table, fields, false);
}

std::pair<bool, core::Value> DataValidator::validate(const std::string& table, const core::Value& fields,
                                                     bool insert) const {
    auto messages = core::Value::dict();
    const char* operation = insert ? "insert" : "update";

    // The table is parsed on every call, so a bad schema or an unknown table becomes the only
    // message, under "_table", and the fields are never looked at.
    TableSchema schema;
    try {
        schema = table_schema(schema_, table);
    } catch (const core::ValueError& e) {
        messages.set("_table", e.message());
        logger_.warning("[DataValidator] %s on '%s' refused: %s", operation, table, e.message());
        return {false, messages};
    }
    if (!fields.is_dict()) {
        messages.set("_fields", "The fields must be a mapping of field names to values");
        return {false, messages};
    }

    for (const auto& [key, value] : fields.as_dict()) {
        // A non-text key is named by its text form in the messages and is always unknown, because
        // only text keys are looked up in the table.
        const auto name = key.is_str() ? key.as_str() : core::str(key);
        const FieldDef* field = key.is_str() ? schema.field(name) : nullptr;
        if (field == nullptr) {
            messages.set(name, std::string(MSG_UNKNOWN_FIELD));
            continue;
        }
        // auto_id() fields are exempt only on insert; an update may never blank a required field.
        if (field->required && is_blank(value) && !(insert && field->auto_id())) {
            messages.set(name, std::string(MSG_REQUIRED));
            continue;
        }
        // Coercion runs only for known, non-blank-when-required fields; each failure ends with
        // continue, so a field keeps just its first message.
        const auto coerced = coerce_field(*field, value);
        if (!coerced.ok()) {
            messages.set(name, coerced.error);
            continue;
        }
        // The lookup gets the coerced value, so a text "42" given for an int column is compared as
        // 42; a none value is never looked up.
        if (insert && field->unique && unique_lookup_ && !coerced.value.is_none() &&
            unique_lookup_(schema, *field, coerced.value)) {
            messages.set(name, std::string(MSG_NOT_UNIQUE));
        }
    }

    // Absent required fields are caught by presence alone; given-but-blank ones were already
    // refused in the loop above.
    if (insert) {
        for (const auto& field : schema.fields) {
            if (!field.required || field.auto_id() || field.default_value) continue;
            if (fields.contains(field.name)) continue;
            messages.set(field.name, std::string(MSG_REQUIRED));
        }
    }

    const bool valid = messages.as_dict().empty();
    if (!valid) {
        std::string names;
        for (const auto& [key, _] : messages.as_dict()) {
            if (!names.empty()) names += ", ";
            names += core::str(key);
        }
        logger_.debug("[DataValidator] %s on '%s' invalid: %s", operation, table, names);
    }
    return {valid, messages};
}

}  // namespace halcor::data
