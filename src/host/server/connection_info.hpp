#pragma once
// ConnectionInfoManager: what the server tells every browser when it connects (inside the
// connection_info greeting): the server and app names, the server's URL ("palvar_core_url"),
// whether guests are admitted, and the app's data models read from its schema files.
//
// Models: every schemas/<name>.yaml of the app folder, every table in it, in file-name then
// table order: {"model", "schema", "table", "fields"}. The model is the table's short
// reference: "users" for the table users of users.yaml, "demo.users" for the table users of
// demo.yaml. Files whose names are not plain names, or that do not parse as a mapping of tables,
// are left out with a warning.
//
// The mapping is built once and shared by every greeting; callers copy it before changing it.

#include <filesystem>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {
class Loader;
}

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
    // An already built mapping (tests).
    explicit ConnectionInfoManager(core::Value info) : info_(std::move(info)) {}

    core::Value get_connection_info() const { return info_; }

    // The models of the app's schema files (see the header comment).
    static core::Value read_models(core::Logger& logger, halcor::Loader& loader);

  private:
    core::Value info_;
};

}  // namespace palvar::host
