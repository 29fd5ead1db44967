// chunked_step_keys, the progressive strategy's own key filter: the bridge rule, as
// chunked_filter_keys answers it, without a mode word.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "workflow/managers/step_key_filter.hpp"

namespace vwizard::step_key_filter {
namespace {

using core::Value;

TEST(ChunkedStepKeys, TheBridgeRuleWithoutAModeWord) {
    struct Case {
        const char* name;
        Value block;
        const char* keys;  // repr of the answer
    };
    const std::vector<Case> cases = {
        {"empty", Value::dict(), "[]"},
        {"plain", Value::dict({{"b", 1}, {"a", 2}}), "['b', 'a']"},
        // Every metadata key goes; keys that only begin like one, or differ in case, stay.
        {"metadata",
         Value::dict({{"_data", 1},
                      {"step", 2},
                      {"_transaction", 3},
                      {"_vClass", 4},
                      {"_vStyle", 5},
                      {"_vId", 6},
                      {"vRBAC", 7},
                      {"_note", 8},
                      {"vRBACs", 9},
                      {"_DATA", 10},
                      {"vText", 11}}),
         "['step', '_note', 'vRBACs', '_DATA', 'vText']"},
        {"empty and odd keys", Value::dict({{"", 1}, {"_", 2}, {5, 3}, {true, 4}}), "['', '_', 5, True]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value keys = chunked_step_keys(c.block);
        EXPECT_EQ(core::repr(keys), c.keys);
        EXPECT_EQ(core::repr(keys), core::repr(chunked_filter_keys(c.block, "vPalvar")));
        // A new list each time.
        EXPECT_FALSE(keys.same(chunked_step_keys(c.block)));
    }
    EXPECT_THROW(chunked_step_keys(Value::list()), core::TypeError);
    EXPECT_THROW(chunked_step_keys(Value()), core::TypeError);
}

}  // namespace
}  // namespace vwizard::step_key_filter
