// How a Value holds its kinds: copies, moves and assignments of every kind, assignments from a
// value that lives inside the target, the text-key hash, keys moved into a dict, and JSON texts
// read straight into values.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace {

using core::Kind;
using core::Value;

class Named : public core::Object {
  public:
    std::string type_name() const override { return "Named"; }
};

// One value of every kind; the text is longer than a std::string holds in place.
std::vector<Value> one_of_each_kind() {
    return {Value(),
            Value(true),
            Value(-7),
            Value(2.5),
            Value("a text longer than the small-string room of std::string"),
            Value::list({1, "two"}),
            Value::tuple({1, 2}),
            Value::dict({{"a", 1}}),
            Value(std::make_shared<Named>())};
}

TEST(ValueStorage, CopiesKeepTheKindAndShareContainers) {
    for (const Value& original : one_of_each_kind()) {
        SCOPED_TRACE(core::type_name(original));
        const Value copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
        EXPECT_EQ(copy.kind(), original.kind());
        EXPECT_TRUE(copy.same(original));
        Value assigned = Value("old text that needs its own allocation, to be released");
        assigned = original;
        EXPECT_EQ(assigned.kind(), original.kind());
        EXPECT_TRUE(assigned.same(original));
    }
}

TEST(ValueStorage, AMovedValueArrivesWholeAndLeavesNoneOrTheScalar) {
    const std::vector<Value> originals = one_of_each_kind();
    for (const Value& original : originals) {
        SCOPED_TRACE(core::type_name(original));
        Value source = original;
        Value moved(std::move(source));
        EXPECT_TRUE(moved.same(original));
        // NOLINTNEXTLINE(bugprone-use-after-move): the state left behind is the point
        const bool scalar = original.kind() <= Kind::Float;
        EXPECT_TRUE(scalar ? source == original : source.is_none());

        Value target = Value::list({1});
        Value again = original;
        target = std::move(again);
        EXPECT_TRUE(target.same(original));
        EXPECT_TRUE(scalar ? again == original : again.is_none());  // NOLINT(bugprone-use-after-move)
    }
    // Moving into a scalar, and a value moved onto itself, keep the value.
    Value scalar = 3;
    Value text = "moved text";
    scalar = std::move(text);
    EXPECT_EQ(scalar, Value("moved text"));
    Value& self = scalar;
    scalar = std::move(self);
    EXPECT_EQ(scalar, Value("moved text"));
}

TEST(ValueStorage, AssigningAValueThatLivesInsideTheTargetKeepsIt) {
    // The list is held only by `v`: assigning one of its items releases the list, so the item is
    // taken before the old value goes (ASan reports a read of freed memory otherwise).
    for (bool by_move : {false, true}) {
        Value v = Value::list({Value::dict({{"k", "inner text that lives on the heap, not in place"}}), 2});
        if (by_move) {
            v = std::move(v.as_list()[0]);
        } else {
            v = v.as_list()[0];
        }
        ASSERT_TRUE(v.is_dict());
        EXPECT_EQ(v.get("k"), Value("inner text that lives on the heap, not in place"));

        Value d = Value::dict({{"x", "a text of the dict, long enough to need the heap"}});
        if (by_move) {
            d = std::move(d.as_dict().begin().value());
        } else {
            d = d.as_dict().begin()->second;
        }
        EXPECT_EQ(d, Value("a text of the dict, long enough to need the heap"));
    }
}

TEST(ValueStorage, ScalarsReadBackExactly) {
    EXPECT_EQ(Value(std::int64_t{INT64_MIN}).as_int(), INT64_MIN);
    EXPECT_EQ(Value(~0ULL).as_int(), -1);  // an unsigned beyond the range wraps, as it did
    EXPECT_EQ(Value(-0.0).as_float(), 0.0);
    EXPECT_TRUE(std::signbit(Value(-0.0).as_float()));
    EXPECT_EQ(Value(true).as_int(), 1);
    EXPECT_EQ(Value(false).as_float(), 0.0);
    EXPECT_TRUE(Value(nullptr).is_none());
    EXPECT_TRUE(Value(core::ObjectPtr()).is_none());
    EXPECT_THROW(Value(1.5).as_int(), core::TypeError);
}

TEST(TextHash, AgreesWithTheDictHashAndSpreadsKeys) {
    // Every length the hash reads in its own way (none, 1-3, 4-7, 8-16, longer), each text as
    // it is and with one byte changed at every place.
    std::set<std::string> texts;
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string base(length, 'k');
        texts.insert(base);
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = base;
            changed[at] = 'q';
            texts.insert(changed);
        }
    }
    std::set<std::size_t> hashes;
    for (const std::string& text : texts) {
        const Value key(text);
        EXPECT_EQ(core::hash_text(text), core::hash(key));
        EXPECT_EQ(core::ValueHash{}(key), core::hash(key));
        EXPECT_EQ(core::ValueHash{}(std::string_view(text)), core::hash(key));
        EXPECT_EQ(core::ValueHash{}(text.c_str()), core::hash(key));
        hashes.insert(core::hash_text(text));
    }
    EXPECT_EQ(hashes.size(), texts.size());
}

TEST(ValueStorage, SetMovesATemporaryKeyAndKeepsAnExistingPlace) {
    Value d = Value::dict();
    d.set("first", 1);
    d.set(Value("second key, long enough to need its own allocation"), 2);
    Value key = "first";
    d.set(key, 3);  // an lvalue key is copied: it stays as it was
    EXPECT_EQ(key, Value("first"));
    d.set(std::move(key), 4);  // an existing key: the value changes, the place stays
    ASSERT_EQ(d.as_dict().size(), 2u);
    EXPECT_EQ(d.as_dict().begin()->first, Value("first"));
    EXPECT_EQ(d.get("first"), Value(4));
    EXPECT_EQ(d.get("second key, long enough to need its own allocation"), Value(2));
    // 1, 1.0 and true are one key, whichever way it comes.
    d.set(Value(1), "one");
    d.set(Value(1.0), "one again");
    d.set(true, "true");
    EXPECT_EQ(d.as_dict().size(), 3u);
    EXPECT_EQ(d.get(Value(1)), Value("true"));
}

TEST(JsonRead, BuildsNestedValuesInOrder) {
    const Value v = core::from_json(
        R"({"b":[1,-2,18446744073709551615,2.5,true,null,"x"],"a":{"z":{},"y":[]},"e":"tab\tand \u00e9 \"q\""})");
    ASSERT_TRUE(v.is_dict());
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.as_dict()) keys.push_back(k.as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "e"}));
    const core::List& b = v.get("b").as_list();
    ASSERT_EQ(b.size(), 7u);
    EXPECT_TRUE(b[0].is_int());
    EXPECT_EQ(b[1].as_int(), -2);
    EXPECT_TRUE(b[2].is_float());  // beyond int64: a float, as before
    EXPECT_EQ(b[2].as_float(), 18446744073709551615.0);
    EXPECT_EQ(b[3].as_float(), 2.5);
    EXPECT_TRUE(b[4].as_bool());
    EXPECT_TRUE(b[5].is_none());
    EXPECT_EQ(b[6], Value("x"));
    EXPECT_TRUE(v.get("a").get("z").as_dict().empty());
    EXPECT_TRUE(v.get("a").get("y").as_list().empty());
    EXPECT_EQ(v.get("e"), Value("tab\tand \xc3\xa9 \"q\""));
    // A scalar document, and a long text with escapes throughout (read in parts).
    EXPECT_EQ(core::from_json(" 42 "), Value(42));
    std::string long_text(5000, 'a');
    std::string json = "\"";
    for (int i = 0; i < 200; ++i) json += long_text.substr(0, 20) + "\\n";
    json += "\"";
    const Value text = core::from_json(json);
    ASSERT_TRUE(text.is_str());
    EXPECT_EQ(text.as_str().size(), 200u * 21u);
}

TEST(JsonRead, ADuplicateKeyKeepsItsFirstPlaceAndItsLastValue) {
    const Value v = core::from_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_EQ(v.as_dict().size(), 2u);
    EXPECT_EQ(v.as_dict().begin()->first, Value("a"));
    EXPECT_EQ(v.get("a"), Value(3));
    EXPECT_EQ(core::to_json(v), R"({"a":3,"b":2})");
}

TEST(JsonRead, RefusesWhatIsNotOneJsonDocument) {
    const std::vector<std::string> bad = {"", "   ", "{} {}", "[1,2", R"({"a" 1})", "tru", "1 2", "[1,]", "// c\n1"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(core::from_json(text), core::ValueError);
    }
    try {
        core::from_json("[1] x");
        FAIL() << "extra data accepted";
    } catch (const core::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("invalid JSON"), std::string::npos) << e.what();
    }
}

}  // namespace
