#include "host/halcor/dispatcher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "host/halcor/auth.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_markers.hpp"
#include "workflow/workflow_constants.hpp"

namespace halcor {

namespace {

constexpr int MAX_ASKS = 1000;  // re-asks of one answer before giving up

// `w` is the word `word`: a comparison of known length, which the compiler makes inline (the
// display words are compared on every step).
template <std::size_t N>
bool is_word(std::string_view w, const char (&word)[N]) {
    return w.size() == N - 1 && std::memcmp(w.data(), word, N - 1) == 0;
}

bool is_header_word(std::string_view w) {
    return w.size() == 3 && w[0] == 'v' && w[1] == 'H' && w[2] >= '1' && w[2] <= '6';
}

// The display event name of a singular shorthand word, or empty.
std::string_view shorthand_event(std::string_view w) {
    // Asked of every step key (and of every key of a step mapping) on each page: the words are
    // told apart by their size first, so most keys are turned down after one comparison.
    if (w.size() < 3 || w[0] != 'v') return "";
    switch (w.size()) {
        case 3:
            if (is_header_word(w)) return "header";
            if (is_word(w, "vUL") || is_word(w, "vOL")) return "list";
            if (is_word(w, "vMD")) return "rich_text";
            return "";
        case 4:
            return is_word(w, "vURL") ? "vURL" : "";
        case 5:
            return is_word(w, "vText") ? "text" : "";
        case 6:
            if (is_word(w, "vTable")) return "vTable";
            if (is_word(w, "vImage")) return "image";
            return "";
        default:
            return "";
    }
}

bool is_plural_shorthand(std::string_view w) {
    return w.size() > 1 && w.back() == 's' && !shorthand_event(w.substr(0, w.size() - 1)).empty();
}

bool is_meta_key(const core::Value& k) {
    if (!k.is_str()) return true;
    const std::string_view s = k.as_str();
    return is_word(s, "if") || is_word(s, "vRBAC") || (!s.empty() && s[0] == '_');
}

// A text step that is a navigation answer, handed back as it is.
bool is_signal_text(const core::Value& text) {
    const std::string& s = text.as_str();
    return vwizard::workflow_constants::is_navigation_signal(s) || s == vwizard::workflow_constants::SIGNAL_VBOUNCE ||
           vwizard::step_markers::is_block_jump(text);
}

// A key spelt like a step word: "v" and a capital letter ("vText", "vFoo").
bool word_shaped(const std::string& key) {
    return key.size() > 1 && key[0] == 'v' && std::isupper(static_cast<unsigned char>(key[1])) != 0;
}

// The step words, for messages.
constexpr const char* KNOWN_WORDS =
    "vText, vH1..vH6, vUL, vOL, vTable, vMD, vImage, vURL (and their plurals), vDisplay, vDialog, vInput, vFunc, "
    "vLink, vWizard, vLogin, vLogout, vData";

// The most characters of a refused answer repeated back to the user.
constexpr std::size_t MAX_ECHOED_ANSWER = 60;

// The failed "_data" query a display step was given (its value, or the rows of its mapping).
std::shared_ptr<data::QueryFailure> failed_query(const core::Value& value) {
    if (auto failure = value.object_as<data::QueryFailure>()) return failure;
    if (!value.is_dict()) return nullptr;
    // Only an object can be a failure: a mapping of plain fields (most steps) is not looked into.
    const core::Dict& fields = value.as_dict();
    if (std::none_of(fields.begin(), fields.end(), [](const auto& field) { return field.second.is_object(); }))
        return nullptr;
    for (const char* field : {"rows", "items", "data", "content"}) {
        if (auto failure = value.get(field).object_as<data::QueryFailure>()) return failure;
    }
    return nullptr;
}

// The whole number 1..`count` that `text` is, if it is one.
std::optional<std::size_t> whole_number_in(const std::string& text, std::size_t count) {
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > count) return std::nullopt;
    return n;
}

// The option of `options` that the answer names, by its number or its text (in any case).
std::optional<core::Value> chosen_option(const std::string& typed, const core::Value& options) {
    if (const std::optional<std::size_t> n = whole_number_in(typed, options.items().size())) {
        return options.items()[*n - 1];
    }
    for (const auto& option : options.items()) {
        if (core::lower(core::str(option)) == core::lower(typed)) return option;
    }
    return std::nullopt;
}

// The integer that `typed` is, if it is one.
std::optional<core::Value> whole_number(const std::string& typed) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), n);
    if (ec != std::errc() || ptr != typed.data() + typed.size()) return std::nullopt;
    return core::Value(n);
}

// The number that `typed` is: an integer when it is a whole number, else a finite decimal.
std::optional<core::Value> any_number(const std::string& typed) {
    if (std::optional<core::Value> whole = whole_number(typed)) return whole;
    double x = 0;
    const auto [ptr, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), x);
    if (ec != std::errc() || ptr != typed.data() + typed.size() || !std::isfinite(x)) return std::nullopt;
    return core::Value(x);
}

// The yes or no that `typed` says, if it says one (in any case).
std::optional<core::Value> yes_or_no(const std::string& typed) {
    const std::string low = core::lower(typed);
    if (low == "y" || low == "yes" || low == "true" || low == "1") return core::Value(true);
    if (low == "n" || low == "no" || low == "false" || low == "0") return core::Value(false);
    return std::nullopt;
}

// A name, an "@" and a domain with a dot.
bool looks_like_email(const std::string& typed) {
    const auto at = typed.find('@');
    return at != std::string::npos && at != 0 && typed.find('.', at) != std::string::npos;
}

std::string shortened(const std::string& answer) {
    if (answer.size() <= MAX_ECHOED_ANSWER) return answer;
    std::size_t cut = MAX_ECHOED_ANSWER;
    while (cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    return answer.substr(0, cut) + "...";
}

}  // namespace

std::string_view shorthand_event_name(std::string_view word) { return shorthand_event(word); }

core::Value shorthand_display_event(const std::string& word, const core::Value& value) {
    const std::string_view event_name = shorthand_event(word);
    if (event_name.empty()) return core::Value();
    // Made for every display step a page shows (twice: run and sent): its keys are made once.
    static const core::Value event_key("event");
    static const core::Value indent_key("indent");
    static const core::Value style_key("style");
    static const core::Value items_key("items");
    static const core::Value rows_key("rows");
    static const core::Value src_key("src");
    static const core::Value href_key("href");
    static const core::Value content_key("content");
    core::Value event = core::Value::dict();
    core::Dict& fields = event.as_dict();
    fields.reserve(value.is_dict() ? value.as_dict().size() + 2 : 3);
    fields.insert({event_key, core::Value(event_name)});
    if (is_word(event_name, "header")) fields.insert({indent_key, static_cast<int>(word[2] - '0')});
    if (is_word(word, "vOL"))
        fields.insert({style_key, "number"});
    else if (is_word(word, "vUL"))
        fields.insert({style_key, "bullet"});
    if (value.is_dict()) {
        for (const auto& [k, f] : value.as_dict()) {
            if (!is_meta_key(k)) event.set(k, f);  // may replace a field above, in its place
        }
    } else if (value.is_sequence()) {
        fields.insert({is_word(event_name, "list") ? items_key : rows_key, value});
    } else if (is_word(event_name, "image")) {
        fields.insert({src_key, value});
    } else if (is_word(event_name, "vURL")) {
        fields.insert({href_key, value});
    } else {
        fields.insert({content_key, value});
    }
    return event;
}

Dispatcher::Dispatcher(Halcor& halcor) : halcor_(halcor) {
    data::DataServiceOptions options;
    options.session = halcor.session();
    options.logger = halcor.logger();
    options.cache.app_dir = halcor.app_dir();
    options.cache.database_path = halcor.database_path();
    options.cache.load_schema = [&halcor](const std::string& path) { return halcor.schema_loader().handle(path); };
    options.cache.session_guard = [&halcor] {
        return std::static_pointer_cast<void>(std::make_shared<std::unique_lock<std::recursive_mutex>>(halcor.lock()));
    };
    // A page load hands its connection's schema cache to the engine; data steps then use it.
    options.active_cache = [&halcor]() -> SchemaCache* {
        return halcor.wizard != nullptr ? halcor.wizard->schema_cache() : nullptr;
    };
    data_ = std::make_unique<data::DataService>(std::move(options));
}

bool Dispatcher::is_step_word(const std::string& key) {
    static constexpr std::string_view words[] = {"vDisplay", "vDialog", "vInput",  "vFunc", "vLink",
                                                 "vWizard",  "vLogin",  "vLogout", "vData"};
    for (const std::string_view w : words) {
        if (key == w) return true;
    }
    return !shorthand_event(key).empty() || is_plural_shorthand(key);
}

core::Value Dispatcher::handle(const std::string& key, const core::Value& value, const core::Value& context,
                               Walker* walker) {
    // The engine has rendered the step's templates; nothing here renders text again.
    if (is_step_word(key)) return run_word(key, value, context, walker, key);
    if (is_menu_step(key, value)) return menu(key, value, walker);
    if (value.is_dict()) return mapping_step(key, value, context, walker);
    if (value.is_str()) return text_step(value, context);
    return value;
}

bool Dispatcher::is_menu_step(const std::string& key, const core::Value& value) {
    if (!vwizard::step_markers::is_menu(key)) return false;
    if (value.is_sequence()) return true;
    if (!value.is_dict() || value.as_dict().empty()) return false;
    if (value.contains("options")) return true;
    // A menu key whose mapping holds step words only is a step of those words.
    for (const auto& [k, _] : value.as_dict()) {
        if (!is_meta_key(k) && !is_step_word(core::str(k))) return true;
    }
    return false;
}

core::Value Dispatcher::mapping_step(const std::string& key, const core::Value& value, const core::Value& context,
                                     Walker* walker) {
    if (const core::Value* type = value.find("type"); type != nullptr && type->is_str()) {
        const std::string& word = type->as_str();
        if (word == "vDisplay" || word == "vDialog" || word == "vData" || word == "vFunc") {
            return flat_step(word, key, value, context, walker);
        }
        if (word_shaped(word)) throw_unknown_type(word);
    }
    if (holds_step_words(value)) return word_step(key, value, context, walker);
    if (value.contains("label") && value.contains("action")) return menu_item(value);
    return value;
}

[[gnu::noinline, noreturn]] void Dispatcher::throw_unknown_type(const std::string& word) {
    throw core::ValueError("Unknown step type '" + word +
                           "' (a flat step's type is vDisplay, vDialog, vData or vFunc)");
}

[[gnu::noinline]] core::Value Dispatcher::flat_step(const std::string& word, const std::string& key,
                                                    const core::Value& value, const core::Value& context,
                                                    Walker* walker) {
    core::Value fields = core::Value::dict();
    for (const auto& [k, f] : value.as_dict()) {
        if (!is_meta_key(k) && core::str(k) != "type") fields.set(k, f);
    }
    return run_word(word, fields, context, walker, key);
}

bool Dispatcher::holds_step_words(const core::Value& value) {
    bool any_word = false;
    for (const auto& [k, _] : value.as_dict()) {
        if (is_meta_key(k)) continue;
        const std::string& word = k.as_str();  // meta keys include every key that is no text
        // A misspelt word would otherwise make the step show nothing at all.
        if (word_shaped(word) && !is_step_word(word)) {
            throw core::ValueError("Unknown step word '" + word + "' (the step words are " + KNOWN_WORDS + ")");
        }
        any_word = any_word || is_step_word(word);
    }
    return any_word;
}

namespace {

// A key of a step mapping that is a step word (other keys are reported when the page file is
// loaded, and left out here).
bool is_word_key(const core::Value& k) { return !is_meta_key(k) && Dispatcher::is_step_word(k.as_str()); }

}  // namespace

core::Value Dispatcher::word_step(const std::string& key, const core::Value& value, const core::Value& context,
                                  Walker* walker) {
    // The words run in order and the last one answers the step. The last one runs from this
    // frame, which stays on the stack while it waits (a question to the browser); those before
    // it run in a call of their own.
    const core::Dict& fields = value.as_dict();
    auto last = fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (is_word_key(it->first)) last = it;
    }
    if (last == fields.end()) return core::Value();
    if (const core::Value* link = run_words_before(key, fields, last->first, context, walker))
        return link_answer(*link);
    const std::string& word = last->first.as_str();
    // A link is a navigation answer that the stepping loop follows.
    if (word == std::string_view("vLink")) return link_answer(last->second);
    return run_word(word, last->second, context, walker, key);
}

[[gnu::noinline]] const core::Value* Dispatcher::run_words_before(const std::string& key, const core::Dict& fields,
                                                                  const core::Value& last_word,
                                                                  const core::Value& context, Walker* walker) {
    for (const auto& [k, sub] : fields) {
        if (&k == &last_word) break;
        if (!is_word_key(k)) continue;
        const std::string& word = k.as_str();
        if (word == std::string_view("vLink")) return &sub;
        run_word(word, sub, context, walker, key);
    }
    return nullptr;
}

[[gnu::noinline]] core::Value Dispatcher::link_answer(const core::Value& target) {
    return core::Value::dict({{"vLink", target}});
}

core::Value Dispatcher::menu_item(const core::Value& item) {
    std::string line = core::str(item.get("label"));
    const core::Value description = item.get("description");
    if (!description.is_none()) line += " - " + core::str(description);
    show(core::Value::dict({{"event", "text"}, {"content", line}}));
    return item.get("action");
}

bool shown_as_text(const core::Value& text) {
    return text.is_str() && !is_signal_text(text) && !is_invocation(text.as_str());
}

core::Value Dispatcher::text_step(const core::Value& text, const core::Value& context) {
    if (is_signal_text(text)) return text;
    if (is_invocation(text.as_str())) return function(text, context);
    show(core::Value::dict({{"event", "text"}, {"content", text}}));
    return text;
}

core::Value Dispatcher::run_word(const std::string& word, const core::Value& value, const core::Value& context,
                                 Walker* walker, const std::string& step_key) {
    // A question waits for its answer with this frame on the stack: it is kept small, and every
    // other word runs in a call of its own.
    if (word == std::string_view("vInput")) return input(value);
    return run_other_word(word, value, context, walker, step_key);
}

[[gnu::noinline]] core::Value Dispatcher::run_other_word(const std::string& word, const core::Value& value,
                                                         const core::Value& context, Walker* walker,
                                                         const std::string& step_key) {
    using namespace std::string_view_literals;  // words compared by their size first
    // The display shorthands, most steps of a page, are told apart first.
    if (const std::string_view event_name = shorthand_event(word); !event_name.empty()) {
        // Block data whose query failed says so instead of showing an empty table.
        if (const auto failure = failed_query(value)) {
            return show(core::Value::dict({{"event", "error"}, {"content", failure->str()}}));
        }
        if (value.is_sequence() && event_name != "list" && event_name != "vTable") {
            throw core::ValueError(word + " takes a text or a mapping of event fields, not a list (" + word +
                                   "s shows each item of a list)");
        }
        return show(shorthand_display_event(word, value));
    }
    if (word == "vData"sv) {
        const core::Value result = data_->execute(value, context);
        if (core::equals(result, core::Value(false)) && !halcor_.display()->bridge_mode()) show_data_errors();
        return result;
    }
    if (word == "vDisplay"sv) {
        if (!value.is_dict()) return show(core::Value::dict({{"event", "text"}, {"content", value}}));
        // Made in the finished form of a display event ("event" first, a text), which the display
        // keeps as it is.
        const core::Value* named = value.find("event");
        core::Value event = core::Value::dict({{"event", named != nullptr ? core::str(*named) : std::string("text")}});
        for (const auto& [k, f] : value.as_dict()) {
            if (!is_meta_key(k) && !(k.is_str() && k.as_str() == "event")) event.set(k, f);
        }
        return show(std::move(event));
    }
    if (word == "vDialog"sv) return dialog(step_key, value);
    if (word == "vFunc"sv) return function(value, context);
    if (word == "vLink"sv) return link(value, walker);
    if (word == "vWizard"sv) return nested(value, context, walker, step_key);
    if (word == "vLogin"sv) return login(value);
    if (word == "vLogout"sv) {
        halcor_.auth()->logout();
        show(core::Value::dict({{"event", "info"}, {"content", "You are logged out."}}));
        return true;
    }
    if (is_plural_shorthand(word)) {
        const std::string singular = word.substr(0, word.size() - 1);
        const core::Value items = value.is_sequence() ? value : core::Value::list({value});
        for (const auto& item : items.items()) run_word(singular, item, context, walker, step_key);
        return core::Value();
    }
    throw core::ValueError("Unknown step word: " + word);
}

core::Value Dispatcher::show(core::Value event) {
    halcor_.display()->handle_taken(std::move(event));
    return core::Value();
}

void Dispatcher::show_data_errors() {
    core::Value messages;
    {
        auto guard = halcor_.lock();
        messages = halcor_.session().get(std::string(data::SESSION_KEY_VDATA_ERRORS));
    }
    if (!messages.is_sequence()) return;
    for (const auto& message : messages.items()) {
        show(core::Value::dict({{"event", "error"}, {"content", "Data step failed: " + core::str(message)}}));
    }
}

Dispatcher::MenuOptions Dispatcher::menu_options(const std::string& key, const core::Value& spec) {
    MenuOptions menu;
    menu.title = vwizard::step_markers::readable_name(key);
    core::Value options = spec;
    if (spec.is_dict() && spec.contains("options")) {
        options = spec.get("options");
        if (spec.contains("title")) menu.title = core::str(spec.get("title"));
    }
    if (options.is_sequence()) {
        for (const auto& o : options.items()) {
            if (o.is_dict() && o.as_dict().size() == 1) {
                menu.keys.push_back(core::str(o.as_dict().begin()->first));
                menu.labels.push_back(core::str(o.as_dict().begin()->second));
            } else {
                menu.keys.push_back(core::str(o));
                menu.labels.push_back(vwizard::step_markers::readable_name(core::str(o)));
            }
        }
    } else if (options.is_dict()) {
        for (const auto& [k, label] : options.as_dict()) {
            menu.keys.push_back(core::str(k));
            menu.labels.push_back(label.is_str() ? label.as_str() : vwizard::step_markers::readable_name(core::str(k)));
        }
    }
    return menu;
}

core::Value Dispatcher::menu(const std::string& key, const core::Value& spec, Walker* walker) {
    const MenuOptions menu = menu_options(key, spec);
    TerminalDisplay* display = halcor_.display();
    if (display->bridge_mode()) {
        core::Value items = core::Value::list();
        for (std::size_t i = 0; i < menu.keys.size(); ++i) {
            items.as_list().push_back(core::Value::dict({{"key", menu.keys[i]}, {"label", menu.labels[i]}}));
        }
        display->buffer_event("vMenu",
                              core::Value::dict({{"menu_key", key}, {"title", menu.title}, {"options", items}}));
        return core::Value();
    }
    const std::string crumbs = enter_menu_trail(key, walker);
    display->write_line("");
    if (!crumbs.empty()) display->write_line("[" + crumbs + "]", "VWIZARD");
    // Coming back to a menu whose options are still on the screen, its title is enough.
    const auto listed = listed_menus_.find(key);
    const std::size_t listing_rows = menu.keys.size() + 4;  // title, options, "0. Back", prompt, crumbs
    const bool on_screen = listed != listed_menus_.end() && listed->second.labels == menu.labels &&
                           display->rows_written() - listed->second.at_row + listing_rows <= display->screen_rows();
    if (on_screen) {
        display->write_line(menu.title, "BOLD");
        return ask_menu_choice(key, menu, true);
    }
    list_menu(key, menu);
    return ask_menu_choice(key, menu, false);
}

void Dispatcher::list_menu(const std::string& key, const MenuOptions& menu) {
    TerminalDisplay* display = halcor_.display();
    display->write_line(menu.title, "BOLD");
    for (std::size_t i = 0; i < menu.keys.size(); ++i) {
        display->write_line("  " + std::to_string(i + 1) + ". " + menu.labels[i]);
    }
    display->write_line("  0. Back", "MAIN");
    listed_menus_[key] = ListedMenu{display->rows_written(), menu.labels};
}

std::string Dispatcher::enter_menu_trail(const std::string& key, Walker* walker) {
    // The menu is the current place: bring the crumb trail back to it, or add it.
    CrumbNavigation* nav = halcor_.navigation();
    const core::Value before = nav->trail();
    bool in_trail = false;
    for (const auto& crumb : before.items()) in_trail = in_trail || core::str(crumb) == key;
    nav->handle_vCrumbs(key, walker, in_trail ? "POP_TO" : "APPEND");
    // The trail "Main > Settings", shown once there is more than the menu itself.
    const core::Value trail = nav->trail();
    std::string crumbs;
    if (trail.items().size() <= 1) return crumbs;
    for (const auto& crumb : trail.items()) {
        const std::string name = vwizard::step_markers::readable_name(core::str(crumb));
        if (!name.empty()) crumbs += (crumbs.empty() ? "" : " > ") + name;
    }
    return crumbs;
}

core::Value Dispatcher::ask_menu_choice(const std::string& key, const MenuOptions& menu, bool compact) {
    TerminalDisplay* display = halcor_.display();
    const std::string range = "Choose 1-" + std::to_string(menu.keys.size());
    for (int attempt = 0; attempt < MAX_ASKS; ++attempt) {
        const std::string prompt =
            range + (compact ? " (? lists the options, 0 back, q quit): " : " (0 back, q quit): ");
        const std::string answer{core::trim(display->read_line(prompt))};
        const std::string low = core::lower(answer);
        if (low == "?" || (compact && low.empty())) {
            list_menu(key, menu);
            compact = false;
            continue;
        }
        if (low == "0" || low == "b" || low == "back") return core::Value("vBack");
        if (low == "q" || low == "quit" || low == "exit") return core::Value("exit");
        if (const std::optional<std::size_t> n = whole_number_in(answer, menu.keys.size())) {
            return core::Value(menu.keys[*n - 1]);
        }
        for (std::size_t i = 0; i < menu.keys.size(); ++i) {
            if (!answer.empty() && (answer == menu.keys[i] || low == core::lower(menu.labels[i]) ||
                                    low == core::lower(vwizard::step_markers::readable_name(menu.keys[i])))) {
                return core::Value(menu.keys[i]);
            }
        }
        display->write_line("Not an option: " + shortened(answer), "ERROR");
    }
    return core::Value("exit");
}

core::Value Dispatcher::dialog(const std::string& key, const core::Value& spec) {
    TerminalDisplay* display = halcor_.display();
    if (display->bridge_mode()) {
        core::Value data = spec.is_dict() ? spec : core::Value::dict({{"prompt", spec}});
        display->buffer_event("vDialog", core::Value::dict({{"key", key}, {"dialog", data}}));
        return core::Value();
    }
    const DialogFields form = dialog_fields(key, spec);
    core::Value answers = core::Value::dict();
    bool typed_text = false;  // the last field's answer is text the user typed
    for (const auto& raw : form.fields.items()) {
        const core::Value field = raw.is_dict() ? raw : core::Value::dict({{"name", raw}});
        const FieldAnswer answer = ask_field(field);
        answers.set(core::str(field.get("name", "value")), answer.value);
        typed_text = answer.typed_text;
    }
    // A dialog whose "onSubmit" holds a data request stores its answers through the data layer;
    // a failed submission shows the reasons and answers false.
    const core::Value submit = spec.is_dict() ? spec.get("onSubmit") : core::Value();
    if (submit.is_dict() && submit.contains("vData")) {
        const auto [submitted, messages] = data_->submit_dialog(spec, answers);
        if (!submitted) {
            for (const auto& message : messages) display->write_line("  " + message, "ERROR");
            return false;
        }
        show(core::Value::dict({{"event", "success"}, {"content", "Form submitted successfully!"}}));
    }
    if (!form.single) return answers;
    // A typed answer is data: marked so that it never steers navigation (see TypedAnswer).
    if (typed_text) return core::Value(std::make_shared<TypedAnswer>(answers.as_dict().begin()->second.as_str()));
    return answers.as_dict().begin()->second;
}

Dispatcher::DialogFields Dispatcher::dialog_fields(const std::string& key, const core::Value& spec) {
    // A single prompt (a text, or a mapping without "fields") answers its text.
    if (spec.is_str()) return {core::Value::list({core::Value::dict({{"name", key}, {"label", spec}})}), true};
    if (spec.is_dict() && !spec.contains("fields")) {
        core::Value field = core::Value::dict({{"name", key}});
        for (const auto& [k, v] : spec.as_dict()) field.set(k, v);
        if (!field.contains("label")) field.set("label", spec.get("prompt", key));
        return {core::Value::list({field}), true};
    }
    core::Value fields;
    if (spec.is_dict()) {
        fields = spec.get("fields");
        const core::Value title = spec.get("title");
        if (!title.is_none()) show(core::Value::dict({{"event", "header"}, {"indent", 3}, {"content", title}}));
    } else if (spec.is_sequence()) {
        fields = spec;
    }
    if (!fields.is_sequence()) throw core::ValueError("A dialog needs \"fields\" (a list) or a \"prompt\"");
    return {fields, false};
}

Dispatcher::FieldAnswer Dispatcher::ask_field(const core::Value& field) {
    TerminalDisplay* display = halcor_.display();
    const std::string name = core::str(field.get("name", "value"));
    const std::string label =
        core::str(field.get("label", field.get("prompt", vwizard::step_markers::readable_name(name))));
    const std::string type = core::str(field.get("type", "text"));
    const std::string validate = core::str(field.get("validate", ""));
    const bool required = core::truthy(field.get("required")) || validate == "required";
    const core::Value fallback = field.get("default");
    const core::Value options = field.get("options");
    const bool select = type == "select" && options.is_sequence();
    if (select) {
        std::size_t n = 0;
        for (const auto& o : options.items()) display->write_line("  " + std::to_string(++n) + ". " + core::str(o));
    }
    std::string prompt = label;
    if (!fallback.is_none()) prompt += " [" + core::str(fallback) + "]";
    if (prompt.empty() || (prompt.back() != ':' && prompt.back() != '?')) prompt += ":";
    prompt += " ";

    // What a reader other than the terminal may show of the field (the browser's terminal).
    core::Value metadata = core::Value::dict(field.as_dict());
    metadata.set("type", type);
    metadata.set("required", required);
    for (int attempt = 0; attempt < MAX_ASKS; ++attempt) {
        std::string typed =
            type == "password" ? display->read_password(prompt, metadata) : display->read_line(prompt, metadata);
        if (type != "password") typed = std::string(core::trim(typed));
        if (typed.empty()) {
            if (!fallback.is_none()) return {fallback, false};
            if (!required) return {core::Value(typed), true};
            display->write_line("  This field is required.", "ERROR");
            continue;
        }
        std::optional<core::Value> answer;
        std::string refusal;
        if (select) {
            answer = chosen_option(typed, options);
            refusal = "Please choose one of the options.";
        } else if (type == "int") {
            answer = whole_number(typed);
            refusal = "Please enter a whole number.";
        } else if (type == "number" || type == "float") {
            answer = any_number(typed);
            refusal = "Please enter a number.";
        } else if (type == "bool" || type == "confirm") {
            answer = yes_or_no(typed);
            refusal = "Please answer yes or no.";
        } else if ((validate == "email" || type == "email") && !looks_like_email(typed)) {
            refusal = "Please enter an email address.";
        } else {
            return {core::Value(typed), true};
        }
        if (answer) return {*answer, false};
        display->write_line("  " + refusal, "ERROR");
    }
    return {core::Value(), false};
}

[[gnu::noinline]] core::Value Dispatcher::input(const core::Value& spec) {
    // This frame waits for the answer: the prompt and the answer are made in calls of their own.
    const std::string prompt = input_prompt(spec);
    // What the browser may show beside the prompt: the step's own mapping.
    const core::Value metadata = spec.is_dict() ? spec : core::Value::dict();
    return typed_answer(halcor_.display()->read_line(prompt, metadata));
}

[[gnu::noinline]] std::string Dispatcher::input_prompt(const core::Value& spec) {
    const core::Value question = spec.is_dict() ? spec.get("prompt") : spec;
    if (!question.is_str())
        throw core::ValueError("An input step needs a prompt: a text, or a mapping with \"prompt\"");
    // The browser shows the prompt as a label; the terminal writes it before the cursor.
    std::string prompt = question.as_str();
    if (!halcor_.display()->bridge_mode()) {
        if (prompt.empty() || (prompt.back() != ':' && prompt.back() != '?')) prompt += ":";
        prompt += " ";
    }
    return prompt;
}

[[gnu::noinline]] core::Value Dispatcher::typed_answer(const std::string& line) {
    // What someone types is data, never a navigation answer (see TypedAnswer).
    return core::Value(std::make_shared<TypedAnswer>(std::string(core::trim(line))));
}

core::Value Dispatcher::function(const core::Value& spec, const core::Value& context) {
    core::Value result;
    if (spec.is_str()) {
        result = halcor_.vparser.resolve_plugin_invocation(spec, context);
    } else if (spec.is_dict()) {
        const Invocation call = mapped_invocation(spec);
        result = halcor_.vfunc.call(call.name, call.args);
    } else {
        throw core::ValueError("A function step needs an invocation text or a mapping");
    }
    // Each call leaves its result for page streaming, which pairs them with the chunk's calls.
    // The registered functions write no output of their own.
    auto guard = halcor_.lock();
    if (!halcor_._vfunc_results.is_list()) halcor_._vfunc_results = core::Value::list();
    halcor_._vfunc_results.as_list().push_back(core::Value::dict({{"result", result}, {"stdout", ""}}));
    return result;
}

core::Value Dispatcher::login(const core::Value& spec) {
    TerminalDisplay* display = halcor_.display();
    std::string username, password;
    if (display->bridge_mode()) {
        username = core::str(spec.is_dict() ? spec.get("username", "") : core::Value(""));
        password = core::str(spec.is_dict() ? spec.get("password", "") : core::Value(""));
    } else {
        const core::Value title = spec.is_dict() ? spec.get("title") : core::Value();
        if (!title.is_none()) show(core::Value::dict({{"event", "header"}, {"indent", 3}, {"content", title}}));
        username = std::string(core::trim(display->read_line("Username: ")));
        password = display->read_password("Password: ");
    }
    // No user name and no password is no attempt (a page with the step opened in the browser, an
    // empty answer): there is nothing to check, count against the address, log or show as failed.
    if (username.empty() && password.empty()) return false;
    const LoginVerdict verdict = halcor_.auth()->attempt_login(username, password);
    const bool ok = verdict.outcome == LoginVerdict::Outcome::Accepted;
    if (ok) {
        show(core::Value::dict({{"event", "success"}, {"content", "Welcome, " + username + "."}}));
    } else if (verdict.outcome != LoginVerdict::Outcome::Refused) {
        show(core::Value::dict({{"event", "error"}, {"content", "Login failed: " + login_retry_message(verdict)}}));
    } else {
        show(core::Value::dict({{"event", "error"}, {"content", "Login failed: unknown user or wrong password."}}));
    }
    return ok;
}

core::Value Dispatcher::nested(const core::Value& block, const core::Value& context, Walker* walker,
                               const std::string& step_key) {
    BlockRunner* runner = block_runner_of(walker, halcor_);
    if (runner == nullptr) throw core::RuntimeError("No walker is available to run a nested workflow");
    if (!block.is_dict()) throw core::TypeError("A nested workflow (vWizard) must be a mapping of steps");
    (void)context;
    core::Value answer = runner->run_nested(block, core::Value(), step_key);
    if (answer.is_str() && answer.as_str() == "vBack") return core::Value("vBounce");
    return answer;
}

core::Value Dispatcher::link(const core::Value& target, Walker* walker) {
    BlockRunner* runner = block_runner_of(walker, halcor_);
    if (runner == nullptr) throw core::RuntimeError("No walker is available to follow a link");
    return runner->follow_link(target);
}

}  // namespace halcor
