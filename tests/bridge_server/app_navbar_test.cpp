/*
 * Tests AppNavbar, which reads the navbar entry of an app's configuration and renders it as HTML
 * for an instance. The first test feeds malformed entries and expects a ValueError whose message
 * names the bad part. It also expects an app without a navbar to be unconfigured. The second test
 * signs three kinds of user into fresh instances and checks that each rendered bar holds only the
 * items whose access rules admit that user.
 */
#include "bridge_server/app_navbar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_server/server_fixture.hpp"
#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/auth_manager.hpp"

namespace palvar::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AppNavbarTest, AnEntryThatCannotBeReadIsRefusedNamingIt) {
    struct Case {
        const char* yaml;
        const char* names;
    };
    // Each case breaks one part: a list where a mapping is needed, items that are not a list, a
    // brand that is a list, and a theme of blue.
    for (const Case& c : std::vector<Case>{{"navbar: [Home]", "navbar must be a mapping"},
                                           {"navbar: {items: Home}", "navbar.items"},
                                           {"navbar: {items: [], brand: [a]}", "navbar.brand"},
                                           {"navbar: {items: [], theme: blue}", "navbar.theme"}}) {
        try {
            AppNavbar navbar(core::from_yaml(c.yaml));
            // Reaching this line means the constructor took input it should have refused.
            ADD_FAILURE() << c.yaml << " was taken";
        } catch (const core::ValueError& error) {
            EXPECT_THAT(error.message(), HasSubstr(c.names)) << c.yaml;
        }
    }
    // An app without a navbar key is not an error; its bar is simply not configured.
    EXPECT_FALSE(AppNavbar(core::from_yaml("name: No bar")).configured());
}

TEST(AppNavbarTest, EachUserSeesTheItemsTheirAccessRulesAllow) {
    halcor::testing::TempApp app;
    app.write("app.yaml", std::string(testing::TEST_APP_YAML) + R"(navbar:
  theme: dark
  items:
    - Home
    - Reports: {vRBAC: {require_permission: reports.view}}
    - Admin: {vRBAC: {require_role: admin}, vSub: [Users]}
    - Welcome: {vRBAC: {vGuest: true}}
)");
    halcor::SharedApp shared(app.root());
    const AppNavbar navbar(shared.app);
    ASSERT_TRUE(navbar.configured());
    // Each call builds a new instance and signs it in with a session holding one role. A null user
    // signs it in with no session at all, so nothing carries over between users.
    const auto bar_of = [&](const char* user, const char* role) {
        auto instance = halcor::Halcor::for_bridge(shared);
        HttpSession session;
        session.username = user == nullptr ? "" : user;
        // A guest gets a role list holding one empty string.
        session.roles = core::Value::list({role == nullptr ? "" : role});
        AuthManager::sign_in_instance(*instance, user == nullptr ? nullptr : &session);
        return navbar.html_for(*instance);
    };
    const std::string admin = bar_of("ada", "admin");
    EXPECT_THAT(
        admin,
        HasSubstr(
            R"(<nav class="vNavbar vNavbar-dark kivel-navbar-meta" role="navigation"><a href="/" class="vNavbar-brand">Test app</a>)"));
    // The admin's Admin item links to its sub-item, so its href is /Admin/Users.
    EXPECT_THAT(admin, HasSubstr(R"(data-nav-href="/Reports")"));
    EXPECT_THAT(admin, HasSubstr(R"(data-nav-href="/Admin/Users")"));
    // Welcome is marked for guests only, so a signed-in admin does not see it.
    EXPECT_THAT(admin, Not(HasSubstr("Welcome")));
    const std::string member = bar_of("bob", "member");
    EXPECT_THAT(member, HasSubstr(R"(data-nav-href="/Reports")"));
    // The member sees Reports but not Admin, which requires the admin role.
    EXPECT_THAT(member, Not(HasSubstr("Admin")));
    const std::string guest = bar_of(nullptr, nullptr);
    // A guest sees the item without rules and the guest-only item, but not Reports.
    EXPECT_THAT(guest, HasSubstr(R"(data-nav-href="/Home")"));
    EXPECT_THAT(guest, HasSubstr(R"(data-nav-href="/Welcome")"));
    EXPECT_THAT(guest, Not(HasSubstr("Reports")));
}

}  // namespace
}  // namespace palvar::host
