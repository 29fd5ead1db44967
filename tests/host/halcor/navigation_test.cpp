#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

std::string trail_text(Halcor& h) { return core::repr(h.navigation()->trail()); }

TEST(CrumbNavigation, AppendsAndPopsTheSessionTrail) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    CrumbNavigation& nav = *h->navigation();

    nav.handle_vCrumbs("~Main*", nullptr, "APPEND");
    nav.handle_vCrumbs("~Main*", nullptr, "APPEND");  // already last: kept once
    nav.handle_vCrumbs("Settings", nullptr, "APPEND");
    nav.handle_vCrumbs("~Sub*", nullptr, "APPEND");
    nav.handle_vCrumbs("Leaf", nullptr, "APPEND");
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*', 'Leaf']");
    // The trail lives in the session's breadcrumb record.
    EXPECT_EQ(core::repr(h->session().get("vCrumbs")),
              "{'trails': {'@': ['~Main*', 'Settings', '~Sub*', 'Leaf']}, '_context': {}, '_depth_map': {}}");

    nav.handle_vCrumbs("~Sub*", nullptr, "POP_TO");
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*']");
    nav.handle_vCrumbs("Elsewhere", nullptr, "POP_TO");  // not in the trail: unchanged
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*']");
    nav.handle_vCrumbs("~Main*", nullptr, "POP_TO");
    EXPECT_EQ(trail_text(*h), "['~Main*']");

    // A place that was left goes with all after it; one not in the trail changes nothing.
    nav.handle_vCrumbs("Settings", nullptr, "APPEND");
    nav.handle_vCrumbs("~Sub*", nullptr, "APPEND");
    nav.cut_at("Elsewhere");
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*']");
    nav.cut_at("Settings");
    EXPECT_EQ(trail_text(*h), "['~Main*']");
    nav.cut_at("~Main*");
    EXPECT_EQ(trail_text(*h), "[]");

    EXPECT_THROW(nav.handle_vCrumbs("x", nullptr, "DROP"), core::ValueError);
    nav.reset();
    EXPECT_EQ(trail_text(*h), "[]");
}

TEST(CrumbNavigation, WorksOnThePageTrailOfTheRecordAndKeepsTheOthers) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    CrumbNavigation& nav = *h->navigation();
    // A page load resets its own trail in the record; other pages' trails stay.
    const core::Value record = h->session().get("vCrumbs");
    record.get("trails").set("@.UI.index.vVaF", core::Value::list());
    record.get("trails").set("@.UI.other.vVaF", core::Value::list({"~Menu*"}));
    nav.use_trail("@.UI.index.vVaF");
    nav.handle_vCrumbs("~Main*", nullptr, "APPEND");
    nav.handle_vCrumbs("Settings", nullptr, "APPEND");
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings']");
    EXPECT_TRUE(h->session().get("vCrumbs").same(record));
    EXPECT_EQ(core::repr(record.get("trails")),
              "{'@.UI.index.vVaF': ['~Main*', 'Settings'], '@.UI.other.vVaF': ['~Menu*']}");
    EXPECT_EQ(core::repr(record.get("_context")), "{'trail': '@.UI.index.vVaF'}");
    nav.handle_vCrumbs("~Main*", nullptr, "POP_TO");
    EXPECT_EQ(core::repr(record.get("trails").get("@.UI.index.vVaF")), "['~Main*']");

    // An older flat form keeps its trails and drops its other entries.
    h->session().set("vCrumbs", core::Value::dict({{"a", core::Value::list({"x"})}, {"_old", 1}}));
    nav.use_trail("a");
    nav.handle_vCrumbs("y", nullptr, "APPEND");
    EXPECT_EQ(core::repr(h->session().get("vCrumbs")),
              "{'trails': {'a': ['x', 'y']}, '_context': {'trail': 'a'}, '_depth_map': {}}");
    // Anything else that is no record is replaced by a new one.
    h->session().set("vCrumbs", core::Value::list({"stale"}));
    EXPECT_EQ(trail_text(*h), "[]");
    EXPECT_TRUE(h->session().get("vCrumbs").is_dict());
}

}  // namespace
}  // namespace halcor
