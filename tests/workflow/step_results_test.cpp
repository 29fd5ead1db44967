/*
 * Tests check StepResults, a container that records each step result under a text key in two
 * stores at once: a list that keeps every add in order and a dict where a repeated key holds its
 * latest value. Reads by at() and operator[] choose a store by the kind of key: an int is a
 * position, counted from the end when negative, a bool acts as 0 or 1, a text is a key, and any
 * other kind fails as a KeyError naming its type. Attribute reads follow the key store but refuse
 * names that begin with an underscore, except the two store names, and "add" answers the bound add
 * operation. The container also travels inside a core::Value, where it is truthy only when it
 * holds results. error_of turns a thrown core::Error into a kind and message pair, so each failure
 * can be compared as a plain value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "workflow/step_results.hpp"

using core::Value;
using vwizard::step_results::StepResults;

namespace {

// The kind and message of the error that `fn` throws ("" / "" when it throws nothing).
template <typename Fn>
std::pair<std::string, std::string> error_of(Fn&& fn) {
    // Only core::Error is caught here; any other exception leaves error_of and fails the calling
    // test.
    try {
        fn();
    } catch (const core::Error& e) {
        return {std::string(e.kind()), e.message()};
    }
    // A call that throws nothing gives the empty pair, so a case that expected an error fails with
    // its empty kind shown.
    return {"", ""};
}

// Three adds under two keys, with "a" repeated, so position and key reads disagree: position 0
// gives 1 while key "a" gives 3.
StepResults aba() {
    StepResults r;
    r.add("a", 1);
    r.add("b", 2);
    r.add("a", 3);
    return r;
}

TEST(StepResults, AddingUnderARepeatedKey) {
    StepResults r = aba();
    EXPECT_EQ(r.size(), 3u);
    struct Case {
        Value key;
        Value expected;
    };
    // Ints read the list store, so -1 is the last add (3) and -3 the first (1); true and false
    // read positions 1 and 0; the texts read the dict store, where "a" answers its latest value 3.
    const Case cases[] = {
        {0, 1}, {1, 2}, {2, 3}, {-1, 3}, {-2, 2}, {-3, 1}, {"a", 3}, {"b", 2}, {true, 2}, {false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(core::equals(r.at(c.key), c.expected)) << core::repr(c.key);
        EXPECT_TRUE(core::equals(r[c.key], c.expected)) << core::repr(c.key);
    }
    EXPECT_TRUE(core::equals(r.attribute("a"), 3));
    EXPECT_TRUE(core::equals(r.attribute("b"), 2));
    // Steps are counted from the list store (3), while the keys come from the dict store, each
    // once, in first-added order.
    EXPECT_EQ(r.text_form(), "StepResults(steps=3, keys=['a', 'b'])");
    // The list store keeps every add; the dict store keeps the first place of "a".
    EXPECT_EQ(core::repr(r._list()), "[1, 2, 3]");
    EXPECT_EQ(core::repr(r._dict()), "{'a': 3, 'b': 2}");
}

TEST(StepResults, FreshContainer) {
    StepResults r;
    EXPECT_EQ(r.size(), 0u);
    for (const Value& k : {Value(0), Value(1), Value(-1), Value(false), Value(true)}) {
        EXPECT_FALSE(r.contains(k)) << core::repr(k);
    }
    // An empty container fails a positional read with the same kind and message as an out-of-range
    // list index.
    EXPECT_EQ(error_of([&] { r.at(0); }),
              std::make_pair(std::string("IndexError"), std::string("list index out of range")));
    EXPECT_EQ(error_of([&] { r.at(-1); }).first, "IndexError");
    EXPECT_EQ(r.text_form(), "StepResults(steps=0, keys=[])");
    EXPECT_TRUE(r._list().is_list());
    EXPECT_TRUE(r._dict().is_dict());
}

TEST(StepResults, MembershipWithTwoResults) {
    StepResults r;
    r.add("first", "x");
    r.add("second", "y");
    struct Case {
        Value key;
        bool member;
    };
    // Membership differs from reading: only 0, 1 and the bools count as positions here, so -1 and
    // -2 are not members; floats, none, lists, tuples and the int64 extremes are never members.
    const Case cases[] = {
        {0, true},
        {1, true},
        {2, false},
        {-1, false},
        {-2, false},
        {true, true},
        {false, true},
        {"first", true},
        {"second", true},
        {"third", false},
        {"0", false},
        {0.0, false},
        {1.0, false},
        {Value(), false},
        {Value::list(), false},
        {Value::tuple({Value("first")}), false},
        {std::numeric_limits<std::int64_t>::min(), false},
        {std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(r.contains(c.key), c.member) << core::repr(c.key);
    // -1 is not a member, yet the read by position -1 answers the second result.
    EXPECT_TRUE(core::equals(r.at(-1), "y"));
}

// A text made of digits is never taken as a position: "0" fails as a missing key until a result is
// added under "0", while int 0 still reads the first add.
TEST(StepResults, DigitTextReadsTheKeyStore) {
    StepResults r;
    r.add("zero", "by-position");
    EXPECT_EQ(error_of([&] { r.at("0"); }),
              std::make_pair(std::string("KeyError"), std::string("vHat key not found: 0")));
    r.add("0", "by-key");
    EXPECT_TRUE(core::equals(r.at("0"), "by-key"));
    EXPECT_TRUE(core::equals(r.at(0), "by-position"));
}

// Membership goes by the key being present, not by its value, so a none result still counts and is
// readable three ways.
TEST(StepResults, NoneResultIsAMemberByKey) {
    StepResults r;
    r.add("empty", Value());
    EXPECT_TRUE(r.contains("empty"));
    EXPECT_TRUE(r.at("empty").is_none());
    EXPECT_TRUE(r.attribute("empty").is_none());
    EXPECT_TRUE(r.at(0).is_none());
    EXPECT_EQ(r.size(), 1u);
}

TEST(StepResults, ReadErrors) {
    StepResults r = aba();
    struct Case {
        Value key;
        std::string kind;
        std::string message;
    };
    // With three adds, ints outside -3..2 fail as IndexError even at the int64 extremes; missing
    // texts fail as KeyError with the key, matched case by case ("A" is not "a"); every other
    // kind, 0.0 and another StepResults included, fails naming its class.
    const Case cases[] = {
        {3, "IndexError", "list index out of range"},
        {-4, "IndexError", "list index out of range"},
        {std::numeric_limits<std::int64_t>::min(), "IndexError", "list index out of range"},
        {std::numeric_limits<std::int64_t>::max(), "IndexError", "list index out of range"},
        {"c", "KeyError", "vHat key not found: c"},
        {"", "KeyError", "vHat key not found: "},
        {"A", "KeyError", "vHat key not found: A"},
        {1.5, "KeyError", "Invalid vHat key type: <class 'float'>"},
        {0.0, "KeyError", "Invalid vHat key type: <class 'float'>"},
        {Value(), "KeyError", "Invalid vHat key type: <class 'NoneType'>"},
        {Value::list({Value(0)}), "KeyError", "Invalid vHat key type: <class 'list'>"},
        {Value::tuple({Value(0)}), "KeyError", "Invalid vHat key type: <class 'tuple'>"},
        {Value::dict(), "KeyError", "Invalid vHat key type: <class 'dict'>"},
        {Value(std::make_shared<StepResults>()), "KeyError", "Invalid vHat key type: <class 'StepResults'>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { r.at(c.key); }), std::make_pair(c.kind, c.message)) << core::repr(c.key);
    }
    // No failure changes the stores.
    EXPECT_EQ(r.text_form(), "StepResults(steps=3, keys=['a', 'b'])");
}

TEST(StepResults, AddRefusesKeysThatAreNotTexts) {
    StepResults r;
    r.add("kept", 1);
    for (const Value& key :
         {Value(), Value(0), Value(true), Value(1.0), Value::list(), Value::tuple(), Value::dict()}) {
        // Each refused add is a TypeError whose message starts with "key " and names the refused
        // type; the stores stay as they were, with size 1.
        const auto [kind, message] = error_of([&] { r.add(key, "v"); });
        EXPECT_EQ(kind, "TypeError") << core::repr(key);
        EXPECT_EQ(message.rfind("key ", 0), 0u) << message;  // names the argument first
        EXPECT_NE(message.find(core::type_name(key)), std::string::npos) << message;
    }
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.text_form(), "StepResults(steps=1, keys=['kept'])");
}

TEST(StepResults, AttributeReads) {
    StepResults r;
    r.add("step1", "one");
    r.add("add", "recorded under add");
    r.add("_hidden", "recorded under _hidden");
    struct Case {
        std::string name;
        std::string kind;
        std::string message;
    };
    // Underscore names fail with the plain attribute message even when a result is recorded under
    // that key, as "_hidden" is; other missing names fail with the key-not-found text, but still
    // as AttributeError.
    const Case failures[] = {
        {"_x", "AttributeError", "'StepResults' object has no attribute '_x'"},
        {"_hidden", "AttributeError", "'StepResults' object has no attribute '_hidden'"},
        {"__len__", "AttributeError", "'StepResults' object has no attribute '__len__'"},
        {"_", "AttributeError", "'StepResults' object has no attribute '_'"},
        {"missing", "AttributeError", "vHat key not found: missing"},
        {"", "AttributeError", "vHat key not found: "},
        {"Step1", "AttributeError", "vHat key not found: Step1"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(error_of([&] { r.attribute(c.name); }), std::make_pair(c.kind, c.message)) << c.name;
    }
    EXPECT_TRUE(core::equals(r.attribute("step1"), "one"));
    // Recorded under "_hidden" and "add": reachable by key and position, not as attributes.
    EXPECT_TRUE(core::equals(r.at("_hidden"), "recorded under _hidden"));
    EXPECT_TRUE(core::equals(r.at("add"), "recorded under add"));
    EXPECT_TRUE(core::equals(r.at(1), "recorded under add"));
}

TEST(StepResults, TheAttributeAddIsTheOperation) {
    StepResults r;
    r.add("add", "recorded under add");
    // The attribute "add" answers the bound operation, not the value recorded under "add"; calling
    // it adds to the same container, and its repr embeds the live text form.
    const Value add = r.attribute("add");
    ASSERT_TRUE(add.is_object());
    EXPECT_EQ(core::type_name(add), "method");
    auto method = add.object_as<StepResults::AddMethod>();
    ASSERT_NE(method, nullptr);
    (*method)("later", 7);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(core::equals(r.at("later"), 7));
    EXPECT_EQ(core::repr(add), "<bound method StepResults.add of StepResults(steps=2, keys=['add', 'later'])>");
    // The bound add refuses a non-text key just as add does, leaving the size at 2.
    EXPECT_EQ(error_of([&] { (*method)(Value(1), 1); }).first, "TypeError");
    EXPECT_EQ(r.size(), 2u);
}

TEST(StepResults, TheStoreAttributesAreTheStores) {
    StepResults r;
    r.add("_list", "recorded under _list");
    // The store attributes answer the stores themselves by identity, not the value recorded under
    // "_list", which stays readable by key.
    EXPECT_TRUE(r.attribute("_list").same(r._list()));
    EXPECT_TRUE(r.attribute("_dict").same(r._dict()));
    EXPECT_TRUE(r.attribute("_list").is_list());
    EXPECT_TRUE(core::equals(r.at("_list"), "recorded under _list"));
}

TEST(StepResults, ValuesAreStoredThemselves) {
    StepResults r;
    Value files = Value::list({Value("a.txt")});
    Value user = Value::dict({{"name", "blue"}});
    r.add("files", files);
    r.add("user", user);
    // Both stores and all three reads give back the very value that was added, checked by
    // identity.
    EXPECT_TRUE(r._list().as_list()[0].same(files));
    EXPECT_TRUE(r._dict().get("files").same(files));
    EXPECT_TRUE(r.at(0).same(r.at("files")));
    EXPECT_TRUE(r.attribute("user").same(user));
    // A later change to a mutable value shows through both stores.
    files.as_list().push_back("b.txt");
    user.set("name", "green");
    EXPECT_EQ(core::repr(r.at(0)), "['a.txt', 'b.txt']");
    EXPECT_EQ(core::repr(r.at("files")), "['a.txt', 'b.txt']");
    EXPECT_EQ(core::repr(r.attribute("user")), "{'name': 'green'}");
}

TEST(StepResults, TravelsAsAValue) {
    auto r = std::make_shared<StepResults>();
    const Value v(r);
    // Inside a Value the container has the type name StepResults, is truthy only once it holds
    // results, and str and repr both give its text form.
    EXPECT_EQ(core::type_name(v), "StepResults");
    EXPECT_FALSE(core::truthy(v));
    EXPECT_EQ(core::str(v), "StepResults(steps=0, keys=[])");
    r->add("step1", 1);
    r->add("step2", 2);
    EXPECT_TRUE(core::truthy(v));
    EXPECT_EQ(core::str(v), "StepResults(steps=2, keys=['step1', 'step2'])");
    EXPECT_EQ(core::repr(v), "StepResults(steps=2, keys=['step1', 'step2'])");
    // object_as answers the same shared pointer that was wrapped.
    EXPECT_TRUE(v.object_as<StepResults>() == r);
}

TEST(StepResults, TextFormQuotesKeysLikeTexts) {
    StepResults r;
    r.add("it's", 1);
    r.add("plain", 2);
    r.add("tab\there", 3);
    // Keys are quoted like a Python repr of a str: double quotes when the key holds a single
    // quote, and a tab written as \t.
    EXPECT_EQ(r.text_form(), "StepResults(steps=3, keys=[\"it's\", 'plain', 'tab\\there'])");
}

}  // namespace
