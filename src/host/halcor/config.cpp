/*
 * Loads an app's app.yaml into one parsed mapping, checks its shape and answers settings from it.
 * Both constructors pass the parsed value through checked_app. checked_app turns none into an
 * empty mapping and, through shape_problem, refuses a top level that is not a mapping or a users,
 * roles or settings entry of the wrong shape. When the file is known, line_of finds the entry's
 * line for the message. After construction app_ is a mapping, which get_environment, app_name and
 * database_path read, with environment variables taking precedence over the settings entry.
 */
#include "host/halcor/config.hpp"

#include <cstdlib>
#include <fstream>

#include "core/errors.hpp"
#include "core/yaml.hpp"

namespace halcor {

namespace {

// The line (from 1) of the top-level entry `key` in the YAML file `file`, or 0.
std::size_t line_of(const std::filesystem::path& file, const std::string& key) {
    // A file that cannot be opened reads no lines, so the result is 0 and the message carries no
    // line.
    std::ifstream in(file);
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // rfind from position 0 is a prefix test, so only lines starting with the key at column 0
        // count; entries indented under another key are skipped.
        if (line.rfind(key, 0) != 0) continue;
        // Blanks may sit between the key and its colon, so with key 'roles' the line 'roles :'
        // finds ':' at index 6 and answers its line.
        const auto colon = line.find_first_not_of(" \t", key.size());
        // Requiring the colon keeps a longer key such as 'users_extra:' from matching the key
        // 'users'.
        if (colon != std::string::npos && line[colon] == ':') return number;
    }
    return 0;
}

// What is wrong with the shape of app.yaml's entry `key`, or empty. Users and roles are mappings
// of a name to that name's own mapping; settings a mapping of name to value.
std::string shape_problem(const core::Value& app, const std::string& key) {
    const core::Value entry = app.get(key);
    if (entry.is_none()) return {};
    // The example goes into every message for this entry, so the user sees the expected shape of
    // the entry in question.
    const std::string example = key == "users"   ? " (ada: {password_hash: ..., roles: [admin]})"
                                : key == "roles" ? " (admin: {permissions: [\"*\"]})"
                                                 : " (NAME: value)";
    if (!entry.is_dict()) {
        return "\"" + key + "\" must be a mapping of names to their entries" + example + ", not " +
               core::type_name(entry);
    }
    // Settings values may be of any type, so only the outer mapping is checked for them.
    if (key == "settings") return {};
    for (const auto& [name, item] : entry.as_dict()) {
        // A role with no body ('viewer:' alone) parses to none and is accepted; a user must have
        // its own mapping.
        if (!item.is_dict() && !(key == "roles" && item.is_none())) {
            return "\"" + key + "\": the entry of " + core::repr(name) + " must be a mapping" + example + ", not " +
                   core::type_name(item);
        }
    }
    return {};
}

// `app` checked: a mapping (none counts as empty) whose users, roles and settings have their
// shapes. `file` (when known) lets a message name the line.
core::Value checked_app(core::Value app, const std::string& origin, const std::filesystem::path& file = {}) {
    // A file with no content parses to none and is treated as an app with nothing configured.
    if (app.is_none()) return core::Value::dict();
    if (!app.is_dict()) throw core::ValueError(origin + ": the top level must be a mapping");
    // Keys are checked in this fixed order and the first problem throws, so only one mis-shaped
    // entry is reported per load.
    for (const char* key : {"users", "roles", "settings"}) {
        const std::string problem = shape_problem(app, key);
        if (problem.empty()) continue;
        // The file is re-read for the line only when a problem is found; a definition given as a
        // value has no file, so its message has no line.
        const std::size_t line = file.empty() ? 0 : line_of(file, key);
        const std::string at = line != 0 ? ", line " + std::to_string(line) : std::string();
        throw core::ValueError(origin + at + ": " + problem);
    }
    return app;
}

}  // namespace

Config::Config(const std::filesystem::path& app_dir) {
    const auto file = app_dir / "app.yaml";
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be inspected counts as a
    // missing file and gives an empty configuration.
    if (!std::filesystem::is_regular_file(file, ec)) {
        app_ = core::Value::dict();
        return;
    }
    // The path serves both as the origin that starts each message and as the file searched for the
    // line.
    app_ = checked_app(core::load_yaml_file(file.string()), file.string(), file);
}

// With no file, messages start with 'app definition' and carry no line.
Config::Config(core::Value app) : app_(checked_app(std::move(app), "app definition")) {}

void Config::require_app_file(const std::filesystem::path& app_dir) {
    std::error_code ec;
    // Non-throwing overload: a path that cannot be inspected is reported as not found.
    if (!std::filesystem::is_directory(app_dir, ec)) {
        throw core::ValueError("App folder not found: " + app_dir.string());
    }
    const auto file = app_dir / "app.yaml";
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw core::ValueError(file.string() +
                               " not found: an app folder holds app.yaml (the app's name, users, "
                               "roles and settings) and its page files under UI/");
    }
}

core::Value Config::get_environment(const std::string& key, const core::Value& fallback) const {
    // A variable that is set but empty still wins and answers the empty string.
    if (const char* env = std::getenv(key.c_str()); env != nullptr) return core::Value(std::string(env));
    const core::Value settings = app_.get("settings");
    // contains is checked so that a settings entry present with the value none answers none, not
    // the fallback.
    if (settings.is_dict() && settings.contains(key)) return settings.get(key);
    return fallback;
}

std::string Config::app_name() const {
    const core::Value name = app_.get("name");
    // A name that is not text, such as a number, also gets the default.
    return name.is_str() ? name.as_str() : std::string("Halcor app");
}

std::filesystem::path Config::database_path(const std::filesystem::path& app_dir) const {
    const core::Value database = get_environment("PALVAR_DATABASE");
    // An empty value counts as not given. The value is joined with operator/, so an absolute path
    // replaces app_dir entirely.
    if (database.is_str() && !database.as_str().empty()) return app_dir / database.as_str();
    return app_dir / "data" / "app.db";
}

}  // namespace halcor
