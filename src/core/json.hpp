#pragma once
// JSON to and from core::Value (Boost.JSON for parsing, a direct writer for output).
//
// Parsing keeps object key order, replaces invalid UTF-8 with U+FFFD instead of failing, and
// refuses input that is too large or nested too deeply with a core::ValueError.
// Writing is compact (no blanks), keeps dict order, writes tuples as arrays and objects as their text form, writes
// non-text dict keys as their text form (None as "null", True as "true") and non-finite floats
// as null, since browsers cannot read NaN or Infinity.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace core {

struct JsonLimits {
    std::size_t max_bytes = 16 * 1024 * 1024;
    std::size_t max_depth = 64;
};

Value from_json(std::string_view text, const JsonLimits& limits = {});
std::string to_json(const Value& value);
// Appends the JSON form of `value` to `out`.
void append_json(std::string& out, const Value& value);

}  // namespace core
