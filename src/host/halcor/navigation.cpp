#include "host/halcor/navigation.hpp"

#include <string_view>

#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor {

namespace {

// Read in place (no value copied): every page a walker starts checks the record.
bool is_record(const core::Value& crumbs) {
    if (!crumbs.is_dict()) return false;
    for (const std::string_view key : {"trails", "_context", "_depth_map"}) {
        const core::Value* part = crumbs.find(key);
        if (part == nullptr || !part->is_dict()) return false;
    }
    return true;
}

}  // namespace

CrumbNavigation::CrumbNavigation(Halcor& halcor) : halcor_(halcor) {}

core::Value CrumbNavigation::new_record() {
    return core::Value::dict(
        {{"trails", core::Value::dict()}, {"_context", core::Value::dict()}, {"_depth_map", core::Value::dict()}});
}

core::Value CrumbNavigation::record() {
    const core::Value session = halcor_.session();
    const core::Value* held = session.find(std::string_view("vCrumbs"));
    if (held != nullptr && is_record(*held)) return *held;
    const core::Value crumbs = held != nullptr ? *held : core::Value();
    core::Value fresh = new_record();
    if (crumbs.is_dict() && !crumbs.contains("trails")) {
        // The older flat form: its trails stood at its top level.
        for (const auto& [key, trail] : crumbs.as_dict()) {
            const bool meta = key.is_str() && !key.as_str().empty() && key.as_str()[0] == '_';
            if (!meta && trail.is_list()) fresh.get("trails").set(key, trail);
        }
    }
    session.set("vCrumbs", fresh);
    return fresh;
}

core::Value CrumbNavigation::trail_list() { return trail_list_of(record()); }

core::Value CrumbNavigation::trail_list_of(const core::Value& crumbs) {
    const core::Value named = crumbs.get("_context").get("trail");
    const core::Value path = named.is_str() ? named : core::Value(DEFAULT_TRAIL);
    const core::Value trails = crumbs.get("trails");
    core::Value trail = trails.get(path);
    if (!trail.is_list()) {
        trail = core::Value::list();
        trails.set(path, trail);
    }
    return trail;
}

void CrumbNavigation::handle_vCrumbs(const std::string& key, Walker* /*walker*/, const std::string& operation) {
    auto guard = halcor_.lock();
    if (operation != "APPEND" && operation != "POP_TO") throw core::ValueError("Unknown crumb operation: " + operation);
    core::List& crumbs = trail_list().as_list();
    if (operation == "APPEND") {
        if (crumbs.empty() || !core::equals(crumbs.back(), core::Value(key))) crumbs.emplace_back(key);
        return;
    }
    for (std::size_t i = crumbs.size(); i-- > 0;) {
        if (core::equals(crumbs[i], core::Value(key))) {
            crumbs.resize(i + 1);
            return;
        }
    }
}

core::Value CrumbNavigation::trail() {
    auto guard = halcor_.lock();
    return core::Value::list(trail_list().as_list());
}

void CrumbNavigation::reset() {
    auto guard = halcor_.lock();
    trail_list().as_list().clear();
}

void CrumbNavigation::cut_at(const std::string& key) {
    auto guard = halcor_.lock();
    core::List& crumbs = trail_list().as_list();
    for (std::size_t i = crumbs.size(); i-- > 0;) {
        if (core::equals(crumbs[i], core::Value(key))) {
            crumbs.resize(i);
            return;
        }
    }
}

void CrumbNavigation::use_trail(const std::string& path) {
    // Every page load passes here, mostly with the trail already current and present: the record
    // is then only read, in place.
    static const core::Value trail_key("trail");
    auto guard = halcor_.lock();
    // The record is read where the session holds it (a record made now is set there first):
    // no handle of the session or the record is taken and dropped. Only the record's own parts
    // change below, never the session's keys, so the reference stays valid.
    const core::Value* held = halcor_.session_ref().find(std::string_view("vCrumbs"));
    if (held == nullptr || !is_record(*held)) {
        record();
        held = halcor_.session_ref().find(std::string_view("vCrumbs"));
    }
    const core::Value& crumbs = *held;
    const core::Value& context = *crumbs.find(std::string_view("_context"));
    const core::Value* named = context.find(trail_key);
    if (named == nullptr || !named->is_str() || named->as_str() != path) context.set(trail_key, core::Value(path));
    const core::Value& trails = *crumbs.find(std::string_view("trails"));
    const core::Value* trail = trails.find(std::string_view(path));
    if (trail == nullptr || !trail->is_list()) trails.set(core::Value(path), core::Value::list());
}

}  // namespace halcor
