// The server under hostile load, against the real server on a loopback port: requests too large
// or malformed are answered, idle and slow sockets are closed and capped per address (a socket
// past the cap hears why), the descriptors below the open-file limit are kept in reserve, what
// one member's sockets that do not read hold waiting to be sent has one bound, logins are bounded
// and slowed per account, and a login replaces the browser's previous session.
//
// Clients take source addresses of their own from 127.0.0.0/8 (all of it is loopback), so that
// one test can act as several client addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/notes_table.hpp"
#include "bridge_server/raw_socket.hpp"
#include "bridge_server/raw_websocket.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// One HTTP request from `source`, answered in full (the request asks to close).
std::string raw_request(std::uint16_t port, const std::string& source, const std::string& request) {
    RawSocket socket(port, source);
    socket.send(request);
    return socket.read_to_end();
}

std::string form_login(std::uint16_t port, const std::string& source, const std::string& user,
                       const std::string& password, const std::string& cookie = "") {
    const std::string body = "username=" + user + "&password=" + password;
    return raw_request(port, source,
                       "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n" +
                           (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A header of a raw answer ("" when absent); names as the server writes them.
std::string header_of(const std::string& answer, const std::string& name) {
    const auto at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

std::string cookie_of(const std::string& answer) {
    const std::string set = header_of(answer, "Set-Cookie");
    return set.substr(0, set.find(';'));
}

bool healthy(std::uint16_t port) {
    return status_of(raw_request(port, "127.0.0.1", "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) ==
           200;
}

constexpr const char* PAGE = "Root:\n  Hello:\n    vText: Hello from the page\n";

// ---------------------------------------------------------------------------------------------

TEST(HostileLoadTest, RequestsTooLargeOrMalformedAreAnsweredBeforeTheConnectionCloses) {
    ServerFixture fx;
    const std::string pad(20 * 1024, 'a');
    const std::string login_body = "username=ada&password=" + std::string(20 * 1024, 'x');
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a 20 KB header", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n", 431},
        {"a 20 KB login body",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(login_body.size()) + "\r\n\r\n" + login_body,
         413},
        {"Content-Length twice",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nab=cd", 400},
        {"Content-Length twice, different",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nab=cd", 400},
        {"Content-Length with Transfer-Encoding",
         "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nab=cd\r\n0\r\n\r\n",
         400},
        {"a request line that is no HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = raw_request(fx.port, "127.0.0.1", c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(header_of(answer, "Connection"), "close");
        EXPECT_TRUE(header_of(answer, "Set-Cookie").empty());
    }
    EXPECT_TRUE(healthy(fx.port));
    EXPECT_EQ(fx.server->snapshot().http_sessions, 0u);
}

TEST(HostileLoadTest, IdleAndSlowSocketsAreCappedPerAddressAndClosedWithoutACompleteRequest) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.max_connections_per_address = 20;
        o.request_timeout = 1500ms;
    });
    fx.app.write("UI/ui.main.yaml", PAGE);
    // Sockets that never send a byte, and one that sends its headers a byte at a time, too slowly.
    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawSocket>(fx.port, "127.0.0.2"));
    auto slow = std::make_unique<RawSocket>(fx.port, "127.0.0.3");
    std::atomic<bool> stop_slow{false};
    std::thread slow_sender([&] {
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 's');
        for (char c : request) {
            if (stop_slow || !slow->send(std::string(1, c))) return;
            std::this_thread::sleep_for(50ms);
        }
    });

    // Past the cap the address's sockets are closed at once; the others wait for their time.
    ASSERT_TRUE(wait_until([&] {
        int closed = 0;
        for (auto& s : idle) closed += s->closed_by_server() ? 1 : 0;
        return closed >= 20;
    }));
    // Meanwhile other addresses are served: the health check, a login and its WebSocket.
    EXPECT_TRUE(healthy(fx.port));
    const std::string cookie = cookie_of(form_login(fx.port, "127.0.0.1", "ada", "lovelace-demo"));
    ASSERT_FALSE(cookie.empty());
    WsClient member(fx.port, {{"Cookie", cookie}, {"Origin", origin_of(fx.port)}});
    EXPECT_EQ(member.read_json().get("event"), core::Value("connection_info"));

    // None of them sends a complete request in time: every one is closed, without an answer.
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : idle) {
            if (!s->closed_by_server()) return false;
        }
        return slow->closed_by_server();
    }));
    stop_slow = true;
    slow_sender.join();
    EXPECT_EQ(slow->read_to_end(), "");
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains(HasSubstr("Connection from 127.0.0.2 refused: 20 connections from it are open")));
    // The signed-in connection lives on and loads its page.
    member.send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Root","_requestId":"p"})");
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i)
        shown = core::to_json(member.read_json()).find("Hello from the page") != std::string::npos;
    EXPECT_TRUE(shown);
}

// The open-file limit of this process, lowered for one test and put back after it.
class LoweredFileLimit {
  public:
    explicit LoweredFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(HostileLoadTest, ConnectionsLeaveADescriptorReserveSoTheServerKeepsWorkingAtTheLimit) {
    // This process holds both ends: 250 client sockets and at most 200 server sockets fit in 700.
    LoweredFileLimit limit(700);
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.descriptor_reserve = 500;  // 700 - 500: 200 connections
        o.max_connections_per_address = 100000;
        o.request_timeout = 60s;
    });
    fx.app.write("UI/ui.main.yaml", PAGE);
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Info),
                ::testing::Contains("[Palvar] [INFO] At most 200 connections: the open-file limit is 700"));
    const std::string cookie = cookie_of(form_login(fx.port, "127.0.0.1", "ada", "lovelace-demo"));
    ASSERT_FALSE(cookie.empty());
    WsClient member(fx.port, {{"Cookie", cookie}, {"Origin", origin_of(fx.port)}});
    member.read_json();

    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 250; ++i) idle.push_back(std::make_unique<RawSocket>(fx.port, "127.0.0.4"));
    // Beyond the limit sockets are refused (closed at once), never left to take the reserve.
    ASSERT_TRUE(wait_until([&] {
        int closed = 0;
        for (auto& s : idle) closed += s->closed_by_server() ? 1 : 0;
        return closed >= 51;  // 200 open, the member's WebSocket among them
    }));
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [WARN] Connection refused: 200 connections are open"));
    // The server still opens files: the member's page loads (page file, database).
    member.send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Root","_requestId":"p"})");
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i)
        shown = core::to_json(member.read_json()).find("Hello from the page") != std::string::npos;
    EXPECT_TRUE(shown);
    // Once the idle sockets go, new connections are served again.
    idle.clear();
    ASSERT_TRUE(wait_until([&] { return healthy(fx.port); }));
}

TEST(HostileLoadTest, AConnectionPastThePerAddressCapIsAnswered503WithTheReason) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.max_connections_per_address = 3;
        o.request_timeout = 60s;
    });
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawSocket>(fx.port, "127.0.0.32"));
    // The fourth from the address asks for a WebSocket: it hears why it is refused, then the end.
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string answer = raw_request(fx.port, "127.0.0.32", upgrade);
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_EQ(header_of(answer, "Connection"), "close");
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nToo many connections from your address: at most 3 may be "
                                            "open at once\n"));
    EXPECT_THAT(
        fx.logger.texts(core::LogLevel::Warning),
        ::testing::Contains("[Palvar] [WARN] Connection from 127.0.0.32 refused: 3 connections from it are open"));
    // Other addresses are served meanwhile; once one of the three goes, the address is again.
    EXPECT_TRUE(healthy(fx.port));
    held.pop_back();
    EXPECT_TRUE(wait_until([&] {
        return status_of(raw_request(fx.port, "127.0.0.32",
                                     "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) == 200;
    }));
}

// A browser's request for a reply of `size` bytes, under the request id `id`.
std::string sized_request(const std::string& id, std::size_t size) {
    return R"({"event":"sized","requestId":")" + id + R"(","size":)" + std::to_string(size) + "}";
}

std::string sized_reply(const core::Value& id, std::size_t size) {
    return core::to_json(core::Value::dict({{"event", "sized"}, {"requestId", id}, {"fill", std::string(size, 's')}}));
}

// How many replies send_sized has queued.
std::atomic<int> sized_queued{0};

// The handler of {"requestId", "size"}: one reply of about `size` bytes.
host::Task<void> send_sized(host::ServerObject&, host::Connection& ws, core::Value data) {
    std::string reply = sized_reply(data.get("requestId"), static_cast<std::size_t>(data.get("size").as_int()));
    co_await ws.send(std::move(reply));
    ++sized_queued;
}

// The message of `socket` under the request id `id` (what comes before it skipped); none when the
// server closes the connection first.
std::optional<core::Value> answer_to(RawWebSocket& socket, const std::string& id) {
    while (auto frame = socket.next_frame()) {
        if (frame->opcode != 1) continue;
        core::Value message = core::from_json(frame->payload, core::JsonLimits{frame->payload.size(), 64});
        if (message.get("requestId") == core::Value(id)) return message;
    }
    return std::nullopt;
}

// The most one owner's connections have held waiting to be sent, as /metrics tells it.
std::size_t owner_write_peak(std::uint16_t port) {
    const std::string metrics = http_request(port, "GET", "/metrics").body;
    const std::string name = "\npalvar_owner_write_bytes_peak ";
    const auto at = metrics.find(name);
    if (at == std::string::npos) return 0;
    return std::stoull(metrics.substr(at + name.size()));
}

constexpr const char* NOT_SENT = "The reply was not sent: your connections already have ";

// One member's many sockets that never read each ask for a reply just under the write queue's
// limit (and the member's other sockets are sent copies of each): all of them together never hold
// more than the member's one bound, the replies past it are answered with an error in their place,
// and another user's read is answered meanwhile.
TEST(HostileLoadTest, OneMembersSocketsThatDoNotReadHoldNoMoreThanOneBoundWhileAnotherUsersReadIsAnswered) {
    constexpr std::size_t QUEUE = 1024 * 1024;
    constexpr std::size_t BOUND = 4 * QUEUE;
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.threads = 2;
        o.max_write_queue_bytes = QUEUE;
        o.max_owner_write_bytes = BOUND;
    });
    // Ten notes of 100 kB: a list of them is a reply just under the write queue's limit.
    fill_notes(fx, 10, 100000);
    const std::string bob = login_cookie(fx.port, "bob", "builder-demo");
    ASSERT_FALSE(bob.empty());
    constexpr int SOCKETS = 24;
    std::vector<std::unique_ptr<RawWebSocket>> flood;
    for (int i = 0; i < SOCKETS; ++i) {
        flood.push_back(std::make_unique<RawWebSocket>(fx.port, Headers{{"Cookie", bob}}, "127.0.0.30", 4096));
        flood.back()->send_text(R"({"event":"dispatch","vKey":"^ListNotes","limit":10,"no_cache":true,"requestId":"b)" +
                                std::to_string(i) + R"("})");
    }
    const std::string ran = "[Execute] Command executed | Command: ^ListNotes | User: 2";
    ASSERT_TRUE(wait_until([&] {
        const auto lines = fx.logger.texts();
        return std::count(lines.begin(), lines.end(), ran) == SOCKETS;
    }));

    // Ada's read, while Bob's sockets hold what they were sent.
    WsClient ada(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    ada.read_json();
    ada.send(R"({"event":"dispatch","vKey":"^GetNotes","id":1,"requestId":"ada"})");
    const core::Value read = ada.read_json();
    EXPECT_EQ(read.get("requestId"), core::Value("ada"));
    EXPECT_TRUE(read.get("result").contains("row")) << core::to_json(read).substr(0, 200);

    // Each of Bob's requests was answered (its reply, or the error in its place), unless its
    // socket was cut for not reading while Bob's connections were at their bound.
    int replies = 0;
    int not_sent = 0;
    int cut = 0;
    for (int i = 0; i < SOCKETS; ++i) {
        const auto answer = answer_to(*flood[i], "b" + std::to_string(i));
        if (!answer) {
            ++cut;
        } else if (answer->contains("result")) {
            ++replies;
        } else {
            EXPECT_THAT(core::str(answer->get("error")), ::testing::StartsWith(NOT_SENT));
            ++not_sent;
        }
    }
    EXPECT_EQ(replies + not_sent + cut, SOCKETS);
    EXPECT_GE(not_sent + cut, SOCKETS / 2) << replies << " replies of about 1 MiB were sent within 4 MiB";
    const std::size_t peak = owner_write_peak(fx.port);
    EXPECT_LE(peak, BOUND);
    EXPECT_GT(peak, BOUND / 2);
}

// Past its bound, an owner's connections that have kept their bytes unread past the stall limit
// are cut to make room for its own reply, the one holding the most first and no more of them than
// the room needs; until then the reply is refused with an error in its place.
TEST(HostileLoadTest, PastItsBoundAnOwnersConnectionsThatDoNotReadAreCutTheOneHoldingTheMostFirst) {
    constexpr std::size_t QUEUE = 1024 * 1024;
    constexpr std::size_t BOUND = 2 * QUEUE;
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.threads = 2;
        o.max_write_queue_bytes = QUEUE;
        o.max_owner_write_bytes = BOUND;
        o.events = host::default_event_map();
        o.events["sized"] = send_sized;
    });
    // Three guest sockets of one address that do not read (one owner) hold 1000, 600 and 400 kB,
    // less what the sockets take: within the bound, with no room for another 1000 kB.
    const std::string address = "127.0.0.31";
    const std::size_t sizes[] = {1'000'000, 600'000, 400'000};
    std::vector<std::unique_ptr<RawWebSocket>> held;
    const int queued = sized_queued;
    for (std::size_t i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawWebSocket>(fx.port, Headers{}, address, 4096));
        held.back()->send_text(sized_request("h" + std::to_string(i), sizes[i]));
    }
    ASSERT_TRUE(wait_until([&] { return sized_queued == queued + 3; }));

    // A socket of the same address that reads asks for 1000 kB: it hears why it is not sent until
    // the three have kept their bytes for the stall limit; then it is sent.
    RawWebSocket reader(fx.port, Headers{}, address);
    reader.read_frame();  // the greeting
    int refused = 0;
    bool sent = false;
    ASSERT_TRUE(wait_until([&] {
        const std::string id = "r" + std::to_string(refused);
        reader.send_text(sized_request(id, 1'000'000));
        const auto answer = answer_to(reader, id);
        if (!answer) return true;  // cut: the check below fails
        sent = answer->contains("fill");
        if (sent) return true;
        EXPECT_THAT(
            core::str(answer->get("error")),
            ::testing::AllOf(::testing::StartsWith(NOT_SENT),
                             ::testing::EndsWith(" MiB waiting to be sent (the limit is 2 MiB for all of them); "
                                                 "try again when they have received it")));
        ++refused;
        std::this_thread::sleep_for(200ms);
        return false;
    }));
    ASSERT_TRUE(sent);
    EXPECT_GE(refused, 1);
    // The one holding 1000 kB was cut, which made room enough; the others' replies arrive whole.
    EXPECT_EQ(answer_to(*held[0], "h0"), std::nullopt);
    for (std::size_t i = 1; i < 3; ++i) {
        const auto answer = answer_to(*held[i], "h" + std::to_string(i));
        ASSERT_TRUE(answer) << "socket " << i << " was cut";
        EXPECT_EQ(answer->get("fill").as_str().size(), sizes[i]);
    }
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains(::testing::AllOf(
                    ::testing::HasSubstr("does not read its messages"),
                    ::testing::HasSubstr("the connections of guest 127.0.0.31 are at their bound of 2097152 bytes"))));
    EXPECT_LE(owner_write_peak(fx.port), BOUND);
}

TEST(HostileLoadTest, LoginsPastTheServerWideRateAreAskedToTryAgainWithoutACheck) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.auth.login_burst = 2;
        o.auth.login_rate = 1e-9;  // no new starts during the test
    });
    EXPECT_EQ(status_of(form_login(fx.port, "127.0.0.5", "ada", "lovelace-demo")), 303);
    EXPECT_EQ(header_of(form_login(fx.port, "127.0.0.6", "ada", "wrong"), "Location"), "/login.html?error=invalid");
    const std::string busy = form_login(fx.port, "127.0.0.7", "bob", "builder-demo");
    EXPECT_EQ(header_of(busy, "Location"), "/login.html?error=busy&retry=1");
    EXPECT_EQ(header_of(busy, "Retry-After"), "1");
    EXPECT_TRUE(header_of(busy, "Set-Cookie").empty());
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [AUTH] Login attempt from 127.0.0.7 refused: too many logins at once"));
}

TEST(HostileLoadTest, PasswordChecksWaitInABoundedQueueAndTheRestAreAskedToTryAgain) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.auth.password_check_threads = 1;
        o.auth.password_check_queue = 1;
        o.auth.login_burst = 1000;
    });
    // Twelve addresses at once: at most two checks are running or waiting; the others are busy.
    std::vector<std::future<std::string>> answers;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < 12; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            start.wait();
            return form_login(fx.port, "127.0.1." + std::to_string(i + 1), "ada", "wrong");
        }));
    }
    go.set_value();
    int busy = 0;
    int checked = 0;
    for (auto& answer : answers) {
        const std::string location = header_of(answer.get(), "Location");
        if (location == "/login.html?error=busy&retry=1") ++busy;
        if (location == "/login.html?error=invalid") ++checked;
    }
    EXPECT_EQ(busy + checked, 12);
    EXPECT_GE(checked, 2);
    EXPECT_GE(busy, 1);
    // Once they are done, logins are checked again.
    EXPECT_EQ(status_of(form_login(fx.port, "127.0.1.99", "ada", "lovelace-demo")), 303);
}

TEST(HostileLoadTest, FailedLoginsSlowTheAccountFromEveryAddressButNeverLockIt) {
    host::Clock::time_point now = host::Clock::now();
    std::mutex clock;
    ServerFixture fx([&](host::BridgeServerOptions& o) {
        o.auth.account_free_failures = 3;
        o.auth.base_delay = 60s;
        o.auth.max_delay = 120s;
        o.auth.now = [&] {
            std::lock_guard lock(clock);
            return now;
        };
    });
    // One guess each from three addresses: none of them is slowed, the account is.
    for (int i = 2; i <= 4; ++i) {
        EXPECT_EQ(header_of(form_login(fx.port, "127.0.2." + std::to_string(i), "ada", "guess"), "Location"),
                  "/login.html?error=invalid");
    }
    const std::string slowed = form_login(fx.port, "127.0.2.5", "ada", "lovelace-demo");
    EXPECT_EQ(header_of(slowed, "Location"), "/login.html?error=throttled&retry=60");
    EXPECT_TRUE(header_of(slowed, "Set-Cookie").empty());
    // Another account from the same address is not slowed.
    EXPECT_EQ(status_of(form_login(fx.port, "127.0.2.5", "bob", "builder-demo")), 303);
    // A delay, not a lock: once it has passed the owner signs in.
    {
        std::lock_guard lock(clock);
        now += 61s;
    }
    EXPECT_FALSE(cookie_of(form_login(fx.port, "127.0.2.6", "ada", "lovelace-demo")).empty());
}

TEST(HostileLoadTest, ALoginEndsTheBrowsersPreviousSession) {
    ServerFixture fx;
    const std::string first = cookie_of(form_login(fx.port, "127.0.0.1", "ada", "lovelace-demo"));
    ASSERT_FALSE(first.empty());
    WsClient as_ada(fx.port, {{"Cookie", first}, {"Origin", origin_of(fx.port)}});
    EXPECT_EQ(as_ada.read_json().get("data").get("auth").get("user"), core::Value("ada"));

    // The same browser signs in as bob: it sends its cookie along.
    const std::string second = cookie_of(form_login(fx.port, "127.0.0.1", "bob", "builder-demo", first));
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(as_ada.read(), std::nullopt);
    EXPECT_EQ(as_ada.close_reason(), "logged out");

    // The old cookie greets nobody; the new one greets bob.
    WsClient old_cookie(fx.port, {{"Cookie", first}, {"Origin", origin_of(fx.port)}});
    EXPECT_EQ(old_cookie.read(), std::nullopt);
    EXPECT_EQ(old_cookie.close_code(), 4401);
    EXPECT_EQ(http_request(fx.port, "GET", "/", "", {{"Cookie", first}}).header("location"),
              "/login.html?error=expired");
    WsClient as_bob(fx.port, {{"Cookie", second}, {"Origin", origin_of(fx.port)}});
    EXPECT_EQ(as_bob.read_json().get("data").get("auth").get("user"), core::Value("bob"));
    EXPECT_EQ(fx.server->snapshot().http_sessions, 1u);
}

}  // namespace
}  // namespace palvar::testing
