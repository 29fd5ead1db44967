#include "host/server/connection_info.hpp"

#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "host/halcor/loader.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

namespace {

bool plain_name(const std::string& name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace

ConnectionInfoManager::ConnectionInfoManager(core::Logger& logger, halcor::Loader& loader,
                                             const ConnectionInfoOptions& options) {
    info_ = core::Value::dict({{"server", "palvar"},
                               {std::string(pc::CONTEXT_KEY_APP_NAME), options.app_name},
                               {"palvar_core_url", options.server_url},
                               {"guests_allowed", options.guests_allowed},
                               {"terminal_mode", options.terminal_mode},
                               {"models", read_models(logger, loader)}});
}

core::Value ConnectionInfoManager::read_models(core::Logger& logger, halcor::Loader& loader) {
    core::Value models = core::Value::list();
    const auto folder = loader.app_dir() / "schemas";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return models;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".yaml") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!plain_name(name)) {
            logger.warning("%s [INFO] Schema file left out of the models (not a plain name): %s", pc::LOG_PREFIX, name);
            continue;
        }
        const std::string schema_path = "@.schemas." + name;
        core::Value schema;
        try {
            schema = loader.handle(schema_path);
        } catch (const std::exception& error) {
            logger.warning("%s [INFO] Schema file %s left out of the models: %s", pc::LOG_PREFIX, name,
                           core::error_message(error));
            continue;
        }
        if (!schema.is_dict()) {
            logger.warning("%s [INFO] Schema file %s left out of the models: not a mapping of tables", pc::LOG_PREFIX,
                           name);
            continue;
        }
        for (const auto& [table, definition] : schema.as_dict()) {
            if (!table.is_str() || !definition.is_dict()) continue;
            core::Value fields = core::Value::list();
            for (const auto& [field, _] : definition.as_dict()) fields.as_list().push_back(core::str(field));
            const std::string t = table.as_str();
            models.as_list().push_back(core::Value::dict({{"model", t == name ? t : name + "." + t},
                                                          {"schema", schema_path},
                                                          {"table", t},
                                                          {"fields", fields}}));
        }
    }
    return models;
}

}  // namespace palvar::host
