// expand_and_inject_events takes the display buffer's event list as it was shown and groups it
// itself: for every chunk and event list it gives what expand_and_inject gives with the list
// grouped into queues the page streamer's way (one queue per event name in the order of its first
// event, a link "vURL" in "link", an event without a name in none), and changes neither input.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::host {
namespace {

core::Value json(const char* text) { return core::from_json(text); }

// The queues the page streamer groups a display buffer's events into.
core::Value grouped(const core::Value& events) {
    core::Value queues = core::Value::dict();
    if (!events.is_sequence()) return queues;
    for (const core::Value& event : events.items()) {
        if (!event.is_dict() || !event.contains("event")) continue;
        const core::Value name = event.get("event");
        const core::Value queue = name.is_str() && name.as_str() == "vURL" ? core::Value("link") : name;
        if (!queues.contains(queue)) queues.set(queue, core::Value::list());
        queues.get(queue).as_list().push_back(event);
    }
    return queues;
}

TEST(ExpandAndInjectEventsTest, GivesWhatTheStreamersQueuesGive) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    struct Case {
        core::Value chunk;
        core::Value events;
    };
    const Case cases[] = {
        // The one-chunk page: each shorthand takes its own event.
        {json(R"({"Title":{"vH2":"One"},"Text":{"vText":"Two"},"List":{"vUL":["a","b"]}})"),
         json(R"([{"event":"header","indent":2,"content":"One"},{"event":"text","content":"Two"},)"
              R"({"event":"list","style":"bullet","items":["a","b"]}])")},
        // Kinds interleaved, more events than entries (left over at the end, numbered per queue),
        // a plain text that draws its event, several words drawn.
        {json(R"({"A":{"vText":"a"},"Hello":"Hi","H":{"vH1":"h"},"Both":{"vTexts":["x","y"],"vH1":"g"},)"
              R"("B":{"vText":"b"}})"),
         json(R"([{"event":"text","content":"a"},{"event":"text","content":"Hi"},)"
              R"({"event":"header","indent":1,"content":"h"},{"event":"text","content":"x"},)"
              R"({"event":"text","content":"y"},{"event":"header","indent":1,"content":"g"},)"
              R"({"event":"text","content":"b"},{"event":"text","content":"extra"},)"
              R"({"event":"header","indent":3,"content":"late"}])")},
        // Links and events named "link" share one queue; names that are no text are only left
        // over; values that are no event, and events without a name, are passed over.
        {json(R"({"Go":{"vURL":"/x"},"Then":{"vURL":"/y"},"A":{"vText":"a"}})"),
         json(R"([{"event":"vURL","label":"x","href":"/x"},"stray",{"content":"no name"},)"
              R"({"event":5,"content":"five"},{"event":"link","href":"/z"},{"event":"text","content":"a"},)"
              R"({"event":null}])")},
        // A dialog keeps the chunk's own form; a table; a menu key; an anchor menu left over.
        {json(R"({"Ask!":{"vDialog":{"title":"Q","_dialogId":"d1"}},"Rows":{"vTable":{"rows":[1]}},)"
              R"("Pick*":{"vText":"x"}})"),
         json(R"([{"event":"vDialog","dialog":{"title":"Q"}},{"event":"vTable","rows":[1]},)"
              R"({"event":"vMenu","menu_key":"Pick*","options":["a"]},)"
              R"({"event":"vMenu","menu_key":"~Main*","options":[]}])")},
        // No events at all: the shorthands stay display wrappers.
        {json(R"({"Title":{"vH2":"One"},"Plain":"Hi","n":3})"), json("[]")},
        {json(R"({"Title":{"vH2":"One"}})"), core::Value()},
    };
    for (const Case& c : cases) {
        const std::string given_chunk = core::to_json(c.chunk);
        const std::string given_events = core::to_json(c.events);
        const core::Value from_list = utils.expand_and_inject_events(c.chunk, c.events);
        const core::Value from_queues = utils.expand_and_inject(c.chunk, grouped(c.events));
        EXPECT_EQ(core::to_json(from_list), core::to_json(from_queues)) << given_chunk << " / " << given_events;
        EXPECT_EQ(core::to_json(c.chunk), given_chunk);
        EXPECT_EQ(core::to_json(c.events), given_events);
    }
}

TEST(ExpandAndInjectEventsTest, PlacesEachEventAndLeavesTheRestAtTheEnd) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    const core::Value chunk = json(R"({"A":{"vText":"a"},"H":{"vH1":"h"}})");
    const core::Value events =
        json(R"([{"event":"header","indent":1,"content":"h"},{"event":"text","content":"a"},)"
             R"({"event":"vURL","label":"x","href":"/x"},{"event":"text","content":"b"},)"
             R"({"event":"vMenu","menu_key":"~Main*","options":[]},{"event":"header","indent":2,"content":"k"}])");
    EXPECT_EQ(core::to_json(utils.expand_and_inject_events(chunk, events)),
              R"({"A":{"event":"text","content":"a"},"H":{"event":"header","indent":1,"content":"h"},)"
              R"("_header_2":{"event":"header","indent":2,"content":"k"},"_text_2":{"event":"text","content":"b"},)"
              R"("_link_1":{"event":"link","label":"x","href":"/x"},)"
              R"("~Main*":{"event":"vMenu","menu_key":"~Main*","options":[]}})");
    // Not a mapping: answered as it is.
    const core::Value text("text");
    EXPECT_TRUE(utils.expand_and_inject_events(text, events).same(text));
    // The operation is among the bound ones.
    EXPECT_TRUE(static_cast<bool>(utils.operations().expand_and_inject_events));
}

}  // namespace
}  // namespace palvar::host
