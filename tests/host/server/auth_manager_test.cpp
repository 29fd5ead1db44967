// AuthManager: cookies, session lifetimes and the login throttle.

#include "host/server/auth_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include <SQLiteCpp/Database.h>

#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/session_store.hpp"
#include "host/server/test_users.hpp"

namespace palvar::host {
namespace {

template <typename T>
T run(Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

TEST(AuthManagerTest, TheSessionCookieIsFoundAmongOthers) {
    EXPECT_EQ(cookie_value("a=1; palvar_session=abc; b=2", "palvar_session"), "abc");
    EXPECT_EQ(cookie_value("palvar_session=\"q\"", "palvar_session"), "q");
    EXPECT_EQ(cookie_value("xpalvar_session=1", "palvar_session"), "");
    EXPECT_EQ(cookie_value("", "palvar_session"), "");
    EXPECT_EQ(address_of("127.0.0.1:5000"), "127.0.0.1");
    EXPECT_EQ(address_of("[::1]:5000"), "::1");
    EXPECT_EQ(AuthManager::session_cookie("ff"), "palvar_session=ff; Path=/; HttpOnly; SameSite=Strict");
}

TEST(AuthManagerTest, FailuresAreFreeAtFirstThenEachWaitDoublesUpToTheCap) {
    AuthOptions options;
    options.free_failures = 2;
    options.base_delay = std::chrono::milliseconds(1000);
    options.max_delay = std::chrono::milliseconds(4000);
    Clock::time_point now{};
    options.now = [&] { return now; };
    LoginThrottle throttle(options);
    const std::string address = "10.0.0.1";
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) {
        throttle.record_failure(address);
        waits.push_back(static_cast<long>(throttle.wait_for(address).count()));
    }
    EXPECT_EQ(waits, (std::vector<long>{0, 1000, 2000, 4000, 4000}));
    EXPECT_EQ(throttle.wait_for("10.0.0.2").count(), 0);  // per address
    now += std::chrono::milliseconds(4000);
    EXPECT_EQ(throttle.wait_for(address).count(), 0);
    throttle.record_success(address);
    EXPECT_EQ(throttle.tracked(), 0u);
    // A run of failures is forgotten after a quiet while.
    throttle.record_failure(address);
    throttle.record_failure(address);
    now += options.failure_memory + std::chrono::seconds(1);
    EXPECT_EQ(throttle.wait_for(address).count(), 0);
}

class AuthManagerLoginTest : public ::testing::Test {
  protected:
    AuthManagerLoginTest() {
        app.write("app.yaml", testing::TEST_APP_YAML);
        shared = std::make_unique<halcor::SharedApp>(app.root());
        options.now = [this] { return now; };
        options.session_idle_timeout = std::chrono::seconds(100);
        options.session_max_age = std::chrono::seconds(1000);
        auth = std::make_unique<AuthManager>(logger, options,
                                             [this] { return halcor::Halcor::for_bridge(*shared, &logger); });
    }
    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    AuthOptions options;
    Clock::time_point now{};
    std::unique_ptr<AuthManager> auth;
};

TEST_F(AuthManagerLoginTest, ALoginOpensASessionThatEndsWhenIdleOrAtLogout) {
    const auto result = run(auth->login("10.0.0.1", "ada", "lovelace-demo"));
    ASSERT_EQ(result.status, AuthManager::LoginResult::Status::LoggedIn);
    EXPECT_THAT(result.session_id, ::testing::MatchesRegex("[0-9a-f]{64}"));
    const std::string cookie = "palvar_session=" + result.session_id;
    const std::shared_ptr<const HttpSession> session = auth->session_for(cookie);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->username, "ada");
    EXPECT_EQ(session->roles, core::Value::list({"admin"}));
    EXPECT_THAT(session->vs_id, ::testing::MatchesRegex("vS_[0-9a-f]{8}"));

    now += std::chrono::seconds(99);
    EXPECT_NE(auth->session_for(cookie), nullptr);  // used: idle time starts again
    now += std::chrono::seconds(101);
    EXPECT_EQ(auth->session_for(cookie), nullptr);

    const auto again = run(auth->login("10.0.0.1", "ada", "lovelace-demo"));
    EXPECT_NE(again.session_id, result.session_id);
    auth->logout("palvar_session=" + again.session_id);
    EXPECT_EQ(auth->session_for("palvar_session=" + again.session_id), nullptr);
}

TEST_F(AuthManagerLoginTest, WrongPasswordsAndUnknownNamesAreRefusedAndNeverLogged) {
    for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
             {"ada", "wrong-password"}, {"nobody", "wrong-password"}, {"", "wrong-password"}}) {
        const auto result = run(auth->login("10.0.0.9", name, password));
        EXPECT_EQ(result.status, AuthManager::LoginResult::Status::Refused) << name;
        EXPECT_TRUE(result.session_id.empty());
    }
    EXPECT_EQ(auth->session_count(), 0u);
    for (const auto& t : logger.texts()) EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("wrong-password")));
}

TEST_F(AuthManagerLoginTest, SessionsInTheSessionFileOutliveTheManagerUntilTheyExpireOrEnd) {
    options.session_file = app.root() / "data/sessions.db";
    const auto factory = [this] { return halcor::Halcor::for_bridge(*shared, &logger); };
    std::string ada;
    std::string bob;
    {
        AuthManager first(logger, options, factory);
        ada = "palvar_session=" + run(first.login("10.0.0.1", "ada", "lovelace-demo")).session_id;
        bob = "palvar_session=" + run(first.login("10.0.0.1", "bob", "builder-demo")).session_id;
        first.logout(bob);
    }
    {
        AuthManager second(logger, options, factory);
        EXPECT_EQ(second.session_count(), 1u);
        const std::shared_ptr<const HttpSession> session = second.session_for(ada);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->username, "ada");
        EXPECT_EQ(session->roles, core::Value::list({"admin"}));
        EXPECT_EQ(second.session_for(bob), nullptr);
        // Another token of the right shape names no session.
        EXPECT_EQ(second.session_for("palvar_session=" + std::string(64, 'a')), nullptr);
    }
    // Idle for longer than allowed while the server was down: gone, from the file too.
    const auto idle = options.session_idle_timeout;
    options.session_idle_timeout = std::chrono::seconds(0);
    // The file keeps whole seconds: the session is gone once the next one has begun.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (AuthManager(logger, options, factory).session_count() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(AuthManager(logger, options, factory).session_count(), 0u);
    options.session_idle_timeout = idle;
    EXPECT_EQ(AuthManager(logger, options, factory).session_count(), 0u);
}

TEST_F(AuthManagerLoginTest, ASessionFileThatCannotBeOpenedLeavesSessionsInMemoryAndSaysSo) {
    app.write("blocked", "a file where the folder should be");
    options.session_file = app.root() / "blocked/sessions.db";
    AuthManager manager(logger, options, [this] { return halcor::Halcor::for_bridge(*shared, &logger); });
    const auto result = run(manager.login("10.0.0.1", "ada", "lovelace-demo"));
    EXPECT_NE(manager.session_for("palvar_session=" + result.session_id), nullptr);
    bool said = false;
    for (const auto& t : logger.texts()) said = said || t.find("Sessions are kept in memory only") != std::string::npos;
    EXPECT_TRUE(said);
}

// A browser's socket, opened with the Cookie header `cookie`.
class SocketWithCookie : public Connection {
  public:
    explicit SocketWithCookie(std::string cookie) : cookie_(std::move(cookie)) {}
    Task<void> send(std::string) override { co_return; }
    Task<void> close(std::uint16_t, std::string) override { co_return; }
    Task<std::optional<std::string>> receive() override { co_return std::nullopt; }
    bool send_from_worker(std::string, std::chrono::milliseconds) override { return false; }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "10.0.0.1:5000"; }
    std::string request_header(std::string_view name) const override { return name == "Cookie" ? cookie_ : ""; }
    bool is_open() const override { return true; }

  private:
    std::string cookie_;
};

// A manager that writes a socket's use to the session file at most once a minute, and ada's socket
// signed in on it.
class SessionFileUseTest : public AuthManagerLoginTest {
  protected:
    SessionFileUseTest() {
        options.session_file = app.root() / "data/sessions.db";
        options.stored_use_interval = std::chrono::seconds(60);
        manager_ = std::make_unique<AuthManager>(logger, options,
                                                 [this] { return halcor::Halcor::for_bridge(*shared, &logger); });
        token = run(manager_->login("10.0.0.1", "ada", "lovelace-demo")).session_id;
        cookie = "palvar_session=" + token;
        ws_ = std::make_unique<SocketWithCookie>(cookie);
        manager_->register_client(*ws_, run(manager_->authenticate_client(*ws_, nullptr)));
    }
    ~SessionFileUseTest() override { manager_->unregister_client(*ws_); }

    std::unique_ptr<AuthManager> manager_;
    std::string token;
    std::string cookie;
    std::unique_ptr<SocketWithCookie> ws_;
};

// A message on a session's socket is written to the session file as an HTTP request's use is: at
// most once per interval, by a write the caller runs off the loop, which never moves the stored
// time back.
TEST_F(SessionFileUseTest, ASocketsUseIsWrittenToTheSessionFileAtMostOncePerInterval) {
    AuthManager& manager = *manager_;
    SocketWithCookie& ws = *ws_;
    SocketWithCookie guest("");
    manager.register_client(guest, core::Value::dict());

    SessionStore store(options.session_file);
    const auto stored = [&] { return store.load().at(0).last_seen; };
    EXPECT_FALSE(manager.note_use(guest));
    EXPECT_FALSE(manager.note_use(ws));  // the login was just written
    now += std::chrono::seconds(59);
    EXPECT_FALSE(manager.note_use(ws));
    now += std::chrono::seconds(2);
    const std::function<void()> write = manager.note_use(ws);
    ASSERT_TRUE(write);
    EXPECT_FALSE(manager.note_use(ws));  // within the minute of the last write

    // The file said an hour ago; the write says now.
    SQLite::Database(options.session_file.string(), SQLite::OPEN_READWRITE)
        .exec("UPDATE http_sessions SET last_seen = last_seen - 3600");
    const std::int64_t an_hour_ago = stored();
    write();
    const std::int64_t written = stored();
    EXPECT_GE(written, an_hour_ago + 3600 - 60);
    // A write that comes late never takes the stored time back.
    store.touch(token_hash(token), an_hour_ago);
    EXPECT_EQ(stored(), written);
    manager.unregister_client(guest);
}

// A use the session file could not take is written again at the next use, over HTTP as over a
// socket: the stored time moves on only with a write that succeeded.
TEST_F(SessionFileUseTest, AUseTheSessionFileCouldNotTakeIsWrittenAgainAtTheNextUse) {
    AuthManager& manager = *manager_;
    SocketWithCookie& ws = *ws_;

    SQLite::Database file(options.session_file.string(), SQLite::OPEN_READWRITE);
    const auto stored = [&] { return SessionStore(options.session_file).load().at(0).last_seen; };
    const auto failures = [&] { return logger.texts(core::LogLevel::Error).size(); };
    struct Path {
        const char* name;
        std::function<void()> use;
    };
    const std::vector<Path> paths = {
        {"a message on the socket",
         [&] {
             if (const std::function<void()> write = manager.note_use(ws)) write();
         }},
        {"an HTTP request", [&] { EXPECT_TRUE(manager.session_for(cookie)); }},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        now += std::chrono::seconds(61);
        const std::size_t failed_before = failures();
        file.exec("ALTER TABLE http_sessions RENAME TO held_away");
        path.use();
        path.use();  // at the same time: the failed write is tried again
        EXPECT_EQ(failures(), failed_before + 2);
        file.exec("ALTER TABLE held_away RENAME TO http_sessions");
        file.exec("UPDATE http_sessions SET last_seen = last_seen - 3600");
        const std::int64_t an_hour_ago = stored();
        path.use();
        const std::int64_t written = stored();
        EXPECT_GE(written, an_hour_ago + 3600 - 60);
        // Written: the next write is due a minute later.
        file.exec("UPDATE http_sessions SET last_seen = last_seen - 3600");
        path.use();
        EXPECT_EQ(stored(), written - 3600);
        EXPECT_EQ(failures(), failed_before + 2);
    }
}

TEST_F(SessionFileUseTest, AUseWriteDroppedBeforeItRanIsAskedForAgainAtTheNextUse) {
    AuthManager& manager = *manager_;
    SocketWithCookie& ws = *ws_;
    now += std::chrono::seconds(61);
    {
        // Handed to the pool, which drops it (refused, or the server stopped) without running it.
        const std::function<void()> dropped = manager.note_use(ws);
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(manager.note_use(ws));  // one write at a time
    }
    const std::function<void()> again = manager.note_use(ws);
    ASSERT_TRUE(again);
    again();
    EXPECT_FALSE(manager.note_use(ws));  // written: the next one is due a minute later
}

}  // namespace
}  // namespace palvar::host
