// Where a page stopped at a menu goes on after a choice: which option a choice names, and which
// steps run next, as the terminal's stepping loop would run them.

#include "host/wizard/menu_continuation.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/yaml.hpp"

namespace halcor::menu_continuation {
namespace {

using core::Value;

const Value& page() {
    static const Value block = core::from_yaml(R"Y(
_data: {notes: {model: notes}}
vRBAC: {require_auth: true}
Intro: {vText: Hello}
~Main_Menu*:
  - ^Basket: Basket
  - Browse: Browse
  - $Checkout: Checkout
  - Away: Away
  - Leave: Leave
  - Counter: Counter
  - Tour: Tour
  - Ghost: Not a step
^Basket: {vText: Basket}
Browse: {vText: Browsing}
Gate!: {vDialog: {fields: [name]}}
Away: {vLink: Reading}
After_Link: {vText: never}
Leave: vBack
Counter: {vOL: [one, two]}
Done: vBounce
Tour:
  vWizard:
    ~Inner_Menu*: [^Look, Stay]
    ^Look: {vText: Nothing here}
    Stay: {vText: Staying}
Closing: {vText: Closing}
Sub_Menu*: [Closing]
Tail: {vText: Tail}
)Y");
    return block;
}

std::string keys_of(const Value& block) {
    std::string out;
    for (const auto& [key, _] : block.as_dict()) out += (out.empty() ? "" : " ") + core::str(key);
    return out;
}

TEST(MenuContinuation, AChoiceNamesAnOptionByKeyPositionOrName) {
    struct Case {
        Value selected;
        ChoiceKind kind;
        std::string key;
    };
    const Case cases[] = {
        {"^Basket", ChoiceKind::Step, "^Basket"},
        {"Basket", ChoiceKind::Step, "^Basket"},
        {"basket", ChoiceKind::Step, "^Basket"},
        {"TOUR", ChoiceKind::Step, "Tour"},
        {"not a step", ChoiceKind::Step, ""},  // by its label
        {1, ChoiceKind::Step, "^Basket"},
        {"2", ChoiceKind::Step, "Browse"},
        {"$Checkout", ChoiceKind::Jump, "$Checkout"},
        {"Away", ChoiceKind::Link, "Reading"},
        {"Leave", ChoiceKind::Back, ""},
        {"vBack", ChoiceKind::Back, ""},
        {"back", ChoiceKind::Back, ""},
        {"0", ChoiceKind::Back, ""},
        {"Ghost", ChoiceKind::Step, ""},  // no step of the block: on after the menu
        {"Nowhere", ChoiceKind::Unknown, ""},
        {9, ChoiceKind::Unknown, ""},
        {true, ChoiceKind::Unknown, ""},
        {Value::list(), ChoiceKind::Unknown, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(core::repr(c.selected));
        const MenuChoice choice = resolve_choice(page(), "~Main_Menu*", c.selected);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.key, c.key);
    }
    EXPECT_EQ(resolve_choice(page(), "~No_Menu*", "Browse").kind, ChoiceKind::Unknown);
    EXPECT_EQ(resolve_choice(page(), "~Inner_Menu*", "Stay").kind, ChoiceKind::Step);
    EXPECT_EQ(resolve_choice(Value(), "~Main_Menu*", "Browse").kind, ChoiceKind::Unknown);
}

TEST(MenuContinuation, AStepAnsweringAMappingComesBackToTheMenuAndADialogsAnswersAreWaitedFor) {
    const Value cafe = core::from_yaml(R"Y(
~Cafe_Menu*: [Quick_Order, Flat_Order, One_Question, Asked, Tour, Inner_Order]
Quick_Order: {vDialog: {fields: [name, drink]}}
Confirm: {vText: Never shown}
Flat_Order: {type: vDialog, fields: [name, drink]}
Flat_Confirm: {vText: Never shown}
One_Question: {vDialog: "A nickname?"}
After_Question: {vText: After the question}
Asked!: {vDialog: {fields: [name]}}
After_Gate: {vText: After the gate}
Tour: {vWizard: {Hello: {vText: Hi}}}
After_Tour: {vText: Never shown}
Inner_Order:
  vWizard:
    ~Inner_Menu*: [Inner_Ask]
    Inner_Ask: {vDialog: [cups]}
    Inner_After: {vText: Never shown}
)Y");
    struct Case {
        std::string menu;
        std::string key;
        std::string steps;  // the continuation's keys
        std::string gates;  // its gates, as JSON
    };
    const Case cases[] = {
        // As the terminal: a dialog of fields takes the run back to the menu once its answers are
        // given, wrapped or flat; the page waits for them (the dialog waits as a gate) and keeps
        // them under the step's own name.
        {"~Cafe_Menu*", "Quick_Order", "Quick_Order ~Cafe_Menu*", R"({"Quick_Order":true})"},
        {"~Cafe_Menu*", "Flat_Order", "Flat_Order ~Cafe_Menu*", R"({"Flat_Order":true})"},
        // A dialog of one question answers a text: the run goes on after it.
        {"~Cafe_Menu*", "One_Question", "One_Question After_Question Asked! After_Gate Tour ~Cafe_Menu*", "{}"},
        // A gate's answers are read by the steps after it; a nested workflow's results come back.
        {"~Cafe_Menu*", "Asked!", "Asked! After_Gate Tour ~Cafe_Menu*", "{}"},
        {"~Cafe_Menu*", "Tour", "Tour ~Cafe_Menu*", "{}"},
        // A dialog of a nested workflow's menu is named under the step holding that workflow.
        {"~Inner_Menu*", "Inner_Ask", "Inner_Order ~Cafe_Menu*", R"({"Inner_Order":{"Inner_Ask":true}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const NextSteps next = continuation_steps(cafe, c.menu, c.key);
        EXPECT_EQ(keys_of(next.steps), c.steps);
        EXPECT_EQ(core::to_json(next.gates), c.gates);
        // Each step keeps its name and its value.
        for (const auto& [key, value] : next.steps.as_dict()) {
            if (key != Value("Inner_Order")) {
                EXPECT_TRUE(core::equals(value, cafe.get(key))) << core::str(key);
            }
        }
    }
    const Value inner = continuation_steps(cafe, "~Inner_Menu*", "Inner_Ask").steps.get("Inner_Order").get("vWizard");
    EXPECT_EQ(keys_of(inner), "Inner_Ask ~Inner_Menu*");
}

// A page whose nested workflows stand without an anchor menu before them, one inside another.
const Value& deep_page() {
    static const Value block = core::from_yaml(R"Y(
Intro: {vText: Hello}
Outer:
  vWizard:
    ~Middle_Menu*: [Inner]
    Inner:
      vWizard:
        ~Inner_Menu*: [Look, Out]
        Look: {vText: Nothing here}
        Out: vBack
    Middle_Tail: {vText: Middle tail}
Tail: {vText: Tail}
)Y");
    return block;
}

TEST(MenuContinuation, BackFromANestedWorkflowsMenuLeavesThatWorkflowOnly) {
    // As the terminal's 0 there: the workflow answers "vBounce", and the page goes on around it.
    for (const Value& back : {Value("vBack"), Value("back"), Value(0), Value("0")}) {
        SCOPED_TRACE(core::repr(back));
        const MenuChoice inner = resolve_choice(page(), "~Inner_Menu*", back);
        EXPECT_EQ(inner.kind, ChoiceKind::Leave);
        EXPECT_EQ(inner.key, "~Main_Menu*");  // the anchor menu the step holding it comes back to
        EXPECT_EQ(resolve_choice(page(), "~Main_Menu*", back).kind, ChoiceKind::Back);
    }
    // An option whose step answers "vBack" leaves the workflow too.
    const MenuChoice out = resolve_choice(deep_page(), "~Inner_Menu*", "Out");
    EXPECT_EQ(out.kind, ChoiceKind::Leave);
    EXPECT_EQ(out.key, "~Middle_Menu*");
    // No anchor menu before the step holding the workflow: no menu to come back to.
    const MenuChoice middle = resolve_choice(deep_page(), "~Middle_Menu*", 0);
    EXPECT_EQ(middle.kind, ChoiceKind::Leave);
    EXPECT_EQ(middle.key, "");

    // The step holding the workflow does not run again: the anchor menu above it shows again.
    EXPECT_EQ(keys_of(leaving_steps(page(), "~Inner_Menu*").steps), "_data vRBAC ~Main_Menu*");
    // Without an anchor menu, the steps after it run; each enclosing level goes on around it.
    const Value deep = leaving_steps(deep_page(), "~Inner_Menu*").steps;
    EXPECT_EQ(keys_of(deep), "Outer Tail");
    EXPECT_EQ(keys_of(deep.get("Outer").get("vWizard")), "~Middle_Menu*");
    EXPECT_EQ(keys_of(leaving_steps(deep_page(), "~Middle_Menu*").steps), "Tail");
    // A menu of the page block itself has no workflow to leave: its Back leaves the page.
    EXPECT_TRUE(leaving_steps(page(), "~Main_Menu*").steps.is_none());
    EXPECT_TRUE(leaving_steps(page(), "~No_Menu*").steps.is_none());
}

TEST(MenuContinuation, AContinuationRunsTheStepsOfItsChoice) {
    const auto keys_for = [](const std::string& menu, MenuChoice choice) {
        const Value steps = steps_for(deep_page(), MenuContinuation(menu, std::move(choice), Value())).steps;
        return steps.is_none() ? std::string("none") : keys_of(steps);
    };
    EXPECT_EQ(keys_for("~Inner_Menu*", {ChoiceKind::Step, "Look"}), "Outer Tail");
    EXPECT_EQ(keys_for("~Inner_Menu*", {ChoiceKind::Leave, "~Middle_Menu*"}), "Outer Tail");
    EXPECT_EQ(keys_for("~Middle_Menu*", {ChoiceKind::Leave, ""}), "Tail");
    // A choice that leaves the page runs no step of it.
    EXPECT_EQ(keys_for("~Inner_Menu*", {ChoiceKind::Back, ""}), "none");
    EXPECT_EQ(keys_for("~Inner_Menu*", {ChoiceKind::Jump, "$Elsewhere"}), "none");
}

TEST(MenuContinuation, TheStepsThatRunNextAreTheTerminals) {
    struct Case {
        std::string menu;
        std::string key;
        std::string steps;  // the continuation's keys, settings first
    };
    const Case cases[] = {
        // A bounce step: back to the anchor menu above it.
        {"~Main_Menu*", "^Basket", "_data vRBAC ^Basket ~Main_Menu*"},
        // On through a gate, up to a link, which ends the block.
        {"~Main_Menu*", "Browse", "_data vRBAC Browse Gate! Away"},
        // A step answering "vBounce" comes back like a bounce step.
        {"~Main_Menu*", "Counter", "_data vRBAC Counter Done ~Main_Menu*"},
        // After the menu (a choice naming no step), up to the step answering "vBack".
        {"~Main_Menu*", "", "_data vRBAC ^Basket ~Main_Menu*"},
        // On to the next menu, which pauses again.
        {"~Main_Menu*", "Closing", "_data vRBAC Closing Sub_Menu*"},
        // A nested workflow's menu: inside it; the step holding it comes back to the outer menu.
        {"~Inner_Menu*", "^Look", "_data vRBAC Tour ~Main_Menu*"},
        {"~Inner_Menu*", "Stay", "_data vRBAC Tour ~Main_Menu*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menu + " " + c.key);
        const Value steps = continuation_steps(page(), c.menu, c.key).steps;
        ASSERT_TRUE(steps.is_dict());
        EXPECT_EQ(keys_of(steps), c.steps);
    }
    const Value inner = continuation_steps(page(), "~Inner_Menu*", "^Look").steps.get("Tour").get("vWizard");
    EXPECT_EQ(keys_of(inner), "^Look ~Inner_Menu*");
    EXPECT_EQ(keys_of(continuation_steps(page(), "~Inner_Menu*", "Stay").steps.get("Tour").get("vWizard")), "Stay");
    EXPECT_TRUE(continuation_steps(page(), "~No_Menu*", "Browse").steps.is_none());
}

}  // namespace
}  // namespace halcor::menu_continuation
