// The demo's data pages, walked in the terminal with scripted answers on a copy of the demo app.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace halcor {
namespace {

namespace fs = std::filesystem;

// Reads a query result straight from the database file, opened read-only; the columns of a row are
// joined with | and each row ends with a newline, so a count query on an empty table gives 0
// followed by a newline.
std::string rows(const fs::path& db_file, const std::string& sql) {
    SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement stmt(db, sql);
    std::string out;
    while (stmt.executeStep()) {
        for (int i = 0; i < stmt.getColumnCount(); ++i) out += (i ? "|" : "") + stmt.getColumn(i).getString();
        out += "\n";
    }
    return out;
}

TEST(DemoDataPages, SignUpListAndARolledBackTransaction) {
    // mkdtemp fills in the trailing XXXXXX of the buffer in place, so pattern must be a writable
    // array; the demo's files are copied into the new folder, so the database written under data/
    // belongs to this copy.
    char pattern[] = "/tmp/palvar-demo-XXXXXX";
    const fs::path app = mkdtemp(pattern);
    const fs::path demo = PALVAR_DEMO_DIR;
    for (const char* part : {"app.yaml", "UI", "schemas"})
        fs::copy(demo / part, app / part, fs::copy_options::recursive);

    // The walker reads these answers line by line in prompt order; the first sign-up answers admin
    // to the role prompt, yet the stored row checked below has role member.
    std::istringstream input(
        "Sign Up\nGrace\ngrace@example.org\nadmin\n\n"  // a new user: a member, as no sign-up makes an admin
        "Sign Up\nEve\ngrace@example.org\n\n"           // the same email: refused
        "Team Setup\n"                                  // three steps, the third fails
        "User List\n"
        "0\n");
    std::ostringstream output;
    core::RecordingLogger logger;
    {
        HalcorOptions options;
        options.app_dir = app;
        options.logger = &logger;
        options.input = &input;
        options.output = &output;
        Halcor instance(std::move(options));
        // The list of users needs a sign-in.
        ASSERT_TRUE(instance.auth()->login("ada", "lovelace-demo"));
        BlockWalker walker(instance);
        // Walks the Data_Room entry of the main UI file, taking each answer from input and writing
        // the pages to output.
        walker.run_file("@.UI.ui.main", "Data_Room");
    }
    const auto shown = output.str();
    EXPECT_NE(shown.find("Success: Form submitted successfully!"), std::string::npos) << shown;
    // The second sign-up reuses the first email, so the unique check refuses it with this line.
    EXPECT_NE(shown.find("  email: Must be unique; this value is already in use"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The teams after the rolled-back transaction:\n(no rows)"), std::string::npos) << shown;
    // Grace has no team: her team_id cell is empty.
    EXPECT_NE(shown.find("1  | Grace | grace@example.org | member |\n"), std::string::npos) << shown;

    const auto db = app / "data" / "app.db";
    // Exactly one user row exists: the refused sign-up stored nothing, and the role is member.
    EXPECT_EQ(rows(db, "SELECT name, email, role FROM users"), "Grace|grace@example.org|member\n");
    EXPECT_EQ(rows(db, "SELECT count(*) FROM teams"), "0\n");
    // The rollback is shown only by this exact error line; any matching logged error sets the
    // flag, and other errors are ignored.
    bool rolled_back = false;
    for (const auto& line : logger.texts(core::LogLevel::Error)) {
        rolled_back = rolled_back || line ==
                                         "[ERROR] Error in vWizard, rolling back transaction for $teams: "
                                         "email: This field is required";
    }
    EXPECT_TRUE(rolled_back);
    fs::remove_all(app);
}

// The same pages in the bridge mode, as a browser connection runs them: each block's chunk
// sequence drained to its end, the display events collected from the instance's buffer.
TEST(DemoDataPages, TheDataPagesInTheBridgeMode) {
    // Same fresh copy of the demo app as above, now run without scripted terminal input.
    char pattern[] = "/tmp/palvar-demo-XXXXXX";
    const fs::path app = mkdtemp(pattern);
    const fs::path demo = PALVAR_DEMO_DIR;
    for (const char* part : {"app.yaml", "UI", "schemas"})
        fs::copy(demo / part, app / part, fs::copy_options::recursive);
    const SharedApp shared(app);
    core::RecordingLogger logger;
    std::vector<core::Value> events;
    {
        // The connection lives only in this block, so it ends before the table count is read from
        // the file.
        BridgeInstance connection(shared, &logger);
        Halcor& h = *connection.halcor;
        const core::Value page = shared.loader->handle("@.UI.ui.main");
        // Drains the chunk sequence that execute_loop returns to its end, then appends the display
        // events the instance buffered during that run, in their order.
        auto run = [&](const core::Value& block) {
            auto sequence = connection.walker->execute_loop(block).object_as<vwizard::ChunkSequence>();
            ASSERT_TRUE(sequence);
            while (sequence->next()) {
            }
            const core::Value buffered = h.display()->collect_buffered_events();
            for (const auto& event : buffered.as_list()) events.push_back(event);
        };
        // A create on users is run as an inline block, before any sign-in; the user table below
        // shows the stored row with role member and team_id null.
        run(core::Value::dict(
            {{"Add",
              core::Value::dict(
                  {{"vData", core::Value::dict({{"model", "users"},
                                                {"operation", "create"},
                                                {"data", core::Value::dict({{"name", "Grace"},
                                                                            {"email", "grace@example.org"}})}})}})}}));
        // The team setup block, whose transaction is rolled back, so its table of teams comes out
        // empty.
        run(page.get("Team_Setup"));
        // The list of users needs a sign-in.
        ASSERT_TRUE(h.auth()->login("ada", "lovelace-demo"));
        run(page.get("User_List"));
    }
    std::vector<std::string> tables;
    // Keeps only vTable events, each reduced to its rows as JSON text, in the order they were
    // shown.
    for (const auto& event : events) {
        if (core::equals(event.get("display_event"), core::Value("vTable"))) {
            tables.push_back(core::to_json(event.get("data").get("rows")));
        }
    }
    // Three tables are expected in order: the empty teams, the single user, and a final empty one.
    EXPECT_EQ(tables,
              (std::vector<std::string>{
                  "[]",  // the teams after the rolled-back transaction
                  R"([{"id":1,"name":"Grace","email":"grace@example.org","role":"member","team_id":null}])", "[]"}));
    const auto db = app / "data" / "app.db";
    // No team row survived the rolled-back transaction.
    EXPECT_EQ(rows(db, "SELECT count(*) FROM teams"), "0\n");
    bool rolled_back = false;
    for (const auto& line : logger.texts(core::LogLevel::Error)) {
        rolled_back = rolled_back || line ==
                                         "[ERROR] Error in vWizard, rolling back transaction for $teams: "
                                         "email: This field is required";
    }
    EXPECT_TRUE(rolled_back);
    fs::remove_all(app);
}

}  // namespace
}  // namespace halcor
