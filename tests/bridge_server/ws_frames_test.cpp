// The frames of a connection's outgoing messages, read off the wire: each message leaves as one
// final text frame with the length its size needs, however large it is.

#include <gtest/gtest.h>

#include <string>

#include "bridge_server/numbered_parts.hpp"
#include "bridge_server/raw_websocket.hpp"
#include "bridge_server/server_fixture.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

TEST(WsFrames, EveryMessageLeavesAsOneFinalTextFrameWhateverItsSize) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.events = host::default_event_map();
        o.events["parts"] = send_numbered_parts;
    });
    RawWebSocket browser(fx.port);
    const auto greeting = browser.read_frame();
    ASSERT_TRUE(greeting.fin);
    EXPECT_EQ(core::from_json(greeting.payload).get("event"), core::Value("connection_info"));

    // Sizes on either side of each length form (7 bits, 16 bits, 64 bits) and of 4 kB pieces.
    for (const std::size_t size : {10UL, 200UL, 5000UL, 70000UL, 300000UL}) {
        SCOPED_TRACE("size " + std::to_string(size));
        browser.send_text(parts_request("parts", 1, size));
        const auto part = browser.read_frame();
        ASSERT_TRUE(part.fin);
        EXPECT_EQ(part.opcode, 1);
        // Compared whole, without printing a large payload on a mismatch.
        const std::string expected = numbered_part(0, size);
        EXPECT_EQ(part.payload.size(), expected.size());
        EXPECT_TRUE(part.payload == expected);
        const auto done = browser.read_frame();
        ASSERT_TRUE(done.fin);
        EXPECT_EQ(done.payload, R"({"event":"parts_done"})");
    }
}

}  // namespace
}  // namespace palvar::testing
