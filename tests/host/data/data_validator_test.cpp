/*
 * Checks DataValidator against a six-column users schema in three ways: a table of insert and
 * update cases, an unknown table and a non-dict field set, and the callback that looks up unique
 * values. Each test builds its own validator from users_schema() and a logger. A result is a valid
 * flag plus a dict that maps a field name, or a key such as _table, to its message. The third test
 * passes a callback that gets the table, the column and the coerced value, returns true when the
 * value is taken, and shows when the validator calls it.
 */
#include "host/halcor/data/data_validator.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/yaml.hpp"

namespace halcor::data {
namespace {

// Six columns: id is the integer primary key, so an insert may leave it out; name, email and role
// are required, but role has a default, so leaving role out passes while an explicit null for it
// fails.
core::Value users_schema() {
    return core::from_yaml(
        "users:\n"
        "  id: {type: int, primary_key: true}\n"
        "  name: {type: str, required: true, max_length: 10}\n"
        "  email: {type: email, required: true, unique: true}\n"
        "  role: {type: str, enum: [member, admin], required: true, default: member}\n"
        "  age: {type: int}\n"
        "  active: {type: bool}\n");
}

// One row of the table: insert chooses validate_insert over validate_update, and both JSON texts
// are parsed on each run; an expected messages text of {} means the case must come back valid.
struct Case {
    const char* name;
    bool insert;
    const char* fields;    // JSON
    const char* messages;  // JSON of the expected field -> message dict
};

TEST(DataValidatorTest, TableOfCases) {
    const Case cases[] = {
        {"complete insert", true, R"({"name": "Ada", "email": "ada@example.org"})", "{}"},
        {"form texts convert", true, R"({"name": "Ada", "email": "ada@example.org", "age": "36", "active": "on"})",
         "{}"},
        {"missing required fields", true, R"({"age": 3})",
         R"({"name": "This field is required", "email": "This field is required"})"},
        {"blank required field", true, R"({"name": "  ", "email": "ada@example.org"})",
         R"({"name": "This field is required"})"},
        {"default covers a required field", true, R"({"name": "Ada", "email": "a@b.co"})", "{}"},
        {"explicit none on a required field with a default", true,
         R"({"name": "Ada", "email": "a@b.co", "role": null})", R"({"role": "This field is required"})"},
        {"integer primary key may be left out or blank", true, R"({"id": null, "name": "Ada", "email": "a@b.co"})",
         "{}"},
        {"types, enum and length", true,
         R"({"name": "Adalovelace!", "email": "nope", "role": "root", "age": "3.5", "active": "perhaps"})",
         R"({"name": "Must be at most 10 characters", "email": "Must be a valid email address",
             "role": "Must be one of: member, admin", "age": "Must be an integer",
             "active": "Must be true or false"})"},
        {"unknown field", true, R"({"name": "Ada", "email": "a@b.co", "password": "x"})",
         R"({"password": "Unknown field"})"},
        {"update may leave required fields out", false, R"({"age": 40})", "{}"},
        {"update may not blank a required field", false, R"({"name": ""})", R"({"name": "This field is required"})"},
        {"update checks types", false, R"({"age": "old", "nick": "x"})",
         R"({"age": "Must be an integer", "nick": "Unknown field"})"},
    };
    core::NullLogger logger;
    DataValidator validator(users_schema(), logger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fields = core::from_json(c.fields);
        const auto [valid, messages] =
            c.insert ? validator.validate_insert("users", fields) : validator.validate_update("users", fields);
        const auto expected = core::from_json(c.messages);
        // valid must be true exactly when no message is expected, so a case fails if the flag and
        // the messages disagree in either direction.
        EXPECT_EQ(valid, expected.as_dict().empty());
        // Both sides go through to_json, so the whole field-to-message dict is compared at once
        // rather than key by key.
        EXPECT_EQ(core::to_json(messages), core::to_json(expected));
    }
}

TEST(DataValidatorTest, UnknownTableAndNonMappingFields) {
    core::NullLogger logger;
    DataValidator validator(users_schema(), logger);
    // An unknown table is reported under the key _table instead of under a field name, and the
    // message names the table.
    auto [valid, messages] = validator.validate_insert("teams", core::Value::dict());
    EXPECT_FALSE(valid);
    EXPECT_EQ(core::str(messages.get("_table")), "Unknown table: teams");
    // A list where a field dict belongs is refused with an entry under _fields.
    std::tie(valid, messages) = validator.validate_update("users", core::Value::list());
    EXPECT_FALSE(valid);
    EXPECT_TRUE(messages.contains("_fields"));
}

TEST(DataValidatorTest, UniqueFieldsOfAnInsertAreLookedUpWithTheCoercedValue) {
    core::RecordingLogger logger;
    std::vector<std::string> looked_up;
    DataValidator validator(users_schema(), logger,
                            [&](const TableSchema& table, const FieldDef& column, const core::Value& value) {
                                looked_up.push_back(table.name + "." + column.name + "=" + core::str(value));
                                return value.as_str() == "taken@example.org";
                            });
    // The email starts with a space; the single recorded lookup holds the trimmed text, so the
    // lookup runs on the coerced value, and a taken value yields MSG_NOT_UNIQUE under email.
    auto [valid, messages] =
        validator.validate_insert("users", core::from_json(R"({"name": "Ada", "email": " taken@example.org"})"));
    EXPECT_FALSE(valid);
    EXPECT_EQ(core::str(messages.get("email")), MSG_NOT_UNIQUE);
    EXPECT_EQ(looked_up, std::vector<std::string>{"users.email=taken@example.org"});

    // The same taken value in an update passes and adds no call to looked_up, so this update makes
    // no unique lookup.
    std::tie(valid, messages) =
        validator.validate_update("users", core::from_json(R"({"email": "taken@example.org"})"));
    EXPECT_TRUE(valid);
    EXPECT_EQ(looked_up.size(), 1u);

    // Only the names of invalid fields are logged, never their values.
    for (const auto& text : logger.texts()) EXPECT_EQ(text.find("taken@"), std::string::npos) << text;
}

}  // namespace
}  // namespace halcor::data
