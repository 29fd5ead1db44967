#include "workflow/result_templating.hpp"

#include "workflow/workflow_constants.hpp"

namespace vwizard::result_templating {

core::Value interpolate_vhat(const core::Value& step_value, const step_results::StepResults&, core::Logger&) {
    return step_value;
}

}  // namespace vwizard::result_templating
