#pragma once
// Schema models of the data layer: what a schema file says about a table, how a model reference
// names a schema file and a table, and how field values are checked and converted.
//
// Schema files live in the app folder (schemas/<name>.yaml). The top level maps table names to
// tables; a table maps field names to field definitions:
//
//   users:
//     id:      {type: int, primary_key: true}
//     name:    {type: str, required: true, max_length: 80}
//     email:   {type: email, required: true, unique: true}
//     role:    {type: str, enum: [member, admin], default: member}
//     team_id: {type: int}
//
// Field definition keys: "type" (int|integer, float|real|number, str|string|text, email,
// bool|boolean, date, time, datetime, json; default str), "required", "primary_key" (or "pk"),
// "unique", "default", "enum" (a list of allowed values) and "max_length". A definition may be a
// bare type name ("name: str"). An integer primary key is assigned by the database when an insert
// leaves it out.
//
// Model references (the "model" of a data step or a dialog):
//   "@.schemas.users"  a framework path to a schema file; the table is the one named like the
//                      file (the path's last name): schemas/users.yaml, table "users".
//   "users"            shorthand for "@.schemas.users".
//   "demo.users"       the table "users" of schemas/demo.yaml.
// A leading "$" on any of these ("$users", "$demo.users") makes the step join the run's
// transaction; the transaction alias is the reference without the "$".
//
// Every name must be letters, digits, "_" or "-", and table and field names must be SQL
// identifiers (a letter or "_", then letters, digits or "_"): names from a request are only ever
// used after they were found in a schema, and are written into SQL quoted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace halcor::data {

enum class FieldType { Int, Float, Str, Email, Bool, Date, Time, DateTime, Json };

// The schema name of a type ("int", "float", "str", ...).
std::string type_name(FieldType type);

struct FieldDef {
    std::string name;
    FieldType type = FieldType::Str;
    bool required = false;
    bool primary_key = false;
    bool unique = false;
    std::optional<core::Value> default_value;  // absent when the definition has no "default"
    std::vector<core::Value> enum_values;      // empty: no enum
    std::optional<std::int64_t> max_length;

    // An integer primary key: the database assigns it when an insert leaves it out.
    bool auto_id() const { return primary_key && type == FieldType::Int; }
};

struct TableSchema {
    std::string name;
    std::vector<FieldDef> fields;  // in the file's order

    // The field called `name`, or null.
    const FieldDef* field(const std::string& name) const;
    // The primary key field (the first one marked), or null when the table has none.
    const FieldDef* primary_key() const;
};

// A parsed model reference.
struct ModelRef {
    std::string schema_path;     // "@.schemas.users"
    std::string table;           // "users"
    bool transactional = false;  // the reference began with "$"
    std::string alias;           // the reference without its "$" (empty unless transactional)
};

// True for an SQL identifier: a letter or "_", then letters, digits or "_" (at most 64 characters).
bool is_identifier(const std::string& name);
// The identifier in double quotes, for SQL text. Throws core::ValueError for a non-identifier.
std::string quote_identifier(const std::string& name);

// Parses a model reference (see the header comment). Throws core::ValueError naming the problem
// for anything else: not a text, empty, a bad name, a table name that is no identifier.
ModelRef parse_model_ref(const core::Value& model);

// The framework's pair (schema path, table name) of a model reference.
std::pair<std::string, std::string> parse_schema_model_path(const core::Value& model);

// The file a schema path ("@.schemas.users") names inside `app_dir`: the names before the last are
// folders, the last is "<name>.yaml" (or ".yml"). The file must exist and lie inside the app folder
// once symbolic links are resolved; otherwise core::ValueError.
std::filesystem::path schema_file(const std::filesystem::path& app_dir, const std::string& schema_path);

// The table `table` of a loaded schema file (a dict of tables). Throws core::ValueError when the
// schema has no such table or a definition is malformed (an unknown type, a field name that is no
// identifier, a table that is not a mapping).
TableSchema table_schema(const core::Value& schema, const std::string& table);

// Converts `value` to the field's stored form, or answers the validation message when it does not
// fit the field's type, enum or length. None stays none; an empty text counts as none for every
// type but the text types. Accepted forms: int from ints, whole floats and decimal texts; float
// from numbers and numeric texts; bool from bools, 0/1 and the texts true/false, yes/no, on/off,
// 1/0; str from texts and numbers; email, date ("YYYY-MM-DD"), time ("HH:MM[:SS]"), datetime
// ("YYYY-MM-DD HH:MM[:SS]", "T" allowed) from texts of that form; json from anything.
struct Coerced {
    core::Value value;
    std::string error;  // empty when the value fits
    bool ok() const { return error.empty(); }
};
Coerced coerce_field(const FieldDef& field, const core::Value& value);

// True when `value` counts as missing for a required field: none, or a text that is empty or
// blank.
bool is_blank(const core::Value& value);

}  // namespace halcor::data
