// The page-language guide and the README, checked against the built palvar program:
//  - every example of docs/examples runs in the terminal and shows what the guide says it shows;
//  - every YAML snippet of docs/pages.md stands, word for word, in the example file it names,
//    and every block it shows is one that an example runs;
//  - the README's "your first app" lines, run exactly as written, make an app that works.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = PALVAR_SOURCE_TREE;
const fs::path EXAMPLES = SOURCE / "docs" / "examples";

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A text in single quotes for the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "palvar-docs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return root_; }

  private:
    fs::path root_;
};

struct ProgramRun {
    int status = -1;
    std::string out;  // standard output: what the display shows
    std::string err;  // standard error: the log
};

// Runs the shell command `command` in the folder `dir` with `answers` on its standard input.
ProgramRun run_in(const fs::path& dir, const std::string& command, const std::string& answers) {
    const fs::path in = dir / ".answers", out = dir / ".out", err = dir / ".err";
    std::ofstream(in, std::ios::binary) << answers;
    const std::string line = "cd " + quoted(dir.string()) + " && { " + command + "; } < " + quoted(in.string()) +
                             " > " + quoted(out.string()) + " 2> " + quoted(err.string());
    ProgramRun run;
    const int raw = std::system(line.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    for (const fs::path& file : {in, out, err}) fs::remove(file);
    return run;
}

// The position after `parts` found one after another in `text`; the first part missing is named
// in `missing`.
bool in_order(const std::string& text, const std::vector<std::string>& parts, std::string& missing) {
    std::size_t from = 0;
    for (const auto& part : parts) {
        const std::size_t at = text.find(part, from);
        if (at == std::string::npos) {
            missing = part;
            return false;
        }
        from = at + part.size();
    }
    return true;
}

// One example of the guide: a block of a page file in docs/examples/UI, run in the terminal.
struct Example {
    std::string file;                       // the page file, without ".yaml"
    std::string block;                      // the block it starts with
    std::string answers;                    // what is typed, one answer a line
    std::vector<std::string> shows;         // what the terminal shows, in this order
    std::vector<std::string> never = {};    // what it never shows
    std::vector<std::string> reaches = {};  // the other blocks the run goes through
    std::vector<std::string> logs = {};     // log lines on standard error (none when empty)
};

// The end of a menu's prompt, whether it lists the options or (back at a menu whose options are
// still on the screen) offers to list them again.
const std::string MENU_PROMPT = "0 back, q quit): ";

const std::vector<Example>& examples() {
    static const std::vector<Example> all = {
        // The examples app's first page: a menu of the examples; the one chosen runs, and its Back
        // ends the run.
        {"ui.main",
         "Root",
         "3\n1\n0\n",
         {"\nThe page language, by example\n=============================\n",
          "\nExamples\n  1. Blocks, steps and display words (steps: Hello)\n",
          "  15. Functions (functions: Clock)\n  0. Back\n",
          MENU_PROMPT + "3\n\nThe shop\n--------\n\n[Examples > Shop > Shop Menu]\n",
          MENU_PROMPT + "1\nYour basket is empty.\n", MENU_PROMPT + "0\nGoodbye.\n"}},
        {"ui.main", "Root", "15\n", {MENU_PROMPT + "15\nIt is ", "echo answered ['hello', 3].\nGoodbye.\n"}},
        {"steps",
         "Hello",
         "",
         {"\nHello\n=====\n", "A block is a mapping of steps. They run one after another.\n",
          "\nDisplay words\n-------------\n", "  - vText shows a line\n", "word   | shows\n",
          "-------+---------------\n", "vText  | a line of text\n", "vTable |\n",
          "A step whose value is a plain text shows that text.\n",
          "A step word may be the step key itself, once per block.\n", "Goodbye.\n"},
         {},
         {},
         // The page file is checked as a whole when it is loaded, its block Mistake too.
         {"[Page check] UI/steps.yaml, block Mistake, step Odd: unknown step word 'vTxet'"}},
        // A failed step says why, and the run goes on.
        {"steps",
         "Mistake",
         "",
         {"  ================= Dispatch error for: Odd =================\n  Error: Unknown step word 'vTxet' (",
          "\nThe run goes on with the next step.\n"},
         {},
         {},
         {"[Page check] UI/steps.yaml, block Mistake, step Odd: unknown step word 'vTxet' (the step fails when it "
          "runs; did you mean 'vText'?)"}},
        // A "^" option comes back to the menu, a "$" option visits another block and comes back
        // with vBack, a plain option runs on into the steps after it.
        {"menus",
         "Shop",
         "1\n2\n3\n",
         {"\nThe shop\n--------\n", "\nShop Menu\n  1. Look in the basket (comes back to the menu)\n",
          MENU_PROMPT + "1\nYour basket is empty.\n\nShop Menu\n", MENU_PROMPT + "2\nNothing to pay.\n\nShop Menu\n",
          MENU_PROMPT + "3\nYou browse the shelves.\nThe shop is closing.\nGoodbye.\n"},
         {"You browse the shelves.\nYour basket"},
         {"Checkout"}},
        {"menus",
         "Doors",
         "the left door\n",
         {"\nTwo doors. Which one?\n  1. The left door\n  2. The right door\n  0. Back\n",
          MENU_PROMPT + "the left door\nA quiet library.\nGoodbye.\n"},
         {"A busy kitchen."},
         {"Library"}},
        {"menus", "Doors", "2\n", {MENU_PROMPT + "2\nA busy kitchen.\nGoodbye.\n"}, {}, {"Kitchen"}},
        // Back at a menu whose options are still on the screen, its title and a shorter prompt;
        // "?" lists the options again.
        {"menus",
         "Shop",
         "1\n?\n3\n",
         {MENU_PROMPT + "1\nYour basket is empty.\n\nShop Menu\nChoose 1-3 (? lists the options, 0 back, q quit): ?\n"
                        "Shop Menu\n  1. Look in the basket (comes back to the menu)\n",
          "  0. Back\nChoose 1-3 (0 back, q quit): 3\nYou browse the shelves.\n"}},
        {"menus", "Shop", "3\n", {"  0. Back\nChoose 1-3 (0 back, q quit): 3\nYou browse the shelves.\n"}},
        {"menus",
         "Counter",
         "count\n1\nleave\n",
         {"\nCount Menu\n  1. Count\n  2. Leave\n",
          MENU_PROMPT + "count\n  1. one\n  2. two\n  3. three\n\nCount Menu\n", MENU_PROMPT + "1\n  1. one\n",
          MENU_PROMPT + "leave\nYou leave the counter.\nGoodbye.\n"}},
        // Every field type, each answer refused until it fits.
        {"dialogs",
         "Order",
         "\nAnn\n\n1.5\nmaybe\nyes\n\nann@example\nann@example.org\n1234\ny\nAnnie\n",
         {"### Your order\n", "Your name: \n  This field is required.\nYour name: Ann\n", "Cups [1]: \n",
          "Litres of milk [0.5]: 1.5\n", "Sugar: maybe\n  Please answer yes or no.\nSugar: yes\n",
          "  1. none\n  2. oat\n  3. cow\nMilk [none]: \n",
          "Email for the receipt: ann@example\n  Please enter an email address.\n",
          "Email for the receipt: ann@example.org\n", "Card PIN: ********\n", "Place the order: y\n",
          "Ann: 1 cups, 1.5 l of none milk.\n", "A nickname for the road? Annie\n", "Goodbye, Annie.\n"},
         {"1234"}},
        // The answers of a dialog of several fields take the run back to the anchor menu above it.
        {"dialogs",
         "Cafe",
         "1\nAnn\ntea\n2\nBo\n3\n2\nno\noat\nbo@example.org\n4321\nyes\nBobby\nq\n",
         {MENU_PROMPT + "1\nname: Ann\ndrink: tea\n\nCafe Menu\n", MENU_PROMPT + "2\n### Your order\n",
          "Bo: 3 cups, 2 l of oat milk.\n", "Goodbye, Bobby.\n\nCafe Menu\n", MENU_PROMPT + "q\nGoodbye.\n"},
         {"Never shown"},
         {"Order"}},
        {"dialogs",
         "First_Note",
         "Milk\n",
         {"### Your first note\nTitle: Milk\nSuccess: Form submitted successfully!\nSaved: Milk.\n"}},
        {"conditions",
         "Drinks",
         "tea\n3\n",
         {"Tea or coffee: tea\n", "Cups: 3\n", "A pot of tea it is.\n", "That is a lot of cups.\n",
          "More than one cup of tea.\n", "3 cups coming.\nGoodbye.\n"},
         {"Coffee, then.", "Never shown"},
         {},
         {"[warning] [if] Failed to evaluate condition 'vHat['Ask!']['cups'] > 2'"}},
        {"conditions",
         "Drinks",
         "coffee\n0\n",
         {"Tea or coffee: coffee\n", "Cups: 0\nCoffee, then.\nGoodbye.\n"},
         {},
         {},
         {"[warning] [if] Failed to evaluate condition 'vHat['Ask!']['cups'] > 2'"}},
        {"templates",
         "Visitor",
         "Ann\nOslo\n",
         {"First name: Ann\nCity: Oslo\n", "Hello Ann from Oslo.\n", "The first step answered Ann.\n",
          "The answers: {'first': 'Ann', 'city': 'Oslo'}\n", "Not answered yet: None.\n"},
         {},
         {},
         {"Template reference reads nothing, shown as None: {{ vHat.Later }}"}},
        // A link goes on in the block it names, of this page file or of another one.
        {"links",
         "Lobby",
         "1\n2\nq\n",
         {"You are in the lobby.\n", MENU_PROMPT + "1\nRows of books.\nYou are in the lobby.\n",
          MENU_PROMPT + "2\nFlowers everywhere.\nYou are in the lobby.\n", MENU_PROMPT + "q\nGoodbye.\n"},
         {},
         {"Reading", "Garden"}},
        {"nested",
         "Tour",
         "1\n1\n0\n2\n",
         {"The outer workflow.\n", MENU_PROMPT + "1\nA workflow inside the step Inside, with results of its own.\n",
          "\n[Tour Menu > Inside > Inner Menu]\nInner Menu\n  1. Look around\n",
          MENU_PROMPT + "1\nNothing here but this menu; 0 leaves it.\n", MENU_PROMPT + "0\n\nTour Menu\n",
          MENU_PROMPT + "2\nThe tour is over.\nGoodbye.\n"}},
        {"access",
         "Club",
         "1\n3\n4\nada\nlovelace-demo\n1\n2\n3\n5\n0\n",
         {MENU_PROMPT +
              "1\n\n  Error: [ACCESS DENIED] Members\n    Reason: Authentication required\n    Tip: Check your "
              "role/permissions or log in\n",
          MENU_PROMPT + "3\nPlease sign the visitors' book.\n", "Username: ada\nPassword: ********\n",
          "Success: Welcome, ada.\n", MENU_PROMPT + "1\nWelcome to the members' room.\nThe reports are on the table.\n",
          MENU_PROMPT + "2\nThe office desk.\n", MENU_PROMPT + "3\n\n  [ok] You're already logged in!\n",
          MENU_PROMPT + "5\nInfo: You are logged out.\n"},
         {"lovelace-demo"},
         {"Members", "Office", "Visitors"}},
        // bob is a member: no reports without their permission, and no office.
        {"access",
         "Club",
         "4\nbob\nbuilder-demo\n1\n2\nq\n",
         {"Success: Welcome, bob.\n",
          MENU_PROMPT + "1\nWelcome to the members' room.\n\n  Error: [ACCESS DENIED] Reports\n",
          "    Reason: Permission required: reports.read\n",
          MENU_PROMPT + "2\n\n  Error: [ACCESS DENIED] Office\n    Reason: Role required: admin\n\n"},
         {"The office desk.", "The reports are on the table.", "Tip:"},
         {"Members", "Office"}},
        {"data",
         "Notes",
         "1\nBuy milk\n\n3\n2\n4\n2\n0\n",
         {"### A new note\nTitle: Buy milk\nText: \nSuccess: Form submitted successfully!\n",
          MENU_PROMPT + "3\n\nNotes Menu\n",
          MENU_PROMPT + "2\nid | title         | body\n---+---------------+-------------\n1  | Buy milk      |\n"
                        "2  | First of two  |\n3  | Second of two | After note 2\nNotes in all: 3.\n",
          MENU_PROMPT + "4\n  =============== Dispatch error for: No_Title ===============\n"
                        "  Error: title: This field is required\n"
                        "  The transaction was rolled back: none of its changes were kept.\n",
          "  ================= Dispatch error for: Save =================\n"
          "  Error: the failure of No_Title above\n",
          MENU_PROMPT + "2\nid | title         | body\n", "Notes in all: 3.\n"},
         {"Never kept", "None"},
         {"Note_List", "Two_Notes", "Broken_Notes"},
         // The failure is on the page; the log does not show it a second time.
         {}},
        {"functions", "Clock", "", {"It is ", "ada's email is ada@example.org.\n", "echo answered ['hello', 3].\n"}},
    };
    return all;
}

// A fresh copy of the examples app, so that every run starts with an empty database.
void copy_examples(const fs::path& to) {
    fs::copy(EXAMPLES / "app.yaml", to / "app.yaml");
    fs::copy(EXAMPLES / "UI", to / "UI", fs::copy_options::recursive);
    fs::copy(EXAMPLES / "schemas", to / "schemas", fs::copy_options::recursive);
}

// Each example run once, on its own copy of the app, in the order of examples().
const std::vector<ProgramRun>& example_runs() {
    static const std::vector<ProgramRun> runs = [] {
        std::vector<ProgramRun> all;
        for (const Example& example : examples()) {
            TempDir app;
            copy_examples(app.path());
            all.push_back(run_in(app.path(),
                                 quoted(PALVAR_BINARY) + " run . --file " + example.file + " --block " + example.block,
                                 example.answers));
        }
        return all;
    }();
    return runs;
}

TEST(DocsExamples, EachExampleShowsWhatTheGuideSays) {
    for (std::size_t i = 0; i < examples().size(); ++i) {
        const Example& example = examples()[i];
        const ProgramRun& run = example_runs()[i];
        SCOPED_TRACE(example.file + " / " + example.block);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string missing;
        EXPECT_TRUE(in_order(run.out, example.shows, missing)) << "missing: " << missing << "\nin:\n" << run.out;
        for (const auto& text : example.never) EXPECT_FALSE(has(run.out, text)) << text << "\nin:\n" << run.out;
        if (example.logs.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(in_order(run.err, example.logs, missing)) << "missing: " << missing << "\nin:\n" << run.err;
        }
    }
}

TEST(DocsExamples, AFunctionsResultIsShownWhereThePageSaysItIs) {
    const ProgramRun& run = example_runs().back();
    ASSERT_EQ(examples().back().file, "functions");
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nIt is \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\n")))
        << run.out;
}

// The fenced blocks of a Markdown text whose info string is `language`, each with the nearest
// non-blank line above it.
struct Fence {
    std::string caption;
    std::string body;
    std::size_t line = 0;
};

std::vector<Fence> fences(const std::string& markdown, const std::string& language) {
    std::vector<Fence> found;
    std::istringstream in(markdown);
    std::string line, above;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line == "```" + language) {
            Fence fence{above, "", number};
            while (std::getline(in, line) && line != "```") {
                ++number;
                fence.body += line + "\n";
            }
            ++number;
            found.push_back(std::move(fence));
            above.clear();
        } else if (!line.empty()) {
            above = line;
        }
    }
    return found;
}

// The top-level keys of a YAML snippet: lines that begin with a name and end with a colon.
std::vector<std::string> top_level_keys(const std::string& snippet) {
    std::vector<std::string> keys;
    static const std::regex key("^([^ #\\-][^ :]*):\\s*$");
    std::istringstream in(snippet);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
        if (std::regex_match(line, match, key)) keys.push_back(match[1]);
    }
    return keys;
}

TEST(DocsExamples, EverySnippetOfTheGuideStandsInTheExampleFileItNames) {
    const std::string guide = read_file(SOURCE / "docs" / "pages.md");
    ASSERT_FALSE(guide.empty());
    // The blocks the examples run, by page file.
    std::map<std::string, std::set<std::string>> run_blocks;
    for (const Example& example : examples()) {
        run_blocks[example.file].insert(example.block);
        for (const auto& block : example.reaches) run_blocks[example.file].insert(block);
    }
    run_blocks["garden"].insert("Garden");  // reached by the links example from another file

    static const std::regex source("\\]\\(examples/([A-Za-z0-9_./-]+)\\)");
    std::set<std::string> shown_files;
    const std::vector<Fence> snippets = fences(guide, "yaml");
    ASSERT_GE(snippets.size(), 10u);
    for (const Fence& fence : snippets) {
        SCOPED_TRACE("docs/pages.md, the yaml block at line " + std::to_string(fence.line));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(fence.caption, match, source))
            << "the line above a snippet names its file as a link [..](examples/...): " << fence.caption;
        const std::string relative = match[1];
        const std::string file = read_file(EXAMPLES / relative);
        ASSERT_FALSE(file.empty()) << relative;
        EXPECT_TRUE(has(file, fence.body)) << "not in docs/examples/" << relative << ":\n" << fence.body;
        shown_files.insert(relative);
        if (relative.rfind("UI/", 0) != 0) continue;
        // Every block a snippet shows is one an example runs.
        const std::string page = fs::path(relative).stem().string();
        for (const auto& block : top_level_keys(fence.body)) {
            EXPECT_TRUE(run_blocks[page].count(block)) << "no example runs the block " << block << " of " << relative;
        }
    }
    // And every page file of the examples is run by an example.
    for (const auto& entry : fs::directory_iterator(EXAMPLES / "UI")) {
        const std::string page = entry.path().stem().string();
        EXPECT_TRUE(run_blocks.count(page)) << "no example runs UI/" << entry.path().filename().string();
    }
    EXPECT_TRUE(shown_files.count("app.yaml"));
}

TEST(DocsExamples, EveryTranscriptOfTheGuideIsWhatAnExampleShows) {
    const std::string guide = read_file(SOURCE / "docs" / "pages.md");
    const std::vector<Fence> transcripts = fences(guide, "text");
    ASSERT_GE(transcripts.size(), 5u);
    for (const Fence& fence : transcripts) {
        bool shown = false;
        for (const ProgramRun& run : example_runs()) shown = shown || has(run.out, fence.body);
        EXPECT_TRUE(shown) << "docs/pages.md, the text block at line " << fence.line
                           << " is not what any example shows:\n"
                           << fence.body;
    }
}

// The demo app's pages say what a newcomer sees and keep to the rules of its own schemas: each
// case runs the demo (a fresh copy) in the terminal with its answers.
struct DemoCase {
    std::string what;
    std::string answers;
    std::vector<std::string> shows;       // in this order
    std::vector<std::string> never = {};  // nowhere in what the terminal shows
};

TEST(DemoPages, SayWhatTheyDoAndFollowTheirSchemas) {
    const std::vector<DemoCase> cases = {
        {"a survey without a favourite colour",
         "survey\nAnn\n\n\nAnnie\nq\n",
         {"Favourite colour: \n", "Nice to meet you, Ann!\nNo favourite colour? Fair enough.\n",
          "Goodbye for now, Annie.\n"},
         {" is a fine choice too."}},
        {"a survey with a colour",
         "survey\nAnn\ngreen\n\nAnnie\nq\n",
         {"green is a fine choice too.\n"},
         {"Fair enough"}},
        {"the nested tour names its way out as the browser shows it, and goes out as it says",
         "nested tour\nstep inside\n0\n0\nq\n",
         {"This menu belongs to the workflow inside the step Inside. Back (0 in the terminal) leaves it for the "
          "tour's menu, whose Back returns to the main menu.\n",
          "(0 back, q quit): 0\n\n[Nested Tour > Tour Menu]\nTour Menu\n", "q quit): 0\n\nMain Menu\n"},
         {"Choose 0 to leave it"}},
        // A sign-up makes a member: "admin" is not among its roles.
        {"a sign-up offers the role member only",
         "data room\nsign up\nGrace\ngrace@example.org\nadmin\n\nq\n",
         {"  1. member\nRole [member]: admin\n  Please choose one of the options.\nRole [member]: \n",
          "Success: Form submitted successfully!\n"},
         {"2. admin"}},
        // Reading the users needs a sign-in, as schemas/users.yaml says.
        {"the list of users to a visitor who has not signed in",
         "data room\nuser list\n\nq\n",
         {"[ACCESS DENIED] User List\n", "Reason: Authentication required\n"},
         {"id | name"}},
        {"the list of users after signing in",
         "sign in\nbob\nbuilder-demo\ndata room\nsign up\nGrace\ngrace@example.org\n\nuser list\nq\n",
         {"Success: Welcome, bob.\n", "\nid | name  | email             | role   | team_id\n",
          "1  | Grace | grace@example.org | member |\n"},
         {"ACCESS DENIED"}},
    };
    for (const DemoCase& demo : cases) {
        SCOPED_TRACE(demo.what);
        TempDir app;
        for (const char* part : {"app.yaml", "UI", "schemas"}) {
            fs::copy(SOURCE / "examples" / "demo" / part, app.path() / part, fs::copy_options::recursive);
        }
        const ProgramRun run = run_in(app.path(), quoted(PALVAR_BINARY) + " run .", demo.answers);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string missing;
        EXPECT_TRUE(in_order(run.out, demo.shows, missing)) << "missing: " << missing << "\nin:\n" << run.out;
        for (const auto& text : demo.never) EXPECT_FALSE(has(run.out, text)) << text << "\nin:\n" << run.out;
    }
}

// The README's first app: its lines run exactly as written, from a folder where the program is
// where `make run` leaves it, and show what the README says they show.
TEST(Readme, TheFirstAppWorksAsWritten) {
    const std::string readme = read_file(SOURCE / "README.md");
    std::string script, transcript;
    const std::vector<Fence> shell = fences(readme, "sh");
    const std::vector<Fence> text = fences(readme, "text");
    for (const Fence& fence : shell) {
        if (has(fence.caption, "your first app")) script = fence.body;
    }
    for (const Fence& fence : text) {
        if (has(fence.caption, "shows")) transcript = fence.body;
    }
    ASSERT_FALSE(script.empty()) << "the README has a sh block captioned with \"your first app\"";
    ASSERT_FALSE(transcript.empty()) << "the README shows what the first app shows in a text block";
    // Five lines, as the README promises.
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 5) << script;

    TempDir folder;
    fs::create_directories(folder.path() / "build" / "release" / "apps");
    fs::create_symlink(PALVAR_BINARY, folder.path() / "build" / "release" / "apps" / "palvar");
    std::ofstream(folder.path() / "first-app.sh") << script;
    const ProgramRun run = run_in(folder.path(), "bash first-app.sh", "Ada\n");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, transcript);
    EXPECT_EQ(run.err, "");
}

}  // namespace
