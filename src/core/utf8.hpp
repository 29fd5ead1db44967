#pragma once
// UTF-8 checks: texts from files and browsers are made valid before anything else reads them.

#include <string>
#include <string_view>

namespace core {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace core
