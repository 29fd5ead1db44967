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
    // settings; programs check require_app_file first); a malformed one, one whose top level is
    // not a mapping, or one whose "users" or "roles" is not a mapping of names to mappings (or
    // "settings" not a mapping) throws core::ValueError naming the file and the line.
    explicit Config(const std::filesystem::path& app_dir);
    // An already parsed app definition (tests, embedded apps); none counts as empty. Checked as
    // above.
    explicit Config(core::Value app);

    // Throws core::ValueError, saying what an app folder holds, when `app_dir` is no folder or
    // has no app.yaml.
    static void require_app_file(const std::filesystem::path& app_dir);

    // The environment variable `key` when it is set (as text), else the "settings" entry `key`
    // of app.yaml, else `fallback`.
    core::Value get_environment(const std::string& key, const core::Value& fallback = core::Value()) const;

    // The whole parsed app.yaml (a dict, shared; treat it as read-only).
    const core::Value& app() const { return app_; }
    // The app's "name", or "Halcor app" when it has none.
    std::string app_name() const;
    // The app's SQLite database file: the setting PALVAR_DATABASE (relative to `app_dir`) when
    // it is given, else `app_dir`/data/app.db.
    std::filesystem::path database_path(const std::filesystem::path& app_dir) const;

  private:
    core::Value app_;
};

}  // namespace halcor
