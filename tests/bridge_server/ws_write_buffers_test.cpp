// A connection gives back the memory of its outgoing messages once its writer has sent them all
// (a page waiting for its user keeps no write buffer), and the messages that follow still arrive
// whole and in order, whether the socket took them at once or the writer had to wait for it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_server/numbered_parts.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/server_internal.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using host::Connection;
using host::ServerObject;
using host::Task;

// Built outside the coroutine (GCC 12 miscompiles brace-initialised literals inside one).
std::string memory_answer(std::size_t bytes) {
    return core::to_json(core::Value::dict({{"event", "write_memory"}, {"bytes", static_cast<std::int64_t>(bytes)}}));
}

// Answers with the write memory the connection holds once its writer is done with what came
// before (it may still be finishing when this request arrives).
Task<void> write_memory(ServerObject&, Connection& ws, core::Value) {
    auto& connection = dynamic_cast<host::server_detail::WsConnection&>(ws);
    const auto loop = co_await boost::asio::this_coro::executor;
    for (int turn = 0; turn < 1000 && connection.writing(); ++turn)
        co_await boost::asio::post(loop, boost::asio::use_awaitable);
    std::string answer = memory_answer(connection.write_buffer_bytes());
    co_await ws.send(std::move(answer));
}

struct Round {
    const char* name;
    int count;
    int size;
    bool read_late;  // the browser reads only after the socket has filled: the writer waits for it
};

TEST(WsWriteBuffers, AQuietConnectionHoldsNoWriteBufferAndLaterMessagesArriveWholeAndInOrder) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.threads = 2;
        o.max_write_queue_bytes = 256 * 1024 * 1024;
        o.events = host::default_event_map();
        o.events["burst"] = send_numbered_parts;
        o.events["write_memory"] = write_memory;
    });
    WsClient browser(fx.port);
    ASSERT_EQ(browser.read_json().get("event"), core::Value("connection_info"));
    const Round rounds[] = {
        {"one small message", 1, 100, false},
        {"a few messages of a page", 7, 600, false},
        {"messages past the socket's room, read late", 60, 64 * 1024, true},
        {"one large message", 1, 300 * 1024, false},
        {"small messages after large ones", 5, 40, false},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        const int queued = numbered_parts_queued;
        browser.send(parts_request("burst", round.count, round.size));
        if (round.read_late) {
            ASSERT_TRUE(wait_until([&] { return numbered_parts_queued > queued; }));
        }
        ASSERT_NO_FATAL_FAILURE(read_numbered_parts(browser, round.count, round.size));
        browser.send(R"({"event":"write_memory"})");
        const core::Value memory = browser.read_json();
        ASSERT_EQ(memory.get("event"), core::Value("write_memory"));
        EXPECT_EQ(memory.get("bytes"), core::Value(0));
    }
}

}  // namespace
}  // namespace palvar::testing
