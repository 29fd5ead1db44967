// The one page-name rule and page_path, and a path that stays inside the folder it names.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

TEST(PageNames, OneRuleForPageFolderAndBlockNames) {
    struct Case {
        std::string text;
        bool page;
        bool block;
    };
    const std::vector<Case> cases = {
        {"main", true, true},
        {"sign-up", true, true},
        {"ui.main", true, true},
        {"Data_Room", true, true},
        {"^Tip", false, true},
        {"^^Tip", false, true},
        {"^", false, false},
        {"", false, false},
        {"ui..main", false, false},
        {".main", false, false},
        {"main.", false, false},
        {"../app", false, false},
        {"ui/main", false, false},
        {"ui main", false, false},
        {"$Root", false, false},
        {"caf\u00e9", false, false},
        {std::string(201, 'a'), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_page_name(c.text), c.page) << c.text;
        EXPECT_EQ(is_block_name(c.text), c.block) << c.text;
    }
}

TEST(PageNames, APagePathLiesInTheUiFolder) {
    EXPECT_EQ(page_path("@.UI", "main"), "@.UI.main");
    EXPECT_EQ(page_path("UI", "sign-up"), "@.UI.sign-up");
    EXPECT_EQ(page_path("@..UI.admin", "ui.main"), "@.UI.admin.ui.main");
    EXPECT_EQ(folder_part("@..Docs"), "Docs");
    for (const char* folder : {"@.schemas", "", "@.", "UIX", "@.UI/..", "@.UI..x"})
        EXPECT_THROW(page_path(folder, "main"), core::ValueError) << folder;
    EXPECT_THROW(page_path("@.UI", "../app"), core::ValueError);
}

TEST(PageNames, APathStaysInsideTheFolderItNames) {
    testing::TempApp app;
    app.write("UI/ok.yaml", "Page: {a: 1}\n");
    app.write("UI.appcfg.yaml", "Page: {outside: 1}\n");
    app.write("schemas/users.yaml", "users: {id: {type: int}}\n");
    std::filesystem::create_symlink("../app.yaml", app.root() / "UI" / "appcfg.yaml");
    std::filesystem::create_symlink("../schemas/users.yaml", app.root() / "UI" / "users.yaml");
    app.write("app.yaml", "name: secret\n");
    Loader loader(app.root());
    EXPECT_TRUE(loader.handle("@.UI.ok").contains("Page"));
    EXPECT_TRUE(loader.handle("@.schemas.users").contains("users"));
    // A link out of UI/ is refused, even to another file of the app; a file beside the folder
    // with the folder's name in its own is not looked for.
    EXPECT_THROW(loader.handle("@.UI.appcfg"), core::ValueError);
    EXPECT_THROW(loader.handle("@.UI.users"), core::ValueError);
    EXPECT_EQ(loader.handle("@.UI.nothing"), core::Value());
}

}  // namespace
}  // namespace halcor
