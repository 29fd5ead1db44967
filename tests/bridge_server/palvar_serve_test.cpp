// End to end: the built `palvar serve` on copies of the demo app, stopped by a signal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/serve_process.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "host/halcor/temp_app.hpp"
#include "support/app_copy.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the built server as a separate process on copies of the demo app and talks to it only
// over HTTP and WebSockets, as a browser would. The tests cover sign-in through the login cookie,
// the socket's greeting, loading pages and a page stopped at its form, the navbar as each user
// sees it, shutdown on a signal, and sessions that must survive a restart. Each test makes its own
// ServeProcess and reads the port from it, so no two share a server or an app folder.
TEST(PalvarServe, ServesTheFrontEndAndTheBridgeAndStopsOnASignalWithGoingAway) {
    // Each signal gets its own copy of the demo and its own process, so the second run starts from
    // the demo as it is shipped.
    for (const int signal : {SIGTERM, SIGINT}) {
        const AppCopy demo(PALVAR_DEMO_DIR);
        ServeProcess serve(demo.path());
        EXPECT_EQ(http_request(serve.port, "GET", "/login.html").status, 200);
        EXPECT_EQ(http_request(serve.port, "GET", "/").header("location"),
                  "/login.html");  // the demo admits no guests
        // An empty cookie means the sign-in failed; asserting here stops the run before it fails
        // later for a less clear reason.
        const std::string cookie = login_cookie(serve.port, "ada", "lovelace-demo");
        ASSERT_FALSE(cookie.empty());
        // The Origin is the server's own address, as a page served by it would send.
        WsClient client(serve.port, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(serve.port)}});
        const core::Value greeting = client.read_json();
        EXPECT_EQ(greeting.get("data").get("app_name"), core::Value("Palvar demo"));
        EXPECT_EQ(greeting.get("data").get("auth").get("user"), core::Value("ada"));

        // The clock starts right before the signal, so the bound below measures only the shutdown.
        const auto started = std::chrono::steady_clock::now();
        serve.signal(signal);
        // A read that yields no message means the server closed the socket; its close frame must
        // carry 1001 and the reason "going away".
        EXPECT_EQ(client.read(), std::nullopt);
        EXPECT_EQ(client.close_code(), 1001);
        EXPECT_EQ(client.close_reason(), "going away");
        // Long before the idle limit (five minutes) would have ended the connection; the bound is
        // generous, for a busy machine.
        EXPECT_EQ(serve.wait_exit(std::chrono::seconds(30)), 0) << "signal " << signal;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(serve.line(std::chrono::seconds(1)), "Palvar has stopped.");
    }
}

TEST(PalvarServe, ABrowserLoadsTheDemosPagesOverTheWebSocket) {
    const AppCopy demo(PALVAR_DEMO_DIR);
    ServeProcess serve(demo.path());
    const std::string cookie = login_cookie(serve.port, "ada", "lovelace-demo");
    ASSERT_FALSE(cookie.empty());
    WsClient client(serve.port, {{"Cookie", cookie}});
    client.read_json();

    // The root page: its texts and its menu, whose options jump to the file's blocks.
    client.send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Root","_requestId":"p1"})");
    // The first answer to the load is its first render chunk, tagged with the request's id; the
    // menu is found in the chunk's data under its own key.
    const core::Value chunk = client.read_json();
    EXPECT_EQ(chunk.get("event"), core::Value("render_chunk"));
    EXPECT_EQ(chunk.get("chunk_num"), core::Value(1));
    EXPECT_EQ(chunk.get("_requestId"), core::Value("p1"));
    const core::Value menu = chunk.get("data").get("~Main_Menu*");
    EXPECT_EQ(menu.get("e"), core::Value("mn"));
    EXPECT_EQ(menu.get("options").as_list()[0].get("key"), core::Value("$Showcase"));
    // The load ends with a bare "completed" result under the same id; comparing the raw text means
    // no other field may come with it.
    EXPECT_EQ(client.read(), std::optional<std::string>(R"({"result":"completed","_requestId":"p1"})"));

    // The sign-up page stops at its form.
    client.send(R"({"event":"load_page","vVaFile":"ui.main","vBlock":"^Sign_Up","_requestId":"p2"})");
    // The page stops at its form: the message says it is a gate and names the gate's key, and the
    // form's data sits under "Form!".
    const core::Value gate = client.read_json();
    EXPECT_EQ(gate.get("is_gate"), core::Value(true));
    EXPECT_EQ(gate.get("gate_key"), core::Value("Form"));
    const core::Value dialog = gate.get("data").get("Form!").get("dialog");
    EXPECT_EQ(gate.get("data").get("Form!").get("e"), core::Value("vdl"));
    EXPECT_TRUE(dialog.get("_dialogId").is_str());
    // Parked: nothing more comes until the form is sent.
    client.send(R"({"event":"load_page","vVaFile":"../app","_requestId":"p3"})");
    EXPECT_EQ(client.read(),
              std::optional<std::string>(R"({"error":"Failed to load: @.UI/../app","_requestId":"p3"})"));
}

TEST(PalvarServe, TheNavbarShowsEachUserTheItemsTheyMayOpen) {
    const AppCopy demo(PALVAR_DEMO_DIR);
    ServeProcess serve(demo.path());
    // Without a cookie the navbar answers 401.
    EXPECT_EQ(http_request(serve.port, "GET", "/navbar").status, 401);
    const auto admin =
        http_request(serve.port, "GET", "/navbar", "", {{"Cookie", login_cookie(serve.port, "ada", "lovelace-demo")}});
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(admin.body, HasSubstr(R"(<nav class="vNavbar vNavbar-light kivel-navbar-meta" role="navigation">)"));
    EXPECT_THAT(admin.body, HasSubstr(R"(data-nav-href="/Showcase">Showcase</a>)"));
    EXPECT_THAT(admin.body, HasSubstr(R"(data-nav-href="/Data_Room/$^Sign_Up">Sign up</a>)"));  // its label
    EXPECT_THAT(admin.body, HasSubstr(R"(data-nav-href="/Staff_Room")"));
    // Bob gets the same navbar route, but Staff_Room is left out for him while Ada sees it.
    const auto member =
        http_request(serve.port, "GET", "/navbar", "", {{"Cookie", login_cookie(serve.port, "bob", "builder-demo")}});
    EXPECT_EQ(member.status, 200);
    EXPECT_THAT(member.body, HasSubstr(R"(data-nav-href="/Showcase")"));
    EXPECT_THAT(member.body, Not(HasSubstr("Staff_Room")));
}

// Reads the whole file as raw bytes, so a token can be searched for in the database pages
// themselves.
std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PalvarServe, SignedInSessionsOutliveARestartAndTheSessionFileHoldsNoToken) {
    halcor::testing::TempApp app;
    // Only these three parts of the demo are copied, so the session file checked below is the one
    // this server writes.
    for (const char* part : {"app.yaml", "UI", "schemas"}) {
        std::filesystem::copy(std::filesystem::path(PALVAR_DEMO_DIR) / part, app.root() / part,
                              std::filesystem::copy_options::recursive);
    }
    std::string ada;
    std::string bob;
    {
        ServeProcess serve(app.root().string());
        ada = login_cookie(serve.port, "ada", "lovelace-demo");
        bob = login_cookie(serve.port, "bob", "builder-demo");
        ASSERT_FALSE(ada.empty());
        ASSERT_FALSE(bob.empty());
        const auto out = http_request(serve.port, "POST", "/logout", "",
                                      {{"Cookie", bob}, {"Origin", "http://127.0.0.1:" + std::to_string(serve.port)}});
        EXPECT_EQ(out.status, 303);
        // A clean exit after SIGTERM comes before the files are read and before the second server
        // opens them.
        serve.signal(SIGTERM);
        ASSERT_EQ(serve.wait_exit(std::chrono::seconds(60)), 0);
    }

    const auto file = app.root() / "data/sessions.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The session file may be read and written by its owner only, with no other permission bit
    // set.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The token is the cookie's value after its first '='.
    const std::string token = ada.substr(ada.find('=') + 1);
    // The write-ahead log is searched as well, since SQLite may keep recent writes there; it is
    // checked only when it exists.
    for (const auto& stored : {file, std::filesystem::path(file.string() + "-wal")}) {
        if (std::filesystem::exists(stored)) {
            EXPECT_EQ(file_bytes(stored).find(token), std::string::npos) << stored;
        }
    }

    // A new process on the same folder must accept Ada's cookie from the first run, over HTTP and
    // on the socket alike.
    ServeProcess again(app.root().string());
    EXPECT_EQ(http_request(again.port, "GET", "/Survey", "", {{"Cookie", ada}}).status, 200);
    WsClient client(again.port, {{"Cookie", ada}});
    EXPECT_EQ(client.read_json().get("data").get("auth").get("user"), core::Value("ada"));
    // The session that logged out stays ended.
    EXPECT_EQ(http_request(again.port, "GET", "/", "", {{"Cookie", bob}}).header("location"),
              "/login.html?error=expired");
}

}  // namespace
}  // namespace palvar::testing
