#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"

using core::Value;

namespace {

struct TextCase {
    Value value;
    std::string str;
    std::string repr;
};

Value list_of(std::initializer_list<Value> items) { return Value::list(core::List(items)); }
Value tuple_of(std::initializer_list<Value> items) { return Value::tuple(core::Tuple(items)); }

TEST(ValueText, StrAndReprOfEveryKind) {
    const double inf = std::numeric_limits<double>::infinity();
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
    for (const auto& c : cases) {
        EXPECT_EQ(core::str(c.value), c.str) << c.repr;
        EXPECT_EQ(core::repr(c.value), c.repr) << c.repr;
    }
}

TEST(ValueText, SelfContainingContainersPrintWithoutRecursing) {
    Value outer = Value::list();
    outer.as_list().push_back(outer);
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
        if (c.equal && !c.a.is_list() && !c.a.is_dict()) {
            EXPECT_EQ(core::hash(c.a), core::hash(c.b));
        }
    }
}

TEST(ValueTruth, FalseAndTrueValues) {
    for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value::list(), Value::tuple(),
                           Value::dict()}) {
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
    d.set(1.0, "float one");  // the same key as 1
    d.set(true, "true");      // and as true
    d.set(Value(), "none");
    d.set(tuple_of({1, "x"}), "tuple");
    EXPECT_EQ(d.as_dict().size(), 3u);
    EXPECT_EQ(d.get(1).as_str(), "true");
    EXPECT_EQ(core::repr(d), "{1: 'true', None: 'none', (1, 'x'): 'tuple'}");
    EXPECT_THROW(d.set(Value::list(), 1), core::TypeError);
}

TEST(ValueIdentity, CopiesShareAndDeepCopyDoesNot) {
    Value inner = list_of({1});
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
    EXPECT_EQ(Value(true).as_int(), 1);
}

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
        EXPECT_EQ(e.message(), "step_value must be a dict, not int");
        auto carried = core::ErrorValue::current();
        EXPECT_EQ(carried->kind(), "TypeError");
        EXPECT_EQ(core::repr(Value(carried)), "TypeError('step_value must be a dict, not int')");
        EXPECT_THROW(carried->rethrow(), core::TypeError);
    }
    core::KeyError key_error("missing");
    EXPECT_EQ(core::error_kind(key_error), "KeyError");
    EXPECT_EQ(core::error_kind(std::runtime_error("x")), "Exception");
}

}  // namespace
