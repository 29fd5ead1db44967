// Stored text is data in the terminal too: a page whose "_data" and data read fetch rows shows
// each stored name as it was stored, whatever template, reference or invocation it spells.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs only the People block of the people page with standard input at end of file, so any prompt
// gets no answer; the log and the page go together into out.txt inside the app folder, and a
// failed exit is recorded without stopping the test.
std::string run_page(const fs::path& app) {
    const fs::path out = app / "out.txt";
    const std::string command = "'" + std::string(PALVAR_BINARY) + "' run '" + app.string() +
                                "' --file people --block People < /dev/null > '" + out.string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(StoredValuesInTheTerminal, ComeBackAsTheyWereStored) {
    // mkdtemp overwrites the XXXXXX in place, so after the call the string holds the folder it
    // made.
    std::string dir_template = (fs::temp_directory_path() / "palvar-stored-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    const fs::path app(dir_template);
    fs::create_directories(app / "UI");
    fs::create_directories(app / "schemas");
    fs::create_directories(app / "data");
    std::ofstream(app / "app.yaml") << "name: Stored\n";
    std::ofstream(app / "schemas" / "people.yaml")
        << "people:\n  id: {type: int, primary_key: true}\n  name: {type: str}\n";
    // Rows are ordered by id, so data.users.0 is the first name inserted, the literal text "{{
    // data.users }}".
    std::ofstream(app / "UI" / "people.yaml") << R"Y(People:
  _data:
    users: {model: people, order: id}
  Title: {vH2: "First: {{ data.users.0.name }}"}
  All: {vTable: "{{ data.users }}"}
)Y";
    // Each name spells a template, a vHat reference or an invocation; if the page evaluated stored
    // text, the output would differ from these strings.
    const std::vector<std::string> stored = {"{{ data.users }}", "{{ vHat.Title }}", "vHat[0]", "vHat['Title']",
                                             "&echo('stored')"};
    {
        SQLite::Database db((app / "data" / "app.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)");
        for (const auto& name : stored) {
            // Binding passes each name to SQLite unchanged, braces and quotes included.
            SQLite::Statement insert(db, "INSERT INTO people (name) VALUES (?)");
            insert.bind(1, name);
            insert.exec();
        }
    }
    const std::string output = run_page(app);
    EXPECT_NE(output.find("First: {{ data.users }}"), std::string::npos) << output;
    // Each name must appear verbatim right after a table column separator.
    for (const auto& name : stored) EXPECT_NE(output.find("| " + name), std::string::npos) << name << output;
    fs::remove_all(app);
}

}  // namespace
