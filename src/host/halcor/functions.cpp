/*
 * Turns "&name(args)" texts into calls of C++ functions registered by name, and writes calls back
 * as such texts. InvocationParser walks the text once with a position cursor. It reads a dotted
 * name and a comma-separated list of literals, taking bare words from the caller's context
 * mapping, and every failure throws core::SyntaxError carrying that position. FunctionService
 * keeps the name-to-callable map under its mutex and runs each call on a copy outside the lock.
 * The built-in user functions look names up in app.yaml's users and, on a user's own pages, check
 * what the signed-in user may read before answering.
 */
#include "host/halcor/functions.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_results.hpp"

namespace halcor {

namespace {

// Both limits are also checked when invocation_text writes a call back, so a text it produces is
// not refused by parse for its length or argument count.
constexpr std::size_t MAX_INVOCATION = 4096;
constexpr std::size_t MAX_ARGS = 32;

// The cast to unsigned char keeps bytes above 127 from reaching the ctype functions as negative
// values, which they do not accept.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class InvocationParser {
  public:
    // The parser holds references to the text and the context, so both must outlive it;
    // parse_invocation builds and uses it within one expression.
    InvocationParser(const std::string& text, const core::Value& context) : s_(text), context_(context) {}

    // Order read: blanks, '&', dotted name, '(', arguments separated by ',', ')', blanks, end. The
    // length is checked before any reading, so an overlong text fails at position 0. Example:
    // "&echo( 1 , 'a' )" gives name "echo" and args [1, "a"]; "&echo(1,)" fails at the ')' because
    // literal() does not accept it.
    Invocation parse() {
        if (s_.size() > MAX_INVOCATION) fail("invocation too long");
        skip();
        if (!eat('&')) fail("an invocation begins with '&'");
        Invocation inv;
        inv.name = dotted_name();
        skip();
        if (!eat('(')) fail("expected '(' after the function name");
        skip();
        if (!eat(')')) {
            while (true) {
                // The count is checked before adding, so 32 arguments pass and the 33rd fails.
                if (inv.args.size() == MAX_ARGS) fail("too many arguments");
                inv.args.push_back(literal());
                skip();
                if (eat(')')) break;
                if (!eat(',')) fail("expected ',' or ')'");
                skip();
            }
        }
        skip();
        // Anything but blanks after the closing parenthesis is refused, e.g. "&f() x".
        if (pos_ != s_.size()) fail("unexpected text after ')'");
        return inv;
    }

  private:
    [[noreturn]] void fail(const std::string& why) const {
        throw core::SyntaxError("Invalid invocation at position " + std::to_string(pos_) + ": " + why);
    }
    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Reads one name that does not start with a digit; the cursor stops on the first character
    // that is not a letter, digit or "_".
    std::string identifier() {
        if (pos_ >= s_.size() || !ident_start(s_[pos_])) fail("expected a name");
        const std::size_t start = pos_;
        while (pos_ < s_.size() && ident_char(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }
    // A function name: names joined by dots ("module.function").
    std::string dotted_name() {
        std::string name = identifier();
        // Each dot must be followed by a full identifier: "a.b" passes, while "a." and "a..b" fail
        // inside identifier().
        while (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            name += "." + identifier();
        }
        return name;
    }
    // One subscript after a word: "[3]" or "['key']" (a position or a key).
    core::Value subscript() {
        // Called only when the cursor is on '['. A position needs a leading digit, so "[-1]" is
        // refused, and "[1.5]" fails the whole-number check.
        ++pos_;  // '['
        skip();
        core::Value key;
        if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
            key = quoted(s_[pos_]);
        } else if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
            key = number();
            if (!key.is_int()) fail("a position is a whole number");
        } else {
            fail("a subscript is a position or a quoted key");
        }
        skip();
        if (!eat(']')) fail("expected ']'");
        return key;
    }
    // `word[key]` read from the context: a position of a list or of the run's results, a key of
    // a mapping or of the results; none when it is missing.
    static core::Value read_subscript(const core::Value& holder, const core::Value& key) {
        // A StepResults object held by the value answers through its own contains and at. A
        // sequence needs an int key, so a text key on a list reads none, as does a position past
        // the end.
        if (auto results = holder.object_as<vwizard::step_results::StepResults>()) {
            return results->contains(key) ? results->at(key) : core::Value();
        }
        if (holder.is_dict()) return holder.get(key);
        if (holder.is_sequence() && key.is_int()) {
            const auto& items = holder.items();
            const auto i = key.as_int();
            return i >= 0 && static_cast<std::size_t>(i) < items.size() ? items[static_cast<std::size_t>(i)]
                                                                        : core::Value();
        }
        return core::Value();
    }
    // Dispatches on the first character: a quote gives text, a sign or digit a number, a letter or
    // "_" a word; anything else, such as ".5" or "(", is refused.
    core::Value literal() {
        if (pos_ >= s_.size()) fail("expected an argument");
        const char c = s_[pos_];
        if (c == '\'' || c == '"') return quoted(c);
        if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return number();
        if (ident_start(c)) {
            const std::size_t start = pos_;
            const std::string word = identifier();
            skip();
            std::optional<core::Value> key;
            if (pos_ < s_.size() && s_[pos_] == '[') key = subscript();
            skip();
            // Refusing '(', '.' or '[' after the word and its one subscript is what rules out
            // nested calls "f(x)", attribute reads "a.b" and chained subscripts "a[0][1]".
            if (pos_ < s_.size() && (s_[pos_] == '(' || s_[pos_] == '.' || s_[pos_] == '[')) {
                fail("only literals are accepted as arguments");
            }
            if (!key) {
                // The keywords count only without a subscript; "True[0]" is looked up as an
                // ordinary word.
                if (word == "True") return true;
                if (word == "False") return false;
                if (word == "None") return core::Value();
            }
            // A word the context does not hold stands for itself, as written.
            if (!context_.is_dict() || !context_.contains(word)) {
                // With a subscript, the written text from the word's start to the cursor is kept,
                // so "vHat[0]" stays the text "vHat[0]".
                return key ? core::Value(s_.substr(start, pos_ - start)) : core::Value(word);
            }
            // The context entry is returned as it is; with a subscript, read_subscript picks from
            // it and answers none when the position or key is missing.
            return key ? read_subscript(context_.get(word), *key) : context_.get(word);
        }
        fail("only literals are accepted as arguments");
    }
    // The cursor starts on the opening quote, and the text ends at the first unescaped quote of
    // the same kind, so the other kind needs no escape: 'say "hi"' reads say "hi". A closing quote
    // that never comes, or a backslash as the last character, ends in "unterminated text".
    core::Value quoted(char quote) {
        ++pos_;
        std::string out;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == quote) return out;
            if (c == '\\') {
                if (pos_ >= s_.size()) break;
                const char e = s_[pos_++];
                switch (e) {
                    case 'n':
                        out += '\n';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case '\\':
                    case '\'':
                    case '"':
                        out += e;
                        break;
                    default:
                        fail("unknown escape");
                }
                continue;
            }
            out += c;
        }
        fail("unterminated text");
    }
    // Reads an optional sign, digits and at most one dot; a second dot ends the number, and the
    // caller then meets it as unexpected text. "-" alone fails as malformed. A leading '+' is
    // dropped because from_chars does not accept it. Without a dot the text must fit int64, so
    // "9223372036854775808" fails as out of range; with a dot it is read as a double.
    core::Value number() {
        const std::size_t start = pos_;
        if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
        bool digits = false, dot = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                digits = true;
            } else if (c == '.' && !dot) {
                dot = true;
            } else {
                break;
            }
            ++pos_;
        }
        if (!digits) fail("malformed number");
        std::string text = s_.substr(start, pos_ - start);
        if (text[0] == '+') text.erase(0, 1);
        if (!dot) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || p != text.data() + text.size()) fail("integer out of range");
            return v;
        }
        double d = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (ec != std::errc() || p != text.data() + text.size()) fail("malformed number");
        return d;
    }

    const std::string& s_;
    const core::Value& context_;
    std::size_t pos_ = 0;
};

// Names joined by dots ("module.function"): each a letter or "_" followed by letters, digits, "_".
bool valid_function_name(const std::string& name) {
    bool at_start = true;
    for (char c : name) {
        if (c == '.' && !at_start) {
            at_start = true;
        } else if (at_start ? ident_start(c) : ident_char(c)) {
            at_start = false;
        } else {
            return false;
        }
    }
    return !at_start;
}

// A stable id for a user name that app.yaml does not list.
std::int64_t derived_id(const std::string& name) {
    // Hashes the bytes (xor, then multiply, per byte), takes the result modulo 9000 and adds 1000,
    // so the id is always in 1000..9999 and the same name always gets the same id; different names
    // can share one.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return 1000 + static_cast<std::int64_t>(h % 9000);
}

core::Value find_user(Halcor& halcor, const core::Value& who) {
    const core::Value users = halcor.config().app().get("users");
    if (!users.is_dict()) return core::Value();
    for (const auto& [name, entry] : users.as_dict()) {
        if (!entry.is_dict()) continue;
        if (core::equals(name, who) || (entry.contains("id") && core::str(entry.get("id")) == core::str(who))) {
            return core::Value::dict({{"id", entry.get("id", derived_id(core::str(name)))},
                                      {"username", name},
                                      {"email", entry.get("email", core::str(name) + "@example.org")}});
        }
    }
    return core::Value();
}

// Pages that are the signed-in user's own code (Halcor::runs_users_own_pages) read only what that
// user may see of app.yaml's users: their own entry, or any with USERS_VIEW_PERMISSION. Whether
// another name is a user at all is not told either: every other name is refused alike.
void check_may_read_user(Halcor& h, const core::Value& user, const char* function) {
    // App pages return at once. An unauthenticated caller is refused before any comparison, and a
    // name no user has gives none here, so `own` is false and only the permission lets it through.
    if (!h.runs_users_own_pages()) return;
    AuthService& auth = *h.auth();
    if (!auth.is_authenticated()) throw core::RuntimeError(std::string(function) + "() needs a signed-in user");
    const bool own = user.is_dict() && core::str(user.get("username")) == auth.username();
    if (own || auth.has_permission(core::Value(std::string(USERS_VIEW_PERMISSION)))) return;
    throw core::RuntimeError(std::string(function) +
                             "() reads only your own details here; another user's needs the permission " +
                             std::string(USERS_VIEW_PERMISSION));
}

// The entry of app.yaml's users that `who` names (none when there is none), once this run may
// read it (check_may_read_user).
core::Value readable_user(Halcor& h, const core::Value& who, const char* function) {
    // The lookup comes before the check so the check compares the found entry's username, not the
    // raw argument: asking by the id of one's own entry counts as one's own.
    core::Value user = find_user(h, who);
    check_may_read_user(h, user, function);
    return user;
}

}  // namespace

Invocation parse_invocation(const std::string& text, const core::Value& context) {
    return InvocationParser(text, context).parse();
}

Invocation mapped_invocation(const core::Value& spec) {
    // "function" wins over "name" when both are given. A spec that is not a dict, or whose name is
    // not text, throws. A missing "args" gives no arguments, and a dict or scalar "args" becomes
    // the one argument.
    const core::Value name = spec.is_dict() ? spec.get("function", spec.get("name")) : core::Value();
    if (!name.is_str()) throw core::ValueError("A function step needs \"function\" (a name)");
    const core::Value args = spec.get("args", core::Value::list());
    Invocation call{name.as_str(), {}};
    if (args.is_sequence())
        call.args.assign(args.items().begin(), args.items().end());
    else
        call.args.push_back(args);
    return call;
}

std::optional<std::string> invocation_text(const Invocation& call) {
    // Refuses up front what parse would reject: an invalid name, or more than MAX_ARGS arguments.
    if (!valid_function_name(call.name) || call.args.size() > MAX_ARGS) return std::nullopt;
    std::string text = "&" + call.name + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const core::Value& arg = call.args[i];
        if (i > 0) text += ", ";
        if (arg.is_str()) {
            // Where no quote is open, the text becomes one quoted literal.
            InvocationQuotes().insert(text, arg.as_str());
        } else if (arg.is_none() || arg.is_bool() || arg.is_int()) {
            text += core::str(arg);
        } else if (arg.is_float() && core::str(arg).find_first_not_of("-0123456789.") == std::string::npos) {
            text += core::str(arg);
        } else {
            return std::nullopt;
        }
    }
    text += ")";
    // The length is checked on the finished text, as parse checks it before reading.
    if (text.size() > MAX_INVOCATION) return std::nullopt;
    return text;
}

FunctionService::FunctionService(Halcor& halcor) : halcor_(halcor) {
    // Only the first argument is used, and further ones are ignored. An unknown name that may be
    // read answers derived_id of its text, the same on every call.
    register_function("fetch_user_id", [](const core::List& args, Halcor& h) -> core::Value {
        if (args.empty()) throw core::TypeError("fetch_user_id() needs a user name");
        const core::Value user = readable_user(h, args[0], "fetch_user_id");
        return user.is_dict() ? user.get("id") : core::Value(derived_id(core::str(args[0])));
    });
    register_function("fetch_user_details", [](const core::List& args, Halcor& h) -> core::Value {
        if (args.empty()) throw core::TypeError("fetch_user_details() needs a user id or name");
        const core::Value user = readable_user(h, args[0], "fetch_user_details");
        if (user.is_dict()) return user;
        const std::string id = core::str(args[0]);
        return core::Value::dict({{"id", args[0]}, {"username", "user" + id}, {"email", "user" + id + "@example.org"}});
    });
    register_function("now", [](const core::List&, Halcor&) -> core::Value {
        const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm tm{};
        // localtime_r fills this local tm rather than a shared static one, and the formatted
        // "YYYY-MM-DD HH:MM:SS" is 19 characters, within buf.
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return std::string(buf);
    });
    register_function("echo", [](const core::List& args, Halcor&) -> core::Value {
        // A single argument comes back unchanged; none or several come back as a list, so echo()
        // answers an empty list.
        if (args.size() == 1) return args[0];
        return core::Value::list(args);
    });
}

void FunctionService::register_function(const std::string& name, Function fn) {
    // The name is checked before taking the lock, and a name already registered is replaced.
    if (!valid_function_name(name)) throw core::ValueError("Invalid function name: " + name);
    std::lock_guard lock(mutex_);
    functions_[name] = std::move(fn);
}

bool FunctionService::has(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return functions_.count(name) != 0;
}

core::Value FunctionService::call(const std::string& name, const core::List& args) {
    Function fn;
    {
        // The function is copied out under the lock and run after the lock is released. This lets
        // it call, register or look up functions without deadlocking on the non-recursive mutex,
        // and a replacement made while it runs does not affect this call.
        std::lock_guard lock(mutex_);
        auto it = functions_.find(name);
        if (it == functions_.end()) throw core::NameError("Unknown function: " + name);
        fn = it->second;
    }
    return fn(args, halcor_);
}

core::Value FunctionService::execute_plugin(const std::string& expression, const core::Value& context) {
    const Invocation inv = parse_invocation(expression, context);
    return call(inv.name, inv.args);
}

core::Value FunctionService::handle(const std::string& expression) {
    // No context is passed, so bare words stand for themselves. A valid but unregistered bare name
    // throws from call() as unknown, and other texts throw with at most 80 characters of the text
    // quoted.
    if (is_invocation(expression)) return execute_plugin(expression);
    if (valid_function_name(expression)) return call(expression, {});
    throw core::NameError("Not a function invocation: " + expression.substr(0, 80));
}

core::Value Parser::resolve_plugin_invocation(const core::Value& expression, const core::Value& context) {
    // Values that are not text, and texts that are not invocations, pass through unchanged.
    if (!expression.is_str()) return expression;
    const std::string& text = expression.as_str();
    if (!is_invocation(text)) return expression;
    return functions_.execute_plugin(text, context);
}

}  // namespace halcor
