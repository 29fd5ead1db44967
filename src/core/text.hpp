#pragma once
// Small text helpers shared by every module: trimming and ASCII lower case. Both work on bytes
// and leave every byte outside ASCII as it is, so UTF-8 text passes through unchanged.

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

}  // namespace core
