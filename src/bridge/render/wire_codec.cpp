#include "bridge/render/wire_codec.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/render/wire_opcodes.hpp"
#include "core/errors.hpp"
#include "core/json_writer.hpp"

namespace palvar::wire_codec {

namespace {

using core::Dict;
using core::Kind;
using core::List;
using core::Value;
using wire_opcodes::OpTable;

[[noreturn]] void too_deep() {
    throw core::ValueError("display data nested too deeply (limit " + std::to_string(MAX_DEPTH) + " levels)");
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
        : table_(table), from_(from), to_(to), from_key_(from), from_hash_(core::hash(from_key_)) {}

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
        if (depth > MAX_DEPTH) too_deep();
        // The leading key's hash is computed once, not at every lookup.
        const auto leading = in.empty() ? in.end() : in.find(from_key_, from_hash_);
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
        if (depth > MAX_DEPTH) too_deep();
        List out;
        out.reserve(in.size());
        for (const Value& item : in) out.push_back(node(item, depth));
        return Value::list(std::move(out));
    }

    const OpTable<N>& table_;
    std::string_view from_;
    std::string_view to_;
    Value from_key_;
    std::size_t from_hash_;
};

const Walk<wire_opcodes::OP_COUNT>& encoder() {
    static const Walk<wire_opcodes::OP_COUNT> walk(wire_opcodes::EVENT_TO_OP, EVENT_KEY, OP_KEY);
    return walk;
}

const Walk<wire_opcodes::OP_COUNT>& decoder() {
    static const Walk<wire_opcodes::OP_COUNT> walk(wire_opcodes::OP_TO_EVENT, OP_KEY, EVENT_KEY);
    return walk;
}

// The entry of `in` keyed "event", or null. Small mappings (display events, table rows) are
// scanned, which is cheaper than hashing; larger ones are looked up.
const std::pair<Value, Value>* event_entry(const Dict& in) {
    constexpr std::size_t SCAN_LIMIT = 8;
    if (in.size() <= SCAN_LIMIT) {
        for (const auto& entry : in.values_container()) {
            if (!entry.first.is_str()) continue;
            const std::string& key = entry.first.as_str();
            if (key.size() == EVENT_KEY.size() && std::memcmp(key.data(), EVENT_KEY.data(), EVENT_KEY.size()) == 0) {
                return &entry;
            }
        }
        return nullptr;
    }
    static const Value event_key(EVENT_KEY);
    static const std::size_t event_hash = core::hash(event_key);
    const auto it = in.find(event_key, event_hash);
    return it == in.end() ? nullptr : &*it;
}

// The one-pass JSON form of the encoding walk: mappings and lists are walked here, everything
// else goes out through core::JsonWriter, whose output rules are those of core::to_json.
class JsonEncoder {
  public:
    explicit JsonEncoder(core::JsonWriter& out) : out_(out) {}

    void node(const Value& v, int depth) {
        switch (v.kind()) {
            case Kind::Dict:
                dict(v.as_dict(), depth + 1);
                return;
            case Kind::List:
                list(v.as_list(), depth + 1);
                return;
            case Kind::Str:
                out_.string(v.as_str());
                return;
            case Kind::Tuple:
                // Not walked: its contents go out exactly as they are, as core::to_json of the
                // tuple alone would write them.
                out_.value(v, 0);
                return;
            default:
                out_.value(v, depth);
                return;
        }
    }

  private:
    // A member's value: texts and numbers are written here, the rest through node().
    void member_value(const Value& v, int depth) {
        switch (v.kind()) {
            case Kind::Str:
                out_.string(v.as_str());
                return;
            case Kind::Int:
                out_.integer(v.as_int());
                return;
            default:
                node(v, depth);
                return;
        }
    }

    void dict(const Dict& in, int depth) {
        if (depth > MAX_DEPTH) too_deep();
        const std::pair<Value, Value>* leading = event_entry(in);
        std::string_view code;
        if (leading) code = lookup_name(wire_opcodes::EVENT_TO_OP, leading->second, EVENT_KEY);

        const auto& entries = in.values_container();
        if (code.empty()) {
            out_.ensure(2);
            out_.put('{');
            bool first = true;
            for (const auto& [key, value] : entries) {
                out_.member_key(key, first);
                first = false;
                member_value(value, depth);
            }
        } else {
            // {"e":"<code>" — op codes are plain ASCII letters.
            out_.ensure(8 + code.size());
            out_.put("{\"e\":\"", 6);
            out_.put(code);
            out_.put('"');
            for (const auto& entry : entries) {
                // A field already named like the op-code key meets it here: the code stays.
                if (&entry == leading || (entry.first.is_str() && entry.first.as_str() == OP_KEY)) continue;
                out_.member_key(entry.first, false);
                member_value(entry.second, depth);
            }
        }
        out_.ensure(1);
        out_.put('}');
    }

    void list(const List& in, int depth) {
        if (depth > MAX_DEPTH) too_deep();
        out_.ensure(2);
        out_.put('[');
        bool first = true;
        for (const Value& item : in) {
            if (!first) {
                out_.ensure(1);
                out_.put(',');
            }
            first = false;
            node(item, depth);
        }
        out_.ensure(1);
        out_.put(']');
    }

    core::JsonWriter& out_;
};

// Appends the one-pass JSON form; on failure `out` is left as it was.
void write_encoded_json(std::string& out, const Value& chunk_data, std::size_t room) {
    const std::size_t before = out.size();
    try {
        core::JsonWriter writer(out, room);
        JsonEncoder(writer).node(chunk_data, 0);
        writer.finish();
    } catch (...) {
        out.resize(before);
        throw;
    }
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

void append_encoded_json(std::string& out, const Value& chunk_data) {
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    write_encoded_json(out, chunk_data, 256);
}

std::string encode_json(const Value& chunk_data) {
    // Chunks of one connection tend to be alike in size: starting from the last size avoids most
    // regrowth of the text.
    thread_local std::size_t size_hint = 1024;
    if (!chunk_data.is_dict()) core::throw_argument_type("chunk_data", "dict", chunk_data);
    std::string out;
    write_encoded_json(out, chunk_data, size_hint);
    size_hint = std::clamp<std::size_t>(out.size() + out.size() / 8, 1024, std::size_t{1} << 20);
    return out;
}

namespace internal {

Value _encode_node(const Value& node) { return encoder().node(node, 0); }
Value _decode_node(const Value& node) { return decoder().node(node, 0); }

}  // namespace internal

}  // namespace palvar::wire_codec
