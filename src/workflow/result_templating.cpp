#include "workflow/result_templating.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/run_budget.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::result_templating {

namespace wc = workflow_constants::internal;

namespace {

// _VHAT_PATTERN, compiled once (UTF + UCP: \w is letters, digits and marks of any script plus
// the underscore, as PCRE2 defines it).
const core::Regex& vhat_pattern() {
    static const core::Regex pattern(wc::VHAT_PATTERN);
    return pattern;
}

// The code point of every Unicode decimal digit zero (General_Category Nd, Unicode 16.0). Each
// Nd digit belongs to one contiguous run of ten starting at one of these, with ascending values
// 0 to 9 (a stability guarantee of Unicode). The list is sorted.
constexpr std::array<char32_t, 76> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,   0xD66,
    0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,
    0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30,
    0x10D40, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x116D0, 0x116DA, 0x11730,
    0x118E0, 0x11950, 0x11BF0, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16130, 0x16A60, 0x16AC0, 0x16B50, 0x16D70, 0x1CCF0,
    0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E5F1, 0x1E950, 0x1FBF0};

static_assert(std::is_sorted(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end()));

// The value 0..9 of a decimal digit of any script, or -1 when `cp` is not one.
int digit_value(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), cp);
    if (it == DIGIT_ZEROS.begin()) return -1;
    const char32_t offset = cp - *(it - 1);
    return offset < 10 ? static_cast<int>(offset) : -1;
}

// Decodes one code point of well-formed UTF-8 at `pos` (the subject has been checked) and
// advances `pos`.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(s[pos++]);
    if (lead < 0x80) return lead;
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t cp = lead & (0x3F >> extra);
    for (int i = 0; i < extra && pos < s.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos++]) & 0x3F);
    return cp;
}

// The position named by a key made only of decimal digits (any script, leading zeros allowed),
// saturated at the largest std::uint64_t when it does not fit; nullopt when the key holds
// anything else (a letter, a quote, a superscript or other non-decimal digit).
std::optional<std::uint64_t> position_of(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    bool saturated = false;
    std::size_t pos = 0;
    while (pos < key.size()) {
        const int d = digit_value(next_code_point(key, pos));
        if (d < 0) return std::nullopt;
        if (saturated) continue;
        constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
        if (value > (MAX_U64 - static_cast<std::uint64_t>(d)) / 10) {
            saturated = true;
            value = MAX_U64;
        } else {
            value = value * 10 + static_cast<std::uint64_t>(d);
        }
    }
    return value;
}

// The characters of _STR_QUOTE_CHARS.
bool is_quote(char c) { return c == '\'' || c == '"'; }
static_assert(wc::STR_QUOTE_CHARS == "'\"");

// `key` without its leading and trailing quotes.
std::string_view strip_quotes(std::string_view key) {
    while (!key.empty() && is_quote(key.front())) key.remove_prefix(1);
    while (!key.empty() && is_quote(key.back())) key.remove_suffix(1);
    return key;
}

// Every text this file makes grows by append(), which first checks the run's stop (a long rendering
// ends with its run).
void append(std::string& out, std::string_view text) {
    core::check_run_stop();
    out.append(text);
}

// The text form of a result (a list or mapping checks the run's stop as it is written: core::str_to).
void append_text_form(std::string& out, const core::Value& value) { core::str_to(out, value); }

// The latest result recorded under the text key `key`, or null. A small store (the usual one) is
// searched in place, with no key value to build and nothing to hash; a text key equals only a
// text key of the same characters, as in a lookup.
const core::Value* latest_result(const core::Dict& latest, std::string_view key) {
    constexpr std::size_t SCAN_LIMIT = 16;
    if (latest.size() <= SCAN_LIMIT) {
        for (const auto& [name, result] : latest) {
            if (!name.is_str()) continue;
            const std::string& text = name.as_str();
            // Step keys of one run often differ only at the end ("step1", "step2"): the last
            // character is compared first.
            if (text.size() == key.size() && (key.empty() || text.back() == key.back()) && core::same_text(text, key)) {
                return &result;
            }
        }
        return nullptr;
    }
    const auto it = latest.find(key);
    return it == latest.end() ? nullptr : &it->second;
}

// The nested operation `repl`: appends the replacement text of the reference whose group (quotes
// included) is `key`. The stores are read directly: one lookup, no copy of the result.
void repl(std::string& out, std::string_view key, const step_results::StepResults& vHat, core::Logger& logger) {
    if (const auto idx = position_of(key)) {
        const core::List& results = vHat._list().as_list();
        if (*idx < results.size()) {
            append_text_form(out, results[static_cast<std::size_t>(*idx)]);
        } else {
            append(out, wc::VHAT_FALLBACK);
        }
        return;
    }
    const std::string_view key_clean = strip_quotes(key);
    if (const core::Value* result = latest_result(vHat._dict().as_dict(), key_clean)) {
        append_text_form(out, *result);
        return;
    }
    logger.warning(wc::LOG_MSG_KEY_NOT_FOUND, core::Value(key_clean));
    append(out, wc::VHAT_FALLBACK);
}

constexpr std::string_view REFERENCE_START = "vHat[";

// The ASCII word characters (letters, digits, the underscore), one look-up per character.
constexpr std::array<bool, 256> ASCII_WORD = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return table;
}();

bool is_ascii_word(char c) { return ASCII_WORD[static_cast<unsigned char>(c)]; }

constexpr std::uint64_t LOW_BITS = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

std::uint64_t load_8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Not zero when one of the eight bytes of `word` is `c`.
std::uint64_t bytes_equal_to(std::uint64_t word, char c) {
    const std::uint64_t differences = word ^ (LOW_BITS * static_cast<unsigned char>(c));
    return (differences - LOW_BITS) & ~differences & HIGH_BITS;
}

// What one look at a text tells: whether every byte is ASCII (and so valid UTF-8), the common
// case, and whether it holds a "v", without which it holds no reference.
struct FirstLook {
    bool ascii;
    bool holds_v;
};

// Eight bytes are looked at together; the last word of a text of eight bytes or more overlaps
// the one before.
FirstLook first_look(std::string_view text) {
    const char* const p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seen = 0;
    std::uint64_t v_seen = 0;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            const std::uint64_t word = load_8(p + i);
            seen |= word;
            v_seen |= bytes_equal_to(word, REFERENCE_START.front());
        }
        const std::uint64_t last = load_8(p + n - 8);
        seen |= last;
        v_seen |= bytes_equal_to(last, REFERENCE_START.front());
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            seen |= static_cast<unsigned char>(p[i]);
            v_seen |= static_cast<std::uint64_t>(p[i] == REFERENCE_START.front());
        }
    }
    return {(seen & HIGH_BITS) == 0, v_seen != 0};
}

// Where "vHat[" next begins at or after `from`, or npos: its first letter is looked for with
// memchr (long texts), the rest compared in place.
std::size_t find_reference_start(std::string_view text, std::size_t from) {
    const char* const begin = text.data();
    const char* const last = begin + text.size();
    const char* p = begin + from;
    while (last - p >= static_cast<std::ptrdiff_t>(REFERENCE_START.size())) {
        p = static_cast<const char*>(std::memchr(p, REFERENCE_START.front(), static_cast<std::size_t>(last - p)));
        if (p == nullptr || last - p < static_cast<std::ptrdiff_t>(REFERENCE_START.size())) break;
        if (std::memcmp(p + 1, REFERENCE_START.data() + 1, REFERENCE_START.size() - 1) == 0) {
            return static_cast<std::size_t>(p - begin);
        }
        ++p;
    }
    return std::string_view::npos;
}

struct Reference {
    std::size_t end;       // one past the closing bracket
    std::string_view key;  // group 1
};

// The reference _VHAT_PATTERN matches at `at` (where "vHat[" begins), if any. The pattern reads
// one way only (an optional quote, the longest run of word characters, an optional quote, "]"),
// so plain ASCII is read here directly; a character beyond ASCII where a word character may
// stand is left to the regex engine, whose \w knows every script. `text` is valid UTF-8.
std::optional<Reference> reference_at(std::string_view text, std::size_t at) {
    std::size_t pos = at + REFERENCE_START.size();
    const std::size_t key_begin = pos;
    if (pos < text.size() && is_quote(text[pos])) ++pos;
    const std::size_t word_begin = pos;
    while (pos < text.size() && is_ascii_word(text[pos])) ++pos;
    if (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0x80) != 0) {
        const auto match = vhat_pattern().match_here(text, at);
        if (!match) return std::nullopt;
        return Reference{match->end(), match->group(1)};
    }
    if (pos == word_begin) return std::nullopt;
    if (pos < text.size() && is_quote(text[pos])) ++pos;
    if (pos >= text.size() || text[pos] != ']') return std::nullopt;
    return Reference{pos + 1, text.substr(key_begin, pos - key_begin)};
}

// When `text` holds a reference, writes it with every reference replaced (left to right and
// without overlaps; a replacement is not scanned again) to `out` and answers true; otherwise
// answers false and leaves `out` as it is. `out` is another string than the one `text` views.
// Invalid UTF-8 throws core::ValueError, as the regex engine reports it.
bool replace_references(std::string_view text, const step_results::StepResults& vHat, core::Logger& logger,
                        std::string& out) {
    const FirstLook look = first_look(text);
    if (look.ascii && !look.holds_v) return false;
    if (!look.ascii && !core::is_valid_utf8(text)) {
        // The regex engine's own error; should it accept the text after all, it does the work.
        out = vhat_pattern().replace(text, [&](const core::Regex::Match& m) {
            std::string replacement;
            repl(replacement, m.group(1), vHat, logger);
            return replacement;
        });
        return true;
    }
    bool replaced = false;
    std::size_t copied = 0;
    for (std::size_t at = find_reference_start(text, 0); at != std::string_view::npos;
         at = find_reference_start(text, at + 1)) {
        const auto reference = reference_at(text, at);
        if (!reference) continue;
        if (!replaced) out.clear();
        replaced = true;
        append(out, text.substr(copied, at - copied));
        repl(out, reference->key, vHat, logger);
        copied = reference->end;
        at = copied - 1;
    }
    if (replaced) append(out, text.substr(copied));
    return replaced;
}

bool is_if_key(const core::Value& key) { return key.is_str() && key.as_str() == "if"; }

// Deepest nesting of mappings and lists walked; a structure that holds itself reaches it too.
constexpr int MAX_DEPTH = 1000;

// One walk: what every level needs.
struct Walk {
    const step_results::StepResults& vHat;
    core::Logger& logger;
};

bool is_walked(const core::Value& value) {
    const core::Kind kind = value.kind();
    return kind == core::Kind::Str || kind == core::Kind::Dict || kind == core::Kind::List;
}

void check_depth(int depth) {
    if (depth > MAX_DEPTH) throw core::RuntimeError("maximum recursion depth exceeded while interpolating");
}

// Interpolates `value`, a copy of `source` that belongs to the new structure, in place: a text
// with references gets the replaced text (written over the copy, read from `source`), a mapping
// or list becomes a new one; a text without references, and every value that is not walked,
// stays the copy it is.
void interpolate_in_place(core::Value& value, const core::Value& source, Walk& walk, int depth) {
    check_depth(depth);
    switch (value.kind()) {
        case core::Kind::Str:
            // The copy is this walk's own text, so it may be overwritten.
            replace_references(source.as_str(), walk.vHat, walk.logger, const_cast<std::string&>(value.as_str()));
            return;
        case core::Kind::Dict: {
            // A copy keeps the keys, their order and their hashes (no rehashing); then only the
            // values that change are replaced, read from the source entry at the same place. The
            // "if" value is taken over as it is.
            const core::Dict& from = source.as_dict();
            core::check_run_stop();
            auto out = std::make_shared<core::Dict>(from);
            auto original = from.begin();
            // A value that is not walked is left in place here, at the depth it would be walked at.
            for (auto it = out->begin(); it != out->end(); ++it, ++original) {
                if (is_if_key(it->first)) continue;
                if (is_walked(it->second)) {
                    interpolate_in_place(it.value(), original->second, walk, depth + 1);
                } else {
                    check_depth(depth + 1);
                }
            }
            value = core::Value(std::move(out));
            return;
        }
        case core::Kind::List: {
            const core::List& from = source.as_list();
            core::check_run_stop();
            auto out = std::make_shared<core::List>(from);
            for (std::size_t i = 0; i < out->size(); ++i) {
                if (is_walked((*out)[i])) {
                    interpolate_in_place((*out)[i], from[i], walk, depth + 1);
                } else {
                    check_depth(depth + 1);
                }
            }
            value = core::Value(std::move(out));
            return;
        }
        default:
            return;
    }
}

}  // namespace

core::Value interpolate_vhat(const core::Value& step_value, const step_results::StepResults& vHat,
                             core::Logger& logger) {
    Walk walk{vHat, logger};
    core::Value out = step_value;
    interpolate_in_place(out, step_value, walk, 0);
    return out;
}

}  // namespace vwizard::result_templating
