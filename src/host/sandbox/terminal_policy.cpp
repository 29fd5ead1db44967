#include "host/sandbox/terminal_policy.hpp"

#include <optional>
#include "core/regex.hpp"

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace palvar::sandbox {

namespace {

// The fence: three backticks at the very start, an optional word, optional blanks and line
// break, the code (shortest), a closing run of three or more backticks and trailing blanks.
const core::Regex& fence_pattern() {
    static const core::Regex pattern(R"(^```(\w+)?\s*\n?(.*?)(`{3,})\s*$)", core::Regex::Options{.dotall = true});
    return pattern;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string rstrip(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    return std::string(text.substr(0, end));
}

// Begins as a fence ("```") and has no three backticks after the opening ones. A closing run
// with text after it, or a fence whose code is not UTF-8, is closed: it is not a fence, but
// saying its closing is missing would mislead.
bool lacks_closing_fence(std::string_view content) {
    return content.starts_with("```") && content.find("```", 3) == std::string_view::npos;
}

}  // namespace

bool is_valid_mode(std::string_view word) {
    return word == VTERMINAL_MODE_DISABLED || word == VTERMINAL_MODE_SANDBOXED || word == VTERMINAL_MODE_TRUSTED;
}

std::string resolve_terminal_mode(const core::Value& configured, core::Logger* logger) {
    const std::string fallback(VTERMINAL_DEFAULT_MODE);
    if (!core::truthy(configured)) return fallback;
    if (configured.is_str()) {
        const std::string word = core::lower(configured.as_str());
        if (is_valid_mode(word)) return word;
    }
    if (logger != nullptr) {
        logger->warning("[ClientEvents] Unknown VTERMINAL_MODE '%s' \u2014 falling back to '%s'",
                        core::visible_text(core::str(configured)), fallback);
    }
    return fallback;
}

FencedCode parse_code_fence(const std::string& content) {
    std::optional<core::Regex::Match> match;
    try {
        match = fence_pattern().search(content);
    } catch (const core::ValueError&) {
        // Not UTF-8: no fence.
    }
    if (!match || match->begin() != 0) return {"text", content, lacks_closing_fence(content)};
    FencedCode fenced;
    fenced.language = match->has(1) ? core::lower(std::string(match->group(1))) : "text";
    std::string inner(match->group(2));
    const std::size_t closing = match->group(3).size();
    if (closing > 3) inner = rstrip(inner) + std::string(closing - 3, '`');
    fenced.content = strip(inner);
    return fenced;
}

std::string sandbox_error_text(std::string_view message) {
    return "Sandbox Error: " + std::string(message) + " (blocked for security)";
}
std::string syntax_error_text(std::string_view message) { return "Syntax Error: " + std::string(message); }
std::string execution_error_text(std::string_view message) { return "Execution Error: " + std::string(message); }

std::string user_share_full_text(std::size_t share) {
    return "You are running as many terminal runs as one user may at once (" + std::to_string(share) +
           "); try again when one of them has ended";
}

}  // namespace palvar::sandbox
