/*
 * Reads the marker characters of step keys, block names and results: each predicate looks for its
 * marker anywhere or at the front, and the name helpers trim leading and trailing marker runs
 * through one shared strip.
 */
#include "workflow/step_markers.hpp"

#include <algorithm>

namespace vwizard::step_markers {

namespace {

constexpr std::string_view NAVIGATION_MODIFIERS = "$^~";
constexpr std::string_view CORE_NAME_PREFIXES = "^~";
constexpr std::string_view STEP_SUFFIXES = "*!";

bool holds(std::string_view key, char marker) { return key.find(marker) != std::string_view::npos; }

// `name` without the leading characters of `prefixes` and the trailing ones of `suffixes`.
std::string_view strip(std::string_view name, std::string_view prefixes, std::string_view suffixes) {
    const std::size_t begin = name.find_first_not_of(prefixes);
    if (begin == std::string_view::npos) return {};
    const std::size_t end = name.find_last_not_of(suffixes);
    // The two runs can meet in a name made only of markers: "^*" gives begin 1 and end 0, so end <
    // begin and the result is empty.
    if (end == std::string_view::npos || end < begin) return {};
    return name.substr(begin, end - begin + 1);
}

}  // namespace

bool is_menu(std::string_view key) { return holds(key, MENU); }

bool is_anchor_menu(std::string_view key) { return holds(key, ANCHOR) && holds(key, MENU); }

bool is_gate(std::string_view key) { return holds(key, GATE); }

bool is_bounce_step(std::string_view name) { return !name.empty() && name.front() == BOUNCE; }

bool is_block_jump(const core::Value& result) {
    return result.is_str() && !result.as_str().empty() && result.as_str().front() == BLOCK_JUMP;
}

// Expects a text for which is_block_jump holds; substr(1) drops only the first "$", so "$$A" names
// the block "$A".
std::string block_jump_target(const core::Value& result) { return result.as_str().substr(1); }

std::string block_jump_to(std::string_view block) { return BLOCK_JUMP + std::string(block); }

bool is_arrival_marker(const core::Value& entry) { return is_block_jump(entry); }

std::string core_name(std::string_view key) { return std::string(strip(key, CORE_NAME_PREFIXES, STEP_SUFFIXES)); }

std::string_view strip_modifiers(std::string_view name) {
    const std::size_t begin = name.find_first_not_of(NAVIGATION_MODIFIERS);
    return begin == std::string_view::npos ? std::string_view() : name.substr(begin);
}

std::string readable_name(std::string_view key) {
    // Unlike core_name, this also trims a leading "$", and underscores become blanks only after
    // trimming: "~Main_Menu*" gives "Main Menu".
    std::string out(strip(key, NAVIGATION_MODIFIERS, STEP_SUFFIXES));
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

}  // namespace vwizard::step_markers
