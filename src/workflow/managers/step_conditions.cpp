#include "workflow/managers/step_conditions.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "core/errors.hpp"
#include "core/regex.hpp"

namespace vwizard::step_conditions {

namespace internal {

// One node of a parsed condition. Literals are scalars (text, int, bool, none) or an immutable
// LargeInteger, so copying them out of a shared tree never shares a container.
struct Node {
    enum class Type { Literal, Name, Subscript, Not, And, Or, Equal, NotEqual };
    Type type;
    core::Value literal;                             // Literal
    std::string name;                                // Name
    std::vector<std::unique_ptr<const Node>> children;  // Subscript: base, then each subscript
};

}  // namespace internal

namespace {

using internal::Node;
using NodePtr = std::unique_ptr<const Node>;

// An integer literal beyond the 64-bit range. It is a number like any other: it compares by
// value, counts as true (it is never zero) and reads as its digits; it cannot select a position.
class LargeInteger : public core::Object {
public:
    // `text`: an optional minus sign, then the digits without leading zeros.
    explicit LargeInteger(std::string text) : text_(std::move(text)) {}
    std::string type_name() const override { return "int"; }
    std::string repr() const override { return text_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok { Name, Int, Text, LBracket, RBracket, LParen, RParen, Equal, NotEqual, Minus, And, Or, Not,
                 True, False, None, End };

struct Token {
    Tok kind;
    std::string text;  // Name: the name; Int: the digits; Text: the literal's content
    std::size_t pos;   // byte offset, for messages
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

[[noreturn]] void syntax_error(const std::string& what, std::size_t pos) {
    throw core::SyntaxError(what + " at position " + std::to_string(pos + 1));
}

// A name of any script: a letter (or letter number) or underscore, then letters, combining marks,
// decimal digits and connector punctuation (the underscore among them).
const core::Regex& unicode_name() {
    static const core::Regex pattern(R"(\A[\p{L}\p{Nl}_][\p{L}\p{Nl}\p{Mn}\p{Mc}\p{Nd}\p{Pc}]*)");
    return pattern;
}

// The byte length of the name that starts `run` (a stretch of ASCII name characters and
// non-ASCII bytes), or 0 when `run` does not start with a name.
std::size_t name_length(std::string_view run) {
    std::size_t ascii = 0;  // the leading ASCII name characters
    while (ascii < run.size() && !is_non_ascii(run[ascii])) ++ascii;
    if (ascii == run.size()) return is_name_start(run.front()) ? ascii : 0;
    try {
        const auto m = unicode_name().search(run);
        return m ? m->end() : 0;
    } catch (const core::ValueError&) {
        // Not well-formed UTF-8: the name ends where the malformed bytes begin.
        return is_name_start(run.front()) ? ascii : 0;
    }
}

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (is_name_start(c) || is_non_ascii(c)) {
            std::size_t end = i;
            while (end < s.size() && (is_name_char(s[end]) || is_non_ascii(s[end]))) ++end;
            const std::size_t length = name_length(s.substr(i, end - i));
            if (length == 0) syntax_error("invalid character", start);
            i += length;
            std::string word(s.substr(start, i - start));
            Tok kind = Tok::Name;
            if (word == "and") kind = Tok::And;
            else if (word == "or") kind = Tok::Or;
            else if (word == "not") kind = Tok::Not;
            else if (word == "True") kind = Tok::True;
            else if (word == "False") kind = Tok::False;
            else if (word == "None") kind = Tok::None;
            out.push_back({kind, std::move(word), start});
            continue;
        }
        if (is_digit(c)) {
            while (i < s.size() && is_digit(s[i])) ++i;
            out.push_back({Tok::Int, std::string(s.substr(start, i - start)), start});
            continue;
        }
        if (c == '\'' || c == '"') {
            const std::size_t close = s.find(c, i + 1);
            if (close == std::string_view::npos) syntax_error("unterminated text literal", start);
            out.push_back({Tok::Text, std::string(s.substr(i + 1, close - i - 1)), start});
            i = close + 1;
            continue;
        }
        if (c == '=' || c == '!') {
            if (i + 1 < s.size() && s[i + 1] == '=') {
                out.push_back({c == '=' ? Tok::Equal : Tok::NotEqual, std::string(s.substr(i, 2)), start});
                i += 2;
                continue;
            }
            syntax_error("invalid syntax", start);
        }
        Tok kind;
        switch (c) {
            case '[': kind = Tok::LBracket; break;
            case ']': kind = Tok::RBracket; break;
            case '(': kind = Tok::LParen; break;
            case ')': kind = Tok::RParen; break;
            case '-': kind = Tok::Minus; break;
            default: syntax_error("invalid character", start);
        }
        out.push_back({kind, std::string(1, c), start});
        ++i;
    }
    out.push_back({Tok::End, "", s.size()});
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parser: recursive descent over the token list, one function per grammar rule.

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    NodePtr parse() {
        if (peek().kind == Tok::End) syntax_error("empty condition", peek().pos);
        NodePtr node = expression();
        if (peek().kind != Tok::End) syntax_error("invalid syntax", peek().pos);
        return node;
    }

private:
    // Raises the nesting level for the lifetime of the guard.
    class Level {
    public:
        explicit Level(Parser& p) : p_(p) {
            if (++p_.depth_ > MAX_CONDITION_DEPTH) {
                throw core::SyntaxError("condition is nested deeper than " + std::to_string(MAX_CONDITION_DEPTH) +
                                        " levels");
            }
        }
        ~Level() { --p_.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        Parser& p_;
    };

    const Token& peek() const { return tokens_[pos_]; }
    const Token& take() { return tokens_[pos_++]; }
    void expect(Tok kind) {
        if (peek().kind != kind) syntax_error("invalid syntax", peek().pos);
        ++pos_;
    }

    static NodePtr make(Node::Type type) {
        auto n = std::make_unique<Node>();
        n->type = type;
        return n;
    }

    NodePtr joined(Tok op, Node::Type type, NodePtr (Parser::*part)()) {
        NodePtr first = (this->*part)();
        if (peek().kind != op) return first;
        auto node = std::make_unique<Node>();
        node->type = type;
        node->children.push_back(std::move(first));
        while (peek().kind == op) {
            ++pos_;
            node->children.push_back((this->*part)());
        }
        return node;
    }

    NodePtr expression() {
        Level level(*this);
        return joined(Tok::Or, Node::Type::Or, &Parser::conjunction);
    }

    NodePtr conjunction() { return joined(Tok::And, Node::Type::And, &Parser::negation); }

    NodePtr negation() {
        if (peek().kind != Tok::Not) return comparison();
        ++pos_;
        Level level(*this);
        auto node = std::make_unique<Node>();
        node->type = Node::Type::Not;
        node->children.push_back(negation());
        return node;
    }

    NodePtr comparison() {
        NodePtr left = operand();
        const Tok k = peek().kind;
        if (k != Tok::Equal && k != Tok::NotEqual) return left;
        ++pos_;
        auto node = std::make_unique<Node>();
        node->type = k == Tok::Equal ? Node::Type::Equal : Node::Type::NotEqual;
        node->children.push_back(std::move(left));
        node->children.push_back(operand());
        return node;
    }

    NodePtr operand() {
        NodePtr base = atom();
        if (peek().kind != Tok::LBracket) return base;
        auto node = std::make_unique<Node>();
        node->type = Node::Type::Subscript;
        node->children.push_back(std::move(base));
        while (peek().kind == Tok::LBracket) {
            ++pos_;
            node->children.push_back(expression());
            expect(Tok::RBracket);
        }
        return node;
    }

    // An int, or a LargeInteger when the literal does not fit in 64 bits.
    static core::Value integer(const Token& t, bool negative) {
        // Accumulate as a negative number so that the most negative int64 is representable.
        std::int64_t value = 0;
        bool fits = true;
        for (char c : t.text) {
            const int d = c - '0';
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                fits = false;
                break;
            }
            value = value * 10 - d;
        }
        if (fits && negative) return core::Value(value);
        if (fits && value != std::numeric_limits<std::int64_t>::min()) return core::Value(-value);
        const std::size_t first = t.text.find_first_not_of('0');  // never npos: the value is not zero
        std::string digits = negative ? "-" : "";
        digits.append(t.text, first);
        return core::Value(std::make_shared<LargeInteger>(std::move(digits)));
    }

    NodePtr literal(core::Value v) {
        auto node = std::make_unique<Node>();
        node->type = Node::Type::Literal;
        node->literal = std::move(v);
        return node;
    }

    NodePtr atom() {
        const Token& t = take();
        switch (t.kind) {
            case Tok::Name: {
                auto node = std::make_unique<Node>();
                node->type = Node::Type::Name;
                node->name = t.text;
                return node;
            }
            case Tok::Int: return literal(integer(t, false));
            case Tok::Minus: {
                if (peek().kind != Tok::Int) syntax_error("invalid syntax", peek().pos);
                return literal(integer(take(), true));
            }
            case Tok::Text: return literal(core::Value(t.text));
            case Tok::True: return literal(core::Value(true));
            case Tok::False: return literal(core::Value(false));
            case Tok::None: return literal(core::Value());
            case Tok::LParen: {
                NodePtr inner = expression();
                expect(Tok::RParen);
                return inner;
            }
            case Tok::End: syntax_error("unexpected end of condition", t.pos);
            default: syntax_error("invalid syntax", t.pos);
        }
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Evaluator

std::size_t count_code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The byte length of the character starting with lead byte `c` (1 for a stray byte).
std::size_t char_length(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

// The byte ranges of the characters of `s`.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = char_length(static_cast<unsigned char>(s[i]));
        if (i + len > s.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// The position `index` (negative from the end) in a sequence of `size` elements.
std::size_t position(const core::Value& index, std::size_t size, std::string_view kind) {
    if (!index.is_int() && !index.is_bool()) {
        if (kind == "str") throw core::TypeError("string indices must be integers, not '" + core::type_name(index) + "'");
        throw core::TypeError(std::string(kind) + " indices must be integers or slices, not " + core::type_name(index));
    }
    const std::int64_t n = static_cast<std::int64_t>(size);
    const std::int64_t i = index.as_int();
    const std::int64_t pos = i < 0 ? n + i : i;
    if (pos < 0 || pos >= n) {
        throw core::IndexError((kind == "str" ? std::string("string") : std::string(kind)) + " index out of range");
    }
    return static_cast<std::size_t>(pos);
}

// Equality by value; a LargeInteger equals the same number only (an int or bool never is one).
bool values_equal(const core::Value& a, const core::Value& b) {
    const auto large_a = a.object_as<LargeInteger>();
    const auto large_b = b.object_as<LargeInteger>();
    if (!large_a && !large_b) return core::equals(a, b);
    if (large_a && large_b) return large_a->text() == large_b->text();
    const core::Value& other = large_a ? b : a;
    if (!other.is_float()) return false;
    const double d = other.as_float();
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    char exact[400];  // a whole double has at most 309 digits; glibc prints them exactly
    std::snprintf(exact, sizeof exact, "%.0f", d);
    return (large_a ? large_a : large_b)->text() == exact;
}

core::Value subscript(const core::Value& target, const core::Value& index) {
    if (index.object_as<LargeInteger>() &&
        (target.is_sequence() || target.is_str() || target.object_as<step_results::StepResults>())) {
        throw core::IndexError("cannot fit 'int' into an index-sized integer");
    }
    switch (target.kind()) {
        case core::Kind::Object: {
            if (auto results = target.object_as<step_results::StepResults>()) return results->at(index);
            break;
        }
        case core::Kind::Dict: {
            const auto& d = target.as_dict();
            auto it = d.find(index);  // an unhashable index throws core::TypeError
            if (it == d.end()) throw core::KeyError(core::repr(index));
            return it->second;
        }
        case core::Kind::List:
        case core::Kind::Tuple: {
            const auto& items = target.items();
            return items[position(index, items.size(), core::type_name(target))];
        }
        case core::Kind::Str: {
            const auto chars = characters(target.as_str());
            return core::Value(chars[position(index, chars.size(), "str")]);
        }
        default: break;
    }
    throw core::TypeError("'" + core::type_name(target) + "' object is not subscriptable");
}

class Evaluator {
public:
    Evaluator(const core::Value& vHat, const core::Dict& keys) : vHat_(vHat), keys_(keys) {}

    core::Value eval(const Node& n) const {
        switch (n.type) {
            case Node::Type::Literal: return n.literal;
            case Node::Type::Name: return name(n.name);
            case Node::Type::Subscript: {
                core::Value v = eval(*n.children.front());
                for (std::size_t i = 1; i < n.children.size(); ++i) v = subscript(v, eval(*n.children[i]));
                return v;
            }
            case Node::Type::Not: return core::Value(!core::truthy(eval(*n.children.front())));
            case Node::Type::And:
            case Node::Type::Or: {
                const bool stop_when = n.type == Node::Type::Or;
                core::Value v;
                for (const auto& child : n.children) {
                    v = eval(*child);
                    if (core::truthy(v) == stop_when) break;
                }
                return v;
            }
            case Node::Type::Equal:
            case Node::Type::NotEqual: {
                const bool eq = values_equal(eval(*n.children[0]), eval(*n.children[1]));
                return core::Value(n.type == Node::Type::Equal ? eq : !eq);
            }
        }
        throw core::RuntimeError("unknown condition node");
    }

private:
    // The scope: vHat, then every recorded step key bound to its own text (which wins).
    core::Value name(const std::string& id) const {
        core::Value key(id);
        if (keys_.contains(key)) return key;
        if (id == "vHat") return vHat_;
        throw core::NameError("name '" + id + "' is not defined");
    }

    const core::Value& vHat_;
    const core::Dict& keys_;
};

// A Value that refers to `results` without owning it, valid while the caller's container lives.
core::Value borrowed(const step_results::StepResults& results) {
    return core::Value(std::shared_ptr<step_results::StepResults>(
        std::shared_ptr<void>(), const_cast<step_results::StepResults*>(&results)));
}

core::Value without_if(const core::Dict& source) {
    static const core::Value if_key("if");
    core::Dict out;
    out.reserve(source.size());
    for (const auto& [k, v] : source) {
        if (core::equals(k, if_key)) continue;
        out.emplace(k, v);
    }
    return core::Value::dict(std::move(out));
}

}  // namespace

ParsedCondition parse_condition(std::string_view text) {
    if (count_code_points(text) > MAX_CONDITION_LENGTH) {
        throw core::SyntaxError("condition is longer than " + std::to_string(MAX_CONDITION_LENGTH) + " characters");
    }
    Parser parser(tokenize(text));
    return ParsedCondition(parser.parse());
}

core::Value evaluate_parsed(const ParsedCondition& parsed, const core::Value& vHat) {
    auto results = vHat.object_as<step_results::StepResults>();
    if (!results) core::throw_argument_type("vHat", "StepResults", vHat);
    Evaluator evaluator(vHat, results->_dict().as_dict());
    return evaluator.eval(*parsed);
}

ConditionManager::ConditionManager(const halcor::WizardHost& wizard_host)
    : wizard(wizard_host), logger([&]() -> core::Logger& {
          core::Logger* l = wizard_host.logger();
          if (l == nullptr) throw core::AttributeError("'WizardHost' object has no attribute 'logger'");
          return *l;
      }()) {}

ParsedCondition ConditionManager::parsed(const std::string& text) {
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(text);
        if (it != cache_.end()) return it->second;
    }
    // Parse outside the lock: parsing is pure, and a racing twin only costs one extra parse.
    ParsedCondition tree = parse_condition(text);
    std::lock_guard lock(cache_mutex_);
    auto [it, inserted] = cache_.emplace(text, tree);
    if (inserted) {
        cache_order_.push_back(text);
        while (cache_order_.size() > CONDITION_CACHE_SIZE) {
            cache_.erase(cache_order_.front());
            cache_order_.pop_front();
        }
    }
    return tree;
}

std::size_t ConditionManager::cached_conditions() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

bool ConditionManager::evaluate_condition(const core::Value& condition, const core::Value& vHat) {
    if (!condition.is_str()) core::throw_argument_type("condition", "str", condition);
    const std::string& text = condition.as_str();
    try {
        const core::Value value = evaluate_parsed(parsed(text), vHat);
        logger.debug("[if] Condition '" + text + "' \u2192 " + core::str(value));
        return core::truthy(value);
    } catch (const std::exception& e) {
        logger.warning("[if] Failed to evaluate condition '" + text + "': " + core::error_message(e));
        return false;
    }
}

bool ConditionManager::evaluate_condition(const core::Value& condition, const step_results::StepResults& vHat) {
    return evaluate_condition(condition, borrowed(vHat));
}

std::pair<bool, core::Value> ConditionManager::should_execute_step(const core::Value& step_value,
                                                                   const step_results::StepResults& vHat) {
    return should_execute_step(step_value, borrowed(vHat));
}

std::pair<bool, core::Value> ConditionManager::should_execute_step(const core::Value& step_value,
                                                                   const core::Value& vHat) {
    static const core::Value if_key("if");
    static const core::Value display_key("vDisplay");
    if (!step_value.is_dict()) return {true, step_value};

    core::Value working = step_value;
    const core::Dict& top = step_value.as_dict();
    if (auto it = top.find(if_key); it != top.end()) {
        const core::Value& condition = it->second;
        if (!evaluate_condition(condition, vHat)) {
            logger.debug("[Condition] Skipping step - condition '" + core::str(condition) + "' is false");
            return {false, core::Value()};
        }
        working = without_if(top);
    }

    const core::Dict& current = working.as_dict();
    if (auto it = current.find(display_key); it != current.end() && it->second.is_dict()) {
        const core::Dict& wrapper = it->second.as_dict();
        if (auto cond = wrapper.find(if_key); cond != wrapper.end()) {
            const core::Value& condition = cond->second;
            if (!evaluate_condition(condition, vHat)) {
                logger.debug("[Condition] Skipping step - shorthand condition '" + core::str(condition) + "' is false");
                return {false, core::Value()};
            }
            core::Value new_wrapper = without_if(wrapper);
            if (working.same(step_value)) working = core::Value::dict(core::Dict(top));
            working.as_dict()[display_key] = std::move(new_wrapper);  // the key keeps its place
        }
    }
    return {true, working};
}

bool ConditionManager::has_condition(const core::Value& step_value) const {
    static const core::Value if_key("if");
    static const core::Value display_key("vDisplay");
    if (!step_value.is_dict()) return false;
    const core::Dict& top = step_value.as_dict();
    if (top.contains(if_key)) return true;
    auto it = top.find(display_key);
    return it != top.end() && it->second.is_dict() && it->second.as_dict().contains(if_key);
}

}  // namespace vwizard::step_conditions
