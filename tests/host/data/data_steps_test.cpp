/*
 * Tests DataSteps, which runs create, read, update, delete and aggregate requests over a
 * SqliteSchemaCache, and BlockDataLauncher, which answers the named read queries of a _data block
 * through those steps. The fixture builds a fresh cache and steps for each test and tears them
 * down in reverse order. names_on_disk opens the database file through a read-only connection of
 * its own, so its checks see only what has reached the file. The cases cover request shapes,
 * filters, ordering and paging, stored text, failures recorded in the session, the dialog
 * convention, aggregates, templated requests, transactions, clearing or destroying the cache, and
 * block data.
 */
#include "host/halcor/data/data_steps.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/json.hpp"
#include "host/data/data_app_fixture.hpp"
#include "host/halcor/data/block_data.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_results.hpp"

namespace halcor::data {
namespace {

namespace fs = std::filesystem;
using core::Value;

// The data app with a schema cache and the data steps over it.
class DataStepsTest : public testing::DataAppTest {
  protected:
    void SetUp() override {
        // The base SetUp must run first, because it creates the app folder and the schema files
        // that the cache is built over.
        DataAppTest::SetUp();
        cache_ = std::make_unique<SqliteSchemaCache>(session_, logger_, CacheOptions{.app_dir = app_});
        // The steps are built over *cache_, so steps_ must never outlive cache_.
        steps_ = std::make_unique<DataSteps>(*cache_, logger_);
    }
    void TearDown() override {
        // The steps go first, then the cache, and both before the base TearDown removes the folder
        // that holds the database file.
        steps_.reset();
        cache_.reset();
        DataAppTest::TearDown();
    }

    Value run(const std::string& json, const Value& context = Value()) {
        // The context defaults to none; the transaction tests pass a dict holding _transaction,
        // and the template tests pass one holding vHat.
        return steps_->execute(core::from_json(json), context);
    }
    // These are the messages that the most recent failing step stored in the session.
    Value errors() const { return session_.get("_vdata_errors"); }

    // Reads the database file through a connection of its own, outside the cache.
    std::vector<std::string> names_on_disk(const std::string& table) const {
        // A separate read-only connection only ever sees committed rows, so a row still inside an
        // open transaction does not show up here.
        SQLite::Database db((app_ / "data" / "app.db").string(), SQLite::OPEN_READONLY);
        // A table that was never created gives an empty list instead of an error.
        if (!db.tableExists(table)) return {};
        // The rows are ordered by id, so the list follows the order of insertion.
        SQLite::Statement stmt(db, "SELECT name FROM " + table + " ORDER BY id");
        std::vector<std::string> names;
        while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
        return names;
    }

    std::unique_ptr<SqliteSchemaCache> cache_;
    std::unique_ptr<DataSteps> steps_;
};

TEST_F(DataStepsTest, CreateAnswersTheStoredRowWithItsIdAndDefaults) {
    const auto row = run(R"({"vData": {"model": "users", "operation": "create",
                              "data": {"name": "Ada", "email": "ada@example.org"}}})");
    // The first row gets id 1, role and active take their schema defaults, and team_id and prefs,
    // which were never given, come back as null.
    EXPECT_EQ(
        core::to_json(row),
        R"({"id":1,"name":"Ada","email":"ada@example.org","role":"member","team_id":null,"active":true,"prefs":null})");
    // The database file is created by the first step that uses the cache.
    EXPECT_TRUE(fs::exists(app_ / "data" / "app.db"));
    EXPECT_EQ(names_on_disk("users"), std::vector<std::string>{"Ada"});
}

TEST_F(DataStepsTest, FlatWrappedAndBareStepsAreTheSameRequest) {
    // Three shapes of the same request are used: type "vData" with flat keys, a vData wrapper
    // (here also with the @.schemas. path and "insert" for create), and bare model and operation
    // keys.
    run(R"({"type": "vData", "model": "users", "operation": "create", "data": {"name": "A", "email": "a@x.org"}})");
    run(R"({"vData": {"model": "@.schemas.users", "operation": "insert", "data": {"name": "B", "email": "b@x.org"}}})");
    run(R"({"model": "users", "operation": "create", "data": {"name": "C", "email": "c@x.org"}})");
    EXPECT_EQ(names_on_disk("users"), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(DataStepsTest, ReadsWithFiltersOrderLimitAndOffset) {
    const char* people[][3] = {
        {"Cy", "c@x.org", "1"}, {"Al", "a@x.org", "2"}, {"Bo", "b@x.org", ""}, {"Di", "d@x.org", "1"}};
    for (const auto& p : people) {
        auto data = Value::dict({{"name", p[0]}, {"email", p[1]}, {"team_id", p[2]}});
        ASSERT_TRUE(
            steps_->execute(Value::dict({{"model", "users"}, {"operation", "create"}, {"data", data}})).is_dict());
    }
    const auto names = [](const Value& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows.items()) out.push_back(row.get("name").as_str());
        return out;
    };
    // A plain field name sorts ascending, and a leading minus, as in "-name", sorts descending.
    EXPECT_EQ(names(run(R"({"model": "users", "operation": "read", "order": "name"})")),
              (std::vector<std::string>{"Al", "Bo", "Cy", "Di"}));
    EXPECT_EQ(names(run(R"({"model": "users", "operation": "read", "where": {"team_id": 1}, "order": "-name"})")),
              (std::vector<std::string>{"Di", "Cy"}));
    EXPECT_EQ(names(run(R"({"model": "users", "operation": "read", "where": {"team_id": null}})")),
              (std::vector<std::string>{"Bo"}));
    // A list in where matches any of its values, each one coerced ("2" becomes 2); order takes a
    // list of fields with an optional "desc", giving Al (team 2) and then Cy and Di (team 1) by
    // name.
    EXPECT_EQ(
        names(run(
            R"({"model": "users", "operation": "read", "where": {"team_id": ["2", 1]}, "order": ["team_id desc", "name"]})")),
        (std::vector<std::string>{"Al", "Cy", "Di"}));
    // The offset "1" is coerced to a number: sorting gives Al, Bo, Cy, Di, skipping one and taking
    // two leaves Bo and Cy.
    EXPECT_EQ(names(run(R"({"model": "users", "operation": "read", "order": "name", "limit": 2, "offset": "1"})")),
              (std::vector<std::string>{"Bo", "Cy"}));
    // fields limits the answered columns to those named, in the order given.
    EXPECT_EQ(
        core::to_json(run(
            R"({"model": "users", "operation": "read", "fields": ["name", "active"], "limit": 1, "order": "name"})")),
        R"([{"name":"Al","active":true}])");
    // An empty list of values matches no row at all, and the read still succeeds.
    EXPECT_EQ(run(R"({"model": "users", "operation": "read", "where": {"team_id": []}})").items().size(), 0u);
}

TEST_F(DataStepsTest, UpdateAndDeleteAnswerTrueAndChangeOnlyTheMatchingRows) {
    run(R"({"model": "users", "operation": "create", "data": {"name": "Ada", "email": "a@x.org"}})");
    run(R"({"model": "users", "operation": "create", "data": {"name": "Bob", "email": "b@x.org", "team_id": 7}})");
    // Only Ada has a null team_id, so only her row changes: "3" is stored as the integer 3, and
    // the prefs dict is stored as json and read back as a dict.
    EXPECT_TRUE(core::equals(run(R"({"model": "users", "operation": "update", "where": {"team_id": null},
                                     "data": {"team_id": "3", "prefs": {"theme": "dark"}}})"),
                             Value(true)));
    const auto ada = run(R"({"model": "users", "operation": "read", "where": {"name": "Ada"}})").items()[0];
    EXPECT_EQ(core::to_json(ada.get("team_id")), "3");
    EXPECT_EQ(core::to_json(ada.get("prefs")), R"({"theme":"dark"})");
    // Deleting id 2 removes Bob and leaves Ada untouched.
    EXPECT_TRUE(core::equals(run(R"({"model": "users", "operation": "delete", "where": {"id": 2}})"), Value(true)));
    EXPECT_EQ(names_on_disk("users"), std::vector<std::string>{"Ada"});
}

TEST_F(DataStepsTest, QuotesAndSqlFragmentsAreStoredAsPlainText) {
    // Quotes, SQL syntax, LIKE wildcards, a backslash and non-ASCII text must all come back from
    // the file exactly as they were written.
    const std::string tricky[] = {"O'Brien", "Robert\"); DROP TABLE users;--", "x' OR '1'='1", "%_\\", "ünï ☃"};
    for (std::size_t i = 0; i < std::size(tricky); ++i) {
        auto data = Value::dict({{"name", tricky[i]}, {"email", "u" + std::to_string(i) + "@x.org"}});
        ASSERT_TRUE(
            steps_->execute(Value::dict({{"model", "users"}, {"operation", "create"}, {"data", data}})).is_dict())
            << tricky[i];
    }
    EXPECT_EQ(names_on_disk("users"), std::vector<std::string>(std::begin(tricky), std::end(tricky)));
    // The where value is compared as a literal, so it matches only the single row that holds this
    // text.
    const auto found = steps_->execute(
        Value::dict({{"model", "users"}, {"operation", "read"}, {"where", Value::dict({{"name", "x' OR '1'='1"}})}}));
    ASSERT_EQ(found.items().size(), 1u);
    EXPECT_EQ(found.items()[0].get("name").as_str(), "x' OR '1'='1");
}

// One failing request, with the messages it should leave in the session and the value expected in
// the session's _vdata_refused entry.
struct FailureCase {
    const char* name;
    const char* step;
    const char* errors;   // JSON list
    bool refused = true;  // by the data layer, else the app's own mistake (a schema it lacks)
};

TEST_F(DataStepsTest, FailuresAnswerFalseAndLeaveTheirMessagesInTheSession) {
    // Ada is created first so that the unique checks below have a value already in use.
    run(R"({"model": "users", "operation": "create", "data": {"name": "Ada", "email": "ada@x.org"}})");
    // In the first case, the messages follow the data's keys (email, age) and then the required
    // field that is missing (name).
    const FailureCase cases[] = {
        {"invalid fields", R"({"model": "users", "operation": "create", "data": {"email": "nope", "age": 3}})",
         R"(["email: Must be a valid email address", "age: Unknown field", "name: This field is required"])"},
        {"unique on insert",
         R"({"model": "users", "operation": "create", "data": {"name": "A2", "email": "ada@x.org"}})",
         R"(["email: Must be unique; this value is already in use"])"},
        {"unique on update, from the database",
         R"({"model": "users", "operation": "create", "data": {"name": "Bo", "email": "bo@x.org"}})", "null"},
        {"unknown model", R"({"model": "ghosts", "operation": "read"})", R"(["Schema not found: '@.schemas.ghosts'"])",
         false},
        {"unknown operation", R"({"model": "users", "operation": "truncate"})",
         R"(["Unsupported operation: truncate"])"},
        {"column from a request", R"({"model": "users", "operation": "read", "order": "name; DROP TABLE users"})",
         R"(["order: unknown field 'name;' in users"])"},
        {"unknown where field", R"({"model": "users", "operation": "delete", "where": {"1=1 OR id": 1}})",
         R"(["where: unknown field '1=1 OR id' in users"])"},
        {"delete without a filter", R"({"model": "users", "operation": "delete"})",
         R"(["where: a delete needs a filter"])"},
        {"update without a filter", R"({"model": "users", "operation": "update", "data": {"name": "X"}})",
         R"(["where: an update needs a filter"])"},
        {"filter value of the wrong type", R"({"model": "users", "operation": "read", "where": {"id": "one"}})",
         R"(["where: id: Must be an integer"])"},
        {"bad limit", R"({"model": "users", "operation": "read", "limit": -1})",
         R"(["limit: must be a whole number of zero or more"])"},
        {"no data step", R"({"type": "vDisplay"})", R"(["A data step needs a \"model\" and an \"operation\""])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The entry is cleared before each case so that the check sees only the messages of that
        // case.
        session_.as_dict().erase(Value("_vdata_errors"));
        const auto result = run(c.step);
        // A "null" entry marks a setup request that must succeed: the unique-on-update case only
        // creates Bo here, and the update itself is checked after the loop.
        if (std::string(c.errors) == "null") {
            EXPECT_TRUE(result.is_dict());
            continue;
        }
        EXPECT_TRUE(core::equals(result, Value(false)));
        EXPECT_EQ(core::to_json(errors()), core::to_json(core::from_json(c.errors)));
        // Only the unknown model is expected to leave _vdata_refused false; every other case
        // leaves it true.
        EXPECT_TRUE(core::equals(session_.get("_vdata_refused"), Value(c.refused)));
    }
    session_.as_dict().erase(Value("_vdata_errors"));
    // Giving Bo the email Ada already uses breaks the unique rule, so the update answers false.
    EXPECT_TRUE(core::equals(run(R"({"model": "users", "operation": "update", "where": {"name": "Bo"},
                                     "data": {"email": "ada@x.org"}})"),
                             Value(false)));
    EXPECT_EQ(core::to_json(errors()), R"(["email: Must be unique; this value is already in use"])");
    // Both rows are still in the file and no row was added.
    EXPECT_EQ(names_on_disk("users"), (std::vector<std::string>{"Ada", "Bo"}));
}

TEST_F(DataStepsTest, DialogConventionAnswersTrueAndFillsTheBrowserReadBuffer) {
    EXPECT_TRUE(core::equals(
        run(R"({"model": "@.schemas.users", "action": "insert", "data": {"name": "Ada", "email": "a@x.org"}})"),
        Value(true)));
    // Outside the vPalvar mode, nothing is written to _vtable_buffer.
    EXPECT_FALSE(session_.contains("_vtable_buffer"));
    // In the vPalvar mode, a read in the dialog convention appends a vTable event that lists every
    // schema column, even though its rows hold only the requested fields.
    session_.set("vMode", "vPalvar");
    const auto rows = run(R"({"model": "users", "action": "read", "fields": ["name"]})");
    EXPECT_EQ(
        core::to_json(session_.get("_vtable_buffer")),
        R"([{"event":"vTable","title":"users","columns":["id","name","email","role","team_id","active","prefs"],"rows":[{"name":"Ada"}]}])");
    // The step still answers with the rows themselves.
    EXPECT_EQ(core::to_json(rows), R"([{"name":"Ada"}])");
}

TEST_F(DataStepsTest, AggregatesCountSumAverageMinimumAndMaximumOptionallyGrouped) {
    // Ada is an admin in team 1, while Bo and Cy are members in teams 1 and 2; active defaults to
    // true for all three.
    for (const char* row : {R"({"name": "Ada", "email": "a@x.org", "role": "admin", "team_id": 1})",
                            R"({"name": "Bo", "email": "b@x.org", "team_id": 1})",
                            R"({"name": "Cy", "email": "c@x.org", "team_id": 2})"}) {
        run(std::string(R"({"model": "users", "operation": "create", "data": )") + row + "}");
    }
    struct Case {
        const char* request;
        const char* answer;
    };
    // Worked answers: the members' team ids sum to 1+2=3, the member average is (1+2)/2=1.5, "MIN"
    // works as min and yields a "min" key, and a count with no match gives one row of 0.
    const Case cases[] = {
        {R"("function": "count")", R"([{"count":3}])"},
        {R"("function": "count", "group_by": "role")", R"([{"role":"admin","count":1},{"role":"member","count":2}])"},
        {R"("function": "sum", "field": "team_id", "where": {"role": "member"})", R"([{"sum":3}])"},
        {R"("function": "avg", "field": "team_id", "group_by": ["role"])",
         R"([{"role":"admin","avg":1.0},{"role":"member","avg":1.5}])"},
        {R"("function": "MIN", "field": "name")", R"([{"min":"Ada"}])"},
        {R"("function": "max", "field": "team_id", "group_by": ["role", "active"])",
         R"([{"role":"admin","active":true,"max":1},{"role":"member","active":true,"max":2}])"},
        {R"("function": "count", "where": {"name": "Nobody"})", R"([{"count":0}])"},
    };
    for (const auto& c : cases) {
        const auto answer = run(std::string(R"({"model": "users", "operation": "aggregate", )") + c.request + "}");
        EXPECT_EQ(core::to_json(answer), c.answer) << c.request;
    }

    // Refused requests answer false with their reason.
    const Case refused[] = {
        {R"("function": "median", "field": "team_id")", R"(["function: one of count, sum, avg, min, max"])"},
        {R"("function": "sum")", R"(["field: sum needs a field"])"},
        {R"("function": "avg", "field": "name")", R"(["field: avg needs a number field, name is not one"])"},
        {R"("function": "count", "group_by": "nope")", R"(["group_by: unknown field 'nope' in users"])"},
        {R"("function": "count", "group_by": "role; DROP TABLE users")",
         R"(["group_by: unknown field 'role; DROP TABLE users' in users"])"},
    };
    // Each refused request answers false and stores exactly one message naming the key at fault.
    for (const auto& c : refused) {
        const auto answer = run(std::string(R"({"model": "users", "operation": "aggregate", )") + c.request + "}");
        EXPECT_TRUE(core::equals(answer, Value(false))) << c.request;
        EXPECT_EQ(core::to_json(errors()), c.answer) << c.request;
    }

    // In the dialog convention, in the browser mode, it fills the read buffer as a read does.
    session_.set("vMode", "vPalvar");
    // Grouping by team_id gives team 1 with Ada and Bo, and team 2 with Cy.
    const auto rows = run(R"({"model": "users", "action": "aggregate", "function": "count", "group_by": "team_id"})");
    EXPECT_EQ(
        core::to_json(session_.get("_vtable_buffer")),
        R"([{"event":"vTable","title":"users","columns":["team_id","count"],"rows":[{"team_id":1,"count":2},{"team_id":2,"count":1}]}])");
    // same() checks the buffered event's rows against the rows the step answered.
    EXPECT_TRUE(session_.get("_vtable_buffer").as_list()[0].get("rows").same(rows));
}

TEST_F(DataStepsTest, RequestsFilledInOnceByTheRunAreStoredAsTheyCome) {
    // The engine fills a step's templates in once (page_templates) before the step runs; the data
    // step takes the request as it comes.
    auto results = std::make_shared<vwizard::step_results::StepResults>();
    // render_templates reads vHat in the context as the run's step results.
    const auto context = Value::dict({{"vHat", Value(results)}});
    auto filled = [&](const std::string& json) {
        // The request is rendered once and written back to JSON for run, and the step receives the
        // same context.
        return run(core::to_json(render_templates(core::from_json(json), context, logger_)), context);
    };
    const auto team = filled(R"({"vData": {"model": "teams", "operation": "create", "data": {"name": "Eng"}}})");
    // The team is stored as create_team, and it is also the first result, so vHat[0].id below
    // reads the same id, 1.
    results->add("create_team", team);
    filled(R"({"model": "users", "operation": "create", "data": {"name": "Ada", "email": "a@x.org"}})");
    // The where id renders to the string "1", which is coerced to 1, and the description renders
    // to "Team Eng of 1".
    EXPECT_TRUE(core::equals(filled(R"({"vData": {"model": "teams", "operation": "update",
                                                  "where": {"id": "{{ vHat.create_team.id }}"}, "data": {"lead_id": 42,
                                                  "description": "Team {{ vHat['create_team'].name }} of {{ vHat[0].id }}"}}})"),
                             Value(true)));
    // Only Ada has no team, so the update sets her team_id to the rendered id, 1.
    EXPECT_TRUE(core::equals(filled(R"({"vData": {"model": "users", "operation": "update", "where": {"team_id": null},
                                                  "data": {"team_id": "{{ vHat.create_team.id }}"}}})"),
                             Value(true)));
    EXPECT_EQ(core::to_json(run(R"({"model": "teams", "operation": "read"})")),
              R"([{"id":1,"name":"Eng","description":"Team Eng of 1","lead_id":42}])");
    EXPECT_EQ(core::to_json(run(R"({"model": "users", "operation": "read", "fields": ["team_id"]})")),
              R"([{"team_id":1}])");

    // Text that reaches a data step (a dialog's answers, a value a template inserted) is data: a
    // template in it is stored as written, never read against the run's results.
    results->add("Pin", "4711");
    // This request is passed to run without rendering, so its templates stay as written even
    // though Pin is now among the results.
    EXPECT_TRUE(
        run(R"({"model": "teams", "operation": "create", "data": {"name": "{{ vHat.Pin }} vHat[Pin]"}})", context)
            .is_dict());
    EXPECT_EQ(core::to_json(
                  run(R"({"model": "teams", "operation": "read", "where": {"id": 2}, "fields": ["name"]})", context)),
              R"([{"name":"{{ vHat.Pin }} vHat[Pin]"}])");
}

TEST_F(DataStepsTest, TransactionCommittedReachesTheFile) {
    // _transaction turns on the transaction mode for steps whose model starts with "$".
    const auto context = Value::dict({{"_transaction", true}});
    run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "Eng"}}})", context);
    // The first "$" step opens the transaction, and the later "$" steps join it.
    EXPECT_TRUE(cache_->in_transaction());
    run(R"({"vData": {"model": "$users", "operation": "create", "data": {"name": "Ada", "email": "a@x.org"}}})",
        context);
    // Committing through the alias teams ends the transaction and writes the rows of both tables.
    cache_->commit_transaction("teams");
    EXPECT_FALSE(cache_->in_transaction());
    EXPECT_EQ(names_on_disk("teams"), std::vector<std::string>{"Eng"});
    EXPECT_EQ(names_on_disk("users"), std::vector<std::string>{"Ada"});
}

TEST_F(DataStepsTest, TransactionRolledBackLeavesTheFileAsItWas) {
    run(R"({"model": "teams", "operation": "create", "data": {"name": "Ops"}})");
    // The mode is set in the session rather than in the context, since run passes no context here.
    session_.set("_transaction", true);
    EXPECT_TRUE(run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "Eng"}}})").is_dict());
    EXPECT_TRUE(core::equals(run(R"({"vData": {"model": "$teams", "operation": "update", "where": {"name": "Ops"},
                                               "data": {"lead_id": 1}}})"),
                             Value(true)));
    // A failing step inside the transaction throws, so that the run fails; its messages are kept.
    EXPECT_THROW(run(R"({"vData": {"model": "$users", "operation": "create", "data": {"name": "NoMail"}}})"),
                 DataError);
    // The failing step stores its messages in the session just as it would outside a transaction.
    EXPECT_EQ(core::to_json(errors()), R"(["email: This field is required"])");
    // Rolling back discards Eng and the lead_id update, while Ops, written before the transaction,
    // stays.
    cache_->rollback_transaction("teams");
    EXPECT_EQ(names_on_disk("teams"), std::vector<std::string>{"Ops"});
    EXPECT_EQ(core::to_json(run(R"({"model": "teams", "operation": "read", "fields": ["lead_id"]})")),
              R"([{"lead_id":null}])");
    EXPECT_EQ(names_on_disk("users"), std::vector<std::string>{});
}

TEST_F(DataStepsTest, TransactionNeedsTheModeAndTheDollarAndAKnownAlias) {
    // Without the mode a "$" model writes at once; without "$" nothing joins a transaction.
    run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "A"}}})");
    EXPECT_FALSE(cache_->in_transaction());
    // Without "$", B is written at once even though the mode is on.
    run(R"({"vData": {"model": "teams", "operation": "create", "data": {"name": "B"}}})",
        Value::dict({{"_transaction", true}}));
    EXPECT_FALSE(cache_->in_transaction());
    // With both the mode and "$", C opens a transaction.
    run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "C"}}})",
        Value::dict({{"_transaction", true}}));
    cache_->commit_transaction("users");  // never joined: ignored
    EXPECT_TRUE(cache_->in_transaction());
    EXPECT_EQ(names_on_disk("teams"), (std::vector<std::string>{"A", "B"}));
    // The rollback discards C, so only A and B remain in the file.
    cache_->rollback_transaction("teams");
    cache_->rollback_transaction("teams");  // nothing open any more: ignored
    EXPECT_EQ(names_on_disk("teams"), (std::vector<std::string>{"A", "B"}));
}

TEST_F(DataStepsTest, ClearingTheCacheRollsBackAndClosesTheConnection) {
    run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "Eng"}}})",
        Value::dict({{"_transaction", true}}));
    EXPECT_EQ(cache_->open_connections(), 1u);
    // Clearing rolls back the open transaction and closes the single connection.
    cache_->clear();
    EXPECT_EQ(cache_->open_connections(), 0u);
    EXPECT_FALSE(cache_->in_transaction());
    // Eng, written only inside the rolled-back transaction, is not in the file.
    EXPECT_EQ(names_on_disk("teams"), std::vector<std::string>{});
    // The cache opens again on the next use, and the table is created again.
    EXPECT_TRUE(run(R"({"model": "teams", "operation": "create", "data": {"name": "Ops"}})").is_dict());
    EXPECT_EQ(names_on_disk("teams"), std::vector<std::string>{"Ops"});
}

TEST_F(DataStepsTest, DestroyingTheCacheRollsBackAnOpenTransaction) {
    run(R"({"vData": {"model": "$teams", "operation": "create", "data": {"name": "Eng"}}})",
        Value::dict({{"_transaction", true}}));
    // The steps are reset first because they are built over the cache, and destroying the cache
    // rolls back Eng.
    steps_.reset();
    cache_.reset();
    EXPECT_EQ(names_on_disk("teams"), std::vector<std::string>{});
}

TEST_F(DataStepsTest, BlockDataAnswersEachNamedQuery) {
    run(R"({"model": "users", "operation": "create", "data": {"name": "Ada", "email": "a@x.org", "role": "admin"}})");
    run(R"({"model": "users", "operation": "create", "data": {"name": "Bob", "email": "b@x.org"}})");
    // Each key of the _data dict names a query: a bare model name reads all rows, and a dict is a
    // read request, either bare or wrapped in vData.
    BlockDataLauncher launcher(*steps_, logger_);
    const auto answer = launcher._resolve_block_data(core::from_json(R"({"everyone": "users",
                            "admins": {"model": "users", "where": {"role": "admin"}, "fields": ["name"]},
                            "wrapped": {"vData": {"model": "users", "order": "-name", "limit": 1, "fields": ["name"]}},
                            "broken": {"model": "users", "where": {"nope": 1}},
                            "writes": {"model": "users", "operation": "delete", "where": {"id": 1}}})"),
                                                     Value::dict());
    // admins keeps only role admin with its name; wrapped sorts by name descending with limit 1,
    // so it gives Bob.
    EXPECT_EQ(core::to_json(answer.get("admins")), R"([{"name":"Ada"}])");
    EXPECT_EQ(core::to_json(answer.get("wrapped")), R"([{"name":"Bob"}])");
    EXPECT_EQ(answer.get("everyone").items().size(), 2u);
    // A failed query says so (it is no empty table): no rows, false, and its reason as its text.
    for (const char* name : {"broken", "writes"}) {
        // A failed query answers a falsy QueryFailure, whose text is the reason prefixed with the
        // query's name.
        const auto failure = answer.get(name).object_as<QueryFailure>();
        ASSERT_TRUE(failure) << name << ": " << core::repr(answer.get(name));
        EXPECT_FALSE(core::truthy(answer.get(name)));
    }
    EXPECT_EQ(core::str(answer.get("broken")), "Could not read 'broken': where: unknown field 'nope' in users");
    EXPECT_EQ(core::str(answer.get("writes")), "Could not read 'writes': only reads are allowed in _data");
    // The delete in "writes" was refused, so both users are still there.
    EXPECT_EQ(names_on_disk("users"), (std::vector<std::string>{"Ada", "Bob"}));
    // Block data failures are logged as errors and are not stored in the session.
    EXPECT_FALSE(session_.contains("_vdata_errors"));
    const auto errors = logger_.texts(core::LogLevel::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "[vData] _data query 'broken' failed: where: unknown field 'nope' in users");
    EXPECT_EQ(errors[1], "[vData] _data query 'writes' failed: only reads are allowed in _data");
    // A list instead of a dict of queries raises a type error instead of answering per query.
    EXPECT_THROW(launcher._resolve_block_data(Value::list(), Value()), core::TypeError);
}

TEST_F(DataStepsTest, BlockDataOnALockedDatabaseSaysSo) {
    run(R"({"model": "users", "operation": "create", "data": {"name": "Ada", "email": "a@x.org"}})");
    // Another program holds the database's write lock; a cache that waits only briefly gives up.
    SQLite::Database other((app_ / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
    // The second connection holds an exclusive lock until the rollback below.
    other.exec("BEGIN EXCLUSIVE");
    // With a busy timeout of 20 ms, the cache waits only briefly on the lock before giving up.
    SqliteSchemaCache impatient(session_, logger_, CacheOptions{.app_dir = app_, .busy_timeout_ms = 20});
    DataSteps steps(impatient, logger_);
    BlockDataLauncher launcher(steps, logger_);
    const auto answer = launcher._resolve_block_data(core::from_json(R"({"users": "users"})"), Value::dict());
    // The lock is released only after the query has run, so the answer reflects the locked
    // database.
    other.exec("ROLLBACK");
    ASSERT_TRUE(answer.get("users").object_as<QueryFailure>()) << core::repr(answer.get("users"));
    // The lock shows up as a QueryFailure whose text carries the database's "database is locked"
    // message.
    EXPECT_EQ(core::str(answer.get("users")), "Could not read 'users': database is locked");
}

}  // namespace
}  // namespace halcor::data
