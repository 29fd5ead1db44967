#include "bridge_server/app_navbar.hpp"

#include "bridge/navbar_markup.hpp"
#include "core/errors.hpp"
#include "host/halcor/config.hpp"
#include "host/halcor/halcor.hpp"
#include "workflow/step_access.hpp"
#include "workflow/step_markers.hpp"
#include "workflow/workflow_constants.hpp"

namespace palvar::host {

namespace {

// The access rules of an item: the "vRBAC" entry of its first value, or none.
core::Value item_rules(const core::Value& item) {
    if (!item.is_dict() || item.as_dict().empty()) return core::Value();
    const core::Value value = item.as_dict().begin()->second;
    return value.is_dict() ? value.get(vwizard::workflow_constants::internal::RBAC_KEY) : core::Value();
}

namespace nm = palvar::navbar_markup::internal;

// The label an entry asks for: its own text, or the "label" of its mapping; else the readable name.
std::string label_of(const std::string& name, const core::Value& value) {
    if (value.is_str() && !value.as_str().empty()) return value.as_str();
    if (value.is_dict() && value.get("label").is_str()) return value.get("label").as_str();
    return vwizard::step_markers::readable_name(name);
}

// A sub-item as the markup takes it (its name; a mapping {name: label} gives its name) and its label.
std::pair<core::Value, std::string> sub_item(const core::Value& sub) {
    if (sub.is_dict() && sub.as_dict().size() == 1 && sub.as_dict().begin()->first.is_str()) {
        const auto& [name, label] = *sub.as_dict().begin();
        return {name, label_of(name.as_str(), label)};
    }
    if (sub.is_str()) return {sub, label_of(sub.as_str(), core::Value())};
    return {sub, ""};
}

// One link of the bar as the markup writes it (its address and the stripped name shown), and the
// label to show instead.
struct Relabel {
    std::string href;
    std::string shown;
    std::string label;
};

// The links of the visible `items`, in the order of the markup, and the items as the markup takes
// them (each sub-item by its name).
std::vector<Relabel> relabels(core::Value& items) {
    std::vector<Relabel> out;
    for (auto& item : items.as_list()) {
        if (item.is_str()) {
            out.push_back({nm::_to_href(item.as_str()), nm::_strip(item.as_str()), label_of(item.as_str(), {})});
            continue;
        }
        if (!item.is_dict() || item.as_dict().empty() || !item.as_dict().begin()->first.is_str()) continue;
        const std::string name = item.as_dict().begin()->first.as_str();
        const core::Value value = item.as_dict().begin()->second;
        const std::string href = nm::_to_href(name);
        out.push_back({href, nm::_strip(name), label_of(name, value)});
        const core::Value subs = value.is_dict() ? value.get("vSub") : core::Value();
        if (!subs.is_list() || subs.as_list().empty()) continue;
        core::Value names = core::Value::list();
        for (const auto& sub : subs.as_list()) {
            auto [sub_name, label] = sub_item(sub);
            if (sub_name.is_str()) {
                out.push_back({href + "/" + nm::path_segment(sub_name.as_str()), nm::_strip(sub_name.as_str()), label});
            }
            names.as_list().push_back(sub_name);
        }
        core::Value renamed = core::Value::dict(value.as_dict());
        renamed.set("vSub", names);
        item = core::Value::dict({{name, renamed}});
    }
    return out;
}

// `html` with each link's text replaced by its label: the links are found one after another, by
// the opening tag that carries their address and the escaped name it shows.
std::string with_labels(std::string html, const std::vector<Relabel>& links) {
    std::size_t pos = 0;
    for (const auto& link : links) {
        const std::size_t tag = html.find("<a href=\"" + nm::_esc(link.href) + "\"", pos);
        if (tag == std::string::npos) continue;
        const std::size_t text = html.find('>', tag);
        const std::string shown = nm::_esc(link.shown) + "</a>";
        if (text == std::string::npos || html.compare(text + 1, shown.size(), shown) != 0) continue;
        const std::string label = nm::_esc(link.label);
        html.replace(text + 1, shown.size() - 4, label);
        pos = text + 1 + label.size();
    }
    return html;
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
        visible.as_list().push_back(core::deep_copy(item));
    }
    // The markup shows each item's name without its modifiers; the bar shows its label instead
    // ("Data room" for Data_Room: {label: Data room}, "Sign Up" for $^Sign_Up).
    const std::vector<Relabel> links = relabels(visible);
    return with_labels(navbar_markup::build_nav_html(visible, brand_, theme_), links);
}

}  // namespace palvar::host
