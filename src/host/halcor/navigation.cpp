#include "host/halcor/navigation.hpp"

#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor {

CrumbNavigation::CrumbNavigation(Halcor& halcor) : halcor_(halcor) {}

core::Value CrumbNavigation::trail_list() {
    core::Value session = halcor_.session();
    core::Value crumbs = session.get("vCrumbs");
    if (!crumbs.is_list()) {
        crumbs = core::Value::list();
        session.set("vCrumbs", crumbs);
    }
    return crumbs;
}

void CrumbNavigation::handle_vCrumbs(const std::string& key, Walker* /*walker*/, const std::string& operation) {
    auto guard = halcor_.lock();
    core::List& crumbs = trail_list().as_list();
    if (operation == "APPEND") {
        if (crumbs.empty() || !core::equals(crumbs.back(), core::Value(key))) crumbs.emplace_back(key);
        return;
    }
    if (operation == "POP_TO") {
        for (std::size_t i = crumbs.size(); i-- > 0;) {
            if (core::equals(crumbs[i], core::Value(key))) {
                crumbs.resize(i + 1);
                return;
            }
        }
        return;
    }
    throw core::ValueError("Unknown crumb operation: " + operation);
}

core::Value CrumbNavigation::trail() {
    auto guard = halcor_.lock();
    return core::Value::list(trail_list().as_list());
}

void CrumbNavigation::reset() {
    auto guard = halcor_.lock();
    trail_list().as_list().clear();
}

}  // namespace halcor
