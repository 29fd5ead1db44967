#pragma once
// ModelCatalog: the app's data models as its schema files describe them, read once and shared.
// The connection greeting's "models", model discovery, schema introspection and the model
// commands (model_commands.hpp) all answer from one catalogue, so they always agree.
//
// Models: every schemas/<name>.yaml of the app folder, every table in it, in file-name then
// table order. A model is named like its model reference (schema_model.hpp): "users" for the
// table users of users.yaml, "demo.users" for the table users of demo.yaml. Files whose names are
// not plain names, that do not parse as a mapping of tables, and tables whose definitions are
// malformed are left out with a warning.
//
// Commands: each model has six, named by a verb and the model's command name (each dotted part
// of the model name with its first letter upper-cased, the parts joined: "users" -> "Users",
// "demo.users" -> "DemoUsers"): the reads "^ListUsers", "^GetUsers", "^SearchUsers" and the
// writes "^CreateUsers", "^UpdateUsers", "^DeleteUsers". A model whose command name another
// model already has is left out with a warning.
//
// Access: a schema file may say who may read and who may write its tables through commands,
// under the reserved top-level key "vRBAC" (never a table), with the rules of a step's vRBAC:
//
//   vRBAC:
//     read:  {require_auth: true}
//     write: {require_role: [editor, admin]}
//
// Without a "read" rule everybody the server admits may read; without a "write" rule only
// signed-in users may write (guests never). A "vRBAC" that is not such a mapping makes every
// command on the file's tables refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/data/schema_model.hpp"

namespace halcor {

class Loader;

// The reserved top-level key of a schema file that holds its access rules.
inline constexpr std::string_view SCHEMA_ACCESS_KEY = "vRBAC";

enum class ModelOperation { List, Get, Search, Create, Update, Delete };

// "List", "Get", ... (the verb of the command names).
std::string_view operation_verb(ModelOperation operation);
// True for the three writes.
bool is_write(ModelOperation operation);

struct ModelEntry {
    std::string name;          // "users", "demo.users"
    std::string command_name;  // "Users", "DemoUsers"
    std::string schema_path;   // "@.schemas.users"
    data::TableSchema table;
    // The access rules (vRBAC mappings); none: the default of the header comment.
    core::Value read_rule;
    core::Value write_rule;
    // Why the file's access rules cannot be read; empty when they can. Non-empty refuses all.
    std::string rule_problem;

    // "^" + verb + command name.
    std::string command(ModelOperation operation) const;
};

struct ModelCommand {
    const ModelEntry* model = nullptr;
    ModelOperation operation = ModelOperation::List;
};

class ModelCatalog {
  public:
    // Reads the schema files of the loader's app folder (see the header comment).
    static std::shared_ptr<const ModelCatalog> read(Loader& loader, core::Logger& logger);
    // A catalogue of the given entries (tests).
    explicit ModelCatalog(std::vector<ModelEntry> models) : models_(std::move(models)) {}

    const std::vector<ModelEntry>& models() const { return models_; }
    // The model named `name`, or null.
    const ModelEntry* find(std::string_view name) const;
    // The model and operation a command names ("^ListUsers"), or nullopt for any other text.
    std::optional<ModelCommand> command(std::string_view command) const;

    // The greeting's "models": [{"model", "schema", "table", "fields": [names]}].
    core::Value greeting_models() const;
    // {"models": [names], "operations": {name: [command names]}, "server", "version"}.
    core::Value discover(const std::string& server, const std::string& version) const;
    // The schema map of one model: {"model", "schema", "table", "key", "fields", "operations"};
    // a field: {"name", "type", "required"} and, where they apply, "primary_key", "unique",
    // "default", "enum", "max_length". None or an empty text: {name: schema map} of every
    // model. Anything else that names no model throws core::KeyError "Unknown model: <model>".
    core::Value introspect(const core::Value& model) const;

  private:
    core::Value schema_map(const ModelEntry& entry) const;

    std::vector<ModelEntry> models_;
};

}  // namespace halcor
