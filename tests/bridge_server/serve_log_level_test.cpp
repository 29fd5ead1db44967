// End to end: what the built `palvar serve` writes to its log while a browser goes through the
// demo's pages. Started as a user starts it (no --log-level), it writes no line for an ordinary
// page load, menu choice, gate, form, input answer or button; `--log-level info` shows them all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/serve_process.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "host/halcor/temp_app.hpp"

namespace palvar::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The server's own log lines in the text written to its standard error (without the notes a
// sanitizer's runtime writes there).
std::vector<std::string> log_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find("] [palvar] [") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Waits until the log holds a line with `text`; answers the log's lines then.
std::vector<std::string> log_lines_once_written(const std::filesystem::path& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        std::vector<std::string> lines = log_lines(file);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return lines;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no log line holds " << text;
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads the messages of one request up to the one `last` picks.
std::vector<core::Value> read_until(WsClient& client, const std::function<bool(const core::Value&)>& last) {
    std::vector<core::Value> messages;
    while (true) {
        messages.push_back(client.read_json(std::chrono::seconds(30)));
        if (last(messages.back())) return messages;
    }
}

bool page_ended(const core::Value& message) {
    return message.get("result") == core::Value("completed") || message.get("event") == core::Value("navigate_back");
}

bool is_gate(const core::Value& message) { return message.get("is_gate") == core::Value(true); }

std::string load_page(const std::string& block) {
    return R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":")" + block +
           R"(","_requestId":"load-)" + block + R"("})";
}

// One user's way through the demo: every kind of page, a menu choice, the survey's gate (a
// dialog without an action of its own) and its input, the sign-up form (a data insert), a
// button and a table's pages. Answers the page loads sent.
int tour_the_demo(WsClient& client) {
    int loads = 0;
    auto load = [&](const std::string& block, const std::function<bool(const core::Value&)>& last) {
        client.send(load_page(block));
        ++loads;
        return read_until(client, last);
    };
    for (const char* block : {"Root", "Showcase", "Nested_Tour", "First_Stop", "Second_Stop", "User_List", "Staff_Room",
                              "^Quick_Tip", "Data_Room", "Look_Up"}) {
        load(block, page_ended);
    }
    client.send(R"J({"event":"button_action","action":"&fetch_user_details(vHat[0])","collected_values":["ada"]})J");

    load("Root", page_ended);
    client.send(R"({"event":"menu_selection","menu_key":"~Main_Menu*","selected":"^About"})");
    read_until(client, page_ended);

    load("Showcase", page_ended);
    client.send(
        R"({"event":"table_navigate","data":{"command":"n","title":"Step words, three at a time","columns":["word","shows"],)"
        R"("rows":[{"word":"vText","shows":"text"},{"word":"vH1","shows":"a header"},{"word":"vUL","shows":"a list"},)"
        R"({"word":"vOL","shows":"a list"}],"limit":3,"offset":0,"totalRows":4}})");
    read_until(client, [](const core::Value& m) { return m.get("event") == core::Value("vTable"); });

    // The survey waits at its gate, then asks for a nickname.
    const core::Value survey = load("Survey", is_gate).back();
    const core::Value survey_dialog = survey.get("data").get("Ask!").get("dialog").get("_dialogId");
    client.send(
        core::to_json(core::Value::dict({{"event", "form_submit"},
                                         {"dialogId", survey_dialog},
                                         {"data", core::from_json(R"({"name":"Ada","colour":"blue","cups":2})")},
                                         {"_requestId", "survey"}})));
    const core::Value question =
        read_until(client, [](const core::Value& m) { return m.get("event") == core::Value("request_input"); }).back();
    client.send(core::to_json(core::Value::dict(
        {{"event", "input_response"}, {"requestId", question.get("requestId")}, {"value", "Speedy"}})));
    read_until(client, [](const core::Value& m) {
        const core::Value keys = m.get("keys");
        return keys.is_list() && !keys.as_list().empty() && keys.as_list().back() == core::Value("Return");
    });

    // The sign-up form inserts a user, and the page bounces back.
    const core::Value sign_up = load("^Sign_Up", is_gate).back();
    const core::Value sign_up_dialog = sign_up.get("data").get("Form!").get("dialog").get("_dialogId");
    client.send(core::to_json(
        core::Value::dict({{"event", "form_submit"},
                           {"dialogId", sign_up_dialog},
                           {"data", core::from_json(R"({"name":"Grace","email":"grace@example.org","role":"member"})")},
                           {"_requestId", "sign-up"}})));
    const std::vector<core::Value> signed_up = read_until(client, page_ended);
    EXPECT_EQ(signed_up.front().get("success"), core::Value(true)) << core::to_json(signed_up.front());
    return loads;
}

struct LevelCase {
    std::string name;
    std::string log_level;  // empty: as `palvar serve` starts by default
    bool lines_per_page;
};

TEST(ServeLogLevel, TheDefaultServerWritesNoLinePerPageAndInfoShowsEveryRequest) {
    const std::vector<LevelCase> cases = {
        {"palvar serve's default", "", false},
        {"--log-level info", "info", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        halcor::testing::TempApp app;
        for (const char* part : {"app.yaml", "UI", "schemas"}) {
            std::filesystem::copy(std::filesystem::path(PALVAR_DEMO_DIR) / part, app.root() / part,
                                  std::filesystem::copy_options::recursive);
        }
        const auto log_file = app.root() / "serve.log";
        ServeOptions options;
        options.log_level = c.log_level;
        options.stderr_file = log_file;
        ServeProcess serve(app.root().string(), options);
        const std::string cookie = login_cookie(serve.port, "ada", "lovelace-demo");
        ASSERT_FALSE(cookie.empty());
        WsClient client(serve.port, {{"Cookie", cookie}});
        ASSERT_EQ(client.read_json().get("event"), core::Value("connection_info"));
        const std::size_t before = log_lines(log_file).size();

        const int loads = tour_the_demo(client);
        // A form the server never showed is worth two warnings: once the second is written, so
        // is every line of the requests before it on this connection.
        client.send(R"({"event":"form_submit","dialogId":"end-of-tour","data":{},"_requestId":"end"})");
        EXPECT_EQ(client.read_json().get("success"), core::Value(false));
        const std::vector<std::string> lines =
            log_lines_once_written(log_file, "[FormSubmit] No onSubmit action provided");
        const std::vector<std::string> tour(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());

        if (c.lines_per_page) {
            int requested = 0;
            for (const auto& line : tour) {
                if (line.find(R"([info] [Palvar] [RECV] Received: {"event":"load_page")") != std::string::npos)
                    ++requested;
            }
            EXPECT_EQ(requested, loads);
            EXPECT_GT(tour.size(), static_cast<std::size_t>(5 * loads));
        } else {
            EXPECT_THAT(tour, ElementsAre(HasSubstr("[warning] [FormSubmit] No server-side onSubmit for "
                                                    "dialogId=end-of-tour"),
                                          HasSubstr("[warning] [FormSubmit] No onSubmit action provided")));
        }
    }
}

}  // namespace
}  // namespace palvar::testing
