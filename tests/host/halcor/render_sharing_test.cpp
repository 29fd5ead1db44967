// render_templates hands on what holds no template as it is: a page's plain text is not copied on
// every load, and what it does render is a new value that leaves the page's own untouched.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_results.hpp"

namespace halcor {
namespace {

using core::Value;

class RenderSharingTest : public ::testing::Test {
  protected:
    RenderSharingTest() {
        results->add("Ask", Value("Ann"));
        context = Value::dict({{"vHat", Value(results)}, {"_resolved_data", core::from_json(R"({"n":1})")}});
    }
    Value render(const Value& value) { return render_templates(value, context, logger); }

    std::shared_ptr<vwizard::step_results::StepResults> results =
        std::make_shared<vwizard::step_results::StepResults>();
    Value context;
    core::NullLogger logger;
};

TEST_F(RenderSharingTest, ValuesWithoutTemplatesAreHandedOnAsTheyAre) {
    const Value cases[] = {
        core::from_json(R"({"vText":"Plain","vUL":["a","b"],"n":3})"),
        core::from_json(R"(["a",{"b":"c"},[1,2]])"),
        core::from_json(R"({"if":"{{ vHat.Ask }}","vWizard":{"S":"{{ vHat.Ask }}"}})"),  // read as written
        core::from_json(R"({})"),
    };
    for (const Value& value : cases) {
        const Value rendered = render(value);
        EXPECT_TRUE(rendered.same(value)) << core::to_json(value);
    }
}

TEST_F(RenderSharingTest, ARenderedValueIsNewAndKeepsItsPlainPartsAndOrder) {
    const Value page = core::from_json(
        R"({"Intro":{"vText":"Hi"},"Greet":{"vText":"Hi {{ vHat.Ask }}","if":"x"},"Items":["a","vHat[Ask]",["b"]],"Last":1})");
    const std::string written = core::to_json(page);
    const Value rendered = render(page);
    EXPECT_EQ(core::to_json(rendered),
              R"({"Intro":{"vText":"Hi"},"Greet":{"vText":"Hi Ann","if":"x"},"Items":["a","Ann",["b"]],"Last":1})");
    EXPECT_FALSE(rendered.same(page));
    EXPECT_EQ(core::to_json(page), written);  // the page's own value is left as it was
    // Parts without templates are the page's own, shared; the parts on the way to a template are new.
    EXPECT_TRUE(rendered.get("Intro").same(page.get("Intro")));
    EXPECT_FALSE(rendered.get("Greet").same(page.get("Greet")));
    EXPECT_FALSE(rendered.get("Items").same(page.get("Items")));
    EXPECT_TRUE(rendered.get("Items").as_list()[2].same(page.get("Items").as_list()[2]));
}

TEST_F(RenderSharingTest, BareResultReferencesCountAsTemplatesOnlyWithResults) {
    const Value page = core::from_json(R"({"vText":"vHat[Ask]"})");
    EXPECT_EQ(core::to_json(render(page)), R"({"vText":"Ann"})");
    // Without results in the context the text is no template: nothing is rendered or copied.
    EXPECT_TRUE(render_templates(page, Value::dict(), logger).same(page));
}

}  // namespace
}  // namespace halcor
