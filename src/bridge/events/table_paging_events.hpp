#pragma once
// table_paging_events: TableEvents, page navigation in a paged table that the browser shows.
//
// "table_navigate" carries the whole table (under "data", or the message itself): "command"
// ("f", "p", "n", "l", or a page number written in decimal digits of any script), "title",
// "columns", "rows" (all of them), "limit" (rows per page, 10 when absent), "offset" (of the page
// shown), "totalRows" (the number of rows when absent), and "_vClass", "_vColumn", "_vRows",
// "_tableInstanceId", passed through. The answer is the table again with the offset of the page
// the command leads to:
//   {"display_event": "vTable", "event": "vTable", "title", "columns", "rows", "limit",
//    "offset", "vPages": true, "totalRows", "timestamp", then the pass-through values given}
// sent to the requesting connection only (the rows came from that browser and are nobody else's).
//
// The numbers follow Python's rules: pages = max(1, -(-total // limit)), page = offset // limit
// + 1 (floor division, towards minus infinity), "p" max(1, page - 1), "n" min(pages, page + 1),
// "l" pages, a number max(1, min(number, pages)), new offset (new page - 1) * limit; booleans
// count as 0 and 1, a float anywhere keeps the results floats.
//
// Handled rejections (a warning in the log, nothing sent): a limit that is falsy or not above 0,
// and an unknown command. Anything else that is wrong is raised (the server answers it with an
// error event): a payload that is not a mapping, rows without a length, numbers of the wrong
// kind, a command that is no text, digits that are not decimal digits (superscripts), and a
// table past the caps below.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace palvar::table_paging_events {

namespace internal {
inline constexpr std::string_view LOG_PREFIX = "[TableEvents]";
inline constexpr std::string_view CMD_FIRST = "f";
inline constexpr std::string_view CMD_PREV = "p";
inline constexpr std::string_view CMD_NEXT = "n";
inline constexpr std::string_view CMD_LAST = "l";
inline constexpr std::string_view KEY_COMMAND = "command";
inline constexpr std::string_view KEY_TITLE = "title";
inline constexpr std::string_view KEY_COLUMNS = "columns";
inline constexpr std::string_view KEY_ROWS = "rows";
inline constexpr std::string_view KEY_LIMIT = "limit";
inline constexpr std::string_view KEY_OFFSET = "offset";
inline constexpr std::string_view KEY_TOTAL = "totalRows";
}  // namespace internal

// The caps of a table a browser sends.
inline constexpr std::size_t MAX_TABLE_ROWS = 10000;
inline constexpr std::size_t MAX_TABLE_COLUMNS = 256;       // names, and cells of one row
inline constexpr std::size_t MAX_TABLE_TEXT_BYTES = 65536;  // the title, and each text cell
inline constexpr std::size_t MAX_COMMAND_BYTES = 64;        // a page number of 16 digits of any script
inline constexpr double MAX_TABLE_NUMBER = 1e15;            // |limit|, |offset|, |totalRows|
// The smallest limit above 0: with it, pages and offsets stay finite numbers (at most 1e30).
inline constexpr double MIN_TABLE_LIMIT = 1e-15;

// What a navigation command leads to.
struct PageTurn {
    core::Value current_page;
    core::Value new_page;
    core::Value new_offset;
};

// The Python number rules above. `limit` must be a number above 0 (bool, int or float), `offset`
// and `total` numbers, `command` a text. nullopt for an unknown command. Digits that are no
// decimal digits throw core::ValueError; arguments of the wrong kind throw core::TypeError.
std::optional<PageTurn> turn_page(const core::Value& command, const core::Value& limit, const core::Value& offset,
                                  const core::Value& total);

// True when `text` (UTF-8) is made only of characters that Python's str.isdigit() accepts, and
// is not empty; `value` then receives int(text) when every character is a decimal digit (it
// saturates far above any page count), and stays nullopt otherwise.
bool digit_text(std::string_view text, std::optional<std::int64_t>& value);

class TableEvents {
  public:
    // One per connection; reads the server's logger.
    explicit TableEvents(host::ServerObject& palvar);

    host::Task<void> handle_table_navigate(host::Connection& ws, core::Value data);

    host::ServerObject& palvar;
    core::Logger* logger;
};

}  // namespace palvar::table_paging_events
