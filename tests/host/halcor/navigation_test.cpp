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
    EXPECT_TRUE(h->session().get("vCrumbs").is_list());

    nav.handle_vCrumbs("~Sub*", nullptr, "POP_TO");
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*']");
    nav.handle_vCrumbs("Elsewhere", nullptr, "POP_TO");  // not in the trail: unchanged
    EXPECT_EQ(trail_text(*h), "['~Main*', 'Settings', '~Sub*']");
    nav.handle_vCrumbs("~Main*", nullptr, "POP_TO");
    EXPECT_EQ(trail_text(*h), "['~Main*']");

    EXPECT_THROW(nav.handle_vCrumbs("x", nullptr, "DROP"), core::ValueError);
    nav.reset();
    EXPECT_EQ(trail_text(*h), "[]");
}

}  // namespace
}  // namespace halcor
