// A connection's outgoing messages: sent at once while the socket takes them, and by the writer
// when it does not (a browser that reads slowly). Either way every message arrives whole and in
// the order it was queued, and a browser that leaves with messages still waiting ends cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge_server/numbered_parts.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

std::unique_ptr<ServerFixture> start_flooding_server() {
    return std::make_unique<ServerFixture>([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.threads = 2;
        o.max_write_queue_bytes = 256 * 1024 * 1024;
        o.events = host::default_event_map();
        o.events["flood"] = send_numbered_parts;
    });
}

std::string flood_request(int count, std::size_t size) { return parts_request("flood", count, size); }

TEST(WsWrites, MessagesToABrowserThatReadsLateArriveWholeAndInOrder) {
    auto fx = start_flooding_server();
    // Several connections, so that both loops write; each reads only after the server has filled
    // what the socket takes, so that most writes are left to the writer.
    constexpr int kBrowsers = 3;
    constexpr int kCount = 300;
    constexpr int kSize = 64 * 1024;
    std::vector<std::unique_ptr<WsClient>> browsers;
    for (int i = 0; i < kBrowsers; ++i) {
        browsers.push_back(std::make_unique<WsClient>(fx->port));
        ASSERT_EQ(browsers.back()->read_json().get("event"), core::Value("connection_info"));
    }
    for (auto& browser : browsers) browser->send(flood_request(kCount, kSize));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& browser : browsers) ASSERT_NO_FATAL_FAILURE(read_numbered_parts(*browser, kCount, kSize));
}

TEST(WsWrites, SmallMessagesInQuickSuccessionArriveInOrder) {
    auto fx = start_flooding_server();
    WsClient browser(fx->port);
    ASSERT_EQ(browser.read_json().get("event"), core::Value("connection_info"));
    // Requests sent back to back: their answers leave in batches and at once, in the order queued.
    for (int round = 0; round < 20; ++round) browser.send(flood_request(7, 10 + round));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(read_numbered_parts(browser, 7, 10 + round));
    }
}

TEST(WsWrites, ABrowserThatLeavesWithMessagesStillWaitingEndsCleanly) {
    auto fx = start_flooding_server();
    {
        WsClient dropped(fx->port);
        WsClient closing(fx->port);
        ASSERT_EQ(dropped.read_json().get("event"), core::Value("connection_info"));
        ASSERT_EQ(closing.read_json().get("event"), core::Value("connection_info"));
        dropped.send(flood_request(200, 64 * 1024));
        closing.send(flood_request(100, 64 * 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // One goes without a word, the other with a closing handshake (which reads past what
        // is still on its way to the server's close frame).
        dropped.drop();
        closing.close();
    }
    ASSERT_TRUE(wait_until([&] { return fx->snapshot().connections == 0; }));
    EXPECT_EQ(fx->snapshot().clients, 0u);
    // The server goes on serving.
    WsClient next(fx->port);
    ASSERT_EQ(next.read_json().get("event"), core::Value("connection_info"));
    next.send(flood_request(3, 100));
    read_numbered_parts(next, 3, 100);
}

}  // namespace
}  // namespace palvar::testing
