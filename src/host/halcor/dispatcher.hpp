#pragma once
// Dispatcher: runs one step of the page language (dispatch.handle).
//
// Step words, usable as the step key ("vText: Hello") or as keys of the step's mapping
// ("Intro: {vText: Hello}"; several words in one mapping run in order, answering the last):
//   vText, vH1..vH6, vUL, vOL, vTable, vMD, vImage, vURL   display shorthands; a text value is
//        the content, a list the items (vUL/vOL) or rows (vTable), a mapping the event fields.
//        Plural forms (vTexts, vH2s, ...) take a list and show each entry. Answer: none.
//   vDisplay   a display event mapping ({"event": "text", "content": ...}); answer: none.
//   vDialog    collects fields; terminal: asks each one and answers a mapping of field to answer
//              (a single "prompt" answers the text); with an "onSubmit" holding "vData" the
//              answers are then stored through the data layer (false when that fails, with the
//              reasons shown); bridge: buffers the dialog event, answers none. Field types:
//              text (default), int (a whole number), number/float (an integer or a decimal),
//              bool/confirm (yes/no, y/n, true/false, 1/0), password (not echoed), select (one of
//              "options", by number or text), email; "required", "default", "validate: email".
//   vInput     asks one question: the value is the prompt (a text, or a mapping with "prompt");
//              terminal: reads a line; bridge: the instance's input hook asks the browser
//              ("request_input"). Answers the trimmed line as data (TypedAnswer).
//   vFunc      "&name(args)" or {"function": name, "args": [...]}: calls a registered function
//              and answers its result (also kept in the instance's `_vfunc_results`).
//   vLink      follows a link to another block through the walker; answers that run's answer.
//              As a step's own value ({"vLink": target}) the mapping itself is answered, so the
//              stepping loop follows it as a navigation result.
//   vWizard    runs a nested workflow through the walker and answers its results container. A
//              nested run that goes back ("vBack") answers "vBounce": leaving a nested workflow
//              returns to the enclosing menu instead of leaving the enclosing run.
//   vLogin / vLogout  terminal: asks user name and password; bridge: reads "username" and
//              "password" from the value. Answers whether the login succeeded / true.
//   vData      a data step on the app's SQLite database (host/halcor/data/data_steps.hpp): the
//              request itself, flat or wrapped; answers its result, or false with the messages in
//              the session's "_vdata_errors" (a failing step of a transaction throws instead).
// Other shapes:
//   a key holding "*" whose value is a list of option keys (or a mapping of option key to
//   label, or {"title": ..., "options": [...]}) is a menu: terminal: shows the crumb trail and
//   the numbered options and answers the chosen option key, picked by its number, the key
//   itself, its label or its readable name ("$^Quick_Tip" reads "quick tip"); "0"/"back"
//   answers "vBack", "q"/"quit" answers "exit"; bridge: buffers a "vMenu" event, answers none.
//   a flat step {"type": "vDisplay"|"vDialog"|"vData"|"vFunc", ...fields} runs that word;
//   a menu item {"label", "description", "action"} shows its label and answers its action;
//   a text that is a navigation signal, "vBounce" or a "$" block jump is answered as it is; a
//   text whose first character after spaces and tabs is "&" is a function invocation
//   (is_invocation); any other text is shown and answered (shown_as_text);
//   any other value is answered as it is.
// Metadata entries ("if", "vRBAC", keys beginning with "_") inside a step mapping are ignored, and
// so are other keys beside its step words ("colour: red" next to "vText"), as in the browser; the
// loader reports those when it reads the page file (page_check.hpp).
// Mistakes are errors, so the step fails with a message rather than showing nothing: a key spelt
// like a step word ("v" and a capital letter) that is none, a flat step of an unknown "type", a
// list given to a display word that shows one text (vText, vH2, ...).
// A display word given the answer of a failed "_data" query (data::QueryFailure) shows that
// failure as an error.
//
// Templates ("{{ vHat.key.field }}", "{{ data.name }}", vHat[key]) are filled in by the engine,
// once, before the step reaches the dispatcher (host/halcor/page_templates.hpp); nothing here
// renders a text again, so what a template inserted is shown as it is.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "host/halcor/data/data_service.hpp"
#include "workflow/host_api/services.hpp"

namespace halcor {

class Halcor;

// The display event that the singular shorthand `word` (vText, vH1..vH6, vUL, vOL, vTable, vMD,
// vImage, vURL) makes of `value`, or none when `word` is no singular shorthand.
core::Value shorthand_display_event(const std::string& word, const core::Value& value);
// The event name that shorthand_display_event gives `word` before the fields of its value ("text"
// for vText, "header" for vH1..vH6, ...); empty when `word` is no singular shorthand.
std::string_view shorthand_event_name(std::string_view word);

// True when a text step `text` is shown as a line of text: it is no navigation signal, "vBounce"
// or "$" block jump (answered as they are) and no function invocation (is_invocation).
bool shown_as_text(const core::Value& text);

class Dispatcher : public Dispatch {
  public:
    explicit Dispatcher(Halcor& halcor);

    core::Value handle(const std::string& key, const core::Value& value, const core::Value& context,
                       Walker* walker) override;
    // The block-data launcher of the data layer ("_data" blocks).
    Launcher* launcher() override { return data_->launcher(); }
    // The data layer: data steps, block data and the instance's default schema cache.
    data::DataService& data() { return *data_; }

    // True for the step words listed above (plural shorthands included).
    static bool is_step_word(const std::string& key);

  private:
    // The options of a menu step: the option keys, their labels and the menu's title.
    struct MenuOptions {
        std::string title;
        std::vector<std::string> keys;
        std::vector<std::string> labels;
    };
    // The fields of a dialog; `single` when it is one prompt, which answers its text.
    struct DialogFields {
        core::Value fields;
        bool single = false;
    };
    // One field's answer; `typed_text` when it is text the user typed (not a default or choice).
    struct FieldAnswer {
        core::Value value;
        bool typed_text = false;
    };

    // The shapes of a step (see the header comment), one function each.
    static bool is_menu_step(const std::string& key, const core::Value& value);
    core::Value mapping_step(const std::string& key, const core::Value& value, const core::Value& context,
                             Walker* walker);
    core::Value flat_step(const std::string& word, const std::string& key, const core::Value& value,
                          const core::Value& context, Walker* walker);
    // True when the mapping holds a step word; a key spelt like a step word that is none throws
    // core::ValueError. Other keys beside the words are left out (page_check reports them at load).
    static bool holds_step_words(const core::Value& value);
    core::Value word_step(const std::string& key, const core::Value& value, const core::Value& context, Walker* walker);
    // Runs the words of `fields` before `last_word` (a key of it); answers the value of a link
    // met among them, which ends the step, or null.
    const core::Value* run_words_before(const std::string& key, const core::Dict& fields, const core::Value& last_word,
                                        const core::Value& context, Walker* walker);
    core::Value menu_item(const core::Value& item);
    core::Value text_step(const core::Value& text, const core::Value& context);

    // The frames of the way from handle to input stay on the stack while a question waits for its
    // answer (a page's browser): they keep few locals, and other ways run in calls of their own.
    core::Value run_word(const std::string& word, const core::Value& value, const core::Value& context, Walker* walker,
                         const std::string& step_key);
    // Every word but vInput.
    core::Value run_other_word(const std::string& word, const core::Value& value, const core::Value& context,
                               Walker* walker, const std::string& step_key);
    // The answer of a step that is a link ({"vLink": target}), which the stepping loop follows.
    static core::Value link_answer(const core::Value& target);
    [[noreturn]] static void throw_unknown_type(const std::string& word);
    // Shows `event` (a new event the dispatcher made: the display keeps it without a copy).
    core::Value show(core::Value event);
    // Shows the messages of the data step that just failed (the session's "_vdata_errors").
    void show_data_errors();
    core::Value menu(const std::string& key, const core::Value& spec, Walker* walker);
    static MenuOptions menu_options(const std::string& key, const core::Value& spec);
    // Brings the crumb trail to the menu `key`; answers the trail as shown above the menu.
    std::string enter_menu_trail(const std::string& key, Walker* walker);
    // Asks for an option of `menu`; "?" lists the options again (so does an empty answer when only
    // the title was shown, `compact`).
    core::Value ask_menu_choice(const std::string& key, const MenuOptions& menu, bool compact);
    // Writes the menu's title and numbered options, and notes where they stand on the screen.
    void list_menu(const std::string& key, const MenuOptions& menu);
    core::Value dialog(const std::string& key, const core::Value& spec);
    DialogFields dialog_fields(const std::string& key, const core::Value& spec);
    // Asks one field until its answer is acceptable.
    FieldAnswer ask_field(const core::Value& field);
    core::Value input(const core::Value& spec);
    // The prompt of an input step (a ValueError when it has none), and the answer typed to it.
    std::string input_prompt(const core::Value& spec);
    static core::Value typed_answer(const std::string& line);
    core::Value function(const core::Value& spec, const core::Value& context);
    core::Value login(const core::Value& spec);
    core::Value nested(const core::Value& block, const core::Value& context, Walker* walker,
                       const std::string& step_key);
    core::Value link(const core::Value& target, Walker* walker);

    // Where each menu's options were last listed (the display's row count then) and what they
    // were; a menu shown again while they are on the screen shows its title only.
    struct ListedMenu {
        std::size_t at_row = 0;
        std::vector<std::string> labels;
    };
    std::map<std::string, ListedMenu> listed_menus_;

    Halcor& halcor_;
    std::unique_ptr<data::DataService> data_;
};

}  // namespace halcor
