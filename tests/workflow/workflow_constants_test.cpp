/*
 * Checks the constants in workflow_constants.hpp by comparing their values, types and order.
 * NAVIGATION_SIGNALS must hold exactly five strings in a fixed order, ending with the empty
 * string. is_navigation_signal must match exactly and be case-sensitive. vBounce is exported but
 * is not a navigation signal. Some constants with different names share a value, and EXPORT_LIST
 * names eight entries in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "workflow/workflow_constants.hpp"

namespace wc = vwizard::workflow_constants;
namespace wci = vwizard::workflow_constants::internal;

namespace {

// The count of zero shows "vBounce" is absent from NAVIGATION_SIGNALS itself, not merely rejected
// by is_navigation_signal.
TEST(WorkflowConstants, VBounceIsExportedButNotANavigationSignal) {
    EXPECT_EQ(wc::SIGNAL_VBOUNCE, "vBounce");
    EXPECT_FALSE(wc::is_navigation_signal("vBounce"));
    EXPECT_EQ(std::count(wc::NAVIGATION_SIGNALS.begin(), wc::NAVIGATION_SIGNALS.end(), "vBounce"), 0);
}

TEST(WorkflowConstants, MembershipOfNavigationSignals) {
    struct Case {
        std::string_view text;
        bool member;
    };
    // The empty string counts as a signal, but "VBACK", "Exit" and a lone space do not, so the
    // lookup neither trims nor folds case.
    const Case cases[] = {
        {"vBack", true},    {"exit", true},   {"stop", true},  {"error", true}, {"", true},
        {"vBounce", false}, {"VBACK", false}, {"Exit", false}, {" ", false},    {"on_back", false},
    };
    // The streamed text names the failing case, since EXPECT_EQ alone would print only the two
    // booleans.
    for (const auto& c : cases) EXPECT_EQ(wc::is_navigation_signal(c.text), c.member) << "'" << c.text << "'";
}

TEST(WorkflowConstants, NavigationSignalsKeepTheirOrder) {
    // ASSERT ends the test if the size changed, so the fixed subscripts below never read past the
    // end.
    ASSERT_EQ(wc::NAVIGATION_SIGNALS.size(), 5u);
    EXPECT_EQ(wc::NAVIGATION_SIGNALS[0], "vBack");
    EXPECT_EQ(wc::NAVIGATION_SIGNALS[1], "exit");
    EXPECT_EQ(wc::NAVIGATION_SIGNALS[2], "stop");
    EXPECT_EQ(wc::NAVIGATION_SIGNALS[3], "error");
    EXPECT_EQ(wc::NAVIGATION_SIGNALS[4], "");
    EXPECT_EQ(wc::NAVIGATION_SIGNALS.front(), wci::SIGNAL_VBACK);
    EXPECT_EQ(wc::NAVIGATION_SIGNALS.back(), wci::SIGNAL_EMPTY);
    EXPECT_TRUE(wci::SIGNAL_EMPTY.empty());
}

// Distinct names may hold equal values, and the static_asserts pin the declared types to const int
// and const std::string_view.
TEST(WorkflowConstants, ConstantsThatShareAValue) {
    EXPECT_EQ(wci::SIGNAL_ERROR, "error");
    EXPECT_EQ(wci::EVENT_ERROR, "error");
    EXPECT_EQ(wci::COLOR_ERROR, "ERROR");
    EXPECT_EQ(wci::RBAC_ERROR_COLOR, "ERROR");
    EXPECT_EQ(wci::INDENT_LEVEL_1, 1);
    EXPECT_EQ(wci::RBAC_INDENT_LEVEL, 1);
    EXPECT_EQ(wci::PREFIX_INDEX, 1);
    static_assert(std::is_same_v<decltype(wci::PREFIX_INDEX), const int>);
    static_assert(std::is_same_v<decltype(wci::RBAC_ERROR_COLOR), const std::string_view>);
}

TEST(WorkflowConstants, ContextKeyAndFallbackValues) {
    EXPECT_EQ(wci::CONTEXT_KEY_WIZARD_MODE, "wizard_mode");  // no leading underscore
    EXPECT_EQ(wci::VHAT_FALLBACK, "None");
    EXPECT_EQ(wci::VHAT_FALLBACK.size(), 4u);
    // The C++ escapes collapse at compile time, so the stored pattern is 25 characters with single
    // backslashes.
    EXPECT_EQ(wci::VHAT_PATTERN, "vHat\\[(['\\\"]?\\w+['\\\"]?)\\]");
    EXPECT_EQ(wci::VHAT_PATTERN.size(), 25u);
    EXPECT_EQ(wci::STR_QUOTE_CHARS, "'\"");
    EXPECT_EQ(wci::PRIVATE_LIST_KEY, "_list");
    EXPECT_EQ(wci::PRIVATE_DICT_KEY, "_dict");
    EXPECT_EQ(wci::LOG_TXN_ROLLBACK, "[ERROR] Error in vWizard, rolling back transaction for $%s: %s");
    EXPECT_EQ(wci::MSG_VGUEST_ONLY, "You're already logged in!");
}

TEST(WorkflowConstants, ExportListHoldsEightNamesInOrder) {
    const std::string_view expected[] = {
        "SUBSYSTEM_NAME",      "SUBSYSTEM_COLOR",    "NAVIGATION_SIGNALS",        "_SIGNAL_VBOUNCE",
        "RBAC_ACCESS_GRANTED", "RBAC_ACCESS_DENIED", "RBAC_ACCESS_DENIED_VGUEST", "ERR_MISSING_INSTANCE"};
    ASSERT_EQ(wc::EXPORT_LIST.size(), 8u);
    // Names are compared by position, and the fourth entry is "_SIGNAL_VBOUNCE", with a leading
    // underscore that wc::SIGNAL_VBOUNCE lacks.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(wc::EXPORT_LIST[i], expected[i]) << i;
    EXPECT_EQ(wc::SUBSYSTEM_NAME, "vWizard");
    EXPECT_EQ(wc::SUBSYSTEM_COLOR, "VWIZARD");
    EXPECT_EQ(wc::RBAC_ACCESS_GRANTED, "access_granted");
    EXPECT_EQ(wc::RBAC_ACCESS_DENIED, "access_denied");
    EXPECT_EQ(wc::RBAC_ACCESS_DENIED_VGUEST, "access_denied_vguest");
    EXPECT_EQ(wc::ERR_MISSING_INSTANCE, "vWizard requires either halcor or walker instance");
}

}  // namespace
