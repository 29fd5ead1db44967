#pragma once
// The framework instance of one browser connection, and what all such instances share.
//
// Every connection gets its own instance (session, display buffer, input hook), built in the
// bridge mode and without terminal streams; all instances share the app's parsed app.yaml and one
// loader (the page-file cache), which nothing writes after loading.

#include <filesystem>
#include <memory>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace halcor {
class Halcor;
class Loader;
}  // namespace halcor

namespace palvar::host {

struct SharedApp {
    std::filesystem::path app_dir;
    core::Value app;                        // parsed app.yaml
    std::shared_ptr<halcor::Loader> loader;
    core::Logger* logger = nullptr;

    // Reads app.yaml once (core::ValueError when it is malformed).
    static SharedApp load(const std::filesystem::path& app_dir, core::Logger* logger);
};

// A new framework instance for one connection (or one login check).
std::unique_ptr<halcor::Halcor> make_bridge_instance(const SharedApp& app);

}  // namespace palvar::host
