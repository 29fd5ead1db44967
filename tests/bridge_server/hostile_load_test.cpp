// The server under hostile load, against the real server on a loopback port: requests too large
// or malformed are answered, idle and slow sockets are closed and capped per address, the
// descriptors below the open-file limit are kept in reserve, logins are bounded and slowed per
// account, and a login replaces the browser's previous session.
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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/raw_socket.hpp"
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
