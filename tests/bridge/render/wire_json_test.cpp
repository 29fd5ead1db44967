// The JSON text of wire data, as page streaming sends it: the serialiser's fast paths (plain runs
// checked 16 or 8 bytes at a time, escapes, non-ASCII text, invalid UTF-8) checked against a plain
// byte-by-byte reference over strings of every length around the 8- and 16-byte steps.

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/render/wire_codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/value.hpp"

namespace {

using core::Value;

std::string reference_string(std::string_view raw) {
    const std::string s = core::sanitize_utf8(raw);
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += core::HEX_DIGITS[c >> 4];
                    out += core::HEX_DIGITS[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Each special, including lone lead bytes, 0xff and an encoded surrogate, is inserted at every
// position of runs of 0 to 40 a's, so it falls before, inside and after each 8- and 16-byte block.
TEST(WireJson, StringsMatchAPlainEscaper) {
    const std::vector<std::string> specials = {
        "\"",   "\\",   "\n",          "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xc3", "\xff", "\xed\xa0\x80"};
    std::size_t checked = 0;
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const auto& special : specials) {
                std::string s(length, 'a');
                s.insert(at, special);
                SCOPED_TRACE(core::repr(Value(s)));
                EXPECT_EQ(core::to_json(Value(s)), reference_string(s));
                ++checked;
            }
        }
    }
    // Lengths 0 to 40 give 861 positions, times 12 specials, for 10332 checks; the bound catches
    // the loops running far fewer times than intended.
    EXPECT_GT(checked, 2000u);
    // A long plain run before escapes and non-ASCII text, then a control byte at the very end
    // after a second run.
    const std::string mixed = std::string(40, 'x') + "\"q\"\t\xc3\xa9" + std::string(17, 'y') + "\x02";
    EXPECT_EQ(core::to_json(Value(mixed)), reference_string(mixed));
    // A truncated lead byte after a long valid run.
    const std::string late_invalid = "\xc3\xa9" + std::string(30, 'z') + "\xc3";
    EXPECT_EQ(core::to_json(Value(late_invalid)), reference_string(late_invalid));
}

TEST(WireJson, EveryByteAtEveryPlaceOfShortTexts) {
    // Texts shorter than, equal to and just past one or two 8- or 16-byte blocks, with each byte
    // value at each position, as values, as keys and through the one-pass encoder.
    std::size_t checked = 0;
    for (std::size_t length = 1; length <= 33; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string s(length, 'k');
                s[at] = static_cast<char>(byte);
                const std::string expected = reference_string(s);
                ASSERT_EQ(core::to_json(Value(s)), expected) << length << " " << at << " " << byte;
                // The same text as key and value, checked through to_json and the one-pass
                // encode_json; with no event present both must agree.
                const Value chunk = Value::dict({{s, s}});
                const std::string as_dict = "{" + expected + ":" + expected + "}";
                ASSERT_EQ(core::to_json(chunk), as_dict) << length << " " << at << " " << byte;
                ASSERT_EQ(palvar::wire_codec::encode_json(chunk), as_dict) << length << " " << at << " " << byte;
                ++checked;
            }
        }
    }
    // Positions over lengths 1 to 33 sum to 33 * 34 / 2 = 561, each tried with 256 byte values.
    EXPECT_EQ(checked, 561u * 256u);
    EXPECT_EQ(core::to_json(Value("")), "\"\"");
    // A short text kept in a larger buffer than it needs.
    for (const std::string text : {"ab", "a\"b", "tab\there", "\xc3\xa9t\xc3\xa9", "\xff"}) {
        const auto roomy = [&text] {
            std::string s;
            s.reserve(100);
            s = text;
            return Value(std::move(s));
        };
        core::Dict members;
        members.emplace(roomy(), roomy());  // moved in, buffers and all
        // Confirms the spare capacity survived the move into the dict; otherwise these cases would
        // check nothing.
        ASSERT_GE(members.begin()->first.as_str().capacity(), 100u);
        ASSERT_GE(members.begin()->second.as_str().capacity(), 100u);
        const Value chunk = Value::dict(std::move(members));
        const std::string expected = reference_string(text);
        EXPECT_EQ(palvar::wire_codec::encode_json(chunk), "{" + expected + ":" + expected + "}");
    }
    // An empty key and an empty value each serialise as "".
    EXPECT_EQ(core::to_json(Value::dict({{"", ""}})), R"({"":""})");
}

TEST(WireJson, EncodedChunkSerialisesInOrder) {
    // Members keep their order with e first and no spaces, and numbers come out as given,
    // including the largest 64-bit integer and 1e+16 in exponent form.
    const Value chunk =
        core::from_json(R"({"display":[{"content":"a\"b","event":"text","n":-12,"f":2.5,"ok":true,"none":null},)"
                        R"({"event":"vTable","rows":[{"id":9223372036854775807,"x":1e+16}]}],"gate":null})");
    EXPECT_EQ(core::to_json(palvar::wire_codec::encode(chunk)),
              R"({"display":[{"e":"tx","content":"a\"b","n":-12,"f":2.5,"ok":true,"none":null},)"
              R"({"e":"vt","rows":[{"id":9223372036854775807,"x":1e+16}]}],"gate":null})");
}

TEST(WireJson, AppendKeepsEarlierTextAndFailureLeavesItAsItWas) {
    std::string out = "prefix:";
    core::append_json(out, Value::list({Value(1), Value("two")}));
    EXPECT_EQ(out, R"(prefix:[1,"two"])");

    const Value loop = Value::list();
    loop.as_list().push_back(loop);
    // A cycle makes append_json throw ValueError, and the string keeps its earlier content with no
    // partial write.
    EXPECT_THROW(core::append_json(out, loop), core::ValueError);
    EXPECT_EQ(out, R"(prefix:[1,"two"])");
    loop.as_list().clear();

    // Large outputs grow past any first reservation.
    core::List many;
    // 5000 texts of 0 to 49 quotes, each doubling in length when escaped.
    for (int i = 0; i < 5000; ++i) many.push_back(Value(std::string(i % 50, '"')));
    const std::string big = core::to_json(Value::list(many));
    std::string expected = "[";
    for (int i = 0; i < 5000; ++i) {
        if (i) expected += ',';
        expected += reference_string(std::string(i % 50, '"'));
    }
    EXPECT_EQ(big, expected + "]");
}

TEST(WireJson, OnePassEncodingEqualsEncodeThenSerialise) {
    // encode_json and append_encoded_json must equal encode followed by to_json, across non-text
    // keys, tuples, invalid UTF-8, infinity and an opaque error object.
    const std::vector<Value> chunks = {
        Value::dict(),
        core::from_json(R"({"content":"c","event":"text","indent":2})"),
        core::from_json(R"({"e":"mine","event":"text","content":"c"})"),
        core::from_json(R"({"a":1,"event":"Text","b":[{"event":"dl"}],"c":{"event":5},"d":{"event":null}})"),
        core::from_json(R"({"event":"vTable","rows":[{"id":1,"event":"success","f":-0.5,"big":1e300},)"
                        R"([{"event":"icon","n":"\u00e9\"\\\n\u0001"}]],"t":true,"x":null})"),
        // Larger mappings, with the event name among many members.
        core::from_json(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"event":"card","h":[{"event":"badge"}],"i":9})"),
        core::from_json(R"({"a":1,"b":2,"c":3,"d":4,"f":6,"g":7,"h":8,"i":9,"event":"Card"})"),
        Value::dict({{"tuple", Value::tuple({Value::dict({{"event", "text"}}), Value(1.0)})},
                     {1, "int key"},
                     {Value(), "none key"},
                     {true, "bool key"},
                     {"bad", std::string("ok\xc3 then \xff")},
                     {"inf", std::numeric_limits<double>::infinity()},
                     {"obj", Value(std::make_shared<core::ErrorValue>(
                                 std::make_exception_ptr(core::ValueError("boom \"quoted\""))))}}),
    };
    for (const Value& chunk : chunks) {
        SCOPED_TRACE(core::repr(chunk));
        EXPECT_EQ(palvar::wire_codec::encode_json(chunk), core::to_json(palvar::wire_codec::encode(chunk)));
        std::string out = "[";
        palvar::wire_codec::append_encoded_json(out, chunk);
        EXPECT_EQ(out, "[" + core::to_json(palvar::wire_codec::encode(chunk)));
    }
}

TEST(WireJson, OnePassEncodingFailsLikeEncode) {
    EXPECT_THROW((void)palvar::wire_codec::encode_json(Value()), core::TypeError);
    EXPECT_THROW((void)palvar::wire_codec::encode_json(Value::list()), core::TypeError);
    std::string out = "kept";
    // A failing append leaves the target string exactly as it was.
    EXPECT_THROW(palvar::wire_codec::append_encoded_json(out, core::from_json(R"({"a":[1,{"event":["x"]}]})")),
                 core::TypeError);
    EXPECT_EQ(out, "kept");

    Value deep = Value::dict({{"event", "text"}});
    // deep holds MAX_DEPTH - 1 containers, the event dict plus MAX_DEPTH - 2 lists; the outer dict
    // makes MAX_DEPTH and is accepted, and one more list goes past the limit.
    for (int level = 2; level < palvar::wire_codec::MAX_DEPTH; ++level) deep = Value::list({deep});
    EXPECT_NO_THROW((void)palvar::wire_codec::encode_json(Value::dict({{"d", deep}})));
    EXPECT_THROW((void)palvar::wire_codec::encode_json(Value::dict({{"d", Value::list({deep})}})), core::ValueError);
}

}  // namespace
