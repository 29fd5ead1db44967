#include "host/wizard/menu_continuation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/text.hpp"
#include "workflow/step_kinds.hpp"
#include "workflow/step_markers.hpp"

namespace halcor::menu_continuation {

namespace markers = vwizard::step_markers;
namespace step_kinds = vwizard::step_kinds;
using core::Value;

namespace {

// A block's own settings, which are no steps: they come along into every continuation.
constexpr std::array<std::string_view, 7> SETTING_KEYS = {"_data", "_transaction", "_vClass", "_vStyle",
                                                          "_vId",  "_vHTML",       "vRBAC"};

bool is_setting(const Value& key) {
    if (!key.is_str()) return false;
    for (const std::string_view setting : SETTING_KEYS)
        if (key.as_str() == setting) return true;
    return false;
}

// The step keys of a block in order, its settings left out.
std::vector<std::string> step_keys(const Value& block) {
    std::vector<std::string> keys;
    if (!block.is_dict()) return keys;
    for (const auto& [key, _] : block.as_dict())
        if (key.is_str() && !is_setting(key)) keys.push_back(key.as_str());
    return keys;
}

// The nested workflow a step holds: its "vWizard" steps (or the step itself under the key
// "vWizard"); none otherwise.
Value nested_workflow(const std::string& key, const Value& value) {
    if (key == "vWizard" && value.is_dict()) return value;
    if (value.is_dict() && value.get("vWizard").is_dict()) return value.get("vWizard");
    return Value();
}

// The value of the step `key` (`value`), which holds a nested workflow, with `steps` as that
// workflow's steps.
Value holding(const std::string& key, const Value& value, Value steps) {
    if (key == "vWizard") return steps;
    Value replaced = Value::dict(value.as_dict());
    replaced.set("vWizard", std::move(steps));
    return replaced;
}

// One level of the way from the page block down to the block that holds a menu: the block, and
// the key of its step whose nested workflow leads further in (empty at the menu's own level).
struct Level {
    Value block;
    std::string inward;
};

bool find_menu(const Value& block, const std::string& menu_key, std::vector<Level>& chain, int depth = 0) {
    // Page files are finite, but a deep nesting gets no deeper search than this.
    if (!block.is_dict() || depth > 32) return false;
    if (block.contains(menu_key)) {
        chain.push_back({block, {}});
        return true;
    }
    for (const auto& [key, value] : block.as_dict()) {
        if (!key.is_str()) continue;
        const Value inner = nested_workflow(key.as_str(), value);
        if (inner.is_none()) continue;
        chain.push_back({block, key.as_str()});
        if (find_menu(inner, menu_key, chain, depth + 1)) return true;
        chain.pop_back();
    }
    return false;
}

std::optional<std::size_t> position(const std::vector<std::string>& keys, const std::string& key) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return i;
    return std::nullopt;
}

bool is_text(const Value& value, std::string_view text) { return value.is_str() && value.as_str() == text; }

// A step that leaves the block when the terminal runs it: a link, or an answer that navigates away.
bool leaves_block(const std::string& key, const Value& value) {
    if (key == "vLink" || (value.is_dict() && value.contains("vLink"))) return true;
    return is_text(value, "vBack") || is_text(value, "exit") || is_text(value, "stop") || markers::is_block_jump(value);
}

bool bounces(const std::string& key, const Value& value) {
    return (markers::is_bounce_step(key) && !markers::is_menu(key)) || is_text(value, "vBounce");
}

// The nearest anchor menu of `keys` before position `at`, the one a bounce there comes back to.
std::optional<std::size_t> anchor_before(const std::vector<std::string>& keys, std::size_t at) {
    for (std::size_t j = std::min(at, keys.size()); j-- > 0;)
        if (markers::is_anchor_menu(keys[j])) return j;
    return std::nullopt;
}

// A continuation of `block` that has no step yet: its settings.
NextSteps settings_of(const Value& block) {
    NextSteps out{Value::dict()};
    for (const auto& [key, value] : block.as_dict())
        if (is_setting(key)) out.steps.set(key, value);
    return out;
}

// How the terminal's loop goes on once a step of a continuation has run.
enum class AfterStep {
    Ends,           // a menu (which pauses), a link, or an answer that leaves the block
    GoesOn,         // the next step runs
    BackToMenu,     // back to the nearest anchor menu before it, if there is one
    WaitsThenBack,  // the same, once the page has had the step's answers (a dialog of fields)
};

// A step's way on: a bounce step comes back to the menu, and so does a step answering a mapping
// (a dialog of fields, a nested workflow's results). A gate is left out of the latter: in the
// browser the steps after a gate read its answers (docs/pages.md). A dialog of fields waits for
// its answers first, as the terminal asks them; one written as the bare word "vDialog" has no
// name of its own that its form could be registered under, and comes back at once.
AfterStep after_step(const std::string& key, const Value& value) {
    if (markers::is_menu(key) || leaves_block(key, value)) return AfterStep::Ends;
    if (!markers::is_gate(key)) {
        if (!nested_workflow(key, value).is_none()) return AfterStep::BackToMenu;
        if (step_kinds::asks_fields(key, value))
            return key == "vDialog" ? AfterStep::BackToMenu : AfterStep::WaitsThenBack;
    }
    return bounces(key, value) ? AfterStep::BackToMenu : AfterStep::GoesOn;
}

// The steps of `block` from position `start` on, as the terminal walks them (header comment).
// The step at `start` is the one holding a continued nested workflow when `inner` is given: it
// runs those steps (`inner`) and comes back like a bounce step.
NextSteps steps_from(const Value& block, std::size_t start, const NextSteps* inner = nullptr) {
    NextSteps out = settings_of(block);
    const std::vector<std::string> keys = step_keys(block);
    for (std::size_t i = start; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        const bool continued = i == start && inner != nullptr;
        const Value value = continued ? holding(key, block.get(key), inner->steps) : block.get(key);
        out.steps.set(key, value);
        if (continued && !inner->gates.as_dict().empty()) out.gates.set(key, inner->gates);
        const AfterStep after = after_step(key, value);
        if (after == AfterStep::Ends) break;
        if (!continued && after == AfterStep::GoesOn) continue;
        // Back to the nearest anchor menu before the step, which shows (and pauses) again.
        const std::optional<std::size_t> anchor = anchor_before(keys, i);
        if (!anchor) continue;
        if (!continued && after == AfterStep::WaitsThenBack) out.gates.set(key, true);
        out.steps.set(keys[*anchor], block.get(keys[*anchor]));
        break;
    }
    return out;
}

// The steps of `block` once its step at position `at` has bounced back (that step does not run
// again): the nearest anchor menu before it, shown again, or else the steps after it.
NextSteps steps_after_bounce(const Value& block, std::size_t at) {
    const std::vector<std::string> keys = step_keys(block);
    const std::optional<std::size_t> anchor = anchor_before(keys, at);
    if (!anchor) return steps_from(block, at + 1);
    NextSteps out = settings_of(block);
    out.steps.set(keys[*anchor], block.get(keys[*anchor]));
    return out;
}

// The position of the step of `level` that holds the next level's nested workflow.
std::size_t holder_position(const Level& level) {
    const std::vector<std::string> keys = step_keys(level.block);
    return position(keys, level.inward).value_or(keys.size());
}

// `steps`, the continuation at `chain[level]`, within the levels around it: each enclosing level
// goes on from the step that holds the next one, whose nested workflow is now `steps`.
NextSteps outward(const std::vector<Level>& chain, std::size_t level, NextSteps steps) {
    while (level-- > 0) {
        const Level& outer = chain[level];
        steps = steps_from(outer.block, holder_position(outer), &steps);
    }
    return steps;
}

// The anchor menu that the step holding `chain`'s innermost workflow comes back to, once that
// workflow was left; empty when there is none before it.
std::string enclosing_anchor(const std::vector<Level>& chain) {
    if (chain.size() < 2) return {};
    const Level& outer = chain[chain.size() - 2];
    const std::vector<std::string> keys = step_keys(outer.block);
    const std::optional<std::size_t> anchor = anchor_before(keys, holder_position(outer));
    return anchor ? keys[*anchor] : std::string();
}

bool whole_digits(const std::string& text) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

namespace {

// The options of a menu step's value: each key with the label the menu shows for it.
std::vector<std::pair<std::string, std::string>> labelled_options(const Value& menu) {
    std::vector<std::pair<std::string, std::string>> out;
    Value options = menu;
    if (menu.is_dict() && menu.contains("options")) options = menu.get("options");
    const auto label_of = [](const std::string& key, const Value& label) {
        return label.is_str() ? label.as_str() : markers::readable_name(key);
    };
    if (options.is_sequence()) {
        for (const Value& option : options.items()) {
            if (option.is_dict() && option.as_dict().size() == 1) {
                const auto& [key, label] = *option.as_dict().begin();
                out.emplace_back(core::str(key), label_of(core::str(key), label));
            } else {
                out.emplace_back(core::str(option), markers::readable_name(core::str(option)));
            }
        }
    } else if (options.is_dict()) {
        for (const auto& [key, label] : options.as_dict())
            out.emplace_back(core::str(key), label_of(core::str(key), label));
    }
    return out;
}

}  // namespace

std::vector<std::string> option_keys(const Value& menu) {
    std::vector<std::string> keys;
    for (auto& [key, _] : labelled_options(menu)) keys.push_back(std::move(key));
    return keys;
}

namespace {

// The choice `selected` makes in the menu `menu_key` at the end of `chain` (resolve_choice).
MenuChoice resolve_in(const std::vector<Level>& chain, const std::string& menu_key, const Value& selected) {
    const Value& menu_block = chain.back().block;
    const auto labelled = labelled_options(menu_block.get(menu_key));
    std::vector<std::string> options;
    for (const auto& [key, _] : labelled) options.push_back(key);

    std::optional<std::string> option;
    if (selected.is_str()) {
        if (position(options, selected.as_str())) option = selected.as_str();
    }
    if (!option) {
        std::optional<std::int64_t> number;
        if (selected.is_int()) number = selected.as_int();
        if (selected.is_str() && whole_digits(selected.as_str())) number = std::stoll(selected.as_str());
        if (number && *number == 0) return {ChoiceKind::Back, {}};
        if (number && *number >= 1 && static_cast<std::size_t>(*number) <= options.size())
            option = options[static_cast<std::size_t>(*number - 1)];
    }
    if (!option && selected.is_str()) {
        // As the terminal reads an answer: an option's label, its name without its markers, or
        // its name as read.
        const std::string name = markers::core_name(selected.as_str());
        const std::string lowered = core::lower(selected.as_str());
        for (const auto& [key, label] : labelled) {
            if (!name.empty() && (core::lower(label) == lowered || markers::core_name(key) == name ||
                                  core::lower(markers::readable_name(key)) == lowered)) {
                option = key;
                break;
            }
        }
    }
    if (!option) {
        if (is_text(selected, "vBack") || is_text(selected, "back")) return {ChoiceKind::Back, {}};
        return {};
    }
    if (markers::is_block_jump(Value(*option))) return {ChoiceKind::Jump, *option};
    if (is_text(Value(*option), "vBack")) return {ChoiceKind::Back, {}};
    const std::vector<std::string> keys = step_keys(menu_block);
    std::optional<std::string> step;
    if (position(keys, *option)) step = *option;
    // A choice may name its step without the step's markers ("Basket" for "^Basket").
    const std::string name = markers::core_name(*option);
    for (std::size_t i = 0; !step && i < keys.size(); ++i)
        if (!markers::is_menu(keys[i]) && markers::core_name(keys[i]) == name) step = keys[i];
    if (!step) return {ChoiceKind::Step, {}};
    const Value value = menu_block.get(*step);
    // A step that only answers "vBack" goes back at once; a link step is followed.
    if (is_text(value, "vBack")) return {ChoiceKind::Back, {}};
    const Value target = *step == "vLink" ? value : value.is_dict() ? value.get("vLink") : Value();
    if (target.is_str() && !target.as_str().empty()) return {ChoiceKind::Link, target.as_str()};
    return {ChoiceKind::Step, *step};
}

}  // namespace

MenuChoice resolve_choice(const Value& block, const std::string& menu_key, const Value& selected) {
    std::vector<Level> chain;
    if (!find_menu(block, menu_key, chain)) return {};
    MenuChoice choice = resolve_in(chain, menu_key, selected);
    // Back from a nested workflow's menu leaves that workflow, not the page (header comment).
    if (choice.kind == ChoiceKind::Back && chain.size() > 1) return {ChoiceKind::Leave, enclosing_anchor(chain)};
    return choice;
}

NextSteps continuation_steps(const Value& block, const std::string& menu_key, const std::string& key) {
    std::vector<Level> chain;
    if (!find_menu(block, menu_key, chain)) return {};
    // The menu's own level: from the chosen step, or from the step after the menu.
    const Value& menu_block = chain.back().block;
    const std::vector<std::string> keys = step_keys(menu_block);
    std::size_t start = keys.size();
    if (auto chosen = key.empty() ? std::nullopt : position(keys, key)) {
        start = *chosen;
    } else if (auto menu = position(keys, menu_key); key.empty() && menu) {
        start = *menu + 1;
    }
    return outward(chain, chain.size() - 1, steps_from(menu_block, start));
}

NextSteps leaving_steps(const Value& block, const std::string& menu_key) {
    std::vector<Level> chain;
    if (!find_menu(block, menu_key, chain) || chain.size() < 2) return {};
    // The left workflow answers "vBounce": the step holding it has run, and bounces back.
    const std::size_t level = chain.size() - 2;
    return outward(chain, level, steps_after_bounce(chain[level].block, holder_position(chain[level])));
}

NextSteps steps_for(const Value& block, const MenuContinuation& continuation) {
    switch (continuation.choice.kind) {
        case ChoiceKind::Step:
            return continuation_steps(block, continuation.menu_key, continuation.choice.key);
        case ChoiceKind::Leave:
            return leaving_steps(block, continuation.menu_key);
        default:
            // Any other choice leaves the page: no step of it runs next.
            return {};
    }
}

}  // namespace halcor::menu_continuation
