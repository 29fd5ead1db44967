// A page's login dialog on the real server checks passwords as the login form does: a browser that
// submits it in a loop is slowed like a form login and answered with when to try again, the other
// users' pages still load, and the two doors share one budget of guesses per address and account.
// So does a page file run from the browser's terminal: its vLogin steps are the third door.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/terminal_isolation.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* PAGES = R"Y(Gate:
  Sign_In!:
    vDialog:
      title: Sign in
      fields: [username, password]
      onSubmit: {vLogin: {}}
  Done: {vText: Signed in}
Root:
  Hello:
    vText: Hello from the page
Login_Step:
  Sign_In:
    vLogin: {title: Sign in}
  After: {vText: After the login step}
)Y";

// Throttle settings that no slow test run outlasts: a slowed key waits a minute.
void slow_throttle(host::BridgeServerOptions& o) {
    o.auth.base_delay = 60s;
    o.auth.max_delay = 60s;
}

// The wait a reply may name, in seconds, for a key that `slow_throttle` slowed at or after
// `slowed_from`: the minute, less the seconds that have passed since (rounded up), which a busy
// machine may make more than none.
::testing::Matcher<long> a_wait_since(std::chrono::steady_clock::time_point slowed_from) {
    const long passed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - slowed_from).count();
    return ::testing::AllOf(::testing::Ge(60 - passed), ::testing::Le(60));
}

// The reply of a dialog login refused for too many failures, telling to wait `seconds`.
std::string too_many_failures_reply(long seconds) {
    return R"({"success":false,"username":"bob","message":"Too many failed logins. Try again in )" +
           std::to_string(seconds) + R"( seconds.","retryAfter":)" + std::to_string(seconds) + R"(,"_requestId":"f"})";
}

// `reply`, a dialog login's, is the refusal for too many failures, telling to wait what is left
// of the minute since `slowed_from`.
void expect_dialog_login_throttled(const core::Value& reply, std::chrono::steady_clock::time_point slowed_from) {
    const long wait = reply.get("retryAfter").is_int() ? static_cast<long>(reply.get("retryAfter").as_int()) : -1;
    EXPECT_THAT(wait, a_wait_since(slowed_from)) << core::to_json(reply);
    EXPECT_EQ(core::to_json(reply), too_many_failures_reply(wait));
}

// A signed-in browser at the page's login dialog.
class LoginDialog {
  public:
    explicit LoginDialog(ServerFixture& fx)
        : client_(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}}) {
        client_.read_json();  // connection_info
        client_.send(
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Gate","_requestId":"page"})");
        const core::Value gate = client_.read_json();
        dialog_id_ = dialog_id_in(gate.get("data"));
        if (dialog_id_.empty()) throw std::runtime_error("no dialog in " + core::to_json(gate));
    }

    // Submits the dialog; answers the reply.
    core::Value submit(const std::string& username, const std::string& password) {
        client_.send(R"({"event":"form_submit","dialogId":")" + dialog_id_ + R"(","data":{"username":")" + username +
                     R"(","password":")" + password + R"("},"_requestId":"f"})");
        return client_.read_json();
    }

  private:
    WsClient client_;
    std::string dialog_id_;
};

std::string http_login_location(ServerFixture& fx, const std::string& username, const std::string& password) {
    return http_request(fx.port, "POST", "/login", "username=" + username + "&password=" + password).header("location");
}

// Bob's right password, sent to the login form, is refused for too many failures: the browser is
// sent back to the login page, told to wait what is left of the minute since `slowed_from`.
void expect_form_login_throttled(ServerFixture& fx, std::chrono::steady_clock::time_point slowed_from) {
    const std::string refused = "/login.html?error=throttled&retry=";
    const std::string location = http_login_location(fx, "bob", "builder-demo");
    ASSERT_TRUE(location.starts_with(refused)) << location;
    EXPECT_THAT(std::stol(location.substr(refused.size())), a_wait_since(slowed_from)) << location;
}

bool page_loads(ServerFixture& fx, const std::string& cookie) {
    WsClient client(fx.port, {{"Cookie", cookie}});
    client.read_json();
    client.send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Root","_requestId":"p"})");
    for (int i = 0; i < 10; ++i) {
        if (core::to_json(client.read_json()).find("Hello from the page") != std::string::npos) return true;
    }
    return false;
}

TEST(LoginStepThrottle, ABrowserSubmittingTheLoginDialogInALoopIsSlowedAndOtherPagesStillLoad) {
    ServerFixture fx(slow_throttle);
    fx.app.write("UI/ui.main.yaml", PAGES);
    const std::string bob = login_cookie(fx.port, "bob", "builder-demo");
    ASSERT_FALSE(bob.empty());
    LoginDialog dialog(fx);

    // The address's free failures are checked and refused; after them the browser is told to wait.
    const auto slowed_from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(core::to_json(dialog.submit("bob", "guess-" + std::to_string(i))),
                  R"({"success":false,"username":"bob","message":"Login failed.","_requestId":"f"})");
    }
    for (int i = 0; i < 20; ++i) {
        const core::Value reply = dialog.submit("bob", "builder-demo");
        expect_dialog_login_throttled(reply, slowed_from);
    }
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [AUTH] Login attempt from 127.0.0.1 refused: too many failed logins"));
    // Another user's page loads meanwhile.
    EXPECT_TRUE(page_loads(fx, bob));
}

TEST(LoginStepThrottle, PastTheServerWideRateThePageLoginIsAskedToTryAgainWithoutACheck) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.auth.login_burst = 2;    // the dialog's browser signs in with one, its first attempt takes the other
        o.auth.login_rate = 1e-9;  // no new starts during the test
    });
    fx.app.write("UI/ui.main.yaml", PAGES);
    LoginDialog dialog(fx);
    EXPECT_EQ(core::to_json(dialog.submit("bob", "guess")),
              R"({"success":false,"username":"bob","message":"Login failed.","_requestId":"f"})");
    EXPECT_EQ(
        core::to_json(dialog.submit("bob", "builder-demo")),
        R"({"success":false,"username":"bob","message":"Too many logins at once. Try again in 1 second.","retryAfter":1,"_requestId":"f"})");
}

// A page with a vLogin step, viewed in the browser, brings no user name or password: that is no
// login attempt, so nothing is checked, counted or logged, however often the page is opened, and
// the page shows no failed login.
TEST(LoginStepThrottle, ViewingAPageWithALoginStepIsNoFailedLogin) {
    ServerFixture fx(slow_throttle);
    fx.app.write("UI/ui.main.yaml", PAGES);
    WsClient client(fx.port, {{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
    client.read_json();
    for (int view = 0; view < 5; ++view) {
        client.send(
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Login_Step","_requestId":"v"})");
        bool shown = false;  // the page's steps, the login step's among them
        while (true) {
            const core::Value message = client.read_json();
            const std::string text = core::to_json(message);
            shown = shown || text.find("After the login step") != std::string::npos;
            EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Login failed")));
            if (message.get("result") == core::Value("completed")) break;
        }
        EXPECT_TRUE(shown);
    }
    for (const std::string& line : fx.logger.texts()) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Login refused")));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("too many failed logins")));
    }
    // The address has every one of its free failures left: a wrong guess is only refused.
    EXPECT_EQ(http_login_location(fx, "bob", "guess"), "/login.html?error=invalid");
    EXPECT_FALSE(login_cookie(fx.port, "bob", "builder-demo").empty());
}

// Failures through one door, then the right password through the other (or the same) door.
struct SharedBudgetCase {
    const char* name;
    bool failures_by_page;  // else by the login form
    bool retry_by_page;
    bool per_account;  // the account's budget runs out; else the address's
};

class SharedBudget : public ::testing::TestWithParam<SharedBudgetCase> {};

TEST_P(SharedBudget, FailedGuessesThroughEitherDoorSlowTheOther) {
    const SharedBudgetCase c = GetParam();
    ServerFixture fx([&](host::BridgeServerOptions& o) {
        slow_throttle(o);
        o.auth.free_failures = c.per_account ? 100 : 3;
        o.auth.account_free_failures = c.per_account ? 3 : 100;
    });
    fx.app.write("UI/ui.main.yaml", PAGES);
    LoginDialog dialog(fx);
    // Per account: three guesses at bob's password. Per address: three guesses at three accounts.
    const auto slowed_from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::string user = c.per_account ? "bob" : "user" + std::to_string(i);
        if (c.failures_by_page) {
            EXPECT_EQ(core::truthy(dialog.submit(user, "guess").get("success")), false);
        } else {
            EXPECT_EQ(http_login_location(fx, user, "guess"), "/login.html?error=invalid");
        }
    }
    if (c.retry_by_page) {
        const core::Value reply = dialog.submit("bob", "builder-demo");
        expect_dialog_login_throttled(reply, slowed_from);
    } else {
        expect_form_login_throttled(fx, slowed_from);
    }
}

// A signed-in browser's terminal, running page files.
class TerminalPages {
  public:
    explicit TerminalPages(ServerFixture& fx)
        : client_(fx.port, {{"Origin", "http://127.0.0.1:" + std::to_string(fx.port)},
                            {"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}}) {
        client_.read_json();  // connection_info
    }

    // Runs a page of one vLogin step, answering `username` and `password`; answers the run's last
    // output line (what the login said).
    std::string login(const std::string& username, const std::string& password) {
        const std::string id = "run-" + std::to_string(++runs_);
        client_.send(core::to_json(core::Value::dict({{"event", "execute_code"},
                                                      {"requestId", id},
                                                      {"content", "```vui\nvVaF:\n  Sign_In: {vLogin: {}}\n```"}})));
        std::vector<std::string> answers{username, password};
        std::string said;
        while (true) {
            const core::Value message = client_.read_json(std::chrono::seconds(30));
            const std::string event = core::str(message.get("event"));
            if (event == "execute_code_response") return said;
            if (event == "output") said = core::str(message.get("content"));
            if (event == "request_input" && !answers.empty()) {
                client_.send(core::to_json(
                    core::Value::dict({{"event", "input_response"}, {"requestId", id}, {"value", answers.front()}})));
                answers.erase(answers.begin());
            }
        }
    }

  private:
    WsClient client_;
    int runs_ = 0;
};

TEST_P(SharedBudget, FailedGuessesOfATerminalPageRunCountWithTheOtherDoors) {
    // The same cases, with the terminal's page run in place of the page's login dialog.
    const SharedBudgetCase c = GetParam();
    REQUIRE_ISOLATION();
    ServerFixture fx([&](host::BridgeServerOptions& o) {
        slow_throttle(o);
        o.auth.free_failures = c.per_account ? 100 : 3;
        o.auth.account_free_failures = c.per_account ? 3 : 100;
        std::ofstream(o.app_dir / "app.yaml") << TEST_APP_YAML << "settings:\n  VTERMINAL_MODE: sandboxed\n";
    });
    TerminalPages terminal(fx);
    const auto slowed_from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::string user = c.per_account ? "bob" : "user" + std::to_string(i);
        if (c.failures_by_page) {
            EXPECT_EQ(terminal.login(user, "guess"), "Error: Login failed: unknown user or wrong password.");
        } else {
            EXPECT_EQ(http_login_location(fx, user, "guess"), "/login.html?error=invalid");
        }
    }
    if (c.retry_by_page) {
        const std::string said = terminal.login("bob", "builder-demo");
        const std::string refused = "Error: Login failed: Too many failed logins. Try again in ";
        ASSERT_TRUE(said.starts_with(refused) && said.ends_with(" seconds.")) << said;
        EXPECT_THAT(std::stol(said.substr(refused.size())), a_wait_since(slowed_from)) << said;
    } else {
        expect_form_login_throttled(fx, slowed_from);
    }
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Warning),
                ::testing::Contains("[Palvar] [AUTH] Login attempt from 127.0.0.1 refused: too many failed logins"));
}

INSTANTIATE_TEST_SUITE_P(Doors, SharedBudget,
                         ::testing::Values(SharedBudgetCase{"PageThenForm_Account", true, false, true},
                                           SharedBudgetCase{"FormThenPage_Account", false, true, true},
                                           SharedBudgetCase{"PageThenForm_Address", true, false, false},
                                           SharedBudgetCase{"FormThenPage_Address", false, true, false},
                                           SharedBudgetCase{"PageThenPage_Address", true, true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace palvar::testing
