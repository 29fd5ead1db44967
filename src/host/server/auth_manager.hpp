#pragma once
// AuthManager: who is behind a browser connection.
//
// Logging in: the login form posts a user name and password; login() checks them against the
// app's users (app.yaml, Argon2id hashes, through the framework's AuthService) on a worker
// thread and, when they match, opens an HTTP session whose random id (32 bytes from libsodium)
// the browser keeps in the cookie "palvar_session" (HttpOnly, SameSite=Strict). The session
// remembers the user, the user's roles and a framework session id ("vS_..."). A session ends at
// log-out, after `session_idle_timeout` without use, or `session_max_age` after the login.
// Sessions are known by the SHA-256 digest of their token only. With a `session_file` they are
// kept in that file as well (see session_store.hpp) and outlive a restart of the server.
//
// Failed logins are slowed per client address: after `free_failures` failures in a row, each
// further attempt must wait (base_delay, doubling per failure, at most max_delay) and is refused
// with a retry time until then; one attempt per address runs at a time. They are slowed per
// account too, from whatever addresses they come: after `account_free_failures` failures the
// account's attempts wait the same way. The waits never grow past max_delay, so an account is
// never locked. A user name that is no user costs the same password check as a real one, so
// timing does not tell which names exist.
//
// Password checks (Argon2id, 64 MiB each) run on a small pool of their own
// (`password_check_threads`), never on the pool of page steps, so that logins cannot slow the
// pages of users who are signed in. At most `password_check_queue` checks wait for that pool,
// and the whole server starts at most `login_rate` checks per second (bursts of `login_burst`);
// an attempt beyond either is answered Busy (try again shortly) without a check.
//
// A page's login step (a login dialog, a vLogin step) checks its password through login_gate(),
// which the server installs in each connection's framework instance: the same throttle per
// address and per account, the same pool, queue limit and server-wide rate as the login form, so
// both doors share one budget of guesses. It opens no HTTP session.
//
// A login from a browser that already has a session (its Cookie header names one) ends that
// session: the browser's earlier cookie no longer signs anyone in, and the connections opened
// with it are handed back for the caller to close.
//
// WebSocket connections (the bridge's auth manager): authenticate_client() reads the session
// cookie of the connection's opening request. A live session fills the connection's framework
// session ("vAuth": authenticated, username, roles; "vS_id") and answers the connection's auth
// info; without one the connection is a guest when the app allows guests, else it is refused
// (none). The browser's messages never name the user: only the cookie does.
//
// A connection has one user at any moment. A page that signs in as someone else or signs out
// (a vLogin or vLogout step) changes its framework instance's user; follow_instance() then makes
// the connection's auth info say the same, so that the cache keys, the access checks and the
// delivery of results all see the user the page now runs as.
//
// A session that ends by time (idle for session_idle_timeout, or session_max_age after its
// login) ends its connections as a log-out does: end_expired_sessions() answers them for the
// server to close (4401, SESSION_EXPIRED_REASON). A message on a connection counts as a use of
// its session (note_use()), as an HTTP request with its cookie does, and the session file learns
// of it as it does of an HTTP request's (at most once per stored_use_interval), so that a restart
// does not end a session used only over its WebSocket. That write blocks on SQLite: note_use()
// hands it to the caller to run on the worker pool.
//
// Every event loop uses it: its state holds the manager's lock, never across the password check,
// which runs on its own pool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/halcor/auth.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class Halcor;
class Walker;
}  // namespace halcor

namespace palvar::host {

using Clock = std::chrono::steady_clock;

struct AuthOptions {
    // Admit connections without a session as guests.
    bool allow_guests = false;
    // The app's name, written into each connection's auth info.
    std::string app_name;
    std::chrono::seconds session_idle_timeout{std::chrono::hours(8)};
    std::chrono::seconds session_max_age{std::chrono::hours(24)};
    std::size_t max_sessions = 100000;
    // Where the sessions are kept across restarts; empty: in memory only.
    std::filesystem::path session_file;
    // How often the last use of a session is written to the session file at most.
    std::chrono::seconds stored_use_interval{std::chrono::minutes(1)};
    // Login throttling.
    std::size_t free_failures = 3;
    std::chrono::milliseconds base_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    // A run of failures is forgotten after this long without another one.
    std::chrono::seconds failure_memory{std::chrono::minutes(15)};
    std::size_t max_tracked_addresses = 10000;
    // Failed logins of one account (from any address) before its attempts are slowed.
    std::size_t account_free_failures = 5;
    // The password checks' own pool, the checks that may wait for it, and the server-wide rate.
    std::size_t password_check_threads = 2;
    std::size_t password_check_queue = 16;
    double login_rate = 10.0;  // checks started per second
    std::size_t login_burst = 20;
    // The clock (tests replace it).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// One logged-in browser.
struct HttpSession {
    std::string username;
    core::Value user_id;
    core::Value roles;  // list of role names
    std::string vs_id;  // framework session id
    Clock::time_point created;
    Clock::time_point last_seen;
    // When the session file last learned of a use, and whether a write of one is under way. The
    // write runs off the manager's lock and moves the time on only once it has succeeded, so a
    // write that failed is tried again at the next use. Shared with that write, which may
    // outlive the session.
    struct StoredUse {
        std::mutex mutex;
        Clock::time_point at;  // last_seen as the session file has it
        bool writing = false;
    };
    std::shared_ptr<StoredUse> stored_use = std::make_shared<StoredUse>();
};

// Failed-login bookkeeping per key: a client address, or an account.
class LoginThrottle {
  public:
    // Slows a key after options.free_failures failures, or after `free_failures` when given.
    explicit LoginThrottle(const AuthOptions& options) : LoginThrottle(options, options.free_failures) {}
    LoginThrottle(const AuthOptions& options, std::size_t free_failures)
        : options_(options), free_failures_(free_failures) {}
    // How long `address` must still wait before it may try again (zero: now).
    std::chrono::milliseconds wait_for(const std::string& address);
    void record_failure(const std::string& address);
    void record_success(const std::string& address);
    std::size_t tracked() const { return failures_.size(); }

  private:
    struct Record {
        std::size_t failures = 0;
        Clock::time_point last_failure;
        Clock::time_point next_allowed;
    };
    const AuthOptions& options_;
    std::size_t free_failures_;
    std::unordered_map<std::string, Record> failures_;
};

class PasswordChecks;

class SessionStore;

class AuthManager {
  public:
    // Builds a framework instance of the app; login checks run through its AuthService.
    using InstanceFactory = std::function<std::unique_ptr<halcor::Halcor>()>;

    // With a session file, the live sessions stored there are taken up again (the expired ones
    // are deleted from it); a file that cannot be opened is logged and sessions stay in memory.
    AuthManager(core::Logger& logger, AuthOptions options, InstanceFactory make_instance);
    ~AuthManager();

    static constexpr std::string_view COOKIE_NAME = "palvar_session";

    struct LoginResult {
        // Busy: the password checks are at their limit; nothing was checked.
        enum class Status { LoggedIn, Refused, Throttled, Busy };
        Status status = Status::Refused;
        std::string session_id;               // LoggedIn: the new session's id (the cookie value)
        std::chrono::seconds retry_after{0};  // Throttled, Busy: when to try again
        // LoggedIn: the connections of the browser's previous session, which ended.
        std::vector<Connection*> replaced_connections;
    };
    // Checks the password on the password-check pool; on success opens a new session, ending
    // the one `cookie_header` (the login request's Cookie header) names.
    Task<LoginResult> login(std::string address, std::string username, std::string password,
                            std::string cookie_header = {});
    // Runs `check` (a password check answering whether it matched) as login() runs its own: under
    // the address's and the account's throttle, on the password-check pool, within its queue
    // limit and the server-wide rate. Answers LoggedIn when it matched (no session is opened),
    // Refused, Throttled or Busy.
    Task<LoginResult> check_login(std::string address, std::string username, std::function<bool()> check);
    // A login gate for the framework instance of a connection from `address`: it runs the check
    // through check_login() on `loop` (the connection's own event loop) and waits for it,
    // suspending the fiber or blocking the worker thread it is called on. Never call it on the
    // loop outside a fiber.
    halcor::LoginGate login_gate(boost::asio::any_io_executor loop, std::string address);
    // Ends the session the Cookie header names (if any); answers the connections opened with it,
    // which the caller closes.
    std::vector<Connection*> logout(std::string_view cookie_header);
    // The live session the Cookie header names (a copy), or null; using it keeps it alive.
    std::shared_ptr<const HttpSession> session_for(std::string_view cookie_header);

    // The Set-Cookie header values that start and end a browser's session.
    static std::string session_cookie(const std::string& session_id);
    static std::string expired_cookie();

    bool allow_guests() const { return options_.allow_guests; }
    std::size_t session_count() const {
        std::lock_guard lock(mutex_);
        return sessions_.size();
    }
    LoginThrottle& throttle() { return throttle_; }
    LoginThrottle& account_throttle() { return account_throttle_; }
    // Waits until the password checks under way have finished (before the event loop they
    // report to goes away).
    void stop_password_checks();

    // The bridge's auth manager.
    Task<core::Value> authenticate_client(Connection& ws, halcor::Walker* walker);
    void register_client(Connection& ws, const core::Value& auth_info);
    // The auth info of a registered connection (and forgets it); none when it was not registered.
    core::Value unregister_client(Connection& ws);
    // The auth info of a registered connection, left registered; none when it is not registered.
    core::Value client_auth_info(Connection& ws) const;

    // Fills the framework session of `instance` ("vAuth", "vS_id") for `session`, or as a guest
    // when it is null.
    static void sign_in_instance(halcor::Halcor& instance, const HttpSession* session);

    // The close reason of a connection whose session ended by time (close code 4401).
    static constexpr std::string_view SESSION_EXPIRED_REASON = "session expired";
    // Makes the auth info of the registered connection `ws` name the user its framework instance
    // is signed in as now (a guest when none); answers the new auth info, or none when `ws` is
    // not registered.
    core::Value follow_instance(Connection& ws, halcor::Halcor& instance);
    // A message arrived on `ws`: its session was used now. Answers the write of that use to the
    // session file when one is due, for the caller to run off the loop (run_in_worker_void); an
    // empty function when none is. The write owns what it needs: it may outlive the connection.
    std::function<void()> note_use(Connection& ws);
    // Ends the sessions whose time is up; answers the connections opened with them (the caller
    // closes them) and when the next live session's time is up (at most `longest` from now).
    struct Expiry {
        std::vector<Connection*> connections;
        Clock::time_point next_check;
    };
    Expiry end_expired_sessions(std::chrono::milliseconds longest = std::chrono::minutes(1));

  private:
    // The digest of the session token the Cookie header carries ("" when it carries none).
    std::string session_key_in(std::string_view cookie_header) const;
    void make_room();
    void forget(const std::string& key);
    // Deletes the ended sessions still in the session file (see unremoved_).
    void remove_ended_sessions();
    void restore_sessions();
    // Takes one start from the server-wide login rate; false when none is left.
    bool take_login_start();
    struct GateCall;
    Task<void> run_gate_call(std::shared_ptr<GateCall> call);

    core::Logger& logger_;
    AuthOptions options_;
    // Guards everything below: every event loop of the server calls in.
    mutable std::mutex mutex_;
    InstanceFactory make_instance_;
    LoginThrottle throttle_;
    LoginThrottle account_throttle_;
    std::unique_ptr<PasswordChecks> checks_;
    std::size_t checks_pending_ = 0;  // running or waiting for the pool
    double login_tokens_ = 0;
    Clock::time_point login_tokens_at_{};
    // Shared with the writes of sessions' uses under way on the worker pool.
    std::shared_ptr<SessionStore> store_;
    // Ended sessions whose deletion from the session file failed (a full disk): tried again at the
    // next change of the file and when the server stops, so that a restart never brings one back.
    std::unordered_set<std::string> unremoved_;
    // By the digest of the session token.
    std::unordered_map<std::string, HttpSession> sessions_;
    std::unordered_map<std::string, bool> attempts_in_progress_;
    // Connection -> the session key it authenticated with (between authenticate and register).
    std::unordered_map<Connection*, std::string> pending_;
    struct Registered {
        core::Value auth_info;
        std::string session_key;
    };
    std::unordered_map<Connection*, Registered> registered_;
};

// The value of cookie `name` in a Cookie header ("" when absent).
std::string cookie_value(std::string_view cookie_header, std::string_view name);
// The address part of "address:port" ("[::1]:5000" -> "::1").
std::string address_of(std::string_view remote);

}  // namespace palvar::host
