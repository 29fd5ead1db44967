#include "host/wizard/workflow_samples.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/walker.hpp"
#include "support/recording_doubles.hpp"

namespace vwizard::workflow_samples {
namespace {

namespace fs = std::filesystem;

// A copy of the demo app's settings and schemas in a temporary folder, with its own database.
class SamplesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/palvar-samples-XXXXXX";
        app_ = fs::path(mkdtemp(pattern));
        const fs::path demo = PALVAR_DEMO_DIR;
        fs::copy_file(demo / "app.yaml", app_ / "app.yaml");
        fs::copy(demo / "schemas", app_ / "schemas", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(app_); }

    // Runs the sample `name` and answers its own lines (the display goes elsewhere).
    std::string run(const std::string& name) {
        const Sample* sample = find_sample(name);
        EXPECT_NE(sample, nullptr) << name;
        std::ostringstream out;
        run_sample(*sample, app_.string(), out, display_, &logger_);
        return out.str();
    }

    // Runs `example` on a framework instance over the app folder itself, so that it works on the
    // app's own database (run_sample works on a copy), and answers its lines.
    std::string run_on_app(void (*example)(halcor::Framework*, std::ostream&)) {
        halcor::HalcorOptions options;
        options.app_dir = app_;
        options.logger = &logger_;
        options.output = &display_;
        std::istringstream no_answers;
        options.input = &no_answers;
        halcor::Halcor instance(std::move(options));
        halcor::BlockWalker walker(instance);
        std::ostringstream out;
        example(&instance, out);
        return out.str();
    }

    std::string query(const std::string& sql) const {
        SQLite::Database db((app_ / "data" / "app.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, sql);
        std::string rows;
        while (stmt.executeStep()) {
            for (int i = 0; i < stmt.getColumnCount(); ++i) rows += (i ? "|" : "") + stmt.getColumn(i).getString();
            rows += "\n";
        }
        return rows;
    }

    fs::path app_;
    std::ostringstream display_;
    core::RecordingLogger logger_;
};

TEST_F(SamplesTest, EachSamplePrintsWhatItLearns) {
    struct Case {
        const char* name;
        const char* lines;
    };
    const Case cases[] = {
        {"shell_mode_basic",
         "Workflow completed with 4 steps\nUsername: ada_l\nEmail: ada@example.org\nFirst result: None\n"},
        {"walker_mode_menu", "Returned to previous menu\n"},
        {"transactional_wizard", "Transaction completed successfully\nTeam ID: 1\n"},
        {"vrbac_protected_wizard", "Workflow completed (0 steps executed)\n"},
        {"vhat_interpolation", "User ID (numeric): 1\nUser ID (key): 1\nUser ID (attribute): 1\n"},
        {"error_handling_callbacks", "Workflow completed successfully\n"},
        {"start_from_key", "Executed 2 steps (step3 and step4 only)\n"},
        {"custom_dispatch",
         "Custom dispatch for key: step1\nExecuting custom action: special_operation\n"
         "Custom dispatch for key: step2\nWorkflow completed with custom dispatch: 2 steps\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.name), c.lines);
    }
    // What the engine showed on the way: the questions with their scripted answers, the denied
    // steps, the interpolated text and only the steps from the start key on.
    const auto shown = display_.str();
    EXPECT_NE(shown.find("Enter username: ada_l"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[ACCESS DENIED] manage_users"), std::string::npos) << shown;
    EXPECT_NE(shown.find("User 1 has email ada@example.org"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Step 1\nStep 2\nStep 3\nStep 4"), std::string::npos) << shown;
}

TEST_F(SamplesTest, TheTransactionalSampleCommitsItsThreeSteps) {
    {
        SQLite::Database db((fs::create_directories(app_ / "data"), (app_ / "data" / "app.db").string()),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, "
            "role TEXT, team_id INTEGER, active INTEGER, joined TEXT)");
        db.exec("INSERT INTO users (name, email, team_id) VALUES ('Ada', 'a@x.org', NULL), ('Bo', 'b@x.org', 7)");
    }
    EXPECT_EQ(run_on_app(example_transactional_wizard), "Transaction completed successfully\nTeam ID: 1\n");
    EXPECT_EQ(query("SELECT id, name, description, lead_id FROM teams"), "1|Engineering|Development team|42\n");
    EXPECT_EQ(query("SELECT name, team_id FROM users ORDER BY id"), "Ada|1\nBo|7\n");
    bool committed = false;
    for (const auto& line : logger_.texts(core::LogLevel::Info))
        committed = committed || line == "[OK] Transaction committed for $teams";
    EXPECT_TRUE(committed);

    // As `palvar samples` runs it, the sample works on a copy of that database: it sees the team
    // made above and makes a second one, and the app's own data stays as it was.
    EXPECT_EQ(run("3"), "Transaction completed successfully\nTeam ID: 2\n");
    EXPECT_EQ(query("SELECT id, name FROM teams"), "1|Engineering\n");
    EXPECT_EQ(query("SELECT name, team_id FROM users ORDER BY id"), "Ada|1\nBo|7\n");
}

TEST_F(SamplesTest, TheTransactionalSampleRollsBackWhenAStepFails) {
    // A lead id outside the allowed values makes the second step fail.
    std::ofstream(app_ / "schemas" / "teams.yaml", std::ios::trunc)
        << "teams:\n  id: {type: int, primary_key: true}\n  name: {type: str, required: true}\n"
           "  description: {type: str}\n  lead_id: {type: int, enum: [1, 2]}\n";
    EXPECT_EQ(run_on_app(example_transactional_wizard),
              "Transaction rolled back due to error: lead_id: Must be one of: 1, 2\n");
    EXPECT_EQ(query("SELECT count(*) FROM teams"), "0\n");
}

// The samples over a framework double, whose dispatch answers each step as a case says: how the
// printed lines follow the engine's answers, failures and signals.
class SamplesOverDoubleTest : public ::testing::Test {
  protected:
    using Example = void (*)(halcor::Framework*, std::ostream&);

    // Runs `example` and answers its lines; an error leaving it is kept in `error_kind_`.
    std::string run(Example example) {
        std::ostringstream out;
        error_kind_.clear();
        try {
            example(&framework_, out);
        } catch (const std::exception& error) {
            error_kind_ = core::error_kind(error);
        }
        return out.str();
    }
    halcor::Framework* framework() { return &framework_; }
    vwizard::RecordingDispatch& dispatch() { return framework_.recording_dispatch; }

    vwizard::FakeFramework framework_;
    std::string error_kind_;
};

TEST_F(SamplesOverDoubleTest, CallbackSamplePrintsWhatEachSignalOrFailureLeadsTo) {
    struct Case {
        const char* what;
        core::Value step2;  // step2's answer (none: step2 fails with "boom")
        const char* lines;
        const char* error_kind;  // the error leaving the example, or ""
    };
    const Case cases[] = {
        {"failure", core::Value(),
         "ERROR in step 'step2': boom\nRolling back changes...\nWorkflow stopped due to error\n", ""},
        {"back", core::Value("vBack"), "User requested to go back\nWorkflow went back\n", ""},
        {"exit", core::Value("exit"), "User requested to exit wizard\nWorkflow exited\n", ""},
        {"stop", core::Value("stop"), "Wizard stopped: stop\nWorkflow completed successfully\n", ""},
        {"error signal", core::Value("error"), "", "TypeError"},
        {"empty signal", core::Value(""), "", "TypeError"},
        {"plain answer", core::Value("fine"), "Workflow completed successfully\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dispatch().errors.clear();
        dispatch().results.clear();
        if (c.step2.is_none())
            dispatch().errors["step2"] = "boom";
        else
            dispatch().results["step2"] = c.step2;
        EXPECT_EQ(run(example_error_handling_callbacks), c.lines);
        EXPECT_EQ(error_kind_, c.error_kind);
    }
}

TEST_F(SamplesOverDoubleTest, CustomDispatchSampleRefusesAnAnswerThatIsNoTextAsAFailedStep) {
    struct Case {
        core::Value step2;
        const char* count;
    };
    const Case cases[] = {{core::Value(), "2"}, {core::Value("done"), "2"}, {core::Value(5), "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(core::repr(c.step2));
        dispatch().calls.clear();
        dispatch().results["step2"] = c.step2;
        EXPECT_EQ(run(example_custom_dispatch),
                  std::string("Custom dispatch for key: step1\nExecuting custom action: special_operation\n"
                              "Custom dispatch for key: step2\nWorkflow completed with custom dispatch: ") +
                      c.count + " steps\n");
        // Only step2 reaches the framework's dispatch.
        EXPECT_EQ(dispatch().keys(), std::vector<std::string>{"step2"});
    }
}

TEST_F(SamplesOverDoubleTest, AFailingResultsReadLeavesNoHalfLine) {
    // get_username fails, so it records no result: the count line is written, then the key read
    // fails and the example ends with its error.
    dispatch().errors["get_username"] = "no answer";
    EXPECT_EQ(run(example_shell_mode_basic), "Workflow completed with 3 steps\n");
    EXPECT_EQ(error_kind_, "KeyError");

    // Every step fails: nothing is recorded, so position 0 is out of range.
    dispatch().errors = {{"get_user_id", "x"}, {"get_user_details", "x"}, {"display_info", "x"}};
    EXPECT_EQ(run(example_vhat_interpolation), "");
    EXPECT_EQ(error_kind_, "IndexError");
}

TEST_F(SamplesOverDoubleTest, TransactionalSampleReportsACreatedTeamWithoutIdAsARollback) {
    dispatch().results["create_team"] = core::Value::dict({{"name", "Engineering"}});
    EXPECT_EQ(run(example_transactional_wizard),
              "Transaction completed successfully\nTransaction rolled back due to error: 'id'\n");
    dispatch().results["create_team"] = core::Value::dict({{"id", 7}});
    EXPECT_EQ(run(example_transactional_wizard), "Transaction completed successfully\nTeam ID: 7\n");
}

TEST_F(SamplesOverDoubleTest, AccessSampleCountsTheStepsTheUserMayRun) {
    struct Case {
        bool authenticated, role, permission;
        const char* lines;
    };
    const Case cases[] = {
        {false, true, true, "Workflow completed (0 steps executed)\n"},
        {true, false, false, "Workflow completed (1 steps executed)\n"},
        {true, true, false, "Workflow completed (2 steps executed)\n"},
        {true, true, true, "Workflow completed (3 steps executed)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        framework_.fake_auth.authenticated = c.authenticated;
        framework_.fake_auth.role_granted = c.role;
        framework_.fake_auth.permission_granted = c.permission;
        EXPECT_EQ(run(examplevRBAC_protected_wizard), c.lines);
    }
}

TEST_F(SamplesOverDoubleTest, StartKeySampleRunsOnlyTheLastTwoSteps) {
    EXPECT_EQ(run(example_start_from_key), "Executed 2 steps (step3 and step4 only)\n");
    EXPECT_EQ(dispatch().keys(), (std::vector<std::string>{"step3", "step4"}));
}

TEST_F(SamplesOverDoubleTest, TemplateSampleReadsTheFirstStepThreeWays) {
    dispatch().results["get_user_id"] = core::Value(42);
    EXPECT_EQ(run(example_vhat_interpolation), "User ID (numeric): 42\nUser ID (key): 42\nUser ID (attribute): 42\n");
    // The engine fills every template in once, before the dispatch: a whole reference keeps its
    // kind, and what the double did not answer reads None.
    ASSERT_EQ(dispatch().calls.size(), 3u);
    EXPECT_EQ(core::repr(dispatch().calls[1].value.get("args")), "[42]");
    EXPECT_EQ(core::str(dispatch().calls[2].value.get("content")), "User 42 has email None");
}

TEST(SampleTable, FindsSamplesByNameFunctionNameOrNumber) {
    ASSERT_EQ(samples().size(), 8u);
    EXPECT_EQ(find_sample("1"), &samples()[0]);
    EXPECT_EQ(find_sample("8"), &samples()[7]);
    EXPECT_EQ(find_sample("example_start_from_key"), &samples()[6]);
    EXPECT_EQ(find_sample("examplevRBAC_protected_wizard"), &samples()[3]);
    EXPECT_EQ(find_sample("9"), nullptr);
    EXPECT_EQ(find_sample("nope"), nullptr);
}

}  // namespace
}  // namespace vwizard::workflow_samples
