/*
 * Byte-level helpers: trim answers a view into its argument, lower copies it and changes only A-Z,
 * and both hex writers put the high four bits of a byte first.
 */
#include "core/text.hpp"

namespace core {

std::string_view trim(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(blanks);
    // Reached only when some byte is not a blank, so last is found and is at least first: " x "
    // gives first = last = 1 and a one-byte view.
    return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_hex(const unsigned char* bytes, std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += HEX_DIGITS[bytes[i] >> 4];
        out += HEX_DIGITS[bytes[i] & 0xF];
    }
    return out;
}

void append_percent_escape(std::string& out, unsigned char c) {
    static constexpr std::string_view UPPER_HEX_DIGITS = "0123456789ABCDEF";
    out += '%';
    out += UPPER_HEX_DIGITS[c >> 4];
    out += UPPER_HEX_DIGITS[c & 0xF];
}

}  // namespace core
