#include "host/server/connection_info.hpp"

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

ConnectionInfoManager::ConnectionInfoManager(core::Value info, std::shared_ptr<const halcor::ModelCatalog> models)
    : info_(std::move(info)),
      models_(models ? std::move(models)
                     : std::make_shared<const halcor::ModelCatalog>(std::vector<halcor::ModelEntry>{})) {}

core::Value ConnectionInfoManager::discover() const {
    return models_->discover(std::string(pc::BRIDGE_SERVER_NAME), std::string(pc::BRIDGE_VERSION));
}

core::Value ConnectionInfoManager::introspect(const core::Value& model) const { return models_->introspect(model); }

core::Value ConnectionInfoManager::read_models(core::Logger& logger, halcor::Loader& loader) {
    return halcor::ModelCatalog::read(loader, logger)->greeting_models();
}

}  // namespace palvar::host
