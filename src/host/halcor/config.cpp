#include "host/halcor/config.hpp"

#include <cstdlib>

#include "core/errors.hpp"
#include "core/yaml.hpp"

namespace halcor {

namespace {

core::Value checked_app(core::Value app, const std::string& origin) {
    if (app.is_none()) return core::Value::dict();
    if (!app.is_dict()) throw core::ValueError(origin + ": the top level must be a mapping");
    return app;
}

}  // namespace

Config::Config(const std::filesystem::path& app_dir) {
    const auto file = app_dir / "app.yaml";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        app_ = core::Value::dict();
        return;
    }
    app_ = checked_app(core::load_yaml_file(file.string()), file.string());
}

Config::Config(core::Value app) : app_(checked_app(std::move(app), "app definition")) {}

core::Value Config::get_environment(const std::string& key, const core::Value& fallback) const {
    if (const char* env = std::getenv(key.c_str()); env != nullptr) return core::Value(std::string(env));
    const core::Value settings = app_.get("settings");
    if (settings.is_dict() && settings.contains(key)) return settings.get(key);
    return fallback;
}

std::string Config::app_name() const {
    const core::Value name = app_.get("name");
    return name.is_str() ? name.as_str() : std::string("Halcor app");
}

}  // namespace halcor
