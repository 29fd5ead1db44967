#include "workflow/workflow_samples.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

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
        db.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, "
                "role TEXT, team_id INTEGER, active INTEGER, joined TEXT)");
        db.exec("INSERT INTO users (name, email, team_id) VALUES ('Ada', 'a@x.org', NULL), ('Bo', 'b@x.org', 7)");
    }
    EXPECT_EQ(run("3"), "Transaction completed successfully\nTeam ID: 1\n");
    EXPECT_EQ(query("SELECT id, name, description, lead_id FROM teams"), "1|Engineering|Development team|42\n");
    EXPECT_EQ(query("SELECT name, team_id FROM users ORDER BY id"), "Ada|1\nBo|7\n");
    bool committed = false;
    for (const auto& line : logger_.texts(core::LogLevel::Info)) committed = committed || line == "[OK] Transaction committed for $teams";
    EXPECT_TRUE(committed);
}

TEST_F(SamplesTest, TheTransactionalSampleRollsBackWhenAStepFails) {
    // A lead id outside the allowed values makes the second step fail.
    std::ofstream(app_ / "schemas" / "teams.yaml", std::ios::trunc)
        << "teams:\n  id: {type: int, primary_key: true}\n  name: {type: str, required: true}\n"
           "  description: {type: str}\n  lead_id: {type: int, enum: [1, 2]}\n";
    EXPECT_EQ(run("transactional_wizard"), "Transaction rolled back due to error: lead_id: Must be one of: 1, 2\n");
    EXPECT_EQ(query("SELECT count(*) FROM teams"), "0\n");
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
