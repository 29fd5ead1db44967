/*
 * Carries out vData data steps against SQLite, turning a request mapping into a checked,
 * parameterised SELECT, INSERT, UPDATE, DELETE or aggregate statement on the model's table.
 * execute catches every failure, stores the messages and a refused flag in the session and answers
 * false, or rethrows when the step's model joins an active transaction. run takes the cache lock,
 * begins a transaction when needed, dispatches on the operation and turns constraint failures into
 * field messages. Field names go through known_field and quote_identifier, request values are
 * bound as parameters by bind_field_value, and column_value converts results back by field type.
 */
#include "host/halcor/data/data_steps.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "host/halcor/data/data_validator.hpp"
#include "workflow/host_api/execution_mode.hpp"
#include "workflow/step_transactions.hpp"

namespace halcor::data {

namespace {

// Create also stands for insert and Read for select; parse_operation maps the names.
enum class Operation { Create, Read, Update, Delete, Aggregate };

// sep goes before each item once some text has been written; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

Operation parse_operation(const core::Value& op) {
    // Names are matched case-insensitively, so 'READ' and 'Insert' are accepted.
    const auto name = op.is_str() ? core::lower(op.as_str()) : std::string();
    if (name == "create" || name == "insert") return Operation::Create;
    if (name == "read" || name == "select") return Operation::Read;
    if (name == "update") return Operation::Update;
    if (name == "delete") return Operation::Delete;
    if (name == "aggregate") return Operation::Aggregate;
    // A missing operation and an unknown one get different messages; any other value that is not
    // none is reported as unsupported.
    if (op.is_none()) throw DataError({"No \"operation\" given"});
    throw DataError({"Unsupported operation: " + core::str(op)});
}

const FieldDef& known_field(const Model& model, const core::Value& name, const char* key) {
    // A name that is not text never matches, so it gets the same unknown-field message.
    const FieldDef* field = name.is_str() ? model.table.field(name.as_str()) : nullptr;
    if (field == nullptr) {
        throw DataError({std::string(key) + ": unknown field '" + core::str(name) + "' in " + model.table.name});
    }
    return *field;
}

// A WHERE clause and its parameters.
struct Filter {
    std::string sql;  // empty: no filter
    // Each parameter keeps its field so binding can apply that field's type, for example
    // serialising JSON fields.
    std::vector<std::pair<const FieldDef*, core::Value>> params;
};

// The key prefixes the message to show which part of the request held the bad value, as in 'where:
// age: ...'.
core::Value coerce_or_throw(const FieldDef& field, const core::Value& value, const char* key) {
    const auto coerced = coerce_field(field, value);
    if (!coerced.ok()) throw DataError({std::string(key) + ": " + field.name + ": " + coerced.error});
    return coerced.value;
}

// Throws the validator's messages ("field: message"; a message about the whole request, under
// a key beginning with "_", stands alone) when the validation failed.
void throw_if_invalid(const std::pair<bool, core::Value>& validation) {
    const auto& [valid, errors] = validation;
    if (valid) return;
    std::vector<std::string> messages;
    for (const auto& [field, message] : errors.as_dict()) {
        const auto name = core::str(field);
        // Example: {age: 'too small', _form: 'missing data'} gives 'age: too small' and 'missing
        // data'.
        messages.push_back(name.rfind('_', 0) == 0 ? core::str(message) : name + ": " + core::str(message));
    }
    throw DataError(std::move(messages));
}

Filter build_filter(const Model& model, const core::Value& where) {
    Filter filter;
    // No where means no filter: sql stays empty and callers add no WHERE clause.
    if (where.is_none()) return filter;
    if (!where.is_dict()) throw DataError({"where: must be a mapping of fields to values"});
    // The total number of values, counting each list item, is capped before any SQL is built.
    check_where_size(where);
    std::vector<std::string> terms;
    for (const auto& [name, value] : where.as_dict()) {
        const auto& field = known_field(model, name, "where");
        const auto column = quote_identifier(field.name);
        // None is filtered with IS NULL, since '= NULL' matches no row in SQL.
        if (value.is_none()) {
            terms.push_back(column + " IS NULL");
        } else if (value.is_sequence()) {
            if (value.items().empty()) {
                // An empty list can match no row, so the term is the constant false 0.
                terms.push_back("0");
                continue;
            }
            std::vector<std::string> marks;
            for (const auto& item : value.items()) {
                if (item.is_none()) throw DataError({"where: " + field.name + ": a list may not hold none"});
                // Each item is coerced to the field's type and bound as its own parameter: {id:
                // [1, 2]} gives id IN (?, ?) with two parameters.
                filter.params.emplace_back(&field, coerce_or_throw(field, item, "where"));
                marks.emplace_back("?");
            }
            terms.push_back(column + " IN (" + join(marks, ", ") + ")");
        } else if (value.is_dict()) {
            throw DataError({"where: " + field.name + ": a filter value must be a value, none or a list"});
        } else {
            auto coerced = coerce_or_throw(field, value, "where");
            // Coercion may answer none; that is then filtered with IS NULL like an explicit none.
            if (coerced.is_none()) {
                terms.push_back(column + " IS NULL");
            } else {
                filter.params.emplace_back(&field, std::move(coerced));
                terms.push_back(column + " = ?");
            }
        }
    }
    // Terms are joined with AND in the mapping's order, the same order params were pushed, so
    // placeholders and values line up.
    filter.sql = join(terms, " AND ");
    return filter;
}

std::int64_t whole_number(const core::Value& value, const char* key, std::int64_t fallback) {
    // Absent means the fallback; '20' and 20 give 20, while negatives, floats and text like '+5'
    // or '10x' are refused.
    if (value.is_none()) return fallback;
    std::int64_t n = -1;
    if (value.is_int()) {
        n = value.as_int();
    } else if (value.is_str()) {
        const auto& text = value.as_str();
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        // from_chars must consume the whole text; '12abc' stops early and is refused.
        if (ec != std::errc() || ptr != text.data() + text.size()) n = -1;
    }
    if (n < 0) throw DataError({std::string(key) + ": must be a whole number of zero or more"});
    return n;
}

std::string order_clause(const Model& model, const core::Value& order) {
    if (order.is_none()) return {};
    // A single name is treated as a one-item list.
    std::vector<core::Value> items = order.is_sequence() ? order.items() : std::vector<core::Value>{order};
    std::vector<std::string> terms;
    for (const auto& item : items) {
        if (!item.is_str()) throw DataError({"order: expected field names"});
        std::string_view text = core::trim(item.as_str());
        bool descending = false;
        // '-created' and 'created desc' both sort descending; '- created' also works because the
        // rest is trimmed again.
        if (!text.empty() && text[0] == '-') {
            descending = true;
            text = core::trim(text.substr(1));
        }
        // Text up to the first space is the field name; anything after it is the direction.
        const auto space = text.find(' ');
        const auto& field = known_field(model, core::Value(text.substr(0, space)), "order");
        if (space != std::string::npos) {
            const auto direction = core::lower(core::trim(text.substr(space + 1)));
            if (direction == "desc") {
                descending = true;
            } else if (direction != "asc") {
                throw DataError({"order: unknown direction '" + direction + "'"});
            }
        }
        terms.push_back(quote_identifier(field.name) + (descending ? " DESC" : " ASC"));
    }
    // An empty order list adds no ORDER BY.
    return terms.empty() ? std::string() : " ORDER BY " + join(terms, ", ");
}

// Turns a constraint failure of the database into a field message.
std::vector<std::string> constraint_messages(const Model& model, const SQLite::Exception& e) {
    const std::string text = e.what();
    // Takes the column after the prefix: 'UNIQUE constraint failed: users.email' gives 'email';
    // with several columns only the first, before the comma, is kept.
    const auto field_after = [&](const std::string& prefix) -> std::string {
        const auto pos = text.find(prefix);
        if (pos == std::string::npos) return {};
        auto rest = text.substr(pos + prefix.size());
        const auto comma = rest.find(',');
        if (comma != std::string::npos) rest = rest.substr(0, comma);
        const auto dot = rest.find('.');
        return dot == std::string::npos ? rest : rest.substr(dot + 1);
    };
    const int code = e.getExtendedErrorCode();
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
        const auto field = field_after("constraint failed: ");
        // A field message is given only when the column is one of the model's fields; otherwise
        // the generic database message below is used.
        if (model.table.field(field) != nullptr) return {field + ": " + std::string(MSG_NOT_UNIQUE)};
    }
    if (code == SQLITE_CONSTRAINT_NOTNULL) {
        const auto field = field_after("constraint failed: ");
        if (model.table.field(field) != nullptr) return {field + ": " + std::string(MSG_REQUIRED)};
    }
    return {std::string("Database error: ") + e.getErrorStr()};
}

bool transaction_mode(const SqliteSchemaCache& cache, const core::Value& context) {
    // The context is checked first, so the session guard is taken only when the context does not
    // turn the mode on.
    if (context.is_dict() && core::truthy(context.get(std::string(KEY_TRANSACTION)))) return true;
    const auto& session = cache.session();
    if (!session.is_dict()) return false;
    // The session is shared, so it is read under its guard.
    auto guard = cache.session_guard();
    return core::truthy(session.get(std::string(KEY_TRANSACTION)));
}

}  // namespace

// Binds one value at a 1-based SQLite position using the field to pick the stored form.
void bind_field_value(SQLite::Statement& stmt, int index, const FieldDef& field, const core::Value& value) {
    // None binds SQL NULL; a JSON field takes precedence over the value's own type, so a list or
    // dict is stored as JSON text.
    if (value.is_none()) {
        stmt.bind(index);
    } else if (field.type == FieldType::Json) {
        stmt.bind(index, core::to_json(value));
    } else if (value.is_bool()) {
        // Booleans are stored as 0 or 1.
        stmt.bind(index, static_cast<std::int64_t>(value.as_bool() ? 1 : 0));
    } else if (value.is_int()) {
        stmt.bind(index, static_cast<std::int64_t>(value.as_int()));
    } else if (value.is_float()) {
        stmt.bind(index, value.as_float());
    } else {
        // Text and any other value are bound as their string form.
        stmt.bind(index, core::str(value));
    }
}

// Converts one result column back to a value using the field's type, or the stored type when there
// is no field.
core::Value column_value(const SQLite::Column& column, const FieldDef* field) {
    if (column.isNull()) return core::Value();
    // Without a field, as for counts, sums and averages, the stored type decides the value.
    if (field == nullptr) {
        if (column.isInteger()) return core::Value(static_cast<std::int64_t>(column.getInt64()));
        if (column.isFloat()) return core::Value(column.getDouble());
        return core::Value(column.getString());
    }
    switch (field->type) {
        case FieldType::Int:
            // A stored value that is not an integer in an int column comes back as text rather
            // than being converted.
            return column.isInteger() ? core::Value(static_cast<std::int64_t>(column.getInt64()))
                                      : core::Value(column.getString());
        case FieldType::Bool:
            // Bool fields give true for any non-zero stored integer.
            return column.isInteger() ? core::Value(column.getInt64() != 0) : core::Value(column.getString());
        case FieldType::Float:
            // An integer stored in a float column is widened to a double.
            return (column.isFloat() || column.isInteger()) ? core::Value(column.getDouble())
                                                            : core::Value(column.getString());
        case FieldType::Json:
            // Text that is not valid JSON is answered as the raw string instead of failing the
            // read.
            try {
                return core::from_json(column.getString());
            } catch (const core::Error&) {
                return core::Value(column.getString());
            }
        default:
            return core::Value(column.getString());
    }
}

void check_where_size(const core::Value& where) {
    if (!where.is_dict()) return;
    std::size_t values = 0;
    // A list counts as its items and anything else as one, so {id: [1, 2, 3], name: 'x'} counts 4.
    for (const auto& [name, value] : where.as_dict()) values += value.is_sequence() ? value.items().size() : 1;
    if (values > MAX_WHERE_VALUES) {
        throw DataError(
            {"where: at most " + std::to_string(MAX_WHERE_VALUES) + " values in all, not " + std::to_string(values)});
    }
}

DataError::DataError(std::vector<std::string> messages)
    : core::ValueError(join(messages, "; ")), messages_(std::move(messages)) {}

core::Value data_request(const core::Value& step) {
    if (!step.is_dict()) return core::Value();
    // A vData key wins even when the step also has a model; if its value is not a mapping the step
    // is not a request.
    if (step.contains("vData")) {
        const auto inner = step.get("vData");
        return inner.is_dict() ? inner : core::Value();
    }
    // A flat step with a model is itself the request.
    if (step.contains("model")) return step;
    return core::Value();
}

core::Value table_event(const std::string& title, const std::vector<std::string>& columns, const core::Value& rows) {
    core::List names;
    for (const auto& c : columns) names.emplace_back(c);
    // Builds the vTable event that buffer_for_browser queues for reads and aggregates in the
    // dialog convention.
    return core::Value::dict(
        {{"event", "vTable"}, {"title", title}, {"columns", core::Value::list(std::move(names))}, {"rows", rows}});
}

// Holds references only; the cache and logger must outlive the DataSteps.
DataSteps::DataSteps(SqliteSchemaCache& cache, core::Logger& logger) : cache_(cache), logger_(logger) {}

core::Value DataSteps::execute(const core::Value& step, const core::Value& context) {
    std::vector<std::string> messages;
    bool refused = false;  // by the data layer, else the server failed to run the request
    const auto request = data_request(step);
    const auto model_text = request.is_dict() ? request.get("model") : core::Value();
    // Computed before the try so it is known even when the request itself is the failure.
    const bool joins_transaction = vwizard::is_transaction_model(model_text) && transaction_mode(cache_, context);
    try {
        // Thrown inside the try so a missing request is recorded in the session like any other
        // refusal.
        if (request.is_none()) throw DataError({"A data step needs a \"model\" and an \"operation\""});
        // The query blocks: a page's fiber waits for it off its event loop.
        return core::run_blocking([&] { return run(request, context); });
    } catch (const DataError& e) {
        messages = e.messages();
        // Only DataError marks the step as refused; database and other errors leave refused false.
        refused = true;
        logger_.warning("[vData] Step refused: %s", e.message());
    } catch (const SQLite::Exception& e) {
        messages = {std::string("Database error: ") + e.getErrorStr()};
        if (cache_.closed()) {
            // The connection ended while the step waited for the database: no fault to report.
            logger_.info("[vData] Step ended with its connection: %s", e.what());
        } else {
            logger_.error("[vData] Database error: %s", e.what());
        }
    } catch (const core::Error& e) {
        // Other framework errors are logged as warnings yet do not count as refused.
        messages = {e.message()};
        logger_.warning("[vData] Step refused: %s", e.message());
    } catch (const std::exception& e) {
        messages = {e.what()};
        logger_.error("[vData] Step failed: %s", e.what());
    }
    const auto& session = cache_.session();
    // Reached only after a failure; the messages and flag overwrite any left by an earlier step.
    if (session.is_dict()) {
        core::List errors;
        for (const auto& m : messages) errors.emplace_back(m);
        auto guard = cache_.session_guard();
        session.set(std::string(SESSION_KEY_VDATA_ERRORS), core::Value::list(std::move(errors)));
        session.set(std::string(SESSION_KEY_VDATA_REFUSED), refused);
    }
    // A failing step of a transaction fails the run, which then rolls the transaction back.
    if (joins_transaction) throw DataError(messages);
    // Outside a transaction the step answers false and leaves its messages in the session for the
    // caller.
    return false;
}

// Runs one request: parses the operation, takes the cache lock, resolves the model, joins a
// transaction when needed and dispatches.
core::Value DataSteps::run(const core::Value& request, const core::Value& context) {
    if (!request.is_dict()) throw DataError({"A data request must be a mapping"});
    // The dialog convention is chosen by giving 'action' without 'operation'; it decides what
    // reads and creates answer and whether a table event is buffered.
    const bool dialog_convention = !request.contains("operation") && request.contains("action");
    // operation wins over action when both are given.
    const auto operation = parse_operation(request.get("operation", request.get("action")));

    // The cache lock is held for the whole step, from the model lookup to the last row.
    auto guard = cache_.lock();
    const auto model = cache_.model(request.get("model"));
    // A transaction is begun only for a transactional model while transaction mode is on, from
    // either the context or the session.
    if (model.ref.transactional && transaction_mode(cache_, context)) {
        cache_.begin_transaction(model.ref.alias, model);
    }
    try {
        switch (operation) {
            case Operation::Read: {
                auto rows = read(model, request);
                if (dialog_convention) {
                    std::vector<std::string> columns;
                    for (const auto& f : model.table.fields) columns.push_back(f.name);
                    // In the dialog convention the rows are also queued as a vTable event listing
                    // every model column, besides being returned.
                    buffer_for_browser(table_event(model.table.name, columns, rows));
                }
                return rows;
            }
            case Operation::Aggregate: {
                std::vector<std::string> columns;
                auto rows = aggregate(model, request, columns);
                if (dialog_convention) buffer_for_browser(table_event(model.table.name, columns, rows));
                return rows;
            }
            case Operation::Create: {
                // A dialog insert skips reading the new row back and answers true.
                auto row = create(model, request, !dialog_convention);
                return dialog_convention ? core::Value(true) : row;
            }
            case Operation::Update:
                return update(model, request);
            case Operation::Delete:
                return remove(model, request);
        }
    } catch (const SQLite::Exception& e) {
        const auto code = e.getErrorCode();
        // Constraint failures, whatever their extended code, become field messages; other database
        // errors are rethrown to execute.
        if (code == SQLITE_CONSTRAINT) throw DataError(constraint_messages(model, e));
        throw;
    }
    return false;
}

void DataSteps::buffer_for_browser(const core::Value& event) {
    const auto& session = cache_.session();
    auto session_guard = cache_.session_guard();
    // Events are queued only in bridge mode; otherwise nothing is buffered.
    if (!is_bridge_mode(session_mode(session))) return;
    auto buffer = session.get(std::string(SESSION_KEY_VTABLE_BUFFER));
    // The buffer list is created on first use and stored in the session before the event is
    // appended.
    if (!buffer.is_list()) {
        buffer = core::Value::list();
        session.set(std::string(SESSION_KEY_VTABLE_BUFFER), buffer);
    }
    buffer.as_list().push_back(event);
}

core::Value DataSteps::aggregate(const Model& model, const core::Value& request, std::vector<std::string>& columns) {
    const auto function = request.get("function");
    // Function names are trimmed and matched case-insensitively, so ' Sum ' is accepted.
    const auto name = function.is_str() ? core::lower(core::trim(function.as_str())) : std::string();
    if (name != "count" && name != "sum" && name != "avg" && name != "min" && name != "max") {
        throw DataError({"function: one of count, sum, avg, min, max"});
    }
    const auto field_name = request.get("field");
    const FieldDef* field = nullptr;
    if (!field_name.is_none()) {
        field = &known_field(model, field_name, "field");
    } else if (name != "count") {
        throw DataError({"field: " + name + " needs a field"});
    }
    // sum and avg accept int, float and bool fields; a sum over a bool field counts its true
    // values, stored as 1.
    if ((name == "sum" || name == "avg") && field->type != FieldType::Int && field->type != FieldType::Float &&
        field->type != FieldType::Bool) {
        throw DataError({"field: " + name + " needs a number field, " + field->name + " is not one"});
    }

    std::vector<const FieldDef*> groups;
    const auto group_by = request.get("group_by");
    if (!group_by.is_none()) {
        // group_by takes one name or a list, each of which must be a known field.
        const auto names = group_by.is_sequence() ? group_by.items() : std::vector<core::Value>{group_by};
        for (const auto& group : names) groups.push_back(&known_field(model, group, "group_by"));
    }
    // 'filters' is accepted as another name for 'where'.
    const auto filter = build_filter(model, request.get("where", request.get("filters")));

    std::vector<std::string> selected;
    // Group columns come first, in order, then the function column; columns gets matching names
    // for the vTable event.
    for (const auto* g : groups) {
        selected.push_back(quote_identifier(g->name));
        columns.push_back(g->name);
    }
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Example: function sum, field amount, group_by [region] selects region then SUM of amount,
    // and the columns are region and sum.
    selected.push_back(upper + "(" + (field != nullptr ? quote_identifier(field->name) : std::string("*")) + ")");
    columns.push_back(name);
    std::string sql = "SELECT " + join(selected, ", ") + " FROM " + quote_identifier(model.table.name);
    if (!filter.sql.empty()) sql += " WHERE " + filter.sql;
    if (!groups.empty()) {
        // The grouping keys are every selected term but the last, the aggregate itself; results
        // are ordered by them too, so groups come back sorted.
        const std::vector<std::string> keys(selected.begin(), selected.end() - 1);
        sql += " GROUP BY " + join(keys, ", ") + " ORDER BY " + join(keys, ", ");
    }
    // Grouped results are capped at MAX_ROWS; without groups the query yields a single row.
    sql += " LIMIT " + std::to_string(MAX_ROWS);

    auto& db = cache_.database(model);
    SQLite::Statement stmt(db, sql);
    int index = 1;
    // Only filter values are bound; the LIMIT is written into the SQL text.
    for (const auto& [f, value] : filter.params) bind_field_value(stmt, index++, *f, value);
    // Counts are whole numbers; a minimum or maximum has its field's type; sums and averages are
    // what the database computed (an average is always a float).
    const FieldDef* value_type = (name == "min" || name == "max") ? field : nullptr;
    core::List rows;
    while (stmt.executeStep()) {
        auto row = core::Value::dict();
        for (std::size_t i = 0; i < groups.size(); ++i) {
            row.set(groups[i]->name, column_value(stmt.getColumn(static_cast<int>(i)), groups[i]));
        }
        auto result = stmt.getColumn(static_cast<int>(groups.size()));
        core::Value value = column_value(result, value_type);
        // An integer result for an average is widened to a float.
        if (name == "avg" && value.is_int()) value = core::Value(static_cast<double>(value.as_int()));
        row.set(name, value);
        rows.push_back(std::move(row));
    }
    logger_.debug("[vData] Aggregated %s rows of %s", static_cast<std::int64_t>(rows.size()), model.table.name);
    return core::Value::list(std::move(rows));
}

core::Value DataSteps::read(const Model& model, const core::Value& request) {
    std::vector<const FieldDef*> columns;
    // 'columns' is accepted as another name for 'fields'.
    const auto wanted = request.get("fields", request.get("columns"));
    if (wanted.is_sequence()) {
        for (const auto& name : wanted.items()) columns.push_back(&known_field(model, name, "fields"));
    } else if (!wanted.is_none()) {
        throw DataError({"fields: must be a list of field names"});
    }
    // An absent or empty field list reads every field in table order.
    if (columns.empty()) {
        for (const auto& f : model.table.fields) columns.push_back(&f);
    }

    const auto filter = build_filter(model, request.get("where", request.get("filters")));
    // The limit defaults to MAX_ROWS and is capped by it: 10 reads at most 10 rows, a larger limit
    // reads at most MAX_ROWS.
    const auto limit = std::min(whole_number(request.get("limit"), "limit", MAX_ROWS), MAX_ROWS);
    const auto offset = whole_number(request.get("offset"), "offset", 0);

    std::vector<std::string> names;
    for (const auto* c : columns) names.push_back(quote_identifier(c->name));
    std::string sql = "SELECT " + join(names, ", ") + " FROM " + quote_identifier(model.table.name);
    if (!filter.sql.empty()) sql += " WHERE " + filter.sql;
    // 'order_by' is accepted as another name for 'order'.
    sql += order_clause(model, request.get("order", request.get("order_by")));
    // Limit and offset are bound after the filter parameters, so they take the last two positions.
    sql += " LIMIT ? OFFSET ?";

    auto& db = cache_.database(model);
    SQLite::Statement stmt(db, sql);
    int index = 1;
    for (const auto& [field, value] : filter.params) bind_field_value(stmt, index++, *field, value);
    stmt.bind(index++, static_cast<std::int64_t>(limit));
    stmt.bind(index, static_cast<std::int64_t>(offset));

    core::List rows;
    while (stmt.executeStep()) {
        auto row = core::Value::dict();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // Each row maps field names to values converted by that field's type.
            row.set(columns[i]->name, column_value(stmt.getColumn(static_cast<int>(i)), columns[i]));
        }
        rows.push_back(std::move(row));
    }
    logger_.debug("[vData] Read %s rows from %s", static_cast<std::int64_t>(rows.size()), model.table.name);
    return core::Value::list(std::move(rows));
}

core::Value DataSteps::create(const Model& model, const core::Value& request, bool answer_row) {
    // Missing data means an empty mapping, so only defaults are inserted.
    auto data = request.get("data", core::Value::dict());
    if (!data.is_dict()) throw DataError({"data: must be a mapping of fields to values"});

    auto& db = cache_.database(model);
    DataValidator validator(
        model.schema, logger_, [&db](const TableSchema& table, const FieldDef& column, const core::Value& value) {
            SQLite::Statement probe(db, "SELECT 1 FROM " + quote_identifier(table.name) + " WHERE " +
                                            quote_identifier(column.name) + " = ? LIMIT 1");
            bind_field_value(probe, 1, column, value);
            return probe.executeStep();
        });
    // Validation runs before any SQL; its messages are thrown as one DataError.
    throw_if_invalid(validator.validate_insert(model.table.name, data));

    std::vector<std::string> names;
    std::vector<std::pair<const FieldDef*, core::Value>> values;
    for (const auto& field : model.table.fields) {
        core::Value value;
        // Given values win over field defaults; a field with neither is left out, so the
        // database's own column default applies.
        if (data.contains(field.name)) {
            value = coerce_field(field, data.get(field.name)).value;
        } else if (field.default_value && !field.default_value->is_none()) {
            value = coerce_or_throw(field, *field.default_value, "default");
        } else {
            continue;
        }
        // A none for an auto id is dropped so the database assigns the id.
        if (value.is_none() && field.auto_id()) continue;
        names.push_back(quote_identifier(field.name));
        values.emplace_back(&field, value);
    }
    std::string sql = "INSERT INTO " + quote_identifier(model.table.name);
    // With no columns at all the statement is an INSERT with DEFAULT VALUES.
    if (names.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        std::vector<std::string> marks(names.size(), "?");
        sql += " (" + join(names, ", ") + ") VALUES (" + join(marks, ", ") + ")";
    }
    SQLite::Statement stmt(db, sql);
    int index = 1;
    for (const auto& [field, value] : values) bind_field_value(stmt, index++, *field, value);
    stmt.exec();
    // Read right after exec on the same connection, so it is the rowid of this insert.
    const auto rowid = static_cast<std::int64_t>(db.getLastInsertRowid());
    cache_.note_write(model.table.name);
    logger_.info("[vData] Inserted a row into %s", model.table.name);
    // Callers that do not want the row, such as the dialog convention, get true.
    if (!answer_row) return true;

    std::vector<std::string> columns;
    for (const auto& f : model.table.fields) columns.push_back(quote_identifier(f.name));
    // The new row is read back by rowid so database defaults and generated ids appear in the
    // answer.
    SQLite::Statement back(
        db, "SELECT " + join(columns, ", ") + " FROM " + quote_identifier(model.table.name) + " WHERE rowid = ?");
    back.bind(1, rowid);
    auto row = core::Value::dict();
    if (back.executeStep()) {
        for (std::size_t i = 0; i < model.table.fields.size(); ++i) {
            row.set(model.table.fields[i].name,
                    column_value(back.getColumn(static_cast<int>(i)), &model.table.fields[i]));
        }
    }
    // Makes sure the answer has an id: the primary key's value when the table has one, else the
    // rowid; a table keyed by code answers id equal to its code.
    if (!row.contains("id")) {
        const auto* pk = model.table.primary_key();
        row.set("id", pk != nullptr ? row.get(pk->name) : core::Value(rowid));
    }
    return row;
}

core::Value DataSteps::update(const Model& model, const core::Value& request) {
    const auto data = request.get("data");
    // Both a change and a non-empty where are required, since an empty where would build no filter
    // for the WHERE clause.
    if (!data.is_dict() || data.as_dict().empty()) throw DataError({"data: an update needs fields to change"});
    const auto where = request.get("where");
    if (!where.is_dict() || where.as_dict().empty()) throw DataError({"where: an update needs a filter"});

    DataValidator validator(model.schema, logger_);
    // Validation sees only the fields being changed.
    throw_if_invalid(validator.validate_update(model.table.name, data));
    const auto filter = build_filter(model, where);

    std::vector<std::string> sets;
    std::vector<std::pair<const FieldDef*, core::Value>> values;
    // SET placeholders come before the filter's in the statement, so their values are bound first.
    for (const auto& [name, value] : data.as_dict()) {
        const auto& field = known_field(model, name, "data");
        sets.push_back(quote_identifier(field.name) + " = ?");
        values.emplace_back(&field, coerce_field(field, value).value);
    }
    auto& db = cache_.database(model);
    SQLite::Statement stmt(
        db, "UPDATE " + quote_identifier(model.table.name) + " SET " + join(sets, ", ") + " WHERE " + filter.sql);
    int index = 1;
    for (const auto& [field, value] : values) bind_field_value(stmt, index++, *field, value);
    for (const auto& [field, value] : filter.params) bind_field_value(stmt, index++, *field, value);
    const auto changed = stmt.exec();
    // note_write is called only when at least one row changed.
    if (changed > 0) cache_.note_write(model.table.name);
    logger_.info("[vData] Updated %s rows of %s", changed, model.table.name);
    return true;
}

core::Value DataSteps::remove(const Model& model, const core::Value& request) {
    const auto where = request.get("where");
    // As with update, a delete needs a non-empty where mapping so the WHERE clause has terms.
    if (!where.is_dict() || where.as_dict().empty()) throw DataError({"where: a delete needs a filter"});
    const auto filter = build_filter(model, where);
    auto& db = cache_.database(model);
    SQLite::Statement stmt(db, "DELETE FROM " + quote_identifier(model.table.name) + " WHERE " + filter.sql);
    int index = 1;
    for (const auto& [field, value] : filter.params) bind_field_value(stmt, index++, *field, value);
    const auto changed = stmt.exec();
    // changed is the number of rows deleted; zero rows is not an error and the step still answers
    // true.
    if (changed > 0) cache_.note_write(model.table.name);
    logger_.info("[vData] Deleted %s rows of %s", changed, model.table.name);
    return true;
}

}  // namespace halcor::data
