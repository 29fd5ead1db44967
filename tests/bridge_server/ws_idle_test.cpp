// The WebSocket idle watch: a connection from which nothing arrives is pinged and then dropped;
// one that keeps talking stays.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

constexpr auto IDLE_LIMIT = std::chrono::milliseconds(400);

std::unique_ptr<ServerFixture> start_with_idle_limit() {
    return std::make_unique<ServerFixture>([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.websocket_idle_timeout = IDLE_LIMIT;
    });
}

TEST(WsIdleTest, AConnectionThatSendsNothingIsDroppedAfterTheIdleLimit) {
    auto fx = start_with_idle_limit();
    WsClient silent(fx->port);
    EXPECT_EQ(silent.read_json().get("event"), core::Value("connection_info"));
    // It reads nothing more, so it never answers the server's ping.
    ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    EXPECT_EQ(fx->snapshot().clients, 0u);
    // Dropped without a closing handshake.
    EXPECT_FALSE(silent.read().has_value());
}

TEST(WsIdleTest, AConnectionThatKeepsSendingStaysWellPastTheIdleLimit) {
    auto fx = start_with_idle_limit();
    WsClient talking(fx->port);
    EXPECT_EQ(talking.read_json().get("event"), core::Value("connection_info"));
    const auto until = std::chrono::steady_clock::now() + 3 * IDLE_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
        talking.send(R"({"event":"no_such_event","_requestId":"r"})");
        // Every message is answered (here with an error event), and the connection stays.
        EXPECT_EQ(talking.read_json().get("event"), core::Value("error"));
        std::this_thread::sleep_for(IDLE_LIMIT / 4);
    }
    EXPECT_FALSE(talking.closed());
    EXPECT_EQ(fx->snapshot().connections, 1u);
}

}  // namespace
}  // namespace palvar::testing
