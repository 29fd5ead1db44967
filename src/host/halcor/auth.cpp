/*
 * Handles password hashing with libsodium and the login state of one instance's session.
 * AuthService reads users and roles from the app config on each call. It keeps who is logged in in
 * the session dict "vAuth", which state() creates on first use; reads and changes of that dict
 * happen under the instance's lock, while config reads and password checks run outside it.
 * attempt_login wraps the hash comparison in a closure, hands it to the login gate or runs it
 * blocking, then records the user and notifies the listener. handle_vLogin turns the verdict into
 * the reply a login form gets.
 */
#include "host/halcor/auth.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "core/random_id.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor {

namespace {

// The function-local static runs sodium_init once per process, even with concurrent first callers.
// Its result is kept, so a failed initialisation throws on every later call too.
void ensure_sodium() {
    static const int ready = sodium_init();
    if (ready < 0) throw core::RuntimeError("libsodium could not be initialised");
}

// True when some name of `requirement`, a single value or a list, equals an entry of `held`. A
// held value that is not a sequence grants nothing, and neither does an empty requirement list.
// Example: held [admin, editor] with requirement [viewer, editor] gives true.
bool holds_any(const core::Value& held, const core::Value& requirement) {
    auto holds = [&](const core::Value& name) {
        if (!held.is_sequence()) return false;
        for (const auto& h : held.items()) {
            if (core::equals(h, name)) return true;
        }
        return false;
    };
    if (requirement.is_sequence()) {
        for (const auto& name : requirement.items()) {
            if (holds(name)) return true;
        }
        return false;
    }
    return holds(requirement);
}

}  // namespace

std::string hash_password(const std::string& password) {
    ensure_sodium();
    // crypto_pwhash_str writes a NUL-terminated string that fits this buffer; it is copied into
    // the result below.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw core::RuntimeError("Password hashing ran out of memory");
    }
    return std::string(out);
}

bool verify_password(const std::string& hash, const std::string& password) {
    ensure_sodium();
    // An empty string, or one too long to fit the buffer with its terminator, is refused before
    // libsodium sees it.
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoy_password_hash() {
    // Built on the first call and kept for the process. The random password is never stored, so no
    // known password matches it.
    static const std::string hash = hash_password(core::random_hex(16));
    return hash;
}

LoginGate refusing_login_gate(core::Logger* logger) {
    // Never runs `check`, so no hash is computed; the verdict carries no retry time.
    return [logger](const std::string&, const std::function<bool()>&) {
        if (logger != nullptr) logger->error("[Auth] No password was checked: this instance has no login gate");
        return LoginVerdict{LoginVerdict::Outcome::Refused, 0};
    };
}

std::string login_retry_message(const LoginVerdict& verdict) {
    // Clamps to at least one second: 0 gives "Try again in 1 second." and 30 gives "Try again in
    // 30 seconds.". Any outcome other than Busy reads as failed logins.
    const int seconds = std::max(1, verdict.retry_after_seconds);
    const std::string when = "Try again in " + std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
    if (verdict.outcome == LoginVerdict::Outcome::Busy) return "Too many logins at once. " + when;
    return "Too many failed logins. " + when;
}

AuthService::AuthService(Halcor& halcor) : halcor_(halcor) {}

// Takes the lock itself and creates the default logged-out dict when the session has none, so
// callers always get a dict. Callers must take the lock again after this call, not around it.
core::Value AuthService::state() {
    auto guard = halcor_.lock();
    core::Value session = halcor_.session();
    core::Value s = session.get("vAuth");
    if (!s.is_dict()) {
        s = core::Value::dict({{"authenticated", false}, {"username", core::Value()}, {"roles", core::Value::list()}});
        session.set("vAuth", s);
    }
    return s;
}

bool AuthService::is_authenticated() {
    const core::Value s = state();
    auto guard = halcor_.lock();
    return core::truthy(s.get("authenticated"));
}

std::string AuthService::username() {
    const core::Value s = state();
    auto guard = halcor_.lock();
    const core::Value name = s.get("username");
    // A stored name counts only while "authenticated" is truthy; otherwise the answer is empty.
    return core::truthy(s.get("authenticated")) && name.is_str() ? name.as_str() : std::string();
}

bool AuthService::has_role(const core::Value& requirement) {
    const core::Value s = state();
    auto guard = halcor_.lock();
    if (!core::truthy(s.get("authenticated"))) return false;
    return holds_any(s.get("roles"), requirement);
}

// Collects the permissions of each role found in the app's roles table, in role order and with
// duplicates kept. Unknown roles add nothing, and neither do entries without a permissions list, a
// roles value that is not a list, or a missing table.
core::Value AuthService::permissions_of(const core::Value& roles) const {
    core::Value all = core::Value::list();
    const core::Value role_table = halcor_.config().app().get("roles");
    if (!roles.is_sequence() || !role_table.is_dict()) return all;
    for (const auto& role : roles.items()) {
        const core::Value entry = role_table.get(role);
        const core::Value perms = entry.is_dict() ? entry.get("permissions") : core::Value();
        if (perms.is_sequence()) {
            for (const auto& p : perms.items()) all.as_list().push_back(p);
        }
    }
    return all;
}

bool AuthService::has_permission(const core::Value& requirement) {
    const core::Value s = state();
    std::string name;
    core::Value roles;
    {
        auto guard = halcor_.lock();
        if (!core::truthy(s.get("authenticated"))) return false;
        roles = s.get("roles");
        name = core::str(s.get("username"));
    }
    core::Value held = permissions_of(roles);
    // A user's own permissions add to those of the roles. Example: role admin grants
    // [users.manage] and the user lists [reports.view]; "reports.view" is then held.
    const core::Value own = user(name).is_dict() ? user(name).get("permissions") : core::Value();
    if (own.is_sequence()) {
        for (const auto& p : own.items()) held.as_list().push_back(p);
    }
    // A "*" from any role or from the user's own list grants every requirement.
    if (holds_any(held, core::Value("*"))) return true;
    return holds_any(held, requirement);
}

// A users table that is not a dict, or an entry that is not a dict, reads as no user.
core::Value AuthService::user(const std::string& username) const {
    const core::Value users = halcor_.config().app().get("users");
    if (!users.is_dict()) return core::Value();
    const core::Value entry = users.get(username);
    return entry.is_dict() ? entry : core::Value();
}

bool AuthService::login(const std::string& username, const std::string& password) {
    return attempt_login(username, password).outcome == LoginVerdict::Outcome::Accepted;
}

LoginVerdict AuthService::attempt_login(const std::string& username, const std::string& password) {
    const core::Value entry = user(username);
    const core::Value hash = entry.is_dict() ? entry.get("password_hash") : core::Value();
    // By value: a gate may hand the check to another thread.
    std::function<bool()> check = [hash, password] {
        if (!hash.is_str()) {
            verify_password(decoy_password_hash(), password);
            return false;
        }
        return verify_password(hash.as_str(), password);
    };
    LoginVerdict verdict;
    // The gate decides whether and where the check runs, and may answer Throttled or Busy without
    // running it.
    if (gate_) {
        verdict = gate_(username, std::move(check));
    } else {
        // Argon2id takes tens of milliseconds: a page's fiber waits for it off its event loop.
        verdict.outcome = core::run_blocking(check) ? LoginVerdict::Outcome::Accepted : LoginVerdict::Outcome::Refused;
    }
    if (verdict.outcome == LoginVerdict::Outcome::Throttled || verdict.outcome == LoginVerdict::Outcome::Busy) {
        return verdict;  // the gate has said why
    }
    if (verdict.outcome != LoginVerdict::Outcome::Accepted) {
        // A typed name that is no user may be a password typed into the wrong field: only the
        // names of app.yaml's users reach the log.
        if (entry.is_dict()) {
            halcor_.logger()->warning("[Auth] Login refused for user '%s'", username);
        } else {
            halcor_.logger()->warning("[Auth] Login refused for an unknown user name");
        }
        return verdict;
    }
    core::Value roles = entry.get("roles");
    // Roles may be written as one name, so "admin" becomes [admin]; any other value that is not a
    // list gives no roles.
    if (roles.is_str()) roles = core::Value::list({roles});
    if (!roles.is_sequence()) roles = core::Value::list();
    const core::Value s = state();
    {
        // The three fields change together under one lock, so a locked reader never sees a name
        // without its roles.
        auto guard = halcor_.lock();
        s.set("authenticated", true);
        s.set("username", username);
        s.set("roles", roles);
    }
    halcor_.logger()->info("[Auth] User '%s' logged in", username);
    // The listener runs after the lock is released and after the login is logged.
    if (on_user_change_) on_user_change_();
    return verdict;
}

void AuthService::logout() {
    const core::Value s = state();
    std::string was;
    {
        auto guard = halcor_.lock();
        // The name is read before the reset, so the log line names the user who left. Logging out
        // when nobody is logged in still logs and notifies.
        was = core::str(s.get("username"));
        s.set("authenticated", false);
        s.set("username", core::Value());
        s.set("roles", core::Value::list());
    }
    halcor_.logger()->info("[Auth] User '%s' logged out", was);
    if (on_user_change_) on_user_change_();
}

core::Value handle_vLogin(Halcor& halcor, const core::Value& vConv) {
    // A vConv that is not a dict gives empty strings. An empty username skips attempt_login
    // entirely and leaves the default Refused verdict, with no password check and no log line.
    const std::string username = vConv.is_dict() ? core::str(vConv.get("username", "")) : std::string();
    const std::string password = vConv.is_dict() ? core::str(vConv.get("password", "")) : std::string();
    LoginVerdict verdict;
    if (!username.empty()) verdict = halcor.auth()->attempt_login(username, password);
    const bool ok = verdict.outcome == LoginVerdict::Outcome::Accepted;
    // Throttled and Busy replies carry retryAfter clamped to at least 1, matching the seconds
    // named in the message.
    if (verdict.outcome == LoginVerdict::Outcome::Throttled || verdict.outcome == LoginVerdict::Outcome::Busy) {
        return core::Value::dict({{"success", false},
                                  {"username", username},
                                  {"message", login_retry_message(verdict)},
                                  {"retryAfter", std::max(1, verdict.retry_after_seconds)}});
    }
    // A refused attempt answers the same "Login failed." whether or not the name is a user.
    return core::Value::dict({{"success", ok},
                              {"username", username},
                              {"message", ok ? "Welcome, " + username + "." : std::string("Login failed.")}});
}

}  // namespace halcor
