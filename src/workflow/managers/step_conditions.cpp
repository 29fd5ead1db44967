#include "workflow/managers/step_conditions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <forward_list>
#include <limits>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace vwizard::step_conditions {

namespace internal {

inline constexpr std::uint32_t NO_NODE = ~std::uint32_t{0};

// One node of a parsed condition. Children are linked by index: `first_child` is the first one,
// each child's `next` the one after it (NO_NODE ends the list). Names and literals are resolved
// when parsed: `value` holds the literal (a scalar or an immutable LargeInteger, never a shared
// container) or the name as text, and `hash` the dict hash of that text.
struct Node {
    enum class Type : std::uint8_t { Literal, Name, Subscript, Not, And, Or, Equal, NotEqual };
    Type type = Type::Literal;
    bool is_vhat = false;    // Name: the name is "vHat"
    bool text_hash = false;  // Literal text or Name: `hash` is ValueHash of `value`
    std::uint32_t first_child = NO_NODE;
    std::uint32_t next = NO_NODE;
    std::size_t hash = 0;
    core::Value value;
};

// Typical conditions fit in this many nodes, kept inside the condition itself.
inline constexpr std::size_t INLINE_NODES = 12;
using Nodes = boost::container::small_vector<Node, INLINE_NODES>;

// A parsed condition: its own text (and the text's hash) and its nodes, the root last.
struct Condition {
    std::string text;
    std::size_t hash = 0;
    Nodes nodes;
    std::uint32_t root = NO_NODE;
};

}  // namespace internal

namespace {

using core::Kind;
using core::Value;
using internal::NO_NODE;
using internal::Node;
using step_results::StepResults;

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

const LargeInteger* large_integer(const Value& v) {
    return v.is_object() ? dynamic_cast<const LargeInteger*>(v.as_object().get()) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lexer

enum class Tok : std::uint8_t {
    Name,
    Int,
    Text,
    LBracket,
    RBracket,
    LParen,
    RParen,
    Equal,
    NotEqual,
    Minus,
    And,
    Or,
    Not,
    True,
    False,
    None,
    End
};

struct Token {
    Tok kind;
    std::string_view text;  // Name: the name; Int: the digits; Text: the literal's content
    std::size_t pos;        // byte offset, for messages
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

Tok word_kind(std::string_view word) {
    if (word == "and") return Tok::And;
    if (word == "or") return Tok::Or;
    if (word == "not") return Tok::Not;
    if (word == "True") return Tok::True;
    if (word == "False") return Tok::False;
    if (word == "None") return Tok::None;
    return Tok::Name;
}

// The tokens of `s`, into `out` (cleared first); the texts of the tokens are views of `s`. The
// whole text is read before parsing, so a character that no token takes is reported first.
void tokenize(std::string_view s, std::vector<Token>& out) {
    out.clear();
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
            const std::string_view word = s.substr(start, length);
            out.push_back({word_kind(word), word, start});
            continue;
        }
        if (is_digit(c)) {
            while (i < s.size() && is_digit(s[i])) ++i;
            out.push_back({Tok::Int, s.substr(start, i - start), start});
            continue;
        }
        if (c == '\'' || c == '"') {
            const std::size_t close = s.find(c, i + 1);
            if (close == std::string_view::npos) syntax_error("unterminated text literal", start);
            out.push_back({Tok::Text, s.substr(i + 1, close - i - 1), start});
            i = close + 1;
            continue;
        }
        if (c == '=' || c == '!') {
            if (i + 1 < s.size() && s[i + 1] == '=') {
                out.push_back({c == '=' ? Tok::Equal : Tok::NotEqual, s.substr(i, 2), start});
                i += 2;
                continue;
            }
            syntax_error("invalid syntax", start);
        }
        Tok kind;
        switch (c) {
            case '[':
                kind = Tok::LBracket;
                break;
            case ']':
                kind = Tok::RBracket;
                break;
            case '(':
                kind = Tok::LParen;
                break;
            case ')':
                kind = Tok::RParen;
                break;
            case '-':
                kind = Tok::Minus;
                break;
            default:
                syntax_error("invalid character", start);
        }
        out.push_back({kind, s.substr(i, 1), start});
        ++i;
    }
    out.push_back({Tok::End, {}, s.size()});
}

// ---------------------------------------------------------------------------------------------
// Parser: recursive descent over the token list, one function per grammar rule. Nodes are added
// to one vector and refer to each other by index.

class Parser {
  public:
    // Nodes refer to each other by index, so the vector may grow while the tree is built.
    Parser(const std::vector<Token>& tokens, internal::Nodes& nodes) : tokens_(tokens), nodes_(nodes) {}

    std::uint32_t parse() {
        if (peek().kind == Tok::End) syntax_error("empty condition", peek().pos);
        const std::uint32_t root = expression();
        if (peek().kind != Tok::End) syntax_error("invalid syntax", peek().pos);
        return root;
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

    std::uint32_t add(Node::Type type, std::uint32_t first_child = NO_NODE) {
        nodes_.emplace_back();
        nodes_.back().type = type;
        nodes_.back().first_child = first_child;
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    // A node of `type` over `first` and the parts that follow each `separator`, or `first`
    // alone when no separator follows it.
    std::uint32_t joined(Tok separator, Node::Type type, std::uint32_t first, std::uint32_t (Parser::*part)()) {
        if (peek().kind != separator) return first;
        std::uint32_t last = first;
        while (peek().kind == separator) {
            ++pos_;
            const std::uint32_t next = (this->*part)();
            nodes_[last].next = next;
            last = next;
        }
        return add(type, first);
    }

    std::uint32_t expression() {
        Level level(*this);
        return joined(Tok::Or, Node::Type::Or, conjunction(), &Parser::conjunction);
    }

    std::uint32_t conjunction() { return joined(Tok::And, Node::Type::And, negation(), &Parser::negation); }

    std::uint32_t negation() {
        if (peek().kind != Tok::Not) return comparison();
        ++pos_;
        Level level(*this);
        return add(Node::Type::Not, negation());
    }

    std::uint32_t comparison() {
        const std::uint32_t left = operand();
        const Tok k = peek().kind;
        if (k != Tok::Equal && k != Tok::NotEqual) return left;
        ++pos_;
        const std::uint32_t right = operand();
        nodes_[left].next = right;
        return add(k == Tok::Equal ? Node::Type::Equal : Node::Type::NotEqual, left);
    }

    std::uint32_t operand() {
        const std::uint32_t base = atom();
        if (peek().kind != Tok::LBracket) return base;
        std::uint32_t last = base;
        while (peek().kind == Tok::LBracket) {
            ++pos_;
            const std::uint32_t index = expression();
            expect(Tok::RBracket);
            nodes_[last].next = index;
            last = index;
        }
        return add(Node::Type::Subscript, base);
    }

    // An int, or a LargeInteger when the literal does not fit in 64 bits.
    static Value integer(std::string_view digits, bool negative) {
        // Accumulate as a negative number so that the most negative int64 is representable.
        std::int64_t value = 0;
        bool fits = true;
        for (char c : digits) {
            const int d = c - '0';
            if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                fits = false;
                break;
            }
            value = value * 10 - d;
        }
        if (fits && negative) return Value(value);
        if (fits && value != std::numeric_limits<std::int64_t>::min()) return Value(-value);
        const std::size_t first = digits.find_first_not_of('0');  // never npos: the value is not zero
        std::string text = negative ? "-" : "";
        text.append(digits.substr(first));
        return Value(std::make_shared<LargeInteger>(std::move(text)));
    }

    std::uint32_t literal(Value v) {
        const std::uint32_t i = add(Node::Type::Literal);
        Node& n = nodes_[i];
        n.value = std::move(v);
        if (n.value.is_str()) {
            n.hash = core::ValueHash{}(n.value);
            n.text_hash = true;
        }
        return i;
    }

    std::uint32_t name(std::string_view text) {
        const std::uint32_t i = add(Node::Type::Name);
        Node& n = nodes_[i];
        n.value = Value(text);
        n.hash = core::ValueHash{}(n.value);
        n.text_hash = true;
        n.is_vhat = text == "vHat";
        return i;
    }

    std::uint32_t atom() {
        const Token& t = take();
        switch (t.kind) {
            case Tok::Name:
                return name(t.text);
            case Tok::Int:
                return literal(integer(t.text, false));
            case Tok::Minus: {
                if (peek().kind != Tok::Int) syntax_error("invalid syntax", peek().pos);
                return literal(integer(take().text, true));
            }
            case Tok::Text:
                return literal(Value(t.text));
            case Tok::True:
                return literal(Value(true));
            case Tok::False:
                return literal(Value(false));
            case Tok::None:
                return literal(Value());
            case Tok::LParen: {
                const std::uint32_t inner = expression();
                expect(Tok::RParen);
                return inner;
            }
            case Tok::End:
                syntax_error("unexpected end of condition", t.pos);
            default:
                syntax_error("invalid syntax", t.pos);
        }
    }

    const std::vector<Token>& tokens_;
    internal::Nodes& nodes_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Evaluator

// The byte length of the character at `s[i]`: a stray or malformed byte is a character alone.
std::size_t char_length_at(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
    } else if (c >= 0xC2 && c < 0xE0) {
        len = 2;
    }
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return len;
}

std::string_view kind_name(Kind kind) { return kind == Kind::Tuple ? "tuple" : kind == Kind::Str ? "str" : "list"; }

// The position `index` (negative from the end) in a list, tuple or text (`kind`) of `size`
// elements.
std::size_t position(const Value& index, std::size_t size, Kind kind) {
    if (!index.is_int() && !index.is_bool()) {
        if (kind == Kind::Str) {
            throw core::TypeError("string indices must be integers, not '" + core::type_name(index) + "'");
        }
        throw core::TypeError(std::string(kind_name(kind)) + " indices must be integers or slices, not " +
                              core::type_name(index));
    }
    const std::int64_t n = static_cast<std::int64_t>(size);
    const std::int64_t i = index.as_int();
    const std::int64_t pos = i < 0 ? n + i : i;
    if (pos < 0 || pos >= n) {
        throw core::IndexError((kind == Kind::Str ? std::string("string") : std::string(kind_name(kind))) +
                               " index out of range");
    }
    return static_cast<std::size_t>(pos);
}

// The character of `s` at position `index` (by code point, negative from the end).
std::string_view character_at(std::string_view s, const Value& index) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += char_length_at(s, i)) ++count;
    const std::size_t pos = position(index, count, Kind::Str);
    std::size_t i = 0;
    for (std::size_t k = 0; k < pos; ++k) i += char_length_at(s, i);
    return s.substr(i, char_length_at(s, i));
}

// Equality by value; a LargeInteger equals the same number only (an int or bool never is one).
bool values_equal(const Value& a, const Value& b) {
    const LargeInteger* large_a = large_integer(a);
    const LargeInteger* large_b = large_integer(b);
    if (!large_a && !large_b) return core::equals(a, b);
    if (large_a && large_b) return large_a->text() == large_b->text();
    const Value& other = large_a ? b : a;
    if (!other.is_float()) return false;
    const double d = other.as_float();
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    char exact[400];  // a whole double has at most 309 digits; glibc prints them exactly
    std::snprintf(exact, sizeof exact, "%.0f", d);
    return (large_a ? large_a : large_b)->text() == exact;
}

// The results container inside `v`, or null.
const StepResults* results_in(const Value& v) {
    if (!v.is_object()) return nullptr;
    const core::Object& object = *v.as_object();
    if (typeid(object) == typeid(StepResults)) return static_cast<const StepResults*>(&object);
    return dynamic_cast<const StepResults*>(&object);
}

// Evaluates the nodes of one parsed condition against one results container. Values are read
// where they live (the container, the parsed condition, the evaluator's own true and false), so
// nothing is copied; the few values made on the way (a character of a text) are kept here until
// the evaluator ends.
class Evaluator {
  public:
    Evaluator(const internal::Condition& condition, const Value& vHat, const StepResults& results)
        : nodes_(condition.nodes), vhat_(vHat), results_(results), keys_(results._dict().as_dict()) {}

    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    const Value& eval(std::uint32_t at) {
        const Node& n = nodes_[at];
        switch (n.type) {
            case Node::Type::Literal:
                return n.value;
            case Node::Type::Name:
                return name(n);
            case Node::Type::Subscript: {
                const Node& base = nodes_[n.first_child];
                const Node& first_index = nodes_[base.next];
                const Value* v = nullptr;
                std::uint32_t child = base.next;
                if (base.is_vhat && first_index.type == Node::Type::Name && !shadowed(base)) {
                    // vHat[step_key]: a recorded key names its own text, under which the container
                    // holds the very entry the name was found in.
                    auto it = keys_.find(first_index.value, first_index.hash);
                    if (it != keys_.end()) {
                        v = &it->second;
                        child = first_index.next;
                    }
                }
                if (!v) v = &eval(n.first_child);
                for (; child != NO_NODE; child = nodes_[child].next) {
                    const Node& index_node = nodes_[child];
                    const Value& index = eval(child);
                    // A text literal, or a name that gave its own text, brings the text's hash.
                    const std::size_t* hash =
                        index_node.text_hash && &index == &index_node.value ? &index_node.hash : nullptr;
                    v = &subscript(*v, index, hash);
                }
                return *v;
            }
            case Node::Type::Not:
                return core::truthy(eval(n.first_child)) ? false_ : true_;
            case Node::Type::And:
            case Node::Type::Or: {
                const bool stop_when = n.type == Node::Type::Or;
                const Value* v = nullptr;
                for (std::uint32_t child = n.first_child; child != NO_NODE; child = nodes_[child].next) {
                    v = &eval(child);
                    if (core::truthy(*v) == stop_when) break;
                }
                return *v;
            }
            case Node::Type::Equal:
            case Node::Type::NotEqual: {
                // Left to right: when both sides fail, the left-hand error is the one reported.
                const Value& left = eval(n.first_child);
                const Value& right = eval(nodes_[n.first_child].next);
                return values_equal(left, right) == (n.type == Node::Type::Equal) ? true_ : false_;
            }
        }
        throw core::RuntimeError("unknown condition node");
    }

  private:
    // The scope: vHat, then every recorded step key bound to its own text (which wins).
    const Value& name(const Node& n) {
        if (n.is_vhat) return shadowed(n) ? n.value : vhat_;
        if (keys_.find(n.value, n.hash) != keys_.end()) return n.value;
        throw core::NameError("name '" + n.value.as_str() + "' is not defined");
    }

    // True when a step keyed "vHat" hides the container; `vhat` is a node of that name. Looked up
    // once per evaluation.
    bool shadowed(const Node& vhat) {
        if (shadowed_ < 0) shadowed_ = keys_.find(vhat.value, vhat.hash) != keys_.end() ? 1 : 0;
        return shadowed_ != 0;
    }

    const StepResults* results_of(const Value& target) const {
        if (!target.is_object()) return nullptr;
        if (target.as_object().get() == &results_) return &results_;
        return results_in(target);
    }

    // `hash`, when given, is the dict hash of `index` (a text).
    const Value& subscript(const Value& target, const Value& index, const std::size_t* hash) {
        if (large_integer(index) && (target.is_sequence() || target.is_str() || results_of(target))) {
            throw core::IndexError("cannot fit 'int' into an index-sized integer");
        }
        switch (target.kind()) {
            case Kind::Object: {
                if (const StepResults* results = results_of(target)) return results_at(*results, index, hash);
                break;
            }
            case Kind::Dict: {
                const core::Dict& d = target.as_dict();
                auto it = hash ? d.find(index, *hash) : d.find(index);  // an unhashable index throws TypeError
                if (it == d.end()) throw core::KeyError(core::repr(index));
                return it->second;
            }
            case Kind::List:
            case Kind::Tuple: {
                const auto& items = target.items();
                return items[position(index, items.size(), target.kind())];
            }
            case Kind::Str:
                return keep(Value(character_at(target.as_str(), index)));
            default:
                break;
        }
        throw core::TypeError("'" + core::type_name(target) + "' object is not subscriptable");
    }

    // The container's own lookup, read in place; whatever it does not hold is left to
    // StepResults::at, whose errors are the container's.
    const Value& results_at(const StepResults& results, const Value& index, const std::size_t* hash) {
        if (index.is_int() || index.is_bool()) {
            const auto& items = results._list().as_list();
            const std::int64_t n = static_cast<std::int64_t>(items.size());
            const std::int64_t i = index.as_int();
            const std::int64_t pos = i < 0 ? n + i : i;
            if (pos >= 0 && pos < n) return items[static_cast<std::size_t>(pos)];
        } else if (index.is_str()) {
            const core::Dict& d = results._dict().as_dict();
            auto it = hash ? d.find(index, *hash) : d.find(index);
            if (it != d.end()) return it->second;
        }
        return keep(results.at(index));
    }

    const Value& keep(Value v) {
        made_.push_front(std::move(v));
        return made_.front();
    }

    const internal::Nodes& nodes_;
    const Value& vhat_;
    const StepResults& results_;
    const core::Dict& keys_;
    const Value true_{true};
    const Value false_{false};
    int shadowed_ = -1;  // unknown yet
    std::forward_list<Value> made_;
};

// False when the text form of `v` is sure to be built without failing: scalars, texts, the run's
// own results container and a LargeInteger, and lists, tuples and dicts of those a few levels
// deep. Anything else (a host object, deep or self-containing data) may fail, or may not.
bool text_form_may_fail(const Value& v, const StepResults& results, int depth = 0) {
    switch (v.kind()) {
        case Kind::None:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
        case Kind::Str:
            return false;
        case Kind::Object:
            return v.as_object().get() != &results && !large_integer(v);
        case Kind::List:
        case Kind::Tuple: {
            if (depth >= 4) return true;
            for (const Value& item : v.items()) {
                if (text_form_may_fail(item, results, depth + 1)) return true;
            }
            return false;
        }
        case Kind::Dict: {
            if (depth >= 4) return true;
            for (const auto& [key, item] : v.as_dict()) {
                if (text_form_may_fail(key, results, depth + 1) || text_form_may_fail(item, results, depth + 1)) {
                    return true;
                }
            }
            return false;
        }
    }
    return true;
}

// A Value that refers to `results` without owning it, valid while the caller's container lives.
Value borrowed(const StepResults& results) {
    return Value(std::shared_ptr<StepResults>(std::shared_ptr<void>(), const_cast<StepResults*>(&results)));
}

Value without_if(const core::Dict& source) {
    static const Value if_key("if");
    core::Dict out;
    out.reserve(source.size());
    for (const auto& [k, v] : source) {
        if (core::equals(k, if_key)) continue;
        out.emplace(k, v);
    }
    return Value::dict(std::move(out));
}

// ---------------------------------------------------------------------------------------------
// The per-thread table in front of the managers' caches: a few direct-mapped slots, each holding
// the tree last used for a text by one manager. A hit takes no lock; the text is hashed once, and
// compared with the slot's.

constexpr std::size_t FRONT_SLOTS = 64;
constexpr std::size_t FRONT_TEXT_LIMIT = 512;  // longer texts go to the manager's cache alone

struct FrontSlot {
    std::uint64_t owner = 0;  // the manager's id; 0: empty
    ParsedCondition tree;     // holds its own text and hash
};

struct FrontTable {
    std::array<FrontSlot, FRONT_SLOTS> slots;
    bool in_use = false;  // an evaluation on this thread reads a slot's tree
};

FrontTable& front_table() {
    thread_local FrontTable table;
    return table;
}

// A quick hash of a whole text, 8 bytes at a time (conditions are short).
std::size_t text_hash(std::string_view s) {
    constexpr std::uint64_t MIX = 0xFF51AFD7ED558CCDULL;
    std::uint64_t h = (s.size() + 1) * 0x9E3779B97F4A7C15ULL;
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * MIX;
        h ^= h >> 29;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * MIX;
    }
    h ^= h >> 32;
    h *= MIX;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::size_t front_slot_of(std::size_t hash) { return (hash >> 40) & (FRONT_SLOTS - 1); }

// Marks the thread's table in use for the length of one evaluation.
class FrontUse {
  public:
    explicit FrontUse(FrontTable& table) : table_(table) { table_.in_use = true; }
    ~FrontUse() { table_.in_use = false; }
    FrontUse(const FrontUse&) = delete;
    FrontUse& operator=(const FrontUse&) = delete;

  private:
    FrontTable& table_;
};

std::atomic<std::uint64_t> next_manager_id{1};

}  // namespace

namespace internal {

// A manager's parsed conditions: at most CONDITION_CACHE_SIZE, the oldest evicted first. An
// open-addressing table (linear probing, power-of-two size, at most half full) maps a text's hash
// to its entry in a ring of parsed conditions; the entry's own text settles a match. Thread-safe.
class ConditionCache {
  public:
    ParsedCondition find(std::string_view text, std::size_t hash) const {
        std::lock_guard lock(mutex_);
        if (slots_.empty()) return nullptr;
        const std::size_t at = slot_of(text, hash);
        return slots_[at].entry == 0 ? nullptr : ring_[slots_[at].entry - 1];
    }

    // Adds `tree` unless its text is there already; answers the cached one.
    ParsedCondition add(ParsedCondition tree) {
        ParsedCondition evicted;  // released after the lock
        std::lock_guard lock(mutex_);
        // Every connection's engine has a manager and most never meet a condition: the table is
        // made at the first one.
        if (slots_.empty()) slots_.resize(CACHE_SLOTS);
        const std::size_t at = slot_of(tree->text, tree->hash);
        if (slots_[at].entry != 0) return ring_[slots_[at].entry - 1];
        std::size_t entry;
        if (ring_.size() < CONDITION_CACHE_SIZE) {
            entry = ring_.size();
            ring_.push_back(tree);
        } else {
            entry = next_;
            next_ = (next_ + 1) % CONDITION_CACHE_SIZE;
            evicted = std::exchange(ring_[entry], tree);
            erase_slot(slot_of_entry(evicted->hash, entry));
        }
        // Erasing may have moved entries, so the free slot is found again.
        slots_[slot_of(tree->text, tree->hash)] = Slot{tree->hash, static_cast<std::uint32_t>(entry + 1)};
        return tree;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return ring_.size();
    }

  private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t entry = 0;  // ring position + 1; 0: free
    };
    static constexpr std::size_t CACHE_SLOTS = 2 * CONDITION_CACHE_SIZE;
    static_assert((CACHE_SLOTS & (CACHE_SLOTS - 1)) == 0, "the slot count is a power of two");
    static constexpr std::size_t SLOT_MASK = CACHE_SLOTS - 1;

    // The slot holding `text`, or the free slot where it would go.
    std::size_t slot_of(std::string_view text, std::size_t hash) const {
        std::size_t at = hash & SLOT_MASK;
        while (slots_[at].entry != 0 && !(slots_[at].hash == hash && ring_[slots_[at].entry - 1]->text == text)) {
            at = (at + 1) & SLOT_MASK;
        }
        return at;
    }

    std::size_t slot_of_entry(std::size_t hash, std::size_t entry) const {
        std::size_t at = hash & SLOT_MASK;
        while (slots_[at].entry != entry + 1) at = (at + 1) & SLOT_MASK;
        return at;
    }

    // Frees slot `at`, moving back the later entries of its run that would no longer be found.
    void erase_slot(std::size_t at) {
        std::size_t next = at;
        while (true) {
            next = (next + 1) & SLOT_MASK;
            if (slots_[next].entry == 0) break;
            const std::size_t home = slots_[next].hash & SLOT_MASK;
            // The entry may move to `at` when its home does not lie cyclically in (at, next].
            const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
            if (!stays) {
                slots_[at] = slots_[next];
                at = next;
            }
        }
        slots_[at] = Slot{};
    }

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;            // CACHE_SLOTS once the first condition is added
    std::vector<ParsedCondition> ring_;  // oldest at next_ once full
    std::size_t next_ = 0;
};

}  // namespace internal

ParsedCondition parse_condition(std::string_view text) {
    if (text.size() > MAX_CONDITION_LENGTH && core::count_code_points(text) > MAX_CONDITION_LENGTH) {
        throw core::SyntaxError("condition is longer than " + std::to_string(MAX_CONDITION_LENGTH) + " characters");
    }
    // The token list is scratch space, reused by the thread's next parse.
    thread_local std::vector<Token> tokens;
    tokenize(text, tokens);
    auto condition = std::make_shared<internal::Condition>();
    condition->root = Parser(tokens, condition->nodes).parse();
    condition->text.assign(text);
    condition->hash = text_hash(text);
    return condition;
}

ConditionManager::ConditionManager(const halcor::WizardHost& wizard_host)
    : wizard(wizard_host),
      logger(halcor::required_logger(wizard_host)),
      id_(next_manager_id.fetch_add(1, std::memory_order_relaxed)),
      cache_(std::make_unique<internal::ConditionCache>()) {}

ConditionManager::~ConditionManager() = default;

std::size_t ConditionManager::cached_conditions() const { return cache_->size(); }

bool ConditionManager::evaluate_condition(const core::Value& condition, const core::Value& vHat) {
    if (!condition.is_str()) core::throw_argument_type("condition", "str", condition);
    return evaluate_text(condition.as_str(), vHat, nullptr);
}

bool ConditionManager::evaluate_condition(const core::Value& condition, const StepResults& vHat) {
    if (!condition.is_str()) core::throw_argument_type("condition", "str", condition);
    return evaluate_text(condition.as_str(), borrowed(vHat), &vHat);
}

bool ConditionManager::evaluate_text(const std::string& text, const core::Value& vHat, const StepResults* results) {
    try {
        FrontTable& front = front_table();
        const std::size_t hash = text_hash(text);
        // The manager's cache, or a new parse (parsing is pure: a racing twin only costs a parse).
        const auto from_cache = [&] {
            ParsedCondition found = cache_->find(text, hash);
            return found ? found : cache_->add(parse_condition(text));
        };
        const internal::Condition* tree = nullptr;
        ParsedCondition held;  // the tree, when it does not come from the thread's table
        if (!front.in_use && text.size() <= FRONT_TEXT_LIMIT) {
            FrontSlot& slot = front.slots[front_slot_of(hash)];
            if (slot.owner != id_ || slot.tree->hash != hash || slot.tree->text != text) {
                ParsedCondition found = from_cache();
                slot.owner = id_;
                slot.tree = std::move(found);
            }
            tree = slot.tree.get();
        } else {
            held = from_cache();
            tree = held.get();
        }
        // While the tree of a slot is read, a nested evaluation on this thread (a host object's
        // text form evaluating a condition) leaves the table alone.
        std::optional<FrontUse> use;
        if (!front.in_use) use.emplace(front);

        if (!results) results = results_in(vHat);
        if (!results) core::throw_argument_type("vHat", "StepResults", vHat);
        Evaluator evaluator(*tree, vHat, *results);
        const Value& value = evaluator.eval(tree->root);
        if (logger.is_enabled_for(core::LogLevel::Debug)) {
            logger.debug("[if] Condition '%s' \u2192 %s", text, value);
        } else if (text_form_may_fail(value, *results)) {
            // The line is not written, but a value without a text form fails here as it would there.
            (void)core::str(value);
        }
        return core::truthy(value);
    } catch (const std::exception& e) {
        if (logger.is_enabled_for(core::LogLevel::Warning)) {
            logger.warning("[if] Failed to evaluate condition '%s': %s", text, core::error_message(e));
        }
        return false;
    }
}

std::pair<bool, core::Value> ConditionManager::should_execute_step(const core::Value& step_value,
                                                                   const StepResults& vHat) {
    return should_execute_step(step_value, borrowed(vHat));
}

std::pair<bool, core::Value> ConditionManager::should_execute_step(const core::Value& step_value,
                                                                   const core::Value& vHat) {
    static const Value display_key("vDisplay");
    if (!step_value.is_dict()) return {true, step_value};

    // Most steps have no condition: two look-ups by text, which hash nothing in a small mapping.
    Value working = step_value;
    if (const Value* condition = step_value.find("if")) {
        if (!evaluate_condition(*condition, vHat)) {
            if (logger.is_enabled_for(core::LogLevel::Debug)) {
                logger.debug("[Condition] Skipping step - condition '%s' is false", *condition);
            }
            return {false, Value()};
        }
        working = without_if(step_value.as_dict());
    }

    if (const Value* wrapper = working.find("vDisplay"); wrapper != nullptr && wrapper->is_dict()) {
        if (const Value* condition = wrapper->find("if")) {
            if (!evaluate_condition(*condition, vHat)) {
                if (logger.is_enabled_for(core::LogLevel::Debug)) {
                    logger.debug("[Condition] Skipping step - shorthand condition '%s' is false", *condition);
                }
                return {false, Value()};
            }
            Value new_wrapper = without_if(wrapper->as_dict());
            if (working.same(step_value)) working = Value::dict(core::Dict(step_value.as_dict()));
            working.as_dict()[display_key] = std::move(new_wrapper);  // the key keeps its place
        }
    }
    return {true, working};
}

bool ConditionManager::has_condition(const core::Value& step_value) const {
    if (!step_value.is_dict()) return false;
    // Asked of every step that runs, and most have a few fields and no condition: a small
    // mapping is read once for both names rather than once for each.
    constexpr std::size_t SCAN_LIMIT = 8;
    const core::Dict& fields = step_value.as_dict();
    const Value* wrapper = nullptr;
    if (fields.size() > SCAN_LIMIT) {
        if (step_value.contains("if")) return true;
        wrapper = step_value.find("vDisplay");
    } else {
        for (const auto& [name, field] : fields) {
            if (!name.is_str()) continue;
            if (core::same_text(name.as_str(), "if")) return true;
            if (core::same_text(name.as_str(), "vDisplay")) wrapper = &field;
        }
    }
    return wrapper != nullptr && wrapper->is_dict() && wrapper->contains("if");
}

}  // namespace vwizard::step_conditions
