// expand_and_inject is expand_chunk_shorthands followed by inject_buffered_events_in_order, in
// one pass: for every chunk and set of queues the two ways give the same chunk, and the chunk it
// was given is left as it was.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::host {
namespace {

TEST(ExpandAndInjectTest, GivesWhatExpandingAndThenInjectingGive) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    struct Case {
        core::Value chunk;
        const char* queues;
    };
    const auto json = [](const char* text) { return core::from_json(text); };
    const Case cases[] = {
        // Every shorthand takes its buffered event.
        {json(R"({"Title":{"vH2":"One"},"Text":{"vText":"Two"},"List":{"vUL":["a","b"]},"Num":{"vOL":["c"]}})"),
         R"({"header":[{"indent":2,"content":"One"}],"text":[{"content":"Two"}],)"
         R"("list":[{"style":"bullet","items":["a","b"]},{"style":"number","items":["c"]}]})"},
        // No events: the shorthands stay display wrappers.
        {json(R"({"Title":{"vH2":"One"},"Text":{"vText":"Two"},"Plain":"Hi","n":3})"), R"({})"},
        // Fewer events than entries; an event left over goes to the end.
        {json(R"({"A":{"vText":"a"},"B":{"vText":"b"}})"), R"({"text":[{"content":"a"}],"info":[{"content":"i"}]})"},
        // The shown value names its own event, as a text or not.
        {json(R"({"A":{"vText":{"event":"warn","content":"w"}},"B":{"vText":{"event":5,"content":"x"}}})"),
         R"({"warn":[{"content":"w"}],"text":[{"content":"x"}]})"},
        // A menu key's place is the menu's, whatever its step shows.
        {json(R"({"Pick*":{"vText":"x"},"Other":{"vText":"y"}})"),
         R"({"vMenu":[{"menu_key":"Pick*","options":["a"]}],"text":[{"content":"y"}]})"},
        // An entry under "vDialog" whose shown value names no event keeps its wrapper as the dialog.
        {json(R"({"vDialog":{"vText":{"event":1}}})"), R"({"vDialog":[{"dialog":{"title":"T"},"x":1}]})"},
        {json(R"({"vTable":{"vText":{"event":null}}})"), R"({"vTable":[{"rows":[]}]})"},
        // The key itself is the shorthand word; meta keys and keys that are no text.
        {json(R"({"vText":"plain","vH1":{"content":"h","_vClass":"c","if":"x"}})"),
         R"({"text":[{"content":"plain"}],"header":[{"indent":1,"content":"h"}]})"},
        {core::Value::dict({{1, core::from_json(R"({"vText":"one"})")}, {"k", core::from_json(R"({"vMD":"*m*"})")}}),
         R"({"text":[{"content":"one"}],"rich_text":[{"content":"*m*"}]})"},
        // Entries that are no shorthand: texts drawn, several words drawn, a dialog, a table, an
        // anchor menu left over, a link.
        {json(
             R"({"Hello":"Hi there","Both":{"vTexts":["a","b"],"vH1":"h"},"After":{"vText":"c"},)"
             R"("Ask!":{"vDialog":{"title":"Q","_dialogId":"d1"}},"Rows":{"vTable":{"rows":[1]}},"Go":{"vURL":"/x"}})"),
         R"({"text":[{"content":"Hi there"},{"content":"a"},{"content":"b"},{"content":"c"}],)"
         R"("header":[{"indent":1,"content":"h"}],"vDialog":[{"dialog":{"title":"Q"}}],"vTable":[{"rows":[1]}],)"
         R"("link":[{"href":"/x"}],"vMenu":[{"menu_key":"~Main*","options":[]}]})"},
        // Several step words, or none: no shorthand.
        {json(R"js({"Two":{"vText":"a","vFunc":"&f()"},"None":{"colour":"red"}})js"), R"({"text":[{"content":"a"}]})"},
        // Queues that are no lists are passed over.
        {json(R"({"A":{"vText":"a"}})"), R"({"text":"not a list"})"},
    };
    for (const Case& c : cases) {
        const std::string given = core::to_json(c.chunk);
        const core::Value queues = core::from_json(c.queues);
        const core::Value expanded = utils.expand_chunk_shorthands(c.chunk, nullptr);
        utils.inject_buffered_events_in_order(expanded, queues);
        const core::Value fused = utils.expand_and_inject(c.chunk, queues);
        EXPECT_EQ(core::to_json(fused), core::to_json(expanded)) << given << " / " << c.queues;
        EXPECT_EQ(core::to_json(c.chunk), given);
    }
    // Not a mapping: answered as it is; queues that are no mapping: expanded only.
    const core::Value text("text");
    EXPECT_TRUE(utils.expand_and_inject(text, core::Value::dict()).same(text));
    const core::Value chunk = core::from_json(R"({"A":{"vText":"a"}})");
    EXPECT_EQ(core::to_json(utils.expand_and_inject(chunk, core::Value())),
              core::to_json(utils.expand_chunk_shorthands(chunk, nullptr)));
}

}  // namespace
}  // namespace palvar::host
