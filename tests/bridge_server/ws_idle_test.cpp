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

std::unique_ptr<ServerFixture> start_with_idle_limit(std::chrono::milliseconds limit = IDLE_LIMIT) {
    return std::make_unique<ServerFixture>([limit](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.websocket_idle_timeout = limit;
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
    // A limit far above the pauses between the messages: only a stall of the test itself as long
    // as the limit would let the talking connection go quiet.
    constexpr auto limit = std::chrono::seconds(2);
    auto fx = start_with_idle_limit(limit);
    WsClient talking(fx->port);
    EXPECT_EQ(talking.read_json().get("event"), core::Value("connection_info"));
    // It talks until two silent connections, the second opened once the first has gone, have been
    // dropped: the server's idle watch has then passed its limit twice over.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int silent_one = 0; silent_one < 2; ++silent_one) {
        WsClient silent(fx->port);
        EXPECT_EQ(silent.read_json().get("event"), core::Value("connection_info"));
        while (fx->snapshot().connections > 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a silent connection was never dropped";
            talking.send(R"({"event":"no_such_event","_requestId":"r"})");
            // Every message is answered (here with an error event), and the connection stays.
            ASSERT_EQ(talking.read_json().get("event"), core::Value("error"));
            std::this_thread::sleep_for(limit / 20);
        }
    }
    EXPECT_FALSE(talking.closed());
    EXPECT_EQ(fx->snapshot().connections, 1u);
}

}  // namespace
}  // namespace palvar::testing
