// Fuzz target: result templating (the bare vHat[...] references) and the page templates
// ("{{ }}" references, function invocation texts).
//
// The input is a page text, optionally followed by a NUL byte and a value that a step answered.
// Both the text and the value go through the templating; then the value is inserted into an
// invocation (&f(...), inside quotes and outside) and must come back as exactly one argument
// holding its own text: what a reference inserts is data, never part of the call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/utf8.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/result_templating.hpp"
#include "workflow/step_results.hpp"

namespace {

using vwizard::step_results::StepResults;

core::Value context_with(const std::shared_ptr<StepResults>& results) {
    return core::Value::dict(
        {{"vHat", core::Value(results)},
         {"_resolved_data",
          core::Value::dict({{"users", core::Value::list({core::Value::dict({{"name", "Ann"}, {"id", 1}})})}})}});
}

void fail(std::string_view what, std::string_view expected, std::string_view got) {
    std::cerr << what << "\nexpected: " << expected << "\ngot:      " << got << "\n";
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static core::NullLogger logger;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string page(input.substr(0, nul));
    const std::string answer(nul == std::string_view::npos ? std::string_view("answer") : input.substr(nul + 1));

    auto results = std::make_shared<StepResults>();
    results->add("Ask", core::Value::dict({{"name", answer}, {"n", 3}}));
    results->add("v", answer);
    results->add("list", core::Value::list({answer, 2.5, core::Value()}));
    const core::Value context = context_with(results);

    for (const std::string& text : {page, answer}) {
        try {
            vwizard::result_templating::interpolate_vhat(core::Value(text), *results, logger);
        } catch (const core::ValueError&) {
            // Invalid UTF-8: the loaders never hand such texts over.
        }
        try {
            halcor::render_templates(core::Value(text), context, logger);
            halcor::render_templates(
                core::Value::dict({{"text", text}, {"if", text}, {"list", core::Value::list({text})}}), context,
                logger);
        } catch (const core::ValueError&) {
        }
        halcor::parse_path(text);
        halcor::parse_reference(text);
    }

    // What a reference inserts stays one argument, whatever the answer holds.
    if (!core::is_valid_utf8(answer) || answer.size() > 1000) return 0;
    for (const std::string_view shape : {"&f({{ vHat.v }})", "&f('{{ vHat.v }}')", "&f(\"x{{ vHat.v }}\")",
                                         "&f(vHat[v])", "&f(1, '\\{{ vHat.v }}', 2)"}) {
        const core::Value rendered = halcor::render_templates(core::Value(std::string(shape)), context, logger);
        halcor::Invocation call;
        try {
            call = halcor::parse_invocation(rendered.as_str());
        } catch (const core::SyntaxError& error) {
            fail("a rendered invocation does not parse: " + std::string(shape), answer, error.what());
        }
        std::string expected = answer;
        if (shape == std::string_view("&f(\"x{{ vHat.v }}\")")) expected = "x" + answer;
        if (shape == std::string_view("&f(1, '\\{{ vHat.v }}', 2)")) expected = "\\" + answer;
        const std::size_t position = shape.starts_with("&f(1") ? 1 : 0;
        if (call.args.size() <= position || !call.args[position].is_str() || call.args[position].as_str() != expected)
            fail("an inserted value is not one argument of its own: " + std::string(shape), expected,
                 rendered.as_str());
    }
    return 0;
}
