// Events the dispatcher makes and hands to the display: the bridge mode keeps a finished event as
// it is (no copy), finishes any other, and the terminal mode writes them as handle() does.
#include <gtest/gtest.h>

#include <utility>

#include "core/yaml.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

core::Value yaml(const char* text) { return core::from_yaml(text); }

TEST(DisplayHandleTaken, KeepsTheHandedEventAsHandleWouldWithoutACopy) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    TerminalDisplay& display = *h->display();
    display.set_mode("vPalvar");

    const core::Value finished = yaml("{event: text, content: kept}");
    core::Value handed = finished;
    display.handle_taken(std::move(handed));
    display.handle_taken(yaml("{content: named late, event: info}"));
    display.handle_taken(core::Value("bare"));
    const core::Value events = display.collect_display_events();
    ASSERT_EQ(events.as_list().size(), 3u);
    EXPECT_TRUE(events.as_list()[0].same(finished));
    EXPECT_EQ(core::repr(events.as_list()[1]), "{'event': 'info', 'content': 'named late'}");
    EXPECT_EQ(core::repr(events.as_list()[2]), "{'event': 'text', 'content': 'bare'}");
    EXPECT_EQ(h.output.str(), "");
}

TEST(DisplayHandleTaken, WritesToTheTerminalAsHandleDoes) {
    testing::TempApp app;
    testing::ScriptedHalcor by_handle(app.root());
    testing::ScriptedHalcor by_taken(app.root());
    const char* events[] = {"{event: header, content: Title, indent: 1}",
                            "{event: text, content: Hi, break_after: true}", "{event: list, items: [a, b]}",
                            "{event: error, content: Broken}"};
    for (const char* event : events) {
        by_handle->display()->handle(yaml(event));
        by_taken->display()->handle_taken(yaml(event));
    }
    EXPECT_FALSE(by_taken.output.str().empty());
    EXPECT_EQ(by_taken.output.str(), by_handle.output.str());
}

}  // namespace
}  // namespace halcor
