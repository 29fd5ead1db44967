/*
 * Tests the dispatcher that takes one step, a key with its YAML value, and prints what the step
 * shows and answers a value. Each test builds a ScriptedHalcor over a TempApp with start(), whose
 * text supplies the scripted input lines. run() passes a step to dispatch()->handle, and output()
 * reads everything printed so far. Schema files must be written before start() so the instance
 * sees them. The cases cover display words, signals, data steps on the app database, menus and
 * dialogs with their validation, input steps, function calls, and the bridge mode that buffers
 * events instead of printing.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/data/block_data.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/temp_app.hpp"
#include "workflow/step_results.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

core::Value yaml(const char* text) { return core::from_yaml(text); }

class DispatcherTest : public ::testing::Test {
  protected:
    // Replaces any earlier instance, so a second start in a test begins with fresh output and
    // state; answers gives one scripted input line per answer.
    void start(const std::string& answers = "") { h_ = std::make_unique<ScriptedHalcor>(app_.root(), answers); }
    core::Value run(const std::string& key, const core::Value& value, const core::Value& context = core::Value()) {
        return (*h_)->dispatch()->handle(key, value, context, nullptr);
    }
    std::string output() const { return h_->output.str(); }
    // Each search restarts one character after the last match, so overlapping matches count too:
    // for example "aa" in "aaa" counts 2.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto p = output().find(text); p != std::string::npos; p = output().find(text, p + 1)) ++n;
        return n;
    }

    TempApp app_;
    std::unique_ptr<ScriptedHalcor> h_;
};

TEST_F(DispatcherTest, ShowsDisplayShorthandsWrappersFlatStepsAndTexts) {
    start();
    struct Case {
        const char* key;
        const char* value;
        const char* shown;
    };
    const Case cases[] = {
        {"vText", "Hello", "Hello\n"},
        {"vH2", "Title", "\nTitle\n-----\n"},
        {"vUL", "[a, b]", "  - a\n  - b\n"},
        {"vOL", "{items: [a, b]}", "  1. a\n  2. b\n"},
        {"vTexts", "[one, two]", "one\ntwo\n"},
        {"Intro", "{vH3: Small, vText: Body}", "### Small\nBody\n"},
        {"Wrapped", "{vDisplay: {event: error, content: Bad}}", "Error: Bad\n"},
        {"welcome", "{type: vDisplay, event: text, content: Welcome, color: MAIN}", "Welcome\n"},
        {"step1", "{type: vDisplay, content: Step 1}", "Step 1\n"},
        {"Note", "Plain words", "Plain words\n"},
        {"Guarded", "{vRBAC: {require_auth: true}, if: 'x', vText: Shown}", "Shown\n"},
        {"users", "{label: User Management, description: Edit users, action: user_menu}",
         "User Management - Edit users\n"},
    };
    for (const auto& c : cases) {
        // Clears the captured output so each case compares only what its own step printed.
        h_->output.str("");
        run(c.key, yaml(c.value));
        EXPECT_EQ(output(), c.shown) << c.key << ": " << c.value;
    }
    // A menu entry with an action shows its label and answers the action name as its value.
    EXPECT_EQ(core::str(run("users", yaml("{label: L, action: user_menu}"))), "user_menu");
}

TEST_F(DispatcherTest, AnswersSignalsJumpsAndOtherValuesAsTheyAre) {
    start();
    // Signal words and $ jumps come back unchanged and print nothing, as the empty output below
    // confirms.
    for (const char* text : {"vBack", "exit", "stop", "error", "vBounce", "$Other"}) {
        EXPECT_EQ(core::str(run("Step", core::Value(text))), text);
    }
    EXPECT_TRUE(core::equals(run("Step", core::Value(3)), core::Value(3)));
    const core::Value link = run("Go", yaml("{vLink: Other}"));
    // Under another key, a vLink mapping comes back as it is instead of being followed.
    EXPECT_EQ(core::repr(link), "{'vLink': 'Other'}");
    EXPECT_EQ(output(), "");
}

TEST_F(DispatcherTest, DataStepsAndBlockDataRunOnTheAppDatabase) {
    // Written before start() so the instance finds the teams model.
    app_.write("schemas/teams.yaml",
               "teams:\n  id: {type: int, primary_key: true}\n  name: {type: str, required: true}\n");
    start();
    // The model is named as $teams here, as '@.schemas.teams' and as plain teams below, and all
    // three reach the same table.
    const core::Value created = run("Save", yaml("{vData: {model: $teams, operation: create, data: {name: Eng}}}"));
    EXPECT_EQ(core::repr(created), "{'id': 1, 'name': 'Eng'}");
    // The insert action answers true rather than the created row.
    EXPECT_TRUE(core::equals(run("vData", yaml("{model: '@.schemas.teams', action: insert, data: {name: Ops}}")),
                             core::Value(true)));
    // order: -name sorts by name descending, so Ops comes before Eng.
    const core::Value rows = run("List", yaml("{type: vData, model: teams, operation: read, order: -name}"));
    EXPECT_EQ(core::repr(rows), "[{'id': 2, 'name': 'Ops'}, {'id': 1, 'name': 'Eng'}]");
    EXPECT_TRUE(
        core::equals(run("Bad", yaml("{vData: {model: teams, operation: create, data: {}}}")), core::Value(false)));
    EXPECT_EQ(core::repr((*h_)->session().get("_vdata_errors")), "['name: This field is required']");
    // Block data runs each named query; limit 1 with fields [name] gives one row holding only the
    // name.
    const core::Value data = (*h_)->dispatch()->launcher()->_resolve_block_data(
        yaml("{first: {model: teams, limit: 1, fields: [name]}}"), core::Value());
    EXPECT_EQ(core::repr(data), "{'first': [{'name': 'Eng'}]}");
    // The database file is created under the app's data folder.
    EXPECT_TRUE(std::filesystem::exists(app_.root() / "data" / "app.db"));
}

TEST_F(DispatcherTest, ADialogWithADataSubmitStoresItsAnswers) {
    app_.write("schemas/users.yaml",
               "users:\n  id: {type: int, primary_key: true}\n  name: {type: str, required: true}\n"
               "  email: {type: email, required: true, unique: true}\n");
    // Two answers per dialog run; the second run repeats the first email.
    start("Ada\nada@example.org\nEve\nada@example.org\n");
    const core::Value dialog = yaml(
        "{vDialog: {title: Sign up, model: '@.schemas.users', fields: [name, email],"
        " onSubmit: {vData: {action: insert}}}}");
    // After a successful insert, the dialog answers the mapping of its fields.
    EXPECT_EQ(core::repr(run("Sign_Up", dialog)), "{'name': 'Ada', 'email': 'ada@example.org'}");
    EXPECT_NE(output().find("Success: Form submitted successfully!"), std::string::npos) << output();
    // The same email again: the data layer refuses it and the dialog answers false.
    EXPECT_TRUE(core::equals(run("Sign_Up", dialog), core::Value(false)));
    EXPECT_NE(output().find("  email: Must be unique; this value is already in use\n"), std::string::npos) << output();
    // The refused submit prints its messages and does not leave _vdata_errors in the session.
    EXPECT_FALSE((*h_)->session().contains("_vdata_errors"));
    // Only the first user was stored.
    EXPECT_EQ(core::repr(run("List", yaml("{vData: {model: users, operation: read, fields: [name]}}"))),
              "[{'name': 'Ada'}]");
}

TEST_F(DispatcherTest, AFailedDataStepOrQuerySaysWhatWentWrong) {
    start();
    // A data step that fails answers false and, in the terminal, shows why.
    EXPECT_TRUE(core::equals(run("List", yaml("{vData: {model: nowhere, operation: read}}")), core::Value(false)));
    EXPECT_NE(output().find("Error: Data step failed: "), std::string::npos) << output();
    // A display word given a failed "_data" query shows the failure, not "(no rows)".
    h_->output.str("");
    // A QueryFailure carries the model name and the error text; it is shown both as a direct
    // vTable value and as the rows of a vTable mapping.
    const core::Value failure(std::make_shared<data::QueryFailure>("users", "database is locked"));
    run("Users", core::Value::dict({{"vTable", failure}}));
    run("Rows", core::Value::dict({{"vTable", core::Value::dict({{"rows", failure}})}}));
    EXPECT_EQ(output(),
              "Error: Could not read 'users': database is locked\n"
              "Error: Could not read 'users': database is locked\n");
}

TEST_F(DispatcherTest, MistakesInAStepAreErrorsRatherThanNothing) {
    start();
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"Intro", "{vFoo: Hello}", "Unknown step word 'vFoo'"},
        {"Intro", "{vText: Hi, vTexxt: Hello}", "Unknown step word 'vTexxt'"},
        {"Intro", "{type: vDisplai, content: Hello}", "Unknown step type 'vDisplai'"},
        {"Intro", "{vText: [a, b]}",
         "vText takes a text or a mapping of event fields, not a list (vTexts shows "
         "each item of a list)"},
        {"vH2", "[a, b]", "vH2 takes a text or a mapping of event fields, not a list"},
    };
    for (const auto& c : cases) {
        try {
            run(c.key, yaml(c.value));
            ADD_FAILURE() << c.value << " ran";
        } catch (const core::ValueError& e) {
            // Each expected message is a prefix: rfind at 0 checks that the error starts with it.
            EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
        }
    }
    // None of the faulty steps printed anything before it threw.
    EXPECT_EQ(output(), "");
    // Words and plain data mappings still run as before.
    EXPECT_EQ(core::repr(run("Data", yaml("{name: Ann, value: 3}"))), "{'name': 'Ann', 'value': 3}");
}

TEST_F(DispatcherTest, TextIsShownAsItComesAndNeverRenderedAgain) {
    start();
    // The engine fills templates in before a step arrives here; what arrives is shown as it is.
    auto results = std::make_shared<vwizard::step_results::StepResults>();
    results->add(core::Value("Pin"), core::Value("4711"));
    const core::Value context = core::Value::dict({{"vHat", core::Value(results)}});
    // Template markers pass through untouched, both in plain text and in vText, even though the
    // context holds vHat with a Pin entry.
    run("Hi", core::Value("Name: {{ vHat.Pin }} vHat[Pin]"), context);
    run("Hi", yaml("{vText: 'Name: {{ vHat.Pin }}'}"), context);
    EXPECT_EQ(output(), "Name: {{ vHat.Pin }} vHat[Pin]\nName: {{ vHat.Pin }}\n");
}

TEST_F(DispatcherTest, AMenuAnswersTheChosenKeyBackOrExit) {
    // Lines per call: 2 picks the second entry; nope and 9 are refused before First; 0 is Back; q
    // exits; SECOND matches the readable name whatever its case.
    start("2\nnope\n9\nFirst\n0\nq\nSECOND\n");
    const core::Value options = yaml("[First, $Second]");
    EXPECT_EQ(core::str(run("~Main*", options)), "$Second");
    EXPECT_EQ(core::str(run("~Main*", options)), "First");  // after two refused answers
    EXPECT_EQ(core::str(run("~Main*", options)), "vBack");
    EXPECT_EQ(core::str(run("~Main*", options)), "exit");
    EXPECT_EQ(core::str(run("~Main*", options)), "$Second");  // by its readable name
    // Entries are listed by readable name without the $ prefix, and 0 is added for Back.
    EXPECT_NE(output().find("  1. First\n  2. Second\n  0. Back\n"), std::string::npos) << output();
    EXPECT_NE(output().find("Not an option: nope\n"), std::string::npos);
    // After five calls on the same key, the trail holds it once.
    EXPECT_EQ(core::repr((*h_)->navigation()->trail()), "['~Main*']");
}

TEST_F(DispatcherTest, ARefusedAnswerIsRepeatedShortAndWithoutControlCharacters) {
    // The first line is 500 characters and the second carries an escape and a bell character; only
    // the third line, 1, is accepted.
    start(std::string(500, 'x') + "\n\x1b]0;owned\x07\n1\n");
    EXPECT_EQ(core::str(run("~Main*", yaml("[First]"))), "First");
    // A long refused answer is cut to its first 60 characters followed by three dots.
    EXPECT_NE(output().find("Not an option: " + std::string(60, 'x') + "...\n"), std::string::npos) << output();
    // Control characters are shown as backslash-x escapes, so no raw escape byte reaches the
    // output.
    EXPECT_NE(output().find("Not an option: \\x1b]0;owned\\x07\n"), std::string::npos) << output();
    EXPECT_EQ(output().find('\x1b'), std::string::npos);
}

TEST_F(DispatcherTest, ADialogAsksEachFieldAndValidates) {
    // In order: an empty name is refused, then Ann; 5 is refused for two options and 2 picks
    // green; abc is refused and an empty line takes the default 2; ann@example is refused, then
    // the full address; solo answers the later prompt.
    start("\nAnn\n5\n2\nabc\n\nann@example\nann@example.org\nsolo\n");
    const core::Value answers = run("Ask", yaml(R"(
vDialog:
  title: About you
  fields:
    - {name: name, label: Your name, required: true}
    - {name: colour, label: Colour, type: select, options: [red, green]}
    - {name: cups, type: int, default: 2}
    - {name: email, validate: email}
)"));
    EXPECT_EQ(core::repr(answers), "{'name': 'Ann', 'colour': 'green', 'cups': 2, 'email': 'ann@example.org'}");
    EXPECT_NE(output().find("This field is required."), std::string::npos);
    EXPECT_NE(output().find("Please choose one of the options."), std::string::npos);
    EXPECT_NE(output().find("Please enter a whole number."), std::string::npos);
    EXPECT_NE(output().find("Please enter an email address."), std::string::npos);
    // A single prompt answers its text (flat and wrapped forms), marked as typed: data that never
    // steers navigation.
    const core::Value typed = run("get_username", yaml("{type: vDialog, prompt: 'Enter username:'}"));
    EXPECT_EQ(core::str(typed), "solo");
    // object_as gives null unless the value is a TypedAnswer, so ASSERT stops the test before the
    // dereference below.
    ASSERT_TRUE(typed.object_as<TypedAnswer>()) << core::repr(typed);
    EXPECT_EQ(typed.object_as<TypedAnswer>()->text(), "solo");
}

// A "number" field takes decimals (it used to ask for a whole number), and a yes/no field asks
// again for an answer it cannot read (it used to take anything but "yes" as "no").
TEST_F(DispatcherTest, NumberFieldsTakeDecimalsAndYesNoFieldsTakeOnlyYesOrNo) {
    // Per field: 1.5; 2,5 refused, then -0.25; 3; 1e400 refused, then 4; maybe refused, then Y as
    // yes; no; 0 as no; true as yes.
    start("1.5\n2,5\n-0.25\n3\n1e400\n4\nmaybe\nY\nno\n0\ntrue\n");
    const core::Value answers = run("Ask", yaml(R"(
vDialog:
  fields:
    - {name: litres, type: number}
    - {name: degrees, type: number}
    - {name: cups, type: number}
    - {name: huge, type: number}
    - {name: sugar, type: bool}
    - {name: sure, type: confirm}
    - {name: off, type: bool}
    - {name: on, type: confirm}
)"));
    // Whole numbers typed into a number field come back as integers, as cups and huge show.
    EXPECT_EQ(core::repr(answers),
              "{'litres': 1.5, 'degrees': -0.25, 'cups': 3, 'huge': 4, 'sugar': True, 'sure': False, 'off': False, "
              "'on': True}");
    EXPECT_EQ(count("Please enter a number."), 2u) << output();
    EXPECT_EQ(count("Please answer yes or no."), 1u) << output();
}

TEST_F(DispatcherTest, AnInputStepAsksOneQuestionAndAnswersItAsData) {
    // Terminal: the prompt before the cursor, the trimmed line as a typed answer.
    start("  Annie  \n$Admin\n");
    // The answer is trimmed to Annie, while the terminal echo below keeps the spaces as typed.
    const core::Value nickname = run("Nickname", yaml("{vInput: 'A nickname for the road?'}"));
    ASSERT_TRUE(nickname.object_as<TypedAnswer>()) << core::repr(nickname);
    EXPECT_EQ(nickname.object_as<TypedAnswer>()->text(), "Annie");
    // A jump typed as an answer stays a text.
    const core::Value typed = run("vInput", yaml("{prompt: Your team}"));
    ASSERT_TRUE(typed.object_as<TypedAnswer>()) << core::repr(typed);
    EXPECT_EQ(core::str(typed), "$Admin");
    EXPECT_EQ(output(), "A nickname for the road?   Annie  \nYour team: $Admin\n");
    // A list, a mapping with only a label, and null are each refused as a vInput value.
    for (const char* wrong : {"{vInput: [a, b]}", "{vInput: {label: x}}", "{vInput: null}"}) {
        EXPECT_THROW(run("Ask", yaml(wrong)), core::ValueError) << wrong;
    }

    // Bridge: the instance's input hook asks the browser with the prompt as written.
    start();
    (*h_)->display()->set_mode("vPalvar");
    std::vector<std::string> prompts;
    {
        // The hook is set under the instance's lock; it records each prompt and answers " Ada "
        // first, then empty text.
        auto guard = (*h_)->lock();
        (*h_)->_sandbox_input = [&prompts](const std::string& prompt, const core::Value&) {
            prompts.push_back(prompt);
            return core::Value(prompts.size() == 1 ? " Ada " : "");
        };
    }
    EXPECT_EQ(core::str(run("Nickname", yaml("{vInput: 'A nickname for the road?'}"))), "Ada");
    // An empty answer is still a TypedAnswer, but it counts as false.
    const core::Value empty = run("Name", yaml("{vInput: Name}"));
    ASSERT_TRUE(empty.object_as<TypedAnswer>());
    EXPECT_FALSE(core::truthy(empty));
    EXPECT_EQ(prompts, (std::vector<std::string>{"A nickname for the road?", "Name"}));
    // In bridge mode nothing reaches the terminal.
    EXPECT_EQ(output(), "");
}

TEST_F(DispatcherTest, FunctionStepsCallRegisteredFunctions) {
    start();
    (*h_)->vfunc.register_function(
        "add", [](const core::List& a, Halcor&) { return core::Value(a.at(0).as_int() + a.at(1).as_int()); });
    // Three forms call the same function: &name(args) text under vFunc, a type/function/args
    // mapping, and a bare &name(args) value.
    EXPECT_TRUE(core::equals(run("Sum", yaml("{vFunc: '&add(2, 3)'}")), core::Value(5)));
    EXPECT_TRUE(core::equals(run("Sum2", yaml("{type: vFunc, function: add, args: [4, 5]}")), core::Value(9)));
    EXPECT_TRUE(core::equals(run("Sum3", core::Value("&add(1, 1)")), core::Value(2)));
    // Each call leaves {"result", "stdout"} in order, for page streaming to pair with its calls.
    EXPECT_EQ(core::repr((*h_)->_vfunc_results),
              "[{'result': 5, 'stdout': ''}, {'result': 9, 'stdout': ''}, {'result': 2, 'stdout': ''}]");
    // An argument that is itself a call is refused with SyntaxError.
    EXPECT_THROW(run("Bad", yaml("{vFunc: '&add(__import__(1))'}")), core::SyntaxError);
}

TEST_F(DispatcherTest, TheBridgeModeBuffersMenusAndDialogs) {
    start();
    (*h_)->display()->set_mode("vPalvar");
    // In bridge mode a menu and a dialog answer None and are buffered as events, in call order,
    // instead of waiting for input.
    EXPECT_TRUE(run("~Main*", yaml("[A, B]")).is_none());
    EXPECT_TRUE(run("Ask", yaml("{vDialog: {fields: [name]}}")).is_none());
    const core::Value events = (*h_)->display()->collect_buffered_events();
    ASSERT_EQ(events.as_list().size(), 2u);
    EXPECT_EQ(core::str(events.as_list()[0].get("display_event")), "vMenu");
    EXPECT_EQ(core::str(events.as_list()[1].get("display_event")), "vDialog");
    EXPECT_EQ(output(), "");
}

TEST_F(DispatcherTest, NestedWorkflowsAndLinksNeedAWalker) {
    start();
    // Without a walker to run them, a nested vWizard step or a vLink step raises RuntimeError.
    EXPECT_THROW(run("vWizard", yaml("{a: b}")), core::RuntimeError);
    EXPECT_THROW(run("vLink", core::Value("Other")), core::RuntimeError);
}

}  // namespace
}  // namespace halcor
