// has_condition finds an "if" at either level whatever the size of the step's mapping: a small
// mapping is read field by field, a large one by hash.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/value.hpp"
#include "support/recording_doubles.hpp"
#include "workflow/managers/step_conditions.hpp"

namespace vwizard::step_conditions {
namespace {

using core::Value;

// `fields` after `count` filler fields ("f0", "f1", ...).
Value with_fillers(std::size_t count, const Value& fields) {
    Value step = Value::dict();
    for (std::size_t i = 0; i < count; ++i) step.set("f" + std::to_string(i), Value(static_cast<int>(i)));
    for (const auto& [key, value] : fields.as_dict()) step.set(key, value);
    return step;
}

TEST(StepConditionLookup, FoundAtEitherLevelInSmallAndLargeSteps) {
    FakeWizardHost host;
    const ConditionManager manager{host};
    struct Case {
        Value fields;
        bool expected;
    };
    const std::vector<Case> cases = {
        {Value::dict({{"if", "x"}}), true},
        {Value::dict({{"vText", "t"}, {"if", Value()}}), true},
        {Value::dict({{"vDisplay", Value::dict({{"event", "text"}, {"if", "x"}})}}), true},
        // The wrapper found first, the condition after it.
        {Value::dict({{"vDisplay", Value::dict({{"event", "text"}})}, {"if", "x"}}), true},
        {Value::dict({{"vDisplay", Value::dict({{"event", "text"}})}}), false},
        {Value::dict({{"vDisplay", "if"}}), false},
        {Value::dict({{"iff", 1}, {"vDisplayed", Value::dict({{"if", "x"}})}}), false},
        {Value::dict({{"a", Value::dict({{"if", "x"}})}}), false},
        {Value::dict(), false},
    };
    for (const std::size_t fillers : {0, 7, 12}) {
        for (const auto& c : cases) {
            const Value step = with_fillers(fillers, c.fields);
            SCOPED_TRACE(core::repr(step));
            EXPECT_EQ(manager.has_condition(step), c.expected);
        }
    }
    // A mapping with keys that are not texts.
    EXPECT_FALSE(manager.has_condition(Value::dict({{Value(1), "if"}, {Value(2), Value::dict({{"if", 1}})}})));
    EXPECT_TRUE(manager.has_condition(Value::dict({{Value(1), "x"}, {"if", 1}})));
}

}  // namespace
}  // namespace vwizard::step_conditions
