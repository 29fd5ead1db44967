// What a new user meets at the server's HTTP side on the first day: a refused sign-in keeps where
// the user was going, an app without a navigation bar answers "no content" for it, the bar's links
// show labels, and the server's own Content-Security-Policy lets the bar's markup through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <regex>
#include <string>

#include "bridge/navbar_markup.hpp"
#include "bridge_server/app_navbar.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/yaml.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/auth_manager.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(FirstDayHttp, ARefusedSignInGoesBackToTheFormWithWhereTheUserWasGoing) {
    ServerFixture fx([](auto& o) { o.auth.base_delay = std::chrono::milliseconds(1); });
    struct Case {
        const char* body;
        const char* location;
    };
    for (const Case& c : {
             Case{"username=ada&password=wrong&next=%2FData_Room%2FUser_List",
                  "/login.html?error=invalid&next=%2FData_Room%2FUser_List"},
             Case{"username=ada&password=&next=%2FSurvey", "/login.html?error=required&next=%2FSurvey"},
             // An address of another site is never kept.
             Case{"username=ada&password=wrong&next=%2F%2Fevil.example", "/login.html?error=invalid"},
             Case{"username=ada&password=wrong", "/login.html?error=invalid"},
         }) {
        const auto refused = http_request(fx.port, "POST", "/login", c.body);
        EXPECT_EQ(refused.status, 303) << c.body;
        // Throttled after the first failures: the address is kept all the same.
        const std::string location =
            std::regex_replace(refused.header("location"), std::regex("error=throttled&retry=\\d+"), "error=invalid");
        EXPECT_EQ(location, c.location) << c.body;
    }
}

TEST(FirstDayHttp, AnAppWithoutANavigationBarAnswersNoContentForIt) {
    ServerFixture fx([](auto& o) { o.allow_guests = true; });
    const auto bar = http_request(fx.port, "GET", "/navbar");
    EXPECT_EQ(bar.status, 204);
    EXPECT_EQ(bar.body, "");
}

// An app nobody can sign in to, whose login page can only refuse, is told at the start; an app
// with a user who can, or with guests admitted, is not.
TEST(FirstDayHttp, AnAppNobodyCanUseIsToldAtTheStart) {
    struct Case {
        const char* name;
        std::string app_yaml;
        bool guests;
        bool warned;
    };
    const Case cases[] = {
        {"users, no guests", TEST_APP_YAML, false, false},
        {"no users, no guests", "name: Empty\n", false, true},
        {"users without a password hash, no guests", "name: Empty\nusers:\n  ada: {roles: [admin]}\n", false, true},
        {"no users, guests", "name: Empty\n", true, false},
    };
    const std::string warning =
        "[Palvar] [WARN] Nobody can use this app: app.yaml lists no user with a password_hash, "
        "and guests are not admitted, so its login page refuses everyone. Add a user (echo 'a "
        "password' | palvar hash-password makes the hash) or admit guests "
        "(PALVAR_ALLOW_GUESTS: true)";
    for (const Case& c : cases) {
        halcor::testing::TempApp app;
        app.write("app.yaml", c.app_yaml);
        ServerFixture fx([&](auto& o) {
            o.app_dir = app.root();
            o.allow_guests = c.guests;
        });
        const auto warnings = fx.logger.texts(core::LogLevel::Warning);
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), c.warned ? 1 : 0) << c.name;
    }
}

// The SHA-256 digest of `text` in base64, as a Content-Security-Policy source names it.
std::string csp_digest(const std::string& text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(encoded) + "'";
}

TEST(FirstDayHttp, ThePolicyAllowsTheNavigationBarsOneInlineStyleAndNoOther) {
    ASSERT_GE(sodium_init(), 0);
    const std::string markup = navbar_markup::build_nav_html(core::Value::list());
    std::smatch style;
    ASSERT_TRUE(std::regex_search(markup, style, std::regex("style=\"([^\"]*)\"")));
    ServerFixture fx([](auto& o) { o.allow_guests = true; });
    const std::string policy = http_request(fx.port, "GET", "/").header("content-security-policy");
    EXPECT_THAT(policy, HasSubstr("style-src 'self' 'unsafe-hashes' " + csp_digest(style[1]) + ";"));
    EXPECT_THAT(policy, Not(HasSubstr("unsafe-inline")));
    EXPECT_THAT(policy, HasSubstr("default-src 'self'"));
}

TEST(FirstDayHttp, NavigationBarLinksShowTheirLabelsOrReadableNames) {
    halcor::testing::TempApp app;
    app.write("app.yaml", std::string(TEST_APP_YAML) + R"(navbar:
  items:
    - Showcase
    - Survey: A short survey
    - Data_Room: {label: Data & more, vSub: [User_List, {$^Sign_Up: Sign up}, Team_Setup]}
    - Staff_Room: {label: Staff room, vRBAC: {require_role: admin}}
)");
    halcor::SharedApp shared(app.root());
    const host::AppNavbar navbar(shared.app);
    auto instance = halcor::Halcor::for_bridge(shared);
    host::HttpSession session;
    session.username = "ada";
    session.roles = core::Value::list({"admin"});
    host::AuthManager::sign_in_instance(*instance, &session);
    const std::string html = navbar.html_for(*instance);
    for (const char* link : {
             R"(data-nav-href="/Showcase">Showcase</a>)",
             R"(data-nav-href="/Survey">A short survey</a>)",
             R"(<a href="/Data_Room" class="vNav-link vDropdown-toggle" data-nav-action="dropdown-toggle" )"
             R"(aria-haspopup="true" aria-expanded="false">Data &amp; more</a>)",
             R"(data-nav-href="/Data_Room/User_List">User List</a>)",
             R"(data-nav-href="/Data_Room/$^Sign_Up">Sign up</a>)",
             R"(data-nav-href="/Data_Room/Team_Setup">Team Setup</a>)",
             R"(data-nav-href="/Staff_Room">Staff room</a>)",
         }) {
        EXPECT_THAT(html, HasSubstr(link));
    }
    EXPECT_THAT(html, Not(HasSubstr("_Room<")));
}

}  // namespace
}  // namespace palvar::testing
