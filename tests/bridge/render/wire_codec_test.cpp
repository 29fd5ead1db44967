/*
 * Tests the wire codec: encode walks nested dicts and lists and replaces each dict's known event
 * name with a short code under key e, and decode reverses this. Encode puts e first and drops any
 * existing e field, while decode puts event first and overwrites an existing event field. Unknown
 * names or codes and non-text values stay where they were, while tuples and leaf objects are
 * carried over as the same objects. The containers in the result are new objects and the input is
 * left unchanged. Only a dict is accepted at the top, and over-deep or self-containing data raises
 * ValueError.
 */
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/render/render.hpp"
#include "bridge/render/wire_codec.hpp"
#include "bridge/render/wire_opcodes.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace {

using core::Value;
using palvar::wire_codec::decode;
using palvar::wire_codec::encode;
namespace internal = palvar::wire_codec::internal;

// Parses JSON text into a Value for compact test inputs.
Value J(const std::string& text) { return core::from_json(text); }
// Ordered text form: dict key order is part of what is compared.
std::string R(const Value& v) { return core::repr(v); }

// One parameterised case, with input and expected result as JSON text compared through R, so key
// order counts.
struct WalkCase {
    std::string name;
    std::string input;     // JSON
    std::string expected;  // JSON
};

class EncodeCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(EncodeCases, RewritesEventsInPlaceOfTheirNames) {
    const WalkCase& c = GetParam();
    const Value input = J(c.input);
    EXPECT_EQ(R(encode(input)), R(J(c.expected)));
}

// e takes the first position wherever event stood, and an existing e field is dropped in favour of
// the code. Event values that are not a known text name, such as another letter case, numbers,
// null or bool, stay untouched. Events in lists, lists of lists and dict fields are encoded at
// every depth, even inside an unknown event, and already encoded input passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Wire, EncodeCases,
    ::testing::Values(
        WalkCase{"empty", "{}", "{}"},
        WalkCase{"text", R"({"event":"text","content":"hello"})", R"({"e":"tx","content":"hello"})"},
        WalkCase{"e_first_wherever_event_stood", R"({"content":"c","event":"text","indent":2})",
                 R"({"e":"tx","content":"c","indent":2})"},
        WalkCase{"dl_is_its_own_code", R"({"event":"dl","items":{"a":"b"}})", R"({"e":"dl","items":{"a":"b"}})"},
        WalkCase{"unknown_name_kept_in_place", R"({"a":1,"event":"nope","b":2})", R"({"a":1,"event":"nope","b":2})"},
        WalkCase{"other_letter_case_unknown", R"({"event":"Text","content":"x"})", R"({"event":"Text","content":"x"})"},
        WalkCase{"number_under_event", R"({"x":1,"event":5})", R"({"x":1,"event":5})"},
        WalkCase{"float_under_event", R"({"event":1.5})", R"({"event":1.5})"},
        WalkCase{"none_under_event", R"({"event":null,"y":[1]})", R"({"event":null,"y":[1]})"},
        WalkCase{"bool_under_event", R"({"event":true})", R"({"event":true})"},
        WalkCase{"no_event_key", R"({"title":"t","rows":[1,"a",null,true,2.5]})",
                 R"({"title":"t","rows":[1,"a",null,true,2.5]})"},
        WalkCase{"event_in_list_under_field",
                 R"({"event":"vDialog","fields":[{"event":"vInput","name":"a"},{"event":"read_bool"}]})",
                 R"({"e":"vdl","fields":[{"e":"vi","name":"a"},{"e":"rb"}]})"},
        WalkCase{"event_under_field", R"({"event":"card","body":{"event":"text","content":"c"}})",
                 R"({"e":"crd","body":{"e":"tx","content":"c"}})"},
        WalkCase{"table_rows", R"({"event":"vTable","rows":[{"id":1,"event":"success"},[{"event":"icon","n":"x"}]]})",
                 R"({"e":"vt","rows":[{"e":"su","id":1},[{"e":"ic","n":"x"}]]})"},
        WalkCase{"nested_lists", R"({"d":[[[{"event":"separator"}]],[]]})", R"({"d":[[[{"e":"sep"}]],[]]})"},
        WalkCase{"event_inside_unknown_event", R"({"event":"zz","inner":{"event":"code"}})",
                 R"({"event":"zz","inner":{"e":"cod"}})"},
        WalkCase{"field_named_e_meets_the_code", R"({"e":"mine","event":"text","content":"c"})",
                 R"({"e":"tx","content":"c"})"},
        WalkCase{"already_encoded", R"({"e":"tx","content":"c"})", R"({"e":"tx","content":"c"})"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(WireCodec, EveryNameEncodesToItsCodeAndBack) {
    // Round trip for each entry of the opcode table: encode moves e ahead of label, and decode
    // brings event back to the front.
    for (const auto& [name, code] : palvar::wire_opcodes::EVENT_TO_OP) {
        SCOPED_TRACE(std::string(name));
        const Value event = Value::dict({{"label", "L"}, {"event", name}});
        const Value wire = encode(event);
        EXPECT_EQ(R(wire), R(Value::dict({{"e", code}, {"label", "L"}})));
        EXPECT_EQ(R(decode(wire)), R(Value::dict({{"event", name}, {"label", "L"}})));
    }
}

class DecodeCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(DecodeCases, RewritesCodesBackToNames) {
    const WalkCase& c = GetParam();
    EXPECT_EQ(R(decode(J(c.input))), R(J(c.expected)));
}

// A text name is not a code and stays under e. A plain dict that happens to carry a known code
// under e decodes as an event, and an existing event field is replaced by the decoded name.
INSTANTIATE_TEST_SUITE_P(
    Wire, DecodeCases,
    ::testing::Values(
        WalkCase{"empty", "{}", "{}"},
        WalkCase{"text", R"({"e":"tx","content":"c"})", R"({"event":"text","content":"c"})"},
        WalkCase{"event_first_wherever_e_stood", R"({"label":"L","e":"hd"})", R"({"event":"header","label":"L"})"},
        WalkCase{"unknown_code_kept_in_place", R"({"a":1,"e":"zz"})", R"({"a":1,"e":"zz"})"},
        WalkCase{"name_is_not_a_code", R"({"e":"text"})", R"({"e":"text"})"},
        WalkCase{"number_under_e", R"({"e":3})", R"({"e":3})"},
        WalkCase{"nested", R"({"rows":[{"e":"btn","x":[{"e":"ls"}]}],"w":{"e":"vtrm"}})",
                 R"({"rows":[{"event":"button","x":[{"event":"list"}]}],"w":{"event":"vTerminal"}})"},
        WalkCase{"data_with_a_code_comes_back_as_event", R"({"e":"su","id":1})", R"({"event":"success","id":1})"},
        WalkCase{"field_named_event_meets_the_name", R"({"event":"x","e":"tx"})", R"({"event":"text"})"}),
    [](const auto& test_case) { return test_case.param.name; });

// The round trip restores the names but not the order: event ends up first, not where it stood in
// the input.
TEST(WireCodec, DecodingAnEncodingGivesTheContentWithEventFirst) {
    const Value input = J(R"({"label":"L","event":"header","sub":[{"x":1,"event":"badge"}]})");
    EXPECT_EQ(R(encode(input)), R(J(R"({"e":"hd","label":"L","sub":[{"e":"bdg","x":1}]})")));
    EXPECT_EQ(R(decode(encode(input))), R(J(R"({"event":"header","label":"L","sub":[{"event":"badge","x":1}]})")));
}

// Every non-dict top-level value must fail with a TypeError whose message names chunk_data and the
// value's type name.
TEST(WireCodec, RefusesAnythingButADict) {
    const std::vector<Value> refused = {Value(),        Value("text"), Value(3),  Value::list(),
                                        Value::tuple(), Value(true),   Value(2.5)};
    for (const Value& v : refused) {
        SCOPED_TRACE(R(v));
        // Both walks share one signature, so one loop checks encode and decode alike.
        for (auto walk : {&encode, &decode}) {
            try {
                (void)walk(v);
                ADD_FAILURE() << "accepted " << R(v);
            } catch (const core::TypeError& e) {
                EXPECT_NE(e.message().find("chunk_data"), std::string::npos) << e.message();
                EXPECT_NE(e.message().find(core::type_name(v)), std::string::npos) << e.message();
            }
        }
    }
}

// A list or dict under event, even deep inside, aborts the whole encode with TypeError rather than
// being kept.
TEST(WireCodec, UnhashableNamesFailTheWholeCall) {
    const std::vector<std::string> encode_inputs = {
        R"({"event":["text"]})",
        R"({"event":{"a":1}})",
        R"({"ok":{"event":"text"},"deep":[{"x":{"event":[]}}]})",
    };
    for (const auto& text : encode_inputs) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)encode(J(text)), core::TypeError);
    }
    // A tuple is looked up and finds nothing, unless it holds something unhashable.
    const Value tuple_name = Value::dict({{"event", Value::tuple({Value("text")})}});
    // A tuple under event is looked up, matches no name, and the dict comes back equal.
    EXPECT_EQ(R(encode(tuple_name)), R(tuple_name));
    // The lookup itself fails when the tuple holds a list.
    EXPECT_THROW((void)encode(Value::dict({{"event", Value::tuple({Value::list()})}})), core::TypeError);

    EXPECT_THROW((void)decode(J(R"({"e":["tx"]})")), core::TypeError);
    EXPECT_THROW((void)decode(J(R"({"a":[{"e":{"x":1}}]})")), core::TypeError);
}

// Tuples are not walked: the dict inside keeps its event key, and the tuple object itself is
// reused.
TEST(WireCodec, TuplesAndTheirContentsAreLeftAlone) {
    const Value pair = Value::tuple({Value::dict({{"event", "text"}}), Value("x")});
    const Value input = Value::dict({{"event", "list"}, {"items", Value::list({pair})}});
    const Value wire = encode(input);
    EXPECT_EQ(R(wire), "{'e': 'ls', 'items': [({'event': 'text'}, 'x')]}");
    // same checks identity, not equality.
    EXPECT_TRUE(wire.get("items").as_list()[0].same(pair));
}

TEST(WireCodec, LeavesAreCarriedOverAsTheyAre) {
    // An opaque error-holding object used as a leaf value.
    const Value object(std::make_shared<core::ErrorValue>(std::make_exception_ptr(core::ValueError("x"))));
    const Value input = Value::dict({{"event", "json"},
                                     {"obj", object},
                                     {"rows", Value::list({Value::dict({{"o", object}, {"f", 2.5}})})},
                                     {"n", Value()}});
    // Checked after encode and again after decoding that encoding: the leaf stays the same object
    // at top level and inside a listed dict, floats stay floats and a None value stays a present
    // key.
    for (const Value& root : {encode(input), decode(encode(input))}) {
        const Value row = root.get("rows").as_list()[0];
        EXPECT_TRUE(root.get("obj").same(object));
        EXPECT_TRUE(row.get("o").same(object));
        EXPECT_TRUE(row.get("f").is_float());
        EXPECT_EQ(row.get("f").as_float(), 2.5);
        EXPECT_TRUE(root.get("n").is_none());
        EXPECT_TRUE(root.contains("n"));
    }
}

// Fresh containers are expected at every level, including dicts with no event and an empty list
// inside a list, and the input must still equal its deep copy.
TEST(WireCodec, ResultIsNewAndInputUnchanged) {
    const Value input = J(R"({"event":"vTable","rows":[{"event":"text","v":[1,{"k":"x"}]},{"id":2}],)"
                          R"("meta":{"n":1},"plain":[[]]})");
    const std::string before = R(input);
    const Value kept = core::deep_copy(input);

    const Value wire = encode(input);
    EXPECT_EQ(R(input), before);
    EXPECT_TRUE(core::equals(input, kept));
    EXPECT_FALSE(wire.same(input));
    EXPECT_FALSE(wire.get("rows").same(input.get("rows")));
    EXPECT_FALSE(wire.get("meta").same(input.get("meta")));
    EXPECT_FALSE(wire.get("plain").same(input.get("plain")));
    EXPECT_FALSE(wire.get("plain").as_list()[0].same(input.get("plain").as_list()[0]));
    const Value row = wire.get("rows").as_list()[0];
    EXPECT_FALSE(row.get("v").same(input.get("rows").as_list()[0].get("v")));

    const Value back = decode(wire);
    // Decoding the wire value left it unchanged.
    EXPECT_EQ(R(wire), R(encode(input)));
    EXPECT_FALSE(back.same(wire));

    // Even an empty dict comes back as a new object.
    const Value empty = Value::dict();
    const Value encoded_empty = encode(empty);
    EXPECT_EQ(R(encoded_empty), "{}");
    EXPECT_FALSE(encoded_empty.same(empty));
}

// A second encode changes nothing, since codes are not looked up as names; "dl" serves as both
// name and code and stays "dl".
TEST(WireCodec, EncodingTwiceChangesNothingMore) {
    const std::vector<std::string> inputs = {
        "{}",
        R"({"event":"text","content":"c"})",
        R"({"event":"vDialog","fields":[{"event":"vInput"}],"x":{"event":"nope","y":[{"event":"dl"}]}})",
    };
    for (const auto& text : inputs) {
        SCOPED_TRACE(text);
        const Value once = encode(J(text));
        EXPECT_EQ(R(encode(once)), R(once));
    }
}

// The internal node walks accept any kind: lists are walked, a tuple comes back as the same
// object, and text and None pass through.
TEST(WireCodec, NodeWalksTakeAnyKind) {
    const Value list = Value::list({Value(1), Value::dict({{"event", "info"}})});
    EXPECT_EQ(R(internal::_encode_node(list)), "[1, {'e': 'inf'}]");
    EXPECT_EQ(R(internal::_decode_node(internal::_encode_node(list))), "[1, {'event': 'info'}]");
    const Value tuple = Value::tuple({Value(1)});
    EXPECT_TRUE(internal::_encode_node(tuple).same(tuple));
    EXPECT_EQ(R(internal::_encode_node(Value("event"))), "'event'");
    EXPECT_TRUE(internal::_encode_node(Value()).is_none());
}

// `levels` containers nested inside each other, alternately dicts and lists.
Value nested(int levels) {
    // The event dict is the innermost container; each further level wraps it alternately in a list
    // (odd levels) and a dict (even levels), so nested(3) gives {"k": [{"event": "text"}]}.
    Value inner = Value::dict({{"event", "text"}});
    for (int level = 1; level < levels; ++level) {
        inner = level % 2 == 1 ? Value::list({inner}) : Value::dict({{"k", inner}});
    }
    return inner;
}

// The top dict adds one container: nested(limit - 1) plus the top reaches exactly MAX_DEPTH and
// passes, while nested(limit) goes one over and must raise ValueError mentioning "nested too
// deeply" in both directions.
TEST(WireCodec, NestingBeyondTheLimitIsRefused) {
    const int limit = palvar::wire_codec::MAX_DEPTH;
    const Value deepest_allowed = Value::dict({{"top", nested(limit - 1)}});
    EXPECT_NO_THROW((void)encode(deepest_allowed));
    EXPECT_NO_THROW((void)decode(encode(deepest_allowed)));

    const Value too_deep = Value::dict({{"top", nested(limit)}});
    for (auto walk : {&encode, &decode}) {
        try {
            (void)walk(too_deep);
            ADD_FAILURE() << "accepted nesting beyond the limit";
        } catch (const core::ValueError& e) {
            EXPECT_NE(e.message().find("nested too deeply"), std::string::npos) << e.message();
        }
    }
}

// The list holds a dict that refers back to the list, so both walks must raise ValueError instead
// of recursing without end.
TEST(WireCodec, SelfContainingDataIsRefused) {
    const Value loop = Value::list();
    loop.as_list().push_back(Value::dict({{"event", "text"}, {"again", loop}}));
    const Value input = Value::dict({{"loop", loop}});
    EXPECT_THROW((void)encode(input), core::ValueError);
    EXPECT_THROW((void)decode(input), core::ValueError);
    // Emptying the list removes the cycle before the test ends.
    loop.as_list().clear();  // break the cycle
}

// The render package offers the same encoder under two names, and it raises the same TypeError for
// a non-dict.
TEST(WireCodec, RenderPackageExposesTheEncoder) {
    const Value input = J(R"({"event":"progress_complete","pct":100})");
    EXPECT_EQ(R(palvar::render::wire_codec_encode(input)), R(J(R"({"e":"pc","pct":100})")));
    EXPECT_EQ(R(palvar::render::encode(input)), R(encode(input)));
    EXPECT_THROW((void)palvar::render::wire_codec_encode(Value()), core::TypeError);
}

}  // namespace
