// Placing buffered events keeps one count per queue: queues of several kinds in one chunk, steps
// that draw more events than were queued, queues under names that are no text, and finished
// events ({"event": name, ...}) that are handed on as they are and never changed.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::host {
namespace {

core::Value json(const char* text) { return core::from_json(text); }

TEST(EventQueueCursorsTest, EachQueueIsCountedOnItsOwn) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    struct Case {
        core::Value chunk;
        core::Value queues;
        const char* finished;
    };
    const Case cases[] = {
        // Two kinds interleaved: each entry takes the next event of its own queue, the rest go last.
        {json(R"({"A":{"vText":"a"},"H":{"vH1":"h"},"B":{"vText":"b"}})"),
         json(R"({"text":[{"event":"text","content":"a"},{"event":"text","content":"b"},)"
              R"({"event":"text","content":"c"}],"header":[{"event":"header","indent":1,"content":"h"}]})"),
         R"({"A":{"event":"text","content":"a"},"H":{"event":"header","indent":1,"content":"h"},)"
         R"("B":{"event":"text","content":"b"},"_text_3":{"event":"text","content":"c"}})"},
        // A plain text drawn past the end of its queue takes nothing from the next entry's queue.
        {json(R"({"One":"Hi","Two":"there","T":{"vH2":"t"}})"),
         json(R"({"text":[{"event":"text","content":"Hi"}],"header":[{"event":"header","indent":2,"content":"t"}]})"),
         R"({"One":"Hi","Two":"there","T":{"event":"header","indent":2,"content":"t"}})"},
        // A queue under a name that is no text is never placed by name: all of it is left over.
        {core::Value::dict({{"A", json(R"({"vText":"a"})")}}),
         core::Value::dict({{5, json(R"([{"content":"five"}])")}, {"text", json(R"([{"content":"a"}])")}}),
         R"({"A":{"event":"text","content":"a"},"_5_1":{"event":"5","content":"five"}})"},
    };
    for (const Case& c : cases) {
        const std::string given = core::to_json(c.chunk);
        const core::Value fused = utils.expand_and_inject(c.chunk, c.queues);
        EXPECT_EQ(core::to_json(fused), c.finished) << given;
        const core::Value expanded = utils.expand_chunk_shorthands(c.chunk, nullptr);
        utils.inject_buffered_events_in_order(expanded, c.queues);
        EXPECT_EQ(core::to_json(expanded), c.finished) << given;
        EXPECT_EQ(core::to_json(c.chunk), given);
    }
}

TEST(EventQueueCursorsTest, FinishedEventsAreHandedOnUnchanged) {
    core::NullLogger logger;
    MessageUtils utils(logger, nullptr);
    const core::Value text = json(R"({"event":"text","content":"a"})");
    const core::Value dialog = json(R"({"event":"vDialog","dialog":{"title":"queued"}})");
    const core::Value queues =
        core::Value::dict({{"text", core::Value::list({text})}, {"vDialog", core::Value::list({dialog})}});
    const core::Value chunk = json(R"({"A":{"vText":"a"},"Ask!":{"vDialog":{"title":"own"}}})");
    const core::Value fused = utils.expand_and_inject(chunk, queues);
    // A finished event is the queued one itself; a dialog takes the chunk's own form in a copy.
    EXPECT_TRUE(fused.get("A").same(text));
    EXPECT_FALSE(fused.get("Ask!").same(dialog));
    EXPECT_EQ(core::to_json(fused.get("Ask!")), R"({"event":"vDialog","dialog":{"title":"own"}})");
    EXPECT_EQ(core::to_json(dialog), R"({"event":"vDialog","dialog":{"title":"queued"}})");
    EXPECT_EQ(core::to_json(chunk), R"({"A":{"vText":"a"},"Ask!":{"vDialog":{"title":"own"}}})");
}

}  // namespace
}  // namespace palvar::host
