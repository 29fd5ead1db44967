// A menu choice and the page loads around it, on the real server over a real WebSocket: a choice
// whose page the browser left (page_unload + load_page of another page) while the menu's page
// file was still being read goes no further, and the later page keeps its gate; a choice alone
// still carries its page on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/dialog_id.hpp"
#include "bridge_server/event_map.hpp"
#include "bridge_server/message_reading.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/server/worker.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPages = R"Y(Shop:
  ~Shop_Menu*:
    - Browse: Browse the shelves
  Browse:
    vText: You browse the shelves.
  Closing:
    vText: The shop is closing.
Gated:
  Confirm!:
    vDialog:
      title: Go on?
      fields: [ok]
      onSubmit: {vFunc: "&echo('ok')"}
  After:
    vText: Past the gate.
)Y";

// Holds worker threads of the pool until released, so that work queued behind them (the menu's
// page-file read) waits while the test sends what must overtake it.
struct WorkerHold {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::atomic<int> holding{0};

    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
    }
};

WorkerHold& worker_hold() {
    static WorkerHold hold;
    return hold;
}

host::Task<void> hold_worker(host::ServerObject&, host::Connection& ws, core::Value) {
    co_await host::run_in_worker([] {
        WorkerHold& hold = worker_hold();
        ++hold.holding;
        std::unique_lock lock(hold.mutex);
        hold.released_cv.wait(lock, [&hold] { return hold.released; });
    });
    co_await ws.send(R"({"event":"held"})");
}

class MenuChoiceOrder : public ::testing::Test {
  protected:
    MenuChoiceOrder()
        : fx([](host::BridgeServerOptions& options) {
              options.events = host::default_event_map();
              options.events["hold_worker"] = hold_worker;
          }) {
        fx.app.write("UI/ui.main.yaml", kPages);
    }

    // A signed-in connection past its greeting, its page stopped at the shop's menu.
    std::unique_ptr<WsClient> at_the_menu() {
        auto client =
            std::make_unique<WsClient>(fx.port, Headers{{"Cookie", login_cookie(fx.port, "ada", "lovelace-demo")}});
        EXPECT_TRUE(is_event(client->read_json(), "connection_info"));
        client->send(
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Shop","_requestId":"shop"})");
        const std::string page = texts_of(
            read_until(*client, [](const core::Value& m) { return m.get("result") == core::Value("completed"); }));
        EXPECT_THAT(page, HasSubstr(R"("menu_key":"~Shop_Menu*")"));
        return client;
    }

    std::size_t logged(const std::string& text) {
        const auto lines = fx.logger.texts();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    ServerFixture fx;
};

constexpr const char* kChoice = R"({"event":"menu_selection","menu_key":"~Shop_Menu*","selected":"Browse"})";
constexpr const char* kDropped = "A page was loaded or left after the menu selection: the selection is dropped";

TEST_F(MenuChoiceOrder, AChoiceAloneCarriesItsPageOn) {
    auto ada = at_the_menu();
    ada->send(kChoice);
    const std::string shown =
        texts_of(read_until(*ada, [](const core::Value& m) { return m.get("result") == core::Value("completed"); }));
    EXPECT_THAT(shown, HasSubstr(R"("event":"menu_selected")"));
    EXPECT_THAT(shown, HasSubstr("You browse the shelves."));
    EXPECT_THAT(shown, HasSubstr("The shop is closing."));
    EXPECT_EQ(logged(kDropped), 0u);
}

// The browser chose at the menu, then left the page for another while the menu's page file was
// still being read: the later page runs to its gate and stays there, and the left page's choice
// does nothing (not even its confirmation, which waits for the choice to be resolved).
TEST_F(MenuChoiceOrder, AChoiceOvertakenByALaterPageLoadDoesNothing) {
    auto ada = at_the_menu();
    WorkerHold& hold = worker_hold();
    struct ReleaseOnExit {
        WorkerHold& hold;
        ~ReleaseOnExit() { hold.release(); }
    } release_on_exit{hold};

    // Every worker thread held (from another user's connections, a few requests on each).
    const int threads = pool_threads();
    std::vector<std::unique_ptr<WsClient>> holders;
    for (int sent = 0; sent < threads; ++sent) {
        if (sent % 8 == 0) {
            holders.push_back(
                std::make_unique<WsClient>(fx.port, Headers{{"Cookie", login_cookie(fx.port, "bob", "builder-demo")}}));
            ASSERT_TRUE(is_event(holders.back()->read_json(), "connection_info"));
        }
        holders.back()->send(R"({"event":"hold_worker"})");
    }
    ASSERT_TRUE(wait_until([&] { return hold.holding == threads; }));

    const std::size_t loads_before = logged("Walker execution requested");
    ada->send(kChoice);
    // The choice took its menu's entry and waits for its page file, unconfirmed as yet.
    ASSERT_TRUE(wait_until([&] { return logged("Retrieved walker state for session") == 1; }));
    ada->send(R"({"event":"page_unload","reason":"navigation"})");
    ada->send(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Gated","_requestId":"gated"})");
    // The later page has arrived (its load has moved the page on) while the menu's read waits.
    ASSERT_TRUE(wait_until([&] { return logged("Walker execution requested") == loads_before + 1; }));
    hold.release();

    // The later page stops at its gate; the choice is dropped without a word to the browser.
    std::vector<core::Value> seen =
        read_until(*ada, [](const core::Value& m) { return m.get("gate_key") == core::Value("Confirm"); });
    const std::string dialog = dialog_id_in(seen.back().get("data"));
    ASSERT_FALSE(dialog.empty()) << core::to_json(seen.back());
    EXPECT_TRUE(wait_until([&] { return logged(kDropped) == 1; }));

    // The gate still waits for its form, and its answer carries the later page on.
    ada->send(R"({"event":"form_submit","dialogId":")" + dialog + R"(","data":{"ok":"yes"},"_requestId":"form"})");
    std::vector<core::Value> rest = read_until(
        *ada, [](const core::Value& m) { return core::to_json(m).find("Past the gate.") != std::string::npos; });
    seen.insert(seen.end(), rest.begin(), rest.end());
    // Nothing of the left page's choice comes after either.
    ada->send(R"({"event":"connection_info"})");
    rest = read_until(*ada, [](const core::Value& m) { return is_event(m, "connection_info"); });
    seen.insert(seen.end(), rest.begin(), rest.end());

    const std::string shown = texts_of(seen);
    EXPECT_THAT(shown, Not(HasSubstr("You browse the shelves.")));
    EXPECT_THAT(shown, Not(HasSubstr("The shop is closing.")));
    EXPECT_THAT(shown, Not(HasSubstr(R"("event":"menu_selected")")));
    EXPECT_THAT(shown, Not(HasSubstr(R"("event":"crumbs")")));
    EXPECT_THAT(shown, Not(HasSubstr(R"("event":"error")")));
    EXPECT_EQ(logged("Walker execution requested"), loads_before + 1);
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Error), ::testing::IsEmpty());
    for (auto& holder : holders) EXPECT_TRUE(is_event(holder->read_json(), "held"));
}

}  // namespace
}  // namespace palvar::testing
