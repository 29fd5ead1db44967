// A page stopped at a menu, and what may follow it, on the real server over a real WebSocket:
// leaving the page (page_unload, or a load of another page) ends the menu's pause, so a late
// choice of that menu carries nothing of the left page on; a choice alone still carries its page
// on; a dropped socket leaves nothing behind; and a choice overtaken while its page load waited
// for the connection's turn sends nothing at all, not even its crumbs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/event_map.hpp"
#include "bridge_server/message_reading.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/server/worker.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kPages = R"Y(Shop:
  ~Shop_Menu*:
    - Browse: Browse the shelves
  Browse:
    vText: You browse the shelves.
  Closing:
    vText: The shop is closing.
Asking:
  Name: {vInput: "Your name?"}
  ~Ask_Menu*:
    - Browse: Browse the shelves
  Browse:
    vText: You browse the shelves.
)Y";

// Another page file, never read before the test asks for it, so that its load reads it on a
// worker thread.
constexpr const char* kPanel = R"Y(Panel:
  Note:
    vText: A panel of its own.
)Y";

constexpr const char* kChoice = R"({"event":"menu_selection","menu_key":"~Shop_Menu*","selected":"Browse"})";
constexpr const char* kLeftChoiceDropped = "The menu's page was left: the selection is dropped";
constexpr const char* kPauseEnded = "The page was left at its menu ~Shop_Menu*: its pause has ended";

// Holds worker threads of the pool until let go, one at a time or all at once, so that work
// queued behind them waits while the test sends what must overtake it.
struct WorkerHold {
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 0;
    bool released = false;
    std::atomic<int> holding{0};

    void wait() {
        ++holding;
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return released || permits > 0; });
        if (!released) --permits;
        --holding;
    }
    void let_one_go() {
        {
            std::lock_guard lock(mutex);
            ++permits;
        }
        changed.notify_all();
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// The hold of the running test (set by its fixture), which the "hold_worker" event waits on.
WorkerHold* current_hold = nullptr;

host::Task<void> hold_worker(host::ServerObject&, host::Connection& ws, core::Value) {
    WorkerHold* hold = current_hold;
    auto wait = [hold] { hold->wait(); };
    // Sent before the work is queued, and so read by the browser only after it was.
    co_await ws.send(R"({"event":"holding"})");
    co_await host::run_in_worker(wait);
    co_await ws.send(R"({"event":"held"})");
}

bool completed(const core::Value& m) { return m.get("result") == core::Value("completed"); }

class MenuPauseEnd : public ::testing::Test {
  protected:
    MenuPauseEnd()
        : fx([this](host::BridgeServerOptions& options) {
              current_hold = &hold;
              options.events = host::default_event_map();
              options.events["hold_worker"] = hold_worker;
          }) {
        fx.app.write("UI/ui.main.yaml", kPages);
        fx.app.write("UI/ui.panel.yaml", kPanel);
    }
    ~MenuPauseEnd() override { hold.release(); }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : fx.logger.texts()) std::cerr << line << "\n";
    }

    std::unique_ptr<WsClient> signed_in() {
        auto client =
            std::make_unique<WsClient>(fx.port, Headers{{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
        EXPECT_TRUE(is_event(client->read_json(), "connection_info"));
        return client;
    }

    // A signed-in connection whose page stopped at the shop's menu.
    std::unique_ptr<WsClient> at_the_menu() {
        auto client = signed_in();
        client->send(
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Shop","_requestId":"shop"})");
        EXPECT_THAT(texts_of(read_until(*client, completed)), HasSubstr(R"("menu_key":"~Shop_Menu*")"));
        EXPECT_EQ(fx.snapshot().paused_menus, 1u);
        return client;
    }

    std::size_t logged(const std::string& text) {
        const auto lines = fx.logger.texts();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    // What reaches `client` up to the answer of a request sent now: all that the server sent it
    // before it handled that request.
    static std::vector<core::Value> the_rest(WsClient& client) {
        client.send(R"({"event":"connection_info"})");
        return read_until(client, [](const core::Value& m) { return is_event(m, "connection_info"); });
    }

    // A connection of another user, past its greeting.
    std::unique_ptr<WsClient> bob() {
        auto client =
            std::make_unique<WsClient>(fx.port, Headers{{"Cookie", login_cookie(fx.port, "bob", "builder-demo")}});
        EXPECT_TRUE(is_event(client->read_json(), "connection_info"));
        return client;
    }

    // Every worker thread held (by another user's requests, a few on each connection).
    void hold_every_worker() {
        const int threads = pool_threads();
        for (int sent = 0; sent < threads; ++sent) {
            if (sent % 8 == 0) holders.push_back(bob());
            holders.back()->send(R"({"event":"hold_worker"})");
        }
        ASSERT_TRUE(wait_until([&] { return hold.holding == threads; }));
    }

    WorkerHold hold;
    ServerFixture fx;
    std::vector<std::unique_ptr<WsClient>> holders;
};

struct Leaving {
    const char* name;
    std::vector<std::string> messages;  // what the browser sends when it leaves the shop
    const char* shown_after;            // what the page it goes to shows (none: it shows nothing)
};

// The browser leaves the page stopped at its menu; a choice of that menu comes after.
TEST_F(MenuPauseEnd, AChoiceOfAMenuWhosePageWasLeftIsDroppedWithoutAWord) {
    const std::vector<Leaving> cases = {
        {"page_unload", {R"({"event":"page_unload","reason":"navigation"})"}, nullptr},
        {"load_page of another page",
         {R"({"event":"load_page","vVaFile":"ui.panel","vVaFolder":"@.UI","vBlock":"Panel","_requestId":"other"})"},
         "A panel of its own."},
        {"page_unload, then load_page",
         {R"({"event":"page_unload","reason":"navigation"})",
          R"({"event":"load_page","vVaFile":"ui.panel","vVaFolder":"@.UI","vBlock":"Panel","_requestId":"other"})"},
         "A panel of its own."},
    };
    for (const Leaving& leaving : cases) {
        SCOPED_TRACE(leaving.name);
        auto ada = at_the_menu();
        for (const std::string& message : leaving.messages) ada->send(message);
        if (leaving.shown_after != nullptr) {
            EXPECT_THAT(texts_of(read_until(*ada, completed)), HasSubstr(leaving.shown_after));
        }
        // The menu's pause ended with its page, and the registry counts it no more.
        ASSERT_TRUE(wait_until([&] { return fx.snapshot().paused_menus == 0; }));
        const std::size_t dropped_before = logged(kLeftChoiceDropped);

        ada->send(kChoice);
        ASSERT_TRUE(wait_until([&] { return logged(kLeftChoiceDropped) == dropped_before + 1; }));
        const std::string shown = texts_of(the_rest(*ada));
        EXPECT_THAT(shown, Not(HasSubstr("You browse the shelves.")));
        EXPECT_THAT(shown, Not(HasSubstr("The shop is closing.")));
        EXPECT_THAT(shown, Not(HasSubstr(R"("event":"menu_selected")")));
        EXPECT_THAT(shown, Not(HasSubstr(R"("event":"crumbs")")));
        EXPECT_THAT(shown, Not(HasSubstr(R"("event":"error")")));
        EXPECT_EQ(fx.snapshot().paused_menus, 0u);
    }
    EXPECT_EQ(logged(kPauseEnded), cases.size());
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Error), IsEmpty());
}

TEST_F(MenuPauseEnd, AChoiceAtTheMenuCarriesThePageOnAfterItsCrumbs) {
    auto ada = at_the_menu();
    ada->send(kChoice);
    const std::vector<core::Value> seen = read_until(*ada, completed);
    std::vector<std::string> events;
    for (const core::Value& m : seen) events.push_back(m.get("event").is_str() ? m.get("event").as_str() : "");
    ASSERT_GE(events.size(), 3u) << texts_of(seen);
    EXPECT_EQ(events[0], "menu_selected");
    EXPECT_EQ(events[1], "crumbs");
    EXPECT_EQ(events[2], "render_chunk");
    EXPECT_EQ(seen[1].get("_requestId"), core::Value("shop"));
    const std::string shown = texts_of(seen);
    EXPECT_THAT(shown, HasSubstr("You browse the shelves."));
    EXPECT_THAT(shown, HasSubstr("The shop is closing."));
    EXPECT_EQ(fx.snapshot().paused_menus, 0u);
    EXPECT_EQ(logged(kPauseEnded), 0u);
}

TEST_F(MenuPauseEnd, ADroppedSocketLeavesNoMenuPauseBehind) {
    auto ada = at_the_menu();
    ada->drop();
    EXPECT_TRUE(wait_until([&] { return fx.snapshot().paused_menus == 0; }));
}

// The page was left while it still ran towards its menu (its question was open): the menu it
// shows afterwards is no pause of the browser's page, and no choice can carry it on.
TEST_F(MenuPauseEnd, AMenuReachedAfterItsPageWasLeftIsNotKept) {
    auto ada = signed_in();
    ada->send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Asking","_requestId":"ask"})");
    ASSERT_TRUE(is_event(ada->read_json(), "request_input"));
    ada->send(R"({"event":"page_unload","reason":"navigation"})");
    // The page runs on to its menu, which is shown (the browser drops it, as it left the page).
    const std::string ran = texts_of(read_until(*ada, completed));
    EXPECT_THAT(ran, HasSubstr(R"("menu_key":"~Ask_Menu*")"));
    EXPECT_EQ(fx.snapshot().paused_menus, 0u);
    EXPECT_EQ(logged("Page left before its menu: not kept"), 1u);
    ada->send(R"({"event":"menu_selection","menu_key":"~Ask_Menu*","selected":"Browse"})");
    const std::string shown = texts_of(read_until(*ada, [](const core::Value& m) { return is_event(m, "error"); }));
    EXPECT_THAT(shown, HasSubstr("No paused walker state found for session"));
    EXPECT_THAT(shown, Not(HasSubstr("You browse the shelves.")));
}

// The choice passed its page check, and its page load waits for the connection's turn (held by a
// panel's load whose page file is still being read) when the browser leaves the page: the page
// load never runs, and nothing of the choice but its confirmation reaches the browser.
TEST_F(MenuPauseEnd, AChoiceOvertakenWhileItsPageLoadWaitsForTheTurnSendsNothing) {
    auto ada = at_the_menu();
    hold_every_worker();
    const std::size_t loads_before = logged("Walker execution requested");

    // Queued for the workers in this order: the choice's read of its page file, another hold, and
    // the read of the panel's page file by the panel's load, which holds the connection's turn.
    ada->send(kChoice);
    // The choice took its menu's entry; its read of the page file is queued (its confirmation
    // follows that read).
    ASSERT_TRUE(wait_until([&] { return logged("Retrieved walker state for session") == 1; }));
    auto extra = bob();
    extra->send(R"({"event":"hold_worker"})");
    ASSERT_TRUE(is_event(extra->read_json(), "holding"));
    ada->send(
        R"({"event":"load_page","vVaFile":"ui.panel","vVaFolder":"@.UI","vBlock":"Panel","_renderTarget":"side","_requestId":"panel"})");
    ASSERT_TRUE(wait_until([&] { return logged("Executing @.UI.ui.panel block Panel") == 1; }));
    // One worker goes: it reads the choice's page file, and then is held again. The choice passes
    // its check and its page load asks for the turn, which the panel's load holds.
    hold.let_one_go();
    ASSERT_TRUE(wait_until([&] { return logged("Walker execution requested") == loads_before + 2; }));
    ada->send(R"({"event":"page_unload","reason":"navigation"})");
    ASSERT_TRUE(wait_until([&] { return logged("Page unload") == 1; }));
    EXPECT_EQ(logged("keys ['Note']"), 0u);
    hold.release();

    // The choice's page load has its turn after the panel's: it is dropped (or, were it not, it
    // would run the shop's steps).
    constexpr const char* dropped = "before the menu's choice could go on: it is dropped";
    ASSERT_TRUE(wait_until([&] { return logged(dropped) + logged("keys ['Browse', 'Closing']") > 0; }));
    EXPECT_EQ(logged(dropped), 1u);
    std::vector<core::Value> seen = read_until(*ada, completed);
    const std::vector<core::Value> rest = the_rest(*ada);
    seen.insert(seen.end(), rest.begin(), rest.end());
    const std::string shown = texts_of(seen);
    EXPECT_THAT(shown, HasSubstr("A panel of its own."));
    EXPECT_THAT(shown, Not(HasSubstr(R"("event":"crumbs")")));
    EXPECT_THAT(shown, Not(HasSubstr("You browse the shelves.")));
    EXPECT_THAT(shown, Not(HasSubstr("The shop is closing.")));
    EXPECT_THAT(shown, Not(HasSubstr(R"("event":"error")")));
    EXPECT_EQ(fx.snapshot().paused_menus, 0u);
}

}  // namespace
}  // namespace palvar::testing
