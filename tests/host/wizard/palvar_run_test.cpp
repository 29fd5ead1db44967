// End to end: runs the built palvar program on the demo app with scripted answers and checks
// what the terminal shows.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/yaml.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs `palvar <arguments>` with `answers` on its standard input (a file, so not a terminal).
RunResult palvar(const std::string& arguments, const std::string& answers = "") {
    const auto dir = std::filesystem::temp_directory_path();
    const auto stamp = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    const auto in = dir / ("palvar-in-" + stamp);
    const auto out = dir / ("palvar-out-" + stamp);
    std::ofstream(in) << answers;
    const std::string command = std::string("'") + PALVAR_BINARY + "' " + arguments + " < '" + in.string() + "' > '" +
                                out.string() + "' 2>&1";
    RunResult run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    run.output = text.str();
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return run;
}

// Runs `palvar run <demo>` with `answers` on its standard input.
RunResult palvar_run(const std::string& answers, const std::string& extra = "") {
    return palvar(std::string("run '") + PALVAR_DEMO_DIR + "' " + extra, answers);
}

bool has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

TEST(PalvarRun, WalksTheMenuAndEndsWithBack) {
    const RunResult run = palvar_run("showcase\nquick tip\n0\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Palvar demo\n===========\n")) << run.output;
    EXPECT_TRUE(has(run.output, "  1. Showcase of display shorthands\n")) << run.output;
    EXPECT_TRUE(has(run.output, " (0 back, q quit): showcase\n")) << run.output;
    EXPECT_TRUE(has(run.output, "\nDisplay shorthands\n------------------\n")) << run.output;
    EXPECT_TRUE(has(run.output, "  - vUL and vOL show lists\n")) << run.output;
    EXPECT_TRUE(has(run.output, "vTable | this table\n")) << run.output;
    // The bounce-back block shows its tip and returns to the menu.
    const auto tip = run.output.find("returns to where you came from");
    ASSERT_NE(tip, std::string::npos) << run.output;
    EXPECT_TRUE(has(run.output.substr(tip), "  1. Showcase of display shorthands\n")) << run.output;
    EXPECT_TRUE(run.output.ends_with(" (0 back, q quit): 0\nGoodbye.\n")) << run.output;
}

TEST(PalvarRun, ADialogFeedsTemplatesAndConditions) {
    const RunResult run = palvar_run("survey\nAnn\n3\n\nAnnie\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Your name: Ann\n")) << run.output;
    EXPECT_TRUE(has(run.output, "Nice to meet you, Ann!\n")) << run.output;
    EXPECT_TRUE(has(run.output, "Blue it is: calm and clear.\n")) << run.output;
    EXPECT_FALSE(has(run.output, "is a fine choice too")) << run.output;
    EXPECT_TRUE(has(run.output, "Goodbye for now, Annie.\n")) << run.output;

    const RunResult green = palvar_run("$Survey\nBen\ngreen\n4\nB\nq\n");
    EXPECT_TRUE(has(green.output, "green is a fine choice too.\n")) << green.output;
    EXPECT_FALSE(has(green.output, "Blue it is")) << green.output;
}

TEST(PalvarRun, GuardsPagesByRoleAndKeepsGuestPagesForGuests) {
    // The demo documents its accounts in its settings; read the admin's from there.
    const core::Value app = core::load_yaml_file(std::string(PALVAR_DEMO_DIR) + "/app.yaml");
    const std::string hint = core::str(app.get("settings").get("demo_accounts"));
    const auto slash = hint.find(" / ");
    ASSERT_NE(slash, std::string::npos);
    const std::string user = hint.substr(0, slash);
    const std::string password = hint.substr(slash + 3, hint.find(' ', slash + 3) - slash - 3);

    const RunResult run = palvar_run("staff room\nguest corner\nsign in\n" + user + "\n" + password +
                                "\nStaff room (admins only)\n$Guest_Corner\nsign out\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    const auto login = run.output.find("Welcome, " + user + ".");
    ASSERT_NE(login, std::string::npos) << run.output;
    const std::string before = run.output.substr(0, login);
    const std::string after = run.output.substr(login);
    // Before signing in: the staff room is denied, the guest corner is open.
    EXPECT_TRUE(has(before, "[ACCESS DENIED] Block/Workflow")) << before;
    EXPECT_TRUE(has(before, "Reason: Authentication required")) << before;
    EXPECT_FALSE(has(before, "Only users with the role admin see this page.")) << before;
    EXPECT_TRUE(has(before, "This page is for visitors who have not signed in.")) << before;
    // After: the other way round.
    EXPECT_TRUE(has(after, "Only users with the role admin see this page.")) << after;
    EXPECT_TRUE(has(after, "This page is for guests only. Redirecting...")) << after;
    EXPECT_TRUE(has(after, "You are logged out.")) << after;
    // The password was never echoed.
    EXPECT_FALSE(has(run.output, password)) << run.output;
    EXPECT_TRUE(has(run.output, "Password: ********\n")) << run.output;
}

TEST(PalvarRun, TheEndOfInputEndsTheRunCleanly) {
    const RunResult run = palvar_run("nested tour\n1\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "[Main Menu > Nested Tour > Tour Menu]")) << run.output;
    EXPECT_TRUE(has(run.output, "First stop: nested workflows keep their own results.")) << run.output;
    EXPECT_TRUE(run.output.ends_with("Goodbye.\n")) << run.output;
}

TEST(PalvarRun, RefusesAPageFileOutsideTheApp) {
    const RunResult run = palvar_run("", "--file ../../etc/passwd");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run.output, "palvar run: Path refused")) << run.output;
}

TEST(PalvarSamples, RunsEachSampleOnACopyOfTheDemoAndRefusesAnUnknownName) {
    // A copy, so that the samples' database stays out of the demo folder.
    const auto app = std::filesystem::temp_directory_path() / ("palvar-samples-" + std::to_string(::getpid()));
    std::filesystem::create_directories(app);
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/app.yaml", app / "app.yaml");
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/schemas", app / "schemas", std::filesystem::copy_options::recursive);

    const RunResult all = palvar("samples --app '" + app.string() + "'");
    EXPECT_EQ(all.status, 0) << all.output;
    for (const char* line : {"=== Example 1: Basic wizard execution in Shell mode.\n", "Username: ada_l\n",
                             "Returned to previous menu\n", "Team ID: 1\n", "Workflow completed (0 steps executed)\n",
                             "User ID (attribute): 1\n", "Workflow completed successfully\n",
                             "Executed 2 steps (step3 and step4 only)\n",
                             "Workflow completed with custom dispatch: 2 steps\n"}) {
        EXPECT_TRUE(has(all.output, line)) << line << "\n" << all.output;
    }
    const RunResult one = palvar("samples 7 --app '" + app.string() + "'");
    EXPECT_EQ(one.output, "=== Example 7: Start wizard execution from a specific step.\nStep 3\nStep 4\n"
                          "Executed 2 steps (step3 and step4 only)\n\n");
    const RunResult unknown = palvar("samples nine --app '" + app.string() + "'");
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_TRUE(has(unknown.output, "palvar samples: no sample named 'nine'")) << unknown.output;
    std::filesystem::remove_all(app);
}

}  // namespace
