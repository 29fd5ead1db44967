#pragma once
// DataSteps: runs "vData" steps on the app's SQLite database.
//
// A step comes in one of three shapes, all with the same request keys:
//   flat:     {"type": "vData", "model": "users", "operation": "read", ...}
//   wrapped:  {"vData": {"model": "$teams", "operation": "create", "data": {...}}}
//   request:  {"model": "users", "action": "insert", "data": {...}}   (what a dialog submits)
// Request keys:
//   "model"      a model reference (schema_model.hpp); required.
//   "operation"  "create" (or "insert"), "read" (or "select"), "update", "delete", "aggregate";
//   "action"     the same, in the dialog convention (see answers below). "operation" wins.
//   "data"       create/update: a mapping of field to value.
//   "where"      read/update/delete: a mapping of field to value; a value matches by equality, none
//                matches NULL, a list matches any of its items; at most MAX_WHERE_VALUES values in
//                all. "filters" is a synonym for reads.
//                Update and delete refuse to run without a filter.
//   "order"      read: a field name, "-name" or "name desc" for descending, or a list of these
//                ("order_by" is a synonym).
//   "limit", "offset", "fields" (or "columns": the fields to read, default all): read only.
//   "aggregate" operation: "function" (count, sum, avg, min or max), "field" (the field it works
//                on; count without one counts rows; sum and avg need a number field),
//                "group_by" (a field or a list of fields; optional) and "where"/"filters".
// Field names in every key are checked against the model's table; values are always bound as
// statement parameters. A request is taken as it is: its templates ("{{ vHat.step.id }}") were
// filled in once, before the step ran (host/halcor/page_templates.hpp), and what they inserted,
// like the answers of a dialog, is stored as data, never rendered again.
//
// Answers: read gives a list of rows (dicts of field to value, in schema order, at most 10000);
// aggregate gives a list of rows, one per group in group order (one row without "group_by"),
// each holding the group fields and the function's name ({"role": "admin", "count": 2});
// create gives the inserted row as stored (a dict that always holds "id": the primary key, or the
// row id when the table has no primary key); update and delete give true. In the dialog convention
// ("action" without "operation") create, update and delete answer true instead, and a read or an
// aggregate in the browser mode (session "vMode" is "vPalvar") also leaves a "vTable" display
// event in the session's "_vtable_buffer", where page streaming picks it up.
// Failure: the messages ("field: message" for invalid fields, otherwise the error's text) are
// stored as a list under the session's "_vdata_errors" (replacing an older list), with
// "_vdata_refused" telling whether the data layer refused the request (a DataError: a value the
// table does not take, a request it does not run) or the server failed to run it (the database's
// or another error), and the step answers false; a step that joins a transaction (below) throws DataError instead, so
// that the run fails and rolls the transaction back.
//
// Transactions: when the request's model begins with "$" and the run is in transaction mode (the
// run context's or the session's "_transaction" is true), the step joins the schema cache's
// transaction under the model's alias before it touches the database (sqlite_schema_cache.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"

namespace SQLite {
class Column;
class Statement;
}  // namespace SQLite

namespace halcor::data {

inline constexpr std::string_view SESSION_KEY_VDATA_ERRORS = "_vdata_errors";
inline constexpr std::string_view SESSION_KEY_VDATA_REFUSED = "_vdata_refused";
inline constexpr std::string_view SESSION_KEY_VTABLE_BUFFER = "_vtable_buffer";
inline constexpr std::string_view KEY_TRANSACTION = "_transaction";
// The most rows one read answers.
inline constexpr std::int64_t MAX_ROWS = 10000;
// The most values a "where" mapping holds, its lists' items counted one by one: each is a
// statement parameter that every row is compared with.
inline constexpr std::size_t MAX_WHERE_VALUES = 1000;

// A failed data request and its messages.
class DataError : public core::ValueError {
  public:
    explicit DataError(std::vector<std::string> messages);
    const std::vector<std::string>& messages() const { return messages_; }

  private:
    std::vector<std::string> messages_;
};

// The request of a flat, wrapped or bare step (see the header comment); none when `step` is none
// of them.
core::Value data_request(const core::Value& step);

// Throws DataError "where: at most 1000 values in all, not <n>" when `where` (a mapping of fields
// to values or lists) holds more than MAX_WHERE_VALUES values.
void check_where_size(const core::Value& where);

// The "vTable" display event of a read: {"event": "vTable", "title", "columns", "rows"}.
core::Value table_event(const std::string& title, const std::vector<std::string>& columns, const core::Value& rows);

class DataSteps {
  public:
    DataSteps(SqliteSchemaCache& cache, core::Logger& logger);

    // Runs one data step and answers its result, or false after storing the failure's messages
    // in the session. Throws (DataError) only for a failing step that joins a transaction.
    core::Value execute(const core::Value& step, const core::Value& context = core::Value());

    // Runs one request and answers its result; a failure throws DataError (nothing is stored in
    // the session). Used by execute() and by block data.
    core::Value run(const core::Value& request, const core::Value& context = core::Value());

  private:
    core::Value read(const Model& model, const core::Value& request);
    // `columns` receives the answer's column names (group fields, then the function's name).
    core::Value aggregate(const Model& model, const core::Value& request, std::vector<std::string>& columns);
    // Leaves a display event in the session's "_vtable_buffer" in the browser mode.
    void buffer_for_browser(const core::Value& event);
    core::Value create(const Model& model, const core::Value& request, bool answer_row);
    core::Value update(const Model& model, const core::Value& request);
    core::Value remove(const Model& model, const core::Value& request);

    SqliteSchemaCache& cache_;
    core::Logger& logger_;
};

// How a field's value is bound to a statement parameter and read back from a column, for every
// query on the app's tables (data steps and the model commands alike). A column without a field
// (an aggregate's result) keeps SQLite's own type.
void bind_field_value(SQLite::Statement& stmt, int index, const FieldDef& field, const core::Value& value);
core::Value column_value(const SQLite::Column& column, const FieldDef* field);

}  // namespace halcor::data
