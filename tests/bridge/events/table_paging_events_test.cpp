// TableEvents: the page a navigation command leads to, by Python's number rules (floor division,
// floats staying floats, decimal digits of any script), the table event sent to the requesting
// connection only, the refusals it answers with an error event under the request's ids, and the
// caps of a table a browser sends.

#include "bridge/events/table_paging_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/recording_connection.hpp"
#include "core/json.hpp"

namespace palvar::table_paging_events {
namespace {

namespace asio = boost::asio;
using core::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using RecordingConnection = palvar::testing::RecordingConnection;

// One io_context serves every request of a test; TableEvents is built on view, whose only field
// set here is the logger.
class TableEventsTest : public ::testing::Test {
  protected:
    TableEventsTest() {
        view.logger = &logger;
        events = std::make_unique<TableEvents>(view);
    }

    // Runs one request; rethrows what the handler raised.
    void navigate(const std::string& message) {
        std::exception_ptr failure;
        asio::co_spawn(io, events->handle_table_navigate(ws, core::from_json(message)),
                       [&](std::exception_ptr error) { failure = error; });
        // run returns once the context runs out of work and leaves it stopped; without restart the
        // next request would never run.
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }
    // The offset of the answer, as JSON ("" when nothing was sent).
    std::string offset_after(const std::string& message) {
        // Every answer of a case is the last one sent; an error reply has no offset, so get yields
        // null and the case expects "null".
        ws.sent.clear();
        navigate(message);
        if (ws.sent.empty()) return "";
        return core::to_json(core::from_json(ws.sent.back()).get("offset"));
    }
    std::vector<std::string> warnings() const { return logger.texts(core::LogLevel::Warning); }

    core::RecordingLogger logger;
    asio::io_context io;
    host::ServerObject view;
    std::unique_ptr<TableEvents> events;
    RecordingConnection ws;
};

std::string request(const std::string& command, const std::string& numbers) {
    // command is spliced in as raw JSON, so a string command arrives with its quotes; numbers must
    // be non-empty, as a comma always follows the command.
    return R"({"event":"table_navigate","data":{"command":)" + command + "," + numbers + "}}";
}

TEST_F(TableEventsTest, EachCommandLeadsToItsPage) {
    struct Case {
        std::string command;  // as JSON
        std::string numbers;  // the payload's other fields, as JSON
        std::string offset;   // the new offset, as JSON
    };
    // limit 10 with 25 rows gives 3 pages; offset 10 is page 2. "n" goes to page 3, offset
    // (3-1)*10 = 20; "f" and "p" go to page 1, offset 0; "9" is clamped to 3 and "0" raised to 1.
    const std::string page_two = R"("limit":10,"totalRows":25,"offset":10,"rows":[])";
    const Case cases[] = {
        // Page 2 of 3.
        {R"("f")", page_two, "0"},
        {R"("p")", page_two, "0"},
        {R"("n")", page_two, "20"},
        {R"("l")", page_two, "20"},
        {R"("3")", page_two, "20"},
        {R"("9")", page_two, "20"},  // clamped to the last page
        {R"("0")", page_two, "0"},   // raised to the first
        {R"("0003")", page_two, "20"},
        {R"("99999999999999999999999999")", page_two, "20"},
        // Decimal digits of other scripts: Arabic-Indic and full-width three.
        {"\"\u0663\"", page_two, "20"},
        {"\"\uFF13\"", page_two, "20"},
        // No rows and no "totalRows": one page.
        {R"("f")", R"("rows":[],"offset":0)", "0"},
        {R"("n")", R"("rows":[],"offset":0)", "0"},
        {R"("l")", R"("rows":[],"offset":0)", "0"},
        {R"("5")", R"("rows":[],"offset":0)", "0"},
        // An offset past the last page: "p" is not corrected, "n" goes to the last page.
        {R"("p")", R"("limit":10,"totalRows":25,"offset":100)", "90"},
        {R"("n")", R"("limit":10,"totalRows":25,"offset":100)", "20"},
        // An offset inside a page counts as that page.
        {R"("n")", R"("limit":10,"totalRows":25,"offset":15)", "20"},
        // Without a limit, 10 rows a page; without "totalRows", the rows' count.
        {R"("l")", R"("rows":[1,2,3,4,5,6,7,8,9,10,11,12],"offset":0)", "10"},
        // Floor division goes towards minus infinity.
        {R"("p")", R"("limit":10,"totalRows":25,"offset":-5)", "0"},
        {R"("n")", R"("limit":10,"totalRows":25,"offset":-5)", "0"},
        {R"("l")", R"("limit":10,"totalRows":-5,"offset":0)", "0"},
        // Floats stay floats.
        {R"("n")", R"("limit":10.0,"totalRows":25,"offset":10)", "20.0"},
        {R"("n")", R"("limit":2.5,"totalRows":10,"offset":5)", "7.5"},
        {R"("f")", R"("limit":10,"totalRows":25.0,"offset":10)", "0"},
        {R"("l")", R"("limit":10,"totalRows":25.0,"offset":10)", "20.0"},
        {R"("n")", R"("limit":1,"totalRows":3,"offset":-0.5)", "0.0"},
        // min(pages, page + 1) keeps its first argument, the whole page count, on a tie.
        {R"("n")", R"("limit":10,"totalRows":25,"offset":12.5)", "20"},
        {R"("n")", R"("limit":10,"totalRows":35,"offset":12.5)", "20.0"},
        // Booleans are no numbers: the request is refused.
        {R"("n")", R"("limit":true,"totalRows":3,"offset":1)", "null"},
        {R"("n")", R"("limit":10,"totalRows":true,"offset":0)", "null"},
        {R"("n")", R"("limit":10,"totalRows":3,"offset":false)", "null"},
    };
    for (const Case& c : cases) {
        // Labels each failure with its command and fields, since one test runs every case.
        SCOPED_TRACE(c.command + " " + c.numbers);
        EXPECT_EQ(offset_after(request(c.command, c.numbers)), c.offset);
    }
}

TEST_F(TableEventsTest, TheAnswerIsTheWholeTableAtItsNewOffsetForTheRequesterOnly) {
    // rows 3 and limit 2 make two pages; "n" from offset 0 moves to page 2, offset 2. totalRows is
    // absent, so it is taken as the 3 rows.
    navigate(
        R"({"event":"table_navigate","data":{"command":"n","title":"Users","columns":["id"],"rows":[[1],[2],[3]],"limit":2,"offset":0,"_vClass":"","_vColumn":null,"_vRows":5,"_tableInstanceId":"t1","extra":1}})");
    ASSERT_EQ(ws.sent.size(), 1u);
    const Value answer = core::from_json(ws.sent[0]);
    std::vector<std::string> keys;
    for (const auto& [key, _] : answer.as_dict()) keys.push_back(core::str(key));
    // The answer's keys in order: "extra" and "_vColumn" from the request are not among them, and
    // vPages, totalRows and timestamp are added.
    EXPECT_THAT(keys, ElementsAre("display_event", "event", "title", "columns", "rows", "limit", "offset", "vPages",
                                  "totalRows", "timestamp", "_vClass", "_vRows", "_tableInstanceId"));
    EXPECT_THAT(ws.sent[0], HasSubstr(R"({"display_event":"vTable","event":"vTable","title":"Users","columns":["id"],)"
                                      R"("rows":[[1],[2],[3]],"limit":2,"offset":2,"vPages":true,"totalRows":3,)"));
    // The timestamp varies, so the exact substrings stop before it and resume after it.
    EXPECT_TRUE(answer.get("timestamp").is_float());
    EXPECT_THAT(ws.sent[0], HasSubstr(R"("_vClass":"","_vRows":5,"_tableInstanceId":"t1"})"));
    EXPECT_THAT(logger.texts(), ::testing::Contains("[TableEvents] table_navigate cmd='n' title='Users' offset=0 "
                                                    "limit=2 total=3"));
    EXPECT_THAT(logger.texts(), ::testing::Contains("[TableEvents] page 1 \u2192 2  offset 0 \u2192 2"));

    // Without a "data" key the message is the payload; with one, only that value is read.
    EXPECT_EQ(offset_after(R"({"event":"table_navigate","command":"l","rows":[1,2,3],"limit":1})"), "2");
    EXPECT_EQ(
        offset_after(R"({"event":"table_navigate","command":"l","rows":[1,2,3],"limit":1,"data":{"command":"f"}})"),
        "0");
}

TEST_F(TableEventsTest, ALimitNotAboveZeroOrAnUnknownCommandIsRefusedWithAWarning) {
    const std::string limit = "The table's limit must be a number above 0, not ";
    // The warning shows a value in Python's repr (None, False, True, ''), while the error reply
    // shows it as JSON (null, false, true, "").
    const std::string unknown = "Unknown table command: ";
    const std::string letters = " (f, p, n, l or a page number)";
    struct Case {
        std::string message;
        std::string warning;
        std::string error;
    };
    const Case cases[] = {
        {request(R"("n")", R"("limit":0)"), "[TableEvents] Ignoring table_navigate \u2014 limit is 0", limit + "0"},
        {request(R"("n")", R"("limit":-5)"), "[TableEvents] Ignoring table_navigate \u2014 limit is -5", limit + "-5"},
        {request(R"("n")", R"("limit":null)"), "[TableEvents] Ignoring table_navigate \u2014 limit is None",
         limit + "null"},
        {request(R"("n")", R"("limit":false)"), "[TableEvents] Ignoring table_navigate \u2014 limit is False",
         limit + "false"},
        {request(R"("n")", R"("limit":true)"), "[TableEvents] Ignoring table_navigate \u2014 limit is True",
         limit + "true"},
        {request(R"("n")", R"("limit":"")"), "[TableEvents] Ignoring table_navigate \u2014 limit is ''",
         limit + "\"\""},
        {request(R"("n")", R"("limit":-0.5)"), "[TableEvents] Ignoring table_navigate \u2014 limit is -0.5",
         limit + "-0.5"},
        {request(R"("F")", R"("limit":10)"), "[TableEvents] Unknown command: 'F'", unknown + "\"F\"" + letters},
        {request(R"(" n")", R"("limit":10)"), "[TableEvents] Unknown command: ' n'", unknown + "\" n\"" + letters},
        {request(R"("-1")", R"("limit":10)"), "[TableEvents] Unknown command: '-1'", unknown + "\"-1\"" + letters},
        {request(R"("2.5")", R"("limit":10)"), "[TableEvents] Unknown command: '2.5'", unknown + "\"2.5\"" + letters},
        {request(R"("")", R"("limit":10)"), "[TableEvents] Unknown command: ''", unknown + "\"\"" + letters},
        {R"({"event":"table_navigate","data":{"limit":10}})", "[TableEvents] Unknown command: ''",
         unknown + "\"\"" + letters},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Cleared per case so warnings() and the first log line belong to this request alone.
        logger.clear();
        ws.sent.clear();
        navigate(c.message);
        ASSERT_EQ(ws.sent.size(), 1u);
        // A refusal is one error event with only "event" and "error", because these messages carry
        // no request ids.
        EXPECT_EQ(ws.sent[0], core::to_json(Value::dict({{"event", "error"}, {"error", c.error}})));
        EXPECT_THAT(warnings(), ElementsAre(c.warning));
        // The request's line is written for refused ones too.
        EXPECT_THAT(logger.texts().front(), HasSubstr("[TableEvents] table_navigate cmd="));
    }
}

TEST_F(TableEventsTest, WhatPagingCannotUseIsAnsweredWithAClearErrorUnderTheRequestsIds) {
    struct Case {
        std::string message;
        std::string error;
    };
    // A payload that is not an object, and a command that is not a string, are refused before any
    // paging.
    const Case cases[] = {
        {R"({"event":"table_navigate","data":null})", "The table to page must be a JSON object, not null"},
        {R"({"event":"table_navigate","data":[1]})", "The table to page must be a JSON object, not [1]"},
        {request(R"("n")", R"("rows":5)"), "The table's rows must be a list, not 5"},
        {request(R"("n")", R"("rows":null)"), "The table's rows must be a list, not null"},
        {request(R"("n")", R"("limit":"10")"), "The table's limit must be a number above 0, not \"10\""},
        {request(R"("n")", R"("limit":[1])"), "The table's limit must be a number above 0, not [1]"},
        {request(R"("n")", R"("offset":"0")"), "The table's offset must be a number, not \"0\""},
        {request(R"("n")", R"("offset":null)"), "The table's offset must be a number, not null"},
        {request(R"("n")", R"("totalRows":null)"), "The table's totalRows must be a number, not null"},
        {request(R"("n")", R"("totalRows":"9")"), "The table's totalRows must be a number, not \"9\""},
        {request("null", R"("limit":10)"), "Unknown table command: null (f, p, n, l or a page number)"},
        {request("2", R"("limit":10)"), "Unknown table command: 2 (f, p, n, l or a page number)"},
        // Digits that are no decimal digits: a superscript two, a circled one.
        {request("\"\u00B2\"", R"("limit":10)"), "Unknown table command: \"\u00B2\" (f, p, n, l or a page number)"},
        {request("\"1\u2460\"", R"("limit":10)"), "Unknown table command: \"1\u2460\" (f, p, n, l or a page number)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ws.sent.clear();
        Value message = core::from_json(c.message);
        // Both ids are set on the top-level message; the error reply echoes them after "event" and
        // "error".
        message.set("requestId", 7);
        message.set("_requestId", "p7");
        navigate(core::to_json(message));
        ASSERT_EQ(ws.sent.size(), 1u);
        EXPECT_EQ(ws.sent[0], core::to_json(Value::dict(
                                  {{"event", "error"}, {"error", c.error}, {"requestId", 7}, {"_requestId", "p7"}})));
    }
    // A table that pages carries the ids too, after everything else.
    ws.sent.clear();
    // Only requestId is sent here, and the paged table ends with it; rows 2 at limit 1 give
    // totalRows 2.
    navigate(R"({"event":"table_navigate","requestId":8,"data":{"command":"n","rows":[1,2],"limit":1}})");
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_THAT(ws.sent[0], HasSubstr(R"("totalRows":2,"timestamp":)"));
    EXPECT_THAT(ws.sent[0], ::testing::EndsWith(R"(,"requestId":8})"));
}

TEST_F(TableEventsTest, ATablePastItsCapsIsRefusedWithAClearError) {
    // Builds a JSON array holding count copies of row.
    const auto rows = [](std::size_t count, const std::string& row) {
        std::string out = "[";
        for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + row;
        return out + "]";
    };
    // One past each cap; the expected texts give the caps as 10000 rows, 256 columns or cells, and
    // 65536 bytes of text.
    const std::string wide_row = rows(MAX_TABLE_COLUMNS + 1, "0");
    const std::string long_text = "\"" + std::string(MAX_TABLE_TEXT_BYTES + 1, 'x') + "\"";
    struct Case {
        std::string fields;
        std::string error;
    };
    const Case cases[] = {
        {R"("rows":)" + rows(MAX_TABLE_ROWS + 1, "[1]"), "The table is too large to page: 10001 rows (at most 10000)"},
        {R"("columns":)" + wide_row, "The table is too large to page: 257 columns (at most 256)"},
        {R"("rows":[)" + wide_row + "]", "The table is too large to page: a row of 257 cells (at most 256)"},
        {R"("title":)" + long_text, "The table is too large to page: a title of 65537 bytes (at most 65536)"},
        {R"("rows":[[)" + long_text + "]]", "The table is too large to page: a cell of 65537 bytes (at most 65536)"},
        {R"("rows":[{"a":)" + long_text + "}]", "The table is too large to page: a cell of 65537 bytes"},
        {R"("offset":1e16)", "The table's offset is out of range: 1e+16 (at most 1e15 either way)"},
        {R"("totalRows":-10000000000000000)", "The table's totalRows is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ws.sent.clear();
        navigate(request(R"("n")", c.fields));
        ASSERT_EQ(ws.sent.size(), 1u);
        EXPECT_EQ(core::from_json(ws.sent[0]).get("event"), Value("error"));
        EXPECT_THAT(core::str(core::from_json(ws.sent[0]).get("error")), HasSubstr(c.error));
    }
    // A command longer than any page number.
    ws.sent.clear();
    // MAX_COMMAND_BYTES + 1 digit characters, 65 bytes, are refused even though each is a decimal
    // digit.
    navigate(request("\"" + std::string(MAX_COMMAND_BYTES + 1, '1') + "\"", R"("limit":10)"));
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_THAT(ws.sent[0], HasSubstr("The table command is too long: 65 bytes (at most 64)"));
    // At the caps, a table pages.
    EXPECT_EQ(offset_after(request(R"("l")", R"("limit":1,"rows":)" + rows(MAX_TABLE_ROWS, "[1]"))), "9999");
}

// digit_text answers whether the text is non-empty and all digits, and sets value only when every
// digit is also a decimal digit; superscripts and subscripts are digits without a decimal value.
TEST(DigitText, KnowsPythonsDigitsAndDecimalDigits) {
    struct Case {
        std::string text;
        bool digits;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"\u0664\u0662", true, 42},          // Arabic-Indic
        {"\u096A\u0968", true, 42},          // Devanagari
        {"\U0001D7D2\U0001D7D0", true, 42},  // mathematical bold
        {"\u00B2", true, std::nullopt},      // superscript two: a digit, no decimal digit
        {"4\u2082", true, std::nullopt},     // subscript two
        {"", false, std::nullopt},
        {"4a", false, std::nullopt},
        {"-4", false, std::nullopt},
        {"\u00BD", false, std::nullopt},  // one half is numeric, no digit
        {"\u2166", false, std::nullopt},  // Roman numeral seven
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts empty each case, so an expected nullopt shows digit_text left it unset.
        std::optional<std::int64_t> value;
        EXPECT_EQ(digit_text(c.text, value), c.digits);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
}  // namespace palvar::table_paging_events
