// The markers of step keys, block names and step results, as every module reads them.

#include <gtest/gtest.h>

#include <string>

#include "workflow/step_markers.hpp"

namespace vwizard::step_markers {
namespace {

TEST(StepMarkers, KeyMarkers) {
    struct Case {
        std::string key;
        bool menu, anchor_menu, gate, bounce;
    };
    const Case cases[] = {
        {"plain", false, false, false, false},  {"Main*", true, false, false, false},
        {"~Main*", true, true, false, false},   {"a*b~", true, true, false, false},  // anywhere in the key
        {"~plain", false, false, false, false}, {"Form!", false, false, true, false},
        {"Choose*!", true, false, true, false}, {"^Delete_User", false, false, false, true},
        {"x^", false, false, false, false},  // only at the start
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(is_menu(c.key), c.menu);
        EXPECT_EQ(is_anchor_menu(c.key), c.anchor_menu);
        EXPECT_EQ(is_gate(c.key), c.gate);
        EXPECT_EQ(is_bounce_step(c.key), c.bounce);
    }
}

// A block jump is any text beginning with "$", a lone "$" included; the loops, the walker and the
// dispatcher all read it this one way.
TEST(StepMarkers, BlockJumpsAreTextsBeginningWithDollar) {
    struct Case {
        core::Value result;
        bool jump;
        std::string target;
    };
    const Case cases[] = {
        {core::Value("$Admin"), true, "Admin"}, {core::Value("$"), true, ""}, {core::Value("$$x"), true, "$x"},
        {core::Value("Admin$"), false, ""},     {core::Value(""), false, ""}, {core::Value(), false, ""},
        {core::Value::list({"$x"}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::repr(c.result));
        EXPECT_EQ(is_block_jump(c.result), c.jump);
        EXPECT_EQ(is_arrival_marker(c.result), c.jump);
        if (c.jump) {
            EXPECT_EQ(block_jump_target(c.result), c.target);
        }
    }
    EXPECT_EQ(block_jump_to("Admin"), "$Admin");
}

TEST(StepMarkers, Names) {
    EXPECT_EQ(core_name("~L1_Menu*"), "L1_Menu");
    EXPECT_EQ(core_name("^Delete_User"), "Delete_User");
    EXPECT_EQ(core_name("^~^x!*!"), "x");
    EXPECT_EQ(core_name("~*"), "");
    EXPECT_EQ(core_name("$Tip"), "$Tip");  // "$" is no modifier of a step key

    EXPECT_EQ(strip_modifiers("^~$a$^b"), "a$^b");  // the leading run only
    EXPECT_EQ(strip_modifiers("$^~"), "");

    EXPECT_EQ(readable_name("$^Quick_Tip"), "Quick Tip");
    EXPECT_EQ(readable_name("~Main_Menu*"), "Main Menu");
    EXPECT_EQ(readable_name("Save!"), "Save");
    EXPECT_EQ(readable_name("~*"), "");
}

}  // namespace
}  // namespace vwizard::step_markers
