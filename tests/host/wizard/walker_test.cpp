#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/step_results.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

constexpr const char* PAGE = R"Y(
Root:
  Intro: {vText: root intro}
  ~Menu*: [$Second, $^Bounce, $Guarded, $Missing, Linked]
  ^Linked: {vLink: Third}
Second:
  Hello: {vText: second page}
  Back: vBack
^Bounce:
  Tip: {vText: bounce page}
Guarded:
  vRBAC: {require_role: admin}
  Secret: {vText: secret page}
Third:
  Show: {vText: third page}
)Y";

class WalkerTest : public ::testing::Test {
protected:
    void start(const std::string& answers) {
        app_.write("UI/page.yaml", PAGE);
        h_ = std::make_unique<ScriptedHalcor>(app_.root(), answers);
        walker_ = std::make_unique<BlockWalker>(**h_);
    }
    std::string output() const { return h_->output.str(); }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto p = output().find(text); p != std::string::npos; p = output().find(text, p + 1)) ++n;
        return n;
    }

    TempApp app_;
    std::unique_ptr<ScriptedHalcor> h_;
    std::unique_ptr<BlockWalker> walker_;
};

TEST_F(WalkerTest, JumpsBetweenBlocksAndComesBackToTheMenu) {
    start("1\n2\n3\n4\n0\n");
    EXPECT_EQ(core::str(walker_->run_file("@.UI.page", "Root")), "vBack");
    EXPECT_EQ(count("root intro"), 1u);  // coming back starts at the menu
    EXPECT_EQ(count("second page"), 1u);
    EXPECT_EQ(count("bounce page"), 1u);
    EXPECT_EQ(count("secret page"), 0u);
    EXPECT_EQ(count("[ACCESS DENIED] Block/Workflow"), 1u);
    EXPECT_EQ(count("Error: No page named Missing."), 1u);
    EXPECT_EQ(count("\nMenu\n"), 5u);
    EXPECT_EQ(core::str((*h_)->session().get("vVaFile")), "@.UI.page");
}

TEST_F(WalkerTest, BackToABlockWithoutAMenuDoesNotRepeatItsJump) {
    // Start has no menu to come back to: returning to it would run its jump again, forever.
    app_.write("UI/loop.yaml", R"Y(
Start:
  Intro: {vText: start intro}
  Go: $Next
Next:
  Hello: {vText: next page}
  Back: vBack
Missing:
  Go: $Nowhere
)Y");
    h_ = std::make_unique<ScriptedHalcor>(app_.root(), "");
    walker_ = std::make_unique<BlockWalker>(**h_);
    EXPECT_EQ(core::str(walker_->run_file("@.UI.loop", "Start")), "vBack");
    EXPECT_EQ(count("start intro"), 1u);
    EXPECT_EQ(count("next page"), 1u);

    EXPECT_EQ(core::str(walker_->run_file("@.UI.loop", "Missing")), "vBack");
    EXPECT_EQ(count("Error: No page named Nowhere."), 1u);
}

TEST_F(WalkerTest, FollowsALinkToAnotherBlock) {
    start("5\n");
    const core::Value answer = walker_->run_file("@.UI.page", "Root");
    EXPECT_TRUE(answer.object_as<vwizard::step_results::StepResults>()) << core::repr(answer);
    EXPECT_EQ(count("third page"), 1u);
}

TEST_F(WalkerTest, TheEndOfInputStopsTheRun) {
    start("1\n");
    EXPECT_THROW(walker_->run_file("@.UI.page", "Root"), InputClosed);
    EXPECT_TRUE((*h_)->_shutdown_requested);
    EXPECT_EQ(count("second page"), 1u);
}

TEST_F(WalkerTest, RefusesAMissingBlockOrFile) {
    start("");
    EXPECT_THROW(walker_->run_file("@.UI.page", "Nowhere"), core::KeyError);
    EXPECT_THROW(walker_->run_file("@.UI.none", "Root"), core::ValueError);
    EXPECT_THROW(walker_->run_file("@.UI..page", "Root"), core::ValueError);
    // A block that is no mapping of steps is named as such.
    app_.write("UI/odd.yaml", "Root: 5\n");
    try {
        walker_->run_file("@.UI.odd", "Root");
        FAIL() << "a block that is a number must be refused";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(e.message(), "The block 'Root' in @.UI.odd is not a mapping of steps");
    }
}

TEST_F(WalkerTest, LinksResolveOnlyInsideTheAppFolder) {
    start("");
    {
        auto guard = (*h_)->lock();
        (*h_)->session().set("vVaFile", "@.UI.page");
    }
    EXPECT_TRUE(walker_->follow_link(core::Value("$Third")).object_as<vwizard::step_results::StepResults>());
    EXPECT_THROW(walker_->follow_link(core::Value("@.UI..page.Third")), core::ValueError);
    EXPECT_THROW(walker_->follow_link(core::Value("@.UI./etc/passwd.Root")), core::ValueError);
    EXPECT_THROW(walker_->follow_link(core::Value("Nowhere")), core::KeyError);
    EXPECT_THROW(walker_->follow_link(core::Value(3)), core::TypeError);
}

TEST_F(WalkerTest, RunsTheMenuSampleToItsBackSignal) {
    start("");
    const core::Value answer = walker_->execute_loop(core::from_yaml(R"Y(
users: {label: User Management, description: "Create, edit, delete users", action: user_menu, vRBAC: {require_role: admin}}
reports: {label: View Reports, description: Analytics and reporting, action: reports_menu, vRBAC: {require_auth: true}}
exit: {label: Exit, description: Return to main menu, action: vBack}
)Y"));
    EXPECT_EQ(core::str(answer), "vBack");
    EXPECT_NE(output().find("Exit - Return to main menu"), std::string::npos);
    EXPECT_EQ(output().find("User Management -"), std::string::npos);
}

}  // namespace
}  // namespace halcor
