#include "bridge/render/wire_codec.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/render/wire_opcodes.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace palvar::wire_codec {

namespace {

using core::Dict;
using core::Kind;
using core::List;
using core::Value;
using wire_opcodes::OpTable;

[[noreturn]] void too_deep() {
    throw core::ValueError("display data nested too deeply (limit " + std::to_string(kMaxDepth) + " levels)");
}

// The code that `name` (the value under the leading key) maps to, or an empty view. Only a text
// can match; a list or dict cannot be looked up at all, nor can a tuple that holds one.
template <std::size_t N>
std::string_view lookup_name(const OpTable<N>& table, const Value& name, std::string_view key) {
    switch (name.kind()) {
        case Kind::Str:
            return table.lookup(name.as_str());
        case Kind::List:
        case Kind::Dict:
            throw core::TypeError("unhashable " + std::string(key) + " value: " + core::type_name(name));
        case Kind::Tuple:
            (void)core::hash(name);  // refuses a tuple holding a list or dict, like any dict key
            return {};
        default:
            return {};
    }
}

// One walk: `from` names the key replaced (the leading key of the input's form), `to` the key
// written first in its place, `table` maps the value of `from` to the value of `to`.
template <std::size_t N>
class Walk {
public:
    Walk(const OpTable<N>& table, std::string_view from, std::string_view to)
        : table_(table), from_(from), to_(to), from_hash_(core::hash(Value(from))) {}

    Value node(const Value& v, int depth) const {
        switch (v.kind()) {
            case Kind::Dict:
                return dict(v.as_dict(), depth + 1);
            case Kind::List:
                return list(v.as_list(), depth + 1);
            default:
                return v;
        }
    }

private:
    Value dict(const Dict& in, int depth) const {
        if (depth > kMaxDepth) too_deep();
        // The leading key's hash is computed once, not at every lookup.
        const auto leading = in.empty() ? in.end() : in.find(Value(from_), from_hash_);
        std::string_view code;
        if (leading != in.end()) code = lookup_name(table_, leading->second, from_);

        if (code.empty()) {
            // Same keys in the same order: copy the dict (no rehashing of its keys), then walk
            // the values that are containers in place.
            auto out = std::make_shared<Dict>(in);
            for (auto it = out->begin(); it != out->end(); ++it) {
                const Kind kind = it->second.kind();
                if (kind == Kind::Dict || kind == Kind::List) it.value() = node(it->second, depth);
            }
            return Value(std::move(out));
        }

        auto out = std::make_shared<Dict>();
        out->reserve(in.size());
        out->emplace(Value(to_), Value(code));
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (it == leading) continue;
            // A field already named like the leading key meets it here: the code written first
            // stays, so the wire form always identifies its event.
            if (it->first.is_str() && it->first.as_str() == to_) continue;
            out->emplace(it->first, node(it->second, depth));
        }
        return Value(std::move(out));
    }

    Value list(const List& in, int depth) const {
        if (depth > kMaxDepth) too_deep();
        List out;
        out.reserve(in.size());
        for (const Value& item : in) out.push_back(node(item, depth));
        return Value::list(std::move(out));
    }

    const OpTable<N>& table_;
    std::string_view from_;
    std::string_view to_;
    std::size_t from_hash_;
};

const Walk<wire_opcodes::kOpCount>& encoder() {
    static const Walk<wire_opcodes::kOpCount> walk(wire_opcodes::EVENT_TO_OP, kEventKey, kOpKey);
    return walk;
}

const Walk<wire_opcodes::kOpCount>& decoder() {
    static const Walk<wire_opcodes::kOpCount> walk(wire_opcodes::OP_TO_EVENT, kOpKey, kEventKey);
    return walk;
}

// The one-pass JSON form of the encoding walk. Its output rules are those of core::to_json:
// compact, dict order kept, tuples as arrays, non-text keys and objects as their text form,
// non-finite floats as null, invalid UTF-8 replaced.
class JsonEncoder {
public:
    explicit JsonEncoder(std::string& out) : out_(out) {}

    void node(const Value& v, int depth) {
        switch (v.kind()) {
            case Kind::Dict:
                dict(v.as_dict(), depth + 1);
                return;
            case Kind::List:
                list(v.as_list(), depth + 1);
                return;
            case Kind::Str:
                string(v.as_str());
                return;
            case Kind::None:
                out_.append("null");
                return;
            case Kind::Bool:
                out_.append(v.as_bool() ? "true" : "false");
                return;
            case Kind::Int: {
                char digits[24];
                out_.append(digits, std::to_chars(digits, digits + sizeof digits, v.as_int()).ptr);
                return;
            }
            case Kind::Float: {
                const double d = v.as_float();
                out_.append(std::isfinite(d) ? core::format_float(d) : "null");
                return;
            }
            case Kind::Tuple:
                // Not walked: its contents go out exactly as they are.
                core::append_json(out_, v);
                return;
            case Kind::Object:
                string(v.as_object()->str());
                return;
        }
    }

private:
    void dict(const Dict& in, int depth) {
        if (depth > kMaxDepth) too_deep();
        static const std::size_t event_hash = core::hash(Value(kEventKey));
        const auto leading = in.empty() ? in.end() : in.find(Value(kEventKey), event_hash);
        std::string_view code;
        if (leading != in.end()) code = lookup_name(wire_opcodes::EVENT_TO_OP, leading->second, kEventKey);

        out_.push_back('{');
        bool first = true;
        if (!code.empty()) {
            out_.append("\"e\":\"");
            out_.append(code);  // op codes are plain ASCII letters
            out_.push_back('"');
            first = false;
        }
        for (auto it = in.begin(); it != in.end(); ++it) {
            if (!code.empty() && (it == leading || (it->first.is_str() && it->first.as_str() == kOpKey))) continue;
            if (!first) out_.push_back(',');
            first = false;
            key(it->first);
            out_.push_back(':');
            node(it->second, depth);
        }
        out_.push_back('}');
    }

    void list(const List& in, int depth) {
        if (depth > kMaxDepth) too_deep();
        out_.push_back('[');
        bool first = true;
        for (const Value& item : in) {
            if (!first) out_.push_back(',');
            first = false;
            node(item, depth);
        }
        out_.push_back(']');
    }

    void key(const Value& k) {
        switch (k.kind()) {
            case Kind::Str:
                string(k.as_str());
                return;
            case Kind::None:
                out_.append("\"null\"");
                return;
            case Kind::Bool:
                out_.append(k.as_bool() ? "\"true\"" : "\"false\"");
                return;
            default:
                string(core::str(k));
        }
    }

    // True when one of the 8 bytes may need attention: a control character, '"', '\\' or a byte
    // of a multi-byte sequence.
    static bool has_special(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
        return (((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                (w & highs)) != 0;
    }

    void string(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string cleaned;
        bool checked = false;  // UTF-8 validity is checked once, at the first non-ASCII byte
        const std::size_t n = s.size();
        out_.reserve(out_.size() + n + 2);
        out_.push_back('"');
        std::size_t plain = 0;
        std::size_t i = 0;
        while (i < n) {
            if (!checked) {
                while (i + 8 <= n) {
                    std::uint64_t w;
                    std::memcpy(&w, s.data() + i, 8);
                    if (has_special(w)) break;
                    i += 8;
                }
                if (i >= n) break;
            }
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                if (!checked) {
                    checked = true;
                    if (!core::is_valid_utf8(s.substr(i))) {
                        out_.append(s.substr(plain, i - plain));
                        cleaned = core::sanitize_utf8(s.substr(i));
                        s = cleaned;
                        plain = i = 0;
                        continue;
                    }
                }
                ++i;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(s.substr(plain, i - plain));
            plain = ++i;
            out_.push_back('\\');
            switch (c) {
                case '"':
                case '\\':
                    out_.push_back(static_cast<char>(c));
                    break;
                case '\n':
                    out_.push_back('n');
                    break;
                case '\r':
                    out_.push_back('r');
                    break;
                case '\t':
                    out_.push_back('t');
                    break;
                case '\b':
                    out_.push_back('b');
                    break;
                case '\f':
                    out_.push_back('f');
                    break;
                default:
                    out_.append("u00");
                    out_.push_back(hex[c >> 4]);
                    out_.push_back(hex[c & 0xf]);
            }
        }
        out_.append(s.substr(plain));
        out_.push_back('"');
    }

    std::string& out_;
};

}  // namespace

Value encode(const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    return encoder().node(chunk_data, 0);
}

Value decode(const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    return decoder().node(chunk_data, 0);
}

void append_encoded_json(std::string& out, const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    const std::size_t before = out.size();
    try {
        JsonEncoder(out).node(chunk_data, 0);
    } catch (...) {
        out.resize(before);
        throw;
    }
}

std::string encode_json(const Value& chunk_data) {
    // Chunks of one connection tend to be alike in size: starting from the last size avoids most
    // regrowth of the text.
    thread_local std::size_t size_hint = 1024;
    std::string out;
    out.reserve(size_hint);
    append_encoded_json(out, chunk_data);
    size_hint = std::clamp<std::size_t>(out.size() + out.size() / 8, 1024, std::size_t{1} << 20);
    return out;
}

namespace internal {

Value _encode_node(const Value& node) { return encoder().node(node, 0); }
Value _decode_node(const Value& node) { return decoder().node(node, 0); }

}  // namespace internal

}  // namespace palvar::wire_codec
