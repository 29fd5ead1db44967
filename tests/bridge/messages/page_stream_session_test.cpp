// A page load writes the names of its page into the session and the start-up mapping, and makes
// its crumb trail the current one. It leaves a name that already holds the same text as it is and
// rewrites only what differs: these tests show that whatever a step or an earlier load changed
// (another text, another kind of value, another trail) is written anew by the next load, and that
// what a load must leave alone (a panel's page names, other pages' trails) stays.

#include <gtest/gtest.h>

#include "bridge/messages/page_hub_test.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/vwizard.hpp"

namespace palvar::page_stream {
namespace {

using core::Value;

constexpr const char* kMain = R"yaml(
vMeta: {title: Main}
Plain:
  Title: {vH2: Plain}
Other:
  Text: {vText: Other}
)yaml";

constexpr const char* kSide = R"yaml(
Panel:
  Text: {vText: Side}
)yaml";

class PageStreamSessionTest : public testing::PageHubTest {
  protected:
    PageStreamSessionTest() { serve("Session", {{"UI/ui.main.yaml", kMain}, {"UI/ui.side.yaml", kSide}}); }
    Value session() { return h().session(); }
    bool completed(const std::vector<std::string>& sent) {
        return !sent.empty() && sent.back().find(R"("result":"completed")") != std::string::npos;
    }
};

constexpr const char* kPlain = R"({"vVaFile":"ui.main","vBlock":"Plain","_requestId":1})";

TEST_F(PageStreamSessionTest, ALoadWritesAnewWhatAStepOrAnEarlierLoadChanged) {
    ASSERT_TRUE(completed(load(kPlain)));
    // What steps may have written meanwhile: other texts, and values of other kinds under the
    // same names (an integer 1 equals True, yet is not the flag the load writes).
    session().set("vVaFile", Value::list({"ui.main"}));
    session().set("vVaFolder", "@.Elsewhere");
    session().set("vBlock", "Other");
    session().set("vMode", "Kivel");
    session().set("_chunk_mode", 1);
    h().vspark_obj.set("vBlock", Value::dict({{"name", "Plain"}}));
    h().vspark_obj.set("vVaFile", "ui.side");

    ASSERT_TRUE(completed(load(kPlain)));
    struct Case {
        Value holder;
        const char* key;
        Value expected;
    };
    for (const Case& c : {Case{session(), "vVaFile", Value("ui.main")}, Case{session(), "vVaFolder", Value("@.UI")},
                          Case{session(), "vBlock", Value("Plain")}, Case{session(), "vMode", Value("vPalvar")},
                          Case{session(), "_chunk_mode", Value(true)}, Case{h().vspark_obj, "vBlock", Value("Plain")},
                          Case{h().vspark_obj, "vVaFile", Value("ui.main")}}) {
        const Value held = c.holder.get(c.key);
        EXPECT_EQ(held.kind(), c.expected.kind()) << c.key << ": " << core::repr(held);
        EXPECT_EQ(held, c.expected) << c.key;
    }
    EXPECT_EQ(h().display()->mode(), "vPalvar");
}

TEST_F(PageStreamSessionTest, APanelLeavesThePagesNamesAndAPageTakesItsFilesMeta) {
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_EQ(core::to_json(session().get("vVaFile_meta")), R"({"title":"Main"})");
    // A panel of another file: the session's page stays the page's, the start-up mapping and the
    // block follow the panel, and a file without meta leaves an empty one.
    ASSERT_TRUE(completed(load(R"({"vVaFile":"ui.side","vBlock":"Panel","_renderTarget":"p","_requestId":2})")));
    EXPECT_EQ(session().get("vVaFile"), Value("ui.main"));
    EXPECT_EQ(session().get("vBlock"), Value("Panel"));
    EXPECT_EQ(h().vspark_obj.get("vVaFile"), Value("ui.side"));
    EXPECT_EQ(core::to_json(session().get("vVaFile_meta")), "{}");
    // A meta a step changed in place is the page file's own no longer: the next load writes it anew.
    ASSERT_TRUE(completed(load(kPlain)));
    session().set("vVaFile_meta", Value::dict({{"title", "Changed"}}));
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_EQ(core::to_json(session().get("vVaFile_meta")), R"({"title":"Main"})");
}

TEST_F(PageStreamSessionTest, EachLoadMakesItsOwnTrailCurrentAndLeavesTheOthers) {
    const auto current = [this] { return session().get("vCrumbs").get("_context").get("trail"); };
    const auto trail = [this](const char* path) { return session().get("vCrumbs").get("trails").get(path); };
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_EQ(current(), Value("@.UI.ui.main.Plain"));
    ASSERT_TRUE(trail("@.UI.ui.main.Plain").is_list());

    // Another page: its trail becomes the current one; the first page's stays.
    trail("@.UI.ui.main.Plain").as_list().push_back(Value("Kept"));
    ASSERT_TRUE(completed(load(R"({"vVaFile":"ui.main","vBlock":"Other","_requestId":3})")));
    EXPECT_EQ(current(), Value("@.UI.ui.main.Other"));
    EXPECT_EQ(core::to_json(trail("@.UI.ui.main.Plain")), R"(["Kept"])");
    EXPECT_TRUE(trail("@.UI.ui.main.Other").is_list());

    // A trail a step replaced by something else, and a current trail named by something else, are
    // made right again by the next load of the page, whose own trail starts afresh.
    session().get("vCrumbs").get("trails").set("@.UI.ui.main.Plain", "not a trail");
    session().get("vCrumbs").get("_context").set("trail", 7);
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_EQ(current(), Value("@.UI.ui.main.Plain"));
    EXPECT_EQ(core::to_json(trail("@.UI.ui.main.Plain")), "[]");
}

TEST_F(PageStreamSessionTest, TheEngineRunsEveryPageOnTheConnectionsOwnSchemaCache) {
    ASSERT_TRUE(completed(load(kPlain)));
    ASSERT_EQ(hub->_ws_schema_caches.size(), 1u);
    const auto cache = hub->_ws_schema_caches.begin()->second;
    auto* engine = dynamic_cast<halcor::vWizard*>(h().wizard);
    ASSERT_NE(engine, nullptr);
    const auto uses_the_connections_cache = [&] {
        return engine->schema_cache() == cache.get() && engine->schema_cache_owner().get() == cache.get();
    };
    EXPECT_TRUE(uses_the_connections_cache());
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_TRUE(uses_the_connections_cache());
    // Another cache put in meanwhile (one the engine does not own): the next page puts the
    // connection's own back, with its share.
    engine->set_schema_cache(static_cast<halcor::SchemaCache*>(nullptr));
    ASSERT_TRUE(completed(load(kPlain)));
    EXPECT_TRUE(uses_the_connections_cache());
}

}  // namespace
}  // namespace palvar::page_stream
