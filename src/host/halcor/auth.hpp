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

#include <string>

#include "core/value.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class Halcor;

// A new salted hash of `password` (Argon2id, interactive limits). Slow on purpose.
std::string hash_password(const std::string& password);
// True when `password` matches `hash`; false for a malformed hash.
bool verify_password(const std::string& hash, const std::string& password);

// The login of a submitted form: `vConv` holds "username" and "password". Answers
// {"success": bool, "username": name, "message": text}; the password is never part of it.
core::Value handle_vLogin(Halcor& halcor, const core::Value& vConv);

class AuthService : public Auth {
  public:
    explicit AuthService(Halcor& halcor);

    bool is_authenticated() override;
    // `requirement`: one role name or a list of names; with a list any held name grants.
    bool has_role(const core::Value& requirement) override;
    bool has_permission(const core::Value& requirement) override;

    // Checks the password against the user's stored hash; on success the session is logged in
    // as that user. Answers whether it succeeded.
    bool login(const std::string& username, const std::string& password);
    void logout();
    // The logged-in user's name, or empty.
    std::string username();
    // The user's entry of app.yaml (a dict), or none.
    core::Value user(const std::string& username) const;

  private:
    core::Value state();
    core::Value permissions_of(const core::Value& roles) const;

    Halcor& halcor_;
};

}  // namespace halcor
