#pragma once
// menu_continuation: where a page that stopped at a menu in the browser goes on once an option
// was chosen, as the terminal's stepping loop would go on after the same answer.
//
// In the bridge mode a menu step shows its options and the page's run ends there (a menu pause).
// The choice then arrives as a message of its own, and the page goes on in a new run that
// continues the old one: the same run context and results (vHat), and only the steps that the
// terminal would run next. Those steps are worked out from the page block, without running
// anything:
//   - from the chosen step on, in block order;
//   - a bounce step ("^" at the start of its key, a step answering "vBounce", or one answering a
//     mapping: a dialog of fields that is no gate, a nested workflow) returns to the nearest
//     anchor menu before it, which is shown again (and pauses again); without one, the run goes
//     on. A dialog of fields that does so waits as a gate (NextSteps::gates): the page waits for
//     its answers (as the terminal asks them) before the menu comes back, and they are kept
//     under the step's own name, as the terminal keeps them;
//   - a menu, a link ("vLink"), or a step answering "vBack", "exit", "stop" or a "$" jump ends
//     the steps (the menu pauses, the link is followed in place; the others leave the block);
//   - a menu inside a nested workflow ("vWizard") continues inside that workflow; the step that
//     holds the workflow then counts as a bounce step of its own block;
//   - going back from a menu inside a nested workflow ends that workflow, which answers "vBounce"
//     as the terminal's does: its step bounces back to the enclosing anchor menu (or the run goes
//     on after it when there is none). Only a menu of the page block itself leaves the page.
// The block's settings ("_data", "_transaction", "vRBAC", ...) come along, so its access rule and
// data apply to the continuation as to the page.

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace halcor::menu_continuation {

// What a choice in a menu leads to.
enum class ChoiceKind {
    Step,     // a step of the menu's own block: the page goes on there (`key`; empty: after the menu)
    Jump,     // a "$" option: the block it names, opened as a page of its own (`key`, with its "$")
    Link,     // a link step ("vLink"): the browser follows the link to `key`, its target
    Back,     // back, as the terminal's "0", from a menu of the page block itself: the page is left
    Leave,    // back from a menu inside a nested workflow: the workflow ends and the page goes on
              // around it (`key`: the enclosing anchor menu it comes back to; empty: none)
    Unknown,  // no option of the menu, or a menu the page block does not hold
};

struct MenuChoice {
    ChoiceKind kind = ChoiceKind::Unknown;
    std::string key;
};

// The steps a continuation runs next, as a block of their own (see the header comment), and
// those of them that wait as gates although their keys hold no "!": a mapping of step key to
// true, or, for the step holding a continued nested workflow, to the same mapping for the
// steps of that workflow (empty: none). `steps` is none when the page block holds no such menu.
struct NextSteps {
    core::Value steps;
    core::Value gates = core::Value::dict();
};

// The option keys of a menu step's value, in order: a list of keys or of one-entry {key: label}
// mappings, or a mapping with "options" (such a list, or a mapping of key to label).
std::vector<std::string> option_keys(const core::Value& menu);

// The choice `selected` makes in the menu `menu_key` of the page block `block` (the menu may
// stand in a nested workflow): an option's key, or its position counted from 1 (a whole number,
// or a text of ASCII digits, as the terminal numbers the options), its label, or its name as a
// person reads it ("basket" for "^Basket"), is that option; "vBack", "back", 0 and "0" go back, and so does an
// option whose step only answers "vBack" (Leave instead of Back when the menu stands in a nested
// workflow). An option whose step is a link is followed. An option that names no step of the
// menu's block goes on after the menu, as the terminal's loop does with such an answer.
MenuChoice resolve_choice(const core::Value& block, const std::string& menu_key, const core::Value& selected);

// The steps that a Step choice of `key` in the menu `menu_key` runs next (see the header
// comment); none when `block` holds no such menu.
NextSteps continuation_steps(const core::Value& block, const std::string& menu_key, const std::string& key);

// The steps that a Leave choice in the menu `menu_key` runs next: after the step holding the
// menu's nested workflow has answered "vBounce", the anchor menu it comes back to, or else the
// steps after it (and so on outward, as continuation_steps); none when `block` holds no such
// menu, or holds it at its own level.
NextSteps leaving_steps(const core::Value& block, const std::string& menu_key);

class MenuContinuation;

// The steps that `continuation` runs in the page block `block`: leaving_steps or
// continuation_steps, as its choice was.
NextSteps steps_for(const core::Value& block, const MenuContinuation& continuation);

// A page load that continues a page after a menu choice carries this object under
// CONTINUATION_KEY. No message of a browser can hold an object, so only the host starts one.
inline constexpr std::string_view CONTINUATION_KEY = "_menuContinuation";

class MenuContinuation : public core::Object {
  public:
    // `choice` is a Step or a Leave choice of the menu `menu_key`.
    MenuContinuation(std::string menu_key, MenuChoice choice, core::Value context)
        : menu_key(std::move(menu_key)), choice(std::move(choice)), context(std::move(context)) {}
    std::string type_name() const override { return "MenuContinuation"; }
    std::string repr() const override { return "<MenuContinuation " + menu_key + " -> " + choice.key + ">"; }

    std::string menu_key;
    MenuChoice choice;    // Step: the chosen step (empty: the step after the menu); Leave: the menu's
                          // nested workflow was left
    core::Value context;  // the run context of the run that stopped at the menu (none: a new one)
    // The event the browser gets first (the crumb trail of the choice; none: nothing), sent by the
    // page load that continues, once it holds the connection's turn and its page is still the
    // browser's, so that a choice overtaken by another page shows nothing at all.
    core::Value opening;
};

}  // namespace halcor::menu_continuation
