/*
 * Reads table definitions from a loaded schema mapping into TableSchema and FieldDef values, turns
 * model references into a schema path and a table name, finds a schema file inside the app folder,
 * and coerces request values into a field's stored form. parse_model_ref yields the schema path
 * that schema_file resolves to a .yaml or .yml file. table_schema builds the table that
 * DataValidator and the data steps check fields against. coerce_field runs type coercion, then the
 * enum check, then the length limit, and answers the first message that fails.
 */
#include "host/halcor/data/schema_model.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workflow/step_transactions.hpp"

namespace halcor::data {

namespace {

// The longest name is_identifier accepts; is_name allows 128 characters and '-', so a file or
// folder name may be wider than a table or field name.
constexpr std::size_t MAX_IDENTIFIER = 64;

// One segment of a dotted path or model reference: 1 to 128 characters, each a letter, a digit,
// '_' or '-'.
bool is_name(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; });
}

// Empty parts are kept, e.g. "a..b" gives {"a", "", "b"} and "" gives {""}, so callers refuse them
// through is_name instead of silently skipping them.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Type names are matched without regard to case, and several spellings share a type, e.g. "Real"
// and "number" both give Float.
std::optional<FieldType> parse_type(const std::string& text) {
    const auto t = core::lower(text);
    if (t == "int" || t == "integer") return FieldType::Int;
    if (t == "float" || t == "real" || t == "number") return FieldType::Float;
    if (t == "str" || t == "string" || t == "text") return FieldType::Str;
    if (t == "email") return FieldType::Email;
    if (t == "bool" || t == "boolean") return FieldType::Bool;
    if (t == "date") return FieldType::Date;
    if (t == "time") return FieldType::Time;
    if (t == "datetime") return FieldType::DateTime;
    if (t == "json") return FieldType::Json;
    return std::nullopt;
}

bool digits(std::string_view s, std::size_t pos, std::size_t count) {
    // False when the span runs past the end, so callers may test fixed positions on a text that is
    // too short.
    if (pos + count > s.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    return true;
}

// The number written by the `count` digits at `pos` (checked by digits()).
int number_at(std::string_view s, std::size_t pos, std::size_t count) {
    int out = 0;
    std::from_chars(s.data() + pos, s.data() + pos + count, out);
    return out;
}

bool valid_date(std::string_view s) {
    // Only the exact form YYYY-MM-DD with a real day: February has 29 days in year 2000 (divisible
    // by 400) but 28 in 1900 (divisible by 100 but not by 400).
    if (s.size() != 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) {
        return false;
    }
    const int year = number_at(s, 0, 4);
    const int month = number_at(s, 5, 2);
    const int day = number_at(s, 8, 2);
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int max_day = DAYS_IN_MONTH[month - 1];
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && leap) max_day = 29;
    return day <= max_day;
}

bool valid_time(std::string_view s) {
    // HH:MM or HH:MM:SS only, hours 00 to 23, minutes and seconds 00 to 59; no fractions.
    if (s.size() != 5 && s.size() != 8) return false;
    if (!digits(s, 0, 2) || s[2] != ':' || !digits(s, 3, 2)) return false;
    if (number_at(s, 0, 2) > 23 || number_at(s, 3, 2) > 59) return false;
    if (s.size() == 8) {
        if (s[5] != ':' || !digits(s, 6, 2) || number_at(s, 6, 2) > 59) return false;
    }
    return true;
}

bool valid_datetime(std::string_view s) {
    // Index 10 may be ' ' or 'T', and the rest must be a whole time, so only lengths 16 (HH:MM)
    // and 19 (HH:MM:SS) can pass.
    if (s.size() < 16 || (s[10] != ' ' && s[10] != 'T')) return false;
    return valid_date(s.substr(0, 10)) && valid_time(s.substr(11));
}

bool valid_email(std::string_view s) {
    // A shape check only: one '@' that is not first, a domain whose first '.' is not its first
    // character and that does not end in '.', and no whitespace or control character anywhere.
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
    const auto domain = s.substr(at + 1);
    const auto dot = domain.find('.');
    if (dot == std::string_view::npos || dot == 0 || domain.back() == '.') return false;
    return std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0 || c < 0x20; });
}

// Surrounding blanks are trimmed and one leading '+' is skipped because from_chars does not accept
// it; a trailing character or a number out of the int64 range gives none.
std::optional<std::int64_t> parse_int(const std::string& text) {
    const auto t = core::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t start = (t[0] == '+') ? 1 : 0;
    std::int64_t out = 0;
    const auto* first = t.data() + start;
    const auto* last = t.data() + t.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return out;
}

// Same rules as parse_int, and also refuses non-finite results, so "inf" (parsed, then not finite)
// and "1e999" (out of range) both give none.
std::optional<double> parse_float(const std::string& text) {
    const auto t = core::trim(text);
    if (t.empty()) return std::nullopt;
    std::size_t start = (t[0] == '+') ? 1 : 0;
    double out = 0;
    const auto* first = t.data() + start;
    const auto* last = t.data() + t.size();
    const auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || ptr != last || !std::isfinite(out)) return std::nullopt;
    return out;
}

bool is_scalar(const core::Value& v) { return v.is_bool() || v.is_int() || v.is_float() || v.is_str(); }

// A definition is a type name such as "int", none (FieldDef's defaults), or a mapping; every error
// message names the table and the field.
FieldDef parse_field(const std::string& table, const core::Value& key, const core::Value& def) {
    if (!key.is_str() || !is_identifier(key.as_str())) {
        throw core::ValueError("Table '" + table + "': field name " + core::repr(key) + " is not a valid identifier");
    }
    FieldDef field;
    field.name = key.as_str();
    const std::string where = "Field '" + table + "." + field.name + "'";
    if (def.is_str()) {
        const auto type = parse_type(def.as_str());
        if (!type) throw core::ValueError(where + ": unknown type '" + def.as_str() + "'");
        field.type = *type;
        return field;
    }
    if (def.is_none()) return field;
    if (!def.is_dict()) throw core::ValueError(where + ": the definition must be a mapping or a type name");
    const auto type = def.get("type");
    if (!type.is_none()) {
        const auto parsed = type.is_str() ? parse_type(type.as_str()) : std::nullopt;
        if (!parsed) throw core::ValueError(where + ": unknown type " + core::repr(type));
        field.type = *parsed;
    }
    field.required = core::truthy(def.get("required"));
    // "pk" is a short synonym; either truthy key marks the field.
    field.primary_key = core::truthy(def.get("primary_key")) || core::truthy(def.get("pk"));
    field.unique = core::truthy(def.get("unique"));
    // Presence is checked with contains, so a default written as null is still recorded as a
    // default.
    if (def.contains("default")) field.default_value = def.get("default");
    const auto options = def.get("enum");
    // Any sequence is accepted; its items are later compared by text form, so 1 and "1" count as
    // the same option.
    if (options.is_sequence()) {
        field.enum_values = options.items();
    } else if (!options.is_none()) {
        throw core::ValueError(where + ": \"enum\" must be a list");
    }
    const auto max_length = def.get("max_length");
    // Only a non-negative whole number; 0 allows nothing but the empty text.
    if (max_length.is_int() && max_length.as_int() >= 0) {
        field.max_length = max_length.as_int();
    } else if (!max_length.is_none()) {
        throw core::ValueError(where + ": \"max_length\" must be a whole number");
    }
    return field;
}

}  // namespace

std::string type_name(FieldType type) {
    // Each type's spelling here is one that parse_type reads back to the same type.
    switch (type) {
        case FieldType::Int:
            return "int";
        case FieldType::Float:
            return "float";
        case FieldType::Str:
            return "str";
        case FieldType::Email:
            return "email";
        case FieldType::Bool:
            return "bool";
        case FieldType::Date:
            return "date";
        case FieldType::Time:
            return "time";
        case FieldType::DateTime:
            return "datetime";
        case FieldType::Json:
            return "json";
    }
    return "str";
}

// A linear, case-sensitive search that answers the first field with that name, or nullptr.
const FieldDef* TableSchema::field(const std::string& name) const {
    for (const auto& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The first field marked as key, so a table marking several fields answers the first; nullptr when
// none is marked.
const FieldDef* TableSchema::primary_key() const {
    for (const auto& f : fields) {
        if (f.primary_key) return &f;
    }
    return nullptr;
}

// Starts with an ASCII letter or '_', continues with ASCII letters, digits or '_', and is at most
// 64 bytes; such a name never holds a double quote.
bool is_identifier(const std::string& name) {
    if (name.empty() || name.size() > MAX_IDENTIFIER) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (std::isalpha(first) == 0 && first != '_') return false;
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return (c < 0x80 && std::isalnum(c) != 0) || c == '_'; });
}

// Refuses rather than escapes: a valid identifier needs no escaping between double quotes.
std::string quote_identifier(const std::string& name) {
    if (!is_identifier(name)) throw core::ValueError("Not a valid identifier: " + core::repr(core::Value(name)));
    return "\"" + name + "\"";
}

// A transaction model is first replaced by its alias. Then "users" gives path "@.schemas.users"
// with table "users", "crm.teams" gives "@.schemas.crm" with table "teams", and "@.a.b" is kept
// whole as the path with "b" as the table.
ModelRef parse_model_ref(const core::Value& model) {
    if (!model.is_str()) throw core::ValueError("A model reference must be a text, not " + core::type_name(model));
    std::string text = model.as_str();
    ModelRef ref;
    if (vwizard::is_transaction_model(model)) {
        ref.transactional = true;
        text = vwizard::transaction_model_alias(model);
        ref.alias = text;
    }
    if (text.empty()) throw core::ValueError("Empty model reference");
    const auto bad = [&](const std::string& why) {
        return core::ValueError("Invalid model reference " + core::repr(model) + ": " + why);
    };
    if (text[0] == '@') {
        const auto names = split(text, '.');
        // names[0] must be exactly "@", so "@x.y" is refused, and "@." splits into {"@", ""},
        // whose empty name fails is_name.
        if (names[0] != "@" || names.size() < 2) throw bad("a framework path is \"@.\" followed by dotted names");
        for (std::size_t i = 1; i < names.size(); ++i) {
            if (!is_name(names[i])) throw bad("'" + names[i] + "' is not a valid name");
        }
        ref.schema_path = text;
        ref.table = names.back();
    } else {
        const auto names = split(text, '.');
        // split always answers at least one part, so names[0] exists here.
        if (names.size() > 2) throw bad("use \"table\" or \"file.table\"");
        for (const auto& name : names) {
            if (!is_name(name)) throw bad("'" + name + "' is not a valid name");
        }
        ref.schema_path = "@.schemas." + names[0];
        ref.table = names.back();
    }
    // is_name allowed '-' and up to 128 characters, so a reference like "my-table" names a valid
    // file but is refused as a table.
    if (!is_identifier(ref.table)) throw bad("the table name '" + ref.table + "' is not a valid identifier");
    return ref;
}

std::pair<std::string, std::string> parse_schema_model_path(const core::Value& model) {
    auto ref = parse_model_ref(model);
    return {std::move(ref.schema_path), std::move(ref.table)};
}

// Maps "@.a.b" to <app>/a/b.yaml, then <app>/a/b.yml. The found file is made canonical and must
// lie under the canonical app folder, so a symbolic link leading out is refused rather than
// followed.
std::filesystem::path schema_file(const std::filesystem::path& app_dir, const std::string& schema_path) {
    const auto names = split(schema_path, '.');
    if (names.size() < 2 || names[0] != "@") {
        throw core::ValueError("Invalid schema path '" + schema_path + "': expected \"@.\" followed by dotted names");
    }
    std::filesystem::path relative;
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (!is_name(names[i])) throw core::ValueError("Invalid schema path '" + schema_path + "'");
        relative /= names[i];
    }
    std::error_code ec;
    const auto root = std::filesystem::canonical(app_dir, ec);
    if (ec) throw core::ValueError("App folder not found: " + app_dir.string());
    for (const char* ext : {".yaml", ".yml"}) {
        auto candidate = root / relative;
        candidate += ext;
        // A missing file or a lookup error only moves on to the next extension; "Schema not found"
        // is thrown when both fail.
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        const auto real = std::filesystem::canonical(candidate, ec);
        if (ec) continue;
        const auto rel = real.lexically_relative(root);
        // lexically_relative begins with ".." for a path outside the root and is empty when the
        // two paths share no base.
        if (rel.empty() || *rel.begin() == "..") {
            throw core::ValueError("Schema file outside the app folder: '" + schema_path + "'");
        }
        return real;
    }
    throw core::ValueError("Schema not found: '" + schema_path + "'");
}

TableSchema table_schema(const core::Value& schema, const std::string& table) {
    if (!schema.is_dict()) throw core::ValueError("A schema must be a mapping of tables");
    if (!is_identifier(table)) throw core::ValueError("Not a valid table name: " + core::repr(core::Value(table)));
    if (!schema.contains(table)) throw core::ValueError("Unknown table: " + table);
    const auto fields = schema.get(table);
    if (!fields.is_dict()) throw core::ValueError("Table '" + table + "' must be a mapping of fields");
    TableSchema out;
    out.name = table;
    // Each field goes through parse_field, so the first bad field throws and no partial table is
    // ever answered.
    for (const auto& [key, def] : fields.as_dict()) {
        out.fields.push_back(parse_field(table, key, def));
    }
    if (out.fields.empty()) throw core::ValueError("Table '" + table + "' has no fields");
    return out;
}

bool is_blank(const core::Value& value) {
    // Only none or an all-whitespace text is blank; 0, false and empty lists are not.
    return value.is_none() || (value.is_str() && core::trim(value.as_str()).empty());
}

namespace {

// Each field type's rule: the stored value of `value` (neither none nor blank), or none when it
// does not fit the type.
core::Value coerce_int(const core::Value& value) {
    if (value.is_int()) return value;
    if (value.is_float()) {
        // A whole float within the range where every integer is exact.
        const double d = value.as_float();
        // 9.0e15 stays below 2^53, so 1e15 converts to an int while 1e16 is refused even though it
        // is whole.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
        return core::Value();
    }
    if (value.is_str()) {
        // " +42 " gives 42, but "4.0" is refused, unlike the float 4.0.
        if (auto n = parse_int(value.as_str())) return *n;
    }
    return core::Value();
}

core::Value coerce_float(const core::Value& value) {
    if (value.is_int() || value.is_float()) return value.as_float();
    if (value.is_str()) {
        if (auto n = parse_float(value.as_str())) return *n;
    }
    return core::Value();
}

core::Value coerce_bool(const core::Value& value) {
    if (value.is_bool()) return value;
    // Only the ints 0 and 1 count, so 2 is refused rather than read as true.
    if (value.is_int() && (value.as_int() == 0 || value.as_int() == 1)) return value.as_int() == 1;
    if (!value.is_str()) return core::Value();
    const auto t = core::lower(core::trim(value.as_str()));
    if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
    if (t == "false" || t == "no" || t == "off" || t == "0") return false;
    return core::Value();
}

core::Value coerce_text(const core::Value& value) {
    // Numbers are stored as their text form; bools, lists and mappings are refused.
    if (!is_scalar(value) || value.is_bool()) return core::Value();
    return value.is_str() ? value : core::Value(core::str(value));
}

// A text of a written form (email, date, time): the trimmed text when `valid` accepts it.
core::Value coerce_written(const core::Value& value, bool (*valid)(std::string_view)) {
    if (!value.is_str()) return core::Value();
    const std::string_view text = core::trim(value.as_str());
    // The stored text is the trimmed one, so blanks around an email, a date or a time are dropped
    // before both the check and the store.
    return valid(text) ? core::Value(text) : core::Value();
}

// The value in the field's type, or none with the field type's message in `error`.
core::Value coerce_to_type(FieldType type, const core::Value& value, std::string& error) {
    switch (type) {
        case FieldType::Int:
            error = "Must be an integer";
            return coerce_int(value);
        case FieldType::Float:
            error = "Must be a number";
            return coerce_float(value);
        case FieldType::Bool:
            error = "Must be true or false";
            return coerce_bool(value);
        case FieldType::Str:
            error = "Must be a text";
            return coerce_text(value);
        case FieldType::Email:
            error = "Must be a valid email address";
            return coerce_written(value, valid_email);
        case FieldType::Date:
            error = "Must be a date (YYYY-MM-DD)";
            return coerce_written(value, valid_date);
        case FieldType::Time:
            error = "Must be a time (HH:MM or HH:MM:SS)";
            return coerce_written(value, valid_time);
        case FieldType::DateTime:
            error = "Must be a date and time (YYYY-MM-DD HH:MM[:SS])";
            return coerce_written(value, valid_datetime);
        case FieldType::Json:
            // Json keeps any value as given and sets no message, because coerce_field has already
            // answered for none before calling here.
            return value;
    }
    return value;
}

// The message when the field lists its values and `value` is not one of them, else empty.
std::string enum_refusal(const FieldDef& field, const core::Value& value) {
    // Options are compared by text form, so an int field with options [1, 2] accepts the text "2":
    // it is coerced to 2, whose text "2" matches.
    if (field.enum_values.empty()) return {};
    const auto text = core::str(value);
    const bool listed = std::any_of(field.enum_values.begin(), field.enum_values.end(),
                                    [&](const core::Value& option) { return core::str(option) == text; });
    if (listed) return {};
    std::string options;
    for (const auto& option : field.enum_values) {
        if (!options.empty()) options += ", ";
        options += core::str(option);
    }
    return "Must be one of: " + options;
}

}  // namespace

Coerced coerce_field(const FieldDef& field, const core::Value& value) {
    // None passes unchanged for every type; whether a required field may be none is decided by the
    // validator, not here.
    if (value.is_none()) return {value, {}};
    const bool text_type = field.type == FieldType::Str || field.type == FieldType::Json;
    // Blank text clears a non-text field to none, e.g. "" for an int field stores NULL; Str and
    // Json keep blank text as given.
    if (!text_type && is_blank(value)) return {core::Value(), {}};

    std::string type_error;
    const core::Value out = coerce_to_type(field.type, value, type_error);
    // The type message wins over the enum and length messages, since those checks only see a value
    // that already fits the type.
    if (out.is_none()) return {{}, type_error};
    if (std::string refusal = enum_refusal(field, out); !refusal.empty()) return {{}, std::move(refusal)};
    // The length counts code points, not bytes, so a word of three accented letters measures 3
    // although UTF-8 stores it in more bytes.
    if (field.max_length && out.is_str() &&
        core::count_code_points(out.as_str()) > static_cast<std::size_t>(*field.max_length)) {
        return {{}, "Must be at most " + std::to_string(*field.max_length) + " characters"};
    }
    return {out, {}};
}

}  // namespace halcor::data
