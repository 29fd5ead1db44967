/*
 * Checks how the display turns events into terminal text and how it reads answers. render_event
 * makes each event into lines, and TerminalDisplay writes those lines to the scripted output or,
 * in the vPalvar bridge mode, buffers the events and asks an input hook or pending-input slots for
 * answers. Terminal reads strip line ends, show control characters as escapes, refuse answers over
 * MAX_ANSWER_BYTES and raise InputClosed at the end of input. The run budget must not keep written
 * output counted, and a stopped budget ends a long table or list. The last tests cover the
 * bridge-only instance, password masking and filling a dialog context into an action.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/yaml.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

// Ends every line with a newline, so a whole rendering can be compared as one string and an empty
// vector gives "".
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Traced: a header at indent 1 or 2 starts with a blank line and is underlined with = or - as long
// as its text, while deeper ones get that many # marks. A header uses label when there is no
// content. List items are indented two spaces, bulleted or numbered from 1. An unknown event shows
// its name in brackets and its other fields as compact JSON, and a bare value is its own line.
TEST(RenderEvent, ShowsEachEventAsReadableLines) {
    struct Case {
        core::Value event;
        const char* expected;
    };
    // Table columns come from columns or, without it, from the keys of the rows. Each column is as
    // wide as its widest entry, and the rule under the header joins the dash runs with +. A row
    // given as a list fills the columns by position, and an empty last cell ends the line at the
    // bar.
    const Case cases[] = {
        {core::Value::dict({{"event", "text"}, {"content", "Hello"}, {"indent", 1}}), "  Hello\n"},
        {core::Value::dict({{"event", "header"}, {"indent", 1}, {"label", "Title"}}), "\nTitle\n=====\n"},
        {core::Value::dict({{"event", "header"}, {"indent", 2}, {"content", "Sub"}}), "\nSub\n---\n"},
        {core::Value::dict({{"event", "header"}, {"indent", 4}, {"content", "Small"}}), "#### Small\n"},
        {core::Value::dict({{"event", "list"}, {"style", "bullet"}, {"items", core::Value::list({"a", "b"})}}),
         "  - a\n  - b\n"},
        {core::Value::dict({{"event", "list"}, {"style", "number"}, {"items", core::Value::list({"a", "b"})}}),
         "  1. a\n  2. b\n"},
        {core::Value::dict({{"event", "vTable"},
                            {"columns", core::Value::list({"n", "word"})},
                            {"rows", core::Value::list({core::Value::dict({{"n", 1}, {"word", "one"}}),
                                                        core::Value::list({22, "two"})})}}),
         "n  | word\n---+-----\n1  | one\n22 | two\n"},
        // An empty cell (a database NULL, a missing key) shows as empty, not as "None".
        {core::Value::dict(
             {{"event", "vTable"},
              {"rows", core::Value::list({core::Value::dict({{"id", 1}, {"team", core::Value()}}),
                                          core::Value::dict({{"id", 2}}), core::Value::list({3, core::Value()})})}}),
         "id | team\n---+-----\n1  |\n2  |\n3  |\n"},
        {core::Value::dict({{"event", "error"}, {"content", "Boom"}}), "Error: Boom\n"},
        {core::Value::dict({{"event", "success"}, {"content", "Done"}}), "Success: Done\n"},
        {core::Value::dict({{"event", "vURL"}, {"label", "Docs"}, {"href", "https://x"}}), "Docs <https://x>\n"},
        {core::Value::dict({{"event", "mystery"}, {"x", 1}}), "[mystery] {\"x\":1}\n"},
        {core::Value("bare"), "bare\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(render_event(c.event)), c.expected) << core::repr(c.event);
}

// In the default Kivel mode each call writes at once. vDeclare step lines are left out until
// show_step_lines is set, but an ERROR declaration in full style is framed by runs of =. Each
// indent level adds two spaces.
TEST(TerminalDisplay, WritesInTheTerminalAndBuffersInTheBridgeMode) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    TerminalDisplay& display = *h->display();
    EXPECT_EQ(display.mode(), "Kivel");

    display.handle(core::Value::dict({{"event", "text"}, {"content", "shown"}}));
    display.vDeclare("vKey: step", "MAIN", 2, "single");               // step lines are off by default
    display.vDeclare("Dispatch error for: step", "ERROR", 1, "full");  // errors always show
    display.text("Press Enter to continue...", 1, false);
    EXPECT_EQ(h.output.str(),
              "shown\n  ================= Dispatch error for: step =================\n"
              "  Press Enter to continue...\n");
    display.show_step_lines = true;
    display.vDeclare("vKey: step", "MAIN", 2, "single");
    EXPECT_NE(h.output.str().find("    -- vKey: step\n"), std::string::npos);

    // After the switch nothing more reaches the output. The three calls, text included, land in
    // the buffer in order and are collected in the older form.
    display.set_mode("vPalvar");
    EXPECT_TRUE(display.bridge_mode());
    const std::string before = h.output.str();
    display.handle(core::Value::dict({{"event", "text"}, {"content", "buffered"}}));
    display.text("line", 0, false);
    display.handle(core::Value::dict({{"event", "button"}, {"label", "Go"}, {"content", 3}}));
    EXPECT_EQ(h.output.str(), before);
    const core::Value events = display.collect_buffered_events();
    ASSERT_EQ(events.as_list().size(), 3u);
    // The texts a denied block's notices are read from stand at the top level as well.
    EXPECT_EQ(core::repr(events.as_list()[0]),
              "{'display_event': 'text', 'data': {'content': 'buffered'}, 'content': 'buffered'}");
    EXPECT_EQ(core::repr(events.as_list()[2]),
              "{'display_event': 'button', 'data': {'label': 'Go', 'content': 3}, 'label': 'Go'}");
    // Collecting drains the buffer, so a second call returns an empty list.
    EXPECT_TRUE(display.collect_buffered_events().as_list().empty());
}

// A 1 MiB budget is in scope. Each of the 200 rounds writes four 10,000-character lines, about 8
// MB in all. budget.used() after any round must not exceed its value after the first round, so
// nothing written stays charged to the run.
TEST(TerminalDisplay, WhatIsWrittenOutIsNotHeldAgainstTheRun) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    TerminalDisplay& display = *h->display();
    display.show_step_lines = true;
    core::RunBudget budget(1 << 20);
    const core::RunBudgetScope scope(budget);
    // Each kind of line, written many times over: far more than the budget, none of it kept once
    // the terminal has taken it.
    const std::string long_text(10000, 't');
    std::size_t written = 0;
    std::optional<std::size_t> after_first;
    for (int i = 0; i < 200; ++i) {
        display.handle(core::Value::dict({{"event", "text"}, {"content", long_text}}));
        display.vDeclare(long_text, "ERROR", 1, "full");
        display.vDeclare(long_text, "MAIN", 2, "single");
        display.text(long_text, 1, true);
        written += h.output.str().size();
        // Emptying the captured output each round keeps the test's own stream from growing, while
        // written keeps the total for the final check.
        h.output.str("");
        // The first round sets the baseline, so what the display allocates once may be counted,
        // but later rounds must add nothing.
        if (!after_first) after_first = budget.used();
        ASSERT_LE(budget.used(), *after_first) << i;
    }
    EXPECT_GT(written, std::size_t{1} << 20);
}

TEST(TerminalDisplay, ATableOrListOfARunThatIsToEndEndsWithIt) {
    core::Value rows = core::Value::list();
    for (int i = 0; i < 100; ++i) rows.as_list().push_back(core::Value::dict({{"n", i}}));
    const core::Value table = core::Value::dict({{"event", "vTable"}, {"rows", rows}});
    const core::Value list = core::Value::dict({{"event", "list"}, {"items", rows}});
    // 100 rows with one key render as 102 lines: the header, the rule and one line per row.
    EXPECT_EQ(render_event(table).size(), 102U);
    core::RunBudget stopped(1 << 20);
    const core::RunBudgetScope scope(stopped);
    // Once the budget in scope is stopped, render_event throws RunStopped for both a table and a
    // list instead of rendering them.
    stopped.stop();
    EXPECT_THROW(render_event(table), core::RunStopped);
    EXPECT_THROW(render_event(list), core::RunStopped);
}

// Scripted answers are read one line at a time with \r\n or \n removed and echoed after the
// prompt. The six-character password is echoed as eight stars. When input runs out, read_line
// throws InputClosed and sets _shutdown_requested.
TEST(TerminalDisplay, ReadsScriptedAnswersAndEndsCleanlyAtTheEndOfInput) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root(), "first\r\nsecret\n");
    TerminalDisplay& display = *h->display();
    EXPECT_EQ(display.read_line("Name: "), "first");
    EXPECT_EQ(display.read_password("Password: "), "secret");
    EXPECT_EQ(h.output.str(), "Name: first\nPassword: ********\n");  // a password is never echoed
    EXPECT_FALSE(h->_shutdown_requested);
    EXPECT_THROW(display.read_line("More: "), InputClosed);
    EXPECT_TRUE(h->_shutdown_requested);
}

TEST(TerminalDisplay, ControlCharactersReachTheTerminalOnlyMadeVisible) {
    testing::TempApp app;
    // An answer that would clear the screen and set the window title, with a NUL byte in it.
    testing::ScriptedHalcor h(app.root(), std::string("Eve\x1b[2J\x1b]0;owned\x07", 17) + std::string(1, '\0') + "!\n");
    TerminalDisplay& display = *h->display();
    const std::string answer = display.read_line("Name\x1b[31m: ");
    EXPECT_EQ(answer, "Eve\x1b[2J\x1b]0;owned\x07!");  // kept as data, without the NUL byte
    display.handle(core::Value::dict({{"event", "text"}, {"content", "Hello " + answer}}));
    display.handle(core::Value::dict({{"event", "list"},
                                      {"items", core::Value::list({"a\rb",
                                                                   "c\xc2\x9b"
                                                                   "d"})}}));
    display.write_line("tab\tand back\\slash stay");
    EXPECT_EQ(h.output.str(),
              "Name\\x1b[31m: Eve\\x1b[2J\\x1b]0;owned\\x07!\n"
              "Hello Eve\\x1b[2J\\x1b]0;owned\\x07!\n"
              "  - a\\x0db\n"
              "  - c\\u009bd\n"
              "tab\tand back\\slash stay\n");
}

// An answer one byte over MAX_ANSWER_BYTES is not taken: a notice is written and the same prompt
// is asked again, while an answer of exactly the cap is accepted. input_count counts only accepted
// answers, going 0, 1, 2.
TEST(TerminalDisplay, AnAnswerLongerThanTheCapIsRefusedAndAskedAgain) {
    testing::TempApp app;
    testing::ScriptedHalcor h(
        app.root(), std::string(MAX_ANSWER_BYTES + 1, 'x') + "\n" + std::string(MAX_ANSWER_BYTES, 'y') + "\nshort\n");
    TerminalDisplay& display = *h->display();
    EXPECT_EQ(display.input_count(), 0u);
    EXPECT_EQ(display.read_line("Name: "), std::string(MAX_ANSWER_BYTES, 'y'));  // the cap itself is fine
    EXPECT_EQ(display.input_count(), 1u);
    EXPECT_EQ(display.read_line("Name: "), "short");
    const std::string out = h.output.str();
    // The refused answer is echoed only as "(a longer answer)", and the notice gives the cap as
    // 65536 bytes.
    EXPECT_EQ(out.rfind("Name: (a longer answer)\nThat answer is longer than 65536 bytes and was not taken; please "
                        "answer again.\nName: yyy",
                        0),
              0u)
        << out.substr(0, 200);
    // No part of the refused answer reaches the output.
    EXPECT_EQ(out.find("xxx"), std::string::npos);
    EXPECT_EQ(display.input_count(), 2u);
}

// With the third argument true, the pause prompt uses up the empty line before the next read.
// Without it the pause reads nothing, so the first scripted line goes to the next read.
TEST(TerminalDisplay, APausePromptWaitsForEnterOnlyForAPerson) {
    testing::TempApp app;
    testing::ScriptedHalcor person(app.root(), "\nnext\n", true);
    person->display()->text("Press Enter to continue...", 1, false);
    EXPECT_EQ(person->display()->read_line("> "), "next");
    testing::ScriptedHalcor script(app.root(), "next\n");
    script->display()->text("Press Enter to continue...", 1, false);
    EXPECT_EQ(script->display()->read_line("> "), "next");
}

// In vPalvar mode a read with no _sandbox_input hook throws RuntimeError. Once the hook is set, it
// receives the prompt and its answer is returned.
TEST(TerminalDisplay, AsksTheInputHookInTheBridgeMode) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    TerminalDisplay& display = *h->display();
    display.set_mode("vPalvar");
    EXPECT_THROW(display.read_line("Name: "), core::RuntimeError);

    std::string asked;
    h->_sandbox_input = [&](const std::string& prompt, const core::Value&) {
        asked = prompt;
        return std::string("from browser");
    };
    EXPECT_EQ(display.read_line("Name: "), "from browser");
    EXPECT_EQ(asked, "Name: ");

    // A browser answer fills the waiting slot of the page load, once.
    h->_palvar_pending_inputs = std::make_shared<PendingInputTable>();
    auto slot = std::make_shared<PendingInputSlot>("conn-1");
    h->_palvar_pending_inputs->add("req-1", slot);
    EXPECT_FALSE(display.handle_input_response("req-unknown", "x"));
    EXPECT_TRUE(display.handle_input_response("req-1", "answer"));
    EXPECT_FALSE(display.handle_input_response("req-1", "again"));
    // A zero wait returns at once, because the answer is already in the slot.
    EXPECT_EQ(core::str(slot->wait_for(std::chrono::milliseconds(0)).value_or("")), "answer");

    // An answer without a value arrives as none, and the step reads it as an empty answer.
    auto empty = std::make_shared<PendingInputSlot>("conn-1");
    h->_palvar_pending_inputs->add("req-2", empty);
    // A none answer stays none in the slot. read_password turns a none from the hook into "" and
    // passes the hook the options {'type': 'password'}.
    EXPECT_TRUE(display.handle_input_response("req-2", core::Value()));
    const auto answer = empty->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_none());
    core::Value options_seen;
    h->_sandbox_input = [&](const std::string&, const core::Value& options) {
        options_seen = options;
        return core::Value();
    };
    EXPECT_EQ(display.read_password("Password: "), "");
    EXPECT_EQ(core::repr(options_seen), "{'type': 'password'}");
}

// Halcor::for_bridge builds an instance over a SharedApp. It starts in vPalvar, takes its app name
// from the shared app.yaml and uses the shared loader itself.
TEST(TerminalDisplay, TheBridgeFlavourHasNoTerminal) {
    testing::TempApp app;
    app.write("app.yaml", "name: Bridge app\n");
    const SharedApp shared(app.root());
    core::RecordingLogger logger;
    auto h = Halcor::for_bridge(shared, &logger);
    TerminalDisplay& display = *h->display();
    EXPECT_EQ(display.mode(), "vPalvar");
    EXPECT_EQ(h->config().app_name(), "Bridge app");
    EXPECT_EQ(&h->loader(), shared.loader.get());
    // A terminal read is an error even when the session is switched to the terminal mode: the
    // instance never reads the server's standard input.
    display.set_mode("Kivel");
    display.write_line("nowhere");
    // Reads throw RuntimeError even in Kivel mode, and unlike the end of scripted input they leave
    // _shutdown_requested unset.
    EXPECT_THROW(display.read_line("Name: "), core::RuntimeError);
    EXPECT_THROW(display.read_password("Password: "), core::RuntimeError);
    EXPECT_FALSE(h->_shutdown_requested);
}

// safe_json_dumps writes compact JSON without spaces. _mask_passwords_in_dict replaces the
// password and new_password values with eight stars, in nested mappings too, and keeps the other
// keys. The session id is vS_ plus eight characters, eleven in all.
TEST(Halcor, SerialisesAndMasksPasswords) {
    testing::TempApp app;
    testing::ScriptedHalcor h(app.root());
    EXPECT_EQ(h->safe_json_dumps(core::Value::dict({{"a", core::Value::list({1, "x"})}})), "{\"a\":[1,\"x\"]}");
    const core::Value masked = _mask_passwords_in_dict(core::Value::dict(
        {{"user", "ann"}, {"password", "pw"}, {"nested", core::Value::dict({{"new_password", "pw2"}})}}));
    EXPECT_EQ(core::repr(masked), "{'user': 'ann', 'password': '********', 'nested': {'new_password': '********'}}");
    const std::string id = core::str(h->session().get("vS_id"));
    EXPECT_EQ(id.size(), 11u);
    EXPECT_EQ(id.rfind("vS_", 0), 0u);
}

// inject_placeholders fills the {{ }} references of the action from the dialog context into a new
// value. A value that is one whole reference takes the referenced value with its kind, as age
// becomes the number 7 and fields.1 becomes 'email'. A reference inside text is replaced by its
// text, and a missing one by None with a debug log line. References under vHat, absent from the
// context, stay as written.
TEST(Halcor, InjectsTheDialogContextIntoASubmitAction) {
    core::RecordingLogger logger;
    const core::Value dialog_context = core::from_yaml(R"Y(
model: "@.schemas.users"
table: users
fields: [name, email]
vConv: {name: "O'Hara \\ {{ vHat.secret }}", email: ann@example.org, age: 7}
)Y");
    const core::Value action = core::from_yaml(R"Y(
vData: {model: "{{ model }}", action: insert, data: {name: "{{ vConv.name }}", age: "{{ vConv.age }}"}}
text: "Thanks {{vConv.email}}, {{ vConv.missing }} and {{ vHat.step }}"
vFunc: "&notify({{ vConv.name }}, '{{ vConv.email }}', \"{{ vConv.name }}\")"
list: ["{{ fields.1 }}", 3]
)Y");
    const core::Value injected = inject_placeholders(action, dialog_context, logger);
    // A whole reference keeps its kind; inserted text is never read as a template again.
    EXPECT_EQ(core::repr(injected.get("vData")),
              "{'model': '@.schemas.users', 'action': 'insert', 'data': {'name': \"O'Hara \\\\ {{ vHat.secret }}\", "
              "'age': 7}}");
    EXPECT_EQ(core::str(injected.get("text")), "Thanks ann@example.org, None and {{ vHat.step }}");
    EXPECT_EQ(core::repr(injected.get("list")), "['email', 3]");
    // Inside an invocation each value is one argument, whatever it holds.
    const std::string call = core::str(injected.get("vFunc"));
    const Invocation parsed = parse_invocation(call);
    EXPECT_EQ(parsed.name, "notify");
    EXPECT_EQ(core::repr(core::Value::list(parsed.args)),
              "[\"O'Hara \\\\ {{ vHat.secret }}\", 'ann@example.org', \"O'Hara \\\\ {{ vHat.secret }}\"]");
    // The action itself is unchanged.
    EXPECT_EQ(core::str(action.get("text")), "Thanks {{vConv.email}}, {{ vConv.missing }} and {{ vHat.step }}");
    EXPECT_EQ(logger.texts(core::LogLevel::Debug),
              (std::vector<std::string>{"[vDialog] Placeholder not found: vConv.missing"}));
}

}  // namespace
}  // namespace halcor
