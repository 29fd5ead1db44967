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
        o.max_owner_write_bytes = 1024 * 1024 * 1024;  // the browsers are one guest address's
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
    const int queued = numbered_parts_queued;
    for (auto& browser : browsers) browser->send(flood_request(kCount, kSize));
    ASSERT_TRUE(wait_until([&] { return numbered_parts_queued >= queued + kBrowsers; }));
    for (auto& browser : browsers) ASSERT_NO_FATAL_FAILURE(read_numbered_parts(*browser, kCount, kSize));
}

// Like send_numbered_parts, each part and the closing "parts_done" carrying the request's "tag",
// letting the loop run after every "every" parts: the handlers of requests sent back to back run as
// tasks of their own on the connection's loop, so where one lets the loop run, a later one's parts
// may come between its parts.
std::string tagged_part(std::int64_t tag, int seq, std::size_t size) {
    const std::string fill(size, static_cast<char>('a' + seq % 26));
    return core::to_json(core::Value::dict({{"event", "part"}, {"tag", tag}, {"seq", seq}, {"fill", fill}}));
}

host::Task<void> send_tagged_parts(host::ServerObject&, host::Connection& ws, core::Value data) {
    const auto tag = data.get("tag").as_int();
    const auto count = static_cast<int>(data.get("count").as_int());
    const auto size = static_cast<std::size_t>(data.get("size").as_int());
    const auto every = data.get("every").as_int();
    const auto loop = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        std::string part = tagged_part(tag, i, size);
        co_await ws.send(std::move(part));
        if ((i + 1) % every == 0) co_await boost::asio::post(loop, boost::asio::use_awaitable);
    }
    std::string done = R"({"event":"parts_done","tag":)" + std::to_string(tag) + "}";
    co_await ws.send(std::move(done));
}

TEST(WsWrites, SmallMessagesInQuickSuccessionArriveInOrder) {
    constexpr int kRequests = 20;
    constexpr int kCount = 7;
    auto fx = std::make_unique<ServerFixture>([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.threads = 2;
        o.events = host::default_event_map();
        o.events["flood_tagged"] = send_tagged_parts;
        // All of them at once may be in progress: none is refused.
        o.max_requests_in_progress = kRequests;
    });
    WsClient browser(fx->port);
    ASSERT_EQ(browser.read_json().get("event"), core::Value("connection_info"));
    // Requests sent back to back: each one's answers leave in batches and at once, whole and in the
    // order its handler queued them. Answers of different requests are not ordered among
    // themselves (a browser tells them apart by their ids): they may interleave, and do where a
    // handler lets the loop run after every part.
    auto size_of = [](std::int64_t tag) { return static_cast<std::size_t>(10 + tag); };
    for (int tag = 0; tag < kRequests; ++tag) {
        browser.send(R"({"event":"flood_tagged","tag":)" + std::to_string(tag) + R"(,"count":)" +
                     std::to_string(kCount) + R"(,"size":)" + std::to_string(size_of(tag)) + R"(,"every":)" +
                     (tag % 2 == 0 ? "4" : "1") + "}");
    }
    std::vector<int> next(kRequests, 0);  // the next part of each request; kCount + 1 once done
    for (int read = 0; read < kRequests * (kCount + 1); ++read) {
        const core::Value message = browser.read_json();
        ASSERT_TRUE(message.get("tag").is_int()) << core::to_json(message);
        const std::int64_t tag = message.get("tag").as_int();
        ASSERT_TRUE(tag >= 0 && tag < kRequests) << core::to_json(message);
        SCOPED_TRACE("request " + std::to_string(tag));
        int& expected = next[static_cast<std::size_t>(tag)];
        if (expected == kCount) {
            ASSERT_EQ(message.get("event"), core::Value("parts_done"));
        } else {
            ASSERT_EQ(message.get("event"), core::Value("part"));
            ASSERT_EQ(message.get("seq"), core::Value(expected));
            ASSERT_EQ(message.get("fill"),
                      core::Value(std::string(size_of(tag), static_cast<char>('a' + expected % 26))));
        }
        ++expected;
    }
    EXPECT_EQ(next, std::vector<int>(kRequests, kCount + 1));
}

// The handler of {"count": n, "size": bytes}: queues n numbered parts and "parts_done" in one go,
// without letting the loop run between them (as a page's chunk or a run's output lines do).
host::Task<void> send_burst(host::ServerObject&, host::Connection& ws, core::Value data) {
    const auto count = static_cast<int>(data.get("count").as_int());
    const auto size = static_cast<std::size_t>(data.get("size").as_int());
    for (int i = 0; i < count; ++i) co_await ws.send(numbered_part(i, size));
    co_await ws.send(R"({"event":"parts_done"})");
}

// A reader who takes what arrives is never cut for a burst: neither for many small messages at
// once nor for one that passes the queue's limit for as long as it drains.
TEST(WsWrites, ABurstReachesAReaderWhoReadsItWhole) {
    struct Case {
        const char* name;
        int count;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"8,000 lines of a run", 8000, 20},
        {"6 MiB past the queue's 4 MiB", 96, 64 * 1024},
    };
    auto fx = std::make_unique<ServerFixture>([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.events = host::default_event_map();
        o.events["burst"] = send_burst;
    });
    WsClient browser(fx->port);
    ASSERT_EQ(browser.read_json().get("event"), core::Value("connection_info"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browser.send(parts_request("burst", c.count, c.size));
        ASSERT_NO_FATAL_FAILURE(read_numbered_parts(browser, c.count, c.size));
    }
    EXPECT_EQ(fx->metrics.errors_total->labels({"write_queue_full"}).value(), 0.0);
    EXPECT_EQ(fx->snapshot().connections, 1u);
}

TEST(WsWrites, ABrowserThatLeavesWithMessagesStillWaitingEndsCleanly) {
    auto fx = start_flooding_server();
    {
        WsClient dropped(fx->port);
        WsClient closing(fx->port);
        ASSERT_EQ(dropped.read_json().get("event"), core::Value("connection_info"));
        ASSERT_EQ(closing.read_json().get("event"), core::Value("connection_info"));
        const int queued = numbered_parts_queued;
        dropped.send(flood_request(200, 64 * 1024));
        closing.send(flood_request(100, 64 * 1024));
        ASSERT_TRUE(wait_until([&] { return numbered_parts_queued >= queued + 2; }));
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
