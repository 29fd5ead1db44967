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
//    "offset", "vPages": true, "totalRows", "timestamp", then the pass-through values given,
//    then the request's ids}
// sent to the requesting connection only (the rows came from that browser and are nobody else's).
//
// The numbers follow Python's rules: pages = max(1, -(-total // limit)), page = offset // limit
// + 1 (floor division, towards minus infinity), "p" max(1, page - 1), "n" min(pages, page + 1),
// "l" pages, a number max(1, min(number, pages)), new offset (new page - 1) * limit; a float
// anywhere keeps the results floats (a fractional number goes through the same arithmetic).
//
// Every request is answered, under its "requestId" and "_requestId" when it has them: the table,
// or an error event {"event": "error", "error": text} saying what paging cannot use, with a
// warning in the log:
//   "The table to page must be a JSON object, not <json>"
//   "The table's rows must be a list, not <json>"               (a number, a boolean or null)
//   "The table's limit must be a number above 0, not <json>"    (logged "Ignoring table_navigate
//                                                                 — limit is <repr>")
//   "The table's offset must be a number, not <json>", the same for "totalRows"
//   "Unknown table command: <json> (f, p, n, l or a page number)"  (logged "Unknown command: '<c>'")
//   and the caps below ("The table is too large to page: ...", "... is out of range: ...").
// "limit", "offset" and "totalRows" are JSON numbers: true and false are none. A command is one
// of the four letters or a page number of decimal digits (of any script; superscripts and other
// digits that are no decimal digits are unknown commands).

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

// The Python number rules above. `limit` must be a number above 0 (int or float; else
// core::ValueError), `offset` and `total` numbers (else core::TypeError). nullopt for an unknown
// command (anything but the four letters and a text of decimal digits).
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

  private:
    // The table event's JSON for the message `data`; throws the refusal the browser is told.
    std::string table_at_new_page(const core::Value& data);
};

}  // namespace palvar::table_paging_events
