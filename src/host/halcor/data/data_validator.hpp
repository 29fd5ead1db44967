#pragma once
// DataValidator: checks the fields of an insert or an update against a table of a loaded schema
// file before they reach the database.
//
// Both checks answer (valid, messages): `messages` is a dict from field name to one message, in
// the order the problems were found; it is empty when the fields are valid. Checks, per field:
//   - the table must exist in the schema (otherwise the one message is under "_table");
//   - `fields` must be a mapping of texts (otherwise the one message is under "_fields");
//   - every given field must exist in the table ("Unknown field");
//   - required fields: an insert must give them unless they have a default or are an integer
//     primary key; a blank value (none, empty text) counts as missing. An update may leave them
//     out but may not blank them. ("This field is required")
//   - types, enums and lengths (coerce_field in schema_model.hpp gives the messages);
//   - unique fields of an insert, when a lookup is given: a value already stored in that column
//     fails with "Must be unique; this value is already in use". Updates are not looked up here,
//     because the validator does not know which row changes; the database's own unique
//     constraint refuses a clash then.
// Values are never logged: only the table and the names of invalid fields.

#include <functional>
#include <string>
#include <utility>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/schema_model.hpp"

namespace halcor::data {

inline constexpr std::string_view MSG_REQUIRED = "This field is required";
inline constexpr std::string_view MSG_UNKNOWN_FIELD = "Unknown field";
inline constexpr std::string_view MSG_NOT_UNIQUE = "Must be unique; this value is already in use";

class DataValidator {
  public:
    // Answers whether `table` already holds a row whose `column` equals `value` (the coerced value).
    using UniqueLookup =
        std::function<bool(const TableSchema& table, const FieldDef& column, const core::Value& value)>;

    // `schema`: a loaded schema file (a dict of tables). `unique_lookup` may be empty: unique
    // constraints are then left to the database.
    DataValidator(core::Value schema, core::Logger& logger, UniqueLookup unique_lookup = {});

    std::pair<bool, core::Value> validate_insert(const std::string& table, const core::Value& fields) const;
    std::pair<bool, core::Value> validate_update(const std::string& table, const core::Value& fields) const;

  private:
    std::pair<bool, core::Value> validate(const std::string& table, const core::Value& fields, bool insert) const;

    core::Value schema_;
    core::Logger& logger_;
    UniqueLookup unique_lookup_;
};

}  // namespace halcor::data
