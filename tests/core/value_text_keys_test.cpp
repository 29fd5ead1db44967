// Dict look-ups by a text key given as it is (a C string, std::string or string_view), without a
// Value built around it: the same answers as a text Value key.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/value.hpp"

using core::Value;

namespace {

TEST(ValueTextKeys, HashAndEqualityMatchTextValues) {
    const core::ValueHash hash;
    const core::ValueEqual equal;
    for (const std::string text : {"", "a", "vDisplay", "a key longer than the small-string buffer", "1"}) {
        const Value key(text);
        const std::string_view view(text);
        EXPECT_EQ(hash(text.c_str()), hash(key)) << text;
        EXPECT_EQ(hash(text), hash(key)) << text;
        EXPECT_EQ(hash(view), hash(key)) << text;
        EXPECT_TRUE(equal(view, key)) << text;
        EXPECT_TRUE(equal(key, text)) << text;
        EXPECT_TRUE(equal(text.c_str(), key)) << text;
    }
    // A text equals only a text: never the number it spells, none or a container.
    EXPECT_FALSE(equal("1", Value(1)));
    EXPECT_FALSE(equal(std::string_view("True"), Value(true)));
    EXPECT_FALSE(equal(std::string("None"), Value()));
    EXPECT_FALSE(equal("a", Value::list({Value("a")})));
    EXPECT_FALSE(equal("a", Value("b")));
}

// Every way of naming a key, as a table: each must find the same entries.
struct Lookup {
    const char* name;
    Value (*get)(const Value& d, const std::string& key);
    bool (*contains)(const Value& d, const std::string& key);
    const Value* (*find)(const Value& d, const std::string& key);
};

const Lookup LOOKUPS[] = {
    {"Value", [](const Value& d, const std::string& k) { return d.get(Value(k)); },
     [](const Value& d, const std::string& k) { return d.contains(Value(k)); },
     [](const Value& d, const std::string& k) { return d.find(Value(k)); }},
    {"const char*", [](const Value& d, const std::string& k) { return d.get(k.c_str()); },
     [](const Value& d, const std::string& k) { return d.contains(k.c_str()); },
     [](const Value& d, const std::string& k) { return d.find(k.c_str()); }},
    {"std::string", [](const Value& d, const std::string& k) { return d.get(k); },
     [](const Value& d, const std::string& k) { return d.contains(k); },
     [](const Value& d, const std::string& k) { return d.find(k); }},
    {"string_view", [](const Value& d, const std::string& k) { return d.get(std::string_view(k)); },
     [](const Value& d, const std::string& k) { return d.contains(std::string_view(k)); },
     [](const Value& d, const std::string& k) { return d.find(std::string_view(k)); }},
};

TEST(ValueTextKeys, EveryKeyFormFindsTheSameEntries) {
    const Value d = Value::dict({{"name", "Ada"}, {1, "int one"}, {"", "empty"}, {"list", Value::list({Value(1)})}});
    for (const Lookup& lookup : LOOKUPS) {
        SCOPED_TRACE(lookup.name);
        EXPECT_EQ(lookup.get(d, "name").as_str(), "Ada");
        EXPECT_EQ(lookup.get(d, "").as_str(), "empty");
        EXPECT_TRUE(lookup.contains(d, "name"));
        EXPECT_TRUE(lookup.get(d, "missing").is_none());
        EXPECT_FALSE(lookup.contains(d, "missing"));
        EXPECT_EQ(lookup.find(d, "missing"), nullptr);
        // The text "1" is not the int key 1.
        EXPECT_FALSE(lookup.contains(d, "1"));
        // find answers the stored value itself: a container is the same shared one.
        const Value* list = lookup.find(d, "list");
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->same(d.get("list")));
    }
    EXPECT_EQ(d.get("missing", "fallback").as_str(), "fallback");
    EXPECT_EQ(d.get(std::string("missing"), Value(7)).as_int(), 7);
    // Non-text keys still follow the number rules, through a Value key.
    EXPECT_EQ(d.get(true).as_str(), "int one");
    EXPECT_EQ(d.get(1.0).as_str(), "int one");
    EXPECT_EQ(*d.find(1), Value("int one"));
}

// Small dicts are searched by walking their entries, larger ones by hash: both answer alike, for
// text keys and for the number keys a text never equals.
TEST(ValueTextKeys, SmallAndLargeDictsAnswerAlike) {
    for (const int size : {0, 1, 7, 8, 9, 40}) {
        SCOPED_TRACE(size);
        const Value d = Value::dict();
        for (int i = 0; i < size; ++i) d.set("k" + std::to_string(i), i);
        d.set(1, "int one");
        d.set("", "empty");
        for (int i = 0; i < size; ++i) {
            const std::string key = "k" + std::to_string(i);
            ASSERT_NE(d.find(key), nullptr);
            EXPECT_EQ(d.find(key)->as_int(), i);
            EXPECT_EQ(d.get(Value(key)).as_int(), i);
        }
        EXPECT_FALSE(d.contains("k" + std::to_string(size)));
        EXPECT_FALSE(d.contains(Value("1")));
        EXPECT_EQ(d.get(1.0).as_str(), "int one");
        EXPECT_EQ(d.get("").as_str(), "empty");
        // A key unfit for a dict is refused whatever the dict's size.
        EXPECT_THROW(d.contains(Value::list()), core::TypeError);
        EXPECT_THROW(d.get(Value::dict()), core::TypeError);
    }
}

// Equality tries each key at the same place in the other dict first; order still does not count.
TEST(ValueTextKeys, DictEqualityIgnoresOrder) {
    const Value a = Value::dict({{"x", 1}, {"y", Value::list({Value(2)})}, {3, "three"}});
    EXPECT_EQ(a, Value::dict({{"x", 1}, {"y", Value::list({Value(2)})}, {3, "three"}}));
    EXPECT_EQ(a, Value::dict({{3.0, "three"}, {"y", Value::list({Value(2)})}, {"x", true}}));
    EXPECT_NE(a, Value::dict({{"x", 1}, {"y", Value::list({Value(2)})}, {"3", "three"}}));
    EXPECT_NE(a, Value::dict({{"x", 1}, {"z", Value::list({Value(2)})}, {3, "three"}}));
    EXPECT_NE(a, Value::dict({{"x", 1}, {"y", Value::list({Value(3)})}, {3, "three"}}));
    EXPECT_NE(a, Value::dict({{"x", 1}, {"y", Value::list({Value(2)})}}));
}

TEST(ValueTextKeys, SetByTextKeyKeepsPlacesAndAddsNewKeysLast) {
    const Value d = Value::dict({{"b", 1}, {"a", 2}});
    d.set("a", 20);
    d.set(std::string("c"), 3);
    d.set(std::string_view("b"), 10);
    const char* key = "d";
    d.set(key, 4);
    EXPECT_EQ(core::repr(d), "{'b': 10, 'a': 20, 'c': 3, 'd': 4}");
    // The dict's own heterogeneous look-ups agree.
    EXPECT_EQ(d.as_dict().count(std::string_view("c")), 1u);
    EXPECT_EQ(d.as_dict().find("d")->second.as_int(), 4);
    EXPECT_EQ(d.as_dict().at(std::string("a")).as_int(), 20);
}

TEST(ValueTextKeys, NonDictsAndNumericLiteralsKeepTheirRules) {
    const Value text("not a dict");
    EXPECT_THROW(text.get("a"), core::TypeError);
    EXPECT_THROW(text.contains(std::string("a")), core::TypeError);
    EXPECT_THROW(text.find(std::string_view("a")), core::TypeError);
    EXPECT_THROW(text.set("a", 1), core::TypeError);
    // A literal 0 is the int key 0, never a null C string.
    const Value d = Value::dict({{0, "zero"}});
    EXPECT_EQ(d.get(0).as_str(), "zero");
    EXPECT_TRUE(d.contains(0));
    EXPECT_TRUE(d.get(nullptr).is_none());
}

}  // namespace
