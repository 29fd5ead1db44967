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

// Root's menu offers a jump to Second, the bounce block, a block needing the admin role, a block
// that does not exist, and the link step Linked. Second ends with vBack.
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
    // Writes PAGE before building the framework. Tests that need other pages write them and build
    // the framework and walker themselves.
    void start(const std::string& answers) {
        app_.write("UI/page.yaml", PAGE);
        h_ = std::make_unique<ScriptedHalcor>(app_.root(), answers);
        walker_ = std::make_unique<BlockWalker>(**h_);
    }
    std::string output() const { return h_->output.str(); }
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        // Resumes one past each hit, so overlapping occurrences are counted too.
        for (auto p = output().find(text); p != std::string::npos; p = output().find(text, p + 1)) ++n;
        return n;
    }

    TempApp app_;
    std::unique_ptr<ScriptedHalcor> h_;
    std::unique_ptr<BlockWalker> walker_;
};

TEST_F(WalkerTest, JumpsBetweenBlocksAndComesBackToTheMenu) {
    // 1 to 4 pick the first four menu entries in turn, and 0 leaves the menu.
    start("1\n2\n3\n4\n0\n");
    EXPECT_EQ(core::str(walker_->run_file("@.UI.page", "Root")), "vBack");
    // Returning to Root resumes at its menu, so the intro is shown only once.
    EXPECT_EQ(count("root intro"), 1u);  // coming back starts at the menu
    EXPECT_EQ(count("second page"), 1u);
    EXPECT_EQ(count("bounce page"), 1u);
    EXPECT_EQ(count("secret page"), 0u);
    EXPECT_EQ(count("[ACCESS DENIED] Guarded"), 1u);
    EXPECT_EQ(count("Error: No page named Missing."), 1u);
    // The menu is shown once at the start and once after each of the four choices.
    EXPECT_EQ(count("\nMenu\n"), 5u);
    // The session records the page file last run.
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
    // No input is needed: Start jumps to Next, whose vBack ends the whole run.
    EXPECT_EQ(core::str(walker_->run_file("@.UI.loop", "Start")), "vBack");
    EXPECT_EQ(count("start intro"), 1u);
    EXPECT_EQ(count("next page"), 1u);

    // A jump to an unknown block is reported and, with no menu to return to, the run ends with
    // vBack.
    EXPECT_EQ(core::str(walker_->run_file("@.UI.loop", "Missing")), "vBack");
    EXPECT_EQ(count("Error: No page named Nowhere."), 1u);
}

// A lone "$" is a block jump like any other text beginning with "$" (to a block that no page
// has): it is reported and the walk returns to the menu, rather than ending the whole run.
TEST_F(WalkerTest, ALoneDollarIsAJumpToAMissingBlock) {
    app_.write("UI/lone.yaml", R"Y(
Root:
  ~Menu*: [$Empty_Jump]
Empty_Jump:
  Go: $
)Y");
    h_ = std::make_unique<ScriptedHalcor>(app_.root(), "1\n0\n");
    walker_ = std::make_unique<BlockWalker>(**h_);
    EXPECT_EQ(core::str(walker_->run_file("@.UI.lone", "Root")), "vBack");
    EXPECT_EQ(count("Error: A jump names no page."), 1u) << output();
    // The menu is shown at the start and again after the refused jump.
    EXPECT_EQ(count("\nMenu\n"), 2u);
}

TEST_F(WalkerTest, FollowsALinkToAnotherBlock) {
    // 5 picks Linked, which follows the link to Third.
    start("5\n");
    const core::Value answer = walker_->run_file("@.UI.page", "Root");
    EXPECT_TRUE(answer.object_as<vwizard::step_results::StepResults>()) << core::repr(answer);
    EXPECT_EQ(count("third page"), 1u);
}

TEST_F(WalkerTest, TheEndOfInputStopsTheRun) {
    start("1\n");
    // After Second returns, the menu asks again with no input left: InputClosed is raised and a
    // shutdown is requested.
    EXPECT_THROW(walker_->run_file("@.UI.page", "Root"), InputClosed);
    EXPECT_TRUE((*h_)->_shutdown_requested);
    EXPECT_EQ(count("second page"), 1u);
}

TEST_F(WalkerTest, RefusesAMissingBlockOrFile) {
    start("");
    // An unknown block raises KeyError, while an unknown file or an empty path segment raises
    // ValueError.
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

// Root's menu tries links with an empty path segment, a slash, an unknown block, a number, an
// unknown file, and a valid block in another file. Self, Loop_A/Loop_B and Jump_A/Jump_B go round
// without asking anything. Ping and Pong link to each other through menus.
constexpr const char* LINKS = R"Y(
Root:
  ~Menu*: [Dots, Passwd, Nowhere, Number, No_File, Away]
  Dots: {vLink: "@.UI..page.Third"}
  Passwd: {vLink: "@.UI./etc/passwd.Root"}
  Nowhere: {vLink: Nowhere}
  Number: {vLink: 3}
  No_File: {vLink: "@.UI.none.Root"}
  Away: {vLink: "@.UI.other.Away"}
Self:
  Go: {vLink: Self}
Loop_A:
  Go: {vLink: $Loop_B}
Loop_B:
  Go: {vLink: Loop_A}
Jump_A:
  Go: $Jump_B
Jump_B:
  Go: $Jump_A
Ping:
  ~Ping_Menu*: [Go]
  Go: {vLink: Pong}
Pong:
  ~Pong_Menu*: [Home]
  Home: {vLink: Ping}
)Y";

TEST_F(WalkerTest, ABrokenLinkIsReportedAndTheWalkReturnsToTheMenu) {
    app_.write("UI/links.yaml", LINKS);
    app_.write("UI/other.yaml", "Away:\n  Show: {vText: away page}\n");
    // 1 to 6 pick each link in turn. Away is last and leaves this page, so the run ends there.
    start("1\n2\n3\n4\n5\n6\n");
    const core::Value answer = walker_->run_file("@.UI.links", "Root");
    EXPECT_TRUE(answer.object_as<vwizard::step_results::StepResults>()) << core::repr(answer) << output();
    EXPECT_EQ(count("Error: The link could not be followed: "), 5u) << output();
    // Dots and Passwd are both refused as paths leaving the app folder.
    EXPECT_EQ(count("Error: The link could not be followed: Path refused, it would leave the app folder"), 2u);
    EXPECT_EQ(count("Error: The link could not be followed: No block named 'Nowhere' in @.UI.links\n"), 1u);
    EXPECT_EQ(count("Error: The link could not be followed: A link names a block (a text), not 3\n"), 1u);
    // The menu is shown at the start and once after each of the five refused links.
    EXPECT_EQ(count("\nMenu\n"), 6u);  // back at the menu after each refused link
    EXPECT_EQ(count("away page"), 1u);
    EXPECT_EQ(core::str((*h_)->session().get("vVaFile")), "@.UI.other");
    // Each refused link is also logged as a warning.
    EXPECT_EQ(h_->logger.texts(core::LogLevel::Warning).size(), 5u);
}

TEST_F(WalkerTest, LinksAndJumpsGoingRoundWithNoAnswerAreStopped) {
    app_.write("UI/links.yaml", LINKS);
    start("");
    for (const char* block : {"Self", "Loop_A", "Jump_A"}) {
        // Clears the output so each block's loop message is counted alone.
        h_->output.str("");
        EXPECT_EQ(core::str(walker_->run_file("@.UI.links", block)), "vBack") << block;
        EXPECT_EQ(count("Error: Stopped a loop: '"), 1u) << block << ": " << output();
    }
    EXPECT_EQ(count("Error: Stopped a loop: 'Jump_A' was reached again with no answer asked in between.\n"), 1u);
}

TEST_F(WalkerTest, FollowingLinksBackAndForthDoesNotGrowTheStack) {
    // Each round trip used to nest two more runs inside the step that linked.
    app_.write("UI/links.yaml", LINKS);
    std::string answers;
    // The 2000 answers of 1 alternate Ping's Go and Pong's Home, making 1000 round trips; q then
    // ends the run with exit.
    for (int i = 0; i < 2000; ++i) answers += "1\n";
    start(answers + "q\n");
    EXPECT_EQ(core::str(walker_->run_file("@.UI.links", "Ping")), "exit");
    EXPECT_EQ(count("\nPong Menu\n"), 1000u);
}

TEST_F(WalkerTest, AFailedStepSaysWhyOnceAndAFailedTransactionSaysItWasRolledBack) {
    // users requires email, so add_member, which gives only an id, fails validation after
    // create_team has run.
    app_.write("schemas/teams.yaml", "teams:\n  id: {type: int, primary_key: true}\n  name: {type: str}\n");
    app_.write("schemas/users.yaml",
               "users:\n  id: {type: int, primary_key: true}\n  email: {type: email, required: true}\n");
    app_.write("UI/fail.yaml", R"Y(
Root:
  Odd: {vFoo: Hello}
  Run:
    vWizard:
      _transaction: true
      create_team: {vData: {model: $teams, operation: create, data: {name: Design}}}
      add_member: {vData: {model: $users, operation: create, data: {id: 7}}}
  After: {vText: after the failures}
)Y");
    start("");
    walker_->run_file("@.UI.fail", "Root");
    // An unknown step word is reported under its step, and the block goes on.
    EXPECT_EQ(count("Dispatch error for: Odd"), 1u) << output();
    EXPECT_EQ(count("  Error: Unknown step word 'vFoo' (the step words are vText,"), 1u) << output();
    // The failed data step fails the nested run and so the step that ran it: the reason is
    // shown once, under the step that failed, followed by what became of the transaction.
    const auto failure = output().find("Dispatch error for: add_member");
    ASSERT_NE(failure, std::string::npos) << output();
    EXPECT_TRUE(output().substr(failure).find(" ==============\n  Error: email: This field is required\n  " +
                                              std::string(ROLLED_BACK_NOTICE) + "\n") != std::string::npos)
        << output();
    EXPECT_EQ(count("Error: email: This field is required"), 1u) << output();
    EXPECT_EQ(count("Dispatch error for: Run"), 1u) << output();
    EXPECT_EQ(count(std::string(ROLLED_BACK_NOTICE)), 1u) << output();
    // The failure is reported once, the rollback notice follows it once, and After still runs.
    EXPECT_EQ(count("after the failures"), 1u) << output();
}

TEST_F(WalkerTest, AWalkerLinkIsARequestTheWalkFollows) {
    start("");
    // follow_link only wraps its argument as a vLink request, without checking it, so even a
    // number is accepted here.
    EXPECT_EQ(core::repr(walker_->follow_link(core::Value("$Third"))), "{'vLink': '$Third'}");
    EXPECT_EQ(core::repr(walker_->follow_link(core::Value(3))), "{'vLink': 3}");
}

TEST_F(WalkerTest, RunsTheMenuSampleToItsBackSignal) {
    start("");
    const core::Value answer = walker_->execute_loop(core::from_yaml(R"Y(
users: {label: User Management, description: "Create, edit, delete users", action: user_menu, vRBAC: {require_role: admin}}
reports: {label: View Reports, description: Analytics and reporting, action: reports_menu, vRBAC: {require_auth: true}}
exit: {label: Exit, description: Return to main menu, action: vBack}
)Y"));
    // Entries carrying vRBAC limits are filtered by access, so the admin-only users row is not
    // shown; the run still ends with vBack.
    EXPECT_EQ(core::str(answer), "vBack");
    EXPECT_NE(output().find("Exit - Return to main menu"), std::string::npos);
    EXPECT_EQ(output().find("User Management -"), std::string::npos);
}

}  // namespace
}  // namespace halcor
