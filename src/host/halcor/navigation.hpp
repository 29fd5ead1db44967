#pragma once
// CrumbNavigation: the crumb trails of the session, kept in the record under "vCrumbs":
//
//   {"trails": {trail path: [key, ...]}, "_context": {"trail": current trail path}, "_depth_map": {}}
//
// Each trail is a list of texts, oldest first. A page load (bridge) resets the trail of its own
// breadcrumb path ("@.UI.index.vVaF") and leaves the others alone. The operations below work on
// the current trail: the one "_context" names under "trail" (use_trail sets it; the walker does
// so when a bridge run starts), else the trail "@", the one trail of a terminal run.
//
//   "APPEND" adds the key at the end, unless it already is the last entry;
//   "POP_TO" drops every entry after the last occurrence of the key (the key stays last); when
//            the key is not in the trail, the trail is left as it is.
// Any other operation throws core::ValueError. A "vCrumbs" that is not such a record is replaced
// by one first: an older flat mapping of trails keeps its entries whose key does not begin with
// "_" as trails; anything else is dropped. The record is changed under the instance's lock.

#include <string>
#include <string_view>

#include "core/value.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class Halcor;

// The trail of a terminal run (and of any run that names none).
inline constexpr std::string_view DEFAULT_TRAIL = "@";

class CrumbNavigation : public Navigation {
  public:
    explicit CrumbNavigation(Halcor& halcor);

    // A new empty record: {"trails": {}, "_context": {}, "_depth_map": {}}.
    static core::Value new_record();

    void handle_vCrumbs(const std::string& key, Walker* walker, const std::string& operation) override;

    // A copy of the current trail (a new list of texts).
    core::Value trail();
    // Empties the current trail.
    void reset();
    // Cuts the current trail before its last entry `key` (a place that was left): that entry and
    // those after it go. A trail without `key` stays as it is.
    void cut_at(const std::string& key);
    // Makes `path` the current trail (created empty when missing; an existing one is kept).
    void use_trail(const std::string& path);

  private:
    // The session's record, made or converted when needed; caller holds the lock.
    core::Value record();
    // The current trail's list, created when missing; caller holds the lock.
    core::Value trail_list();
    // The same, in the record `crumbs` that record() answered.
    static core::Value trail_list_of(const core::Value& crumbs);

    Halcor& halcor_;
};

}  // namespace halcor
