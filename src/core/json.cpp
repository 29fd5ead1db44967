#include "core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "core/errors.hpp"
#include "core/json_writer.hpp"
#include "core/run_budget.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace core {

namespace {

// Builds the Value of a JSON text as the parser reads it, without a tree of Boost.JSON values in
// between (which cost an allocation per node, then a second walk). Values of the containers still
// open wait on one stack, an object's keys before their values; a container's end takes its
// members off the top. A text that arrives in parts (across an escape) is gathered first.
class ValueBuilder {
  public:
    // Room for the members of a typical message at once.
    ValueBuilder() { stack_.reserve(32); }

    // The parser's limits, those of the Boost.JSON value it used to build.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    // The document's value, once the parser is done.
    Value take_result() { return std::move(stack_.back()); }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
        List items(std::make_move_iterator(first), std::make_move_iterator(stack_.end()));
        stack_.erase(first, stack_.end());
        stack_.push_back(Value::list(std::move(items)));
        return true;
    }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        // Duplicate keys: the first place and the last value, as Boost.JSON's object keeps them.
        auto d = std::make_shared<Dict>();
        d->reserve(n);
        const auto first = stack_.end() - static_cast<std::ptrdiff_t>(2 * n);
        for (auto it = first; it != stack_.end(); it += 2) d->insert_or_assign(std::move(it[0]), std::move(it[1]));
        stack_.erase(first, stack_.end());
        stack_.push_back(Value(std::move(d)));
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        push_text(s);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        push_text(s);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        stack_.emplace_back(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            stack_.emplace_back(static_cast<std::int64_t>(u));
        } else {
            stack_.emplace_back(static_cast<double>(u));
        }
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::json::error_code&) {
        stack_.emplace_back(d);
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&) {
        stack_.emplace_back(b);
        return true;
    }
    bool on_null(boost::json::error_code&) {
        stack_.emplace_back();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  private:
    void push_text(boost::json::string_view last) {
        if (part_.empty()) {
            stack_.emplace_back(std::string_view(last.data(), last.size()));
            return;
        }
        part_.append(last.data(), last.size());
        stack_.emplace_back(std::move(part_));
        part_.clear();
    }

    std::vector<Value> stack_;
    std::string part_;
};

}  // namespace

void JsonWriter::grow(std::size_t n) {
    // The text doubles between two checks: a page run's long text ends with its run.
    check_run_stop();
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
    // The text is valid UTF-8 by now (checked or cleaned above): the parser need not check again.
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<ValueBuilder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        if (ec == boost::json::error::too_deep) {
            throw ValueError("JSON input nested too deeply (limit " + std::to_string(limits.max_depth) + " levels)");
        }
        throw ValueError("invalid JSON: " + ec.message());
    }
    return parser.handler().take_result();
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
