/*
 * Executes the six model commands against the instance's SQLite schema cache. `run_model_command`
 * gets the catalogue through `models_of`, parses the command into a model and an operation, and
 * checks access before anything else. It then gathers the parameters and either builds a
 * data-layer request for DataSteps (list, get, create, update, delete) or, for search, writes its
 * own SQL with bound parameters. `check_access`, `may_run` and `open_to_all` all decide through
 * `rule_for`, so the gate here and the answers those helpers give follow the same rules. Where one
 * answer needs two statements, the cache's lock is held across both.
 */
#include "host/halcor/model_commands.hpp"

#include <charconv>

#include <SQLiteCpp/Statement.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/halcor.hpp"
#include "workflow/step_access.hpp"

namespace halcor {

namespace {

using core::Value;
using data::DataError;
using data::FieldDef;
using data::FieldType;

// The longest search text.
constexpr std::size_t MAX_QUERY_CHARS = 200;

// "Update" → "update". It serves as the data-layer operation name for update and delete, and as
// the "operation" field of every answer.
std::string lower_verb(ModelOperation operation) { return core::lower(std::string(operation_verb(operation))); }

// The request's parameters: the browser's message, else the command's own mapping.
Value parameters(const Value& item, const Value& context) {
    // The browser's message wins when it is a mapping; otherwise a mapping item is used. With
    // neither, the empty mapping makes every params.get answer none.
    if (context.is_dict()) {
        const Value data = context.get(std::string(COMMAND_CONTEXT_DATA));
        if (data.is_dict()) return data;
    }
    return item.is_dict() ? item : Value::dict();
}

// A whole number of zero or more (an int or its decimal text), or `fallback` when absent.
std::int64_t whole_number(const Value& value, const char* key, std::int64_t fallback) {
    // `n` starts at -1, so any value that is neither int nor text fails the final check. "25" →
    // 25; "25x" fails because parsing stops before the end; "" fails with an error code; "-3"
    // parses but is rejected as negative.
    if (value.is_none()) return fallback;
    std::int64_t n = -1;
    if (value.is_int()) {
        n = value.as_int();
    } else if (value.is_str()) {
        const auto& text = value.as_str();
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || ptr != text.data() + text.size()) n = -1;
    }
    if (n < 0) throw DataError({std::string(key) + ": must be a whole number of zero or more"});
    return n;
}

// The rule that governs `operation` on `model`; none: everybody.
Value rule_for(const ModelEntry& model, ModelOperation operation) {
    // Reads use the read rule as it is; a none rule grants everybody.
    if (!is_write(operation)) return model.read_rule;
    // A write rule that truthy judges false, such as none, falls back to the signed-in default
    // below instead of opening writes.
    if (core::truthy(model.write_rule)) return model.write_rule;
    // Without a rule of its own, a model is written only by signed-in users.
    return Value::dict({{"require_auth", true}});
}

// The rules' answer for the instance's user; a refusal is logged to `logger`.
bool granted(const ModelEntry& model, ModelOperation operation, Halcor& halcor, const std::string& command,
             core::Logger& logger) {
    // Unreadable rules refuse before any rule is looked at. A falsy rule grants without calling
    // the shared step access check; otherwise that check must answer RBAC_ACCESS_GRANTED.
    if (!model.rule_problem.empty()) return false;
    const Value rule = rule_for(model, operation);
    // No display: a refused command answers its error, it shows no notice on the page.
    return !core::truthy(rule) || vwizard::step_access_detail::check_access_rules(
                                      command, rule, &halcor, nullptr, logger, nullptr) == vwizard::RBAC_ACCESS_GRANTED;
}

void check_access(const ModelEntry& model, ModelOperation operation, Halcor& halcor, const std::string& command) {
    // The reason for a rules refusal is logged here, because `granted` returns false for it
    // without reaching the step access check that logs other refusals.
    core::Logger& logger = *halcor.logger();
    if (!model.rule_problem.empty()) {
        logger.error("[Commands] %s refused: the access rules of %s cannot be read (%s)", command, model.name,
                     model.rule_problem);
    }
    if (!granted(model, operation, halcor, command, logger)) throw AccessDenied("Access denied: " + model.name);
}

// The filter of a command that works on rows: {key: id} from "id", else "where".
Value row_filter(const ModelEntry& model, const Value& params, const std::string& command, bool required) {
    // "id" takes precedence over "where". {"id": 7} on a table keyed by "user_id" becomes
    // {"user_id": 7}; an id of none becomes a key of none, which the data layer matches as NULL.
    if (params.contains("id")) {
        const FieldDef* key = model.table.primary_key();
        if (key == nullptr) throw DataError({"id: " + model.name + " has no primary key; give a \"where\""});
        return Value::dict({{key->name, params.get("id")}});
    }
    const Value where = params.get("where");
    // An empty mapping counts as no filter, so a required filter can never be met by "where": {}
    // and the command cannot touch every row.
    if (required && (!where.is_dict() || where.as_dict().empty())) {
        throw DataError({command + " needs an \"id\" or a \"where\""});
    }
    return where;
}

// A data-layer request on `model`, with the parameters named in `keys` copied when present.
Value request_for(const ModelEntry& model, std::string_view operation, const Value& params,
                  std::initializer_list<std::string_view> keys) {
    // Only keys the caller gave are copied, so absent ones keep the data layer's defaults.
    Value request = Value::dict({{"model", model.name}, {"operation", operation}});
    for (const auto key : keys) {
        if (params.contains(std::string(key))) request.set(std::string(key), params.get(std::string(key)));
    }
    return request;
}

std::int64_t count_rows(data::DataSteps& steps, const ModelEntry& model, const Value& where) {
    // A none `where` counts every row. The count is read from the first answered row's "count"; a
    // non-list or empty answer gives 0.
    Value request = Value::dict({{"model", model.name}, {"operation", "aggregate"}, {"function", "count"}});
    if (!where.is_none()) request.set("where", where);
    const Value rows = steps.run(request);
    return rows.is_list() && !rows.as_list().empty() ? rows.as_list().front().get("count").as_int() : 0;
}

// ---- ^Search: a LIKE over the text fields, built here since data steps match by equality only.

const FieldDef& known_field(const data::TableSchema& table, const Value& name, const char* key) {
    // A non-text name never matches a field. `key` names the parameter in the error, e.g. "fields:
    // unknown field 'x' in users".
    const FieldDef* field = name.is_str() ? table.field(name.as_str()) : nullptr;
    if (field == nullptr)
        throw DataError({std::string(key) + ": unknown field '" + core::str(name) + "' in " + table.name});
    return *field;
}

struct Conditions {
    // `params` holds one entry per '?' in `sql`, in the same order; both statements bind them from
    // index 1.
    std::string sql;  // "" or " WHERE ..."
    std::vector<std::pair<const FieldDef*, Value>> params;
};

// Each "where" entry becomes one parenthesized term and the terms are joined with AND. {"status":
// ["open", null]} gives "(\"status\" IN (?) OR \"status\" IS NULL)" with one bound value.
Conditions search_conditions(const data::TableSchema& table, const Value& where, const std::string& query) {
    std::vector<std::string> terms;
    Conditions out;
    if (!where.is_none()) {
        if (!where.is_dict()) throw DataError({"where: must be a mapping of fields to values"});
        // Keeps the total number of filter values within data::MAX_WHERE_VALUES, as the header
        // states.
        data::check_where_size(where);
        for (const auto& [name, value] : where.as_dict()) {
            const FieldDef& field = known_field(table, name, "where");
            const std::string column = data::quote_identifier(field.name);
            const std::vector<Value> items = value.is_sequence() ? value.items() : std::vector<Value>{value};
            if (value.is_dict())
                throw DataError({"where: " + field.name + ": a filter value must be a value, none or a list"});
            if (items.empty()) {
                // "0" is false in SQLite, so an empty list of values matches no row.
                terms.emplace_back("0");
                continue;
            }
            // One IN over the values (a long chain of ORs would pass SQLite's expression depth).
            std::string marks;
            bool matches_null = false;
            for (const auto& item : items) {
                const auto coerced = data::coerce_field(field, item);
                if (!coerced.ok()) throw DataError({"where: " + field.name + ": " + coerced.error});
                // A value that coerces to none becomes an IS NULL test rather than a bound value,
                // since a comparison with NULL never matches in SQL.
                if (coerced.value.is_none()) {
                    matches_null = true;
                } else {
                    marks += marks.empty() ? "?" : ", ?";
                    out.params.emplace_back(&field, coerced.value);
                }
            }
            std::string term = marks.empty() ? std::string() : column + " IN (" + marks + ")";
            if (matches_null) term += (term.empty() ? "" : " OR ") + column + " IS NULL";
            terms.push_back("(" + term + ")");
        }
    }
    if (!query.empty()) {
        // The text is a parameter; its own % and _ are escaped so that they match themselves.
        std::string pattern = "%";
        for (char c : query) {
            if (c == '%' || c == '_' || c == '\\') pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        std::string any;
        for (const auto& field : table.fields) {
            // One LIKE and one bound copy of the pattern per text or email field.
            if (field.type != FieldType::Str && field.type != FieldType::Email) continue;
            any += (any.empty() ? "" : " OR ") + data::quote_identifier(field.name) + " LIKE ? ESCAPE '\\'";
            out.params.emplace_back(&field, Value(pattern));
        }
        // With no text fields, a non-empty query adds "0" and matches nothing.
        terms.push_back(any.empty() ? std::string("0") : "(" + any + ")");
    }
    for (const auto& term : terms) out.sql += (out.sql.empty() ? " WHERE " : " AND ") + term;
    return out;
}

Value search(data::SqliteSchemaCache& cache, const ModelEntry& model, const Value& params, std::int64_t limit,
             std::int64_t offset) {
    // The query must be text; it is trimmed first, and the limit counts bytes of the trimmed text.
    const Value query_value = params.get("query", "");
    if (!query_value.is_str()) throw DataError({"query: must be a text"});
    const std::string query(core::trim(query_value.as_str()));
    if (query.size() > MAX_QUERY_CHARS) {
        throw DataError({"query: at most " + std::to_string(MAX_QUERY_CHARS) + " characters"});
    }
    // Resolving the model, the count and the select all run under one lock, so the total and the
    // page describe the same table.
    auto guard = cache.lock();
    const data::Model resolved = cache.model(Value(model.name));
    const data::TableSchema& table = resolved.table;
    std::vector<const FieldDef*> columns;
    const Value wanted = params.get("fields");
    // Every requested name must be a field. An empty list, like no "fields", selects every column.
    if (wanted.is_sequence()) {
        for (const auto& name : wanted.items()) columns.push_back(&known_field(table, name, "fields"));
    } else if (!wanted.is_none()) {
        throw DataError({"fields: must be a list of field names"});
    }
    if (columns.empty()) {
        for (const auto& field : table.fields) columns.push_back(&field);
    }
    const Conditions conditions = search_conditions(table, params.get("where"), query);
    // Ordering by the primary key, or else by rowid, keeps pages stable as the offset moves.
    const FieldDef* key = table.primary_key();
    const std::string from = " FROM " + data::quote_identifier(table.name) + conditions.sql;

    SQLite::Database& db = cache.database(resolved);
    // The count shares the FROM and WHERE of the select, so "total" counts all matches regardless
    // of limit and offset.
    SQLite::Statement count(db, "SELECT COUNT(*)" + from);
    int index = 1;
    for (const auto& [field, value] : conditions.params) data::bind_field_value(count, index++, *field, value);
    const std::int64_t total = count.executeStep() ? count.getColumn(0).getInt64() : 0;

    std::string names;
    for (const auto* column : columns) names += (names.empty() ? "" : ", ") + data::quote_identifier(column->name);
    SQLite::Statement select(db, "SELECT " + names + from + " ORDER BY " +
                                     (key != nullptr ? data::quote_identifier(key->name) : std::string("rowid")) +
                                     " LIMIT ? OFFSET ?");
    index = 1;
    for (const auto& [field, value] : conditions.params) data::bind_field_value(select, index++, *field, value);
    // Limit and offset are bound after the condition values, matching the last two '?'.
    select.bind(index++, limit);
    select.bind(index, offset);
    core::List rows;
    while (select.executeStep()) {
        Value row = Value::dict();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Result column i is columns[i], because the select list was built from `columns` in
            // the same order.
            row.set(columns[i]->name, data::column_value(select.getColumn(static_cast<int>(i)), columns[i]));
        }
        rows.push_back(std::move(row));
    }
    return Value::dict({{"model", model.name},
                        {"operation", "search"},
                        {"rows", Value::list(std::move(rows))},
                        {"total", total},
                        {"limit", limit},
                        {"offset", offset}});
}

}  // namespace

// A catalogue already stored is returned under the lock without reading files. The second check,
// after reading, keeps a catalogue another caller stored meanwhile, so every caller gets the same
// pointer.
std::shared_ptr<const ModelCatalog> models_of(Halcor& halcor) {
    {
        auto guard = halcor.lock();
        if (halcor.models) return halcor.models;
    }
    // Read without the lock (it reads files); the first reader's catalogue is kept.
    auto read = ModelCatalog::read(halcor.loader(), *halcor.logger());
    auto guard = halcor.lock();
    if (!halcor.models) halcor.models = std::move(read);
    return halcor.models;
}

// Gives the same decision as check_access, including refusal for unreadable rules, but through a
// NullLogger and without throwing.
bool may_run(const ModelEntry& model, ModelOperation operation, Halcor& halcor) {
    // Asked for every command of every model: nothing is logged.
    core::NullLogger quiet;
    return granted(model, operation, halcor, model.command(operation), quiet);
}

// True only when the rules are readable and `rule_for` answers a falsy rule for the operation.
bool open_to_all(const ModelEntry& model, ModelOperation operation) {
    return model.rule_problem.empty() && !core::truthy(rule_for(model, operation));
}

std::optional<Value> run_model_command(const std::string& command, const Value& item, Halcor& halcor,
                                       const Value& context) {
    // Texts without '^' are turned away before the catalogue is read or built.
    if (command.empty() || command.front() != '^') return std::nullopt;
    const auto catalog = models_of(halcor);
    const auto found = catalog->command(command);
    if (!found) return std::nullopt;
    const ModelEntry& model = *found->model;
    const ModelOperation operation = found->operation;
    // Access is checked before the parameters are read and before the schema cache is reached;
    // AccessDenied propagates to the caller.
    check_access(model, operation, halcor, command);

    const Value params = parameters(item, context);
    data::SqliteSchemaCache& cache = *halcor.dispatch()->data().schema_cache();
    data::DataSteps steps(cache, *halcor.logger());
    const std::string verb = lower_verb(operation);

    switch (operation) {
        case ModelOperation::List: {
            // The limit defaults to data::MAX_ROWS and is capped at it; "10" gives 10, and a
            // larger value gives MAX_ROWS.
            const std::int64_t limit =
                std::min(whole_number(params.get("limit"), "limit", data::MAX_ROWS), data::MAX_ROWS);
            const std::int64_t offset = whole_number(params.get("offset"), "offset", 0);
            Value request = request_for(model, "read", params, {"fields", "where", "order"});
            request.set("limit", limit);
            request.set("offset", offset);
            // One lock over both statements, so the total and the rows see the same table.
            auto guard = cache.lock();
            Value rows = steps.run(request);
            // The total counts every row the "where" matches, ignoring limit and offset.
            const std::int64_t total = count_rows(steps, model, params.get("where"));
            return Value::dict({{"model", model.name},
                                {"operation", verb},
                                {"rows", rows},
                                {"total", total},
                                {"limit", limit},
                                {"offset", offset}});
        }
        case ModelOperation::Get: {
            Value request = request_for(model, "read", params, {"fields"});
            // Get requires an "id" or a non-empty "where" and asks for at most one row; with no
            // match "row" is none.
            request.set("where", row_filter(model, params, command, true));
            request.set("limit", 1);
            const Value rows = steps.run(request);
            return Value::dict({{"model", model.name},
                                {"operation", verb},
                                {"row", rows.is_list() && !rows.as_list().empty() ? rows.as_list().front() : Value()}});
        }
        case ModelOperation::Search: {
            const std::int64_t limit =
                std::min(whole_number(params.get("limit"), "limit", data::MAX_ROWS), data::MAX_ROWS);
            const std::int64_t offset = whole_number(params.get("offset"), "offset", 0);
            return search(cache, model, params, limit, offset);
        }
        case ModelOperation::Create: {
            // Only "data" is passed on; the answered row is whatever the create request returns.
            const Value row = steps.run(request_for(model, "create", params, {"data"}));
            halcor.logger()->info("[Commands] %s stored a row of %s", command, model.name);
            return Value::dict({{"model", model.name}, {"operation", verb}, {"row", row}});
        }
        case ModelOperation::Update:
        case ModelOperation::Delete: {
            // The filter is checked before the lock is taken, so a missing filter fails without
            // touching the cache.
            const Value where = row_filter(model, params, command, true);
            Value request =
                request_for(model, verb, params,
                            operation == ModelOperation::Update ? std::initializer_list<std::string_view>{"data"}
                                                                : std::initializer_list<std::string_view>{});
            request.set("where", where);
            auto guard = cache.lock();
            // The count is taken under the same lock just before the write, so it is the number of
            // rows the update or delete matched; the write's own answer is not read.
            const std::int64_t count = count_rows(steps, model, where);
            steps.run(request);
            halcor.logger()->info("[Commands] %s changed %s rows of %s", command, count, model.name);
            return Value::dict({{"model", model.name}, {"operation", verb}, {"count", count}});
        }
    }
    return std::nullopt;
}

}  // namespace halcor
