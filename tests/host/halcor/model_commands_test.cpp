// The model catalogue read from schema files, and the model commands run through the framework's
// command dispatcher with the rights of the instance's user: what each command answers, who is
// refused, and that nothing from a request reaches the SQL text.

#include "host/halcor/model_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "host/halcor/data/data_steps.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/model_catalog.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/command_dispatch.hpp"

namespace halcor {
namespace {

using core::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Three roles are used by sign_in below; admin holds the "*" permission, and the teams schema
// names admin and editor by role for writing.
constexpr const char* APP_YAML = R"(name: Commands
roles:
  admin: {permissions: ["*"]}
  editor: {permissions: [notes.edit]}
  member: {permissions: [reports.view]}
)";

// Every test gets a new app folder holding four schema files, one with a second table, one with a
// table that cannot be read and one with an unreadable access rule, plus an instance over that
// folder.
class ModelCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app.write("app.yaml", APP_YAML);
        // Anyone may read notes; signed-in users write them (no rule of its own).
        app.write("schemas/notes.yaml",
                  "notes:\n"
                  "  id: {type: int, primary_key: true}\n"
                  "  title: {type: str, required: true, max_length: 40}\n"
                  "  body: {type: str}\n"
                  "  done: {type: bool, default: false}\n");
        // Teams: signed-in readers, admins or editors write.
        app.write("schemas/teams.yaml",
                  "vRBAC:\n"
                  "  read: {require_auth: true}\n"
                  "  write: {require_role: [admin, editor]}\n"
                  "teams:\n"
                  "  id: {type: int, primary_key: true}\n"
                  "  name: {type: str, required: true, unique: true}\n"
                  "  kind: {type: str, enum: [club, office]}\n");
        // Two tables in one file; a malformed third one is left out.
        app.write("schemas/demo.yaml",
                  "users:\n"
                  "  id: {type: int, primary_key: true}\n"
                  "  email: {type: email, required: true}\n"
                  "log:\n"
                  "  line: str\n"
                  "broken:\n"
                  "  when: {type: sundial}\n");
        // An access rule that cannot be read refuses everything.
        app.write("schemas/locked.yaml", "vRBAC:\n  wirte: {require_auth: true}\nlocked:\n  name: str\n");
        // The instance is created only after all the files are written, so its model catalogue is
        // read from a folder that already holds them.
        instance = std::make_unique<testing::ScriptedHalcor>(app.root());
    }

    // The whole vAuth record is replaced, so calling sign_in again switches user rather than
    // adding roles.
    void sign_in(const std::string& user, std::vector<std::string> roles) {
        core::List names(roles.begin(), roles.end());
        // The guard from lock() is held for the whole session write so the record is set under the
        // instance's lock.
        auto guard = (*instance)->lock();
        (*instance)->session().set(
            "vAuth",
            Value::dict({{"authenticated", true}, {"username", user}, {"roles", Value::list(std::move(names))}}));
    }

    // The command as the bridge runs it: the browser's message in the dispatch context.
    Value run(const std::string& command, Value params = Value::dict()) {
        // The command name goes into the parameters as "vKey" and the parameters become
        // "websocket_data" in the dispatch context, the shape a browser message has.
        params.set("vKey", command);
        const Value context = Value::dict({{"websocket_data", params}, {"mode", "vPalvar"}});
        return handle_vDispatch(command, Value(command), **instance, nullptr, context);
    }

    // Only AccessDenied is caught; a data error or any other exception still escapes and fails the
    // test.
    std::string refusal(const std::string& command, Value params = Value::dict()) {
        try {
            run(command, std::move(params));
        } catch (const AccessDenied& denied) {
            return denied.message();
        }
        return "(granted)";
    }

    testing::TempApp app;
    std::unique_ptr<testing::ScriptedHalcor> instance;
};

// The catalogue names a file's tables "file.table" when the file holds several (demo.users,
// demo.log) and plain names otherwise. The "broken" table with its unknown type is left out.
TEST_F(ModelCommandsTest, TheCatalogueNamesEachTablesModelAndCommandsAndLeavesOutWhatItCannotRead) {
    const auto catalog = models_of(**instance);
    std::vector<std::string> names;
    for (const auto& model : catalog->models()) names.push_back(model.name);
    EXPECT_THAT(names, ElementsAre("demo.users", "demo.log", "locked", "notes", "teams"));
    // Each model gets six commands named "^" plus the operation plus the model name in CamelCase,
    // so demo.users gives "^ListDemoUsers" and so on.
    const Value discovery = catalog->discover("palvar", "1");
    EXPECT_EQ(
        core::to_json(discovery.get("operations").get("demo.users")),
        R"(["^ListDemoUsers","^GetDemoUsers","^SearchDemoUsers","^CreateDemoUsers","^UpdateDemoUsers","^DeleteDemoUsers"])");
    EXPECT_EQ(core::to_json(discovery.get("models")),
              core::to_json(Value::list({"demo.users", "demo.log", "locked", "notes", "teams"})));
    // The greeting lists the same models.
    std::vector<std::string> greeted;
    const Value greeting = catalog->greeting_models();
    for (const auto& m : greeting.as_list()) greeted.push_back(m.get("model").as_str());
    EXPECT_EQ(greeted, names);

    // "required" is always listed, while primary_key, unique and enum appear only on fields that
    // set them; "key" names the primary key field.
    const Value teams = catalog->introspect("teams");
    EXPECT_EQ(teams.get("key"), Value("id"));
    EXPECT_EQ(core::to_json(teams.get("fields")),
              R"([{"name":"id","type":"int","required":false,"primary_key":true},)"
              R"({"name":"name","type":"str","required":true,"unique":true},)"
              R"({"name":"kind","type":"str","required":false,"enum":["club","office"]}])");
    // A none value or an empty name returns all five models, while an unknown name or a name that
    // is not text raises KeyError.
    EXPECT_EQ(catalog->introspect(Value()).as_dict().size(), 5u);
    EXPECT_EQ(catalog->introspect("").as_dict().size(), 5u);
    EXPECT_THROW(catalog->introspect("nope"), core::KeyError);
    EXPECT_THROW(catalog->introspect(Value(3)), core::KeyError);

    // Command names must match exactly: a lowercase operation, a trailing extra letter or an
    // unknown model all give no command.
    EXPECT_FALSE(catalog->command("^ListNope"));
    EXPECT_FALSE(catalog->command("^listNotes"));
    EXPECT_FALSE(catalog->command("^ListNotesX"));
    ASSERT_TRUE(catalog->command("^SearchNotes"));
    EXPECT_EQ(catalog->command("^SearchNotes")->operation, ModelOperation::Search);
}

// notes has no access rule of its own, so a member who is signed in may write it even though
// member only holds reports.view.
TEST_F(ModelCommandsTest, ASignedInUserCreatesListsGetsSearchesUpdatesAndDeletesRows) {
    sign_in("ada", {"member"});
    // The row comes back complete: id 1 is assigned, body is null because it was not given, and
    // done takes its default of false.
    const Value created = run("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "Buy milk"}})}}));
    EXPECT_EQ(core::to_json(created),
              R"({"model":"notes","operation":"create","row":{"id":1,"title":"Buy milk","body":null,"done":false}})");
    // This title holds "%" and "_" so that the searches below can check they are matched
    // literally.
    run("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "Walk 100% of the dog_run"}, {"body", "x"}})}}));
    run("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "Read"}, {"done", true}})}}));

    // With limit 2 and offset 1 the first row is skipped, giving ids 2 and 3, while total still
    // counts all 3 rows and "fields" keeps only id.
    const Value page = run("^ListNotes", Value::dict({{"limit", 2}, {"offset", 1}, {"fields", Value::list({"id"})}}));
    EXPECT_EQ(core::to_json(page),
              R"({"model":"notes","operation":"list","rows":[{"id":2},{"id":3}],"total":3,"limit":2,"offset":1})");
    const Value filtered = run("^ListNotes", Value::dict({{"where", Value::dict({{"done", true}})}}));
    EXPECT_EQ(filtered.get("total"), Value(1));
    // A limit above the data steps' cap is cut to it.
    EXPECT_EQ(run("^ListNotes", Value::dict({{"limit", 1000000}})).get("limit"), Value(data::MAX_ROWS));

    EXPECT_EQ(run("^GetNotes", Value::dict({{"id", 3}})).get("row").get("title"), Value("Read"));
    // A missing id returns a none row rather than raising an error.
    EXPECT_EQ(run("^GetNotes", Value::dict({{"id", 99}})).get("row"), Value());

    // The search text matches itself: "%" and "_" are no wildcards, case does not matter.
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", "100%"}})).get("total"), Value(1));
    // "g_r" matches only because the text holds "g_r" literally; "o%f" would match "of" if "%"
    // were a wildcard, and it finds 0.
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", "dog_r"}})).get("total"), Value(1));
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", "g_r"}})).get("total"), Value(1));
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", "o%f"}})).get("total"), Value(0));
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", "MILK"}})).get("rows").as_list().size(), 1u);
    // An empty query matches every row, so the where filter alone decides: "Buy milk" and the dog
    // walk are not done, giving 2.
    EXPECT_EQ(run("^SearchNotes", Value::dict({{"query", ""}, {"where", Value::dict({{"done", false}})}})).get("total"),
              Value(2));

    EXPECT_EQ(core::to_json(run("^UpdateNotes", Value::dict({{"id", 1}, {"data", Value::dict({{"done", true}})}}))),
              R"({"model":"notes","operation":"update","count":1})");
    EXPECT_EQ(run("^GetNotes", Value::dict({{"id", 1}})).get("row").get("done"), Value(true));
    // After the update, rows 1 and 3 are done, so the delete by where removes 2 and leaves 1.
    EXPECT_EQ(core::to_json(run("^DeleteNotes", Value::dict({{"where", Value::dict({{"done", true}})}}))),
              R"({"model":"notes","operation":"delete","count":2})");
    EXPECT_EQ(run("^ListNotes").get("total"), Value(1));
}

// Every bad request must raise data::DataError with the given text, and afterwards the table must
// still hold only the first row.
TEST_F(ModelCommandsTest, BadRequestsFailWithTheDataLayersMessagesAndChangeNothing) {
    sign_in("ada", {"admin"});
    run("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "Keep"}})}}));
    struct Case {
        std::string command;
        Value params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"^CreateNotes", Value::dict({{"data", Value::dict({{"body", "no title"}})}}), "title: This field is required"},
        {"^CreateNotes", Value::dict({{"data", Value::dict({{"title", std::string(41, 'x')}})}}), "title:"},
        {"^CreateNotes", Value::dict({{"data", Value::dict({{"title", "x"}, {"id\"; DROP TABLE notes; --", 1}})}}),
         "Unknown field"},
        {"^ListNotes", Value::dict({{"where", Value::dict({{"title = title OR 1", 1}})}}), "unknown field"},
        {"^ListNotes", Value::dict({{"fields", Value::list({"*"})}}), "unknown field"},
        {"^ListNotes", Value::dict({{"order", "id; DROP TABLE notes"}}), "order"},
        {"^ListNotes", Value::dict({{"limit", -1}}), "limit: must be a whole number"},
        {"^ListNotes", Value::dict({{"offset", "1 OR 1"}}), "offset: must be a whole number"},
        {"^SearchNotes", Value::dict({{"query", 5}}), "query: must be a text"},
        {"^SearchNotes", Value::dict({{"query", std::string(201, 'q')}}), "query: at most 200 characters"},
        {"^SearchNotes", Value::dict({{"where", Value::dict({{"nope", 1}})}}), "unknown field"},
        {"^UpdateNotes", Value::dict({{"data", Value::dict({{"title", "all"}})}}), "needs an \"id\" or a \"where\""},
        {"^DeleteNotes", Value::dict(), "needs an \"id\" or a \"where\""},
        {"^DeleteNotes", Value::dict({{"where", Value::dict()}}), "needs an \"id\" or a \"where\""},
        {"^GetDemoLog", Value::dict({{"id", 1}}), "has no primary key"},
    };
    // ADD_FAILURE lets the loop go on, so one bad case does not hide the others.
    for (const auto& c : cases) {
        try {
            run(c.command, c.params);
            ADD_FAILURE() << c.command << " " << core::to_json(c.params) << " ran";
        } catch (const data::DataError& error) {
            EXPECT_THAT(error.message(), HasSubstr(c.message)) << c.command << " " << core::to_json(c.params);
        }
    }
    const Value rows = run("^ListNotes").get("rows");
    ASSERT_EQ(rows.as_list().size(), 1u);
    EXPECT_EQ(rows.as_list()[0].get("title"), Value("Keep"));
}

// With no sign-in, the instance user is a guest: reads of notes pass, while writes and any table
// needing sign-in are refused.
TEST_F(ModelCommandsTest, CommandsRunWithTheRightsOfTheInstancesUser) {
    // A guest reads notes but writes nothing; teams need a signed-in reader.
    EXPECT_EQ(refusal("^ListNotes"), "(granted)");
    EXPECT_EQ(refusal("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "guest"}})}})),
              "Access denied: notes");
    EXPECT_EQ(refusal("^DeleteNotes", Value::dict({{"id", 1}})), "Access denied: notes");
    EXPECT_EQ(refusal("^ListTeams"), "Access denied: teams");
    // The locked schema's rule key is misspelt "wirte", which makes the rule unreadable, so every
    // user is refused, including the member below.
    EXPECT_EQ(refusal("^ListLocked"), "Access denied: locked");

    sign_in("bob", {"member"});
    // teams' read rule only needs a signed-in user, but its write rule needs the admin or editor
    // role, which member lacks.
    EXPECT_EQ(refusal("^ListTeams"), "(granted)");
    EXPECT_EQ(refusal("^CreateTeams", Value::dict({{"data", Value::dict({{"name", "Chess"}})}})),
              "Access denied: teams");
    EXPECT_EQ(refusal("^CreateNotes", Value::dict({{"data", Value::dict({{"title", "bob's"}})}})), "(granted)");
    EXPECT_EQ(refusal("^ListLocked"), "Access denied: locked");

    sign_in("eve", {"editor"});
    EXPECT_EQ(refusal("^CreateTeams", Value::dict({{"data", Value::dict({{"name", "Chess"}})}})), "(granted)");

    // Nothing a refused command asked for was stored.
    EXPECT_EQ(run("^ListNotes").get("total"), Value(1));
    // Only bob's note and eve's team were stored, so each table holds exactly one row.
    EXPECT_EQ(run("^ListTeams").get("total"), Value(1));
}

TEST_F(ModelCommandsTest, OtherCommandsAreNotModelCommands) {
    // run_model_command gives back an empty answer both for commands that are no model commands
    // and for model-shaped names with no model behind them.
    EXPECT_FALSE(run_model_command("vLogout", Value(), **instance, Value()));
    EXPECT_FALSE(run_model_command("^ListNowhere", Value(), **instance, Value()));
    // Through the dispatcher, the same unknown model command raises ValueError instead.
    EXPECT_THROW(run("^ListNowhere"), core::ValueError);
    // Without the dispatch context, a mapping item carries the parameters (a page's own use).
    sign_in("ada", {"admin"});
    // With a none context, the item value itself holds the parameters, as a page's own step passes
    // them.
    const auto answer = run_model_command(
        "^CreateNotes", Value::dict({{"data", Value::dict({{"title", "from a page"}})}}), **instance, Value());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get("row").get("title"), Value("from a page"));
}

}  // namespace
}  // namespace halcor
