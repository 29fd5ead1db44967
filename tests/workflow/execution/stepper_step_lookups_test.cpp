// What the progressive strategy looks up in a step before running it (its access rules, whether
// it asks for input), in small mappings read field by field and large ones read by hash, and how
// a run reads its steps' values from the block.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workflow/execution/stepper_base.hpp"
#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace vwizard {
namespace {

using testing::block;

// A mapping of `fields` with `count` filler fields before them ("f0", "f1", ...), so that the
// same step can be written small (read field by field) or large (read by hash).
core::Value step_with(std::size_t count, const core::Value& fields) {
    core::Value step = core::Value::dict();
    for (std::size_t i = 0; i < count; ++i) step.set("f" + std::to_string(i), core::Value(static_cast<int>(i)));
    for (const auto& [key, value] : fields.as_dict()) step.set(key, value);
    return step;
}

class StepLookupsTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    std::vector<std::vector<std::string>> chunks_of(const core::Value& items) {
        auto sequence = strategy.execute_sequence(items, dispatch.fn(), core::Value(), core::Value(), core::Value());
        std::vector<std::vector<std::string>> chunks;
        while (auto chunk = sequence->next()) chunks.push_back(testing::texts_of(chunk->chunk_keys));
        return chunks;
    }

    FakeEnvironment env;
    ChunkedExecutor strategy{env.host};
    testing::ScriptedDispatch dispatch;
};

TEST_P(StepLookupsTest, QuestionsAreFoundWrittenOutOrFlat) {
    const std::size_t fillers = GetParam();
    struct Case {
        const char* name;
        core::Value ask;  // the fields of the step "ask"
        std::vector<std::vector<std::string>> chunks;
    };
    const std::vector<Case> cases = {
        {"written out", block(R"({"vInput": "Name?"})"), {{"a"}, {"ask", "b"}}},
        {"flat", block(R"({"type": "vInput", "prompt": "Name?"})"), {{"a"}, {"ask", "b"}}},
        // A type of another step, or a type that is no text, asks nothing.
        {"other type", block(R"({"type": "vText", "content": "vInput"})"), {{"a", "ask", "b"}}},
        {"type not a text", block(R"({"type": 5})"), {{"a", "ask", "b"}}},
        // "vInput" as a field's value rather than its name asks nothing either.
        {"word as a value", block(R"({"vText": "vInput"})"), {{"a", "ask", "b"}}},
    };
    for (const auto& c : cases) {
        core::Value items = block(R"({"a": {"vText": "x"}})");
        items.set("ask", step_with(fillers, c.ask));
        items.set("b", block(R"({"vText": "y"})"));
        EXPECT_EQ(chunks_of(items), c.chunks) << c.name << ", " << fillers << " filler fields";
    }
}

TEST_P(StepLookupsTest, AccessRulesAreFoundBesideOtherFields) {
    const std::size_t fillers = GetParam();
    core::Value items = block(R"({"a": {"vText": "x"}})");
    items.set("members", step_with(fillers, core::Value::dict({{"vText", "m"}, {"vRBAC", testing::needs_auth()}})));
    items.set("guests", step_with(fillers, core::Value::dict({{"vRBAC", testing::guests_only()}, {"vText", "g"}})));
    // Rules that are empty open the step.
    items.set("open", step_with(fillers, core::Value::dict({{"vRBAC", core::Value::dict()}})));

    EXPECT_EQ(chunks_of(items), (std::vector<std::vector<std::string>>{{"a", "guests", "open"}}));
    env.auth().authenticated = true;
    EXPECT_EQ(chunks_of(items), (std::vector<std::vector<std::string>>{{"a", "members", "open"}}));
}

TEST_P(StepLookupsTest, ADeniedQuestionIsSkippedWithoutEndingTheChunk) {
    const std::size_t fillers = GetParam();
    core::Value items = block(R"({"a": {"vText": "x"}})");
    items.set("ask", step_with(fillers, core::Value::dict({{"vInput", "Name?"}, {"vRBAC", testing::needs_auth()}})));
    items.set("b", block(R"({"vText": "y"})"));
    EXPECT_EQ(chunks_of(items), (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(dispatch.calls, (std::vector<std::string>{"a", "b"}));
}

// Eight fields or fewer are read one by one, more by hash.
INSTANTIATE_TEST_SUITE_P(SmallAndLargeSteps, StepLookupsTest, ::testing::Values(0, 6, 12));

TEST(ChunkSequenceHolds, SeveralOwnersLiveWithTheSequenceAndGoInTheOrderGiven) {
    FakeEnvironment env;
    ChunkedExecutor strategy(env.host);
    testing::ScriptedDispatch dispatch;
    auto sequence =
        strategy.execute_sequence(block(R"({"a": 1})"), dispatch.fn(), core::Value(), core::Value(), core::Value());
    // Each owner notes when it goes.
    std::vector<int> gone;
    const auto owner = [&gone](int number) {
        return std::shared_ptr<const void>(new int(number), [&gone](const void* p) {
            const int* n = static_cast<const int*>(p);
            gone.push_back(*n);
            delete n;
        });
    };
    for (int number = 1; number <= 3; ++number) sequence->hold(owner(number));
    EXPECT_TRUE(sequence->next().has_value());
    EXPECT_FALSE(sequence->next().has_value());
    EXPECT_TRUE(gone.empty());
    sequence.reset();
    EXPECT_EQ(gone, (std::vector<int>{1, 2, 3}));
}

TEST(StepValuesTest, ValuesAreTheBlocksOwnAndFollowAChangedBlock) {
    const core::Value items = block(R"({"_data": {}, "a": {"n": 1}, "b": {"n": 2}, "c": {"n": 3}})");
    const core::Value keys = core::Value::list({"a", "b", "c"});
    const StepValues values(items, keys);
    // Read in place: the very mapping of the block.
    EXPECT_TRUE(values.at(0).same(items.get("a")));
    EXPECT_TRUE(values.at(2).same(items.get("c")));

    // A block that lost an entry: the later keys are read by key, the lost one is none.
    items.as_dict().erase(core::Value("b"));
    EXPECT_TRUE(values.at(1).is_none());
    EXPECT_TRUE(values.at(2).same(items.get("c")));
    // A replaced value is the block's current one.
    items.set("a", core::Value::dict({{"n", 10}}));
    EXPECT_EQ(core::repr(values.at(0)), "{'n': 10}");
}

}  // namespace
}  // namespace vwizard
