#pragma once
// CrumbNavigation: the crumb trail of the session, a list of texts under "vCrumbs", oldest first.
//
//   "APPEND" adds the key at the end, unless it already is the last entry;
//   "POP_TO" drops every entry after the last occurrence of the key (the key stays last); when
//            the key is not in the trail, the trail is left as it is.
// Any other operation throws core::ValueError. The trail is changed under the instance's lock.

#include <string>

#include "core/value.hpp"
#include "host/halcor/services.hpp"

namespace halcor {

class Halcor;

class CrumbNavigation : public Navigation {
public:
    explicit CrumbNavigation(Halcor& halcor);

    void handle_vCrumbs(const std::string& key, Walker* walker, const std::string& operation) override;

    // A copy of the trail (a new list of texts).
    core::Value trail();
    // Empties the trail.
    void reset();

private:
    core::Value trail_list();  // the session's list, created when missing; caller holds the lock

    Halcor& halcor_;
};

}  // namespace halcor
