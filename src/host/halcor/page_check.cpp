#include "host/halcor/page_check.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <span>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "host/halcor/dispatcher.hpp"
#include "workflow/step_kinds.hpp"
#include "workflow/step_markers.hpp"

namespace halcor {

namespace {

using Keys = std::span<const std::string_view>;

// The fields a display event may carry (the terminal's and the browser's renderers read these).
constexpr std::string_view DISPLAY_FIELDS[] = {
    "content", "label",   "text",     "title", "value",  "color", "style",   "indent", "items",
    "rows",    "columns", "href",     "src",   "alt",    "url",   "caption", "footer", "break_after",
    "data",    "ordered", "language", "width", "height", "type",  "limit",   "offset"};
constexpr std::string_view DIALOG_KEYS[] = {"title",  "fields",      "model",      "onSubmit",
                                            "prompt", "submitLabel", "description"};
constexpr std::string_view FIELD_KEYS[] = {"name",     "label",      "type",        "required", "default",
                                           "options",  "validate",   "placeholder", "hint",     "help",
                                           "multiple", "max_length", "maxlength",   "prompt"};
constexpr std::string_view INPUT_KEYS[] = {"prompt"};
constexpr std::string_view FUNCTION_KEYS[] = {"function", "name", "args"};
constexpr std::string_view DATA_KEYS[] = {"vData",   "model",    "operation", "action",  "data",   "where",
                                          "filters", "order",    "order_by",  "limit",   "offset", "fields",
                                          "columns", "function", "field",     "group_by"};
constexpr std::string_view LOGIN_KEYS[] = {"title", "username", "password"};
constexpr std::string_view MENU_KEYS[] = {"title", "options"};
constexpr std::string_view MENU_ITEM_KEYS[] = {"label", "action", "description"};
// The words a flat step ({"type": word, ...}) may name.
constexpr std::string_view FLAT_TYPES[] = {"vDisplay", "vDialog", "vData", "vFunc"};

// The keys every mapping may hold: a condition, access rules and settings beginning with "_".
constexpr std::string_view ALWAYS_KEYS[] = {"if", "vRBAC"};

bool among(std::string_view key, Keys keys) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

std::vector<std::string_view> listed(Keys keys) { return {keys.begin(), keys.end()}; }

bool always_allowed(const core::Value& key) {
    if (!key.is_str()) return false;
    const std::string& k = key.as_str();
    return among(k, ALWAYS_KEYS) || (!k.empty() && k[0] == '_');
}

// Edits that turn `a` into `b` (insertions, deletions, substitutions and swaps of two neighbours;
// case ignored), capped at 3.
std::size_t distance(std::string_view a, std::string_view b) {
    if (a.size() > b.size() + 3 || b.size() > a.size() + 3) return 3;
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return std::min<std::size_t>(d[a.size()][b.size()], 3);
}

// The known key nearest to `key`, when it is a near miss: a slip of case, one edit, or two in a
// long key.
std::string suggestion(const std::string& key, const std::vector<std::string_view>& known) {
    const std::size_t allowed = key.size() >= 8 ? 2 : 1;
    std::string best;
    std::size_t best_distance = allowed + 1;
    for (const std::string_view candidate : known) {
        const std::size_t d = distance(key, candidate);
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

// The step words a near miss is compared with.
const std::vector<std::string_view>& step_words() {
    static const std::vector<std::string_view> words = {"vText", "vH1",     "vH2",      "vH3",     "vH4",    "vH5",
                                                        "vH6",   "vUL",     "vOL",      "vTable",  "vMD",    "vImage",
                                                        "vURL",  "vTexts",  "vDisplay", "vDialog", "vInput", "vFunc",
                                                        "vLink", "vWizard", "vLogin",   "vLogout", "vData"};
    return words;
}

// Calls `each` with every text of `value` (a step's), walked through its mappings and lists.
template <typename Each>
void each_text(const core::Value& value, const Each& each) {
    if (value.is_str()) {
        each(value.as_str());
    } else if (value.is_dict()) {
        for (const auto& [k, v] : value.as_dict()) each_text(v, each);
    } else if (value.is_sequence()) {
        for (const auto& item : value.items()) each_text(item, each);
    }
}

constexpr std::size_t NO_DIALOG = static_cast<std::size_t>(-1);

// The names of a block's dialogs, kept as a tree of their characters, so that one pass over a
// text finds every dialog whose result it reads: vHat.key, vHat['key'], vHat["key"] or
// vHat[key]. vHat.Ask reads Ask, not Asked. Each "vHat" of a text costs at most the length of the
// longest name, however many dialogs the block holds.
class DialogNames {
  public:
    DialogNames() : nodes_(1) {}

    // Adds the dialog `name`, known as number `index`.
    void add(const std::string& name, std::size_t index) {
        std::size_t at = 0;
        for (const char c : name) {
            std::size_t next = child(at, c);
            if (next == NONE) {
                next = nodes_.size();
                nodes_[at].next.emplace_back(c, next);
                nodes_.emplace_back();
            }
            at = next;
        }
        nodes_[at].name = index;
    }

    // Calls `found` with the number of each dialog that `text` reads (a dialog may come more
    // than once).
    template <typename Found>
    void read_in(const std::string& text, const Found& found) const {
        static constexpr std::string_view HAT = "vHat";
        for (std::size_t at = text.find(HAT); at != std::string::npos; at = text.find(HAT, at + 1)) {
            const std::size_t after = at + HAT.size();
            if (after >= text.size()) break;
            if (text[after] == '.') {
                walk(text, after + 1, found, [&text](std::size_t end) {
                    return end == text.size() ||
                           !(std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_');
                });
            } else if (text[after] == '[') {
                walk(text, after + 1, found,
                     [&text](std::size_t end) { return end < text.size() && text[end] == ']'; });
                for (const std::string_view quote : {std::string_view("'"), std::string_view("\"")}) {
                    if (text.compare(after + 1, 1, quote) != 0) continue;
                    const std::string closing = std::string(quote) + "]";
                    walk(text, after + 2, found,
                         [&text, &closing](std::size_t end) { return text.compare(end, 2, closing) == 0; });
                }
            }
        }
    }

  private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Node {
        std::vector<std::pair<char, std::size_t>> next;
        std::size_t name = NO_DIALOG;
    };

    std::size_t child(std::size_t at, char c) const {
        for (const auto& [letter, node] : nodes_[at].next)
            if (letter == c) return node;
        return NONE;
    }

    // Follows `text` from `start` down the tree; each name met whose end `ends_well` accepts is
    // found.
    template <typename Found, typename Ends>
    void walk(const std::string& text, std::size_t start, const Found& found, const Ends& ends_well) const {
        std::size_t at = 0;
        for (std::size_t end = start;; ++end) {
            if (nodes_[at].name != NO_DIALOG && ends_well(end)) found(nodes_[at].name);
            if (end >= text.size()) return;
            at = child(at, text[end]);
            if (at == NONE) return;
        }
    }

    std::vector<Node> nodes_;
};

class Checker {
  public:
    std::vector<std::string> problems;

    void block(const std::string& block_name, const std::string& prefix, const core::Value& block) {
        if (!block.is_dict()) return;
        for (const auto& [key, value] : block.as_dict()) {
            if (!key.is_str() || always_allowed(key)) continue;
            step(block_name, prefix + key.as_str(), key.as_str(), value);
        }
        dialogs_read_later(block_name, prefix, block);
    }

  private:
    // A dialog that is no gate, whose answers a later step of the block reads: in the browser the
    // page goes on past it at once, and the later step reads nothing. One pass from the block's
    // end keeps, for each dialog, the first later step that reads it.
    void dialogs_read_later(const std::string& block_name, const std::string& prefix, const core::Value& block) {
        struct Step {
            const std::string* key;
            const core::Value* value;
            std::size_t dialog = NO_DIALOG;  // its number among the dialogs checked
        };
        std::vector<Step> steps;
        DialogNames names;
        std::size_t dialogs = 0;
        for (const auto& [key, value] : block.as_dict()) {
            if (!key.is_str()) continue;
            Step step{&key.as_str(), &value};
            const std::string& name = key.as_str();
            if (!always_allowed(key) && !vwizard::step_markers::is_gate(name) &&
                vwizard::step_kinds::is_dialog_step(name, value)) {
                step.dialog = dialogs++;
                names.add(name, step.dialog);
            }
            steps.push_back(step);
        }
        if (dialogs == 0) return;
        // For each dialog, the first step after it that reads it (steps.size(): none).
        std::vector<std::size_t> first_reader(dialogs, steps.size());
        std::vector<std::size_t> reported(dialogs, steps.size());
        for (std::size_t i = steps.size(); i-- > 0;) {
            const Step& step = steps[i];
            if (step.dialog != NO_DIALOG) reported[step.dialog] = first_reader[step.dialog];
            each_text(*step.value, [&](const std::string& text) {
                names.read_in(text, [&](std::size_t dialog) { first_reader[dialog] = i; });
            });
        }
        for (const Step& step : steps) {
            if (step.dialog == NO_DIALOG) continue;
            const std::size_t reader = reported[step.dialog];
            if (reader == steps.size()) continue;
            const std::string& key = *step.key;
            problems.push_back(core::visible_text(
                "block " + block_name + ", step " + prefix + key + ": step " + *steps[reader].key +
                " reads this dialog's answers, but in the browser the page does not wait here: make it a "
                "gate, " +
                key + "!"));
        }
    }

    void report(const std::string& block_name, const std::string& step_name, const std::string& key, bool words,
                const std::string& where, const std::vector<std::string_view>& known, const std::string& expected) {
        // Among step words, a key spelt like one ("v" and a capital) fails the step when it runs;
        // any other key is left out.
        const bool word_shaped =
            words && key.size() > 1 && key[0] == 'v' && std::isupper(static_cast<unsigned char>(key[1])) != 0;
        std::string text = "block " + block_name + ", step " + step_name + ": unknown " +
                           (word_shaped ? "step word '" : "key '") + key + "'";
        if (!where.empty()) text += " in " + where;
        text += word_shaped ? " (the step fails when it runs; " : " (ignored; ";
        const std::string near = suggestion(key, known);
        text += near.empty() ? expected : "did you mean '" + near + "'?";
        text += ")";
        problems.push_back(core::visible_text(text));
    }

    // Reports every key of `mapping` that is neither always allowed nor among `keys` (nor, when
    // `words` is set, a step word).
    void keys_of(const std::string& block_name, const std::string& step_name, const core::Value& mapping,
                 std::vector<std::string_view> known, bool words, const std::string& where,
                 const std::string& expected) {
        if (!mapping.is_dict()) return;
        if (words) known.insert(known.end(), step_words().begin(), step_words().end());
        known.insert(known.end(), std::begin(ALWAYS_KEYS), std::end(ALWAYS_KEYS));
        for (const auto& [key, _] : mapping.as_dict()) {
            if (always_allowed(key)) continue;
            const std::string k = core::str(key);
            if (words && Dispatcher::is_step_word(k)) continue;
            if (std::find(known.begin(), known.end(), std::string_view(k)) != known.end()) continue;
            report(block_name, step_name, k, words, where, known, expected);
        }
    }

    void step(const std::string& block_name, const std::string& step_name, const std::string& key,
              const core::Value& value) {
        if (Dispatcher::is_step_word(key)) {
            word(block_name, step_name, key, value);
            return;
        }
        if (!value.is_dict()) return;
        if (vwizard::step_markers::is_menu(key)) {
            bool words_only = true;
            for (const auto& [k, _] : value.as_dict()) {
                words_only = words_only && (always_allowed(k) || Dispatcher::is_step_word(core::str(k)));
            }
            if (!words_only || value.as_dict().empty()) {
                keys_of(block_name, step_name, value, listed(MENU_KEYS), false, "",
                        "a menu's keys are title and options");
                return;
            }
        }
        const core::Value type = value.get("type");
        if (type.is_str() && among(type.as_str(), FLAT_TYPES)) {
            if (type.as_str() == "vDisplay") return;  // an event of any kind, as vDisplay below
            std::vector<std::string_view> known = fields_of(type.as_str());
            known.push_back("type");
            keys_of(block_name, step_name, value, known, false, "", "not a key of " + type.as_str());
            return;
        }
        if (value.contains("label") && value.contains("action")) {
            keys_of(block_name, step_name, value, listed(MENU_ITEM_KEYS), false, "",
                    "a menu item's keys are label, action and description");
            return;
        }
        keys_of(block_name, step_name, value, {}, true, "", "a step's keys are step words such as vText, and if");
        for (const auto& [k, sub] : value.as_dict()) {
            if (k.is_str() && Dispatcher::is_step_word(k.as_str())) word(block_name, step_name, k.as_str(), sub);
        }
    }

    static std::vector<std::string_view> fields_of(const std::string& word) {
        if (word == "vDialog") return listed(DIALOG_KEYS);
        if (word == "vInput") return listed(INPUT_KEYS);
        if (word == "vFunc") return listed(FUNCTION_KEYS);
        if (word == "vData") return listed(DATA_KEYS);
        if (word == "vLogin") return listed(LOGIN_KEYS);
        return listed(DISPLAY_FIELDS);
    }

    void word(const std::string& block_name, const std::string& step_name, const std::string& word,
              const core::Value& value) {
        if (word == "vWizard") {
            block(block_name, step_name + " > ", value);
            return;
        }
        // A link names its target, a logout nothing; a display event written out is of any kind
        // (a button, an input, a card, ...), each with fields of its own.
        if (word == "vLink" || word == "vLogout" || word == "vDisplay") return;
        if (word == "vDialog") {
            dialog(block_name, step_name, value);
            return;
        }
        const bool plural = !word.empty() && word.back() == 's' && Dispatcher::is_step_word(word) &&
                            Dispatcher::is_step_word(word.substr(0, word.size() - 1));
        if (plural) {
            if (!value.is_sequence()) return;
            for (const auto& item : value.items())
                this->word(block_name, step_name, word.substr(0, word.size() - 1), item);
            return;
        }
        keys_of(block_name, step_name, value, fields_of(word), false, word, "not a key of " + word);
    }

    void dialog(const std::string& block_name, const std::string& step_name, const core::Value& spec) {
        if (!spec.is_dict()) return;
        const core::Value fields = spec.get("fields");
        if (!spec.contains("fields")) {
            // A single question: the dialog's mapping is the field itself.
            std::vector<std::string_view> known = listed(DIALOG_KEYS);
            known.insert(known.end(), std::begin(FIELD_KEYS), std::end(FIELD_KEYS));
            keys_of(block_name, step_name, spec, known, false, "vDialog", "not a key of vDialog");
            return;
        }
        keys_of(block_name, step_name, spec, listed(DIALOG_KEYS), false, "vDialog", "not a key of vDialog");
        if (!fields.is_sequence()) return;
        std::size_t position = 0;
        for (const auto& field : fields.items()) {
            ++position;
            const core::Value name = field.is_dict() ? field.get("name") : core::Value();
            const std::string where =
                "field " + (name.is_str() ? "'" + name.as_str() + "'" : std::to_string(position)) + " of vDialog";
            keys_of(block_name, step_name, field, listed(FIELD_KEYS), false, where, "not a key of a field");
        }
    }
};

}  // namespace

bool is_page_file_path(const std::string& framework_path) {
    return framework_path.rfind("@.schemas.", 0) != 0 && framework_path.rfind("@.", 0) == 0;
}

// True when `file` reads as a table definition (tables of fields, each with a data "type"): a
// model may name a schema file in any folder.
bool looks_like_schema(const core::Value& file) {
    if (!file.is_dict() || file.as_dict().empty()) return false;
    for (const auto& [_, table] : file.as_dict()) {
        if (!table.is_dict() || table.as_dict().empty()) return false;
        for (const auto& [__, field] : table.as_dict()) {
            const core::Value type = field.is_dict() ? field.get("type") : core::Value();
            if (!type.is_str() || Dispatcher::is_step_word(type.as_str())) return false;
        }
    }
    return true;
}

std::vector<std::string> page_key_problems(const core::Value& page) {
    Checker checker;
    if (!page.is_dict() || looks_like_schema(page)) return {};
    for (const auto& [name, block] : page.as_dict()) {
        if (name.is_str()) checker.block(name.as_str(), "", block);
    }
    return std::move(checker.problems);
}

void report_page_keys(const std::string& file, const core::Value& page, core::Logger& logger) {
    for (const auto& problem : page_key_problems(page)) logger.warning("[Page check] %s, %s", file, problem);
}

}  // namespace halcor
