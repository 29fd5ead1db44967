#pragma once
// UTF-8 checks: texts from files and browsers are made valid before anything else reads them.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// `text` made safe to write to a terminal: control characters (C0 except the tab, DEL and the C1
// range U+0080..U+009F) and bytes that are not well-formed UTF-8 are written as escapes ("\x1b",
// "\u009b", "\xff"), so text from users, files or the database cannot clear the screen, move the
// cursor or retitle the window. Everything else, a backslash included, is kept as it is.
std::string visible_text(std::string_view text);
// The number of characters (code points) of UTF-8 `text`: every byte that does not continue a
// character counts one, so a stray byte counts as a character of its own.
std::size_t count_code_points(std::string_view text);
// The longest start of `text` of at most `max_bytes` bytes that ends between two characters: a
// cut never splits a character's bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// How much of a browser's (or a user's) text a log line quotes.
inline constexpr std::size_t LOGGED_TEXT_BYTES = 200;
// The one rule for quoting outside text in a log line: control characters made visible (as
// visible_text does), then cut to `max_bytes` bytes between two characters, with "..." after a
// cut. A log line never carries a terminal escape or half a character.
std::string logged_text(std::string_view text, std::size_t max_bytes = LOGGED_TEXT_BYTES);

}  // namespace core
