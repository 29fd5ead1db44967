#pragma once
// AuthService: users, roles and permissions from app.yaml, and the login state of one session.
//
// app.yaml:
//   users:
//     ada: {password_hash: "$argon2id$...", roles: [admin], email: ada@example.org, id: 1}
//   roles:
//     admin: {permissions: [users.manage, system.configure]}
//
// Passwords exist only as salted Argon2id hashes (libsodium crypto_pwhash_str, interactive
// limits); a user without a hash cannot log in. A role's permission "*" grants every
// permission. The login state lives in the session under "vAuth" ({"authenticated",
// "username", "roles"}), so the session shows who is logged in; it is read and changed under
// the instance's lock. Passwords never reach a log line.

#include <functional>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class Halcor;

// A new salted hash of `password` (Argon2id, interactive limits). Slow on purpose.
std::string hash_password(const std::string& password);
// True when `password` matches `hash`; false for a malformed hash.
bool verify_password(const std::string& hash, const std::string& password);
// A hash no password matches in practice: checked for user names that are no user, so that they
// cost as much as real ones and timing does not tell which names exist.
const std::string& decoy_password_hash();

// How a login attempt ended. Throttled and Busy: the password was not checked; try again after
// `retry_after_seconds`.
struct LoginVerdict {
    enum class Outcome { Accepted, Refused, Throttled, Busy };
    Outcome outcome = Outcome::Refused;
    int retry_after_seconds = 0;
};
// Decides whether and where a login's password check runs: it may run `check` (which answers
// whether the password matched) or refuse to. The server installs one that shares its login
// throttle and password-check pool in every instance that may check a password: a connection's,
// and the temporary instance of a page run from the browser's terminal (the connection's gate).
using LoginGate = std::function<LoginVerdict(const std::string& username, std::function<bool()> check)>;
// A gate that checks no password and refuses every login (logging why at error level): for an
// instance that serves a browser but was given no gate, so that no door checks passwords outside
// the server's budget of guesses.
LoginGate refusing_login_gate(core::Logger* logger);

// The login of a submitted form: `vConv` holds "username" and "password". Answers
// {"success": bool, "username": name, "message": text}; the password is never part of it. A
// throttled or busy attempt adds "retryAfter" (seconds).
core::Value handle_vLogin(Halcor& halcor, const core::Value& vConv);

class AuthService : public Auth {
  public:
    explicit AuthService(Halcor& halcor);

    bool is_authenticated() override;
    // `requirement`: one role name or a list of names; with a list any held name grants.
    bool has_role(const core::Value& requirement) override;
    bool has_permission(const core::Value& requirement) override;

    // Checks the password against the user's stored hash, through the login gate when one is set
    // (else at once: the terminal's one local user); on success the session is logged in as that
    // user.
    LoginVerdict attempt_login(const std::string& username, const std::string& password);
    // attempt_login(), answering whether it succeeded.
    bool login(const std::string& username, const std::string& password);
    // Set once, before the instance runs anything.
    void set_login_gate(LoginGate gate) { gate_ = std::move(gate); }
    // Called after every change of the signed-in user (a login, a logout), on the thread that
    // made it, outside the instance's lock. Set once, before the instance runs anything.
    void set_on_user_change(std::function<void()> listener) { on_user_change_ = std::move(listener); }
    // The gate set (empty: none), for an instance that checks passwords on this one's behalf.
    const LoginGate& login_gate() const { return gate_; }
    void logout();
    // The logged-in user's name, or empty.
    std::string username();
    // The user's entry of app.yaml (a dict), or none.
    core::Value user(const std::string& username) const;

  private:
    core::Value state();
    core::Value permissions_of(const core::Value& roles) const;

    Halcor& halcor_;
    LoginGate gate_;
    std::function<void()> on_user_change_;
};

// The words of a login that was throttled or found the server busy, for the user.
std::string login_retry_message(const LoginVerdict& verdict);

}  // namespace halcor
