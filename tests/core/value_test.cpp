/*
 * Checks core::Value through its free functions (str, repr, equals, hash, truthy, deep_copy,
 * type_name) and through its dict, list and object accessors. Float text is checked against
 * float_text_by_digits, a reference routine that places shortest digits by hand, over hundreds of
 * thousands of samples. Copying a Value shares the underlying container, so tests that build
 * self-containing containers must clear them before returning. The error tests catch a
 * core::TypeError and turn the in-flight error into a Value.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"

using core::Value;

namespace {

// One value with its expected str and repr; the repr also labels a failing case in the test
// output.
struct TextCase {
    Value value;
    std::string str;
    std::string repr;
};

// Lets cases be written inline: ints, doubles, C strings and Value() convert to Value inside the
// braces.
Value list_of(std::initializer_list<Value> items) { return Value::list(core::List(items)); }
Value tuple_of(std::initializer_list<Value> items) { return Value::tuple(core::Tuple(items)); }

TEST(ValueText, StrAndReprOfEveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
    // Strings take single quotes unless they hold a single quote and no double quote; with both,
    // single quotes are kept and the inner one is escaped. Floats switch to scientific at 1e16 and
    // at 1e-05.
    const std::vector<TextCase> cases = {
        {Value(), "None", "None"},
        {Value(true), "True", "True"},
        {Value(false), "False", "False"},
        {Value(42), "42", "42"},
        {Value(-7), "-7", "-7"},
        {Value(2.0), "2.0", "2.0"},
        {Value(0.1), "0.1", "0.1"},
        {Value(1e16), "1e+16", "1e+16"},
        {Value(1e15), "1000000000000000.0", "1000000000000000.0"},
        {Value(1e-5), "1e-05", "1e-05"},
        {Value(1.5e-5), "1.5e-05", "1.5e-05"},
        {Value(0.0001), "0.0001", "0.0001"},
        {Value(-0.0), "-0.0", "-0.0"},
        {Value(123.456), "123.456", "123.456"},
        {Value(1.7976931348623157e308), "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {Value(inf), "inf", "inf"},
        {Value(-inf), "-inf", "-inf"},
        {Value(std::nan("")), "nan", "nan"},
        {Value("plain"), "plain", "'plain'"},
        {Value("it's"), "it's", "\"it's\""},
        {Value("both ' and \""), "both ' and \"", "'both \\' and \"'"},
        {Value("line\nbreak\\"), "line\nbreak\\", "'line\\nbreak\\\\'"},
        {list_of({1, "a", Value()}), "[1, 'a', None]", "[1, 'a', None]"},
        {tuple_of({}), "()", "()"},
        {tuple_of({1}), "(1,)", "(1,)"},
        {tuple_of({1, 2.5}), "(1, 2.5)", "(1, 2.5)"},
        {Value::dict({{"k", list_of({"x"})}, {1, true}}), "{'k': ['x'], 1: True}", "{'k': ['x'], 1: True}"},
        {Value::dict({}), "{}", "{}"},
    };
    // Streaming the repr means a failing str check still names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(core::str(c.value), c.str) << c.repr;
        EXPECT_EQ(core::repr(c.value), c.repr) << c.repr;
    }
}

// The float text form built the long way: shortest scientific digits, then placed by the decimal
// exponent (positional from -4 to 15, scientific otherwise).
std::string float_text_by_digits(double d) {
    // Any NaN, whatever its sign bit, maps to plain "nan".
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Scientific to_chars with no precision gives the shortest digits that read back to the same
    // double, e.g. 123.456 becomes "1.23456e+02" and -0.0 becomes "-0e+00".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    // Drops the point from the mantissa: "1.23456" becomes "123456".
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped. "e+02" reads as 2 and "e-05" as -5.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    // Exponents -4 to 15 are written positionally; all others are written in scientific form.
    if (exponent >= -4 && exponent <= 15) {
        if (exponent < 0) {
            // For a negative exponent, -e-1 zeros follow the point: 1.5e-4 gives "0." + "000" +
            // "15" = "0.00015".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            // int_len is the count of integer digits. For 1e15, digits "1" and int_len 16 give "1"
            // plus 15 zeros plus ".0".
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                // For 123.456, digits "123456" with int_len 3 split into "123" + "." + "456".
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
        return out;
    }
    // Scientific form pads the exponent to at least two digits: 1.5e-5 gives "1.5e-05" and 1e16
    // gives "1e+16".
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

TEST(ValueText, FloatFormsMatchTheDigitPlacementRule) {
    // Hand-picked edges: both ends of the positional range with their neighbours, integers around
    // 2^53, the smallest subnormal, the smallest normal and the largest double.
    std::vector<double> samples = {0.0,
                                   -0.0,
                                   1e-4,
                                   std::nextafter(1e-4, 0.0),
                                   std::nextafter(1e-4, 1.0),
                                   1e16,
                                   std::nextafter(1e16, 0.0),
                                   9007199254740992.0,
                                   9007199254740994.0,
                                   9999999999999998.0,
                                   0.1 + 0.2,
                                   5e-324,
                                   2.2250738585072014e-308,
                                   1.7976931348623157e308,
                                   123456789.125,
                                   0.000123456789012345678};
    // Each power of ten and its neighbours land on both sides of a decimal exponent step.
    for (int e = -30; e <= 30; ++e) {
        samples.push_back(std::pow(10.0, e));
        samples.push_back(-1.5 * std::pow(10.0, e));
        samples.push_back(std::nextafter(std::pow(10.0, e), 0.0));
        samples.push_back(std::nextafter(std::pow(10.0, e), INFINITY));
    }
    // A fixed seed keeps the sample set the same on every run, so a failure reproduces.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        // Arbitrary bit patterns, and values spread over the positional range.
        const std::uint64_t bits = random();
        double d;
        // Reinterprets random bits as a double, which also yields NaNs, infinities and subnormals.
        std::memcpy(&d, &bits, sizeof d);
        samples.push_back(d);
        // A 53-bit integer scaled by a power of two from 2^-110 to 2^9.
        samples.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 110));
        // Short decimals (prices, scores, measures) and their neighbours.
        const double decimal = static_cast<double>(random() % 100000000000ULL) / std::pow(10.0, random() % 19);
        samples.push_back(decimal);
        samples.push_back(-decimal);
        samples.push_back(std::nextafter(decimal, 0.0));
        samples.push_back(std::nextafter(decimal, INFINITY));
        // Fractions of few binary digits (halves, eighths, 2^-20...), whose exact decimal is short.
        const double dyadic =
            std::ldexp(static_cast<double>(random() >> (11 + random() % 53)), -static_cast<int>(random() % 40));
        samples.push_back(dyadic);
        samples.push_back(-dyadic);
    }
    // i*37%1000 covers 0..999 as i runs, so these are multiples of 1/8 below 125.
    for (int i = 0; i < 2000; ++i) samples.push_back(static_cast<double>(i * 37 % 1000) / 8.0);
    // Near 2^50 the value has 16 integer digits, which is exponent 15, the last positional one.
    // Its lower neighbour is 1125899906842623.875, since the spacing below 2^50 is 0.125.
    samples.push_back(1125899906842624.0);  // 2^50
    samples.push_back(std::nextafter(1125899906842624.0, 0.0));
    samples.push_back(1125899906842623.5);
    // The value format_float_to returns marks how much of buf holds the text.
    char buf[core::MAX_FLOAT_CHARS];
    for (const double d : samples) {
        const std::string expected = float_text_by_digits(d);
        // ASSERT stops at the first mismatch instead of reporting every sample. The hexfloat
        // output shows the exact bits.
        ASSERT_EQ(core::format_float(d), expected) << std::hexfloat << d;
        ASSERT_EQ(std::string(buf, core::format_float_to(d, buf)), expected) << std::hexfloat << d;
    }
}

TEST(ValueDict, OrderAndLookupsSurviveGrowthAndErasure) {
    // d is const, yet set changes it: the dict contents behind the handle stay mutable.
    const Value d = Value::dict();
    for (int i = 0; i < 1000; ++i) d.set(Value("k" + std::to_string(i)), Value(i));
    // Erases keys k0, k3, …, k999, so k999 is absent and k998 remains.
    for (int i = 0; i < 1000; i += 3) d.as_dict().erase(Value("k" + std::to_string(i)));
    d.set("k1", "replaced");  // keeps its place
    d.set(1, "int key");
    d.set(1.0, "same key as 1");
    std::vector<std::string> keys;
    // str prints the int key 1 as "1". Since 1 and 1.0 are one key, only a single "1" follows the
    // text keys.
    for (const auto& [k, v] : d.as_dict()) keys.push_back(core::str(k));
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i) {
        if (i % 3 != 0) expected.push_back("k" + std::to_string(i));
    }
    expected.push_back("1");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(d.get("k1").as_str(), "replaced");
    EXPECT_EQ(d.get("k998").as_int(), 998);
    EXPECT_TRUE(d.get("k999").is_none());
    EXPECT_EQ(d.get(true).as_str(), "same key as 1");
    EXPECT_FALSE(d.contains("k0"));
}

TEST(ValueText, SelfContainingContainersPrintWithoutRecursing) {
    Value outer = Value::list();
    outer.as_list().push_back(outer);
    // The inner reference back to the list prints as [...], so the repr ends instead of recursing.
    EXPECT_EQ(core::repr(outer), "[[...]]");
    Value d = Value::dict();
    d.set("self", d);
    EXPECT_EQ(core::repr(d), "{'self': {...}}");
    // Shared ownership cannot free a cycle: break them.
    outer.as_list().clear();
    d.as_dict().clear();
}

TEST(ValueEquality, AcrossKinds) {
    struct Case {
        Value a, b;
        bool equal;
    };
    // The last case differs only beyond 2^53: the int 2^53+1 must not equal the float 2^53, which
    // is what converting the int to double would give.
    const std::vector<Case> cases = {
        {1, 1.0, true},
        {1, true, true},
        {1.0, true, true},
        {0, false, true},
        {2, 2.5, false},
        {Value(), Value(), true},
        {Value(), 0, false},
        {Value(), "", false},
        {Value(), false, false},
        {"1", 1, false},
        {"a", "a", true},
        {list_of({1, 2}), list_of({1.0, 2}), true},
        {list_of({1, 2}), tuple_of({1, 2}), false},
        {tuple_of({1}), tuple_of({true}), true},
        {Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}), true},
        {Value::dict({{"a", 1}}), Value::dict({{"a", 2}}), false},
        {Value::dict({{"a", 1}}), list_of({"a"}), false},
        {Value(static_cast<std::int64_t>(9007199254740993LL)), Value(9007199254740992.0), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::equals(c.a, c.b), c.equal) << core::repr(c.a) << " vs " << core::repr(c.b);
        EXPECT_EQ(core::equals(c.b, c.a), c.equal) << core::repr(c.b) << " vs " << core::repr(c.a);
        // Equal values must hash alike, since 1 and 1.0 share a dict slot. Lists and dicts are
        // skipped because they are refused as keys.
        if (c.equal && !c.a.is_list() && !c.a.is_dict()) {
            EXPECT_EQ(core::hash(c.a), core::hash(c.b));
        }
    }
}

TEST(ValueTruth, FalseAndTrueValues) {
    for (const Value& v :
         {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::list(), Value::tuple(), Value::dict()}) {
        EXPECT_FALSE(core::truthy(v)) << core::repr(v);
    }
    for (const Value& v : {Value(true), Value(-1), Value(0.5), Value(" "), list_of({Value()}), tuple_of({0}),
                           Value::dict({{Value(), Value()}})}) {
        EXPECT_TRUE(core::truthy(v)) << core::repr(v);
    }
}

TEST(ValueDict, KeepsInsertionOrderAndReplacesInPlace) {
    Value d = Value::dict({{"b", 1}, {"a", 2}, {"c", 3}});
    d.set("a", 20);
    d.set("z", 0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.as_dict()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "z"}));
    EXPECT_EQ(d.get("a").as_int(), 20);
    EXPECT_TRUE(d.get("missing").is_none());
    EXPECT_EQ(d.get("missing", "fallback").as_str(), "fallback");
}

TEST(ValueDict, NonTextKeysFollowNumericEquality) {
    Value d = Value::dict();
    d.set(1, "one");
    // The key keeps its first form, 1, while the value follows the last set; the dict ends with
    // three entries.
    d.set(1.0, "float one");  // the same key as 1
    d.set(true, "true");      // and as true
    d.set(Value(), "none");
    d.set(tuple_of({1, "x"}), "tuple");
    EXPECT_EQ(d.as_dict().size(), 3u);
    EXPECT_EQ(d.get(1).as_str(), "true");
    EXPECT_EQ(core::repr(d), "{1: 'true', None: 'none', (1, 'x'): 'tuple'}");
    // A list is refused as a dict key.
    EXPECT_THROW(d.set(Value::list(), 1), core::TypeError);
}

TEST(ValueIdentity, CopiesShareAndDeepCopyDoesNot) {
    Value inner = list_of({1});
    // inner is stored twice; deep_copy must reproduce that sharing with one new list.
    Value outer = Value::dict({{"inner", inner}, {"again", inner}});
    Value alias = outer;
    EXPECT_TRUE(alias.same(outer));
    alias.set("added", true);
    EXPECT_TRUE(outer.contains("added"));

    Value copy = core::deep_copy(outer);
    EXPECT_FALSE(copy.same(outer));
    EXPECT_TRUE(core::equals(copy, outer));
    EXPECT_FALSE(copy.get("inner").same(inner));
    // Shared parts stay shared inside the copy.
    EXPECT_TRUE(copy.get("inner").same(copy.get("again")));
    // Appending to the copied list leaves the original inner list at one item.
    copy.get("inner").as_list().push_back(2);
    EXPECT_EQ(inner.as_list().size(), 1u);
}

TEST(ValueKinds, TypeNamesAndWrongKindAccess) {
    EXPECT_EQ(core::type_name(Value()), "NoneType");
    EXPECT_EQ(core::type_name(Value(true)), "bool");
    EXPECT_EQ(core::type_name(Value(1)), "int");
    EXPECT_EQ(core::type_name(Value(1.0)), "float");
    EXPECT_EQ(core::type_name(Value("")), "str");
    EXPECT_EQ(core::type_name(Value::list()), "list");
    EXPECT_EQ(core::type_name(Value::tuple()), "tuple");
    EXPECT_EQ(core::type_name(Value::dict()), "dict");
    EXPECT_THROW(Value(1).as_str(), core::TypeError);
    EXPECT_THROW(Value("x").as_dict(), core::TypeError);
    // A bool reads as an int, while an int does not read as a str.
    EXPECT_EQ(Value(true).as_int(), 1);
}

// A minimal Object: repr shows "<Named object>", and equality is identity, so two distinct Named
// objects differ.
class Named : public core::Object {
  public:
    std::string type_name() const override { return "Named"; }
    bool truthy() const override { return false; }
};

TEST(ValueObject, UsesItsOwnNameTruthAndIdentity) {
    auto obj = std::make_shared<Named>();
    Value v(obj);
    EXPECT_EQ(core::type_name(v), "Named");
    EXPECT_EQ(core::repr(v), "<Named object>");
    EXPECT_FALSE(core::truthy(v));
    EXPECT_TRUE(core::equals(v, Value(obj)));
    EXPECT_FALSE(core::equals(v, Value(std::make_shared<Named>())));
    EXPECT_EQ(v.object_as<Named>(), obj);
}

TEST(Errors, KindsMessagesAndErrorValue) {
    try {
        core::throw_argument_type("step_value", "a dict", Value(3));
    } catch (const core::TypeError& e) {
        EXPECT_EQ(e.kind(), "TypeError");
        // The message is built as "<argument> must be <what>, not <type_name of the value>".
        EXPECT_EQ(e.message(), "step_value must be a dict, not int");
        // Inside the catch, ErrorValue::current wraps the error being handled. Its repr is the
        // kind with the quoted message, and rethrow raises that same kind again.
        auto carried = core::ErrorValue::current();
        EXPECT_EQ(carried->kind(), "TypeError");
        EXPECT_EQ(core::repr(Value(carried)), "TypeError('step_value must be a dict, not int')");
        EXPECT_THROW(carried->rethrow(), core::TypeError);
    }
    core::KeyError key_error("missing");
    EXPECT_EQ(core::error_kind(key_error), "KeyError");
    // An exception that is not a core error reports the kind "Exception".
    EXPECT_EQ(core::error_kind(std::runtime_error("x")), "Exception");
}

}  // namespace
