// End to end: runs the built palvar program on copies of the demo app with scripted answers and
// checks what the terminal shows.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/yaml.hpp"
#include "support/app_copy.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs `palvar <arguments>` with `answers` on its standard input (a file, so not a terminal), in
// the folder `folder` when one is given.
RunResult palvar(const std::string& arguments, const std::string& answers = "", const std::string& folder = "") {
    const auto dir = std::filesystem::temp_directory_path();
    const auto stamp = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    const auto in = dir / ("palvar-in-" + stamp);
    const auto out = dir / ("palvar-out-" + stamp);
    std::ofstream(in) << answers;
    const std::string command = (folder.empty() ? std::string() : "cd '" + folder + "' && ") + "'" + PALVAR_BINARY +
                                "' " + arguments + " < '" + in.string() + "' > '" + out.string() + "' 2>&1";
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

// Runs `palvar run` on a fresh copy of the demo with `answers` on its standard input.
RunResult palvar_run(const std::string& answers, const std::string& extra = "") {
    const palvar::testing::AppCopy demo(PALVAR_DEMO_DIR);
    return palvar("run '" + demo.path() + "' " + extra, answers);
}

bool has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

// A throw-away app folder.
class AppFolder {
  public:
    AppFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "palvar-e2e-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~AppFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void write(const std::string& relative, const std::string& content) const {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::trunc) << content;
    }
    std::string path() const { return root_.string(); }

  private:
    std::filesystem::path root_;
};

// A log level the program does not know is refused before anything runs, with the words it
// does know; it used to be taken silently as "error".
TEST(PalvarRun, RefusesAnUnknownLogLevel) {
    for (const std::string command : {"run", "samples", "serve"}) {
        SCOPED_TRACE(command);
        const RunResult run = palvar(command + " --log-level verbose");
        EXPECT_NE(run.status, 0);
        EXPECT_TRUE(has(run.output, "unknown log level 'verbose' (use debug, info, warning or error)")) << run.output;
    }
    const RunResult known = palvar_run("0\n", "--log-level warning");
    EXPECT_EQ(known.status, 0) << known.output;
}

TEST(PalvarRun, WalksTheMenuAndEndsWithBack) {
    const RunResult run = palvar_run("showcase\nquick tip\n0\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Palvar demo\n===========\n")) << run.output;
    EXPECT_TRUE(has(run.output, "  1. Showcase of display shorthands\n")) << run.output;
    EXPECT_TRUE(has(run.output, " (0 back, q quit): showcase\n")) << run.output;
    EXPECT_TRUE(has(run.output, "\nDisplay shorthands\n------------------\n")) << run.output;
    EXPECT_TRUE(has(run.output, "  - vUL and vOL show lists\n")) << run.output;
    EXPECT_TRUE(has(run.output, "vTable | this table\n")) << run.output;
    // The bounce-back block shows its tip and returns to the menu, whose options are still on
    // the screen: its title and a prompt that offers to list them again.
    const auto tip = run.output.find("returns to where you came from");
    ASSERT_NE(tip, std::string::npos) << run.output;
    EXPECT_FALSE(has(run.output.substr(tip), "  1. Showcase of display shorthands\n")) << run.output;
    EXPECT_TRUE(has(run.output.substr(tip), "\nMain Menu\nChoose 1-")) << run.output;
    EXPECT_TRUE(run.output.ends_with(" (? lists the options, 0 back, q quit): 0\nGoodbye.\n")) << run.output;
}

TEST(PalvarRun, ADialogFeedsTemplatesAndConditions) {
    const RunResult run = palvar_run("survey\nAnn\n3\n\nAnnie\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Your name: Ann\n")) << run.output;
    EXPECT_TRUE(has(run.output, "Nice to meet you, Ann!\n")) << run.output;
    EXPECT_TRUE(has(run.output, "Blue it is: calm and clear.\n")) << run.output;
    EXPECT_FALSE(has(run.output, "is a fine choice too")) << run.output;
    // The nickname is one question of its own (vInput); its answer feeds the farewell.
    EXPECT_TRUE(has(run.output, "A nickname for the road? Annie\n")) << run.output;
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
    EXPECT_TRUE(has(before,
                    "[ACCESS DENIED] Staff Room\n    Reason: Authentication required\n    Tip: Check your "
                    "role/permissions or log in\n"))
        << before;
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

// A denied page is named as the browser names it, and only a visitor who has not signed in is told
// to log in (the guide's access example: bob is a member, the office is for admins).
TEST(PalvarRun, ADenialNamesThePageAndTellsOnlyAGuestToLogIn) {
    const palvar::testing::AppCopy examples(PALVAR_DOCS_EXAMPLES_DIR);
    const RunResult run =
        palvar("run '" + examples.path() + "' --file access --block Club", "2\n\n4\nbob\nbuilder-demo\n2\n\n1\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    const auto login = run.output.find("Welcome, bob.");
    ASSERT_NE(login, std::string::npos) << run.output;
    const std::string guest = run.output.substr(0, login);
    const std::string member = run.output.substr(login);
    const std::string tip = "Tip: Check your role/permissions or log in";
    EXPECT_TRUE(has(guest, "  Error: [ACCESS DENIED] Office\n    Reason: Authentication required\n    " + tip + "\n"))
        << guest;
    EXPECT_TRUE(has(member, "  Error: [ACCESS DENIED] Office\n    Reason: Role required: admin\n\n")) << member;
    // A denied step is named by its key.
    EXPECT_TRUE(has(member, "  Error: [ACCESS DENIED] Reports\n    Reason: Permission required: reports.read\n\n"))
        << member;
    EXPECT_FALSE(has(member, tip)) << member;
    EXPECT_FALSE(has(run.output, "Block/Workflow")) << run.output;
}

TEST(PalvarRun, TheEndOfInputEndsTheRunCleanly) {
    const RunResult run = palvar_run("nested tour\n1\n1\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "[Nested Tour > Tour Menu > Inside > Stops]")) << run.output;
    EXPECT_TRUE(has(run.output, "First stop: nested workflows keep their own results.")) << run.output;
    EXPECT_TRUE(run.output.ends_with("Goodbye.\n")) << run.output;
}

// The page that fails on purpose says why under the step that failed and that the transaction
// was rolled back (it used to show only "Dispatch error for: add_member").
TEST(PalvarRun, TheDemosTransactionThatFailsOnPurposeSaysWhy) {
    const RunResult run = palvar_run("data room\nteam setup\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output,
                    "  ============== Dispatch error for: add_member ==============\n"
                    "  Error: email: This field is required\n"
                    "  The transaction was rolled back: none of its changes were kept.\n"))
        << run.output;
    EXPECT_TRUE(has(run.output, "The teams after the rolled-back transaction:\n(no rows)\n")) << run.output;
    EXPECT_FALSE(has(run.output, " 0# ")) << run.output;
}

// An empty cell of a table (a user without a team) shows as empty, not as "None". The list of
// users needs a sign-in.
TEST(PalvarRun, TheDemosTablesShowEmptyCellsAsEmpty) {
    const palvar::testing::AppCopy app(PALVAR_DEMO_DIR);
    const RunResult run =
        palvar("run '" + app.path() + "'",
               "sign in\nada\nlovelace-demo\ndata room\nsign up\nAda\nada@example.org\n\nuser list\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "\nid | name | email           | role   | team_id\n")) << run.output;
    EXPECT_TRUE(has(run.output, "\n1  | Ada  | ada@example.org | member |\n")) << run.output;
    EXPECT_FALSE(has(run.output, "None")) << run.output;
}

// The nested tour's second stop shows the time the now() function gave, where it says it does.
TEST(PalvarRun, TheDemosSecondStopShowsTheTimeNowGave) {
    const RunResult run = palvar_run("nested tour\nstep inside\nsecond stop\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(std::regex_search(
        run.output,
        std::regex(
            "\nSecond stop, at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: the time the now\\(\\) function gave\\.\n")))
        << run.output;
}

// Without an app folder, palvar runs the demo app of its source tree, from any folder. (The one
// test on the demo folder itself: it leaves at the main menu, and the samples run on a copy, so
// neither reads nor writes the demo's data.)
TEST(PalvarRun, FindsTheDemoWhereverItIsStarted) {
    const std::string elsewhere = std::filesystem::temp_directory_path().string();
    const RunResult run = palvar("run", "0\n", elsewhere);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.starts_with("Palvar demo - ui.main / Root\n")) << run.output;
    const RunResult sample = palvar("samples 7", "", elsewhere);
    EXPECT_EQ(sample.status, 0) << sample.output;
    EXPECT_TRUE(has(sample.output, "Executed 2 steps (step3 and step4 only)\n")) << sample.output;
}

TEST(PalvarRun, RefusesAPageFileOutsideTheApp) {
    const RunResult run = palvar_run("", "--file ../../etc/passwd");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(has(run.output, "palvar run: Path refused")) << run.output;
}

TEST(PalvarRun, ABrokenLinkOrAMistakeInAStepIsReportedAndTheRunGoesOn) {
    AppFolder app;
    app.write("app.yaml", "name: Links\n");
    app.write("UI/ui.main.yaml",
              "Root:\n  ~Menu*: [Broken, Odd]\n  Broken: {vLink: Nowhere}\n"
              "  Odd: {vFoo: Hello}\n");
    const RunResult run = palvar("run '" + app.path() + "'", "1\n2\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Error: The link could not be followed: No block named 'Nowhere' in @.UI.ui.main\n"))
        << run.output;
    EXPECT_TRUE(has(run.output, "Dispatch error for: Odd")) << run.output;
    // The page shows the failure; the log warns about the step word when the file is loaded and
    // does not repeat the failure, and shows no stack trace.
    EXPECT_TRUE(
        has(run.output, "[warning] [Page check] UI/ui.main.yaml, block Root, step Odd: unknown step word 'vFoo'"))
        << run.output;
    EXPECT_FALSE(has(run.output, "Error for key 'Odd'")) << run.output;
    EXPECT_FALSE(has(run.output, " 0# ")) << run.output;
    EXPECT_TRUE(run.output.ends_with("Goodbye.\n")) << run.output;
}

TEST(PalvarRun, ADialogsAnswersAreReadByALaterChoiceUnderTheStepsOwnName) {
    // The page of the browser's test of the same (tests/e2e/menu_pause.test.mjs): the answers are
    // kept under "Quick_Order" in both.
    AppFolder app;
    app.write("app.yaml", "name: Cafe\n");
    app.write("UI/ui.main.yaml", R"Y(Root:
  ~Cafe_Menu*:
    - Quick_Order: Order next to the menu
    - Last_Order: The last order
  Quick_Order:
    vDialog:
      fields: [name, drink]
  Confirm:
    vText: "Never shown: the dialog's answers take the run back to the menu."
  Last_Order:
    vText: "{{ vHat.Quick_Order.name }} ordered {{ vHat['Quick_Order'].drink }}."
  ^Tea_Note:
    if: "vHat['Quick_Order']['drink'] == 'tea'"
    vText: Tea it is.
)Y");
    const RunResult run = palvar("run '" + app.path() + "'", "1\nAda\ntea\n2\n1\nBob\ntea\n2\nq\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(has(run.output, "Ada ordered tea.\nTea it is.\n")) << run.output;
    EXPECT_TRUE(has(run.output, "Bob ordered tea.\nTea it is.\n")) << run.output;
    EXPECT_FALSE(has(run.output, "Never shown")) << run.output;
}

TEST(PalvarRun, AnAppFolderWithoutAppYamlOrWithBadUsersIsRefused) {
    AppFolder app;
    app.write("UI/ui.main.yaml", "Root:\n  Hello: {vText: hi}\n");
    const RunResult missing = palvar("run '" + app.path() + "'");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_TRUE(has(missing.output, "palvar run: " + app.path() + "/app.yaml not found: an app folder holds app.yaml"))
        << missing.output;
    app.write("app.yaml", "name: x\nusers: [ada]\n");
    const RunResult users = palvar("run '" + app.path() + "'");
    EXPECT_EQ(users.status, 1) << users.output;
    EXPECT_TRUE(has(users.output, "palvar run: " + app.path() + "/app.yaml, line 2: \"users\" must be a mapping"))
        << users.output;
    app.write("app.yaml", "name: x\n");
    app.write("UI/ui.main.yaml", "Root:\n  Hello: {vText: one}\nRoot:\n  Hello: {vText: two}\n");
    const RunResult twice = palvar("run '" + app.path() + "'");
    EXPECT_EQ(twice.status, 1) << twice.output;
    EXPECT_TRUE(has(twice.output, "ui.main.yaml: YAML mapping key 'Root' at line 3 appears twice in the same mapping"))
        << twice.output;
}

// Reads from `fd` until `text` has appeared in what was read (true) or `limit` has passed.
bool read_until(int fd, std::string& seen, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!has(seen, text)) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return has(seen, text);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool echo_on(int fd) {
    termios mode{};
    ::tcgetattr(fd, &mode);
    return (mode.c_lflag & ECHO) != 0;
}

TEST(PalvarRun, StoppedAtAPasswordPromptTheTerminalGetsItsEchoBack) {
    AppFolder app;
    app.write("app.yaml", "name: Login\n");
    app.write("UI/ui.main.yaml", "Root:\n  Sign_In: {vLogin: {title: Sign in}}\n");
    for (int sig : {SIGTERM, SIGINT}) {
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setsid();
            ::ioctl(slave, TIOCSCTTY, 0);
            ::dup2(slave, 0);
            ::dup2(slave, 1);
            ::dup2(slave, 2);
            ::close(master);
            ::execl(PALVAR_BINARY, "palvar", "run", app.path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        ASSERT_TRUE(read_until(master, seen, "Username: ", std::chrono::seconds(20))) << seen;
        ASSERT_EQ(::write(master, "ada\n", 4), 4);
        ASSERT_TRUE(read_until(master, seen, "Password: ", std::chrono::seconds(20))) << seen;
        // The echo goes off for the password.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (echo_on(slave) && std::chrono::steady_clock::now() < end) ::usleep(10'000);
        EXPECT_FALSE(echo_on(slave));

        ::kill(child, sig);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The signal still ends the program, and the terminal has its echo back.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(echo_on(slave)) << "signal " << sig;
        ::close(master);
        ::close(slave);
    }
}

TEST(PalvarSamples, LeaveTheAppsOwnDatabaseAsItWas) {
    AppFolder app;
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/app.yaml", app.path() + "/app.yaml");
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/schemas", app.path() + "/schemas",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(app.path() + "/data");
    const std::string database = app.path() + "/data/app.db";
    {
        SQLite::Database db(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, "
            "role TEXT, team_id INTEGER)");
        db.exec("INSERT INTO users (name, email, role) VALUES ('Ada', 'ada@example.org', 'admin')");
    }
    auto dump = [&] {
        SQLite::Database db(database, SQLite::OPEN_READONLY);
        std::string rows;
        for (const char* table : {"users", "teams"}) {
            if (!db.tableExists(table)) continue;
            SQLite::Statement stmt(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
            while (stmt.executeStep()) {
                for (int i = 0; i < stmt.getColumnCount(); ++i) rows += stmt.getColumn(i).getString() + "|";
                rows += "\n";
            }
        }
        return rows;
    };
    const std::string before = dump();
    for (int round = 0; round < 2; ++round) {
        const RunResult run = palvar("samples transactional_wizard --app '" + app.path() + "'");
        EXPECT_EQ(run.status, 0) << run.output;
        // The sample sees the app's user (copied with the database) and makes its team.
        EXPECT_TRUE(has(run.output, "Team ID: 1\n")) << run.output;
    }
    EXPECT_EQ(dump(), before);
}

TEST(PalvarSamples, RunsEachSampleOnACopyOfTheDemoAndRefusesAnUnknownName) {
    // A copy, so that the samples' database stays out of the demo folder.
    const auto app = std::filesystem::temp_directory_path() / ("palvar-samples-" + std::to_string(::getpid()));
    std::filesystem::create_directories(app);
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/app.yaml", app / "app.yaml");
    std::filesystem::copy(std::string(PALVAR_DEMO_DIR) + "/schemas", app / "schemas",
                          std::filesystem::copy_options::recursive);

    const RunResult all = palvar("samples --app '" + app.string() + "'");
    EXPECT_EQ(all.status, 0) << all.output;
    for (const char* line :
         {"=== Example 1: Basic wizard execution in Shell mode.\n", "Username: ada_l\n", "Returned to previous menu\n",
          "Team ID: 1\n", "Workflow completed (0 steps executed)\n", "User ID (attribute): 1\n",
          "Workflow completed successfully\n", "Executed 2 steps (step3 and step4 only)\n",
          "Workflow completed with custom dispatch: 2 steps\n"}) {
        EXPECT_TRUE(has(all.output, line)) << line << "\n" << all.output;
    }
    const RunResult one = palvar("samples 7 --app '" + app.string() + "'");
    EXPECT_EQ(one.output,
              "=== Example 7: Start wizard execution from a specific step.\nStep 3\nStep 4\n"
              "Executed 2 steps (step3 and step4 only)\n\n");
    const RunResult unknown = palvar("samples nine --app '" + app.string() + "'");
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    EXPECT_TRUE(has(unknown.output, "palvar samples: no sample named 'nine'")) << unknown.output;
    std::filesystem::remove_all(app);
}

}  // namespace
