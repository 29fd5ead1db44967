/*
 * Serves table_navigate: the browser sends back a table it was shown with a paging command, and
 * receives the same table as a vTable event at the new page's offset. table_at_new_page unwraps
 * the payload, refuses oversized or ill-typed tables by throwing TableRefused, and reads each
 * field with its default. It hands limit, offset and total to turn_page, which uses Python's floor
 * division, max and min rules and keeps whole numbers as ints. A refusal becomes an error event
 * under the request's ids plus a log warning; either answer goes only to the connection that
 * asked.
 */
#include "bridge/events/table_paging_events.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/server/message_utils.hpp"

namespace palvar::table_paging_events {

using core::Value;
using namespace internal;

namespace {

// ---------------------------------------------------------------------------------------------
// Unicode digits, as Python's str.isdigit() and int() know them.

// The zero of each run of ten decimal digits (general category Nd), Unicode 15.
constexpr std::array<char32_t, 68> DECIMAL_ZEROS = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};

// The digits that are no decimal digits (numeric type Digit: superscripts, circled digits, ...),
// as inclusive ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 21> OTHER_DIGITS = {
    {{0x00B2, 0x00B3}, {0x00B9, 0x00B9},   {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
     {0x2074, 0x2079}, {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
     {0x24EA, 0x24EA}, {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
     {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A}}};

// The value of a decimal digit, or -1.
int decimal_value(char32_t c) {
    // Each run covers ten consecutive code points starting at its zero, so a digit's value is its
    // distance from that zero; the runs are scanned in order.
    for (const char32_t zero : DECIMAL_ZEROS)
        if (c >= zero && c <= zero + 9) return static_cast<int>(c - zero);
    return -1;
}

// These pass as digits in digit_text but carry no decimal value.
bool other_digit(char32_t c) {
    for (const auto& [first, last] : OTHER_DIGITS)
        if (c >= first && c <= last) return true;
    return false;
}

// The next code point of valid UTF-8 `text` at `at` (advanced past it).
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // The length comes from the lead byte alone and is cut at the end of the text, so a sequence
    // that is cut short never reads past it. Example: é is C3 A9; C3 is below E0, so two bytes, C3
    // & 1F gives 3, then (3 << 6) | (A9 & 3F) gives E9.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) length = text.size() - at;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
    at += length;
    return c;
}

// ---------------------------------------------------------------------------------------------
// Python numbers: bool and int as whole numbers, float as itself.

struct Number {
    // is_float picks which member holds the value; the other stays 0.
    bool is_float = false;
    std::int64_t i = 0;
    double f = 0;

    double real() const { return is_float ? f : static_cast<double>(i); }
    // A whole number stays an int in the JSON answer, so an offset of 20 goes out as 20, not 20.0.
    Value value() const { return is_float ? Value(f) : Value(i); }
};

Number whole(std::int64_t i) { return {false, i, 0}; }
Number real(double f) { return {true, 0, f}; }

// Python's float floor division (Objects/floatobject.c): the floor of the exact quotient.
double float_floor_div(double vx, double wx) {
    // The quotient is taken of vx minus its remainder, then lowered by one when the remainder and
    // divisor differ in sign. Example: 7.5 by 2 gives mod 1.5 and div 3.0; -7.5 by 2 gives mod
    // -1.5, div -3.0, and the signs differ, so -4.0.
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod != 0.0) {
        if ((wx < 0) != (mod < 0)) div -= 1.0;
    }
    double floordiv;
    if (div != 0.0) {
        floordiv = std::floor(div);
        // The division can land just short of a whole number; a fraction above one half means it
        // belongs to the next one, so it is rounded up.
        if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
        // A zero quotient keeps the sign of the true quotient: 0.0 by -3 gives -0.0.
        floordiv = std::copysign(0.0, vx / wx);
    }
    return floordiv;
}

Number floor_div(const Number& a, const Number& b) {
    if (a.is_float || b.is_float) return real(float_floor_div(a.real(), b.real()));
    // C++ division truncates toward zero; one is taken off when there is a remainder and the signs
    // differ, giving the floor: -7 by 2 is -3 with remainder -1, so -4.
    std::int64_t q = a.i / b.i;
    if (a.i % b.i != 0 && ((a.i < 0) != (b.i < 0))) --q;
    return whole(q);
}

Number negate(const Number& a) { return a.is_float ? real(-a.f) : whole(-a.i); }
Number plus(const Number& a, std::int64_t n) {
    return a.is_float ? real(a.f + static_cast<double>(n)) : whole(a.i + n);
}
Number times(const Number& a, const Number& b) {
    if (a.is_float || b.is_float) return real(a.real() * b.real());
    return whole(a.i * b.i);
}
bool less(const Number& a, const Number& b) {
    // With a float on either side both are compared as doubles.
    if (a.is_float || b.is_float) return a.real() < b.real();
    return a.i < b.i;
}
// Python's max(a, b) and min(a, b): the first argument unless the second is strictly beyond it.
Number py_max(const Number& a, const Number& b) { return less(a, b) ? b : a; }
Number py_min(const Number& a, const Number& b) { return less(b, a) ? b : a; }

// A JSON number: an int or a float (true and false are none).
bool is_json_number(const Value& value) { return value.is_int() || value.is_float(); }

// A number of the payload; anything else throws core::TypeError.
Number number_of(const Value& value, std::string_view key) {
    if (value.is_int()) return whole(value.as_int());
    if (value.is_float()) return real(value.as_float());
    throw core::TypeError("The table's " + std::string(key) + " must be a number, not " + core::type_name(value));
}

std::string line(std::string_view text) { return std::string(LOG_PREFIX) + std::string(text); }

// A table paging cannot use: the browser is told why (the message), under its request's ids, and
// the log warns with `warning`.
class TableRefused : public core::ValueError {
  public:
    // text is what the browser is told; warning is the complete log line.
    TableRefused(const std::string& text, std::string warning) : core::ValueError(text), warning(std::move(warning)) {}
    std::string warning;
};

// Never returns, which the caps checks rely on: the first failed cap ends the whole check.
[[noreturn]] void refuse(const std::string& text) {
    throw TableRefused(text, line(" Refused table_navigate: " + text));
}

// A browser's value in a refusal: its JSON, cut short.
std::string shown(const Value& value) { return core::logged_text(core::to_json(value), 64); }

// Python's len(): the entries of a list or mapping, the characters of a text.
std::size_t length_of(const Value& rows) {
    // A text counts code points, not bytes, so "é" has length 1.
    if (rows.is_sequence()) return rows.items().size();
    if (rows.is_dict()) return rows.as_dict().size();
    if (rows.is_str()) return core::count_code_points(rows.as_str());
    throw core::TypeError("object of type '" + core::type_name(rows) + "' has no len()");
}

// The caps of a table a browser sends: a clear error for one past them.
void check_caps(const Value& payload) {
    // Runs before any field is read or logged. Rows may be a list or a mapping, and each row a
    // list, a mapping or a single cell; text sizes are counted in bytes.
    const auto too_large = [](const std::string& what) { refuse("The table is too large to page: " + what); };
    const Value rows = payload.get(KEY_ROWS);
    if ((rows.is_sequence() || rows.is_dict()) && length_of(rows) > MAX_TABLE_ROWS)
        too_large(std::to_string(length_of(rows)) + " rows (at most " + std::to_string(MAX_TABLE_ROWS) + ")");
    const Value columns = payload.get(KEY_COLUMNS);
    if ((columns.is_sequence() || columns.is_dict()) && length_of(columns) > MAX_TABLE_COLUMNS)
        too_large(std::to_string(length_of(columns)) + " columns (at most " + std::to_string(MAX_TABLE_COLUMNS) + ")");
    const auto check_text = [&](const Value& text, const std::string& what) {
        if (text.is_str() && text.as_str().size() > MAX_TABLE_TEXT_BYTES)
            too_large(what + " of " + std::to_string(text.as_str().size()) + " bytes (at most " +
                      std::to_string(MAX_TABLE_TEXT_BYTES) + ")");
    };
    check_text(payload.get(KEY_TITLE), "a title");
    const Value command = payload.get(KEY_COMMAND);
    if (command.is_str() && command.as_str().size() > MAX_COMMAND_BYTES)
        refuse("The table command is too long: " + std::to_string(command.as_str().size()) + " bytes (at most " +
               std::to_string(MAX_COMMAND_BYTES) + ")");
    if (columns.is_sequence())
        for (const Value& name : columns.items()) check_text(name, "a column name");
    if (rows.is_sequence() || rows.is_dict()) {
        const auto check_cells = [&](const Value& row) {
            if ((row.is_sequence() || row.is_dict()) && length_of(row) > MAX_TABLE_COLUMNS)
                too_large("a row of " + std::to_string(length_of(row)) + " cells (at most " +
                          std::to_string(MAX_TABLE_COLUMNS) + ")");
            if (row.is_sequence()) {
                for (const Value& cell : row.items()) check_text(cell, "a cell");
            } else if (row.is_dict()) {
                for (const auto& [key, cell] : row.as_dict()) {
                    check_text(key, "a column name");
                    check_text(cell, "a cell");
                }
            } else {
                check_text(row, "a cell");
            }
        };
        if (rows.is_sequence()) {
            for (const Value& row : rows.items()) check_cells(row);
        } else {
            for (const auto& [key, row] : rows.as_dict()) check_cells(row);
        }
    }
    for (const std::string_view key : {KEY_LIMIT, KEY_OFFSET, KEY_TOTAL}) {
        const Value number = payload.get(key);
        // A NaN fails this test too, since !(x <= cap) is true for it; non-numbers pass here and
        // are refused later in table_at_new_page.
        if (is_json_number(number) && !(std::fabs(number.as_float()) <= MAX_TABLE_NUMBER))
            refuse("The table's " + std::string(key) + " is out of range: " + core::str(number) +
                   " (at most 1e15 either way)");
    }
    // A limit just above 0 would make the page count and the offsets overflow to no number at all.
    const Value limit = payload.get(KEY_LIMIT);
    if (is_json_number(limit) && limit.as_float() > 0 && limit.as_float() < MIN_TABLE_LIMIT)
        refuse("The table's limit is out of range: " + core::str(limit) + " (at least 1e-15 when above 0)");
}

// A key that is present with null keeps its null instead of taking the fallback, so "limit": null
// reaches the limit guard and is refused rather than becoming 10.
Value read(const Value& payload, std::string_view key, Value fallback) {
    return payload.contains(key) ? payload.get(key) : std::move(fallback);
}

}  // namespace

// True for a text made only of digits; value is set only when every digit is a decimal one. "42"
// gives true and 42, a superscript two alone gives true with no value, "4a" gives false, and an
// empty text gives false.
bool digit_text(std::string_view text, std::optional<std::int64_t>& value) {
    value.reset();
    if (text.empty()) return false;
    // Once the number passes SATURATED / 10 it stays at SATURATED, so a long run of digits cannot
    // overflow; turn_page then caps it at the last page.
    constexpr std::int64_t SATURATED = std::int64_t{1} << 60;
    std::int64_t number = 0;
    bool decimal = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = next_code_point(text, at);
        const int digit = decimal_value(c);
        if (digit < 0) {
            if (!other_digit(c)) return false;
            decimal = false;
            // Scanning goes on, so a later non-digit still makes the whole text fail.
            continue;
        }
        number = number > SATURATED / 10 ? SATURATED : number * 10 + digit;
    }
    if (decimal) value = number;
    return true;
}

std::optional<PageTurn> turn_page(const Value& command, const Value& limit_value, const Value& offset_value,
                                  const Value& total_value) {
    const Number limit = number_of(limit_value, KEY_LIMIT);
    // Zero, a negative limit or a negative float is refused before any division.
    if (!less(whole(0), limit)) throw core::ValueError("The table's limit must be above 0");
    const Number total = number_of(total_value, KEY_TOTAL);
    // pages is the ceiling of total / limit, at least 1: total 25 and limit 10 give -((-25) // 10)
    // = 3; total 0 gives 0, raised to 1.
    const Number pages = py_max(whole(1), negate(floor_div(negate(total), limit)));
    const Number offset = number_of(offset_value, KEY_OFFSET);
    // The current page counts from 1: offset 10 with limit 10 gives page 2.
    const Number page = plus(floor_div(offset, limit), 1);

    Number next;
    if (command.is_str() && command.as_str() == CMD_FIRST) {
        next = whole(1);
    } else if (command.is_str() && command.as_str() == CMD_PREV) {
        // Previous stops at page 1.
        next = py_max(whole(1), plus(page, -1));
    } else if (command.is_str() && command.as_str() == CMD_NEXT) {
        // Next stops at the last page: page 3 of 3 stays 3.
        next = py_min(pages, plus(page, 1));
    } else if (command.is_str() && command.as_str() == CMD_LAST) {
        next = pages;
    } else {
        // A page number: decimal digits of any script, and nothing else.
        std::optional<std::int64_t> number;
        // Any other command, a non-text one included, makes the caller answer "Unknown table
        // command".
        if (!command.is_str() || !digit_text(command.as_str(), number) || !number) return std::nullopt;
        // A page number is clamped into 1 to pages: "0" gives 1, and "99" with 3 pages gives 3.
        next = py_max(whole(1), py_min(whole(*number), pages));
    }
    // The new offset is (next - 1) * limit: page 3 with limit 10 gives 20; a float limit makes
    // every number a float.
    return PageTurn{page.value(), next.value(), times(plus(next, -1), limit).value()};
}

TableEvents::TableEvents(host::ServerObject& palvar_view) : palvar(palvar_view), logger(palvar_view.logger) {
    // A handler without a logger is refused at construction, so the handlers below use logger
    // unchecked.
    if (logger == nullptr) throw core::AttributeError("The bridge server has no logger");
}

host::Task<void> TableEvents::handle_table_navigate(host::Connection& ws, core::Value data) {
    std::string answer;
    try {
        // Only TableRefused is caught here; any other exception leaves the handler without this
        // answer being sent.
        answer = table_at_new_page(data);
    } catch (const TableRefused& refusal) {
        logger->warning(refusal.warning);
        // error_event takes the request data, so the error carries its request's ids.
        answer = host::error_event(core::error_message(refusal), data);
    }
    // Only to the connection that asked: the rows came from its browser.
    co_await ws.send(answer);
}

std::string TableEvents::table_at_new_page(const Value& data) {
    // A message that wraps the table under "data" is unwrapped; otherwise the message itself is
    // the table.
    const Value payload = data.is_dict() && data.contains("data") ? data.get("data") : data;
    if (!payload.is_dict()) refuse("The table to page must be a JSON object, not " + shown(payload));
    check_caps(payload);

    const Value command = read(payload, KEY_COMMAND, Value(""));
    const Value title = read(payload, KEY_TITLE, Value(""));
    const Value columns = read(payload, KEY_COLUMNS, Value::list());
    const Value rows = read(payload, KEY_ROWS, Value::list());
    const Value limit = read(payload, KEY_LIMIT, Value(10));
    const Value offset = read(payload, KEY_OFFSET, Value(0));
    // Rows are counted whatever "totalRows" says, so a table's rows must have a length.
    if (!rows.is_sequence() && !rows.is_dict() && !rows.is_str())
        refuse("The table's rows must be a list, not " + shown(rows));
    // Text rows count their characters, so "abc" gives a total of 3 when totalRows is absent.
    const std::size_t row_count = length_of(rows);
    const Value total = read(payload, KEY_TOTAL, Value(static_cast<std::int64_t>(row_count)));

    // The line is built only when info is logged; each browser value goes through logged_text
    // first.
    if (logger->is_enabled_for(core::LogLevel::Info)) {
        logger->info(line(" table_navigate cmd='" + core::logged_text(core::str(command)) + "' title='" +
                          core::logged_text(core::str(title)) + "' offset=" + core::logged_text(core::str(offset)) +
                          " limit=" + core::logged_text(core::str(limit)) +
                          " total=" + core::logged_text(core::str(total))));
    }
    // The limit guard: a JSON number above 0, nothing else (none, false, true, a text, a list).
    if (!is_json_number(limit) || !(limit.as_float() > 0)) {
        throw TableRefused("The table's limit must be a number above 0, not " + shown(limit),
                           line(" Ignoring table_navigate \u2014 limit is " + core::logged_text(core::repr(limit))));
    }
    // Offset and total must be JSON numbers too, so turn_page receives numbers only.
    for (const auto& [key, number] : {std::pair{KEY_OFFSET, offset}, std::pair{KEY_TOTAL, total}}) {
        if (!is_json_number(number))
            refuse("The table's " + std::string(key) + " must be a number, not " + shown(number));
    }
    const std::optional<PageTurn> turn = turn_page(command, limit, offset, total);
    // No turn means the command is neither f, p, n, l nor a page number made of decimal digits.
    if (!turn) {
        throw TableRefused("Unknown table command: " + shown(command) + " (f, p, n, l or a page number)",
                           line(" Unknown command: '" + core::logged_text(core::str(command)) + "'"));
    }
    if (logger->is_enabled_for(core::LogLevel::Debug)) {
        logger->debug(line(" page " + core::str(turn->current_page) + " \u2192 " + core::str(turn->new_page) +
                           "  offset " + core::str(offset) + " \u2192 " + core::str(turn->new_offset)));
    }
    // Seconds since the epoch, with the fraction kept.
    const double timestamp = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Title, columns, rows, limit and totalRows go back as they were sent; only the offset moves
    // to the new page.
    Value event = Value::dict({{"display_event", "vTable"},
                               {"event", "vTable"},
                               {"title", title},
                               {"columns", columns},
                               {"rows", rows},
                               {"limit", limit},
                               {"offset", turn->new_offset},
                               {"vPages", true},
                               {"totalRows", total},
                               {"timestamp", timestamp}});
    // These keys go back only when the browser sent them with a non-null value.
    for (const std::string_view key : {"_vClass", "_vColumn", "_vRows", "_tableInstanceId"}) {
        const Value passed = payload.get(key);
        if (!passed.is_none()) event.set(key, passed);
    }
    // The answer goes under the request's ids, as an error would.
    host::copy_request_ids(data, event);
    return core::to_json(event);
}

}  // namespace palvar::table_paging_events
