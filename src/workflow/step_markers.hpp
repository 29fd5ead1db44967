#pragma once
// step_markers: what the marker characters of step keys, block names and step results mean. The
// rules live here once; the stepping loops, the engine, the walker, the framework's dispatcher,
// the page streamer's helpers and the navigation bar all ask these predicates.
//
//   "*" anywhere in a key     a menu step
//   "~" and "*" in a key      an anchor menu (a menu that a run returns to)
//   "!" anywhere in a key     a gate: the page waits for its form before the steps behind it
//   "^" at the start          a bounce step or block: when it is done, the run goes back to the
//                             menu it came from
//   "$" at the start          of a step result: a block jump, to the block named by the rest;
//                             of a crumb-trail entry: the arrival marker of a block jumped to
//
// Names shown to people drop the navigation modifiers ("$", "^" and "~" at the start) and the
// step modifiers ("*" and "!" at the end).

#include <string>
#include <string_view>

#include "core/value.hpp"

namespace vwizard::step_markers {

inline constexpr char MENU = '*';
inline constexpr char ANCHOR = '~';
inline constexpr char GATE = '!';
inline constexpr char BOUNCE = '^';
inline constexpr char BLOCK_JUMP = '$';

// A key that contains "*".
bool is_menu(std::string_view key);
// A key or crumb-trail entry that contains both "~" and "*" ("~Main*").
bool is_anchor_menu(std::string_view key);
// A key that contains "!".
bool is_gate(std::string_view key);
// A step key or block name that begins with "^".
bool is_bounce_step(std::string_view name);

// A step result that is a text beginning with "$" (a lone "$" included: it names the block "").
bool is_block_jump(const core::Value& result);
// The block a block jump names: the text after its "$".
std::string block_jump_target(const core::Value& result);
// The block jump to `block`: "$" followed by the name.
std::string block_jump_to(std::string_view block);
// A crumb-trail entry that marks the arrival in a block jumped to (a text beginning with "$").
bool is_arrival_marker(const core::Value& entry);

// The key without every leading "^" or "~" and then every trailing "*" or "!", in any mix:
// "~L1_Menu*" -> "L1_Menu", "^Delete_User" -> "Delete_User". A menu choice may name a step by it.
std::string core_name(std::string_view key);
// The name without its leading run of navigation modifiers ("$", "^", "~"): "$^Tip" -> "Tip".
std::string_view strip_modifiers(std::string_view name);
// The key as a person reads it: the navigation modifiers at its start and the "*"/"!" at its end
// removed, underscores made blanks: "$^Quick_Tip" -> "Quick Tip".
std::string readable_name(std::string_view key);

}  // namespace vwizard::step_markers
