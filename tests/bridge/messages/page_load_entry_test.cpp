// The page load's way in: the server's handler hands on the streamer's own task (load_page), a
// free turn is taken without waiting, special events go out beside a streamed chunk, and a chunk's
// function results are its own advance's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/messages/connection_turn.hpp"
#include "bridge/messages/page_hub_test.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/json.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::page_stream {
namespace {

namespace asio = boost::asio;
using core::Value;

constexpr const char* kMain = R"yaml(
One:
  Title: {vH2: One}
  Text: {vText: A page in one chunk.}
Called:
  Run: {vFunc: "&now()"}
  Text: {vText: After the call.}
Gated:
  A: {vText: Before}
  G!: [{vFunc: "&now()"}]
  B: {vText: After}
Bounce:
  Text: {vText: Back again}
)yaml";

class PageLoadEntryTest : public testing::PageHubTest {
  protected:
    PageLoadEntryTest() { serve("Entry", {{"UI/ui.main.yaml", kMain}}); }

    // The messages of one page load started as the server's handler starts it.
    std::vector<std::string> load_as_server(const std::string& request) {
        ws.sent.clear();
        asio::co_spawn(io, streamer().load_page(ws, core::from_json(request)), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        io.restart();
        io.run();
        return ws.sent;
    }
};

TEST_F(PageLoadEntryTest, TheServersLoadSendsWhatTheHandlerSends) {
    const std::vector<std::string> requests = {
        R"({"vVaFile":"ui.main","vBlock":"One","_requestId":"r1"})",
        R"({"vVaFile":"ui.main","vBlock":"Called","_requestId":"r2"})",
        R"({"vVaFile":"ui.main","vBlock":"Gated","_requestId":"r3"})",
        R"({"vVaFile":"ui.main","vBlock":"Missing","_requestId":"r4"})",
        R"({"vVaFile":"ui.absent","_requestId":"r5"})",
        R"({"vBlock":"One","_requestId":"r6"})",
    };
    for (const std::string& request : requests) {
        const std::vector<std::string> handled = load(request);
        const std::vector<std::string> served = load_as_server(request);
        EXPECT_FALSE(served.empty()) << request;
        EXPECT_EQ(served, handled) << request;
    }
}

TEST_F(PageLoadEntryTest, AChunksFunctionResultsAreItsOwnAndLeaveTheInstanceEmpty) {
    // A result left by something else before the load never reaches the page.
    h()._vfunc_results = core::from_json(R"([{"result":"stale"}])");
    const std::vector<std::string> sent = load_as_server(R"({"vVaFile":"ui.main","vBlock":"Gated","_requestId":"g"})");
    ASSERT_EQ(sent.size(), 4u);
    const Value signal = core::from_json(sent[1]);
    EXPECT_EQ(signal.get("event"), Value("vfunc_exec"));
    EXPECT_NE(signal.get("result"), Value("stale"));
    // The chunk after the gate calls nothing: no signal, and the instance keeps no results.
    EXPECT_NE(sent[2].find(R"("chunk_num":2)"), std::string::npos);
    EXPECT_EQ(core::to_json(h()._vfunc_results), "[]");
    // The function call the page offers is registered for the browser.
    EXPECT_TRUE(h().session().get("_vfunc_registry").contains("&now()"));
}

TEST_F(PageLoadEntryTest, SpecialEventsGoOutBeforeTheirStreamedChunk) {
    struct Case {
        const char* name;
        bool sync;          // the streamer's own operation (special_events)
        bool legacy;        // the coroutine operation (extract_and_send_special_events)
        const char* first;  // the first message sent
    };
    const std::vector<Case> cases = {
        {"none", false, false, "render_chunk"},
        {"messages", true, false, "beside"},
        {"messages before the coroutine", true, true, "beside"},
        {"coroutine alone", false, true, "legacy"},
    };
    for (const Case& c : cases) {
        host::MessageOperations& ops = streamer().utils;
        ops.special_events = nullptr;
        ops.extract_and_send_special_events = nullptr;
        if (c.sync) {
            ops.special_events = [](const Value& chunk, const Value&) {
                return std::vector<std::string>{R"({"event":"beside","keys":)" +
                                                std::to_string(chunk.as_dict().size()) + "}"};
            };
        }
        if (c.legacy) {
            ops.extract_and_send_special_events = [](host::Connection& on, const Value&, const Value&) {
                return on.send(R"({"event":"legacy"})");
            };
        }
        const std::vector<std::string> sent = load_as_server(R"({"vVaFile":"ui.main","vBlock":"One","_requestId":1})");
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(core::from_json(sent.front()).get("event"), Value(c.first)) << c.name;
        const std::size_t besides = c.sync || c.legacy ? 1 : 0;
        ASSERT_EQ(sent.size(), 2 + besides) << c.name;
        EXPECT_NE(sent[besides].find(R"("event":"render_chunk")"), std::string::npos) << c.name;
        if (c.sync) {
            EXPECT_EQ(sent.front(), R"({"event":"beside","keys":2})") << c.name;
        }
    }
}

TEST_F(PageLoadEntryTest, EachLoadRunsInTheCrumbTrailOfItsOwnPage) {
    // The walker keeps the trail of the page it ran last: a page loaded again, another page, and
    // the same page after a step changed the session's page names each run in their own trail.
    struct Case {
        const char* block;
        const char* written_block;  // written into the session before the load (a step's doing)
        const char* trail;
    };
    const std::vector<Case> cases = {
        {"One", nullptr, "@.UI.ui.main.One"},       {"One", nullptr, "@.UI.ui.main.One"},
        {"Called", nullptr, "@.UI.ui.main.Called"}, {"One", "Called", "@.UI.ui.main.One"},
        {"One", "Other", "@.UI.ui.main.One"},
    };
    for (const Case& c : cases) {
        if (c.written_block != nullptr) h().session().set("vBlock", c.written_block);
        load_as_server(std::string(R"({"vVaFile":"ui.main","vBlock":")") + c.block + R"(","_requestId":1})");
        const Value context = h().session().get("vCrumbs").get("_context");
        EXPECT_EQ(context.get("trail"), Value(c.trail)) << c.block;
    }
}

TEST(MessageUtilsSpecialEvents, TheHostHasNoneAndOffersThemAsMessages) {
    core::NullLogger logger;
    host::MessageUtils utils(logger, nullptr);
    EXPECT_TRUE(utils.special_events(core::from_json(R"({"A":{"vText":"x"}})"), Value::dict()).empty());
    const host::MessageOperations ops = utils.operations();
    ASSERT_TRUE(ops.special_events);
    EXPECT_TRUE(ops.special_events(Value::dict(), Value::dict()).empty());
}

// ---------------------------------------------------------------------------------------------
// ConnectionTurn::try_take

palvar::host::Task<void> hold_turn(ConnectionTurn& turn, std::vector<int>& order, int id, int pauses) {
    if (!turn.try_take()) co_await turn.take();
    ConnectionTurn::Held held(turn);
    order.push_back(id);
    for (int i = 0; i < pauses; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back(-id);
}

TEST(ConnectionTurnTryTake, TakesOnlyAFreeTurnAndNeverPassesAWaiter) {
    ConnectionTurn turn;
    EXPECT_TRUE(turn.try_take());
    EXPECT_TRUE(turn.busy());
    EXPECT_FALSE(turn.try_take());
    turn.give();
    EXPECT_FALSE(turn.busy());
    EXPECT_TRUE(turn.try_take());
    turn.give();

    // Handlers that take a free turn at once and those that wait keep their arrival order; while
    // one waits, a later try_take finds the turn taken.
    asio::io_context io;
    std::vector<int> order;
    for (int id = 1; id <= 3; ++id) asio::co_spawn(io, hold_turn(turn, order, id, 2), asio::detached);
    io.poll_one();
    EXPECT_FALSE(turn.try_take());
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_FALSE(turn.busy());
}

}  // namespace
}  // namespace palvar::page_stream
