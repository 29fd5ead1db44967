// A required field left blank in a submitted form is refused, so the form is asked again, as the
// terminal asks again for a required answer left empty.

#include <gtest/gtest.h>

#include "bridge/messages/dialog_fields.hpp"
#include "core/json.hpp"

namespace palvar::dialog_fields {
namespace {

core::Value json(const std::string& text) { return core::from_json(text); }

TEST(DialogRequired, ABlankRequiredFieldIsRefusedAnAnsweredOneTaken) {
    struct Case {
        std::string shown;
        std::string submitted;
        std::string errors;
    };
    const std::string refused = R"(["name: This field is required."])";
    const std::vector<Case> cases = {
        {R"([{"name":"name","required":true}])", R"({"name":"Ada"})", "[]"},
        {R"([{"name":"name","required":true}])", R"({"name":""})", refused},
        {R"([{"name":"name","required":true}])", R"({"name":"   "})", refused},
        {R"([{"name":"name","required":true}])", R"({"name":null})", refused},
        {R"([{"name":"name","required":true}])", R"({})", refused},
        {R"([{"name":"name","validate":"required"}])", R"({"name":""})", refused},
        {R"([{"name":"name","required":true,"multiple":true,"options":["a"]}])", R"({"name":[]})", refused},
        // A false confirmation is an answer; a default stands in for a blank one; optional fields
        // may stay empty.
        {R"([{"name":"name","type":"confirm","required":true}])", R"({"name":false})", "[]"},
        {R"([{"name":"name","required":true,"default":"Ada"}])", R"({"name":""})", "[]"},
        {R"([{"name":"name"}])", R"({"name":""})", "[]"},
        {R"(["name"])", R"({})", "[]"},
        // The wrong value and the missing answer are both told.
        {R"([{"name":"n","type":"int"},{"name":"name","required":true}])", R"({"n":"x"})",
         R"(["n: Must be a whole number","name: This field is required."])"},
    };
    for (const auto& c : cases) {
        const HeldFields held = hold_to_shown(json(c.submitted), json(c.shown));
        EXPECT_EQ(core::to_json(held.errors), c.errors) << c.shown << " " << c.submitted;
    }
}

}  // namespace
}  // namespace palvar::dialog_fields
