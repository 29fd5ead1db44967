// Which text steps the browser draws from the step itself: the dispatcher's own rule, shared by
// the placement of a chunk's buffered events.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::host {
namespace {

// name labels the generated test, text is the step value, and shown is the expected result of
// shown_as_text.
struct TextCase {
    const char* name;
    const char* text;
    bool shown;
};

class ShownText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ShownText, FollowsTheDispatcher) {
    EXPECT_EQ(halcor::shown_as_text(core::Value(GetParam().text)), GetParam().shown) << GetParam().text;
}

// The name generator turns each case into a test name such as
// Texts/ShownText.FollowsTheDispatcher/ampersand_inside. Blank-only text counts as shown, while
// empty text and the control words do not. A leading & is skipped past spaces and tabs, but a
// newline before it makes the step shown text.
INSTANTIATE_TEST_SUITE_P(Texts, ShownText,
                         ::testing::Values(TextCase{"line", "A line", true}, TextCase{"blanks_only", "   ", true},
                                           TextCase{"ampersand_inside", "Tom & Jerry", true},
                                           TextCase{"ampersand_after_a_newline", "\n&f()", true},
                                           TextCase{"back", "vBack", false}, TextCase{"exit", "exit", false},
                                           TextCase{"stop", "stop", false}, TextCase{"error", "error", false},
                                           TextCase{"empty", "", false}, TextCase{"bounce", "vBounce", false},
                                           TextCase{"block_jump", "$Next", false},
                                           TextCase{"invocation", "&demo.f()", false},
                                           TextCase{"invocation_after_blanks", " \t&demo.f()", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A blank step counts as shown, so it takes text[0] and leaves text[1] to Title. Nothing is left
// over, so no _text_1 key appears.
TEST(ShownTextPlacement, AStepOfBlanksTakesItsOwnTextEvent) {
    halcor::testing::TempApp app;
    app.write("app.yaml", "name: Utils\n");
    core::RecordingLogger logger;
    halcor::SharedApp shared(app.root());
    // Same setup as the MessageUtils fixture, built inline because this test has no fixture.
    auto instance = halcor::Halcor::for_bridge(shared, &logger);
    MessageUtils utils(logger, instance.get());
    const core::Value chunk =
        core::from_json(R"({"Blank":"   ","Title":{"vDisplay":{"event":"text","content":"Title text"}}})");
    const core::Value queues = core::from_json(R"({"text":[{"content":"   "},{"content":"Title text"}]})");
    utils.inject_buffered_events_in_order(chunk, queues);
    EXPECT_EQ(core::to_json(chunk.get("Title")), R"({"event":"text","content":"Title text"})");
    EXPECT_FALSE(chunk.contains("_text_1"));
}

}  // namespace
}  // namespace palvar::host
