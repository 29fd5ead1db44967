/*
 * Tests login, role and permission checks and password hashing against an app.yaml with three
 * users and two roles. The suite hashes one password before any test runs, and each test's SetUp
 * writes that hash into the config and builds a fresh ScriptedHalcor whose AuthService the tests
 * drive. The instance's session and logger are then read back to see what a login stored and what
 * it wrote to the log. SetUpTestSuite must have run before SetUp, which dereferences hash_.
 */
#include <gtest/gtest.h>

#include "host/halcor/auth.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

// Argon2id is slow on purpose: the suite computes one hash and shares it between both users.
class AuthTest : public ::testing::Test {
  protected:
    // Allocated once for the whole suite and freed in TearDownTestSuite; every SetUp dereferences
    // it, so it must be set before any test runs.
    static void SetUpTestSuite() { hash_ = new std::string(hash_password(password())); }
    static void TearDownTestSuite() { delete hash_; }
    // Returns the same text on every call, which the tests then search for in the hash and in
    // every log line.
    static std::string password() { return "test-only-" + std::to_string(7 * 6); }

    void SetUp() override {
        // ada lists her roles, bob names a single role and adds a permission of his own, and eve
        // has no password_hash; admin grants '*' and member grants reports.view.
        app_.write("app.yaml",
                   "users:\n"
                   "  ada: {roles: [admin], email: ada@example.org, password_hash: '" +
                       *hash_ +
                       "'}\n"
                       "  bob: {roles: member, permissions: [reports.export], password_hash: '" +
                       *hash_ +
                       "'}\n"
                       "  eve: {roles: [admin]}\n"
                       "roles:\n"
                       "  admin: {permissions: ['*']}\n"
                       "  member: {permissions: [reports.view]}\n");
        // Built after app.yaml is written, so the new instance reads this config; each test gets a
        // fresh instance, and with it a fresh session and log.
        halcor_ = std::make_unique<ScriptedHalcor>(app_.root());
    }
    // Goes through ScriptedHalcor's arrow operator to the instance's auth service, which is valid
    // only after SetUp.
    AuthService& auth() { return *(*halcor_)->auth(); }

    static std::string* hash_;
    TempApp app_;
    std::unique_ptr<ScriptedHalcor> halcor_;
};
std::string* AuthTest::hash_ = nullptr;

TEST_F(AuthTest, StoresOnlySaltedArgon2idHashes) {
    // rfind from position 0 only looks at the start, so this checks that the hash begins with the
    // argon2id tag.
    EXPECT_EQ(hash_->rfind("$argon2id$", 0), 0u);
    // The plain password must not appear anywhere inside the stored hash.
    EXPECT_EQ(hash_->find(password()), std::string::npos);
    EXPECT_FALSE(verify_password("not a hash", password()));
    EXPECT_FALSE(verify_password("", password()));
}

TEST_F(AuthTest, LoginChecksThePasswordAndKeepsTheStateInTheSession) {
    EXPECT_FALSE(auth().is_authenticated());
    EXPECT_FALSE(auth().login("ada", password() + "x"));
    EXPECT_FALSE(auth().is_authenticated());
    EXPECT_FALSE(auth().login("eve", ""));  // a user without a hash never logs in
    EXPECT_FALSE(auth().login("nobody", password()));

    // bob rather than ada, so the checks below see a member who also has one permission of his
    // own.
    EXPECT_TRUE(auth().login("bob", password()));
    EXPECT_TRUE(auth().is_authenticated());
    EXPECT_EQ(auth().username(), "bob");
    // The login state is also kept in the session under vAuth, not only inside the service.
    const core::Value state = (*halcor_)->session().get("vAuth");
    EXPECT_EQ(core::str(state.get("username")), "bob");

    // Roles: one name or a list, any listed name grants.
    EXPECT_TRUE(auth().has_role("member"));
    EXPECT_FALSE(auth().has_role("admin"));
    // A list passes if any one name matches: admin fails but member holds, while admin and owner
    // both fail below.
    EXPECT_TRUE(auth().has_role(core::Value::list({"admin", "member"})));
    EXPECT_FALSE(auth().has_role(core::Value::list({"admin", "owner"})));
    // Permissions come from the roles and from the user's own list.
    EXPECT_TRUE(auth().has_permission("reports.view"));
    EXPECT_TRUE(auth().has_permission("reports.export"));
    EXPECT_FALSE(auth().has_permission("users.delete"));
    EXPECT_TRUE(auth().has_permission(core::Value::list({"users.delete", "reports.view"})));

    // After logout the same checks fail, so roles and permissions follow the current login only.
    auth().logout();
    EXPECT_FALSE(auth().is_authenticated());
    EXPECT_FALSE(auth().has_role("member"));
    EXPECT_FALSE(auth().has_permission("reports.view"));

    for (const auto& line : halcor_->logger.texts()) {
        EXPECT_EQ(line.find(password()), std::string::npos) << line;
    }
}

TEST_F(AuthTest, NeitherPasswordsNorHashesNorUnknownNamesReachTheLog) {
    // Passing the password as the user name checks that unknown names are also kept out of the
    // log.
    EXPECT_FALSE(auth().login(password(), password()));  // the password typed as the user name
    EXPECT_FALSE(auth().login("ada", password() + "x"));
    EXPECT_TRUE(auth().login("ada", password()));
    auth().logout();
    const auto lines = halcor_->logger.texts();
    // Four calls leave exactly four lines, and the loop checks each of them for the password and
    // the hash tag.
    EXPECT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(password()), std::string::npos) << line;
        EXPECT_EQ(line.find("argon2"), std::string::npos) << line;
    }
}

TEST_F(AuthTest, TheStarPermissionGrantsEverything) {
    // handle_vLogin takes a dict with username and password and answers a dict; a successful call
    // also logs the user into the auth service.
    const core::Value answer =
        handle_vLogin(**halcor_, core::Value::dict({{"username", "ada"}, {"password", password()}}));
    EXPECT_EQ(core::repr(answer), "{'success': True, 'username': 'ada', 'message': 'Welcome, ada.'}");
    // ada's admin role grants '*', which matches even a permission name listed nowhere.
    EXPECT_TRUE(auth().has_permission("anything.at.all"));
    EXPECT_TRUE(auth().has_role("admin"));
}

}  // namespace
}  // namespace halcor
