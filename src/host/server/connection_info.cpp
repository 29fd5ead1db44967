/*
 * Answers what a connecting client may learn about the app: the greeting info and the model
 * catalogue's discovery and schema answers. The first constructor reads the catalogue through the
 * loader and builds the greeting map from the options and the catalogue's greeting models. The
 * second takes a ready-made info value and catalogue. When discover and introspect are given a
 * may_run filter, they add an "allowed" list of the command names it grants.
 */
#include "host/server/connection_info.hpp"

#include <optional>
#include <vector>

#include "host/halcor/loader.hpp"
#include "host/halcor/model_catalog.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

ConnectionInfoManager::ConnectionInfoManager(core::Logger& logger, halcor::Loader& loader,
                                             const ConnectionInfoOptions& options)
    : models_(halcor::ModelCatalog::read(loader, logger)) {
    info_ = core::Value::dict({{"server", std::string(pc::BRIDGE_SERVER_NAME)},
                               {std::string(pc::CONTEXT_KEY_APP_NAME), options.app_name},
                               {"palvar_core_url", options.server_url},
                               {"guests_allowed", options.guests_allowed},
                               {"terminal_mode", options.terminal_mode},
                               {"models", models_->greeting_models()}});
}

// A null catalogue becomes an empty one, so discover and introspect never dereference null.
ConnectionInfoManager::ConnectionInfoManager(core::Value info, std::shared_ptr<const halcor::ModelCatalog> models)
    : info_(std::move(info)),
      models_(models ? std::move(models)
                     : std::make_shared<const halcor::ModelCatalog>(std::vector<halcor::ModelEntry>{})) {}

namespace {

// Of the command names `commands`, those that `may_run` grants, in their order.
core::Value allowed_commands(const halcor::ModelCatalog& catalog, const core::Value& commands,
                             const ConnectionInfoManager::MayRun& may_run) {
    core::Value allowed = core::Value::list();
    if (!commands.is_sequence()) return allowed;
    for (const core::Value& name : commands.items()) {
        // A name that is not a string, or that the catalogue does not know, is skipped rather than
        // failing. For example, with ["list", 3, "nope"] and "list" granted, the result is
        // ["list"].
        const auto command = name.is_str() ? catalog.command(name.as_str()) : std::nullopt;
        if (command && may_run(*command->model, command->operation)) allowed.as_list().push_back(name);
    }
    return allowed;
}

}  // namespace

core::Value ConnectionInfoManager::discover(const MayRun& may_run) const {
    core::Value discovery = models_->discover(std::string(pc::BRIDGE_SERVER_NAME), std::string(pc::BRIDGE_VERSION));
    // Without a filter, the catalogue's answer is returned unchanged and has no "allowed" key.
    if (!may_run) return discovery;
    core::Value allowed = core::Value::dict();
    // "operations" maps each model to its command names, and each model gets its own filtered list
    // under "allowed".
    for (const auto& [model, commands] : discovery.get("operations").as_dict())
        allowed.set(model, allowed_commands(*models_, commands, may_run));
    discovery.set("allowed", allowed);
    return discovery;
}

core::Value ConnectionInfoManager::introspect(const core::Value& model, const MayRun& may_run) const {
    core::Value schema = models_->introspect(model);
    if (!may_run) return schema;
    // A schema map is shared with the answer that holds it: adding to it adds to the answer.
    const auto add_allowed = [&](core::Value map) {
        map.set("allowed", allowed_commands(*models_, map.get("operations"), may_run));
    };
    // None or an empty name asks for every model. The schema is then a map from model name to that
    // model's schema, and each schema gets its own "allowed" list.
    const bool every_model = model.is_none() || (model.is_str() && model.as_str().empty());
    if (!every_model) {
        add_allowed(schema);
    } else {
        for (const auto& [name, map] : schema.as_dict()) add_allowed(map);
    }
    return schema;
}

// Reads a new catalogue on each call instead of using models_.
core::Value ConnectionInfoManager::read_models(core::Logger& logger, halcor::Loader& loader) {
    return halcor::ModelCatalog::read(loader, logger)->greeting_models();
}

}  // namespace palvar::host
