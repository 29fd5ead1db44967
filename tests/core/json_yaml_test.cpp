/*
 * Exercises the core JSON and YAML readers and writers on Value trees, along with the UTF-8
 * helpers they rely on. Text is parsed into Values whose dicts keep insertion order, then
 * inspected or written back and compared byte for byte. Limits are passed as
 * designated-initializer structs. Every refusal in these tests surfaces as core::ValueError, whose
 * message() some tests match exactly. The UTF-8 tests check that bad bytes become a replacement
 * sequence in stored text and visible escapes in displayed text.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "core/yaml.hpp"

using core::Value;

namespace {

TEST(Json, RoundTripKeepsKeyOrderAndKinds) {
    // The round trip reproduces the bytes only because the input is already in the writer's
    // compact form, with no spaces after separators and only the escapes it emits itself (\" and
    // \n).
    const std::string text = R"({"z":1,"a":[true,null,2.5,"x"],"m":{"b":-3,"a":"\"q\"\n"}})";
    Value v = core::from_json(text);
    std::vector<std::string> keys;
    // Dict iteration follows insertion order, so the collected keys show that parsing kept
    // "z","a","m" rather than sorting them.
    for (const auto& [k, _] : v.as_dict()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(v.get("a").as_list()[1].is_none());
    EXPECT_EQ(v.get("m").get("b").as_int(), -3);
    EXPECT_EQ(core::to_json(v), text);
}

TEST(Json, WritesTuplesObjectsKeysAndFloats) {
    // Non-text keys are written as their JSON text: 1 becomes "1", false becomes "false" and None
    // becomes "null", while a tuple is written like a list.
    Value v = Value::dict({{1, Value::tuple(core::Tuple{1, 2})},
                           {false, 1e16},
                           {Value(), std::nan("")},
                           {"ctl", std::string("a\x01", 2)}});
    EXPECT_EQ(core::to_json(v), R"({"1":[1,2],"false":1e+16,"null":null,"ctl":"a\u0001"})");
    EXPECT_EQ(core::to_json(Value(2.0)), "2.0");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
    const std::string bad = std::string("{\"k\":\"a") + "\xff" + "b\"}";
    Value v = core::from_json(bad);
    EXPECT_EQ(v.get("k").as_str(),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated lead byte at the end of a string is replaced on writing too, so to_json does not
    // emit the bad byte.
    EXPECT_EQ(core::to_json(Value(std::string("x\xc3"))), "\"x\xEF\xBF\xBD\"");
}

TEST(Json, RefusesTooDeepTooLargeAndMalformedInput) {
    // 100 nested arrays exceed the default depth limit, and the message names the nesting.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    try {
        core::from_json(deep);
        FAIL() << "deep input accepted";
    } catch (const core::ValueError& e) {
        EXPECT_NE(e.message().find("nested too deeply"), std::string::npos) << e.message();
    }
    core::JsonLimits small{.max_bytes = 8, .max_depth = 64};
    // max_bytes applies to the whole input, so this shallow 16-byte object is refused.
    EXPECT_THROW(core::from_json(R"({"long": "text"})", small), core::ValueError);
    EXPECT_THROW(core::from_json("{not json"), core::ValueError);

    Value self = Value::list();
    // Pushing the list into itself makes it contain itself, so to_json must detect the cycle
    // rather than recurse; the clear below breaks the self-reference before the test ends.
    self.as_list().push_back(self);
    EXPECT_THROW(core::to_json(self), core::ValueError);
    self.as_list().clear();
}

TEST(Yaml, ResolvesScalarsByTheCoreSchema) {
    struct Case {
        std::string text;
        Value expected;
    };
    // Only ~, null and empty give None; true/false give bools but yes stays text; 0x1F gives 31
    // and 0o17 gives 15; quoted scalars and non-numbers like 1.2.3 stay text.
    const std::vector<Case> cases = {
        {"v: ~", Value()}, {"v: null", Value()},  {"v:", Value()},
        {"v: true", true}, {"v: False", false},   {"v: yes", "yes"},
        {"v: 42", 42},     {"v: -7", -7},         {"v: 0x1F", 31},
        {"v: 0o17", 15},   {"v: 2.5", 2.5},       {"v: 1e3", 1000.0},
        {"v: .5", 0.5},    {"v: '42'", "42"},     {"v: \"true\"", "true"},
        {"v: '~'", "~"},   {"v: 1.2.3", "1.2.3"}, {"v: hello world", "hello world"},
    };
    for (const auto& c : cases) {
        Value doc = core::from_yaml(c.text);
        const Value got = doc.get("v");
        // Kind is checked first because equals may treat numerically equal values alike, so 1e3
        // must also be shown to be a float rather than an int.
        EXPECT_EQ(got.kind(), c.expected.kind()) << c.text;
        EXPECT_TRUE(core::equals(got, c.expected)) << c.text << " -> " << core::repr(got);
    }
    // Infinity and NaN are tested with isinf/isnan, since NaN never compares equal to itself.
    EXPECT_TRUE(std::isinf(core::from_yaml("v: -.inf").get("v").as_float()));
    EXPECT_TRUE(std::isnan(core::from_yaml("v: .nan").get("v").as_float()));
}

TEST(Yaml, KeepsOrderNonTextKeysAndNesting) {
    // Flow and block styles are mixed here; the keys 2 and true under "a" resolve to an int and a
    // bool, so they are looked up by those values, not by text.
    Value doc = core::from_yaml("b: [1, two]\na:\n  2: one\n  true: yes\nc: {x: 1}\n");
    std::vector<std::string> keys;
    for (const auto& [k, _] : doc.as_dict()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(doc.get("a").get(2).as_str(), "one");
    EXPECT_EQ(doc.get("a").get(true).as_str(), "yes");
    EXPECT_EQ(core::repr(doc.get("b")), "[1, 'two']");
    // An empty document loads as None instead of throwing.
    EXPECT_TRUE(core::from_yaml("").is_none());
}

TEST(Yaml, RefusesMalformedDeepAndExplodingInput) {
    try {
        core::from_yaml("a: [1, 2\nb: }");
        FAIL() << "malformed YAML accepted";
    } catch (const core::ValueError& e) {
        EXPECT_NE(e.message().find("invalid YAML"), std::string::npos) << e.message();
    }
    std::string deep = "v: " + std::string(200, '[') + std::string(200, ']');
    EXPECT_THROW(core::from_yaml(deep), core::ValueError);

    // Each level doubles the nodes through aliases: a small text expanding past the node limit.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each a_i holds ten aliases of a_(i-1), so a_i expands to 10^(i+1) scalars; a4 alone reaches
    // 100,000 and a8 reaches 10^9.
    for (int i = 1; i < 9; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    EXPECT_THROW(core::from_yaml(bomb, {.max_nodes = 100'000}), core::ValueError);
    // A missing file is also reported as ValueError rather than as an I/O error.
    EXPECT_THROW(core::load_yaml_file("/nonexistent/file.yaml"), core::ValueError);
}

TEST(Yaml, ADuplicateKeyIsAnErrorNamingItsLine) {
    // A second block of the same name used to replace the first without a word.
    try {
        core::from_yaml("Root:\n  A: {vText: one}\nOther: {}\nRoot:\n  B: {vText: two}\n");
        FAIL() << "a duplicate key was accepted";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(e.message(), "YAML mapping key 'Root' at line 4 appears twice in the same mapping");
    }
    EXPECT_THROW(core::from_yaml("a: {x: 1, x: 2}"), core::ValueError);
    // 1 and 1.0 are different YAML scalars but equal Values, so they collide as keys.
    EXPECT_THROW(core::from_yaml("{1: a, 1.0: b}"), core::ValueError);  // one key by the value rules
    // The same key in two different mappings is accepted.
    EXPECT_EQ(core::repr(core::from_yaml("a: {x: 1}\nb: {x: 2}")), "{'a': {'x': 1}, 'b': {'x': 2}}");
}

TEST(Yaml, NestingBeyondTheParsersOwnLimitIsReportedAsSuch) {
    // Deeper than the parser itself goes: once reported as "bad file".
    const std::string deep = "Root:\n  A: " + std::string(3000, '[') + std::string(3000, ']') + "\n";
    try {
        core::from_yaml(deep);
        FAIL() << "deep YAML accepted";
    } catch (const core::ValueError& e) {
        // rfind(prefix, 0) == 0 is a starts-with test, so the unfixed column number is left
        // unchecked.
        EXPECT_EQ(e.message().rfind("YAML nested too deeply (limit 128 levels) at line 2, column ", 0), 0u)
            << e.message();
    }
}

TEST(Utf8, ControlCharactersAreMadeVisible) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain é ✓ 😀 \\ tab\t", "plain é ✓ 😀 \\ tab\t"},
        {"clear\x1b[2J title\x1b]0;x\x07", "clear\\x1b[2J title\\x1b]0;x\\x07"},
        {std::string("nul\0cr\rlf\ndel\x7f", 14), "nul\\x00cr\\x0dlf\\x0adel\\x7f"},
        {"c1 \xc2\x9b"
         "2J \xc2\x85 \xc2\xa0",
         "c1 \\u009b2J \\u0085 \xc2\xa0"},  // NBSP is text
        {"bad \xff\x9b end", "bad \\xff\\x9b end"},
    };
    for (const auto& c : cases) EXPECT_EQ(core::visible_text(c.in), c.out) << c.in;
}

TEST(Utf8, ValidatesAndSanitizes) {
    EXPECT_TRUE(core::is_valid_utf8("plain é ✓ 😀"));
    EXPECT_FALSE(core::is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(core::is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(core::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
    // The stray byte is replaced by one replacement sequence, and the text around it is kept.
    EXPECT_EQ(core::sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
