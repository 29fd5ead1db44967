#include "host/halcor/page_templates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/run_budget.hpp"
#include "core/yaml.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/halcor.hpp"
#include "workflow/step_results.hpp"

namespace halcor {
namespace {

using core::Value;
using vwizard::step_results::StepResults;

// A run context: results of earlier steps under "vHat", block data under "_resolved_data".
class PageTemplatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        results_->add("get_user_id", 7);
        results_->add("Ask", core::from_yaml("{name: Ann, tags: [x, y], codes: {1: one}}"));
        results_->add("create_team", core::from_yaml("{id: 3, name: Design}"));
        context_ = Value::dict(
            {{"vHat", Value(results_)}, {"_resolved_data", core::from_yaml("{users: [{name: Ada}, {name: Bob}]}")}});
    }
    Value render(const Value& value) { return render_templates(value, context_, logger_); }
    std::string text(const std::string& template_text) { return core::str(render(Value(template_text))); }

    std::shared_ptr<StepResults> results_ = std::make_shared<StepResults>();
    Value context_;
    core::RecordingLogger logger_;
};

TEST_F(PageTemplatesTest, OneGrammarReadsResultsAndBlockData) {
    struct Case {
        const char* templ;
        const char* shown;
    };
    const Case cases[] = {
        {"Hi {{ vHat.Ask.name }} ({{ vHat.Ask.tags.1 }}), id {{ vHat.get_user_id }}", "Hi Ann (y), id 7"},
        // The bracket forms read the same results: quoted and bare keys, positions.
        {"{{ vHat['create_team'].name }} / {{ vHat[\"create_team\"].id }} / "
         "{{vHat[create_team].name}}",
         "Design / 3 / Design"},
        {"first {{ vHat[0] }}, last {{ vHat[-1].name }}, {{ vHat[ 1 ]['tags'][0] }}", "first 7, last Design, x"},
        {"{{ vHat.Ask.codes.1 }} {{ vHat.Ask.tags[-1] }}", "one y"},
        {"First: {{ data.users.0.name }}, then {{ data.users[1]['name'] }}", "First: Ada, then Bob"},
        // What reads nothing is None.
        {"{{ vHat.nothing }} {{ vHat.Ask.nope.deeper }} {{ vHat[9] }} {{ data.nope.x }}", "None None None None"},
        // Anything else between braces is no reference and stays as written.
        {"User {{ 7 }}, {{ other }}, {{ vHat }}, {{ vHat.Ask name }}, {{ vHat['Ask }}",
         "User {{ 7 }}, {{ other }}, "
         "{{ vHat }}, {{ vHat.Ask name }}, "
         "{{ vHat['Ask }}"},
        // Outside braces the bare reference of interpolate_vhat applies.
        {"Goodbye, vHat[create_team] and vHat[0].", "Goodbye, {'id': 3, 'name': 'Design'} and 7."},
        {"unclosed {{ vHat.Ask.name and vHat[0]", "unclosed {{ vHat.Ask.name and 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.templ), c.shown) << c.templ;
}

TEST_F(PageTemplatesTest, AWholeReferenceKeepsTheValueItself) {
    EXPECT_TRUE(core::equals(render(Value("{{ vHat.get_user_id }}")), Value(7)));
    EXPECT_TRUE(render(Value(" {{ data.users }} ")).is_str());
    EXPECT_EQ(core::repr(render(Value("{{ data.users }}"))), "[{'name': 'Ada'}, {'name': 'Bob'}]");
    EXPECT_TRUE(render(Value("{{ vHat.missing }}")).is_none());
}

TEST_F(PageTemplatesTest, AResultsTextFormStopsAtTheRunsLimit) {
    // Each level holds the one below twice: a few lists whose text form is 2^40 times 100 bytes.
    Value doubling = Value::list({Value(std::string(100, 'x'))});
    for (int i = 0; i < 40; ++i) doubling = Value::list({doubling, doubling});
    results_->add("Doubling", doubling);
    results_->add("Small", Value("s"));
    for (const char* written : {"x {{ vHat.Doubling }}", "x vHat[Doubling]", "&noop({{ vHat.Doubling }})"}) {
        core::RunBudget budget(4 << 20);
        const core::RunBudgetScope scope(budget);
        // What a first rendering makes once and keeps (its patterns) is not the one measured.
        EXPECT_EQ(core::str(render(Value("x {{ vHat.Small }} vHat[Small] &noop({{ vHat.Small }})"))), "x s s &noop(s)");
        const std::size_t before = budget.used();
        EXPECT_THROW(render(Value(written)), core::RunOutOfMemory) << written;
        // What the rendering had made is gone with it.
        EXPECT_EQ(budget.used(), before) << written;
    }
    // A stopped run stops there too, however large its limit.
    core::RunBudget stopped(core::MAX_RUN_MEMORY_LIMIT);
    const core::RunBudgetScope stopped_scope(stopped);
    stopped.stop();
    EXPECT_THROW(render(Value("x {{ vHat.Doubling }}")), core::RunStopped);
}

TEST_F(PageTemplatesTest, ConditionsAndNestedWorkflowsStayAsWritten) {
    const Value step = core::from_yaml(R"({if: "{{ vHat.Ask.name }}", vText: "{{ vHat.Ask.name }} vHat[0]",
                                            vWizard: {Inner: {vText: "{{ vHat.Ask.name }}"}},
                                            items: ["{{ vHat.get_user_id }}", 5, null]})");
    const Value out = render(step);
    EXPECT_EQ(core::repr(out),
              "{'if': '{{ vHat.Ask.name }}', 'vText': 'Ann 7', 'vWizard': {'Inner': {'vText': "
              "'{{ vHat.Ask.name }}'}}, 'items': [7, 5, None]}");
    EXPECT_TRUE(out.get("if").same(step.get("if")));
    EXPECT_TRUE(out.get("vWizard").same(step.get("vWizard")));
    EXPECT_FALSE(out.same(step));
    // The input is not changed.
    EXPECT_EQ(core::str(step.get("vText")), "{{ vHat.Ask.name }} vHat[0]");
}

TEST_F(PageTemplatesTest, WhatAReferenceInsertsIsNeverRenderedAgain) {
    // A stored name that is itself a template, read back by both forms: it comes out as written,
    // never as the PIN it names.
    results_->add("Pin", "4711");
    results_->add("Check", "{{ vHat.Pin }} vHat[Pin] {{ data.users }}");
    EXPECT_EQ(text("Hello vHat[Check]!"), "Hello {{ vHat.Pin }} vHat[Pin] {{ data.users }}!");
    EXPECT_EQ(text("Hello {{ vHat.Check }}!"), "Hello {{ vHat.Pin }} vHat[Pin] {{ data.users }}!");
    EXPECT_EQ(text("{{ vHat.Check }}"), "{{ vHat.Pin }} vHat[Pin] {{ data.users }}");
    EXPECT_EQ(text("vHat[Check] then {{ vHat.Check }}"),
              "{{ vHat.Pin }} vHat[Pin] {{ data.users }} then {{ vHat.Pin }} vHat[Pin] {{ data.users }}");
}

TEST_F(PageTemplatesTest, BareReferencesWarnAboutMissingKeysAsInterpolationDoes) {
    EXPECT_EQ(text("a vHat[nope] b"), "a None b");
    EXPECT_EQ(logger_.texts(core::LogLevel::Warning),
              std::vector<std::string>{"vHat key not found during interpolation: nope"});
    // Without results in the context, bare references stay as written.
    EXPECT_EQ(core::str(render_templates(Value("x vHat[0]"), Value::dict(), logger_)), "x vHat[0]");
}

// The arguments the invocation parser reads from `call`, as a list, or the parser's refusal.
std::string arguments_of(const Value& call) {
    EXPECT_TRUE(call.is_str()) << core::repr(call);
    try {
        return core::repr(Value::list(parse_invocation(core::str(call)).args));
    } catch (const core::SyntaxError& refused) {
        return std::string("refused: ") + refused.what() + " in " + core::str(call);
    }
}

TEST(InvocationQuoting, ATypedValueIsExactlyOneArgumentWhereverItStands) {
    // Values someone may type, each trying to end its argument or the call.
    const std::string typed_values[] = {
        "x', 'extra",
        "x\", \"extra",
        "x), other(",
        "x') , &boom('",
        "\\",
        "x\\",
        "\\'",
        "\\\"",
        "'",
        "\"",
        "a\nb",
        "tab\there",
        "",
        "{{ vHat.Typed }} vHat[0] {{ vConv.x }}",
        "O'Hara \"the\" \\ one",
    };
    // Invocations as a page writes them (%s: the reference), with the arguments they must give
    // (%s: the typed value).
    struct Call {
        const char* written;
        std::vector<const char*> arguments;
    };
    const Call calls[] = {
        {"&f(%s)", {"%s"}},
        {"&f('%s')", {"%s"}},
        {"&f(\"%s\")", {"%s"}},
        {"  &m.f( %s , 'it\\'s', \"say \\\"%s\\\"\", 'a \"%s\"', 3)", {"%s", "it's", "say \"%s\"", "a \"%s\"", "3"}},
        {"&f('{{ not one }}', %s, '[%s]')", {"{{ not one }}", "%s", "[%s]"}},
    };
    const auto fill = [](std::string text, const std::string& with) {
        for (std::size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + with.size())) {
            text.replace(at, 2, with);
        }
        return text;
    };
    core::RecordingLogger logger;
    for (const std::string& typed : typed_values) {
        auto results = std::make_shared<StepResults>();
        results->add("Typed", typed);
        const Value run = Value::dict({{"vHat", Value(results)}});
        const Value dialog = Value::dict({{"vConv", Value::dict({{"x", typed}})}});
        for (const Call& call : calls) {
            core::List expected;
            for (const char* argument : call.arguments) {
                const std::string text = fill(argument, typed);
                expected.push_back(text == "3" ? Value(3) : Value(text));
            }
            const std::string want = core::repr(Value::list(expected));
            // Both forms of the page's own references, and the placeholders of a submitted dialog.
            for (const char* reference : {"{{ vHat.Typed }}", "vHat[Typed]", "vHat['Typed']", "vHat[0]"}) {
                const std::string written = fill(call.written, reference);
                EXPECT_EQ(arguments_of(render_templates(Value(written), run, logger)), want)
                    << written << " <- " << core::repr(Value(typed));
            }
            const std::string written = fill(call.written, "{{ vConv.x }}");
            EXPECT_EQ(arguments_of(inject_placeholders(Value(written), dialog, logger)), want)
                << written << " <- " << core::repr(Value(typed));
        }
    }
}

TEST_F(PageTemplatesTest, OnlyInvocationsQuoteWhatTheyInsert) {
    results_->add("Typed", "x', 'extra");
    // Any value's text form is one text argument.
    EXPECT_EQ(
        arguments_of(render(Value("&f({{ vHat.get_user_id }}, vHat[0], {{ vHat.nothing }}, {{ vHat.Ask.tags }})"))),
        "['7', '7', 'None', \"['x', 'y']\"]");
    EXPECT_EQ(text("&f({{ vHat.Typed }}, \"vHat[Typed]\")"), "&f('x\\', \\'extra', \"x', 'extra\")");
    // A backslash the page leaves before a reference escapes a backslash, never the value's quote.
    EXPECT_EQ(arguments_of(render(Value("&f('\\{{ vHat.Typed }}')"))), "[\"\\\\x', 'extra\"]");
    // Any other text takes the plain text form; a whole reference keeps the value itself.
    EXPECT_EQ(text("Say &f({{ vHat.Typed }}, vHat[Typed])"), "Say &f(x', 'extra, x', 'extra)");
    EXPECT_TRUE(core::equals(render(Value("{{ vHat.get_user_id }}")), Value(7)));
}

TEST_F(PageTemplatesTest, ParsesReferencesOnly) {
    const auto reference = parse_reference("  vHat['a b'][2].c  ");
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->root, Reference::Root::Results);
    ASSERT_EQ(reference->path.size(), 3u);
    EXPECT_EQ(core::repr(Value::list(reference->path)), "['a b', 2, 'c']");
    for (const char* not_one : {"", "vHat", "data", "vHats.a", "vHat.", "vHat.a.", "vHat[]", "vHat['']", "vHat[a",
                                "vHat.a b", "x.vHat.a", "vHat.a + 1"}) {
        EXPECT_FALSE(parse_reference(not_one)) << not_one;
    }
}

TEST(PagePaths, OtherRootsUseTheSameGrammar) {
    // The dialog placeholders of a submitted form read their own roots through the same grammar.
    const auto path = parse_path(" vConv['first name'].tags[1] ");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->root, "vConv");
    EXPECT_EQ(core::repr(Value::list(path->segments)), "['first name', 'tags', 1]");
    const Value conv = core::from_yaml("{first name: {tags: [a, b]}, none: null}");
    EXPECT_EQ(core::repr(read_path(conv, path->segments).value_or(Value("missing"))), "'b'");
    EXPECT_TRUE(read_path(conv, {Value("none")}).has_value());  // a none that is there
    EXPECT_FALSE(read_path(conv, {Value("nope")}).has_value());
    EXPECT_FALSE(read_path(conv, {Value("none"), Value("deeper")}).has_value());
    const auto root_only = parse_path("model");
    ASSERT_TRUE(root_only);
    EXPECT_TRUE(root_only->segments.empty());
    EXPECT_FALSE(parse_path("a b"));
    EXPECT_FALSE(parse_path(".a"));
}

TEST_F(PageTemplatesTest, RefusesStructuresNestedTooDeeply) {
    Value deep = Value("{{ vHat[0] }}");
    for (int i = 0; i < 1100; ++i) deep = Value::list({deep});
    EXPECT_THROW(render(deep), core::RuntimeError);
}

}  // namespace
}  // namespace halcor
