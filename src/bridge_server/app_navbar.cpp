#include "bridge_server/app_navbar.hpp"

#include "bridge/navbar_markup.hpp"
#include "core/errors.hpp"
#include "host/halcor/config.hpp"
#include "host/halcor/halcor.hpp"
#include "workflow/step_access.hpp"
#include "workflow/workflow_constants.hpp"

namespace palvar::host {

namespace {

// The access rules of an item: the "vRBAC" entry of its first value, or none.
core::Value item_rules(const core::Value& item) {
    if (!item.is_dict() || item.as_dict().empty()) return core::Value();
    const core::Value value = item.as_dict().begin()->second;
    return value.is_dict() ? value.get(vwizard::workflow_constants::internal::RBAC_KEY) : core::Value();
}

}  // namespace

AppNavbar::AppNavbar(const core::Value& app) {
    const core::Value navbar = app.is_dict() ? app.get("navbar") : core::Value();
    if (navbar.is_none()) return;
    if (!navbar.is_dict()) throw core::ValueError("app.yaml: navbar must be a mapping (brand, theme, items)");
    items_ = navbar.get("items", core::Value::list());
    if (!items_.is_list()) throw core::ValueError("app.yaml: navbar.items must be a list");
    brand_ = navbar.get("brand", halcor::Config(app).app_name());
    if (!brand_.is_none() && !brand_.is_str()) throw core::ValueError("app.yaml: navbar.brand must be text");
    theme_ = navbar.get("theme", "light");
    if (!theme_.is_str() || (theme_.as_str() != "light" && theme_.as_str() != "dark")) {
        throw core::ValueError("app.yaml: navbar.theme must be light or dark");
    }
    configured_ = true;
}

std::string AppNavbar::html_for(halcor::Halcor& instance) const {
    core::NullLogger quiet;
    core::Value visible = core::Value::list();
    for (const auto& item : items_.items()) {
        const core::Value rules = item_rules(item);
        if (core::truthy(rules)) {
            const core::Value block =
                core::Value::dict({{std::string(vwizard::workflow_constants::internal::RBAC_KEY), rules}});
            const auto access = vwizard::checkvRBAC_access("Block/Workflow", block, &instance, nullptr, quiet, nullptr);
            if (access != vwizard::RBAC_ACCESS_GRANTED) continue;
        }
        visible.as_list().push_back(item);
    }
    return navbar_markup::build_nav_html(visible, brand_, theme_);
}

}  // namespace palvar::host
