// A data step refused by the data layer answers false, as in the terminal, and the progressive
// strategy reports it where it stands, with the data layer's reasons, so the page can show it.

#include <gtest/gtest.h>

#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace vwizard {
namespace {

using testing::block;

TEST(DataRefusal, ARefusedDataStepIsAFailureWithItsReasons) {
    struct Case {
        const char* block;
        core::Value result;
        core::Value reasons;
        std::string failures;  // repr of the chunk's failures
        std::vector<std::string> keys;
    };
    const core::Value two_reasons = core::Value::list({"Schema not found: 'x'", "And another"});
    const std::vector<Case> cases = {
        {R"({"a":"x","load":{"vData":{"model":"m"}},"b":"y"})",
         core::Value(false),
         two_reasons,
         "[['load', \"Data step failed: Schema not found: 'x'; And another\", 1]]",
         {"a", "b"}},
        // Written as the step word, or with its type; without reasons the refusal still shows.
        {R"({"vData":{"model":"m"}})",
         core::Value(false),
         core::Value(),
         "[['vData', 'Data step failed: it was refused', 0]]",
         {}},
        {R"({"load":{"type":"vData","model":"m"}})",
         core::Value(false),
         two_reasons,
         "[['load', \"Data step failed: Schema not found: 'x'; And another\", 0]]",
         {}},
        // The float 0.0 equals false, so it is a refusal too; the integer 0 is data.
        {R"({"load":{"type":"vData","model":"m"}})",
         core::Value(0.0),
         core::Value(),
         "[['load', 'Data step failed: it was refused', 0]]",
         {}},
        // A data step that answers anything else, or another step answering false, is no failure.
        {R"({"load":{"vData":{"model":"m"}}})", core::Value(0), two_reasons, "None", {"load"}},
        {R"({"load":{"vData":{"model":"m"}}})", core::Value(true), two_reasons, "None", {"load"}},
        {R"({"load":{"vText":"x"}})", core::Value(false), two_reasons, "None", {"load"}},
        {R"({"load":{"type":5,"model":"m"}})", core::Value(false), two_reasons, "None", {"load"}},
    };
    for (const auto& c : cases) {
        FakeEnvironment env;
        env.host.session = core::Value::dict();
        if (!c.reasons.is_none()) env.host.session.set("_vdata_errors", c.reasons);
        ChunkedExecutor strategy{env.host};
        testing::ScriptedDispatch dispatch;
        const core::Value items = block(c.block);
        for (const auto& [key, value] : items.as_dict()) {
            if (core::str(key) == "a" || core::str(key) == "b") continue;
            dispatch.answer(core::str(key), {c.result});
        }
        auto sequence = strategy.execute_sequence(items, dispatch.fn(), core::Value(), core::Value(), core::Value());
        const auto chunk = sequence->next();
        ASSERT_TRUE(chunk) << c.block;
        EXPECT_EQ(core::repr(chunk->failures), c.failures) << c.block;
        EXPECT_EQ(testing::texts_of(chunk->chunk_keys), c.keys) << c.block;
    }
}

}  // namespace
}  // namespace vwizard
