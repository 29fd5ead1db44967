#include "host/halcor/model_catalog.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "core/errors.hpp"
#include "host/halcor/loader.hpp"

namespace halcor {

namespace {

// The fixed order of the six operations: `command` tries the verbs in this order, and every listed
// set of commands (discover, schema_map) is built in it.
constexpr ModelOperation ALL_OPERATIONS[] = {ModelOperation::List,   ModelOperation::Get,    ModelOperation::Search,
                                             ModelOperation::Create, ModelOperation::Update, ModelOperation::Delete};

// Only ASCII letters, digits, '_' and '-' pass, and an empty name fails. A stem with a dot is
// therefore rejected, since a dot would change both the "@.schemas." reference built from it and
// the dotted model name.
bool plain_name(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// "demo.users" -> "DemoUsers".
std::string command_name_of(const std::string& model) {
    // Each dot is dropped and makes the next character upper-cased. "demo.users" gives 'd'→'D',
    // "emo", '.' skipped, 'u'→'U', "sers" = "DemoUsers". Repeated dots just vanish ("a..b" →
    // "AB"), and non-letters pass through unchanged.
    std::string out;
    bool start = true;
    for (char c : model) {
        if (c == '.') {
            start = true;
            continue;
        }
        // The cast to unsigned char is needed because std::toupper on a negative char value is
        // undefined.
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return out;
}

// The access rules of a schema file: (read, write, problem).
struct FileRules {
    // `read` and `write` stay none when the file gives no rule; `problem` is non-empty only when
    // the access key cannot be used.
    core::Value read;
    core::Value write;
    std::string problem;
};

// With no access key the result has no problem and both rules none (the defaults). The first
// malformed part records a problem and returns at once, with read and write left none.
FileRules file_rules(const core::Value& schema) {
    FileRules rules;
    const core::Value access = schema.get(std::string(SCHEMA_ACCESS_KEY));
    if (access.is_none()) return rules;
    if (!access.is_dict()) {
        rules.problem = std::string(SCHEMA_ACCESS_KEY) + " must be a mapping with read and write rules, not " +
                        core::type_name(access);
        return rules;
    }
    // Every key is validated before any rule is copied out, so a result with a problem never
    // carries half-read rules.
    for (const auto& [key, rule] : access.as_dict()) {
        const bool known = key.is_str() && (key.as_str() == "read" || key.as_str() == "write");
        if (!known) {
            rules.problem = "unknown key " + core::repr(key) + " in " + std::string(SCHEMA_ACCESS_KEY) +
                            " (the keys are read and write)";
            return rules;
        }
        // A none rule is accepted (e.g. "read:" with no value) and is then treated like an absent
        // one.
        if (!rule.is_none() && !rule.is_dict()) {
            rules.problem = std::string(SCHEMA_ACCESS_KEY) + " " + key.as_str() + " must be a mapping of access rules";
            return rules;
        }
    }
    rules.read = access.get("read");
    rules.write = access.get("write");
    return rules;
}

// Converts to a core list, keeping the given order.
core::Value names_of(const std::vector<std::string>& names) {
    core::List out;
    out.reserve(names.size());
    for (const auto& name : names) out.emplace_back(name);
    return core::Value::list(std::move(out));
}

}  // namespace

// Besides naming commands, these texts are matched as prefixes in ModelCatalog::command; none of
// the six is a prefix of another.
std::string_view operation_verb(ModelOperation operation) {
    switch (operation) {
        case ModelOperation::List:
            return "List";
        case ModelOperation::Get:
            return "Get";
        case ModelOperation::Search:
            return "Search";
        case ModelOperation::Create:
            return "Create";
        case ModelOperation::Update:
            return "Update";
        case ModelOperation::Delete:
            return "Delete";
    }
    return "";
}

// Decides whether a model's write rule or read rule governs the operation.
bool is_write(ModelOperation operation) {
    return operation == ModelOperation::Create || operation == ModelOperation::Update ||
           operation == ModelOperation::Delete;
}

// Update on command name "DemoUsers" gives "^UpdateDemoUsers".
std::string ModelEntry::command(ModelOperation operation) const {
    return "^" + std::string(operation_verb(operation)) + command_name;
}

// A missing schemas folder gives an empty catalogue, not an error. The error_code overloads report
// a failing check or folder open through `ec` instead of throwing.
std::shared_ptr<const ModelCatalog> ModelCatalog::read(Loader& loader, core::Logger& logger) {
    std::vector<ModelEntry> models;
    const auto folder = loader.app_dir() / "schemas";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::make_shared<const ModelCatalog>(std::move(models));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // Only the exact extension ".yaml" counts. The stem drops it: "demo.yaml" → "demo", while
        // "a.b.yaml" → "a.b", which plain_name then rejects.
        if (entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
    }
    // Sorting makes the model order, and which of two colliding command names is kept, the same on
    // every run.
    std::sort(names.begin(), names.end());
    std::set<std::string> command_names;
    for (const auto& name : names) {
        if (!plain_name(name)) {
            logger.warning("[Models] Schema file left out of the models (not a plain name): %s", name);
            continue;
        }
        // This reference is both what the loader resolves and what each entry reports as its
        // "schema".
        const std::string schema_path = "@.schemas." + name;
        core::Value schema;
        // A file the loader cannot handle (parse error or the like) is skipped with a warning
        // instead of failing the whole catalogue.
        try {
            schema = loader.handle(schema_path);
        } catch (const std::exception& error) {
            logger.warning("[Models] Schema file %s left out of the models: %s", name, core::error_message(error));
            continue;
        }
        if (!schema.is_dict()) {
            logger.warning("[Models] Schema file %s left out of the models: not a mapping of tables", name);
            continue;
        }
        const FileRules rules = file_rules(schema);
        // A rules problem is logged, but the file's tables still enter the catalogue carrying
        // `rule_problem`, so their commands exist and are refused when checked.
        if (!rules.problem.empty()) {
            logger.error("[Models] Configuration error in schemas/%s.yaml: %s; every command on its tables is refused",
                         name, rules.problem);
        }
        for (const auto& [table, definition] : schema.as_dict()) {
            // Non-text keys, the access key and non-mapping values are skipped without a warning.
            if (!table.is_str() || table.as_str() == SCHEMA_ACCESS_KEY || !definition.is_dict()) continue;
            const std::string& t = table.as_str();
            ModelEntry entry;
            // A table named like its file gets the bare name: table users of users.yaml → "users";
            // table users of demo.yaml → "demo.users".
            entry.name = t == name ? t : name + "." + t;
            try {
                // A malformed table throws here; only that table is skipped, not the rest of its
                // file.
                entry.table = data::table_schema(schema, t);
            } catch (const std::exception& error) {
                logger.warning("[Models] Table %s left out of the models: %s", entry.name, core::error_message(error));
                continue;
            }
            entry.command_name = command_name_of(entry.name);
            // insert answers false for a name already present. Files "Demo" and "demo" with table
            // users both give "DemoUsers"; "Demo" sorts first (upper case precedes lower in
            // ASCII), so "demo.users" is the one dropped.
            if (!command_names.insert(entry.command_name).second) {
                logger.warning("[Models] Table %s left out of the models: another model's commands are named %s",
                               entry.name, entry.command_name);
                continue;
            }
            // All tables of one file share its schema path and rules.
            entry.schema_path = schema_path;
            entry.read_rule = rules.read;
            entry.write_rule = rules.write;
            entry.rule_problem = rules.problem;
            models.push_back(std::move(entry));
        }
    }
    return std::make_shared<const ModelCatalog>(std::move(models));
}

// Exact, case-sensitive match on the full dotted model name.
const ModelEntry* ModelCatalog::find(std::string_view name) const {
    for (const auto& model : models_) {
        if (model.name == name) return &model;
    }
    return nullptr;
}

// The command must be '^' + verb + a command name exactly, case-sensitive. "^SearchDemoUsers"
// fails "List" and "Get", matches "Search", and its rest "DemoUsers" is then looked up. Since the
// text is non-empty, substr(1) cannot throw.
std::optional<ModelCommand> ModelCatalog::command(std::string_view command) const {
    if (command.empty() || command.front() != '^') return std::nullopt;
    for (ModelOperation operation : ALL_OPERATIONS) {
        const std::string_view verb = operation_verb(operation);
        if (command.substr(1, verb.size()) != verb) continue;
        const std::string_view rest = command.substr(1 + verb.size());
        for (const auto& model : models_) {
            if (model.command_name == rest) return ModelCommand{&model, operation};
        }
    }
    return std::nullopt;
}

core::Value ModelCatalog::greeting_models() const {
    core::List out;
    for (const auto& model : models_) {
        std::vector<std::string> fields;
        for (const auto& field : model.table.fields) fields.push_back(field.name);
        out.push_back(core::Value::dict({{"model", model.name},
                                         {"schema", model.schema_path},
                                         {"table", model.table.name},
                                         {"fields", names_of(fields)}}));
    }
    return core::Value::list(std::move(out));
}

core::Value ModelCatalog::discover(const std::string& server, const std::string& version) const {
    std::vector<std::string> names;
    core::Value operations = core::Value::dict();
    for (const auto& model : models_) {
        names.push_back(model.name);
        std::vector<std::string> commands;
        for (ModelOperation operation : ALL_OPERATIONS) commands.push_back(model.command(operation));
        operations.set(model.name, names_of(commands));
    }
    return core::Value::dict(
        {{"models", names_of(names)}, {"operations", operations}, {"server", server}, {"version", version}});
}

// Optional attributes are added only when set, so a reader must treat a missing "unique" or
// "primary_key" as not set.
core::Value ModelCatalog::schema_map(const ModelEntry& entry) const {
    core::List fields;
    for (const auto& field : entry.table.fields) {
        core::Value f = core::Value::dict(
            {{"name", field.name}, {"type", data::type_name(field.type)}, {"required", field.required}});
        if (field.primary_key) f.set("primary_key", true);
        if (field.unique) f.set("unique", true);
        if (field.default_value) f.set("default", *field.default_value);
        if (!field.enum_values.empty()) f.set("enum", core::Value::list(field.enum_values));
        if (field.max_length) f.set("max_length", *field.max_length);
        fields.push_back(std::move(f));
    }
    std::vector<std::string> commands;
    for (ModelOperation operation : ALL_OPERATIONS) commands.push_back(entry.command(operation));
    // A table without a primary key reports "key" as none.
    const data::FieldDef* key = entry.table.primary_key();
    return core::Value::dict({{"model", entry.name},
                              {"schema", entry.schema_path},
                              {"table", entry.table.name},
                              {"key", key != nullptr ? core::Value(key->name) : core::Value()},
                              {"fields", core::Value::list(std::move(fields))},
                              {"operations", names_of(commands)}});
}

core::Value ModelCatalog::introspect(const core::Value& model) const {
    // None or empty text answers every model keyed by name. A non-text value never matches a model
    // and falls into the error below.
    if (model.is_none() || (model.is_str() && model.as_str().empty())) {
        core::Value all = core::Value::dict();
        for (const auto& entry : models_) all.set(entry.name, schema_map(entry));
        return all;
    }
    const ModelEntry* entry = model.is_str() ? find(model.as_str()) : nullptr;
    if (entry == nullptr) {
        // The name comes from a browser: only its start is repeated back.
        constexpr std::size_t SHOWN = 64;
        // core::str turns any non-text value into text. A 100-character name is reported as its
        // first 64 characters followed by "...".
        std::string shown = core::str(model);
        if (shown.size() > SHOWN) shown = shown.substr(0, SHOWN) + "...";
        throw core::KeyError("Unknown model: " + shown);
    }
    return schema_map(*entry);
}

}  // namespace halcor
