#include "bridge/render/wire_codec.hpp"

#include <memory>
#include <string>

#include "bridge/render/wire_opcodes.hpp"
#include "core/errors.hpp"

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
        : table_(table), from_(from), to_(to), from_hash_(std::hash<std::string_view>{}(from)) {}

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
        // core::hash of a text is std::hash of its characters, so the key's hash is computed once.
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

}  // namespace

Value encode(const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    return encoder().node(chunk_data, 0);
}

Value decode(const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    return decoder().node(chunk_data, 0);
}

namespace internal {

Value _encode_node(const Value& node) { return encoder().node(node, 0); }
Value _decode_node(const Value& node) { return decoder().node(node, 0); }

}  // namespace internal

}  // namespace palvar::wire_codec
