#include <gtest/gtest.h>

#include "core/yaml.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

// A step mapping with several words: they run in order, the last one answers the step, and a
// link among them ends the step with the link, the words after it left out.
TEST(DispatcherWords, SeveralWordsRunInOrderAndALinkAmongThemEndsTheStep) {
    TempApp app;
    struct Case {
        const char* value;
        const char* answer;  // repr of the step's answer
        const char* shown;
    };
    const Case cases[] = {
        {"{vH3: Small, vText: Body}", "None", "### Small\nBody\n"},
        {"{vText: Before, colour: red, _note: x, vLink: Other}", "{'vLink': 'Other'}", "Before\n"},
        {"{vText: Before, vLink: Other, vH2: After}", "{'vLink': 'Other'}", "Before\n"},
        {"{vLink: First, vText: Never}", "{'vLink': 'First'}", ""},
        {"{vText: Shown, colour: red}", "None", "Shown\n"},
    };
    for (const auto& c : cases) {
        ScriptedHalcor h(app.root(), "");
        const core::Value answer = h->dispatch()->handle("Step", core::from_yaml(c.value), core::Value(), nullptr);
        EXPECT_EQ(core::repr(answer), c.answer) << c.value;
        EXPECT_EQ(h.output.str(), c.shown) << c.value;
    }
}

// A question after other words is the step's answer: what was typed, as data.
TEST(DispatcherWords, AQuestionAfterOtherWordsAnswersWhatWasTyped) {
    TempApp app;
    ScriptedHalcor h(app.root(), "  Ada  \n");
    const core::Value answer =
        h->dispatch()->handle("Name", core::from_yaml("{vText: Hello, vInput: 'Your name?'}"), core::Value(), nullptr);
    ASSERT_TRUE(answer.object_as<TypedAnswer>()) << core::repr(answer);
    EXPECT_EQ(answer.object_as<TypedAnswer>()->text(), "Ada");
    EXPECT_EQ(h.output.str().rfind("Hello\nYour name? ", 0), 0u) << h.output.str();
}

}  // namespace
}  // namespace halcor
