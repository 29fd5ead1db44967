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

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/server_internal.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using host::Connection;
using host::ServerObject;
using host::Task;

std::string part_text(int seq, std::size_t size) {
    const std::string fill(size, static_cast<char>('a' + seq % 26));
    return core::to_json(core::Value::dict({{"event", "part"}, {"seq", seq}, {"fill", fill}}));
}

// Sends `count` numbered messages of about `size` bytes, letting the loop run after every few so
// that they leave in several batches.
Task<void> burst(ServerObject&, Connection& ws, core::Value data) {
    const auto count = static_cast<int>(data.get("count").as_int());
    const auto size = static_cast<std::size_t>(data.get("size").as_int());
    const auto loop = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        std::string text = part_text(i, size);
        co_await ws.send(std::move(text));
        if (i % 3 == 2) co_await boost::asio::post(loop, boost::asio::use_awaitable);
    }
    std::string done = R"({"event":"burst_done"})";
    co_await ws.send(std::move(done));
}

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

std::string burst_request(int count, int size) {
    return R"({"event":"burst","count":)" + std::to_string(count) + R"(,"size":)" + std::to_string(size) + "}";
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
        o.events["burst"] = burst;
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
        browser.send(burst_request(round.count, round.size));
        if (round.read_late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < round.count; ++i) {
            const core::Value part = browser.read_json();
            ASSERT_EQ(part.get("event"), core::Value("part"));
            ASSERT_EQ(part.get("seq"), core::Value(i));
            ASSERT_EQ(part.get("fill"), core::Value(std::string(round.size, static_cast<char>('a' + i % 26))));
        }
        ASSERT_EQ(browser.read_json().get("event"), core::Value("burst_done"));
        browser.send(R"({"event":"write_memory"})");
        const core::Value memory = browser.read_json();
        ASSERT_EQ(memory.get("event"), core::Value("write_memory"));
        EXPECT_EQ(memory.get("bytes"), core::Value(0));
    }
}

}  // namespace
}  // namespace palvar::testing
