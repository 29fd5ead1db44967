#include "core/json.hpp"

#include <cmath>

#include <boost/json.hpp>

#include "core/errors.hpp"
#include "core/utf8.hpp"

namespace core {

namespace {

// Writing refuses nesting deeper than this (self-containing containers included).
constexpr int kMaxWriteDepth = 256;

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

void append_string(std::string& out, std::string_view s) {
    if (!is_valid_utf8(s)) {
        append_string(out, sanitize_utf8(s));
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + plain_start, i - plain_start);
        plain_start = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(s.data() + plain_start, s.size() - plain_start);
    out += '"';
}

void append_key(std::string& out, const Value& key) {
    switch (key.kind()) {
        case Kind::Str:
            append_string(out, key.as_str());
            return;
        case Kind::None:
            out += "\"null\"";
            return;
        case Kind::Bool:
            out += key.as_bool() ? "\"true\"" : "\"false\"";
            return;
        default:
            append_string(out, str(key));
    }
}

void append_value(std::string& out, const Value& v, int depth) {
    if (depth > kMaxWriteDepth) throw ValueError("JSON output nested too deeply");
    switch (v.kind()) {
        case Kind::None:
            out += "null";
            return;
        case Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case Kind::Int:
            out += std::to_string(v.as_int());
            return;
        case Kind::Float: {
            const double d = v.as_float();
            out += std::isfinite(d) ? format_float(d) : "null";
            return;
        }
        case Kind::Str:
            append_string(out, v.as_str());
            return;
        case Kind::List:
        case Kind::Tuple: {
            out += '[';
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) out += ',';
                first = false;
                append_value(out, item, depth + 1);
            }
            out += ']';
            return;
        }
        case Kind::Dict: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : v.as_dict()) {
                if (!first) out += ',';
                first = false;
                append_key(out, key);
                out += ':';
                append_value(out, value, depth + 1);
            }
            out += '}';
            return;
        }
        case Kind::Object:
            append_string(out, v.as_object()->str());
            return;
    }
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
    boost::json::value parsed = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                                                   boost::json::storage_ptr(), options);
    if (ec) {
        if (ec == boost::json::error::too_deep) {
            throw ValueError("JSON input nested too deeply (limit " + std::to_string(limits.max_depth) +
                             " levels)");
        }
        throw ValueError("invalid JSON: " + ec.message());
    }
    return to_value(parsed);
}

void append_json(std::string& out, const Value& value) { append_value(out, value, 0); }

std::string to_json(const Value& value) {
    std::string out;
    out.reserve(256);
    append_value(out, value, 0);
    return out;
}

}  // namespace core
