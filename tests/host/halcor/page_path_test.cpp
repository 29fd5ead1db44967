// What every page load asks on its way: the page file the loader checked lately (without touching
// the disk) and the display words of its steps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "host/halcor/dispatcher.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

TEST(LoaderCached, AnswersTheFileHandleCheckedLatelyAndFollowsAReparse) {
    testing::TempApp app;
    app.write("UI/main.yaml", "Start: {vText: one}\n");
    Loader loader(app.root());

    // Nothing checked yet: the cache does not answer.
    EXPECT_FALSE(loader.cached("@.UI.main").has_value());
    const core::Value first = loader.handle("@.UI.main");
    ASSERT_TRUE(loader.cached("@.UI.main").has_value());
    EXPECT_TRUE(loader.cached("@.UI.main")->same(first));

    // A changed file (another size) is read again by handle(); the cache then answers the new one.
    app.write("UI/main.yaml", "Start: {vText: two and more}\n");
    const core::Value second = loader.handle("@.UI.main");
    EXPECT_FALSE(second.same(first));
    ASSERT_TRUE(loader.cached("@.UI.main").has_value());
    EXPECT_TRUE(loader.cached("@.UI.main")->same(second));
    EXPECT_EQ(core::repr(loader.cached("@.UI.main")->get("Start")), "{'vText': 'two and more'}");
    EXPECT_EQ(loader.parse_count(), 2u);

    // No freshness: every answer comes from handle().
    loader.set_freshness(std::chrono::milliseconds(0));
    EXPECT_FALSE(loader.cached("@.UI.main").has_value());
}

TEST(LoaderCached, AFileReparsedThroughOnePathIsAnsweredThroughEveryPathToIt) {
    testing::TempApp app;
    app.write("UI/ui.main.yaml", "A: {vText: old}\n");
    std::filesystem::create_symlink("ui.main.yaml", app.root() / "UI" / "alias.yaml");
    Loader loader(app.root());
    // Two framework paths name the one file (through a link inside the folder).
    const core::Value old_page = loader.handle("@.UI.ui.main");
    EXPECT_TRUE(loader.handle("@.UI.alias").same(old_page));
    EXPECT_TRUE(loader.cached("@.UI.alias")->same(old_page));

    app.write("UI/ui.main.yaml", "A: {vText: newer text}\n");
    // The file is read again through one path; the other path, checked before, answers the
    // newer parse as well.
    const core::Value new_page = loader.handle("@.UI.ui.main");
    EXPECT_FALSE(new_page.same(old_page));
    EXPECT_TRUE(loader.cached("@.UI.ui.main")->same(new_page));
    EXPECT_TRUE(loader.cached("@.UI.alias")->same(new_page));
    EXPECT_EQ(loader.parse_count(), 2u);
}

TEST(ShorthandEventName, NamesEachDisplayWordAndNothingElse) {
    struct Case {
        const char* word;
        const char* event;
    };
    const Case cases[] = {
        {"vText", "text"},
        {"vH1", "header"},
        {"vH6", "header"},
        {"vUL", "list"},
        {"vOL", "list"},
        {"vTable", "vTable"},
        {"vMD", "rich_text"},
        {"vImage", "image"},
        {"vURL", "vURL"},
        {"vH0", ""},
        {"vH7", ""},
        {"vHX", ""},
        {"vTexts", ""},
        {"vtext", ""},
        {"Text", ""},
        {"vTex", ""},
        {"vTabl", ""},
        {"vImages", ""},
        {"vUR", ""},
        {"vUl", ""},
        {"xText", ""},
        {"v", ""},
        {"", ""},
        {"vDisplay", ""},
        {"vInput", ""},
        {"vMDs", ""},
        {"vURLs", ""},
        {"vOLx", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shorthand_event_name(c.word), c.event) << c.word;
}

}  // namespace
}  // namespace halcor
