#pragma once
// Small text helpers shared by every module: trimming, ASCII lower case and hexadecimal digits.
// They work on bytes and leave every byte outside ASCII as it is, so UTF-8 text passes through
// unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// The blanks that trim() removes by default: space, tab, carriage return, line feed, vertical
// tab and form feed.
inline constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

// `text` without the leading and trailing characters of `blanks` (a view into `text`).
std::string_view trim(std::string_view text, std::string_view blanks = WHITESPACE);

// `text` with the ASCII capitals A-Z made small.
std::string lower(std::string_view text);

// The hexadecimal digits, in small letters.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
// `count` bytes as hexadecimal digits, two small ones per byte.
std::string to_hex(const unsigned char* bytes, std::size_t count);
// Appends `c` percent-escaped as URLs write it: "%" and two capital hexadecimal digits ("%2F").
void append_percent_escape(std::string& out, unsigned char c);

}  // namespace core
