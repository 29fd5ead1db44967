// The server on several event loops under a mixed load: many connections at once load pages,
// answer input requests, submit forms, broadcast and disconnect (cleanly, abruptly, mid-page). Every
// page must end (completed, parked at its gate, or cancelled with its connection), every reply
// must keep its connection's order, nothing may be logged as an error, and once the last
// connection has gone every registry must be empty.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <thread>

#include "bridge/message_hub.hpp"
#include "bridge_server/dialog_id.hpp"
#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/connection.hpp"

namespace palvar::testing {
namespace {

using host::Connection;
using host::ServerObject;
using host::Task;

constexpr const char* kPages = R"yaml(
One:
  Title: {vH2: One}
  Text: {vText: A page in one chunk.}
Question:
  Ask: {vFunc: "&ask('Your name?')"}
  Hello: {vText: Hi}
Notes:
  Ask!:
    vDialog:
      title: A note
      model: "@.schemas.notes"
      fields: [text]
      onSubmit: {vData: {action: insert}}
  Thanks: {vText: Saved}
)yaml";

// A page load on an instance whose pages may ask the browser: "&ask('prompt')" reads a line.
Task<void> load_asking_page(ServerObject& server, Connection& ws, core::Value data) {
    server.halcor->vfunc.register_function("ask", [](const core::List& args, halcor::Halcor& h) {
        return core::Value(h.display()->read_line(args.empty() ? "" : core::str(args[0])));
    });
    co_await server.message_hub->_walker_events->handle_walker_execution(ws, std::move(data));
}

// Sends the message's text to every other connection.
Task<void> shout(ServerObject& server, Connection& ws, core::Value data) {
    std::string text = core::to_json(core::Value::dict({{"event", "shouted"}, {"text", data.get("text")}}));
    co_await server.broadcast(std::move(text), &ws);
}

std::string load(const std::string& block, const std::string& request_id) {
    return R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":")" + block + R"(","_requestId":")" +
           request_id + R"("})";
}

// The value of one series of the metrics exposition (0 when it is not there).
double series(const std::string& exposition, const std::string& name) {
    const std::regex line(
        "^" + std::regex_replace(name, std::regex(R"([{}\[\]().*+?^$|\\])"), R"(\$&)") + R"( ([0-9.e+]+)$)",
        std::regex::multiline);
    std::smatch found;
    return std::regex_search(exposition, found, line) ? std::stod(found[1]) : 0;
}

// One browser: a connection it may replace, and what it saw.
struct Browser {
    Browser(std::uint16_t port, std::string cookie, unsigned seed) : port(port), cookie(std::move(cookie)), rng(seed) {
        connect();
    }
    void connect() {
        client = std::make_unique<WsClient>(port, Headers{{"Cookie", cookie}});
        const core::Value greeting = client->read_json();
        if (greeting.get("event") != core::Value("connection_info")) failures.push_back("no greeting");
    }
    // The next message that is not a broadcast (those are counted).
    core::Value next() {
        while (true) {
            const core::Value message = client->read_json(std::chrono::seconds(60));
            if (message.get("event") == core::Value("shouted")) {
                if (!message.get("text").is_str()) failures.push_back("a broken broadcast");
                ++shouts_heard;
                continue;
            }
            return message;
        }
    }
    // Reads the rest of a page up to its "completed", checking the chunks come in order.
    void read_to_completion(const std::string& request_id, std::int64_t chunks_before) {
        std::int64_t last = chunks_before;
        while (true) {
            const core::Value message = next();
            if (message.get("event") == core::Value("render_chunk")) {
                const std::int64_t number = message.get("chunk_num").as_int();
                if (number != last + 1) failures.push_back("chunk " + std::to_string(number) + " out of order");
                last = number;
                continue;
            }
            // The function call a chunk offered, run with it.
            if (message.get("event") == core::Value("vfunc_exec")) {
                if (last == 0) failures.push_back("a function's signal before its chunk");
                continue;
            }
            if (message.get("result") == core::Value("completed") &&
                message.get("_requestId") == core::Value(request_id)) {
                if (last == 0) failures.push_back("completed before any chunk");
                ++pages_completed;
                return;
            }
            failures.push_back("unexpected: " + core::to_json(message));
            return;
        }
    }
    void one_chunk_page(const std::string& id) {
        client->send(load("One", id));
        read_to_completion(id, 0);
    }
    void answered_page(const std::string& id) {
        client->send(load("Question", id));
        const core::Value request = next();
        if (request.get("event") != core::Value("request_input")) {
            failures.push_back("no input request: " + core::to_json(request));
            return;
        }
        client->send(core::to_json(core::Value::dict(
            {{"event", "input_response"}, {"requestId", request.get("requestId")}, {"value", "Ada " + id}})));
        read_to_completion(id, 0);
    }
    void submitted_form(const std::string& id) {
        client->send(load("Notes", id));
        const core::Value gate = next();
        const std::string dialog = dialog_id_in(gate.get("data"));
        if (gate.get("gate_key") != core::Value("Ask") || dialog.empty()) {
            failures.push_back("no gate: " + core::to_json(gate));
            return;
        }
        client->send(R"({"event":"form_submit","dialogId":")" + dialog + R"(","data":{"text":"note )" + id +
                     R"("},"_requestId":"form-)" + id + R"("})");
        const core::Value reply = next();
        if (reply.get("success") != core::Value(true)) failures.push_back("form refused: " + core::to_json(reply));
        // The page resumes after its gate and runs to its end: the last chunk.
        const core::Value rest = next();
        if (rest.get("event") != core::Value("render_chunk") || rest.get("chunk_num") != core::Value(2) ||
            rest.get("_requestId") != core::Value(id))
            failures.push_back("no resumed chunk: " + core::to_json(rest));
        ++pages_completed;
        ++forms_saved;
    }
    // Submits a page's form and leaves at once: the page resumes on its connection's loop while
    // the connection's end releases it.
    void submit_and_leave(const std::string& id) {
        client->send(load("Notes", id));
        const core::Value gate = next();
        const std::string dialog = dialog_id_in(gate.get("data"));
        if (dialog.empty()) {
            failures.push_back("no gate: " + core::to_json(gate));
            return;
        }
        client->send(R"({"event":"form_submit","dialogId":")" + dialog + R"(","data":{"text":"late )" + id +
                     R"("},"_requestId":"form-)" + id + R"("})");
        client->drop();
        ++left_mid_page;
        connect();
    }
    // Leaves in the middle of something: a page waiting for input, a page parked at its gate, or
    // a page still running; abruptly or with a closing handshake.
    void leave_mid_page(const std::string& id) {
        const int what = static_cast<int>(rng() % 3);
        if (what == 0) {
            client->send(load("Question", id));
            if (next().get("event") != core::Value("request_input")) failures.push_back("no input request");
        } else if (what == 1) {
            client->send(load("Notes", id));
            if (next().get("gate_key") != core::Value("Ask")) failures.push_back("no gate");
        } else {
            client->send(load("One", id));
        }
        if (rng() % 2 == 0) {
            client->drop();
        } else {
            client->close();
        }
        ++left_mid_page;
        connect();
    }
    void run(int steps, const std::string& name) {
        try {
            run_steps(steps, name);
        } catch (const std::exception& error) {
            failures.push_back(name + " at step " + std::to_string(current_step) + " (" + std::to_string(current_kind) +
                               "): " + error.what());
        }
    }
    void run_steps(int steps, const std::string& name) {
        for (int step = 0; step < steps; ++step) {
            const std::string id = name + "-" + std::to_string(step);
            current_step = step;
            current_kind = static_cast<int>(rng() % 7);
            switch (current_kind) {
                case 0:
                case 1:
                    one_chunk_page(id);
                    break;
                case 2:
                    answered_page(id);
                    break;
                case 3:
                    submitted_form(id);
                    break;
                case 4:
                    client->send(R"({"event":"shout","text":"from )" + id + R"("})");
                    ++shouts_sent;
                    break;
                case 5:
                    submit_and_leave(id);
                    break;
                default:
                    leave_mid_page(id);
                    break;
            }
        }
        client->close();
    }

    std::uint16_t port;
    std::string cookie;
    std::mt19937 rng;
    std::unique_ptr<WsClient> client;
    std::vector<std::string> failures;
    int pages_completed = 0;
    int forms_saved = 0;
    int left_mid_page = 0;
    int shouts_sent = 0;
    int shouts_heard = 0;
    int current_step = 0;
    int current_kind = 0;
};

TEST(ServerLoops, AMixedLoadOnSeveralLoopsEndsEveryPageAndLeavesEveryRegistryEmpty) {
    ServerFixture fx([](host::BridgeServerOptions& options) {
        options.threads = 3;
        options.events = host::default_event_map();
        options.events["load_page"] = load_asking_page;
        options.events["shout"] = shout;
    });
    ASSERT_EQ(fx.server->threads(), 3u);
    fx.app.write("UI/ui.main.yaml", kPages);
    const std::string cookie = login_cookie(fx.port, "ada", "lovelace-demo");
    ASSERT_FALSE(cookie.empty());

    constexpr int kBrowsers = 12;
    constexpr int kSteps = 24;
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < kBrowsers; ++i) browsers.push_back(std::make_unique<Browser>(fx.port, cookie, 1000 + i));
    std::vector<std::thread> threads;
    for (int i = 0; i < kBrowsers; ++i)
        threads.emplace_back([&, i] { browsers[i]->run(kSteps, "b" + std::to_string(i)); });
    for (auto& thread : threads) thread.join();

    int completed = 0;
    int left = 0;
    int shouts_sent = 0;
    int shouts_heard = 0;
    for (auto& browser : browsers) {
        EXPECT_THAT(browser->failures, ::testing::IsEmpty());
        completed += browser->pages_completed;
        left += browser->left_mid_page;
        shouts_sent += browser->shouts_sent;
        shouts_heard += browser->shouts_heard;
    }
    EXPECT_GT(completed, 0);
    EXPECT_GT(left, 0);
    if (shouts_sent > 0) {
        EXPECT_GT(shouts_heard, 0);
    }

    // Every connection is gone, and with it everything the server kept of it.
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }, std::chrono::seconds(60)))
        << fx.snapshot().connections << " connections left; the server's warnings: "
        << ::testing::PrintToString(fx.logger.texts(core::LogLevel::Warning));
    const auto snap = fx.snapshot();
    EXPECT_EQ(snap.clients, 0u);
    EXPECT_EQ(snap.user_connections, 0u);
    EXPECT_EQ(snap.connection_users, 0u);
    EXPECT_EQ(snap.live_session_ids, 0u);
    EXPECT_EQ(snap.hub_entries, 0u);

    // Every page load that reached its handler has ended: answered, parked and dropped, or cancelled.
    const std::string received = R"(vpalvar_messages_received_total{event_type="load_page"})";
    const std::string ended = R"(vpalvar_message_latency_seconds_count{event_type="load_page"})";
    ASSERT_TRUE(wait_until([&] {
        const std::string exposition = fx.metrics.generate_metrics();
        return series(exposition, received) > 0 && series(exposition, received) == series(exposition, ended);
    }));
    // A disconnect in the middle of a page is no fault of the server's.
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Error), ::testing::IsEmpty());
}

// A page parked at its gate with its transaction open, and left by its browser (page_unload):
// the run ends on the connection's loop and its rollback runs on a worker, while the connection
// goes on serving pages.
TEST(ServerLoops, APageLeftAtItsGateIsRolledBackAndTheConnectionGoesOn) {
    ServerFixture fx([](host::BridgeServerOptions& options) { options.threads = 2; });
    fx.app.write("schemas/links.yaml", "links:\n  id: {type: int, primary_key: true}\n  name: {type: str}\n");
    fx.app.write("UI/ui.main.yaml", R"Y(Parked:
  _transaction: true
  root: {vData: {model: $links, operation: create, data: {name: root}}}
  Confirm!:
    vDialog:
      title: Go on?
      fields: [ok]
      onSubmit: {vFunc: "&echo('ok')"}
  after: {vText: after}
)Y");
    const std::string cookie = login_cookie(fx.port, "ada", "lovelace-demo");
    ASSERT_FALSE(cookie.empty());
    WsClient client(fx.port, Headers{{"Cookie", cookie}});
    ASSERT_EQ(client.read_json().get("event"), core::Value("connection_info"));
    auto parked_at_gate = [&](const std::string& id) {
        client.send(load("Parked", id));
        while (true) {
            const core::Value message = client.read_json();
            if (message.get("event") == core::Value("render_chunk"))
                return message.get("gate_key") == core::Value("Confirm");
            if (message.get("event") == core::Value("vfunc_exec")) continue;
            ADD_FAILURE() << "unexpected: " << core::to_json(message);
            return false;
        }
    };
    ASSERT_TRUE(parked_at_gate("p1"));
    client.send(R"({"event":"page_unload","reason":"navigation"})");
    const auto rolled_back = [&] {
        for (const auto& text : fx.logger.texts(core::LogLevel::Info))
            if (text.find("[SchemaCache] Transaction rolled back") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(wait_until(rolled_back));
    // The same connection loads the page again, in a transaction of its own.
    EXPECT_TRUE(parked_at_gate("p2"));
    client.close();
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }));
    // The run's own rollback line is all (once for the left page, once for the closed connection's).
    EXPECT_THAT(fx.logger.texts(core::LogLevel::Error),
                ::testing::Each(::testing::HasSubstr("rolling back transaction for $links: The run was closed")));
}

// A command's result reaches the user's other connections on every loop, each queued there by
// its own loop, while the same user runs commands from all of them at once.
TEST(ServerLoops, ACommandsResultReachesTheUsersConnectionsOnOtherLoops) {
    ServerFixture fx([](host::BridgeServerOptions& options) { options.threads = 3; });
    const std::string cookie = login_cookie(fx.port, "ada", "lovelace-demo");
    ASSERT_FALSE(cookie.empty());
    // Pinned round robin: three connections, three loops.
    constexpr int kTabs = 3;
    constexpr int kCommands = 20;
    std::vector<std::unique_ptr<WsClient>> tabs;
    for (int i = 0; i < kTabs; ++i) {
        tabs.push_back(std::make_unique<WsClient>(fx.port, Headers{{"Cookie", cookie}}));
        ASSERT_EQ(tabs.back()->read_json().get("event"), core::Value("connection_info"));
    }
    std::vector<std::vector<std::string>> failures(kTabs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTabs; ++i) {
        threads.emplace_back([&, i] {
            WsClient& tab = *tabs[i];
            int others = 0;
            // The next result: true when it is this tab's own `expected` one.
            auto read_result = [&](const std::string& expected) {
                const core::Value message = tab.read_json(std::chrono::seconds(60));
                if (!message.get("result").is_dict())
                    throw core::RuntimeError("not a result: " + core::to_json(message));
                if (core::str(message.get("requestId")) == expected) return true;
                if (core::str(message.get("requestId")).rfind("t" + std::to_string(i) + "-", 0) == 0)
                    throw core::RuntimeError("an own result out of turn: " + core::to_json(message));
                ++others;
                return false;
            };
            try {
                // One command at a time from each tab, all tabs at once; the other tabs' results
                // come in between.
                for (int n = 0; n < kCommands; ++n) {
                    const std::string id = "t" + std::to_string(i) + "-" + std::to_string(n);
                    tab.send(R"({"event":"dispatch","vKey":"^CreateNotes","requestId":")" + id +
                             R"(","data":{"text":")" + id + R"("}})");
                    while (!read_result(id)) {
                    }
                }
                while (others < (kTabs - 1) * kCommands) read_result("");
            } catch (const std::exception& error) {
                failures[i].push_back(std::string(error.what()) + " after " + std::to_string(others) +
                                      " other results");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& seen : failures) EXPECT_THAT(seen, ::testing::IsEmpty());
    for (auto& tab : tabs) tab->close();
    ASSERT_TRUE(wait_until([&] { return fx.snapshot().connections == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(fx.snapshot().user_connections, 0u);
}

}  // namespace
}  // namespace palvar::testing
