// A dialog that is no gate, whose answers a later step reads, is reported when its page file
// loads: in the browser the page does not wait at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/value.hpp"
#include "core/yaml.hpp"
#include "host/halcor/page_check.hpp"

namespace {

std::vector<std::string> problems_of(const std::string& yaml) {
    return halcor::page_key_problems(core::from_yaml(yaml));
}

TEST(PageCheckGates, ADialogWhoseAnswersALaterStepReadsIsToldToBeAGate) {
    struct Case {
        const char* yaml;
        std::vector<std::string> expected;
    };
    const std::string advice =
        " reads this dialog's answers, but in the browser the page does not wait here: make it a gate, Ask!";
    const std::vector<Case> cases = {
        // Each way a template or condition reads a result.
        {"B:\n  Ask: {vDialog: 'Name?'}\n  Greet: {vText: 'Hello, {{ vHat.Ask }}!'}\n",
         {"block B, step Ask: step Greet" + advice}},
        {"B:\n  Ask: {vDialog: {fields: [a]}}\n  Show: {if: \"vHat['Ask']['a'] == 1\", vText: yes}\n",
         {"block B, step Ask: step Show" + advice}},
        {"B:\n  Ask: {vDialog: 'Name?'}\n  Greet: 'Hello, vHat[Ask].'\n", {"block B, step Ask: step Greet" + advice}},
        // Reported once, for the first step that reads it.
        {"B:\n  Ask: {vDialog: 'Name?'}\n  One: {vText: '{{ vHat.Ask }}'}\n  Two: {vText: '{{ vHat.Ask }}'}\n",
         {"block B, step Ask: step One" + advice}},
        // A gate waits; a step that reads another result, or a longer name, is no reader.
        {"B:\n  Ask!: {vDialog: 'Name?'}\n  Greet: {vText: 'Hello, {{ vHat.Ask! }}!'}\n", {}},
        {"B:\n  Ask: {vDialog: 'Name?'}\n  Greet: {vText: '{{ vHat.Asked }} {{ vHat[0] }}'}\n", {}},
        // A step before the dialog cannot read it; a dialog nobody reads is fine.
        {"B:\n  Early: {vText: '{{ vHat.Ask }}'}\n  Ask: {vDialog: 'Name?'}\n", {}},
        // A dialog that reads itself is no later reader; its first reader after it is.
        {"B:\n  Ask: {vDialog: {prompt: '{{ vHat.Ask }}'}}\n  Later: {vText: '{{ vHat.Ask }}'}\n",
         {"block B, step Ask: step Later" + advice}},
        // Names that begin alike are told apart, in every form; a read deep in a list counts.
        {"B:\n  Ask: {vDialog: 'One?'}\n  Asked: {vDialog: 'Two?'}\n"
         "  Show: {vUL: [a, [b, 'vHat[\"Asked\"] vHat.Asked_not']]}\n",
         {"block B, step Asked: step Show reads this dialog's answers, but in the browser the page does not wait "
          "here: make it a gate, Asked!"}},
        // A gate step reads like any other step.
        {"B:\n  Ask: {vDialog: 'Name?'}\n  Wait!: {vDialog: {prompt: \"{{ vHat['Ask'] }}\"}}\n",
         {"block B, step Ask: step Wait!" + advice}},
    };
    for (const auto& c : cases) EXPECT_EQ(problems_of(c.yaml), c.expected) << c.yaml;
}

// The problem told of `dialog`, first read by the step `reader`.
std::string told(const std::string& dialog, const std::string& reader) {
    return "block B, step " + dialog + ": step " + reader +
           " reads this dialog's answers, but in the browser the page does not wait here: make it a gate, " + dialog +
           "!";
}

TEST(PageCheckGates, APageOfManyDialogsIsCheckedWhole) {
    // Thousands of dialogs D0, D1, ...; the step Rn after Dn reads D(n-3), in one of the four
    // forms, and D(n-6) again (already read by an earlier step). Every fifth dialog is read only
    // by a step before it; gates stand between them.
    const int dialogs = 4000;
    const auto read_of = [](int n) {
        const std::string name = "D" + std::to_string(n);
        switch (n % 4) {
            case 0:
                return "{{ vHat." + name + " }}";
            case 1:
                return "vHat['" + name + "']";
            case 2:
                return "vHat[\"" + name + "\"]";
            default:
                return "vHat[" + name + "]";
        }
    };
    const auto read_later = [](int n) { return n % 5 != 4; };
    core::Value block = core::Value::dict();
    std::vector<std::string> expected;
    for (int n = 0; n < dialogs; ++n) {
        const std::string name = "D" + std::to_string(n);
        if (!read_later(n)) block.set("Early" + std::to_string(n), core::Value::dict({{"vText", read_of(n)}}));
        block.set(name, core::Value::dict({{"vDialog", "Question " + std::to_string(n) + "?"}}));
        if (n % 7 == 0) block.set(name + "x!", core::Value::dict({{"vDialog", "A gate?"}}));
        std::string reads;
        if (n >= 3 && read_later(n - 3)) reads += read_of(n - 3);
        if (n >= 6 && read_later(n - 6)) reads += " " + read_of(n - 6);
        if (!reads.empty()) block.set("R" + std::to_string(n), core::Value::dict({{"vText", reads}}));
        if (read_later(n) && n + 3 < dialogs) expected.push_back(told(name, "R" + std::to_string(n + 3)));
    }
    const std::vector<std::string> problems = halcor::page_key_problems(core::Value::dict({{"B", block}}));
    EXPECT_EQ(problems.size(), expected.size());
    EXPECT_EQ(problems, expected);
}

}  // namespace
