// What a submission may put into the fields a dialog showed: a table of fields and values.

#include <gtest/gtest.h>

#include "bridge/messages/dialog_fields.hpp"
#include "core/json.hpp"

namespace palvar::dialog_fields {
namespace {

// Parses JSON text into a core::Value, so fields, values and expectations can be written as
// literals.
core::Value json(const std::string& text) { return core::from_json(text); }

// Each case submits one value under the shown field's name; an empty error means the value was
// taken. For example, an empty string passes an options field, a list fails one that is not
// "multiple", and "1" matches an option whose value is the number 1. An int field refuses "12"
// given as text, a plain text field refuses a number or a mapping, and null is taken there.
TEST(DialogFields, EachShownFieldTakesOnlyWhatItCanShow) {
    struct Case {
        std::string field;
        std::string value;
        std::string error;  // empty: taken
    };
    const std::vector<Case> cases = {
        {R"({"name":"role","options":["member","admin"]})", R"("admin")", ""},
        {R"({"name":"role","options":["member","admin"]})", R"("owner")", "role: Must be one of the options"},
        {R"({"name":"role","options":["member","admin"]})", R"("")", ""},
        {R"({"name":"role","options":["member","admin"]})", R"(["admin"])", "role: Must be one of the options"},
        {R"({"name":"role","options":["member","admin"],"multiple":true})", R"(["admin","member"])", ""},
        {R"({"name":"size","options":[{"value":1,"label":"Small"}]})", R"("1")", ""},
        {R"({"name":"flag","type":"radio","options":["true","false","null"]})", R"("true")", ""},
        {R"({"name":"ok","type":"checkbox"})", "true", ""},
        {R"({"name":"ok","type":"checkbox"})", R"("yes")", "ok: Must be true or false"},
        {R"({"name":"on","type":"boolean"})", "false", ""},
        {R"({"name":"on","type":"boolean"})", "1", "on: Must be true or false"},
        {R"({"name":"n","type":"int"})", "12", ""},
        {R"({"name":"n","type":"int"})", "1.5", "n: Must be a whole number"},
        {R"({"name":"n","type":"int"})", R"("12")", "n: Must be a whole number"},
        {R"({"name":"x","type":"number"})", "1.5", ""},
        {R"({"name":"x","type":"number"})", "true", "x: Must be a number"},
        {R"({"name":"meta","type":"json"})", R"({"a":[1]})", ""},
        {R"({"name":"mail","type":"email"})", R"("ada@example.org")", ""},
        {R"({"name":"mail","type":"email"})", R"("ada@")", "mail: Must be an email address"},
        {R"({"name":"born","type":"date"})", R"("1815-12-10")", ""},
        {R"({"name":"born","type":"date"})", R"("10/12/1815")", "born: Must be a date (YYYY-MM-DD)"},
        {R"({"name":"at","type":"time"})", R"("09:30")", ""},
        {R"({"name":"at","type":"datetime"})", R"("1815-12-10T09:30")", ""},
        {R"({"name":"at","type":"datetime"})", R"("1815-12-10")", "at: Must be a date and time (YYYY-MM-DDTHH:MM)"},
        {R"({"name":"text"})", R"("anything")", ""},
        {R"({"name":"text"})", "7", "text: Must be text"},
        {R"({"name":"text"})", R"({"$ne":1})", "text: Must be text"},
        {R"({"name":"text"})", "null", ""},
        {R"("text")", R"("a plain name is a text field")", ""},
    };
    for (const auto& c : cases) {
        const core::Value field = json(c.field);
        // A field given as a bare string is its own name; otherwise the name comes from its "name"
        // key.
        const std::string name = field.is_dict() ? core::str(field.get("name")) : core::str(field);
        core::Value submitted = core::Value::dict();
        submitted.set(name, json(c.value));
        const HeldFields held = hold_to_shown(submitted, core::Value::list({field}));
        // The submitted key always matches the one shown field, so nothing is ever dropped here.
        EXPECT_TRUE(held.dropped.empty()) << c.field;
        // Errors are compared as JSON text: "[]" when the value is taken, otherwise a one-element
        // list holding the expected message.
        EXPECT_EQ(core::to_json(held.errors), c.error.empty() ? "[]" : core::to_json(core::Value::list({c.error})))
            << c.field << " " << c.value;
    }
}

// Keys the dialog did not show are listed in the order they were submitted ("id", then "active")
// and kept out of "kept". The shown fields keep their submitted order, and "admin" passes its
// options check.
TEST(DialogFields, FieldsTheDialogDidNotShowAreDroppedByName) {
    const HeldFields held = hold_to_shown(json(R"({"name":"Eve","id":7,"role":"admin","active":0})"),
                                          json(R"([{"name":"name"},{"name":"role","options":["member","admin"]}])"));
    EXPECT_EQ(core::to_json(held.kept), R"({"name":"Eve","role":"admin"})");
    EXPECT_EQ(held.dropped, (std::vector<std::string>{"id", "active"}));
    EXPECT_EQ(core::to_json(held.errors), "[]");
}

// Without "fields", shown_fields makes one field from the dialog's own keys. "Ask!" becomes the
// name "Ask", "title" is left out, and "type" and "required" are carried over. In a list, a bare
// string becomes {"name":...}, and a mapping without a name gets "field" plus its 1-based place,
// here "field2". A step named "!^" yields the name "value".
TEST(DialogFields, ADialogWithoutFieldsShowsOneNamedAfterItsStep) {
    EXPECT_EQ(
        core::to_json(shown_fields(json(R"({"title":"Name?","type":"email","required":true})"), core::Value("Ask!"))),
        R"([{"name":"Ask","type":"email","required":true}])");
    EXPECT_EQ(core::to_json(shown_fields(json(R"({"fields":["a",{"label":"B"}]})"), core::Value("Step"))),
              R"([{"name":"a"},{"label":"B","name":"field2"}])");
    EXPECT_EQ(core::to_json(shown_fields(json(R"({})"), core::Value("!^"))), R"([{"name":"value"}])");
}

}  // namespace
}  // namespace palvar::dialog_fields
