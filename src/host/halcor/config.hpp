#pragma once
// Config: the app's settings. The app folder's app.yaml is read once when the instance is built;
// environment variables override its "settings" entries by name.

#include <filesystem>
#include <string>

#include "core/value.hpp"

namespace halcor {

class Config {
public:
    // Reads `app_dir`/app.yaml. A missing file gives an empty configuration (an app without
    // settings); a malformed one, or one whose top level is not a mapping, throws core::ValueError.
    explicit Config(const std::filesystem::path& app_dir);
    // An already parsed app definition (tests, embedded apps); none counts as empty.
    explicit Config(core::Value app);

    // The environment variable `key` when it is set (as text), else the "settings" entry `key`
    // of app.yaml, else `fallback`.
    core::Value get_environment(const std::string& key, const core::Value& fallback = core::Value()) const;

    // The whole parsed app.yaml (a dict, shared; treat it as read-only).
    const core::Value& app() const { return app_; }
    // The app's "name", or "Halcor app" when it has none.
    std::string app_name() const;

private:
    core::Value app_;
};

}  // namespace halcor
