// A dialog that is no gate, whose answers a later step reads, is reported when its page file
// loads: in the browser the page does not wait at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    };
    for (const auto& c : cases) EXPECT_EQ(problems_of(c.yaml), c.expected) << c.yaml;
}

}  // namespace
