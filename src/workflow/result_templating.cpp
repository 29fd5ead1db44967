#include "workflow/result_templating.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/regex.hpp"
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
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), cp);
    if (it == DIGIT_ZEROS.begin()) return -1;
    const char32_t offset = cp - *(it - 1);
    return offset < 10 ? static_cast<int>(offset) : -1;
}

// Decodes one code point of well-formed UTF-8 at `pos` (the regex engine has checked the
// subject) and advances `pos`.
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

std::string_view strip_quotes(std::string_view key) {
    const auto first = key.find_first_not_of(wc::STR_QUOTE_CHARS);
    if (first == std::string_view::npos) return {};
    const auto last = key.find_last_not_of(wc::STR_QUOTE_CHARS);
    return key.substr(first, last - first + 1);
}

// The nested operation `repl`: the replacement text of one reference.
std::string repl(const core::Regex::Match& match, const step_results::StepResults& vHat, core::Logger& logger) {
    const std::string_view key = match.group(1);
    if (const auto idx = position_of(key)) {
        if (*idx < vHat.size()) return core::str(vHat.at(core::Value(static_cast<std::int64_t>(*idx))));
        return std::string(wc::VHAT_FALLBACK);
    }
    const core::Value key_clean(strip_quotes(key));
    if (vHat.contains(key_clean)) return core::str(vHat.at(key_clean));
    logger.warning(wc::LOG_MSG_KEY_NOT_FOUND, key_clean);
    return std::string(wc::VHAT_FALLBACK);
}

bool is_if_key(const core::Value& key) { return key.is_str() && key.as_str() == "if"; }

// Deepest nesting of mappings and lists walked; a structure that holds itself reaches it too.
constexpr int MAX_DEPTH = 1000;

core::Value interpolate(const core::Value& step_value, const step_results::StepResults& vHat, core::Logger& logger,
                        int depth) {
    if (depth > MAX_DEPTH) throw core::RuntimeError("maximum recursion depth exceeded while interpolating");
    switch (step_value.kind()) {
        case core::Kind::Str:
            return core::Value(vhat_pattern().replace(
                step_value.as_str(), [&](const core::Regex::Match& m) { return repl(m, vHat, logger); }));
        case core::Kind::Dict: {
            const core::Dict& in = step_value.as_dict();
            core::Value out = core::Value::dict();
            core::Dict& d = out.as_dict();
            d.reserve(in.size());
            for (const auto& [key, value] : in) {
                d.insert({key, is_if_key(key) ? value : interpolate(value, vHat, logger, depth + 1)});
            }
            return out;
        }
        case core::Kind::List: {
            const core::List& in = step_value.as_list();
            core::List items;
            items.reserve(in.size());
            for (const auto& item : in) items.push_back(interpolate(item, vHat, logger, depth + 1));
            return core::Value::list(std::move(items));
        }
        default:
            return step_value;
    }
}

}  // namespace

core::Value interpolate_vhat(const core::Value& step_value, const step_results::StepResults& vHat,
                             core::Logger& logger) {
    return interpolate(step_value, vHat, logger, 0);
}

}  // namespace vwizard::result_templating
