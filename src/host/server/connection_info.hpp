#pragma once
// ConnectionInfoManager: what the server tells every browser when it connects (inside the
// connection_info greeting): the server and app names, the server's URL ("palvar_core_url"),
// whether guests are admitted, and the app's data models read from its schema files; and the
// answers of model discovery and schema introspection.
//
// Models: the app's model catalogue (host/halcor/model_catalog.hpp), read once when the
// manager is made: the greeting's "models" ({"model", "schema", "table", "fields"} each),
// discover() and introspect() answer from it, as do the model commands of every connection the
// server gives it to (models()), so all of them always agree. None of them reads a file later,
// so they are answered on the event loop. Discovery and introspection also say which of a
// model's commands the asking user may run ("allowed"), so that a browser offers only those.
//
// The mapping is built once and shared by every greeting; callers copy it before changing it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {
class Loader;
class ModelCatalog;
struct ModelEntry;
enum class ModelOperation;
}  // namespace halcor

namespace palvar::host {

struct ConnectionInfoOptions {
    std::string app_name;
    std::string server_url;  // "http://127.0.0.1:8765"
    bool guests_allowed = false;
    std::string terminal_mode = "disabled";
};

class ConnectionInfoManager {
  public:
    ConnectionInfoManager(core::Logger& logger, halcor::Loader& loader, const ConnectionInfoOptions& options);
    // An already built mapping (tests); `models` null: an empty catalogue.
    explicit ConnectionInfoManager(core::Value info, std::shared_ptr<const halcor::ModelCatalog> models = nullptr);

    core::Value get_connection_info() const { return info_; }

    // Whether the asking user may run an operation on a model (the model's vRBAC rules).
    using MayRun = std::function<bool(const halcor::ModelEntry&, halcor::ModelOperation)>;

    // {"models": [names], "operations": {model: [command names]}, "server", "version"}: a new
    // mapping on each call. With `may_run`, also "allowed": {model: [the command names of
    // "operations" that the user may run]}.
    core::Value discover(const MayRun& may_run = {}) const;
    // The schema map of `model` (none or "": of every model); an unknown model throws
    // core::KeyError "Unknown model: <model>". With `may_run`, each schema map also holds
    // "allowed": [the command names of its "operations" that the user may run].
    core::Value introspect(const core::Value& model, const MayRun& may_run = {}) const;
    // The catalogue all of these answer from.
    const std::shared_ptr<const halcor::ModelCatalog>& models() const { return models_; }

    // The greeting's models of the app's schema files (see the header comment).
    static core::Value read_models(core::Logger& logger, halcor::Loader& loader);

  private:
    core::Value info_;
    std::shared_ptr<const halcor::ModelCatalog> models_;
};

}  // namespace palvar::host
