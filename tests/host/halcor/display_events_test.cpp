// The bridge mode's display buffer: events are kept in their finished form, made once, and the
// older buffered form is still answered on request.
#include <gtest/gtest.h>

#include "core/yaml.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

// Shorthand so each case can be written as a YAML flow literal.
core::Value yaml(const char* text) { return core::from_yaml(text); }

// An event already in finished form (a mapping whose first key is event, with a text name) must
// come back as the input value itself. Every other shape must be rebuilt as a new mapping with
// event first.
TEST(FinishedDisplayEvent, KeepsAFinishedEventAndPutsTheNameFirstInAnyOther) {
    const core::Value finished = yaml("{event: text, content: Hello, indent: 1}");
    EXPECT_TRUE(finished_display_event(finished).same(finished));

    struct Case {
        core::Value event;
        const char* expected;
    };
    // Traced: an event key found later is moved to the front. A name of 5 or null becomes its
    // text, '5' or 'None'. A mapping with no name gets 'text' put first and keeps its keys in
    // order. A scalar or a list becomes the content of a text event.
    const Case cases[] = {
        // The name elsewhere than first, a name that is no text, no name, no mapping.
        {yaml("{content: Hi, event: info}"), "{'event': 'info', 'content': 'Hi'}"},
        {yaml("{event: 5, content: Hi}"), "{'event': '5', 'content': 'Hi'}"},
        {yaml("{event: null}"), "{'event': 'None'}"},
        {yaml("{content: Hi, indent: 2}"), "{'event': 'text', 'content': 'Hi', 'indent': 2}"},
        {core::Value("bare"), "{'event': 'text', 'content': 'bare'}"},
        {yaml("[a, b]"), "{'event': 'text', 'content': ['a', 'b']}"},
    };
    // Every rebuilt event is checked to be a value other than the input, the opposite of the
    // finished case above.
    for (const auto& c : cases) {
        const core::Value made = finished_display_event(c.event);
        EXPECT_EQ(core::repr(made), c.expected) << core::repr(c.event);
        EXPECT_FALSE(made.same(c.event));
    }
}

// With a name given, the data's own event key is dropped and the remaining keys follow the name in
// their order. Data that is no mapping, such as 3, becomes the content.
TEST(FinishedDisplayEvent, NamesTheFieldsOfItsDataAndLeavesTheDataAsItIs) {
    const core::Value data = yaml("{key: Ask, event: ignored, dialog: {prompt: Name}}");
    EXPECT_EQ(core::repr(finished_display_event("vDialog", data)),
              "{'event': 'vDialog', 'key': 'Ask', 'dialog': {'prompt': 'Name'}}");
    // The input still holds event: ignored afterwards, so the result is built apart from its
    // argument.
    EXPECT_EQ(core::repr(data), "{'key': 'Ask', 'event': 'ignored', 'dialog': {'prompt': 'Name'}}");
    EXPECT_EQ(core::repr(finished_display_event("text", core::Value(3))), "{'event': 'text', 'content': 3}");
}

// The older form puts the name under display_event and the other fields under data. It also copies
// one text up to the top level: content for the text case and label for the button, whose numeric
// content is not copied. The vMenu case has neither, so nothing is copied.
TEST(BufferedDisplayEvent, IsTheOlderFormWithTheTextsAtTheTopLevel) {
    struct Case {
        core::Value finished;
        const char* expected;
    };
    const Case cases[] = {
        {yaml("{event: text, content: Hi}"), "{'display_event': 'text', 'data': {'content': 'Hi'}, 'content': 'Hi'}"},
        {yaml("{event: button, label: Go, content: 3}"),
         "{'display_event': 'button', 'data': {'label': 'Go', 'content': 3}, 'label': 'Go'}"},
        {yaml("{event: vMenu, menu_key: Main*}"), "{'display_event': 'vMenu', 'data': {'menu_key': 'Main*'}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::repr(buffered_display_event(c.finished)), c.expected);
}

// In vPalvar mode every way of showing something appends one finished event to a buffer instead of
// writing. Collecting returns the buffer and empties it.
TEST(DisplayBuffer, KeepsFinishedEventsThemselvesAndMakesTheOthersOnce) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    TerminalDisplay& display = *h->display();
    display.set_mode("vPalvar");

    const core::Value finished = yaml("{event: text, content: kept}");
    // A finished event is stored as given, so the first item collected is the same value. The
    // out-of-order event after it is rebuilt with event first.
    display.handle(finished);
    display.handle(yaml("{content: moved, event: info}"));
    // text and vDeclare turn their arguments into named fields in the order they are passed, as
    // the expected events below show.
    display.text("line", 1, true);
    display.vDeclare("Dispatch error for: step", "ERROR", 1, "full");
    display.buffer_event("vMenu", yaml("{menu_key: Main*, title: Main}"));
    const core::Value events = display.collect_display_events();
    ASSERT_EQ(events.as_list().size(), 5u);
    EXPECT_TRUE(events.as_list()[0].same(finished));
    EXPECT_EQ(core::repr(events.as_list()[1]), "{'event': 'info', 'content': 'moved'}");
    EXPECT_EQ(core::repr(events.as_list()[2]),
              "{'event': 'text', 'content': 'line', 'indent': 1, 'break_after': True}");
    EXPECT_EQ(core::repr(events.as_list()[3]),
              "{'event': 'vDeclare', 'content': 'Dispatch error for: step', 'color': 'ERROR', 'indent': 1, "
              "'style': 'full'}");
    EXPECT_EQ(core::repr(events.as_list()[4]), "{'event': 'vMenu', 'menu_key': 'Main*', 'title': 'Main'}");
    // A second collection finds nothing, and nothing reached the terminal output at any point.
    EXPECT_TRUE(display.collect_display_events().as_list().empty());
    EXPECT_EQ(h.output.str(), "");

    // The older form, for readers that still ask for it.
    display.handle(finished);
    // The older form is read from the same buffer, and reading it empties the buffer too.
    const core::Value buffered = display.collect_buffered_events();
    ASSERT_EQ(buffered.as_list().size(), 1u);
    EXPECT_EQ(core::repr(buffered.as_list()[0]),
              "{'display_event': 'text', 'data': {'content': 'kept'}, 'content': 'kept'}");
    EXPECT_TRUE(display.collect_buffered_events().as_list().empty());
}

// Steps run through the dispatcher arrive already finished. vDisplay keeps its own event name or
// gets text, and a key starting with an underscore such as _vId is left out. vH2 becomes a header
// event with indent 2.
TEST(DisplayBuffer, DisplayStepsArriveFinished) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    h->display()->set_mode("vPalvar");
    Dispatch& dispatch = *h->dispatch();
    dispatch.handle("A", yaml("{vText: Hello}"), core::Value(), nullptr);
    dispatch.handle("B", yaml("{vDisplay: {content: Note, event: warning, _vId: x}}"), core::Value(), nullptr);
    dispatch.handle("C", yaml("{vDisplay: {content: Plain}}"), core::Value(), nullptr);
    dispatch.handle("D", yaml("{vH2: Title}"), core::Value(), nullptr);
    const core::Value events = h->display()->collect_display_events();
    ASSERT_EQ(events.as_list().size(), 4u);
    EXPECT_EQ(core::repr(events.as_list()[0]), "{'event': 'text', 'content': 'Hello'}");
    EXPECT_EQ(core::repr(events.as_list()[1]), "{'event': 'warning', 'content': 'Note'}");
    EXPECT_EQ(core::repr(events.as_list()[2]), "{'event': 'text', 'content': 'Plain'}");
    EXPECT_EQ(core::repr(events.as_list()[3]), "{'event': 'header', 'indent': 2, 'content': 'Title'}");
}

}  // namespace
}  // namespace halcor
