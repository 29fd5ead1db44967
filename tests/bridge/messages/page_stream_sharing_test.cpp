// A page load reads the page file and the session without copying what it only reads; these
// tests show that what it hands on unchanged is never changed by the load: the cached page file
// stays as written, a page's replies are the same on every load, and the connection's own login
// state is kept as it is (not replaced by a copy of itself).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/message_hub.hpp"
#include "bridge/messages/page_stream.hpp"
#include "bridge/recording_connection.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::page_stream {
namespace {

namespace asio = boost::asio;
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

class PageStreamSharingTest : public ::testing::Test {
  protected:
    PageStreamSharingTest() {
        app.write("app.yaml", "name: Sharing\n");
        app.write("UI/ui.main.yaml", kPage);
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        hub =
            std::make_unique<message_hub::MessageHub>(logger, nullptr, instance->halcor.get(), instance->walker.get());
    }
    WalkerEvents& streamer() { return *hub->_walker_events; }
    halcor::Halcor& h() { return *instance->halcor; }

    // The messages of one page load.
    std::vector<std::string> load(const std::string& request) {
        ws.sent.clear();
        asio::co_spawn(io, streamer().handle_walker_execution(ws, core::from_json(request)),
                       [](std::exception_ptr error, bool) {
                           if (error) std::rethrow_exception(error);
                       });
        io.restart();
        io.run();
        return ws.sent;
    }

    halcor::testing::TempApp app;
    core::NullLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    palvar::testing::RecordingConnection ws{"127.0.0.1:5000"};
    asio::io_context io;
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
