/*
 * Tests the helpers that turn a model string into its schema path, table, transaction flag and
 * alias, the checks and quoting of SQL identifiers, the way an @. path is resolved to a schema
 * file inside the app folder, how one table's field definitions are read, and how coerce_field
 * converts an input value according to its field's type and rules. Each helper is called directly
 * with built values, and every refusal shows up as a thrown ValueError. The table-reading and
 * coercion cases first build a small YAML schema and read it through table_schema, so each field
 * passes the same parsing a real schema file would.
 */
#include "host/halcor/data/schema_model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/errors.hpp"
#include "core/yaml.hpp"

namespace halcor::data {
namespace {

namespace fs = std::filesystem;

// The expected result of parsing one model string; an empty alias goes with a non-transactional
// reference.
struct RefCase {
    const char* model;
    const char* schema_path;
    const char* table;
    bool transactional;
    const char* alias;
};

TEST(ModelReference, ResolvesEveryDocumentedForm) {
    // A leading $ makes the reference transactional, and the rest of the string becomes the alias.
    // A bare name maps to @.schemas.<name> with the same table, a.b maps to schema @.schemas.a and
    // table b, and an @. path keeps its path with its last segment as the table, so
    // @.db.crm.contacts gives table contacts.
    const RefCase cases[] = {
        {"users", "@.schemas.users", "users", false, ""},
        {"$users", "@.schemas.users", "users", true, "users"},
        {"demo.users", "@.schemas.demo", "users", false, ""},
        {"$demo.users", "@.schemas.demo", "users", true, "demo.users"},
        {"@.schemas.users", "@.schemas.users", "users", false, ""},
        {"$@.schemas.teams", "@.schemas.teams", "teams", true, "@.schemas.teams"},
        {"@.db.crm.contacts", "@.db.crm.contacts", "contacts", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto ref = parse_model_ref(core::Value(c.model));
        EXPECT_EQ(ref.schema_path, c.schema_path);
        EXPECT_EQ(ref.table, c.table);
        EXPECT_EQ(ref.transactional, c.transactional);
        EXPECT_EQ(ref.alias, c.alias);
        // parse_schema_model_path must agree with parse_model_ref on path and table for every
        // form, the $ prefix included.
        const auto [path, table] = parse_schema_model_path(core::Value(c.model));
        EXPECT_EQ(path, c.schema_path);
        EXPECT_EQ(table, c.table);
    }
}

TEST(ModelReference, RefusesWhatIsNoModel) {
    // Each must throw ValueError: a null or a number, an empty string, a bare $, three dotted
    // parts without @, a bare @, an empty path segment, a segment that starts with a digit, a
    // doubled $, and names that contain spaces, slashes or punctuation.
    const core::Value bad[] = {core::Value(),
                               core::Value(3),
                               core::Value(""),
                               core::Value("$"),
                               core::Value("../etc.passwd"),
                               core::Value("a.b.c"),
                               core::Value("@"),
                               core::Value("@.schemas..users"),
                               core::Value("users; DROP TABLE users"),
                               core::Value("@.schemas.9lives"),
                               core::Value("$$users"),
                               core::Value("us ers")};
    for (const auto& model : bad) {
        SCOPED_TRACE(core::repr(model));
        EXPECT_THROW(parse_model_ref(model), core::ValueError);
    }
}

// is_identifier accepts letters, digits and underscores that do not start with a digit, and
// refuses the empty name and a 65-character one; quote_identifier wraps a valid name in double
// quotes and throws on any other name instead of escaping it.
TEST(Identifiers, OnlyPlainNamesAreQuoted) {
    EXPECT_TRUE(is_identifier("team_id"));
    EXPECT_TRUE(is_identifier("_x1"));
    EXPECT_FALSE(is_identifier("1x"));
    EXPECT_FALSE(is_identifier("a-b"));
    EXPECT_FALSE(is_identifier("a\"b"));
    EXPECT_FALSE(is_identifier(""));
    EXPECT_FALSE(is_identifier(std::string(65, 'a')));
    EXPECT_EQ(quote_identifier("users"), "\"users\"");
    EXPECT_THROW(quote_identifier("users\" --"), core::ValueError);
}

// Builds root/app/schemas/users.yaml, plus secret.yaml directly in root, outside the app folder,
// so a test can check that paths cannot reach it; TearDown removes the whole tree.
class SchemaFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvar-schema-XXXXXX";
        root_ = fs::path(mkdtemp(pattern));
        app_ = root_ / "app";
        fs::create_directories(app_ / "schemas");
        std::ofstream(app_ / "schemas" / "users.yaml") << "users:\n  id: {type: int, primary_key: true}\n";
        std::ofstream(root_ / "secret.yaml") << "secret: {x: str}\n";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path app_;
};

TEST_F(SchemaFileTest, FindsTheFileInsideTheAppFolder) {
    // The result is compared with the canonical path, so schema_file returns a resolved absolute
    // path.
    EXPECT_EQ(schema_file(app_, "@.schemas.users"), fs::canonical(app_ / "schemas" / "users.yaml"));
}

TEST_F(SchemaFileTest, RefusesPathsThatLeaveTheAppFolderOrNameNothing) {
    // A link inside schemas that points outside the app folder must be refused even though the
    // link itself lies in the folder. The other paths name a missing file, climb out through empty
    // segments, lack the @. prefix, or are a bare @.
    fs::create_symlink(root_ / "secret.yaml", app_ / "schemas" / "leak.yaml");
    for (const char* path : {"@.schemas.leak", "@.schemas.missing", "@....secret", "schemas.users", "@"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(schema_file(app_, path), core::ValueError);
    }
}

// A bare type string such as text gives a plain field, read as Str, and an enum with no type is
// accepted; the fields keep the order of the YAML.
TEST(TableSchemaTest, ReadsFieldsInOrderWithTheirRules) {
    const auto schema = core::from_yaml(
        "users:\n"
        "  id: {type: int, primary_key: true}\n"
        "  name: {type: str, required: true, max_length: 5}\n"
        "  email: {type: email, unique: true}\n"
        "  role: {enum: [member, admin], default: member}\n"
        "  note: text\n");
    const auto table = table_schema(schema, "users");
    ASSERT_EQ(table.fields.size(), 5u);
    EXPECT_EQ(table.fields[0].name, "id");
    // auto_id holds for the integer primary key, which lets an insert leave id out.
    EXPECT_TRUE(table.fields[0].auto_id());
    EXPECT_TRUE(table.fields[1].required);
    EXPECT_EQ(table.fields[1].max_length, 5);
    EXPECT_EQ(table.fields[2].type, FieldType::Email);
    EXPECT_TRUE(table.fields[2].unique);
    EXPECT_EQ(table.fields[3].enum_values.size(), 2u);
    // default_value is dereferenced, so it is set only when the definition gives a default.
    EXPECT_TRUE(core::equals(*table.fields[3].default_value, core::Value("member")));
    EXPECT_EQ(table.fields[4].type, FieldType::Str);
    EXPECT_EQ(table.primary_key()->name, "id");
}

TEST(TableSchemaTest, RefusesMalformedDefinitions) {
    // In order: an unknown type, a field name that is not an identifier, a list in place of a
    // mapping, a table with no fields, an enum that is not a list, and a schema without the
    // requested table.
    const char* bad[] = {
        "users: {id: {type: uuid}}",     "users: {\"bad name\": str}", "users: [id, name]", "users: {}",
        "users: {role: {enum: member}}", "other: {id: int}",
    };
    for (const auto* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(table_schema(core::from_yaml(text), "users"), core::ValueError);
    }
}

// An empty error marks a case that must succeed, with the value and the kind both checked.
struct CoerceCase {
    const char* definition;
    core::Value input;
    core::Value expected;  // ignored when `error` is set
    const char* error;
};

TEST(CoerceField, AcceptsTheFormsOfEachTypeAndNamesTheProblemOtherwise) {
    // Text is trimmed before conversion (" 42 " gives 42), a float with no fraction becomes an int
    // but 3.5 does not, and a bool is not an int. An empty string for an int gives null and no
    // error. max_length counts characters, not bytes: "héll" has 4, so it fails at 3 and passes at
    // 4. A date is checked against the calendar, so a 29 February passes only in a leap year. An
    // enum on an int field matches after conversion, so "2" gives 2.
    const CoerceCase cases[] = {
        {"{type: int}", core::Value(7), core::Value(7), ""},
        {"{type: int}", core::Value(" 42 "), core::Value(42), ""},
        {"{type: int}", core::Value(3.0), core::Value(3), ""},
        {"{type: int}", core::Value(3.5), core::Value(), "Must be an integer"},
        {"{type: int}", core::Value("4x"), core::Value(), "Must be an integer"},
        {"{type: int}", core::Value(true), core::Value(), "Must be an integer"},
        {"{type: int}", core::Value(""), core::Value(), ""},
        {"{type: float}", core::Value("2.5"), core::Value(2.5), ""},
        {"{type: float}", core::Value("nan"), core::Value(), "Must be a number"},
        {"{type: bool}", core::Value("Yes"), core::Value(true), ""},
        {"{type: bool}", core::Value(0), core::Value(false), ""},
        {"{type: bool}", core::Value("maybe"), core::Value(), "Must be true or false"},
        {"{type: str}", core::Value(12), core::Value("12"), ""},
        {"{type: str}", core::Value(""), core::Value(""), ""},
        {"{type: str}", core::Value::list(), core::Value(), "Must be a text"},
        {"{type: str, max_length: 3}", core::Value("héll"), core::Value(), "Must be at most 3 characters"},
        {"{type: str, max_length: 4}", core::Value("héll"), core::Value("héll"), ""},
        {"{type: email}", core::Value(" ada@example.org "), core::Value("ada@example.org"), ""},
        {"{type: email}", core::Value("ada@localhost"), core::Value(), "Must be a valid email address"},
        {"{type: email}", core::Value("a b@x.org"), core::Value(), "Must be a valid email address"},
        {"{type: date}", core::Value("2024-02-29"), core::Value("2024-02-29"), ""},
        {"{type: date}", core::Value("2023-02-29"), core::Value(), "Must be a date (YYYY-MM-DD)"},
        {"{type: time}", core::Value("23:59:59"), core::Value("23:59:59"), ""},
        {"{type: time}", core::Value("24:00"), core::Value(), "Must be a time (HH:MM or HH:MM:SS)"},
        {"{type: datetime}", core::Value("2024-01-02T03:04"), core::Value("2024-01-02T03:04"), ""},
        {"{type: datetime}", core::Value("2024-01-02"), core::Value(),
         "Must be a date and time (YYYY-MM-DD HH:MM[:SS])"},
        {"{enum: [member, admin]}", core::Value("admin"), core::Value("admin"), ""},
        {"{enum: [member, admin]}", core::Value("root"), core::Value(), "Must be one of: member, admin"},
        {"{type: int, enum: [1, 2]}", core::Value("2"), core::Value(2), ""},
        {"{type: json}", core::Value::dict({{"a", 1}}), core::Value::dict({{"a", 1}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.definition) + " <- " + core::repr(c.input));
        // Wraps the definition as field f of table t, so each case goes through table_schema as it
        // would from a schema file.
        const auto table = table_schema(core::from_yaml(std::string("t: {f: ") + c.definition + "}"), "t");
        const auto result = coerce_field(table.fields[0], c.input);
        EXPECT_EQ(result.error, c.error);
        // Only cases that must succeed compare the value; the kind is compared too, so an int
        // result cannot pass where a float is expected, or the reverse.
        if (*c.error == '\0') {
            EXPECT_TRUE(core::equals(result.value, c.expected)) << core::repr(result.value);
            EXPECT_EQ(result.value.kind(), c.expected.kind());
        }
    }
}

}  // namespace
}  // namespace halcor::data
