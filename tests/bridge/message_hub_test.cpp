// MessageHub: the reply envelope, the input-answer route and the per-connection dictionaries.

#include "bridge/message_hub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"

namespace palvar::message_hub {
namespace {

// Runs the hub's _handle_input_response coroutine on a fresh io_context and returns its answer.
// io.run() returns only once the detached coroutine has finished, so answer holds its result by
// then; it stays false only if the coroutine never assigned it.
bool route(MessageHub& hub, core::Value data) {
    boost::asio::io_context io;
    bool answer = false;
    boost::asio::co_spawn(
        io, [&]() -> host::Task<void> { answer = co_await hub._handle_input_response(data); }, boost::asio::detached);
    io.run();
    return answer;
}

// Every test gets a hub over an instance bridged from a temporary app holding only a name. The
// members are destroyed in reverse order, so the hub goes before the instance it was given a
// pointer to, and the instance before the SharedApp it was built from.
class MessageHubTest : public ::testing::Test {
  protected:
    MessageHubTest() {
        app.write("app.yaml", "name: Hub test\n");
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = halcor::Halcor::for_bridge(*shared, &logger);
        hub = std::make_unique<MessageHub>(logger, nullptr, instance.get(), nullptr);
    }
    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::Halcor> instance;
    std::unique_ptr<MessageHub> hub;
};

// The id is appended after the caller's fields whenever the request has the key "_requestId", even
// with a null value. "requestId" without the underscore is not the id and adds nothing.
TEST_F(MessageHubTest, TheEnvelopeKeepsCallOrderAndAppendsTheRequestIdWhenTheRequestHasOne) {
    struct Case {
        std::string request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"_requestId":7})", R"({"success":true,"message":"Saved.","_requestId":7})"},
        {R"({})", R"({"success":true,"message":"Saved."})"},
        {R"({"_requestId":null})", R"({"success":true,"message":"Saved.","_requestId":null})"},
        {R"({"requestId":"x"})", R"({"success":true,"message":"Saved."})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hub->_build_response(core::from_json(c.request), {{"success", true}, {"message", "Saved."}}),
                  c.expected)
            << c.request;
    }
    // A nested mapping is written inside the envelope in its own key order, and the id still comes
    // last.
    EXPECT_EQ(hub->_build_response(
                  core::from_json(R"({"_requestId":3})"),
                  {{"success", false}, {"message", "No."}, {"errors", core::Value::dict({{"name", "required"}})}}),
              R"({"success":false,"message":"No.","errors":{"name":"required"},"_requestId":3})");
}

TEST_F(MessageHubTest, ACallersRequestIdFieldKeepsItsPlaceAndTakesTheRequestsValue) {
    // With id 9 in the request, the caller's "_requestId" keeps position 0 but takes the value 9.
    // When the request carries no id, the caller's 1 stays as it is.
    EXPECT_EQ(
        hub->_build_response(core::from_json(R"({"_requestId":9})"), {{"_requestId", 1}, {"result", "completed"}}),
        R"({"_requestId":9,"result":"completed"})");
    EXPECT_EQ(hub->_build_response(core::from_json(R"({})"), {{"_requestId", 1}, {"result", "completed"}}),
              R"({"_requestId":1,"result":"completed"})");
    // The ordered-dict form builds the same reply and leaves the caller's fields alone.
    const core::Value fields = core::Value::dict({{"result", "aborted"}, {"reason", "shutdown"}});
    EXPECT_EQ(hub->_build_response(core::from_json(R"({"_requestId":"a"})"), fields),
              R"({"result":"aborted","reason":"shutdown","_requestId":"a"})");
    // Building the reply does not add the id to the dict the caller passed.
    EXPECT_FALSE(fields.contains("_requestId"));
}

// The slot is registered under "r1" in a table placed on the instance, so routing hands the value
// to that slot. wait_for(0) returns at once because the value is already there. The debug line
// names only the id.
TEST_F(MessageHubTest, AnInputAnswerReachesTheWaitingSlotAndItsValueIsNeverLogged) {
    auto table = std::make_shared<halcor::PendingInputTable>();
    auto slot = std::make_shared<halcor::PendingInputSlot>();
    table->add("r1", slot);
    instance->_palvar_pending_inputs = table;
    EXPECT_TRUE(route(*hub, core::from_json(R"({"event":"input_response","requestId":"r1","value":"s3cret"})")));
    EXPECT_EQ(slot->wait_for(std::chrono::milliseconds(0)), std::optional<std::string>("s3cret"));
    EXPECT_THAT(logger.texts(core::LogLevel::Debug),
                ::testing::ElementsAre("[MessageHub] [OK] Routed input response: r1"));
    for (const auto& text : logger.texts()) EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
}

// A missing, null, 0 or empty requestId still counts as handled (true) but reaches no slot. A hub
// built without an instance also answers true. Neither case writes any log line.
TEST_F(MessageHubTest, AnInputAnswerWithoutATruthyRequestIdGoesNowhereAndLogsNothing) {
    for (const std::string request :
         {R"({"value":"x"})", R"({"requestId":null})", R"({"requestId":0})", R"({"requestId":""})"}) {
        EXPECT_TRUE(route(*hub, core::from_json(request))) << request;
    }
    MessageHub without_instance(logger, nullptr, nullptr, nullptr);
    EXPECT_TRUE(route(without_instance, core::from_json(R"({"requestId":"r2","value":"x"})")));
    EXPECT_TRUE(logger.texts().empty());
}

// Each of the seven operations the hub keeps must be set; an empty one tests false here.
TEST_F(MessageHubTest, TheOperationsMapHoldsAllSevenOperations) {
    const auto& ops = hub->_operations;
    EXPECT_TRUE(ops.load_http_session && ops.resolve_data_variables && ops.resolve_vpath_references &&
                ops.expand_chunk_shorthands && ops.inject_buffered_events_in_order && ops.unwrap_vdisplay_directives &&
                ops.extract_and_send_special_events);
}

}  // namespace
}  // namespace palvar::message_hub
