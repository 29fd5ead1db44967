#pragma once
// The JSON text writer behind core::to_json, for writers that walk values their own way (the
// display wire form writes its mappings itself and its leaves through this writer).
//
// Output rules: compact, dict order kept, tuples as arrays, objects and non-text dict keys as
// their text form (None as "null", True as "true"), non-finite floats as null, invalid UTF-8
// replaced by U+FFFD. Strings are written without "\u" escapes beyond control characters.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/value.hpp"

namespace core {

namespace json_detail {

// What a byte becomes inside a JSON string: 0 itself, 1 a non-ASCII byte, 'u' a \u00XX escape,
// any other letter or sign the character after a backslash.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    for (int c = 0x80; c < 0x100; ++c) table[c] = 1;
    table['"'] = '"';
    table['\\'] = '\\';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['\b'] = 'b';
    table['\f'] = 'f';
    return table;
}
inline constexpr std::array<char, 256> ESCAPE_TABLE = make_escape_table();

// True when one of the 8 bytes of `w` is a control character, '"' or '\\'. Exact for those
// classes (a false hit could only follow a byte below 0x20, itself a hit).
inline bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const std::uint64_t control = (w - ONES * 0x20) & ~w & HIGHS;
    const std::uint64_t quote = has_zero(w ^ (ONES * '"'));
    const std::uint64_t backslash = has_zero(w ^ (ONES * '\\'));
    return (control | quote | backslash) != 0;
}

// True when one of the 8 bytes of `w` needs an escape or is a byte of a multi-byte sequence.
inline bool word_needs_care(std::uint64_t w) { return (w & 0x8080808080808080ULL) != 0 || word_needs_escape(w); }

}  // namespace json_detail

// Appends to a std::string used as a raw buffer: it grows ahead of the writes and is cut to the
// written length by finish(). Writes between ensure(n) and the next growth need no checks.
class JsonWriter {
  public:
    // Nesting deeper than this is refused by value() (self-containing containers included).
    static constexpr int MAX_DEPTH = 256;

    // `room`: the bytes made ready at once.
    JsonWriter(std::string& out, std::size_t room) : out_(out), base_size_(out.size()) {
        out_.resize(base_size_ + room);
        pos_ = out_.data() + base_size_;
        end_ = out_.data() + out_.size();
    }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Cuts the buffer to what was written.
    void finish() { out_.resize(size()); }
    // The written length of the whole buffer, and a return to an earlier length.
    std::size_t size() const { return static_cast<std::size_t>(pos_ - out_.data()); }
    void rewind(std::size_t size) { pos_ = out_.data() + size; }

    // Makes room for `n` more bytes.
    void ensure(std::size_t n) {
        if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
    }
    void put(char c) { *pos_++ = c; }
    void put(const char* p, std::size_t n) {
        std::memcpy(pos_, p, n);
        pos_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    template <std::size_t N>
    void put_literal(const char (&text)[N]) {
        ensure(N - 1);
        put(text, N - 1);
    }

    // A JSON string of `s`.
    void string(std::string_view s) {
        ensure(s.size() + 2);
        if (char* const e = plain_string_at(pos_, s.data(), s.size())) {
            pos_ = e;
            return;
        }
        string_with_care(s);
    }
    void string(const std::string& s) {
        ensure(s.size() + SHORT_ROOM);
        if (char* const e = plain_text_at(pos_, s)) {
            pos_ = e;
            return;
        }
        string_with_care(s);
    }

    // One dict member's start: a comma unless it is the first member, the key and the colon.
    void member_key(const Value& key, bool first) {
        if (key.is_str()) {
            const std::string& s = key.as_str();
            ensure(s.size() + SHORT_ROOM + 2);
            char* at = pos_;
            if (!first) *at++ = ',';
            if (char* e = plain_text_at(at, s)) {
                *e++ = ':';
                pos_ = e;
                return;
            }
        }
        if (!first) {
            ensure(1);
            put(',');
        }
        this->key(key);
        ensure(1);
        put(':');
    }

    // A dict key: a text as itself, anything else as its text form.
    void key(const Value& key) {
        if (key.is_str()) {
            string(key.as_str());
        } else {
            other_key(key);
        }
    }

    void integer(std::int64_t i) {
        ensure(24);
        pos_ = std::to_chars(pos_, end_, i).ptr;
    }
    // Non-finite floats as null.
    void floating(double d);

    // The JSON form of `v`, found `depth` containers deep.
    void value(const Value& v, int depth);

  private:
    // The room plain_text_at needs beyond the text's own length.
    static constexpr std::size_t SHORT_ROOM = 18;

    // plain_string_at for a std::string, at `at` with room for s.size() + SHORT_ROOM bytes. A
    // short text is checked and copied as one 16-byte block: a std::string's buffer holds
    // capacity() + 1 bytes (never fewer than 16), and the bytes past the text are masked out of
    // the check and overwritten or left beyond the written end.
    static char* plain_text_at(char* at, const std::string& s) {
#if defined(__SSE2__)
        const std::size_t n = s.size();
        if (n < 16 && s.capacity() >= 15) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
            if ((care_mask(v) & ((1u << n) - 1)) != 0) return nullptr;
            at[0] = '"';
            _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 1), v);
            at[n + 1] = '"';
            return at + n + 2;
        }
#endif
        return plain_string_at(at, s.data(), s.size());
    }

#if defined(__SSE2__)
    // One bit per byte of `v` that needs care: below 0x20 or beyond 0x7f (negative as signed),
    // '"' and '\\'.
    static unsigned care_mask(__m128i v) {
        const __m128i care =
            _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        return static_cast<unsigned>(_mm_movemask_epi8(care));
    }
#endif

    // Writes `p[0, n)` as a JSON string at `at` (room for n + 2 bytes) when it is plain text
    // (printable ASCII without '"' and '\\') and returns the end; otherwise returns null, and
    // what it wrote there is to be overwritten. Checks and copies 16 or 8 bytes at a time.
    static char* plain_string_at(char* at, const char* p, std::size_t n) {
        char* const dst = at + 1;
#if defined(__SSE2__)
        if (n >= 16) {
            const auto block = [&](std::size_t i) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
                return care_mask(v) == 0;
            };
            std::size_t i = 0;
            for (; i + 16 <= n; i += 16) {
                if (!block(i)) return nullptr;
            }
            // The last 16 bytes, overlapping bytes already seen.
            if (i < n && !block(n - 16)) return nullptr;
            at[0] = '"';
            dst[n] = '"';
            return dst + n + 1;
        }
#endif
        if (n >= 8) {
            std::size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                if (json_detail::word_needs_care(w)) return nullptr;
                std::memcpy(dst + i, &w, 8);
            }
            if (i < n) {
                // The last 8 bytes, overlapping bytes already seen.
                std::uint64_t w;
                std::memcpy(&w, p + n - 8, 8);
                if (json_detail::word_needs_care(w)) return nullptr;
                std::memcpy(dst + n - 8, &w, 8);
            }
        } else {
            char acc = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const char c = p[i];
                acc |= json_detail::ESCAPE_TABLE[static_cast<unsigned char>(c)];
                dst[i] = c;
            }
            if (acc != 0) return nullptr;
        }
        at[0] = '"';
        dst[n] = '"';
        return dst + n + 1;
    }

    void grow(std::size_t n);
    void string_with_care(std::string_view s);
    void other_key(const Value& key);

    std::string& out_;
    std::size_t base_size_;
    char* pos_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace core
