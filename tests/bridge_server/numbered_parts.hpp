// Numbered messages for the write-path tests: a test handler sends them, the browser checks them.
// Each carries its place and a fill of its own letter, so a message lost, cut short or out of
// order shows at once.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/server/server_object.hpp"

namespace palvar::testing {

inline std::string numbered_part(int seq, std::size_t size) {
    const std::string fill(size, static_cast<char>('a' + seq % 26));
    return core::to_json(core::Value::dict({{"event", "part"}, {"seq", seq}, {"fill", fill}}));
}

// How many times send_numbered_parts has queued all its messages. Sending queues a message and
// goes on, so a test whose browser reads late waits for this count: by then the server has
// filled what the socket takes, and the rest waits for the writer.
inline std::atomic<int> numbered_parts_queued{0};

// The handler of {"count": n, "size": bytes}: sends n numbered parts, letting the loop run after
// every fourth so that they leave in several batches, then {"event": "parts_done"}.
inline host::Task<void> send_numbered_parts(host::ServerObject&, host::Connection& ws, core::Value data) {
    const auto count = static_cast<int>(data.get("count").as_int());
    const auto size = static_cast<std::size_t>(data.get("size").as_int());
    const auto loop = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        std::string text = numbered_part(i, size);
        co_await ws.send(std::move(text));
        if (i % 4 == 3) co_await boost::asio::post(loop, boost::asio::use_awaitable);
    }
    std::string done = R"({"event":"parts_done"})";
    co_await ws.send(std::move(done));
    ++numbered_parts_queued;
}

inline std::string parts_request(const std::string& event, int count, std::size_t size) {
    return R"({"event":")" + event + R"(","count":)" + std::to_string(count) + R"(,"size":)" + std::to_string(size) +
           "}";
}

// Reads `count` numbered parts of `size` bytes and the closing "parts_done", checking each one.
inline void read_numbered_parts(WsClient& browser, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
        const core::Value part = browser.read_json();
        ASSERT_EQ(part.get("event"), core::Value("part"));
        ASSERT_EQ(part.get("seq"), core::Value(i));
        ASSERT_EQ(part.get("fill"), core::Value(std::string(size, static_cast<char>('a' + i % 26))));
    }
    ASSERT_EQ(browser.read_json().get("event"), core::Value("parts_done"));
}

}  // namespace palvar::testing
