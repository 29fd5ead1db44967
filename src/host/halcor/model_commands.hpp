#pragma once
// The model commands: reads and writes of the app's data models (model_catalog.hpp) that a
// browser sends by name, run on the data layer that data steps use (data/data_steps.hpp), with
// the rights of the instance's signed-in user.
//
// Parameters come from the request: the dispatch context's "websocket_data" (the browser's
// message), else the command's item when it is a mapping. Field names are checked against the
// model's table and every value is bound as a statement parameter; reads answer at most
// data::MAX_ROWS rows, as data steps do.
//
//   ^List<M>    "fields", "where", "order", "limit", "offset":
//               {"model", "operation": "list", "rows", "total", "limit", "offset"}
//   ^Get<M>     "id" (the primary key's value) or "where", "fields": {"model", "operation": "get",
//               "row": the first matching row, or null}
//   ^Search<M>  "query" (a text looked for, ignoring case, inside the model's text and email
//               fields; empty: every row), "where", "fields", "limit", "offset": as ^List,
//               "operation": "search", rows in key order
//   ^Create<M>  "data": {"model", "operation": "create", "row": the stored row}
//   ^Update<M>  "id" or "where", "data": {"model", "operation": "update", "count": rows changed}
//   ^Delete<M>  "id" or "where": {"model", "operation": "delete", "count": rows deleted}
//
// A "where" maps fields to values (none matches NULL, a list any of its items), at most
// data::MAX_WHERE_VALUES values in all; updates and deletes need one (or an "id"). Invalid data fails with the data
// layer's messages.
//
// Access (the model's "vRBAC" rules, model_catalog.hpp): a command the user may not run throws
// AccessDenied "Access denied: <model>" before anything touches the database.
//
// The commands use the instance's own default schema cache, never a page's transaction. Runs
// on the caller's thread (a worker thread of the bridge): it blocks on the database.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "host/halcor/model_catalog.hpp"

namespace halcor {

class Halcor;

// The dispatch context's key of the browser's message.
inline constexpr std::string_view COMMAND_CONTEXT_DATA = "websocket_data";

class AccessDenied : public core::RuntimeError {
  public:
    using core::RuntimeError::RuntimeError;
    std::string_view kind() const override { return "AccessDenied"; }
};

// The catalogue the commands of `halcor` answer from: the one the server gave the instance
// (Halcor::models), else one read from the instance's loader, kept on the instance.
std::shared_ptr<const ModelCatalog> models_of(Halcor& halcor);

// True when the instance's signed-in user may run `operation` on `model` (the rules above, which
// every command is checked against); logs nothing.
bool may_run(const ModelEntry& model, ModelOperation operation, Halcor& halcor);

// True when anybody, signed in or not, may run `operation` on `model`: its rules can be read and
// none governs the operation (a write without a rule of its own needs a signed-in user).
bool open_to_all(const ModelEntry& model, ModelOperation operation);

// Runs `command` when it is a model command of the catalogue and answers its result; nullopt
// when it names no model command. Errors (AccessDenied, data::DataError, ...) propagate.
std::optional<core::Value> run_model_command(const std::string& command, const core::Value& item, Halcor& halcor,
                                             const core::Value& context);

}  // namespace halcor
