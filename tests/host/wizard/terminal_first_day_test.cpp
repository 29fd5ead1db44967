// What a new user meets on the first day in the terminal, run with the built palvar program: the
// page's own mistakes are warned about, failures are shown once, the log can go to a file, menus
// that are still on the screen are not listed again, the nested tour goes back where it says, and
// answers at a terminal have line editing and history.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/app_copy.hpp"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "palvar-first-day-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::trunc) << content;
    }
    const fs::path& path() const { return root_; }

  private:
    fs::path root_;
};

struct ProgramRun {
    int status = -1;
    std::string out;  // what the page shows
    std::string err;  // the log on standard error
};

// `palvar run APP <extra>` with `answers` on its standard input (a file, not a terminal).
ProgramRun palvar_run(const fs::path& app, const std::string& answers, const std::string& extra = "") {
    TempDir io;
    const fs::path in = io.path() / "in", out = io.path() / "out", err = io.path() / "err";
    std::ofstream(in) << answers;
    const std::string command = std::string("'") + PALVAR_BINARY + "' run '" + app.string() + "' " + extra + " < '" +
                                in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
    ProgramRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

TEST(TerminalFirstDay, UnknownKeysAndTemplatesThatReadNothingAreWarnedAbout) {
    TempDir app;
    app.write("app.yaml", "name: Keys\n");
    app.write("UI/ui.main.yaml",
              "Root:\n"
              "  Ask: {vInput: \"Your name?\"}\n"
              "  Hello:\n    vText: \"Hi {{ vHat.Ask }} ({{ vHat.Nope }})\"\n    colour: red\n"
              "  Order:\n    vDialog:\n      titel: Order\n      fields:\n        - {name: cups, requierd: true}\n");
    const ProgramRun run = palvar_run(app.path(), "Ada\n2\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // The step runs its words; the key beside them is left out, as in the browser.
    EXPECT_TRUE(has(run.out, "Hi Ada (None)\n")) << run.out;
    for (const char* warning :
         {"[warning] [Page check] UI/ui.main.yaml, block Root, step Hello: unknown key 'colour' (ignored; ",
          "[warning] [Page check] UI/ui.main.yaml, block Root, step Order: unknown key 'titel' in vDialog (ignored; "
          "did you mean 'title'?)",
          "[warning] [Page check] UI/ui.main.yaml, block Root, step Order: unknown key 'requierd' in field 'cups' of "
          "vDialog (ignored; did you mean 'required'?)",
          "[warning] Template reference reads nothing, shown as None: {{ vHat.Nope }}"}) {
        EXPECT_TRUE(has(run.err, warning)) << warning << "\nin:\n" << run.err;
    }
    // Warnings go to the log, never into the page.
    EXPECT_FALSE(has(run.out, "[warning]")) << run.out;
}

TEST(TerminalFirstDay, AFailureIsShownOnceAndTheLogFileKeepsIt) {
    const palvar::testing::AppCopy app(PALVAR_DEMO_DIR);
    TempDir logs;
    const fs::path log_file = logs.path() / "palvar.log";
    const std::string answers = "data room\n3\n0\nq\n";
    const ProgramRun run = palvar_run(app.path(), answers, "--log-file '" + log_file.string() + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    // The page says what failed, and the step that ran the failed nested workflow points to it.
    EXPECT_TRUE(has(run.out,
                    "  Error: email: This field is required\n"
                    "  The transaction was rolled back: none of its changes were kept.\n"
                    "  ================= Dispatch error for: Run =================\n"
                    "  Error: the failure of add_member above\n"))
        << run.out;
    EXPECT_EQ(run.err, "");
    const std::string logged = read_file(log_file);
    EXPECT_TRUE(has(logged, "[error] [ERROR] Error in vWizard, rolling back transaction for $teams: email: This field"))
        << logged;
    EXPECT_TRUE(has(logged, "[error] Error for key 'add_member': email: This field is required")) << logged;

    // Without a file, the default shows nothing of it twice; asked for, the terminal gets it all.
    EXPECT_EQ(palvar_run(app.path(), answers).err, "");
    const ProgramRun verbose = palvar_run(app.path(), answers, "--log-level info");
    EXPECT_TRUE(has(verbose.err, "Error for key 'add_member'")) << verbose.err;
}

TEST(TerminalFirstDay, TheNestedTourGoesBackToItsMenuAndZeroLeavesIt) {
    const palvar::testing::AppCopy app(PALVAR_DEMO_DIR);
    // In and out of the nested workflow (its 0), in again to the first stop, then the tour's 0.
    const ProgramRun run = palvar_run(app.path(), "7\n1\n0\n1\n1\n0\nq\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string tour_menu = "[Nested Tour > Tour Menu]\nTour Menu\n";
    // The nested workflow's 0 leaves it only: the tour's menu takes the next choice.
    EXPECT_TRUE(has(run.out,
                    "[Nested Tour > Tour Menu > Inside > Stops]\nStops\n  1. First stop\n  2. Second stop\n"
                    "  0. Back\nChoose 1-2 (0 back, q quit): 0\n\n" +
                        tour_menu + "Choose 1-1 (? lists the options, 0 back, q quit): 1\n"))
        << run.out;
    const auto stop = run.out.find("First stop: nested workflows keep their own results.\n");
    ASSERT_NE(stop, std::string::npos) << run.out;
    const std::string after = run.out.substr(stop);
    // Back from the first stop: the tour's own menu, whose 0 leaves the tour for the main menu.
    EXPECT_TRUE(has(after, tour_menu + "  1. Step inside\n  0. Back\nChoose 1-1 (0 back, q quit): 0\n\nMain Menu\n"))
        << after;
    EXPECT_TRUE(run.out.ends_with("q quit): q\nGoodbye.\n")) << run.out;
}

// Reads from `fd` into `seen` until it holds `text`; false when the program ends first (or after a
// generous guard against a hang, which is no time limit on the program's speed).
bool read_until(int fd, std::string& seen, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!has(seen, text)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return has(seen, text);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void type(int fd, const std::string& keys) { ASSERT_EQ(::write(fd, keys.data(), keys.size()), ssize_t(keys.size())); }

TEST(TerminalFirstDay, AnswersAtATerminalHaveLineEditingAndHistory) {
    TempDir app;
    app.write("app.yaml", "name: Editing\n");
    app.write("UI/ui.main.yaml",
              "Root:\n"
              "  First: {vInput: \"First?\"}\n"
              "  Second: {vInput: \"Second?\"}\n"
              "  Third: {vInput: \"Third?\"}\n"
              "  Show: {vText: \"Said: {{ vHat.First }} / {{ vHat.Second }} / {{ vHat.Third }}\"}\n"
              "  ~Menu*: [Again]\n"
              "  Again: {vText: Again.}\n");
    int master = -1;
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 100;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TERM", "xterm", 1);
        ::setenv("HOME", app.path().c_str(), 1);  // no ~/.editrc of the machine's user
        ::execl(PALVAR_BINARY, "palvar", "run", app.path().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    ASSERT_TRUE(read_until(master, seen, "First? ")) << seen;
    type(master, "h\xc3\xa9llo w\xc3\xb6rld\r");
    ASSERT_TRUE(read_until(master, seen, "Second? ")) << seen;
    type(master, "\x1b[A\r");  // Up: the answer before
    ASSERT_TRUE(read_until(master, seen, "Third? ")) << seen;
    type(master, "abc\x1b[D\x1b[DX\r");  // Left, Left, then X in the middle
    ASSERT_TRUE(read_until(master, seen, "Said: h\xc3\xa9llo w\xc3\xb6rld / h\xc3\xa9llo w\xc3\xb6rld / aXbc")) << seen;
    // At a menu, Up brings back an answer rather than a refused "\x1b[A".
    ASSERT_TRUE(read_until(master, seen, "q quit): ")) << seen;
    type(master, "\x1b[A\x15q\r");  // Up, Ctrl+U (clear the line), q
    int status = 0;
    std::string rest;
    read_until(master, rest, "Goodbye.");
    ::waitpid(child, &status, 0);
    ::close(master);
    EXPECT_TRUE(has(rest, "Goodbye.")) << seen << rest;
    EXPECT_FALSE(has(seen + rest, "Not an option")) << seen << rest;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
