// Fuzz target: the condition language. Any text either parses or is refused with a syntax error,
// and evaluating any text condition answers true or false (a failure is a logged warning, never
// an exception).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/errors.hpp"
#include "support/recording_doubles.hpp"
#include "workflow/managers/step_conditions.hpp"
#include "workflow/step_results.hpp"

namespace {

using vwizard::step_results::StepResults;

struct Fixture {
    Fixture() {
        // The recording logger writes debug lines: the evaluation's text forms take part.
        results->add("step_a", "x");
        results->add("User_Type", "admin");
        results->add("count", 0);
        results->add("big", std::int64_t{9223372036854775807});
        results->add("items", core::Value::list({1, "two", core::Value::list({3})}));
        results->add("cfg", core::Value::dict({{"k", "v"}, {1, "one"}, {"nested", core::Value::dict({{"a", 1}})}}));
        results->add("empty", "");
        results->add("nothing", core::Value());
        results->add("word", "h\u00e9llo");
        results->add("vHat", "shadow");
    }
    vwizard::FakeWizardHost host;
    vwizard::ConditionManager manager{host};
    std::shared_ptr<StepResults> results = std::make_shared<StepResults>();
    core::Value vhat{results};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        vwizard::step_conditions::parse_condition(text);
    } catch (const core::SyntaxError&) {
    }
    fixture.manager.evaluate_condition(core::Value(std::string(text)), fixture.vhat);
    fixture.manager.should_execute_step(core::Value::dict({{"if", std::string(text)}, {"text", "t"}}), fixture.vhat);
    fixture.host.recording_logger.clear();
    return 0;
}
