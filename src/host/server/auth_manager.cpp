/*
 * Keeps the server's HTTP login sessions and decides every login attempt. A login goes through
 * check_login, which can refuse it under a per-address throttle, a per-account throttle, a cap on
 * checks at once and a token bucket of login starts; the password check itself runs off the loop
 * on PasswordChecks' threads. On success, login makes a session keyed by the hash of a fresh
 * token. Sessions live in sessions_ under mutex_ and, when a session file is set, in a
 * SessionStore that keeps their times as wall-clock seconds so they survive a restart. A
 * connection passes authenticate_client and then register_client, so logout, a replacing login and
 * expiry can name the connections to close; framework instances log in through login_gate, which
 * hands the check to the loop and waits for the verdict.
 */
#include "host/server/auth_manager.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/random_id.hpp"
#include "core/text.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/session_store.hpp"
#include "host/server/worker.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

namespace {

// How long a page's login waits for its check at most; only a stopping server makes it wait that long.
constexpr std::chrono::minutes GATE_WAIT_LIMIT{2};

// HTTP's optional white space around cookie pairs: spaces and tabs.
constexpr std::string_view HTTP_BLANKS = " \t";

// Wall-clock seconds of a time of the steady clock `now` gives, and back: the session file
// keeps times that mean something after a restart.
std::int64_t wall_seconds(Clock::time_point at, Clock::time_point now) {
    // Subtracts the steady-clock age of `at` from the system clock's present: a time 90 s before
    // `now` becomes the wall-clock second 90 s ago. With at == now, the result is simply the
    // present second.
    const auto wall =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - at);
    return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

// The inverse: a stored second 100 s in the past becomes `now` minus 100 s on the steady clock. A
// stored time in the future gives a negative age, and so a point after `now`.
Clock::time_point steady_time(std::int64_t wall, Clock::time_point now) {
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::seconds(wall));
    return now - std::chrono::duration_cast<Clock::duration>(age);
}

// Whether the session file is due to learn of a use at `now`: none is while a write is under way
// or within `interval` of the last one. A due write is then under way.
bool use_write_due(HttpSession::StoredUse& stored, Clock::time_point now, Clock::duration interval) {
    // Tested and set under the use's own mutex, so a worker finishing a write and a loop asking
    // for one never both see writing as false. Example: with an interval of 60 s and a last write
    // at 100 s, a use at 130 s is not due; a use at 161 s is due and sets writing.
    std::lock_guard lock(stored.mutex);
    if (stored.writing || now - stored.at < interval) return false;
    stored.writing = true;
    return true;
}

// Writes the use of the session `key` at `at` (`seen`: as wall-clock seconds) to the session file;
// the stored time moves on only when the write succeeded.
void store_use(SessionStore& store, const std::string& key, Clock::time_point at, std::int64_t seen,
               HttpSession::StoredUse& stored, core::Logger& logger) {
    // `written` decides whether the stored time moves. A failed touch is only logged and leaves
    // stored.at behind, so the next use past the interval asks for the write again.
    bool written = false;
    try {
        store.touch(key, seen);
        written = true;
    } catch (const std::exception& error) {
        logger.error("%s [AUTH] Could not update a session in %s: %s", pc::LOG_PREFIX, store.file().string(),
                     core::error_message(error));
    }
    // writing is cleared whatever happened, or no later use would ever write. std::max keeps a
    // slower, earlier write from moving the time back after a later one has landed.
    std::lock_guard lock(stored.mutex);
    stored.writing = false;
    if (written) stored.at = std::max(stored.at, at);
}

// A write of a session's use handed to the worker pool. Should it be dropped unrun (the pool
// refused it, or the server stopped first), the session is no longer marked as being written, so
// the next use asks for the write again.
class HandedUseWrite {
  public:
    explicit HandedUseWrite(std::shared_ptr<HttpSession::StoredUse> stored) : stored_(std::move(stored)) {}
    // run() sets ran_ before storing, so after a run store_use alone clears writing; this path
    // covers only a write dropped unrun.
    ~HandedUseWrite() {
        if (ran_) return;
        std::lock_guard lock(stored_->mutex);
        stored_->writing = false;
    }
    HandedUseWrite(const HandedUseWrite&) = delete;
    HandedUseWrite& operator=(const HandedUseWrite&) = delete;

    void run(SessionStore& store, const std::string& key, Clock::time_point at, std::int64_t seen,
             core::Logger& logger) {
        ran_ = true;
        store_use(store, key, at, seen, *stored_, logger);
    }

  private:
    std::shared_ptr<HttpSession::StoredUse> stored_;
    bool ran_ = false;
};

// Whether a session's time is up at `now`: idle too long, or too long since its login.
bool session_over(const HttpSession& session, Clock::time_point now, const AuthOptions& options) {
    // Either limit ends the session. Example: with an idle limit of 30 min and a maximum age of 12
    // h, a session used a minute ago but made 13 h ago is over.
    return now - session.last_seen > options.session_idle_timeout || now - session.created > options.session_max_age;
}

// When a session's time is up, unless it is used before.
Clock::time_point session_end(const HttpSession& session, const AuthOptions& options) {
    // The earlier of the two deadlines; end_expired_sessions schedules its next check just after
    // it.
    return std::min(session.last_seen + options.session_idle_timeout, session.created + options.session_max_age);
}

// A token as login() makes them: 64 hexadecimal digits. Anything else names no session.
bool token_shape(std::string_view token) {
    // Only lowercase hexadecimal passes, so a token with capitals or of another length yields no
    // key and is never looked up.
    if (token.size() != 64) return false;
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

core::Value role_list(const core::Value& roles) {
    // A single string becomes a one-element list and a sequence becomes a list of its items;
    // anything else becomes an empty list. Callers can therefore treat roles as a list.
    if (roles.is_str()) return core::Value::list({roles});
    if (roles.is_sequence()) return core::Value::list(roles.items());
    return core::Value::list();
}

}  // namespace

// Splits the header at each ';' and trims spaces and tabs around names and values. The first pair
// whose name matches wins, and one pair of surrounding double quotes is dropped: `a=1; sid="ab"`
// with name sid gives ab. A pair with no '=' is skipped, and no match gives an empty string.
std::string cookie_value(std::string_view cookie_header, std::string_view name) {
    std::size_t start = 0;
    while (start < cookie_header.size()) {
        const auto end = std::min(cookie_header.find(';', start), cookie_header.size());
        const std::string_view pair = core::trim(cookie_header.substr(start, end - start), HTTP_BLANKS);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && core::trim(pair.substr(0, eq), HTTP_BLANKS) == name) {
            std::string_view value = core::trim(pair.substr(eq + 1), HTTP_BLANKS);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        start = end + 1;
    }
    return {};
}

std::string address_of(std::string_view remote) {
    if (!remote.empty() && remote.front() == '[') {
        const auto close = remote.find(']');
        return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    const auto colon = remote.rfind(':');
    if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
    return std::string(remote);
}

// ---------------------------------------------------------------------------------------------
// LoginThrottle

std::chrono::milliseconds LoginThrottle::wait_for(const std::string& address) {
    // An address that never failed waits nothing. A record older than failure_memory is erased
    // here, so old failures are also dropped when they are looked up, not only when a new address
    // arrives.
    auto it = failures_.find(address);
    if (it == failures_.end()) return std::chrono::milliseconds(0);
    const auto now = options_.now();
    if (now - it->second.last_failure > options_.failure_memory) {
        failures_.erase(it);
        return std::chrono::milliseconds(0);
    }
    if (now >= it->second.next_allowed) return std::chrono::milliseconds(0);
    // Rounded up, so a remaining 1.2 ms answers 2 ms and never 0 while a wait is still due.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.next_allowed - now);
}

void LoginThrottle::record_failure(const std::string& address) {
    const auto now = options_.now();
    // Only a new address can grow the map. At the cap, expired records go first and, if none had
    // expired, the record with the oldest failure, so the map never holds more than
    // max_tracked_addresses.
    if (failures_.size() >= options_.max_tracked_addresses && !failures_.contains(address)) {
        // Forget the runs that have run out; when none has, the oldest one.
        std::erase_if(failures_,
                      [&](const auto& entry) { return now - entry.second.last_failure > options_.failure_memory; });
        if (failures_.size() >= options_.max_tracked_addresses) {
            auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
                return a.second.last_failure < b.second.last_failure;
            });
            failures_.erase(oldest);
        }
    }
    Record& record = failures_[address];
    // A run of failures that ended longer than failure_memory ago starts over from zero.
    if (record.failures > 0 && now - record.last_failure > options_.failure_memory) record = Record{};
    ++record.failures;
    record.last_failure = now;
    // Until failures reaches free_failures_ there is no delay; from then on the delay doubles with
    // each failure. Example with free_failures_ 3 and a base delay of 1 s: the third failure waits
    // 1 s, the fourth 2 s and the fifth 4 s, up to max_delay. The shift stops at 20 doublings so
    // it cannot overflow.
    if (record.failures >= free_failures_) {
        const std::size_t doublings = std::min<std::size_t>(record.failures - free_failures_, 20);
        auto delay = options_.base_delay * (std::int64_t{1} << doublings);
        record.next_allowed = now + std::min(delay, options_.max_delay);
    } else {
        record.next_allowed = now;
    }
}

// A success wipes the record, so the next failure from this address counts from one.
void LoginThrottle::record_success(const std::string& address) { failures_.erase(address); }

// ---------------------------------------------------------------------------------------------
// The password checks' own threads

class PasswordChecks {
  public:
    // At least one thread even when the options ask for none; check_login counts capacity with the
    // same floor.
    explicit PasswordChecks(std::size_t threads) : pool_(std::max<std::size_t>(1, threads)) {}
    ~PasswordChecks() { pool_.join(); }

    // Runs `work` on one of these threads; the awaiting handler resumes on its own loop with the
    // result or the exception.
    template <typename T>
    Task<T> run(std::function<T()> work) {
        // co_spawn runs call() on a pool thread. Awaiting it with use_awaitable resumes this
        // coroutine on its own executor with the value, or rethrows whatever work threw.
        co_return co_await boost::asio::co_spawn(pool_.get_executor(), call<T>(std::move(work)),
                                                 boost::asio::use_awaitable);
    }
    void join() { pool_.join(); }

  private:
    template <typename T>
    static Task<T> call(std::function<T()> work) {
        co_return work();
    }
    boost::asio::thread_pool pool_;
};

// ---------------------------------------------------------------------------------------------
// AuthManager

AuthManager::AuthManager(core::Logger& logger, AuthOptions options, InstanceFactory make_instance)
    : logger_(logger),
      options_(std::move(options)),
      make_instance_(std::move(make_instance)),
      throttle_(options_),
      account_throttle_(options_, options_.account_free_failures),
      checks_(std::make_unique<PasswordChecks>(options_.password_check_threads)),
      login_tokens_(static_cast<double>(options_.login_burst)),
      login_tokens_at_(options_.now()) {
    // The login token bucket starts full at construction. Stored sessions are read back only when
    // a session file is named; otherwise store_ stays empty and every file step below is skipped.
    if (!options_.session_file.empty()) restore_sessions();
}

AuthManager::~AuthManager() {
    // Removals from the file that failed earlier get one last try here.
    if (store_ && !unremoved_.empty()) remove_ended_sessions();
}

void AuthManager::stop_password_checks() { checks_->join(); }

// A token bucket of login starts, called under mutex_. It refills at login_rate per second since
// the last call, up to login_burst, and each start takes one token. Example: burst 5, rate 0.5/s,
// 2 tokens and 4 s idle gives min(5, 2+2) = 4 tokens; one is taken and 3 remain. A clock that went
// back adds nothing.
bool AuthManager::take_login_start() {
    const auto now = options_.now();
    const double elapsed = std::chrono::duration<double>(now - login_tokens_at_).count();
    login_tokens_at_ = now;
    login_tokens_ = std::min(static_cast<double>(options_.login_burst),
                             login_tokens_ + std::max(0.0, elapsed) * options_.login_rate);
    if (login_tokens_ < 1.0) return false;
    login_tokens_ -= 1.0;
    return true;
}

void AuthManager::restore_sessions() {
    std::vector<StoredSession> stored;
    try {
        store_ = std::make_shared<SessionStore>(options_.session_file);
        stored = store_->load();
    } catch (const std::exception& error) {
        // A store that cannot be opened or read is dropped, so sessions are kept in memory only.
        store_.reset();
        logger_.error("%s [AUTH] Sessions are kept in memory only, they end when the server stops: %s", pc::LOG_PREFIX,
                      core::error_message(error));
        return;
    }
    const auto now = options_.now();
    for (auto& entry : stored) {
        HttpSession session;
        session.username = std::move(entry.username);
        session.user_id = std::move(entry.user_id);
        session.roles = role_list(entry.roles);
        session.vs_id = std::move(entry.vs_id);
        // Stored wall-clock seconds become steady-clock points relative to now, so the idle and
        // age limits keep running across the restart.
        session.created = steady_time(entry.created, now);
        session.last_seen = steady_time(entry.last_seen, now);
        session.stored_use->at = session.last_seen;
        // An expired entry, or one past max_sessions, is also removed from the file. forget runs
        // before token_hash is moved out of the entry.
        if (session_over(session, now, options_) || sessions_.size() >= options_.max_sessions) {
            forget(entry.token_hash);
            continue;
        }
        sessions_.emplace(std::move(entry.token_hash), std::move(session));
    }
    if (!sessions_.empty()) logger_.info("%s [AUTH] %s sessions taken up again", pc::LOG_PREFIX, sessions_.size());
}

// Ends the session `key` here and in the session file.
void AuthManager::forget(const std::string& key) {
    // The in-memory session goes at once. Its removal from the file is queued in unremoved_ and
    // the whole queue is tried, so a removal that failed earlier gets another try with each later
    // one.
    sessions_.erase(key);
    if (!store_) return;
    unremoved_.insert(key);
    remove_ended_sessions();
}

void AuthManager::remove_ended_sessions() {
    // Stops at the first failure and keeps that key and the rest for the next try. A key leaves
    // the queue only once its removal succeeded.
    for (auto it = unremoved_.begin(); it != unremoved_.end();) {
        try {
            store_->remove(*it);
        } catch (const std::exception& error) {
            logger_.error("%s [AUTH] Could not delete a session from %s (tried again later): %s", pc::LOG_PREFIX,
                          store_->file().string(), core::error_message(error));
            return;
        }
        it = unremoved_.erase(it);
    }
}

// The path every login takes. The bookkeeping runs under mutex_, the check runs on a
// password-check thread with no lock held, and the verdict is then recorded against both the
// address and the account. A Throttled or Busy refusal is logged and answered without running the
// check.
Task<AuthManager::LoginResult> AuthManager::check_login(std::string address, std::string username,
                                                        std::function<bool()> check) {
    LoginResult result;
    {
        // Every loop logs in through here: the bookkeeping holds the manager's lock (never across
        // the check).
        std::lock_guard lock(mutex_);
        // The longer of the two waits decides, so a guessed account is slowed from every address
        // and one address is slowed across every account.
        const auto wait = std::max(throttle_.wait_for(address), account_throttle_.wait_for(username));
        const std::size_t check_capacity =
            std::max<std::size_t>(1, options_.password_check_threads) + options_.password_check_queue;
        // Only one check runs per address at a time: a second attempt from the same address while
        // its first still runs is treated as throttled. retry_after is at least 1 s, and a wait of
        // 1.2 s rounds up to 2 s.
        if (wait.count() > 0 || attempts_in_progress_.contains(address)) {
            result.status = LoginResult::Status::Throttled;
            result.retry_after = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
        } else if (checks_pending_ >= check_capacity || !take_login_start()) {
            result.status = LoginResult::Status::Busy;
            result.retry_after = std::chrono::seconds(1);
        } else {
            // Both marks are undone on every exit below, whether normal or thrown, so an address
            // is never left blocked.
            attempts_in_progress_[address] = true;
            ++checks_pending_;
        }
    }
    if (result.status == LoginResult::Status::Throttled) {
        logger_.warning("%s [AUTH] Login attempt from %s refused: too many failed logins", pc::LOG_PREFIX, address);
        co_return result;
    }
    if (result.status == LoginResult::Status::Busy) {
        logger_.warning("%s [AUTH] Login attempt from %s refused: too many logins at once", pc::LOG_PREFIX, address);
        co_return result;
    }
    bool ok = false;
    try {
        ok = co_await checks_->run(std::move(check));
    } catch (...) {
        std::lock_guard lock(mutex_);
        attempts_in_progress_.erase(address);
        --checks_pending_;
        throw;
    }
    std::lock_guard lock(mutex_);
    attempts_in_progress_.erase(address);
    --checks_pending_;
    // A failed check feeds both throttles and leaves result's status as it was constructed; no
    // session is made.
    if (!ok) {
        throttle_.record_failure(address);
        account_throttle_.record_failure(username);
        co_return result;
    }
    account_throttle_.record_success(username);
    throttle_.record_success(address);
    result.status = LoginResult::Status::LoggedIn;
    co_return result;
}

// Runs the check through check_login and, on success, makes a session under mutex_. The check runs
// on another thread, but this coroutine's frame waits for it, so the references the check captures
// stay valid and `checked` is read only after the await.
Task<AuthManager::LoginResult> AuthManager::login(std::string address, std::string username, std::string password,
                                                  std::string cookie_header) {
    struct Checked {
        core::Value user_id;
        core::Value roles;
    };
    Checked checked;
    // Each check makes a framework instance of its own, so checks running on several threads share
    // none.
    std::function<bool()> check = [this, &username, &password, &checked] {
        std::unique_ptr<halcor::Halcor> instance = make_instance_();
        halcor::AuthService* auth = instance->auth();
        const core::Value entry = auth->user(username);
        // An unknown name costs a check of the decoy hash there, as much as a real one.
        if (username.empty() || !auth->login(username, password)) return false;
        checked.user_id = entry.get("id");
        checked.roles = role_list(entry.get("roles"));
        return true;
    };
    LoginResult result = co_await check_login(address, username, std::move(check));
    if (result.status != LoginResult::Status::LoggedIn) co_return result;
    std::lock_guard lock(mutex_);
    // Room is made before the insert, so sessions_ holds at most max_sessions afterwards.
    make_room();
    const auto now = options_.now();
    HttpSession session;
    session.username = username;
    session.user_id = checked.user_id;
    session.roles = checked.roles;
    session.vs_id = "vS_" + core::random_hex(4);
    session.created = now;
    session.last_seen = now;
    session.stored_use->at = now;
    // The raw token goes only to the caller for the cookie; the map and the file key the session
    // by token_hash of it, which session_key_in recomputes from each request's cookie.
    result.session_id = core::random_hex(32);
    const std::string key = token_hash(result.session_id);
    // The file keeps both times as wall-clock seconds. A failed save is only logged, and the
    // session still works until the server stops. A successful save also retries the queued
    // removals.
    if (store_) {
        StoredSession stored{key,           session.username,       session.user_id,       session.roles,
                             session.vs_id, wall_seconds(now, now), wall_seconds(now, now)};
        try {
            store_->save(stored);
            if (!unremoved_.empty()) remove_ended_sessions();
        } catch (const std::exception& error) {
            logger_.error("%s [AUTH] Could not store the session of %s in %s (it ends when the server stops): %s",
                          pc::LOG_PREFIX, username, store_->file().string(), core::error_message(error));
        }
    }
    sessions_.emplace(key, std::move(session));
    // The browser's earlier session ends: its cookie no longer signs anyone in.
    const std::string previous = session_key_in(cookie_header);
    if (!previous.empty() && previous != key && sessions_.contains(previous)) {
        logger_.info("%s [AUTH] The earlier session of this browser (user %s) ended at a new login", pc::LOG_PREFIX,
                     sessions_.at(previous).username);
        forget(previous);
        // Connections registered under the old key are collected so the caller can close them.
        for (const auto& [ws, entry] : registered_) {
            if (entry.session_key == previous) result.replaced_connections.push_back(ws);
        }
    }
    co_return result;
}

// One login check handed from a connection's framework instance (off the loop) to the loop.
struct AuthManager::GateCall {
    std::string address;
    std::string username;
    std::function<bool()> check;
    // Guards done, result, error and wake between the loop that finishes the call and the
    // instance's thread that waits for it.
    std::mutex mutex;
    bool done = false;
    LoginResult result;
    std::exception_ptr error;
    std::function<void()> wake;

    // Takes wake under the mutex but calls it outside, so a waker that locks the call again cannot
    // deadlock. A waiter that registers after done was set sees done instead and does not wait.
    void finish(LoginResult answer, std::exception_ptr failure) {
        std::function<void()> waker;
        {
            std::lock_guard lock(mutex);
            done = true;
            result = std::move(answer);
            error = failure;
            waker = std::move(wake);
        }
        if (waker) waker();
    }
};

// Runs on the loop. An exception from check_login is captured and handed to the waiting thread
// instead of escaping this detached coroutine.
Task<void> AuthManager::run_gate_call(std::shared_ptr<GateCall> call) {
    std::exception_ptr failure;
    LoginResult answer;
    try {
        answer = co_await check_login(call->address, call->username, call->check);
    } catch (...) {
        failure = std::current_exception();
    }
    call->finish(std::move(answer), failure);
}

// Gives a framework instance a blocking login function. Each call spawns run_gate_call on the
// connection's loop, waits on the calling thread, then maps the LoginResult onto a LoginVerdict.
// The closure captures this, so it must not outlive the manager.
halcor::LoginGate AuthManager::login_gate(boost::asio::any_io_executor loop, std::string address) {
    return [this, loop, address](const std::string& username, std::function<bool()> check) {
        auto call = std::make_shared<GateCall>();
        call->address = address;
        call->username = username;
        call->check = std::move(check);
        // The shared_ptr keeps the call alive for the coroutine even after this function has
        // returned.
        boost::asio::co_spawn(loop, run_gate_call(call), boost::asio::detached);
        // The check is bounded by the pool's queue limit, so this wait ends with it; it gives up
        // only when the server stops (the call then owns all it needs and ends on its own).
        const bool finished = fiber_wait(GATE_WAIT_LIMIT, [&call](std::function<void()> wake) {
            // Testing done and storing wake under the same mutex finish() takes means finish
            // cannot slip in between the test and the registration.
            std::lock_guard lock(call->mutex);
            if (call->done) return true;
            call->wake = std::move(wake);
            return false;
        });
        halcor::LoginVerdict verdict;
        std::lock_guard lock(call->mutex);
        // A wait that gave up before the call finished answers Busy with a retry after 1 s. A call
        // that finished right at the limit still gives its real answer.
        if (!finished && !call->done) {
            verdict.outcome = halcor::LoginVerdict::Outcome::Busy;
            verdict.retry_after_seconds = 1;
            return verdict;
        }
        // An exception from the check or from the bookkeeping is rethrown on the instance's
        // thread.
        if (call->error) std::rethrow_exception(call->error);
        using Status = LoginResult::Status;
        using Outcome = halcor::LoginVerdict::Outcome;
        switch (call->result.status) {
            case Status::LoggedIn:
                verdict.outcome = Outcome::Accepted;
                break;
            case Status::Refused:
                verdict.outcome = Outcome::Refused;
                break;
            case Status::Throttled:
                verdict.outcome = Outcome::Throttled;
                break;
            case Status::Busy:
                verdict.outcome = Outcome::Busy;
                break;
        }
        // Only the Throttled and Busy branches of check_login set retry_after.
        verdict.retry_after_seconds = static_cast<int>(call->result.retry_after.count());
        return verdict;
    };
}

// First ends every session whose time is up; then, while still at the cap, it ends the session
// seen least recently. Example: with a cap of 2 and two live sessions last seen at 10 s and 50 s,
// the one seen at 10 s goes.
void AuthManager::make_room() {
    if (sessions_.size() < options_.max_sessions) return;
    const auto now = options_.now();
    std::vector<std::string> ended;
    for (const auto& [key, session] : sessions_) {
        if (session_over(session, now, options_)) ended.push_back(key);
    }
    for (const auto& key : ended) forget(key);
    while (sessions_.size() >= options_.max_sessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        // The key is copied first because forget erases the entry it points into.
        forget(std::string(oldest->first));
    }
}

// Answers an empty key for a missing or malformed cookie, which every caller treats as no session.
std::string AuthManager::session_key_in(std::string_view cookie_header) const {
    const std::string token = cookie_value(cookie_header, COOKIE_NAME);
    return token_shape(token) ? token_hash(token) : std::string();
}

// Expired sessions are forgotten on sight. A use refreshes last_seen and, when a write is due,
// writes to the file right away while mutex_ is held. The caller gets a copy and reads it without
// the lock.
std::shared_ptr<const HttpSession> AuthManager::session_for(std::string_view cookie_header) {
    const std::string key = session_key_in(cookie_header);
    if (key.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    const auto now = options_.now();
    if (session_over(it->second, now, options_)) {
        forget(key);
        return nullptr;
    }
    HttpSession& session = it->second;
    session.last_seen = now;
    // The file learns of the use now and then, not on every request.
    if (store_ && use_write_due(*session.stored_use, now, options_.stored_use_interval)) {
        store_use(*store_, key, now, wall_seconds(now, now), *session.stored_use, logger_);
    }
    return std::make_shared<const HttpSession>(session);
}

// Answers the connections registered under the ended session so the caller can close them. An
// unknown cookie changes nothing and answers none.
std::vector<Connection*> AuthManager::logout(std::string_view cookie_header) {
    std::vector<Connection*> opened;
    const std::string key = session_key_in(cookie_header);
    std::lock_guard lock(mutex_);
    auto it = key.empty() ? sessions_.end() : sessions_.find(key);
    if (it == sessions_.end()) return opened;
    logger_.info("%s [AUTH] User %s logged out", pc::LOG_PREFIX, it->second.username);
    forget(key);
    for (const auto& [ws, entry] : registered_) {
        if (entry.session_key == key) opened.push_back(ws);
    }
    return opened;
}

// HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps the browser from
// sending it on other sites' requests.
std::string AuthManager::session_cookie(const std::string& session_id) {
    return std::string(COOKIE_NAME) + "=" + session_id + "; Path=/; HttpOnly; SameSite=Strict";
}

// Same name and attributes with Max-Age=0, so the browser drops the cookie.
std::string AuthManager::expired_cookie() {
    return std::string(COOKIE_NAME) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

// A live session fills the user's fields, signs the connection's instance in, and parks the
// session key in pending_ until register_client. Without a session, a guest is admitted, or a none
// value is answered when guests are not allowed.
Task<core::Value> AuthManager::authenticate_client(Connection& ws, halcor::Walker* walker) {
    auto* instance = walker != nullptr ? dynamic_cast<halcor::Halcor*>(walker->halcor()) : nullptr;
    const std::string cookie_header = ws.request_header("Cookie");
    const std::shared_ptr<const HttpSession> session = session_for(cookie_header);
    core::Value info = core::Value::dict();
    if (session != nullptr) {
        // The first role becomes the connection's role, and no roles gives "user". The user id
        // falls back to the name when the account has none.
        const std::string role = session->roles.is_list() && !session->roles.as_list().empty()
                                     ? core::str(session->roles.as_list().front())
                                     : std::string("user");
        info.set(std::string(pc::MSG_KEY_USER), session->username);
        info.set(std::string(pc::CONTEXT_KEY_USER_ID),
                 session->user_id.is_none() ? core::Value(session->username) : session->user_id);
        info.set(std::string(pc::CONTEXT_KEY_APP_NAME), options_.app_name);
        info.set(std::string(pc::CONTEXT_KEY_ROLE), role);
        info.set("roles", core::Value::list(session->roles.as_list()));
        info.set(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), std::string(pc::DEFAULT_AUTH_CONTEXT));
        // Done before mutex_ is taken, so the instance's lock is never held inside the manager's.
        if (instance != nullptr) sign_in_instance(*instance, session.get());
        std::string key = session_key_in(cookie_header);
        std::lock_guard lock(mutex_);
        pending_[&ws] = std::move(key);
        co_return info;
    }
    {
        std::lock_guard lock(mutex_);
        // Clears a key parked by an earlier authentication of this connection, so it cannot be
        // registered for a guest.
        pending_.erase(&ws);
    }
    if (!options_.allow_guests) {
        logger_.info("%s [AUTH] Connection from %s refused: not logged in", pc::LOG_PREFIX,
                     ws.remote_address().empty() ? std::string("N/A") : ws.remote_address());
        co_return core::Value();
    }
    info.set(std::string(pc::CONTEXT_KEY_USER_ID), std::string(pc::ANONYMOUS_USER_ID));
    info.set(std::string(pc::CONTEXT_KEY_APP_NAME), options_.app_name);
    info.set(std::string(pc::CONTEXT_KEY_ROLE), std::string(pc::ROLE_GUEST));
    info.set("roles", core::Value::list({std::string(pc::ROLE_GUEST)}));
    info.set(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), std::string(pc::AUTH_CONTEXT_GUEST));
    if (instance != nullptr) sign_in_instance(*instance, nullptr);
    co_return info;
}

// Moves the key parked by authenticate_client into the registration. A guest registers with an
// empty key, which note_use skips and no session key ever matches.
void AuthManager::register_client(Connection& ws, const core::Value& auth_info) {
    std::lock_guard lock(mutex_);
    std::string session_key;
    if (auto it = pending_.find(&ws); it != pending_.end()) {
        session_key = std::move(it->second);
        pending_.erase(it);
    }
    registered_[&ws] = Registered{auth_info, std::move(session_key)};
}

// Writes the login state under the instance's own lock. A guest gets authenticated false, no name
// and the guest role; vS_id is set only for a session.
void AuthManager::sign_in_instance(halcor::Halcor& instance, const HttpSession* session) {
    auto guard = instance.lock();
    core::Value s = instance.session();
    if (session != nullptr) {
        s.set("vAuth", core::Value::dict({{"authenticated", true},
                                          {"username", session->username},
                                          {"roles", core::Value::list(session->roles.as_list())}}));
        s.set("vS_id", session->vs_id);
    } else {
        s.set("vAuth", core::Value::dict({{"authenticated", false},
                                          {"username", core::Value()},
                                          {"roles", core::Value::list({std::string(pc::ROLE_GUEST)})}}));
    }
}

core::Value AuthManager::client_auth_info(Connection& ws) const {
    std::lock_guard lock(mutex_);
    const auto found = registered_.find(&ws);
    return found != registered_.end() ? found->second.auth_info : core::Value();
}

// Also drops a key still pending. Answers the registration's info, or none when the connection was
// never registered.
core::Value AuthManager::unregister_client(Connection& ws) {
    std::lock_guard lock(mutex_);
    pending_.erase(&ws);
    auto it = registered_.find(&ws);
    if (it == registered_.end()) return core::Value();
    core::Value info = it->second.auth_info;
    registered_.erase(it);
    return info;
}

// Rebuilds a registered connection's info from what its instance now says: the signed-in name, the
// roles from its vAuth state and the account's id, or guest fields when no one is signed in.
// Answers none for an unregistered connection.
core::Value AuthManager::follow_instance(Connection& ws, halcor::Halcor& instance) {
    // The instance first, under its own lock; the manager's lock is never held around it.
    halcor::AuthService& signed_in = *instance.auth();
    const std::string username = signed_in.username();
    core::Value roles = core::Value::list();
    core::Value user_id;
    if (!username.empty()) {
        auto guard = instance.lock();
        const core::Value state = instance.session_ref().get("vAuth");
        roles = role_list(state.is_dict() ? state.get("roles") : core::Value());
        const core::Value entry = signed_in.user(username);
        user_id = entry.is_dict() ? entry.get("id") : core::Value();
    }
    core::Value info = core::Value::dict();
    if (!username.empty()) {
        info.set(std::string(pc::MSG_KEY_USER), username);
        info.set(std::string(pc::CONTEXT_KEY_USER_ID), user_id.is_none() ? core::Value(username) : user_id);
        info.set(std::string(pc::CONTEXT_KEY_APP_NAME), options_.app_name);
        info.set(std::string(pc::CONTEXT_KEY_ROLE),
                 roles.as_list().empty() ? std::string("user") : core::str(roles.as_list().front()));
        info.set("roles", roles);
        info.set(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), std::string(pc::DEFAULT_AUTH_CONTEXT));
    } else {
        info.set(std::string(pc::CONTEXT_KEY_USER_ID), std::string(pc::ANONYMOUS_USER_ID));
        info.set(std::string(pc::CONTEXT_KEY_APP_NAME), options_.app_name);
        info.set(std::string(pc::CONTEXT_KEY_ROLE), std::string(pc::ROLE_GUEST));
        info.set("roles", core::Value::list({std::string(pc::ROLE_GUEST)}));
        info.set(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), std::string(pc::AUTH_CONTEXT_GUEST));
    }
    std::lock_guard lock(mutex_);
    auto found = registered_.find(&ws);
    if (found == registered_.end()) return core::Value();
    // The connection's own session ids stay as they were.
    const core::Value earlier = found->second.auth_info;
    if (earlier.is_dict() && earlier.contains("palvar_session"))
        info.set("palvar_session", earlier.get("palvar_session"));
    found->second.auth_info = info;
    return info;
}

// Refreshes a registered connection's session on each message. When the file is due to hear of the
// use, it answers a closure that does the write, for the caller to run outside mutex_; otherwise
// it answers an empty function.
std::function<void()> AuthManager::note_use(Connection& ws) {
    std::lock_guard lock(mutex_);
    auto found = registered_.find(&ws);
    if (found == registered_.end() || found->second.session_key.empty()) return {};
    auto session = sessions_.find(found->second.session_key);
    if (session == sessions_.end()) return {};
    const auto now = options_.now();
    // A session whose time is up stays ended: its connections are about to be closed.
    if (session_over(session->second, now, options_)) return {};
    session->second.last_seen = now;
    // The file learns of the use now and then, not on every message.
    if (!store_ || !use_write_due(*session->second.stored_use, now, options_.stored_use_interval)) return {};
    // The closure holds shared pointers to the store and to the stored use, so it stays usable
    // even if the session is forgotten first. If it is destroyed unrun, HandedUseWrite clears the
    // writing mark.
    return [store = store_, key = found->second.session_key, now, seen = wall_seconds(now, now),
            write = std::make_shared<HandedUseWrite>(session->second.stored_use),
            &logger = logger_] { write->run(*store, key, now, seen, logger); };
}

// Ends every session whose time is up and answers their connections, together with the time of the
// next check. That time is the earliest remaining end plus 1 ms, but no later than now plus
// `longest`. Example: with longest 60 s and one session ending 5 s from now, the next check comes
// in 5.001 s.
AuthManager::Expiry AuthManager::end_expired_sessions(std::chrono::milliseconds longest) {
    Expiry expiry;
    const auto now = options_.now();
    expiry.next_check = now + longest;
    std::lock_guard lock(mutex_);
    std::vector<std::string> ended;
    for (const auto& [key, session] : sessions_) {
        if (session_over(session, now, options_)) {
            ended.push_back(key);
        } else {
            // Just past its end: the time is up once it has passed.
            expiry.next_check =
                std::min(expiry.next_check, session_end(session, options_) + std::chrono::milliseconds(1));
        }
    }
    for (const auto& key : ended) {
        // Logged before forget, which erases the entry the name is read from.
        logger_.info("%s [AUTH] The session of %s ended: its time is up", pc::LOG_PREFIX, sessions_.at(key).username);
        forget(key);
        for (const auto& [ws, entry] : registered_) {
            if (entry.session_key == key) expiry.connections.push_back(ws);
        }
    }
    return expiry;
}

}  // namespace palvar::host
