/*
 * Turns YAML text into core::Value. yaml-cpp parses the text into a node tree, then a Converter
 * walks it depth first. Each plain scalar goes through resolve_plain: null words, booleans, then
 * parse_int, then parse_float, and text if none match. Explicit core-schema tags are honoured. The
 * Converter counts nodes and scalar bytes over the whole document, so these limits apply to the
 * tree with aliases expanded, while depth is checked along each path. from_yaml checks input size
 * before parsing and turns every parser error into a ValueError with a one-based line and column;
 * load_yaml_file adds the path in front.
 */
#include "core/yaml.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/utf8.hpp"

namespace core {

namespace {

// Prefix of the core-schema tags that explicit !! tags expand to; scalar() strips it to get the
// type name.
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// The empty string counts as null, so an empty plain scalar resolves to none.
bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Accepts an optional sign, then decimal digits or an unsigned 0o/0x body. Every character must be
// a digit of the base, so "1_000", "1.5" and "0x" fail here and fall through to parse_float or
// text. Example: "0o17" gives base 8, body "17", value 15; "-0x1F" is refused here, does not match
// the float pattern either, and stays text.
bool parse_int(std::string_view s, Value& out) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x')) {
        // Tests the original text, because the sign has already been stripped from body.
        if (s.front() == '-' || s.front() == '+') return false;  // core schema: no sign on 0o/0x
        base = body[1] == 'o' ? 8 : 16;
        body.remove_prefix(2);
    }
    if (body.empty()) return false;
    for (char c : body) {
        // Octal and decimal digits are tested by range, from '0' up to '0' plus the base; hex
        // digits are tested by isxdigit, which also takes upper case A-F.
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return false;
    }
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    // A negative value may reach one more than the positive maximum. "-9223372036854775808" has
    // magnitude 2^63, which equals the limit and becomes the lowest int64 below.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (res.ec != std::errc() || magnitude > limit) {
        // Too large for 64 bits: kept as a number, approximately (a float); beyond the range of
        // floats it is refused.
        double approx = 0;
        // Example: the 20 digits "99999999999999999999" exceed uint64, from_chars reports out of
        // range, and strtod yields about 1e20.
        if (base == 10) {
            approx = std::strtod(std::string(body).c_str(), nullptr);
        } else {
            // Octal and hex bodies are accumulated digit by digit; each digit is read with base
            // 16, which gives the right value for octal digits too.
            for (char c : body) approx = approx * base + std::stoi(std::string(1, c), nullptr, 16);
        }
        if (!std::isfinite(approx)) {
            throw ValueError("YAML integer too large: " +
                             (s.size() > 40 ? std::string(s.substr(0, 40)) + "..." : std::string(s)));
        }
        out = Value(negative ? -approx : approx);
        return true;
    }
    // Negation is done on the unsigned magnitude before the cast, so magnitude 2^63 yields the
    // lowest int64 instead of negating a signed value that cannot hold it.
    out = Value(negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude));
    return true;
}

// Called only after parse_int has failed. The first-character test skips the regexes for ordinary
// words. The number pattern accepts "1.", ".5" and "1e5" (100000.0), but not "." or "1e". Only the
// all-lower, capitalised and all-upper spellings of .inf and .nan are accepted, with a sign
// allowed on infinity and never on .nan.
bool parse_float(std::string_view s, Value& out) {
    static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    static const std::regex infinity(R"([-+]?\.(inf|Inf|INF))");
    static const std::regex not_a_number(R"(\.(nan|NaN|NAN))");
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+' || s[0] == '.')) {
        return false;
    }
    const std::string text(s);
    if (std::regex_match(text, number)) {
        out = Value(std::strtod(text.c_str(), nullptr));
        return true;
    }
    if (std::regex_match(text, infinity)) {
        out = Value(text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
        return true;
    }
    if (std::regex_match(text, not_a_number)) {
        out = Value(std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    return false;
}

// Order matters: null and boolean words come first, then integers before floats so that "12" stays
// an int. Anything that matches none of them stays text, so "yes" and "on" are text here.
Value resolve_plain(const std::string& s) {
    if (is_null_word(s)) return Value();
    if (s == "true" || s == "True" || s == "TRUE") return Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value(false);
    Value number;
    if (parse_int(s, number) || parse_float(s, number)) return number;
    return Value(s);
}

// Holds the limits by reference, so it must not outlive the YamlLimits it was built with. One
// Converter serves one document, and its counters never reset.
class Converter {
  public:
    explicit Converter(const YamlLimits& limits) : limits_(limits) {}

    // Depth is the nesting of the node: the root is 0 and a collection's children are one deeper.
    // Every call counts one node, keys included, so a mapping of n scalar entries costs 1 + 2n
    // nodes.
    Value convert(const YAML::Node& node, std::size_t depth) {
        if (depth > limits_.max_depth) {
            throw ValueError("YAML nested too deeply (limit " + std::to_string(limits_.max_depth) + " levels)");
        }
        if (++nodes_ > limits_.max_nodes) {
            throw ValueError("YAML document too large (limit " + std::to_string(limits_.max_nodes) + " nodes)");
        }
        // A page run's YAML of many nodes ends with its run.
        check_run_stop();
        switch (node.Type()) {
            // An absent node and an explicit null both become none.
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return Value();
            case YAML::NodeType::Scalar:
                count_text(node.Scalar().size());
                return scalar(node);
            case YAML::NodeType::Sequence: {
                List items;
                items.reserve(node.size());
                for (const auto& item : node) items.push_back(convert(item, depth + 1));
                return Value::list(std::move(items));
            }
            case YAML::NodeType::Map: {
                Dict d;
                d.reserve(node.size());
                for (const auto& entry : node) {
                    // Keys are converted like values, so "1" and "01" both become the int 1, and
                    // "true" and "True" become the same bool. The duplicate check below compares
                    // these converted keys.
                    Value key = convert(entry.first, depth + 1);
                    if (key.is_list() || key.is_dict()) {
                        throw ValueError("YAML mapping key at line " + std::to_string(entry.first.Mark().line + 1) +
                                         " is a collection; keys must be scalars");
                    }
                    // yaml-cpp marks are zero-based, hence the +1 here and in every message.
                    const std::size_t line = entry.first.Mark().line + 1;
                    if (d.contains(key)) {
                        // A second entry would silently replace the first (a second block of the
                        // same name, say): refused, naming the line.
                        throw ValueError("YAML mapping key '" + str(key) + "' at line " + std::to_string(line) +
                                         " appears twice in the same mapping");
                    }
                    d.insert({std::move(key), convert(entry.second, depth + 1)});
                }
                return Value::dict(std::move(d));
            }
        }
        return Value();
    }

  private:
    // A scalar's text, counted each time it is made (an alias repeats it).
    void count_text(std::size_t bytes) {
        // The total grows over the whole document. Example: an alias of a 1 MiB scalar used 65
        // times adds 65 MiB and exceeds the default 64 MiB limit.
        text_bytes_ += bytes;
        if (text_bytes_ > limits_.max_text_bytes) {
            throw ValueError("YAML document too large (limit " + std::to_string(limits_.max_text_bytes) +
                             " bytes of text, aliases expanded)");
        }
    }

    // Tag "!" keeps the text as it is. A core tag forces its type: the text is resolved and a
    // mismatch is refused. Any other tag is ignored and the text is resolved as if plain. Example:
    // !!float 3 resolves to int 3 and returns 3.0; !!int abc throws; !!binary keeps the text.
    static Value scalar(const YAML::Node& node) {
        const std::string text = sanitize_utf8(node.Scalar());
        const std::string& tag = node.Tag();
        if (tag == "!") return Value(text);  // quoted or block scalar
        if (tag.rfind(TAG_PREFIX, 0) == 0) {
            const std::string_view type = std::string_view(tag).substr(TAG_PREFIX.size());
            if (type == "str") return Value(text);
            Value resolved = resolve_plain(text);
            if (type == "null" && resolved.is_none()) return resolved;
            if (type == "bool" && resolved.is_bool()) return resolved;
            if (type == "int" && resolved.is_int()) return resolved;
            if (type == "float" && resolved.is_number()) return Value(resolved.as_float());
            if (type == "null" || type == "bool" || type == "int" || type == "float") {
                throw ValueError("YAML value '" + text + "' does not match its tag !!" + std::string(type));
            }
            return Value(text);
        }
        return resolve_plain(text);
    }

    const YamlLimits& limits_;
    std::size_t nodes_ = 0;
    std::size_t text_bytes_ = 0;
};

}  // namespace

Value from_yaml(std::string_view text, const YamlLimits& limits) {
    // Size is checked on the raw text before any parsing, so oversized input is refused without
    // being parsed.
    if (text.size() > limits.max_bytes) {
        throw ValueError("YAML input too large: " + std::to_string(text.size()) + " bytes (limit " +
                         std::to_string(limits.max_bytes) + ")");
    }
    YAML::Node root;
    // DeepRecursion is a more specific YAML::Exception and is caught first, so it is reported as
    // the depth limit rather than as invalid YAML.
    try {
        // YAML::Load reads only the first document; empty input gives a null node, which converts
        // to none.
        root = YAML::Load(std::string(text));
    } catch (const YAML::DeepRecursion& e) {
        // The parser's own guard fires far beyond our limit: report it as our limit.
        throw ValueError("YAML nested too deeply (limit " + std::to_string(limits.max_depth) + " levels) at line " +
                         std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1));
    } catch (const YAML::Exception& e) {
        throw ValueError("invalid YAML: " + e.msg + " at line " + std::to_string(e.mark.line + 1) + ", column " +
                         std::to_string(e.mark.column + 1));
    }
    // A fresh Converter per call, so node and text counts start from zero for each document.
    Converter converter(limits);
    return converter.convert(root, 0);
}

Value load_yaml_file(const std::string& path, const YamlLimits& limits) {
    // Binary mode passes the bytes to the parser unchanged, line endings included.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ValueError("cannot read YAML file '" + path + "'");
    std::ostringstream content;
    content << in.rdbuf();
    // ValueErrors are rethrown with the path in front, such as "app.yaml: invalid YAML: ..."; any
    // other exception passes through unchanged.
    try {
        return from_yaml(content.str(), limits);
    } catch (const ValueError& e) {
        throw ValueError(path + ": " + e.message());
    }
}

}  // namespace core
