/*
 * Tests interpolate_vhat, which walks a value and replaces each vHat[...] reference found in a
 * text with the text form of a result held in StepResults. A reference whose inside is all decimal
 * digits, in any script, picks a result by position and gives None past the end without a warning.
 * Any other word key is looked up by name and, when missing, gives None and logs a warning. Lists
 * and mappings are rebuilt, other values return as the same object, values under "if" are never
 * walked, and nesting past a fixed depth raises RuntimeError.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/regex.hpp"
#include "core/value.hpp"
#include "workflow/result_templating.hpp"
#include "workflow/step_results.hpp"

using core::LogLevel;
using core::Value;
using vwizard::result_templating::interpolate_vhat;
using vwizard::step_results::StepResults;
using Texts = std::vector<std::string>;

namespace {

// Encodes one code point as UTF-8, using one to four bytes by range. For example, U+0663 is below
// 0x800, so it gives 0xC0 | 0x19 = 0xD9, then 0x80 | 0x23 = 0xA3. Callers pass no surrogates and
// nothing above U+10FFFF.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Concatenation by appending (GCC 12 at -O3 warns falsely, -Wrestrict, on "literal" + string&&).
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

// Results r0..r(n-1) recorded under the keys k0..k(n-1).
StepResults numbered(int n) {
    StepResults r;
    // Position i holds the text ri, so vHat[1] expects r1, and numbered(11) covers positions 0 to
    // 10.
    for (int i = 0; i < n; ++i) r.add(cat("k", std::to_string(i)), cat("r", std::to_string(i)));
    return r;
}

struct TextCase {
    std::string input;
    std::string expected;
    Texts warnings;
};

void check_texts(const StepResults& vHat, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        // A fresh logger per case keeps one input's warnings out of the next; the warnings must
        // match in both count and order.
        core::RecordingLogger log;
        const Value out = interpolate_vhat(Value(c.input), vHat, log);
        ASSERT_TRUE(out.is_str()) << c.input;
        EXPECT_EQ(out.as_str(), c.expected) << c.input;
        EXPECT_EQ(log.texts(LogLevel::Warning), c.warnings) << c.input;
        EXPECT_EQ(log.texts().size(), c.warnings.size()) << c.input;  // nothing at other levels
    }
}

TEST(InterpolateVhat, ReplacesAReferenceInsideAText) {
    StepResults r;
    r.add("greeting", "Hello");
    check_texts(r, {{"Message: vHat[greeting]", "Message: Hello", {}}});
}

// Numbers come out as text: the id 42 becomes '42', a str and not an int. The result is a new
// mapping, and the input still holds its references.
TEST(InterpolateVhat, MappingValuesBecomeTextForms) {
    StepResults r;
    r.add("user_id", 42);
    r.add("username", "blue");
    const Value step = Value::dict({{"user", "vHat[username]"}, {"id", "vHat[user_id]"}});
    core::RecordingLogger log;
    const Value out = interpolate_vhat(step, r, log);
    ASSERT_TRUE(out.is_dict());
    EXPECT_FALSE(out.same(step));
    EXPECT_EQ(core::repr(out), "{'user': 'blue', 'id': '42'}");
    EXPECT_TRUE(out.get("id").is_str());
    EXPECT_EQ(core::repr(step), "{'user': 'vHat[username]', 'id': 'vHat[user_id]'}");
    EXPECT_TRUE(log.texts().empty());
}

// The text forms follow Python's str. 2.0 stays 2.0, booleans read True and False, none reads
// None, and containers show their repr, with a one-element tuple written ('t',). vHat[0] picks the
// first result added, int, giving 42.
TEST(InterpolateVhat, TextFormsOfResults) {
    StepResults r;
    r.add("int", 42);
    r.add("neg", -5);
    r.add("whole", 2.0);
    r.add("frac", 0.5);
    r.add("yes", true);
    r.add("no", false);
    r.add("none", Value());
    r.add("list", Value::list({Value("a"), Value(1)}));
    r.add("dict", Value::dict({{"k", "v"}}));
    r.add("tuple", Value::tuple({Value("t")}));
    r.add("empty", "");
    check_texts(r, {
                       {"vHat[int]", "42", {}},
                       {"vHat[neg]", "-5", {}},
                       {"vHat[whole]", "2.0", {}},
                       {"vHat[frac]", "0.5", {}},
                       {"vHat[yes]/vHat[no]", "True/False", {}},
                       {"vHat[none]", "None", {}},
                       {"vHat[list]", "['a', 1]", {}},
                       {"vHat[dict]", "{'k': 'v'}", {}},
                       {"vHat[tuple]", "('t',)", {}},
                       {"<vHat[empty]>", "<>", {}},
                       {"vHat[0]", "42", {}},
                   });
}

// An "if" value is kept untouched wherever a mapping holds it, both in nested mappings and in
// mappings inside lists, while its sibling values are interpolated.
TEST(InterpolateVhat, IfValuesAreTakenOverUnchangedAtEveryDepth) {
    StepResults r;
    r.add("x", 1);
    const Value if_list = Value::list({Value("vHat[x]")});
    const Value step = Value::dict({
        {"if", "vHat[x] == 1"},
        {"msg", "x is vHat[x]"},
        {"nested", Value::dict({{"if", if_list},
                                {"v", "vHat[x]"},
                                {"deeper", Value::list({Value::dict({{"if", "vHat[x]"}, {"w", "vHat[x]"}})})}})},
    });
    const Value before = core::deep_copy(step);
    core::RecordingLogger log;
    const Value out = interpolate_vhat(step, r, log);
    EXPECT_EQ(core::repr(out),
              "{'if': 'vHat[x] == 1', 'msg': 'x is 1', 'nested': {'if': ['vHat[x]'], 'v': '1', "
              "'deeper': [{'if': 'vHat[x]', 'w': '1'}]}}");
    // The "if" value is the same value, not a walked copy.
    EXPECT_TRUE(out.get("nested").get("if").same(if_list));
    EXPECT_TRUE(core::equals(step, before));
    EXPECT_TRUE(log.texts().empty());
}

// numbered(2) holds r0 and r1, so positions 2 and 5 are past the end and give None with no
// warning. A missing key instead warns once per reference, naming the key without quotes. vHat[%s]
// is not a reference at all, so it stays as written and logs nothing.
TEST(InterpolateVhat, MissingPositionsAndKeys) {
    StepResults r = numbered(2);
    check_texts(
        r, {
               {"vHat[5]", "None", {}},
               {"vHat[2]", "None", {}},
               {"vHat[1]", "r1", {}},
               {"vHat[missing]", "None", {"vHat key not found during interpolation: missing"}},
               {"vHat['missing\"]", "None", {"vHat key not found during interpolation: missing"}},
               {"vHat[gone] and vHat[gone]",
                "None and None",
                {"vHat key not found during interpolation: gone", "vHat key not found during interpolation: gone"}},
               {"vHat[_]", "None", {"vHat key not found during interpolation: _"}},
               {"vHat[%s]", "vHat[%s]", {}},
           });
}

// A bare digit run is a position even when a key with that text exists. A quote on either side,
// even unpaired, makes it a key, so vHat['0] finds by-key.
TEST(InterpolateVhat, DigitKeysNeedQuotes) {
    StepResults r;
    r.add("first", "by-position");
    r.add("0", "by-key");
    check_texts(r, {
                       {"vHat[0]", "by-position", {}},
                       {"vHat['0']", "by-key", {}},
                       {"vHat[\"0\"]", "by-key", {}},
                       {"vHat['0]", "by-key", {}},
                       {"vHat[0\"]", "by-key", {}},
                       {"vHat['1']", "None", {"vHat key not found during interpolation: 1"}},
                   });
}

TEST(InterpolateVhat, QuoteFormsGiveTheSameReplacement) {
    StepResults r;
    r.add("step1", "one");
    check_texts(r, {
                       {"vHat['step1']", "one", {}},
                       {"vHat[\"step1\"]", "one", {}},
                       {"vHat[step1]", "one", {}},
                       {"vHat['step1\"]", "one", {}},
                       {"vHat[\"step1']", "one", {}},
                       {"vHat[step1']", "one", {}},
                   });
}

// In the last input, vHat[step1] gives one; vHat[1] gives the second result, whose value is the
// literal text vHat[step1]; and vHat[0] gives one again.
TEST(InterpolateVhat, OnlyTheBracketedReferenceIsReplaced) {
    StepResults r;
    r.add("step1", "one");
    r.add("loop", "vHat[step1]");
    check_texts(r, {
                       {"vHat[step1][name]", "one[name]", {}},
                       {"vHat.step1", "vHat.step1", {}},
                       {"{vHat[step1]}", "{one}", {}},
                       {"{{vHat.step1}} {{ vHat[step1] }}", "{{vHat.step1}} {{ one }}", {}},
                       {"xvHat[step1]", "xone", {}},       // no word boundary needed
                       {"vHat[loop]", "vHat[step1]", {}},  // replacements are not scanned again
                       {"vHat[step1]vHat[1]vHat[0]", "onevHat[step1]one", {}},
                   });
}

// A reference needs the exact, case-sensitive vHat, a bracket right after it and a key of one or
// more word characters, optionally quoted. Dots, hyphens, spaces, empty keys and doubled quotes
// leave the text as written, with no warning.
TEST(InterpolateVhat, LookalikesAreNotReferences) {
    StepResults r;
    r.add("a", "A");
    check_texts(r, {
                       {"vHat[a.b]", "vHat[a.b]", {}},
                       {"vHat[a-b]", "vHat[a-b]", {}},
                       {"vHat[a b]", "vHat[a b]", {}},
                       {"vHat[ a]", "vHat[ a]", {}},
                       {"vHat[a", "vHat[a", {}},
                       {"vHat[]", "vHat[]", {}},
                       {"vHat['']", "vHat['']", {}},
                       {"vhat[a]", "vhat[a]", {}},
                       {"VHAT[a]", "VHAT[a]", {}},
                       {"vHat [a]", "vHat [a]", {}},
                       {"vHat(a)", "vHat(a)", {}},
                       {"vHat[''a'']", "vHat[''a'']", {}},
                       {"", "", {}},
                       {"no references", "no references", {}},
                   });
}

TEST(InterpolateVhat, UnicodeWordCharactersAndDigits) {
    StepResults r = numbered(11);
    r.add("имя", "name-ru");
    r.add("ключ_1", "key-ru");
    r.add("²", "squared");
    r.add("名前", "name-ja");
    check_texts(r, {
                       {"vHat[имя]", "name-ru", {}},
                       {"vHat['ключ_1']", "key-ru", {}},
                       {"vHat[名前]", "name-ja", {}},
                       // Arabic-Indic, Devanagari, full-width and mathematical digits are positions.
                       {"vHat[\u0663]", "r3", {}},
                       {"vHat[\u0661\u0660]", "r10", {}},
                       {"vHat[\u096D]", "r7", {}},
                       {"vHat[\uFF12]", "r2", {}},
                       {"vHat[\U0001D7D9]", "r1", {}},
                       {"vHat[1\u0660]", "r10", {}},
                       // A superscript two is not a decimal digit: it is a key.
                       {"vHat[²]", "squared", {}},
                       {"vHat[³]", "None", {"vHat key not found during interpolation: ³"}},
                       {"vHat[①]", "None", {"vHat key not found during interpolation: ①"}},
                       {"vHat[1²]", "None", {"vHat key not found during interpolation: 1²"}},
                       {"vHat[Ⅻ]", "None", {"vHat key not found during interpolation: Ⅻ"}},
                   });
}

// With eight results, positions past 64-bit limits must still give None rather than wrapping to a
// small index. Leading zeros are ignored, so 3000 zeros followed by 3 give r3.
TEST(InterpolateVhat, LongDigitRunsArePositionsBeyondTheResults) {
    StepResults r = numbered(8);
    check_texts(r, {
                       {"vHat[007]", "r7", {}},
                       {"vHat[0000000000000000000000000000000000000001]", "r1", {}},
                       {"vHat[9223372036854775807]", "None", {}},
                       {"vHat[9223372036854775808]", "None", {}},
                       {"vHat[18446744073709551615]", "None", {}},
                       {"vHat[18446744073709551616]", "None", {}},
                       {"vHat[99999999999999999999999999999999999999999999]", "None", {}},
                       {cat("vHat[", std::string(5000, '9'), "]"), "None", {}},
                       {cat("vHat[", std::string(3000, '0'), "3]"), "r3", {}},
                   });
}

// Every code point that PCRE2 counts as \p{Nd} is a position, valued by its place in its run
// of ten; this checks the module's table of digit runs against the regex engine's Unicode data.
TEST(InterpolateVhat, EveryUnicodeDecimalDigitIsAPosition) {
    // Concatenates every Unicode scalar value, skipping surrogates, which UTF-8 cannot carry, so
    // that a single regex scan finds every \p{Nd} character.
    std::string all;
    std::vector<char32_t> code_points;
    for (char32_t cp = 1; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        all += utf8(cp);
        code_points.push_back(cp);
    }
    const core::Regex nd("\\p{Nd}");
    std::vector<char32_t> digits;
    for (const auto& m : nd.find_all(all)) {
        std::size_t pos = m.begin();
        // Map the byte offset back to the code point: decode it.
        const std::string_view s = m.group(0);
        char32_t cp = 0;
        const auto lead = static_cast<unsigned char>(s[0]);
        // The lead byte tells how many continuation bytes follow: none below 0x80, three from
        // 0xF0, two from 0xE0, otherwise one. Its payload mask is 0x3F shifted right by that
        // count, so a two-byte lead keeps five bits.
        const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        cp = extra == 0 ? lead : (lead & (0x3F >> extra));
        for (int i = 1; i <= extra; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        (void)pos;
        digits.push_back(cp);
    }
    ASSERT_GE(digits.size(), 650u);
    // Decimal digits come in runs of ten, so the count found must be a whole multiple of ten.
    ASSERT_EQ(digits.size() % 10, 0u);
    StepResults r = numbered(10);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        core::RecordingLogger log;
        const Value out = interpolate_vhat(Value(cat("vHat[", utf8(digits[i]), "]")), r, log);
        // Digits are found in code point order, and each run of ten starts at zero, so the i-th
        // digit found must have the value i mod 10; on failure, the message prints the code point
        // in hex.
        EXPECT_EQ(out.as_str(), cat("r", std::to_string(i % 10))) << std::hex << static_cast<std::uint32_t>(digits[i]);
        EXPECT_TRUE(log.texts().empty());
    }
}

// Values other than texts, lists and mappings come back as the same object with the same kind, so
// a tuple holding a reference is not walked, as the final repr confirms.
TEST(InterpolateVhat, OtherValuesComeBackAsTheSameValue) {
    StepResults r;
    r.add("a", "A");
    const Value tuple = Value::tuple({Value("vHat[a]")});
    const Value object = Value(std::make_shared<StepResults>());
    const Value cases[] = {Value(), Value(true), Value(false), Value(0), Value(-7), Value(1.5), tuple, object};
    for (const Value& v : cases) {
        core::RecordingLogger log;
        const Value out = interpolate_vhat(v, r, log);
        EXPECT_TRUE(out.same(v)) << core::repr(v);
        EXPECT_EQ(out.kind(), v.kind());
        EXPECT_TRUE(log.texts().empty());
    }
    EXPECT_EQ(core::repr(tuple), "('vHat[a]',)");
}

// The list is rebuilt element by element. Texts are interpolated, and the inner mapping and inner
// list become new containers, while the tuple and the StepResults object go into the new list as
// the same objects.
TEST(InterpolateVhat, ListsAreNewListsOfInterpolatedElements) {
    StepResults r;
    r.add("a", "A");
    r.add("b", 2);
    const Value inner_tuple = Value::tuple({Value("vHat[a]")});
    const Value inner_object = Value(std::make_shared<StepResults>());
    const Value inner_dict = Value::dict({{"x", "vHat[b]"}, {"if", "vHat[a]"}});
    const Value step = Value::list({Value("vHat[a]"), Value("plain"), Value(3), inner_tuple, inner_object, inner_dict,
                                    Value::list({Value("vHat[b]")})});
    const Value before = core::deep_copy(step);
    core::RecordingLogger log;
    const Value out = interpolate_vhat(step, r, log);
    ASSERT_TRUE(out.is_list());
    EXPECT_FALSE(out.same(step));
    EXPECT_EQ(core::repr(out),
              "['A', 'plain', 3, ('vHat[a]',), StepResults(steps=0, keys=[]), {'x': '2', 'if': 'vHat[a]'}, ['2']]");
    const auto& items = out.as_list();
    EXPECT_TRUE(items[3].same(inner_tuple));
    EXPECT_TRUE(items[4].same(inner_object));
    EXPECT_FALSE(items[5].same(inner_dict));  // walked: a new mapping
    EXPECT_FALSE(items[6].same(step.as_list()[6]));
    // The input is unchanged.
    EXPECT_TRUE(core::equals(step, before));
    EXPECT_TRUE(step.as_list()[5].same(inner_dict));
    EXPECT_TRUE(log.texts().empty());
}

// Mapping keys are never interpolated, and non-text keys such as 1 and False keep their place.
// Values with nothing to replace, like the tuple, stay the same objects.
TEST(InterpolateVhat, MappingsKeepKeysAndOrderAndUntouchedValues) {
    StepResults r;
    r.add("a", "A");
    const Value tuple = Value::tuple({Value(1)});
    const Value step =
        Value::dict({{"vHat[a]", "vHat[a]"}, {1, "one vHat[a]"}, {"t", tuple}, {"n", Value()}, {false, 2.5}});
    const Value before = core::deep_copy(step);
    core::RecordingLogger log;
    const Value out = interpolate_vhat(step, r, log);
    EXPECT_EQ(core::repr(out), "{'vHat[a]': 'A', 1: 'one A', 't': (1,), 'n': None, False: 2.5}");
    EXPECT_TRUE(out.get("t").same(tuple));
    EXPECT_TRUE(core::equals(step, before));
    // An empty mapping and an empty list come back as new containers.
    const Value empty_dict = Value::dict();
    const Value empty_list = Value::list();
    EXPECT_FALSE(interpolate_vhat(empty_dict, r, log).same(empty_dict));
    EXPECT_TRUE(interpolate_vhat(empty_dict, r, log).is_dict());
    EXPECT_FALSE(interpolate_vhat(empty_list, r, log).same(empty_list));
    EXPECT_TRUE(log.texts().empty());
}

TEST(InterpolateVhat, StructuresThatHoldThemselvesAreRefused) {
    StepResults r;
    r.add("a", "A");
    core::RecordingLogger log;
    const Value self_list = Value::list({Value("vHat[a]")});
    // Appending the list to itself makes a cycle; the walk meets it over and over until the depth
    // limit ends it with RuntimeError.
    self_list.as_list().push_back(self_list);
    const Value self_dict = Value::dict({{"x", "vHat[a]"}});
    self_dict.set("me", Value::list({self_dict}));
    for (const Value& v : {self_list, self_dict}) {
        try {
            interpolate_vhat(v, r, log);
            ADD_FAILURE() << "no error";
        } catch (const core::RuntimeError& e) {
            EXPECT_EQ(e.message(), "maximum recursion depth exceeded while interpolating");
        }
    }
    // Break the cycles so that the containers are freed.
    self_list.as_list().pop_back();
    self_dict.as_dict().erase(Value("me"));

    // Deep, but within the limit: walked like any other structure.
    Value deep = Value("vHat[a]");
    // A thousand nested lists around the text is the deepest shape that still walks; the loop
    // below follows the result back down to check that the text was replaced.
    for (int i = 0; i < 1000; ++i) deep = Value::list({deep});
    Value out = interpolate_vhat(deep, r, log);
    for (int i = 0; i < 1000; ++i) out = out.as_list()[0];
    EXPECT_EQ(out.as_str(), "A");
    EXPECT_TRUE(log.texts().empty());

    // One level more: refused whatever the value there is, except an "if" value, which is not walked.
    for (const Value& innermost : {Value("vHat[a]"), Value(7), Value()}) {
        Value deeper = innermost;
        for (int i = 0; i < 1001; ++i) deeper = Value::list({deeper});
        EXPECT_THROW(interpolate_vhat(deeper, r, log), core::RuntimeError) << core::repr(innermost);
    }
    // 999 lists plus this mapping put n at the same depth as the text in the thousand-list case,
    // so it passes.
    Value guarded = Value::dict({{"if", "vHat[a]"}, {"n", 7}});
    for (int i = 0; i < 999; ++i) guarded = Value::list({guarded});
    EXPECT_NO_THROW(interpolate_vhat(guarded, r, log));
    // Here the mapping takes the place of the list that made the 1001-list cases fail. It still
    // passes, because its only entry is "if" and nothing under it is walked.
    guarded = Value::dict({{"if", "vHat[a]"}});
    for (int i = 0; i < 1000; ++i) guarded = Value::list({guarded});
    EXPECT_NO_THROW(interpolate_vhat(guarded, r, log));
}

// Warnings follow the walk: mapping entries in order, then list elements, then references from
// left to right inside one text. The "if" entry adds none, because its value is never looked up.
TEST(InterpolateVhat, WarningsComeInTheOrderOfTheWalk) {
    StepResults r;
    const Value step = Value::dict(
        {{"one", "vHat[first]"}, {"two", Value::list({Value("vHat['second'] vHat[third]")})}, {"if", "vHat[skipped]"}});
    core::RecordingLogger log;
    interpolate_vhat(step, r, log);
    EXPECT_EQ(log.texts(LogLevel::Warning), (Texts{"vHat key not found during interpolation: first",
                                                   "vHat key not found during interpolation: second",
                                                   "vHat key not found during interpolation: third"}));
}

}  // namespace
