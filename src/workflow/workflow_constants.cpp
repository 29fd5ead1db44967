/*
 * Holds the compile-time checks that keep the header's tables matching their comments, plus the
 * module's one function: a linear search of NAVIGATION_SIGNALS.
 */
#include "workflow/workflow_constants.hpp"

#include <algorithm>

namespace vwizard::workflow_constants {

// The build fails if NAVIGATION_SIGNALS is reordered so that it no longer starts with "vBack" and
// ends with the empty text.
static_assert(NAVIGATION_SIGNALS.front() == "vBack" && NAVIGATION_SIGNALS.back().empty());
static_assert(internal::VHAT_PATTERN.size() == 25);
static_assert(internal::STR_QUOTE_CHARS.size() == 2);

bool is_navigation_signal(std::string_view signal) {
    return std::find(NAVIGATION_SIGNALS.begin(), NAVIGATION_SIGNALS.end(), signal) != NAVIGATION_SIGNALS.end();
}

}  // namespace vwizard::workflow_constants
