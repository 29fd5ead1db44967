#include <gtest/gtest.h>

#include "host/halcor/display.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

// session_ref() is the instance's own session, not a copy: what is written through it is what
// session() hands out, and the other way round, and the display's mode follows it.
TEST(HalcorSessionRef, IsTheSessionThatSessionHandsOut) {
    testing::TempApp app;
    const SharedApp shared(app.root());
    auto h = Halcor::for_bridge(shared);
    const Halcor& reader = *h;

    EXPECT_TRUE(reader.session_ref().same(h->session()));
    EXPECT_EQ(&reader.session_ref(), &h->session_ref());

    h->session_ref().set("written_through_ref", 1);
    EXPECT_EQ(h->session().get("written_through_ref"), core::Value(1));
    const core::Value kept = h->session();
    kept.set("written_through_handle", "x");
    EXPECT_EQ(reader.session_ref().get("written_through_handle"), core::Value("x"));

    // The display reads and writes its mode word in the same session.
    EXPECT_TRUE(h->display()->bridge_mode());
    h->display()->set_mode("Kivel");
    EXPECT_EQ(h->session_ref().get("vMode"), core::Value("Kivel"));
    EXPECT_FALSE(h->display()->bridge_mode());
    EXPECT_EQ(h->display()->mode(), "Kivel");
    h->session_ref().set("vMode", "vPalvar");
    EXPECT_TRUE(h->display()->bridge_mode());
}

}  // namespace
}  // namespace halcor
