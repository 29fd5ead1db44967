// A page load reads the page file and the session without copying what it only reads; these
// tests show that what it hands on unchanged is never changed by the load: the cached page file
// stays as written, a page's replies are the same on every load, and the connection's own login
// state is kept as it is (not replaced by a copy of itself).

#include <gtest/gtest.h>

#include "bridge/messages/page_hub_test.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"

namespace palvar::page_stream {
namespace {

using core::Value;

constexpr const char* kPage = R"yaml(
Show:
  Title: {vH2: Shown}
  Text: {vText: "Plain {{ vHat.Title }}"}
  Items: {vUL: [one, two]}
  Mixed: {vTexts: [a, b], vH1: Head}
  Ask!: {vDialog: {title: About, fields: [name]}}
Plain:
  Title: {vH2: Plain}
  List: {vOL: [x, y]}
)yaml";

class PageStreamSharingTest : public testing::PageHubTest {
  protected:
    PageStreamSharingTest() { serve("Sharing", {{"UI/ui.main.yaml", kPage}}); }
};

TEST_F(PageStreamSharingTest, LoadsLeaveTheCachedPageFileAsWrittenAndAnswerAlike) {
    const std::string written = core::to_json(h().loader().handle("@.UI.ui.main"));
    for (const char* block : {"Plain", "Show"}) {
        const std::string request = std::string(R"({"vVaFile":"ui.main","vBlock":")") + block + R"(","_requestId":1})";
        const auto first = load(request);
        const auto second = load(request);
        ASSERT_FALSE(first.empty()) << block;
        EXPECT_NE(first.front().find(R"("event":"render_chunk")"), std::string::npos) << first.front();
        if (std::string(block) == "Plain") {
            EXPECT_EQ(first, second);
        } else {
            // A dialog gets a new id on every load; everything else is answered alike (a display
            // step has no result: its reference reads None).
            ASSERT_EQ(first.size(), second.size());
            EXPECT_NE(first.front().find(R"("content":"Plain None")"), std::string::npos) << first.front();
        }
        EXPECT_EQ(core::to_json(h().loader().handle("@.UI.ui.main")), written) << block;
    }
}

TEST_F(PageStreamSharingTest, TheConnectionsOwnLoginStateIsKeptAsItIs) {
    const Value auth = Value::dict({{"authenticated", true}, {"username", "ada"}, {"roles", Value::list({"user"})}});
    h().session().set("vAuth", auth);
    const Value own_id = h().session().get("vS_id");
    ASSERT_TRUE(own_id.is_str());
    load(R"({"vVaFile":"ui.main","vBlock":"Plain","_sessionId":)" + core::to_json(own_id) + "}");
    // Equal to what the HTTP session holds: the very same state stays (no copy replaces it).
    EXPECT_TRUE(h().session().get("vAuth").same(auth));

    // An HTTP session that differs is written.
    streamer().utils.load_http_session = [](const Value&) -> host::Task<Value> {
        co_return Value::dict({{"vAuth", Value::dict({{"authenticated", false}})}, {"vS_id", "other"}});
    };
    load(R"({"vVaFile":"ui.main","vBlock":"Plain","_sessionId":"x"})");
    EXPECT_EQ(core::to_json(h().session().get("vAuth")), R"({"authenticated":false})");
    EXPECT_EQ(h().session().get("vS_id"), Value("other"));
}

}  // namespace
}  // namespace palvar::page_stream
