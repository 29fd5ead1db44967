/*
 * Checks, repairs and escapes UTF-8 by walking it one sequence at a time with sequence_length,
 * which every routine here relies on to tell a well-formed character from a stray byte.
 * sanitize_utf8 first asks is_valid_utf8, and visible_text first scans for a byte to escape, so
 * text that needs nothing is copied once. utf8_prefix and logged_text cut only before a lead byte
 * or ASCII; logged_text escapes before it cuts, so its limit counts the escaped bytes.
 */
#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "core/text.hpp"

namespace core {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len;
    // lo and hi bound only the second byte: E0 with A0 rules out overlong three-byte forms, ED
    // with 9F the surrogates, F0 with 90 overlong four-byte forms and F4 with 8F values past
    // U+10FFFF; C0, C1, F5 and up fall to the else.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is ill-formed, so no byte past the end is read.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

void append_escape(std::string& out, const char* prefix, unsigned value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX_DIGITS[(value >> shift) & 0xF];
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    // Runs of ASCII, the common case, are passed over eight bytes at a time.
    std::size_t i = 0;
    while (i + 8 <= text.size()) {
        std::uint64_t block;
        std::memcpy(&block, text.data() + i, 8);
        // A byte with its top bit set stops the fast loop, and the slow loop resumes at that
        // block's first byte, so no byte is skipped.
        if ((block & 0x8080808080808080ULL) != 0) break;
        i += 8;
    }
    while (i < text.size()) {
        const auto len = sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const auto len = sequence_length(text, i);
        if (len == 0) {
            // Each ill-formed byte gets its own U+FFFD and the walk moves on by one: "\xE2\x82" at
            // the end of a text gives two replacements.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string visible_text(std::string_view text) {
    const auto needs_escape = [](unsigned char c) { return (c < 0x20 && c != '\t') || c >= 0x7F; };
    std::size_t first = 0;
    while (first < text.size() && !needs_escape(static_cast<unsigned char>(text[first]))) ++first;
    if (first == text.size()) return std::string(text);

    std::string out(text.substr(0, first));
    out.reserve(text.size() + 16);
    for (std::size_t i = first; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (needs_escape(c)) {
                append_escape(out, "\\x", c, 2);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const auto len = sequence_length(text, i);
        if (len == 0) {
            append_escape(out, "\\x", c, 2);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls (0x9B starts an escape sequence on some terminals).
            append_escape(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // When the cut lands on a continuation byte, end walks back to that character's lead and
    // leaves it out: "é" (C3 A9) cut at 1 byte gives "".
    std::size_t end = max_bytes;
    // Back to the first byte of the character the cut falls into (a lead byte or ASCII).
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string logged_text(std::string_view text, std::size_t max_bytes) {
    std::string shown = visible_text(text);
    if (shown.size() <= max_bytes) return shown;
    // The "..." comes after the cut, so a cut result is up to three bytes longer than max_bytes.
    std::string cut(utf8_prefix(shown, max_bytes));
    cut += "...";
    return cut;
}

}  // namespace core
