// Menu selections and table pages over real WebSockets on the real server: a choice goes on with
// the page as the terminal would, each user hears only of their own menus and tables, and a
// page stopped at a menu is forgotten when its connection closes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge_server/server_fixture.hpp"
#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPage = R"Y(Shop:
  Kept:
    vFunc: "&echo('from before the menu')"
  ~Shop_Menu*:
    - ^Basket: Look in the basket
    - $Checkout: Go to the checkout
    - Browse: Browse the shelves
  ^Basket:
    vText: "Your basket is empty ({{ vHat.Kept }})."
  Browse:
    vText: You browse the shelves.
  Closing:
    vText: The shop is closing.
Checkout:
  Pay:
    vText: Nothing to pay.
)Y";

// A signed-in connection past its greeting.
struct User {
    User(std::uint16_t port, const std::string& name, const std::string& password)
        : client(port, {{"Cookie", login_cookie(port, name, password)}}) {
        client.read_json();
    }

    // The messages up to and including the first one that `last` accepts.
    std::vector<core::Value> read_until(const std::function<bool(const core::Value&)>& last) {
        std::vector<core::Value> messages;
        while (true) {
            messages.push_back(client.read_json());
            if (last(messages.back())) return messages;
        }
    }
    // The messages of a page load or continuation, up to its "completed" answer.
    std::vector<core::Value> read_page() {
        return read_until([](const core::Value& m) { return core::equals(m.get("result"), core::Value("completed")); });
    }
    // All texts of the messages, as one.
    static std::string joined(const std::vector<core::Value>& messages) {
        std::string all;
        for (const core::Value& m : messages) all += core::to_json(m) + "\n";
        return all;
    }

    void load_shop() {
        client.send(
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Shop","_requestId":"shop"})");
        const std::string page = joined(read_page());
        ASSERT_THAT(page, HasSubstr(R"("menu_key":"~Shop_Menu*")"));
        ASSERT_THAT(page, Not(HasSubstr("You browse the shelves.")));
    }
    void select(const std::string& option) {
        client.send(core::to_json(
            core::Value::dict({{"event", "menu_selection"}, {"menu_key", "~Shop_Menu*"}, {"selected", option}})));
    }

    WsClient client;
};

class MenusAndTablesOverWebSocket : public ::testing::Test {
  protected:
    MenusAndTablesOverWebSocket() { fx.app.write("UI/ui.main.yaml", kPage); }
    ServerFixture fx;
};

TEST_F(MenusAndTablesOverWebSocket, AChoiceGoesOnWithThePageAsTheTerminalWould) {
    User ada(fx.port, "ada", "lovelace-demo");
    ada.load_shop();

    // A bounce step: its text (with a result of the run before the menu), then the menu again.
    ada.select("^Basket");
    const std::vector<core::Value> basket = ada.read_page();
    ASSERT_EQ(basket.front().get("event"), core::Value("menu_selected"));
    EXPECT_EQ(core::to_json(basket.front()),
              R"({"event":"menu_selected","data":{"menu_key":"~Shop_Menu*","selected":"^Basket","success":true}})");
    EXPECT_EQ(basket[1].get("event"), core::Value("crumbs"));
    EXPECT_EQ(core::to_json(basket[1].get("trail")),
              R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"^Basket","label":"Basket"}])");
    const std::string shown = User::joined(basket);
    EXPECT_THAT(shown, HasSubstr("Your basket is empty (from before the menu)."));
    EXPECT_THAT(shown, HasSubstr(R"("menu_key":"~Shop_Menu*")"));
    EXPECT_THAT(shown, Not(HasSubstr("You browse the shelves.")));
    for (const core::Value& m : basket) {
        if (m.contains("_requestId")) {
            EXPECT_EQ(m.get("_requestId"), core::Value("shop")) << core::to_json(m);
        }
    }

    // An option by its position (3: Browse) runs on into the steps after it, to the block's end.
    ada.client.send(R"({"event":"menu_selection","menu_key":"~Shop_Menu*","selected":3})");
    const std::string browse = User::joined(ada.read_page());
    EXPECT_THAT(browse, HasSubstr(R"("selected":3)"));
    EXPECT_THAT(browse, HasSubstr(R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"Browse","label":"Browse"}])"));
    EXPECT_THAT(browse, HasSubstr("You browse the shelves."));
    EXPECT_THAT(browse, HasSubstr("The shop is closing."));

    // The page ended: the menu's state served its one choice.
    ada.select("Browse");
    const core::Value none = ada.client.read_json();
    EXPECT_EQ(core::to_json(none), R"({"event":"error","error":"No paused walker state found for session"})");
}

TEST_F(MenusAndTablesOverWebSocket, BackAJumpAndAnUnknownOption) {
    User ada(fx.port, "ada", "lovelace-demo");
    ada.load_shop();
    // No option of this menu: the error says so, and the menu still waits for a choice.
    ada.select("Nowhere");
    std::vector<core::Value> answer =
        ada.read_until([](const core::Value& m) { return m.get("event") == core::Value("error"); });
    EXPECT_EQ(answer.back().get("error"), core::Value("Not an option of this menu: Nowhere"));
    // Back: the browser is told to go back.
    ada.select("vBack");
    answer = ada.read_until([](const core::Value& m) { return m.get("event") == core::Value("navigate_back"); });
    EXPECT_EQ(core::to_json(answer.back()), R"({"event":"navigate_back","reason":"menu_back","_requestId":"shop"})");
    // A "$" option: confirmed, and the browser opens the block itself.
    ada.load_shop();
    ada.select("$Checkout");
    EXPECT_EQ(ada.client.read_json().get("event"), core::Value("menu_selected"));
    ada.client.send(R"({"event":"connection_info"})");
    EXPECT_EQ(ada.client.read_json().get("event"), core::Value("connection_info"));
}

TEST_F(MenusAndTablesOverWebSocket, NeitherUserSeesTheOthersMenuOrTableEvents) {
    User ada(fx.port, "ada", "lovelace-demo");
    User bob(fx.port, "bob", "builder-demo");
    ada.load_shop();
    bob.load_shop();

    ada.select("^Basket");
    ada.read_page();
    ada.client.send(
        R"({"event":"table_navigate","data":{"command":"n","title":"Ada's","columns":["n"],"rows":[[1],[2],[3]],"limit":2,"offset":0,"_tableInstanceId":"t-ada"}})");
    const core::Value ada_table = ada.client.read_json();
    EXPECT_EQ(ada_table.get("title"), core::Value("Ada's"));
    EXPECT_EQ(ada_table.get("offset"), core::Value(2));

    // Whatever reached Bob's connection meanwhile comes before the answer to his own request.
    bob.client.send(
        R"({"event":"table_navigate","command":"l","title":"Bob's","rows":[[1]],"limit":1,"offset":0,"_tableInstanceId":"t-bob"})");
    const core::Value bob_table = bob.client.read_json();
    EXPECT_EQ(bob_table.get("event"), core::Value("vTable")) << core::to_json(bob_table);
    EXPECT_EQ(bob_table.get("title"), core::Value("Bob's"));

    bob.select("Browse");
    const std::string bob_page = User::joined(bob.read_page());
    EXPECT_THAT(bob_page, HasSubstr(R"("selected":"Browse")"));
    EXPECT_THAT(bob_page, Not(HasSubstr("basket")));
    ada.client.send(R"({"event":"connection_info"})");
    EXPECT_EQ(ada.client.read_json().get("event"), core::Value("connection_info"));
}

TEST_F(MenusAndTablesOverWebSocket, APageStoppedAtAMenuIsForgottenWhenItsConnectionCloses) {
    {
        User ada(fx.port, "ada", "lovelace-demo");
        ada.load_shop();
        EXPECT_EQ(fx.snapshot().paused_menus, 1u);
        ada.client.close();
    }
    EXPECT_TRUE(wait_until([&] { return fx.snapshot().paused_menus == 0; }));
}

TEST_F(MenusAndTablesOverWebSocket, ATablePastItsCapsIsAnsweredWithAClearError) {
    User ada(fx.port, "ada", "lovelace-demo");
    std::string rows;
    for (int i = 0; i < 10001; ++i) rows += (i ? ",[" : "[") + std::to_string(i) + "]";
    ada.client.send(R"({"event":"table_navigate","data":{"command":"n","rows":[)" + rows + R"(],"limit":5}})");
    const core::Value error = ada.client.read_json();
    EXPECT_EQ(error.get("event"), core::Value("error"));
    EXPECT_EQ(error.get("error"), core::Value("The table is too large to page: 10001 rows (at most 10000)"));
}

// A choice the menu does not take is answered with the error alone: nothing confirms it, no crumb
// is kept, and the menu still takes a real choice afterwards.
TEST_F(MenusAndTablesOverWebSocket, AChoiceThatIsNoOptionIsNeverConfirmed) {
    struct Case {
        const char* menu_key;
        core::Value selected;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"~Shop_Menu*", core::Value("Nowhere"), "Not an option of this menu: Nowhere"},
        {"~Shop_Menu*", core::Value(42), "Not an option of this menu: 42"},
        // Not the menu the page stopped at.
        {"~Other_Menu*", core::Value("Browse"), "Not an option of this menu: Browse"},
    };
    User ada(fx.port, "ada", "lovelace-demo");
    ada.load_shop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ada.client.send(core::to_json(
            core::Value::dict({{"event", "menu_selection"}, {"menu_key", c.menu_key}, {"selected", c.selected}})));
        const core::Value answer = ada.client.read_json();
        EXPECT_EQ(core::to_json(answer), core::to_json(core::Value::dict({{"event", "error"}, {"error", c.error}})));
    }
    ada.select("Browse");
    const std::vector<core::Value> page = ada.read_page();
    EXPECT_EQ(core::to_json(page.front()),
              R"({"event":"menu_selected","data":{"menu_key":"~Shop_Menu*","selected":"Browse","success":true}})");
    EXPECT_EQ(core::to_json(page[1].get("trail")),
              R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"Browse","label":"Browse"}])");
}

// A limit just above 0 would page into numbers no JSON holds: it is refused like a table past its
// caps, and a small limit that keeps them finite still pages.
TEST_F(MenusAndTablesOverWebSocket, ALimitTooCloseToZeroIsRefusedWithTheCapsError) {
    User ada(fx.port, "ada", "lovelace-demo");
    for (const char* limit : {"1e-300", "5e-324", "1e-16"}) {
        SCOPED_TRACE(limit);
        ada.client.send(std::string(R"({"event":"table_navigate","data":{"command":"l","rows":[[1],[2]],"limit":)") +
                        limit + "}}");
        const core::Value answer = ada.client.read_json();
        EXPECT_EQ(answer.get("event"), core::Value("error")) << core::to_json(answer);
        EXPECT_EQ(answer.get("error"),
                  core::Value("The table's limit is out of range: " + core::str(core::from_json(limit)) +
                              " (at least 1e-15 when above 0)"));
    }
    ada.client.send(R"({"event":"table_navigate","data":{"command":"n","rows":[[1],[2]],"limit":0.5}})");
    const core::Value paged = ada.client.read_json();
    EXPECT_EQ(paged.get("event"), core::Value("vTable")) << core::to_json(paged);
    EXPECT_EQ(paged.get("offset"), core::Value(0.5));
}

// Every table_navigate is answered under its request's id: the table at its new page, or an error
// that says what paging cannot use. Only JSON numbers are numbers, and the commands are the four
// letters and page numbers.
TEST_F(MenusAndTablesOverWebSocket, EveryTableRequestIsAnsweredUnderItsIdAndOnlyWhatPagingTakesIsTaken) {
    struct Case {
        std::string fields;  // of "data", as JSON; "-" for none: the message is the payload
        std::string answer;  // the error, or "offset N" for a table at offset N
    };
    const std::string limit_error = "The table's limit must be a number above 0, not ";
    const std::string unknown = "Unknown table command: ";
    const std::string letters = " (f, p, n, l or a page number)";
    const std::vector<Case> cases = {
        // Limits that are no number above 0.
        {R"("command":"n","limit":0)", limit_error + "0"},
        {R"("command":"n","limit":-1)", limit_error + "-1"},
        {R"("command":"n","limit":-0.0)", limit_error + "-0.0"},
        {R"("command":"n","limit":null)", limit_error + "null"},
        {R"("command":"n","limit":[])", limit_error + "[]"},
        {R"("command":"n","limit":{})", limit_error + "{}"},
        {R"("command":"n","limit":true)", limit_error + "true"},
        {R"("command":"n","limit":"10")", limit_error + "\"10\""},
        {R"("command":"n","limit":[1])", limit_error + "[1]"},
        // Offsets and totals that are no numbers, rows without a length, a table that is no object.
        {R"("command":"n","offset":"0")", "The table's offset must be a number, not \"0\""},
        {R"("command":"n","offset":true)", "The table's offset must be a number, not true"},
        {R"("command":"n","totalRows":null)", "The table's totalRows must be a number, not null"},
        {R"("command":"n","rows":5)", "The table's rows must be a list, not 5"},
        {R"("command":"n","rows":null)", "The table's rows must be a list, not null"},
        {"null", "The table to page must be a JSON object, not null"},
        {"[1]", "The table to page must be a JSON object, not [1]"},
        // Commands that are none of the letters and no page number.
        {R"("command":"x")", unknown + "\"x\"" + letters},
        {R"("command":"")", unknown + "\"\"" + letters},
        {R"("command":"-2")", unknown + "\"-2\"" + letters},
        {R"("command":"NaN")", unknown + "\"NaN\"" + letters},
        {R"("command":"1e308")", unknown + "\"1e308\"" + letters},
        {"\"command\":\"\u00B2\"", unknown + "\"\u00B2\"" + letters},
        {R"("command":2)", unknown + "2" + letters},
        {R"("command":null)", unknown + "null" + letters},
        {"-", unknown + "\"\"" + letters},
        // What paging takes: numbers (a fractional one goes through the same arithmetic).
        {R"("command":"n","rows":[1,2,3],"limit":2)", "offset 2"},
        {R"("command":"2","rows":[1,2,3],"limit":1)", "offset 1"},
        {R"("command":"n","totalRows":10,"limit":3,"offset":0.5)", "offset 3.0"},
    };
    User ada(fx.port, "ada", "lovelace-demo");
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string request_id = "t" + std::to_string(++id);
        const std::string ids = R"("requestId":")" + request_id + R"(","_requestId":")" + request_id + "\"";
        ada.client.send(c.fields == "-" ? R"({"event":"table_navigate",)" + ids + "}"
                        : c.fields.starts_with('"')
                            ? R"({"event":"table_navigate",)" + ids + R"(,"data":{)" + c.fields + "}}"
                            : R"({"event":"table_navigate",)" + ids + R"(,"data":)" + c.fields + "}");
        const core::Value answer = ada.client.read_json();
        EXPECT_EQ(answer.get("requestId"), core::Value(request_id)) << core::to_json(answer);
        EXPECT_EQ(answer.get("_requestId"), core::Value(request_id)) << core::to_json(answer);
        if (c.answer.starts_with("offset ")) {
            EXPECT_EQ(answer.get("event"), core::Value("vTable")) << core::to_json(answer);
            EXPECT_EQ("offset " + core::to_json(answer.get("offset")), c.answer);
        } else {
            EXPECT_EQ(answer.get("event"), core::Value("error")) << core::to_json(answer);
            EXPECT_EQ(answer.get("error"), core::Value(c.answer)) << core::to_json(answer);
        }
    }
    // A refusal is the browser's mistake, not the server's: nothing is logged as a failure.
    for (const std::string& line : fx.logger.texts(core::LogLevel::Error)) {
        EXPECT_THAT(line, Not(HasSubstr("table_navigate")));
    }
}

}  // namespace
}  // namespace palvar::testing
