// MessageUtils: the chunk helpers of page streaming.

#include "host/server/message_utils.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"

namespace palvar::host {
namespace {

// Builds a throw-away app with a minimal app.yaml, a SharedApp on its root, a bridge instance that
// logs to logger, and a MessageUtils bound to that instance.
class MessageUtilsTest : public ::testing::Test {
  protected:
    MessageUtilsTest() {
        app.write("app.yaml", "name: Utils\n");
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = halcor::Halcor::for_bridge(*shared, &logger);
        utils = std::make_unique<MessageUtils>(logger, instance.get());
    }
    // Drives load_http_session on a private io_context until it finishes. The completion handler
    // ignores errors, so a load that throws also leaves out as the empty core::Value().
    core::Value load(const core::Value& id) {
        boost::asio::io_context io;
        core::Value out;
        boost::asio::co_spawn(
            io, [&]() -> Task<void> { out = co_await utils->load_http_session(id); }, [](std::exception_ptr) {});
        io.run();
        return out;
    }
    // Destruction runs in reverse declaration order (utils, instance, shared, logger, app), so
    // each object goes before the ones it was built from.
    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::Halcor> instance;
    std::unique_ptr<MessageUtils> utils;
};

TEST_F(MessageUtilsTest, OnlyTheConnectionsOwnSessionIdLoadsItsHttpSession) {
    instance->session().set("vAuth", core::Value::dict({{"authenticated", true}, {"username", "ada"}}));
    const core::Value own = instance->session().get("vS_id");
    // Loading with the instance's own vS_id returns its session. An unknown id (192) or a null id
    // (193) returns the empty Value.
    const core::Value loaded = load(own);
    ASSERT_TRUE(loaded.is_dict());
    EXPECT_EQ(loaded.get("vAuth").get("username"), core::Value("ada"));
    EXPECT_EQ(loaded.get("vS_id"), own);
    // A copy: merging it back cannot alias the live login state.
    EXPECT_FALSE(loaded.get("vAuth").same(instance->session().get("vAuth")));
    EXPECT_EQ(load("vS_00000000"), core::Value());
    EXPECT_EQ(load(core::Value()), core::Value());
}

// vText becomes a text wrapper, and vH2 becomes a header wrapper with indent 2. The starred list
// and the vData step pass through. Unwrapping strips only the vDisplay layer, and the input chunk
// keeps its original form.
TEST_F(MessageUtilsTest, ShorthandsBecomeDisplayWrappersAndWrappersUnwrapToTheirEvents) {
    const core::Value chunk =
        core::from_json(R"({"vText":"Hello","Intro":{"vH2":"Title"},"Menu*":["a","b"],"Plain":{"vData":{"x":1}}})");
    const core::Value expanded = utils->expand_chunk_shorthands(chunk, nullptr);
    EXPECT_EQ(
        core::to_json(expanded),
        R"({"vText":{"vDisplay":{"event":"text","content":"Hello"}},"Intro":{"vDisplay":{"event":"header","indent":2,"content":"Title"}},"Menu*":["a","b"],"Plain":{"vData":{"x":1}}})");
    EXPECT_EQ(
        core::to_json(utils->unwrap_vdisplay_directives(expanded)),
        R"({"vText":{"event":"text","content":"Hello"},"Intro":{"event":"header","indent":2,"content":"Title"},"Menu*":["a","b"],"Plain":{"vData":{"x":1}}})");
    EXPECT_EQ(core::to_json(chunk),
              R"({"vText":"Hello","Intro":{"vH2":"Title"},"Menu*":["a","b"],"Plain":{"vData":{"x":1}}})");
}

TEST_F(MessageUtilsTest, BufferedEventsFillTheirStepsInOrderAndLeftoversFollow) {
    const core::Value chunk = core::from_json(R"({"Ask":{"vDialog":{"fields":[]}},"Pick*":["a"],"Other":"text"})");
    const core::Value queues =
        core::from_json(R"({"vDialog":[{"title":"First"},{"title":"Second"}],"vMenu":[{"options":["a"]}]})");
    // The chunk is modified through a const Value, so the assertion reads chunk itself. Steps take
    // queued events in order: Ask takes the first vDialog and Pick* takes the only vMenu. The
    // unused second dialog is appended under _vDialog_2, its 1-based position in its queue.
    utils->inject_buffered_events_in_order(chunk, queues);
    EXPECT_EQ(
        core::to_json(chunk),
        R"({"Ask":{"event":"vDialog","title":"First"},"Pick*":{"event":"vMenu","options":["a"]},"Other":"text","_vDialog_2":{"event":"vDialog","title":"Second"}})");
}

TEST_F(MessageUtilsTest, StepsTheBrowserDrawsItselfTakeTheirEventsSoLaterStepsGetTheirOwn) {
    // "Intro" showed a header and a text, "Plain" a text; "Title" (a wrapper) must get its own
    // text, not Intro's.
    const core::Value chunk =
        core::from_json(R"({"Intro":{"vH2":"Head","vText":"Intro text"},"Plain":"A line","Back":"vBack",)"
                        R"("Title":{"vDisplay":{"event":"text","content":"Title text"}}})");
    const core::Value queues =
        core::from_json(R"({"header":[{"content":"Head"}],"text":[{"content":"Intro text"},{"content":"A line"},)"
                        R"({"content":"Title text"}]})");
    // Intro uses header[0] and text[0], and Plain uses text[1]. "vBack" is not shown as text, so
    // it takes nothing. That leaves text[2] for Title and no leftovers.
    utils->inject_buffered_events_in_order(chunk, queues);
    EXPECT_EQ(core::to_json(chunk.get("Title")), R"({"event":"text","content":"Title text"})");
    EXPECT_FALSE(chunk.contains("_text_1"));
    EXPECT_FALSE(chunk.contains("_header_1"));
}

TEST_F(MessageUtilsTest, APlacedDialogKeepsTheChunksEnrichedFormOfIt) {
    // The page streamer gave the dialog its id; the buffered event holds the step as written.
    const core::Value chunk =
        core::from_json(R"({"Form!":{"vDialog":{"title":"Sign up","_dialogId":"d-1","fields":[{"name":"a"}]}}})");
    const core::Value queues =
        core::from_json(R"({"vDialog":[{"key":"Form!","dialog":{"title":"Sign up","fields":["a"]}}]})");
    // The placed event keeps its own key, but its dialog is the chunk's version (with _dialogId
    // and field objects), not the queued one with plain string fields.
    utils->inject_buffered_events_in_order(chunk, queues);
    EXPECT_EQ(core::to_json(chunk),
              R"({"Form!":{"event":"vDialog","key":"Form!","dialog":{"title":"Sign up","_dialogId":"d-1",)"
              R"("fields":[{"name":"a"}]}}})");
}

TEST_F(MessageUtilsTest, AnAnchorMenuLeftOverStandsUnderItsOwnKey) {
    // Keys beginning with "~" are never in the chunk data; their menu event takes their place.
    const core::Value chunk = core::from_json(R"({"Welcome":{"vText":"Hi"}})");
    const core::Value queues =
        core::from_json(R"({"vMenu":[{"menu_key":"~Main*","options":["a"]},{"menu_key":"Welcome","options":[]}]})");
    // Welcome's step holds no menu, so its menu event is a leftover named by its 1-based queue
    // position (_vMenu_2). The ~Main* event is added under its own menu_key.
    utils->inject_buffered_events_in_order(chunk, queues);
    EXPECT_EQ(core::to_json(chunk),
              R"({"Welcome":{"vText":"Hi"},"~Main*":{"event":"vMenu","menu_key":"~Main*","options":["a"]},)"
              R"("_vMenu_2":{"event":"vMenu","menu_key":"Welcome","options":[]}})");
}

TEST_F(MessageUtilsTest, DataVariablesComeFromTheRunContext) {
    const core::Value context = core::from_json(R"({"_resolved_data":{"users":[{"name":"Ada"}]}})");
    // _resolved_data is what the template's data refers to, and the numeric segment 0 indexes the
    // users list.
    EXPECT_EQ(utils->resolve_data_variables(core::from_json(R"({"Hi":"Hello {{ data.users.0.name }}"})"), context),
              core::from_json(R"({"Hi":"Hello Ada"})"));
    const core::Value value = core::from_json(R"({"a":"@.UI.page"})");
    // For this reference the same handle comes back, not a copy.
    EXPECT_TRUE(utils->resolve_vpath_references(value, instance.get()).same(value));
}

}  // namespace
}  // namespace palvar::host
