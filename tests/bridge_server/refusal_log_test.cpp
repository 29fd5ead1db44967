// Refusals that a flood repeats (connections over a limit, refused messages) are logged once per
// interval with the number left out, not once each: the rule on a replaced clock, then floods of
// refused connections and messages against the real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge_server/raw_socket.hpp"
#include "bridge_server/repeated_warning.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using namespace std::chrono_literals;
using host::RepeatedWarning;

// The first refusal is admitted at once; after that, a line is admitted only when the interval has
// passed since the last admitted line, and it reports how many were left out since then. Traced:
// five at 1 to 5 s are left out, so the one at 10 s reports 5. The one at 19 s is refused because
// it is within 10 s of the 10 s line. The one at 49 s reports that single one, and the one at 79 s
// reports 0.
TEST(RepeatedWarningTest, LogsTheFirstThenOncePerIntervalWithTheNumberLeftOut) {
    RepeatedWarning::Clock::time_point now{};
    RepeatedWarning warning(10s, [&] { return now; });
    // Starting at 99 shows that admit writes 0 rather than leaving the value as it was.
    std::size_t left_out = 99;
    ASSERT_TRUE(warning.admit(left_out));
    EXPECT_EQ(left_out, 0u);
    for (int i = 0; i < 5; ++i) {
        now += 1s;
        EXPECT_FALSE(warning.admit(left_out));
    }
    now += 5s;  // 10 s after the first line
    ASSERT_TRUE(warning.admit(left_out));
    EXPECT_EQ(left_out, 5u);
    now += 9s;
    EXPECT_FALSE(warning.admit(left_out));
    now += 30s;
    ASSERT_TRUE(warning.admit(left_out));
    EXPECT_EQ(left_out, 1u);
    now += 30s;
    ASSERT_TRUE(warning.admit(left_out));
    EXPECT_EQ(left_out, 0u);
}

// Counts the warning lines that contain `text` anywhere, so one call covers every wording that
// names it.
std::size_t lines_with(ServerFixture& fx, const std::string& text) {
    const auto lines = fx.logger.texts(core::LogLevel::Warning);
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

void wait_for_closed(std::vector<std::unique_ptr<RawSocket>>& sockets, int expected) {
    ASSERT_TRUE(wait_until([&] {
        int closed = 0;
        // A socket counts as closed only once the server's end has closed it; whatever the server
        // answered first is drained by closed_by_server.
        for (auto& s : sockets) closed += s->closed_by_server() ? 1 : 0;
        return closed >= expected;
    }));
}

TEST(RefusalLogTest, AFloodOfRefusedConnectionsWritesOneLinePerInterval) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        // With a limit of 2, the 60 connections from one address leave 58 refused. The long
        // request timeout keeps the two admitted ones open, and the hour-long interval puts every
        // refusal in one interval, so one line.
        o.max_connections_per_address = 2;
        o.request_timeout = 60s;
        o.refusal_log_interval = std::chrono::hours(1);
    });
    std::vector<std::unique_ptr<RawSocket>> flood;
    for (int i = 0; i < 60; ++i) flood.push_back(std::make_unique<RawSocket>(fx.port, "127.0.0.9"));
    wait_for_closed(flood, 58);
    EXPECT_EQ(lines_with(fx, "refused"), 1u);
    EXPECT_THAT(
        fx.logger.texts(core::LogLevel::Warning),
        ::testing::Contains("[Palvar] [WARN] Connection from 127.0.0.9 refused: 2 connections from it are open"));
    // Each refusal is still counted.
    const std::string metrics = fx.registry.generate_latest();
    const auto at = metrics.find("too_many_connections_from_address");
    ASSERT_NE(at, std::string::npos) << metrics;
    // The counter's exposition line, up to its newline, must end in the full 58 even though only
    // one line was logged.
    const std::string line = metrics.substr(at, metrics.find('\n', at) - at);
    EXPECT_THAT(line, ::testing::EndsWith(" 58.0")) << line;
}

TEST(RefusalLogTest, AFloodOfRefusedMessagesWritesOneLinePerInterval) {
    ServerFixture fx([](host::BridgeServerOptions& o) { o.refusal_log_interval = std::chrono::hours(1); });
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    client.read_json();  // connection_info
    for (int i = 0; i < 30; ++i) {
        client.send(R"({"event":"no_such_event"})");
        // Each reply is read before the next send, so all 30 have been handled before the lines
        // are counted.
        EXPECT_EQ(client.read_json().get("event"), core::Value("error"));
    }
    EXPECT_EQ(lines_with(fx, "no_such_event"), 1u);
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [WARN] Unknown event: no_such_event"));
}

}  // namespace
}  // namespace palvar::testing
