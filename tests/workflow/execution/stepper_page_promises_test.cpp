// What the progressive strategy tells a page beyond the chunk triple: a question's step starts a
// chunk of its own (what ran before it goes out first), and a failed step is reported where it
// stands, nested runs' included. And a gate's later answer replaces its step's result.

#include <gtest/gtest.h>

#include "workflow/execution/stepper_fixtures.hpp"
#include "workflow/execution/stepper_progressive.hpp"
#include "workflow/step_results.hpp"

namespace vwizard {
namespace {

using testing::block;

class PagePromisesTest : public ::testing::Test {
  protected:
    std::shared_ptr<ChunkSequence> start(const core::Value& items) {
        return strategy.execute_sequence(items, dispatch.fn(), core::Value(), core::Value(), core::Value());
    }

    FakeEnvironment env;
    ChunkedExecutor strategy{env.host};
    testing::ScriptedDispatch dispatch;
};

TEST_F(PagePromisesTest, AQuestionStartsAChunkAfterTheStepsBeforeIt) {
    struct Case {
        const char* block;
        std::vector<std::vector<std::string>> chunks;
        std::vector<std::string> calls_at_first_chunk;
    };
    const std::vector<Case> cases = {
        // The steps before the question go out before it runs.
        {R"({"a":{"vText":"x"},"ask":{"vInput":"Name?"},"b":{"vText":"y"}})", {{"a"}, {"ask", "b"}}, {"a"}},
        // Written as the step word itself, or flat.
        {R"({"a":"x","vInput":"Name?"})", {{"a"}, {"vInput"}}, {"a"}},
        {R"({"a":"x","ask":{"type":"vInput","prompt":"Name?"}})", {{"a"}, {"ask"}}, {"a"}},
        // A question first, or two in a row: no empty chunk.
        {R"({"ask":{"vInput":"Name?"},"again":{"vInput":"City?"}})", {{"ask"}, {"again"}}, {"ask"}},
    };
    for (const auto& c : cases) {
        dispatch.calls.clear();
        auto sequence = start(block(c.block));
        std::vector<std::vector<std::string>> chunks;
        bool first = true;
        while (auto chunk = sequence->next()) {
            if (first) {
                EXPECT_EQ(dispatch.calls, c.calls_at_first_chunk) << c.block;
            }
            first = false;
            chunks.push_back(testing::texts_of(chunk->chunk_keys));
            EXPECT_FALSE(chunk->is_gate);
        }
        EXPECT_EQ(chunks, c.chunks) << c.block;
    }
}

TEST_F(PagePromisesTest, AFailedStepIsReportedWhereItStands) {
    dispatch.errors["bad"] = "it broke";
    dispatch.errors["worse"] = "it broke too";
    auto sequence = start(block(R"({"a":"x","bad":"y","b":"z","worse":"w"})"));
    const auto chunk = sequence->next();
    ASSERT_TRUE(chunk);
    // The failed steps join no chunk (as before); the chunk tells where each would stand.
    EXPECT_EQ(testing::texts_of(chunk->chunk_keys), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(core::repr(chunk->failures), "[['bad', 'it broke', 1], ['worse', 'it broke too', 2]]");

    // A chunk whose steps all failed is still sent, to tell of them.
    dispatch.errors.clear();
    dispatch.errors["only"] = "nothing works";
    auto lonely = start(block(R"({"only":"x"})"));
    const auto alone = lonely->next();
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->chunk_keys.as_list().empty());
    EXPECT_EQ(core::repr(alone->failures), "[['only', 'nothing works', 0]]");
    EXPECT_FALSE(lonely->next());

    // A chunk without failures has none.
    dispatch.errors.clear();
    auto fine = start(block(R"({"a":"x"})"));
    EXPECT_TRUE(fine->next()->failures.is_none());
}

TEST(GateAnswer, ReplacesTheLatestResultOnlyWhenItIsTheGates) {
    step_results::StepResults results;
    results.add(core::Value("Intro"), core::Value("hi"));
    results.add(core::Value("Ask!"), core::Value());
    const core::Value answer = core::Value::dict({{"name", "Ada"}});
    EXPECT_TRUE(results.replace_latest(core::Value("Ask!"), answer));
    EXPECT_TRUE(results.at(core::Value("Ask!")).same(answer));
    EXPECT_TRUE(results.at(core::Value(1)).same(answer));
    EXPECT_EQ(results.size(), 2u);
    // Not the latest result's key, or no such key: nothing changes.
    EXPECT_FALSE(results.replace_latest(core::Value("Intro"), core::Value("changed")));
    EXPECT_FALSE(results.replace_latest(core::Value("Nope"), core::Value("changed")));
    EXPECT_EQ(results.at(core::Value("Intro")), core::Value("hi"));
    step_results::StepResults empty;
    EXPECT_FALSE(empty.replace_latest(core::Value("Ask!"), answer));
}

}  // namespace
}  // namespace vwizard
