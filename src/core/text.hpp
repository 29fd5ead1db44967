#pragma once
// Small text helpers shared by every module: trimming, ASCII lower case and hexadecimal digits.
// They work on bytes and leave every byte outside ASCII as it is, so UTF-8 text passes through
// unchanged.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// True when `a` and `b` hold the same bytes. Keys compared at every step are short, and for them
// a plain loop costs less than a call to memcmp.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    constexpr std::size_t SHORT_TEXT = 16;
    if (a.size() > SHORT_TEXT) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The hash of a text as dict keys use it. Keys are mostly short, and std::hash's byte loop (a
// call into the library) costs several times what this costs: texts of up to 16 bytes are read
// as two overlapping words and mixed by one wide multiplication each, longer ones 16 bytes at a
// time. Not for persisting: the value may change between builds.
inline std::size_t hash_text(std::string_view text) {
    constexpr std::uint64_t K0 = 0xa0761d6478bd642fULL;
    constexpr std::uint64_t K1 = 0xe7037ed1a0b428dbULL;
    // The 128-bit product of a and b, folded to 64 bits.
    const auto mix = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    };
    const auto word = [](const char* at) {
        std::uint64_t w;
        std::memcpy(&w, at, sizeof w);
        return w;
    };
    const auto half_word = [](const char* at) {
        std::uint32_t w;
        std::memcpy(&w, at, sizeof w);
        return std::uint64_t{w};
    };
    const char* const p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seed = K0;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n >= 8) {
        for (std::size_t i = 0; i + 16 < n; i += 16) seed = mix(word(p + i) ^ K1, word(p + i + 8) ^ seed);
        a = word(p + (n > 16 ? n - 16 : 0));
        b = word(p + n - 8);
    } else if (n >= 4) {
        a = half_word(p);
        b = half_word(p + n - 4);
    } else if (n > 0) {
        const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
        a = (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
    }
    return static_cast<std::size_t>(mix(K1 ^ n, mix(a ^ K1, b ^ seed)));
}

// The hexadecimal digits, in small letters.
inline constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
// `count` bytes as hexadecimal digits, two small ones per byte.
std::string to_hex(const unsigned char* bytes, std::size_t count);
// Appends `c` percent-escaped as URLs write it: "%" and two capital hexadecimal digits ("%2F").
void append_percent_escape(std::string& out, unsigned char c);

}  // namespace core
