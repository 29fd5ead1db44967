#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <boost/json.hpp>

#include "core/errors.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace core {

namespace {

Value to_value(const boost::json::value& j) {
    switch (j.kind()) {
        case boost::json::kind::null:
            return Value();
        case boost::json::kind::bool_:
            return Value(j.get_bool());
        case boost::json::kind::int64:
            return Value(static_cast<std::int64_t>(j.get_int64()));
        case boost::json::kind::uint64: {
            const auto u = j.get_uint64();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
            return Value(static_cast<double>(u));
        }
        case boost::json::kind::double_:
            return Value(j.get_double());
        case boost::json::kind::string: {
            const auto& s = j.get_string();
            return Value(std::string(s.data(), s.size()));
        }
        case boost::json::kind::array: {
            List items;
            items.reserve(j.get_array().size());
            for (const auto& item : j.get_array()) items.push_back(to_value(item));
            return Value::list(std::move(items));
        }
        case boost::json::kind::object: {
            Dict d;
            d.reserve(j.get_object().size());
            for (const auto& entry : j.get_object()) {
                d.insert_or_assign(Value(std::string(entry.key())), to_value(entry.value()));
            }
            return Value::dict(std::move(d));
        }
    }
    return Value();
}

}  // namespace

void JsonWriter::grow(std::size_t n) {
    const std::size_t used = size();
    // Doubles what this writer has written so far (not the text it appends to).
    out_.resize(used + std::max(n, used - base_size_ + 256));
    pos_ = out_.data() + used;
    end_ = out_.data() + out_.size();
}

void JsonWriter::string_with_care(std::string_view s) {
    using json_detail::ESCAPE_TABLE;
    const char* const p = s.data();
    const std::size_t n = s.size();
    const std::size_t start = size();
    ensure(n + 2);  // grows further at each escape, never to the worst case at once
    put('"');
    bool utf8_checked = false;
    std::size_t plain_start = 0;
    std::size_t i = 0;
    while (i < n) {
        // Plain runs are skipped 8 bytes at a time (until the text is known to be valid UTF-8,
        // when bytes beyond ASCII stop the run as well).
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (utf8_checked ? json_detail::word_needs_escape(w) : json_detail::word_needs_care(w)) break;
            i += 8;
        }
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(p[i]);
        const char escape = ESCAPE_TABLE[c];
        if (escape == 0) {
            ++i;
            continue;
        }
        if (escape == 1) {
            // The first non-ASCII byte: the rest is checked once; invalid text is written as
            // its replacement-character form instead.
            if (!utf8_checked) {
                if (!is_valid_utf8(s.substr(i))) {
                    rewind(start);
                    string_with_care(sanitize_utf8(s));
                    return;
                }
                utf8_checked = true;
            }
            ++i;
            continue;
        }
        ensure(n - plain_start + 7);  // the plain run, this escape and the plain rest
        put(p + plain_start, i - plain_start);
        plain_start = ++i;
        put('\\');
        put(escape);
        if (escape == 'u') {
            put("00", 2);
            put(HEX_DIGITS[c >> 4]);
            put(HEX_DIGITS[c & 0xf]);
        }
    }
    put(p + plain_start, n - plain_start);
    put('"');
}

void JsonWriter::other_key(const Value& key) {
    switch (key.kind()) {
        case Kind::Str:
            string(key.as_str());
            return;
        case Kind::None:
            put_literal("\"null\"");
            return;
        case Kind::Bool:
            if (key.as_bool()) {
                put_literal("\"true\"");
            } else {
                put_literal("\"false\"");
            }
            return;
        default:
            string(str(key));
    }
}

void JsonWriter::floating(double d) {
    if (!std::isfinite(d)) {
        put_literal("null");
        return;
    }
    ensure(MAX_FLOAT_CHARS);
    pos_ += format_float_to(d, pos_);
}

void JsonWriter::value(const Value& v, int depth) {
    if (depth > MAX_DEPTH) throw ValueError("JSON output nested too deeply");
    switch (v.kind()) {
        case Kind::None:
            put_literal("null");
            return;
        case Kind::Bool:
            if (v.as_bool()) {
                put_literal("true");
            } else {
                put_literal("false");
            }
            return;
        case Kind::Int:
            integer(v.as_int());
            return;
        case Kind::Float:
            floating(v.as_float());
            return;
        case Kind::Str:
            string(v.as_str());
            return;
        case Kind::List:
        case Kind::Tuple: {
            ensure(2);
            put('[');
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) {
                    ensure(1);
                    put(',');
                }
                first = false;
                value(item, depth + 1);
            }
            ensure(1);
            put(']');
            return;
        }
        case Kind::Dict: {
            ensure(2);
            put('{');
            bool first = true;
            for (const auto& [k, item] : v.as_dict()) {
                member_key(k, first);
                first = false;
                value(item, depth + 1);
            }
            ensure(1);
            put('}');
            return;
        }
        case Kind::Object:
            string(v.as_object()->str());
            return;
    }
}

namespace {

// Appends the JSON form of `v`; on failure `out` is left as it was.
void append_value(std::string& out, const Value& v, std::size_t room) {
    const std::size_t before = out.size();
    JsonWriter writer(out, room);
    try {
        writer.value(v, 0);
    } catch (...) {
        out.resize(before);
        throw;
    }
    writer.finish();
}

}  // namespace

Value from_json(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        throw ValueError("JSON input too large: " + std::to_string(text.size()) + " bytes (limit " +
                         std::to_string(limits.max_bytes) + ")");
    }
    std::string cleaned;
    if (!is_valid_utf8(text)) {
        cleaned = sanitize_utf8(text);
        text = cleaned;
    }
    boost::json::parse_options options;
    options.max_depth = limits.max_depth;
    boost::system::error_code ec;
    boost::json::value parsed =
        boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, boost::json::storage_ptr(), options);
    if (ec) {
        if (ec == boost::json::error::too_deep) {
            throw ValueError("JSON input nested too deeply (limit " + std::to_string(limits.max_depth) + " levels)");
        }
        throw ValueError("invalid JSON: " + ec.message());
    }
    return to_value(parsed);
}

void append_json(std::string& out, const Value& value) { append_value(out, value, 256); }

std::string to_json(const Value& value) {
    // Messages of one thread tend to be alike in size: starting from the last size avoids most
    // regrowth of the output.
    thread_local std::size_t size_hint = 256;
    std::string out;
    append_value(out, value, size_hint);
    size_hint = std::clamp<std::size_t>(out.size() + out.size() / 8, 256, std::size_t{1} << 20);
    return out;
}

}  // namespace core
