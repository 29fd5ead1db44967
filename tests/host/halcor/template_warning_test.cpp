// A template reference that reads nothing is shown as None with a warning naming it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/yaml.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_results.hpp"

namespace {

using core::Value;

TEST(TemplateWarning, EachReferenceThatReadsNothingWarnsOnce) {
    auto results = std::make_shared<vwizard::step_results::StepResults>();
    results->add("Ask", core::from_yaml("{name: Ann}"));
    results->add("Title", Value());  // a display step answers none: a result all the same
    const Value context = Value::dict({{"vHat", Value(results)}, {"_resolved_data", core::from_yaml("{rows: []}")}});
    struct Case {
        const char* text;
        const char* shown;
        std::vector<std::string> warnings;
    };
    // A stored none and an empty list both read something and warn nothing; a misspelt key or an
    // absent data key each gives one warning quoting the braces exactly as written, spacing
    // included; braces holding no reference stay as written without a warning.
    const Case cases[] = {
        {"Hi {{ vHat.Ask.name }}, {{ vHat.Title }}, {{ data.rows }}", "Hi Ann, None, []", {}},
        {"{{ vHat.Nope }}", "None", {"Template reference reads nothing, shown as None: {{ vHat.Nope }}"}},
        {"Hi {{ vHat.Ask.nmae }} and {{data.users}}.",
         "Hi None and None.",
         {"Template reference reads nothing, shown as None: {{ vHat.Ask.nmae }}",
          "Template reference reads nothing, shown as None: {{data.users}}"}},
        {"{{ not a reference }}", "{{ not a reference }}", {}},
    };
    for (const auto& c : cases) {
        // A new logger for each case, so each case's warnings are compared on their own.
        core::RecordingLogger log;
        EXPECT_EQ(core::str(halcor::render_templates(Value(c.text), context, log)), c.shown) << c.text;
        EXPECT_EQ(log.texts(core::LogLevel::Warning), c.warnings) << c.text;
    }
}

}  // namespace
