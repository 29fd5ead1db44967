// MenuEvents over a real framework instance, walker and page streamer, with connections that
// record what they are sent: the selection's checks and errors, its log lines, the confirmation
// to the requester alone, the page going on as the terminal would after the same answer, and
// the paused-walker registry (one entry per session, bounded, dropped at close, shared by
// threads).

#include "bridge/events/menu_choice_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/message_hub.hpp"
#include "bridge/recording_connection.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::menu_choice_events {
namespace {

namespace asio = boost::asio;
using core::LogLevel;
using core::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using RecordingConnection = palvar::testing::RecordingConnection;

// One page of blocks, one for each flow under test: Shop (bounce "^", block "$", link and vBack
// options), Tour (a menu inside a nested workflow), Cafe and Nest (dialogs chosen from a menu),
// Deep (two nested workflows), and Desk (a gate step after the menu).
constexpr const char* kPage = R"Y(Shop:
  Kept:
    vFunc: "&echo('kept')"
  ~Shop_Menu*:
    - ^Basket: Look in the basket
    - $Checkout: Go to the checkout
    - Browse: Browse the shelves
    - Reading_Room: The reading room
    - Leave: Leave the shop
  ^Basket:
    vText: "Basket ({{ vHat.Kept }})"
  Browse:
    vText: Browsing
  Reading_Room:
    vLink: Reading
  Leave: vBack
  Closing:
    vText: Closing
Reading:
  Shelves:
    vText: Rows of books
Tour:
  Inside:
    vWizard:
      Hello:
        vText: Inside the tour
      ~Inner_Menu*:
        - ^Look: Look around
        - Stay: Stay here
      ^Look:
        vText: Nothing here
      Stay:
        vText: Staying
  Leave_Tour:
    vText: The tour is over
Cafe:
  ~Cafe_Menu*: [Quick_Order, Flat_Order, ^Last_Order, ^Last_Flat]
  Quick_Order:
    vDialog: {fields: [name, drink]}
  Confirm:
    vText: Never shown
  Flat_Order: {type: vDialog, fields: [name, drink]}
  ^Last_Order:
    if: "vHat['Quick_Order']['drink'] == 'tea'"
    vText: "{{ vHat.Quick_Order.name }} ordered {{ vHat['Quick_Order'].drink }}"
  ^Last_Flat:
    vText: "{{ vHat.Flat_Order.name }} ordered {{ vHat['Flat_Order'].drink }}"
Nest:
  Holder:
    vWizard:
      ~Nest_Menu*: [Ask_Cups]
      Ask_Cups: {vDialog: {fields: [cups]}}
      Never: {vText: Never shown}
Deep:
  Intro: {vText: Hello}
  Outer:
    vWizard:
      ~Middle_Menu*: [Inner]
      Inner:
        vWizard:
          ~Inner_Menu*: [Look, Out]
          Look: {vText: Nothing here}
          Out: vBack
      Middle_Tail: {vText: Middle tail}
  Tail: {vText: The tail}
Desk:
  ~Desk_Menu*: [Sign]
  Sign:
    vText: Please sign
  Form!:
    vDialog: {fields: [name]}
  Thanks:
    vText: Thank you
)Y";

// Each test gets a temporary app holding kPage, a real instance, hub and walker, and a MenuEvents
// over a registry owned by the fixture.
class MenuEventsTest : public ::testing::Test {
  protected:
    MenuEventsTest() {
        app.write("app.yaml", "name: Menus test\n");
        app.write("UI/ui.main.yaml", kPage);
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        hub =
            std::make_unique<message_hub::MessageHub>(logger, nullptr, instance->halcor.get(), instance->walker.get());
        view.logger = &logger;
        view.halcor = instance->halcor.get();
        view.walker = instance->walker.get();
        view.message_hub = hub.get();
        events = std::make_unique<MenuEvents>(view, registry);
        // Whenever the streamed page stops at a menu, the walker events call page_stopped_at_menu.
        // That is how loading a page fills `registry`, with no test storing state by hand.
        hub->_walker_events->on_menu_pause = [this](host::Connection& ws, const Value& keys, const Value& rid) {
            events->page_stopped_at_menu(ws, keys, rid);
        };
        // Distinct session ids give the two connections separate registry entries; the full id is
        // what the selection log lines print.
        ws.session_id = "vB_0000000a";
        ws.full_session_id = "vS_unknown:vB_0000000a";
        other.session_id = "vB_0000000b";
        other.full_session_id = "vS_unknown:vB_0000000b";
    }
    ~MenuEventsTest() override { hub.reset(); }

    void run(host::Task<void> task) {
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }
    // The same driver as the void overload, for handlers that answer a bool; the result is
    // discarded and only a failure matters.
    void run(host::Task<bool> task) {
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, bool) { failure = error; });
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }
    void load(const std::string& block, RecordingConnection& on) {
        // Each load uses "page-<block>" as its request id. Later messages of the same page must
        // carry it, so the page's continuation can be tied to its load.
        run(hub->_walker_events->handle_walker_execution(on, Value::dict({{"event", "load_page"},
                                                                          {"vVaFile", "ui.main"},
                                                                          {"vVaFolder", "@.UI"},
                                                                          {"vBlock", block},
                                                                          {"_requestId", "page-" + block}})));
        // Clearing what the load sent leaves only the selection's messages for the test to read.
        on.sent.clear();
    }
    // The messages the selection `message` sent to `on`.
    std::vector<std::string> select(const std::string& message, RecordingConnection& on) {
        on.sent.clear();
        run(events->handle_menu_selection(on, core::from_json(message)));
        return on.sent;
    }
    std::vector<std::string> select(const std::string& message) { return select(message, ws); }
    // Builds a menu_selection for `selected` (text or number) on the given menu, by default the
    // Shop block's menu.
    std::vector<std::string> choose(const Value& selected, const std::string& menu = "~Shop_Menu*") {
        return select(
            core::to_json(Value::dict({{"event", "menu_selection"}, {"menu_key", menu}, {"selected", selected}})));
    }
    // The framework's navigation trail of menu and option keys, the source of the crumbs messages.
    Value trail() { return instance->halcor->navigation()->trail(); }

    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    asio::io_context io;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    host::ServerObject view;
    // Constructed with no capacity given, and shared by reference with MenuEvents, so tests can
    // inspect what the handler stored or took.
    PausedWalkers registry;
    std::unique_ptr<MenuEvents> events;
    RecordingConnection ws;
    RecordingConnection other;
};

// The error text is inserted unescaped, so expected texts must not contain quotes or backslashes.
std::string error_event(const std::string& text) { return R"({"event":"error","error":")" + text + R"("})"; }

TEST_F(MenuEventsTest, ASelectionWithoutItsKeysOrItsStateIsAnsweredWithAnErrorAndChangesNothing) {
    struct Case {
        std::string message;
        bool stored;  // a page of the session stopped at the menu
        std::string error;
    };
    // An empty, numeric, false, list or missing menu_key all give the same error. A selected value
    // that is empty, null, or only nested under "data" counts as missing. The last case stores no
    // state, so the keys are valid but there is nothing to resume.
    const Case cases[] = {
        {R"({"menu_key":"","selected":"Browse"})", true, "Missing menu_key in selection"},
        {R"({"menu_key":0,"selected":"Browse"})", true, "Missing menu_key in selection"},
        {R"({"menu_key":false,"selected":"Browse"})", true, "Missing menu_key in selection"},
        {R"({"menu_key":[],"selected":"Browse"})", true, "Missing menu_key in selection"},
        {R"({"selected":"Browse"})", true, "Missing menu_key in selection"},
        {R"({})", true, "Missing menu_key in selection"},
        {R"({"menu_key":"~Shop_Menu*","selected":""})", true, "Missing selected option in selection"},
        {R"({"menu_key":"~Shop_Menu*","selected":null})", true, "Missing selected option in selection"},
        {R"({"menu_key":"~Shop_Menu*","data":{"selected":"Browse"}})", true, "Missing selected option in selection"},
        {R"({"menu_key":"~Shop_Menu*","selected":"Browse"})", false, "No paused walker state found for session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Drops the previous case's state, so `stored` alone decides whether this case starts with
        // a paused page.
        registry.drop(ws.session_id);
        if (c.stored) load("Shop", ws);
        const Value crumbs_before = trail();
        logger.clear();
        EXPECT_THAT(select(c.message), ElementsAre(error_event(c.error)));
        // A rejected selection leaves the stored state where it was, so the menu can still take a
        // valid choice.
        EXPECT_EQ(registry.contains(ws.session_id), c.stored);
        EXPECT_TRUE(core::equals(trail(), crumbs_before));
        // One error line, the one of this check.
        const std::vector<std::string> errors = logger.texts(LogLevel::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr("[MenuEvents:Selection] " + c.error));
    }
}

TEST_F(MenuEventsTest, ASelectionIsConfirmedToTheRequesterAloneAndServesOnce) {
    load("Shop", ws);
    load("Shop", other);
    // Two loads give two entries, because the connections' session ids differ.
    EXPECT_EQ(registry.size(), 2u);
    logger.clear();
    const std::vector<std::string> sent = choose("Browse");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              R"({"event":"menu_selected","data":{"menu_key":"~Shop_Menu*","selected":"Browse","success":true}})");
    EXPECT_THAT(other.sent, IsEmpty());
    EXPECT_TRUE(registry.contains(other.session_id));
    // The lines of a served selection, in order (the page's own lines follow).
    std::vector<std::string> lines;
    // Only lines of the menu handler are kept; the lines the page logs as it goes on are mixed in
    // and ignored.
    for (const std::string& text : logger.texts())
        if (text.starts_with("[MenuEvents")) lines.push_back(text);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[MenuEvents:Selection] Received menu selection");
    EXPECT_EQ(lines[1], "[MenuEvents:Selection] Session: vS_unknown:vB_0000000a, Menu: ~Shop_Menu*, Selected: Browse");
    EXPECT_EQ(lines[2], "[MenuEvents:Selection] Retrieved walker state for session: vS_unknown:vB_0000000a");
    EXPECT_EQ(lines[3], "[MenuEvents:Selection] Breadcrumbs updated: ~Shop_Menu* > Browse");
    EXPECT_EQ(lines[4], "[MenuEvents:Selection] Menu selection processed successfully");
    // The page ran to its end without another menu: the state served its one selection.
    EXPECT_THAT(choose("Browse"), ElementsAre(error_event("No paused walker state found for session")));
}

TEST_F(MenuEventsTest, TheChoiceGoesOnWithThePageAsTheTerminalWould) {
    struct Case {
        Value selected;
        std::vector<std::string> shown;      // texts the page goes on with
        std::vector<std::string> not_shown;  // texts it must not show
        bool menu_again;                     // the page stops at the menu again
        std::string crumbs;                  // the "crumbs" message's trail, as JSON ("": none)
    };
    // The choice may be the exact key, the key without markers, a number (1 is the first option),
    // or the option's label in another case. "vBack" and "0" mean back. The crumbs are checked on
    // the second message, right after the confirmation.
    const Case cases[] = {
        // A bounce step: back at the anchor menu after it; a result of the run before the menu.
        {"^Basket",
         {"Basket (kept)"},
         {"Browsing"},
         true,
         R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"^Basket","label":"Basket"}])"},
        // Named without its markers, or by its position.
        {"Basket",
         {"Basket (kept)"},
         {"Browsing"},
         true,
         R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"^Basket","label":"Basket"}])"},
        {1,
         {"Basket (kept)"},
         {"Browsing"},
         true,
         R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"^Basket","label":"Basket"}])"},
        // On into the steps after it, up to the link, which is followed; the block is left there.
        {"Browse",
         {"Browsing", R"("Reading_Room":{"vLink":"Reading"})"},
         {"Basket (", "Closing"},
         false,
         R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"Browse","label":"Browse"}])"},
        {"browse the shelves",
         {"Browsing"},
         {"Basket (", "Closing"},
         false,
         R"([{"key":"~Shop_Menu*","label":"Shop Menu"},{"key":"Browse","label":"Browse"}])"},
        // A link step is followed: the browser opens its target.
        {"Reading_Room",
         {R"({"event":"follow_link","target":"Reading","_requestId":"page-Shop"})"},
         {"Browsing"},
         false,
         ""},
        // A "$" option: the browser opens the block; a step answering vBack, or back: back.
        {"$Checkout", {}, {"Browsing", "navigate_back"}, false, ""},
        {"Leave",
         {R"("event":"navigate_back","reason":"menu_back","_requestId":"page-Shop")"},
         {"Browsing"},
         false,
         ""},
        {"vBack", {R"("event":"navigate_back","reason":"menu_back")"}, {"Browsing"}, false, ""},
        {"0", {R"("event":"navigate_back")"}, {"Browsing"}, false, ""},
    };
    for (const Case& c : cases) {
        // repr keeps text and numbers apart in the trace, since "0" and 1 differ only in type.
        SCOPED_TRACE(core::repr(c.selected));
        load("Shop", ws);
        const std::vector<std::string> sent = choose(c.selected);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(core::from_json(sent[0]).get("event"), Value("menu_selected"));
        // The confirmation echoes the choice as it came, with its JSON type.
        EXPECT_TRUE(core::equals(core::from_json(sent[0]).get("data").get("selected"), c.selected));
        std::string all;
        for (const std::string& text : sent) all += text + "\n";
        for (const std::string& text : c.shown) EXPECT_THAT(all, HasSubstr(text));
        for (const std::string& text : c.not_shown) EXPECT_THAT(all, Not(HasSubstr(text)));
        // The page stops at the menu again only when the registry holds new state for the session.
        EXPECT_EQ(registry.contains(ws.session_id), c.menu_again);
        if (c.crumbs.empty()) {
            EXPECT_THAT(all, Not(HasSubstr(R"("event":"crumbs")")));
        } else {
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(core::to_json(core::from_json(sent[1]).get("trail")), c.crumbs);
        }
        // Every message of the page that goes on belongs to the page load that stopped.
        for (const std::string& text : sent) {
            const Value message = core::from_json(text);
            if (message.contains("_requestId")) {
                EXPECT_EQ(message.get("_requestId"), Value("page-Shop")) << text;
            }
        }
    }
}

TEST_F(MenuEventsTest, AMenuOfANestedWorkflowGoesOnInsideIt) {
    load("Tour", ws);
    ASSERT_TRUE(registry.contains(ws.session_id));
    std::string all;
    // Choosing the bounce step runs only that step and returns to the inner menu: neither the
    // workflow's opening text nor the block's last step is shown.
    for (const std::string& text : choose("^Look", "~Inner_Menu*")) all += text;
    EXPECT_THAT(all, HasSubstr("Nothing here"));
    EXPECT_THAT(all, Not(HasSubstr("Inside the tour")));
    EXPECT_THAT(all, Not(HasSubstr("The tour is over")));
    EXPECT_TRUE(registry.contains(ws.session_id)) << "back at the inner menu";
    all.clear();
    // Choosing Stay ends the nested workflow, so the page goes on to the block's step after it.
    for (const std::string& text : choose("Stay", "~Inner_Menu*")) all += text;
    EXPECT_THAT(all, HasSubstr("Staying"));
    EXPECT_THAT(all, HasSubstr("The tour is over"));
}

TEST_F(MenuEventsTest, BackFromANestedWorkflowsMenuLeavesThatWorkflowAndThePageGoesOn) {
    // As the terminal's 0 there: the nested workflow ends, not the page.
    for (const Value& back : {Value("vBack"), Value("0")}) {
        SCOPED_TRACE(core::repr(back));
        load("Tour", ws);
        std::string all;
        for (const std::string& text : choose(back, "~Inner_Menu*")) all += text + "\n";
        EXPECT_THAT(all, HasSubstr(R"("event":"menu_selected")"));
        EXPECT_THAT(all, Not(HasSubstr("navigate_back")));
        EXPECT_THAT(all, Not(HasSubstr("Inside the tour")));
        EXPECT_THAT(all, HasSubstr("The tour is over"));
        EXPECT_THAT(all, HasSubstr(R"("result":"completed")"));
    }
}

// The texts of `sent`, one a line.
std::string joined(const std::vector<std::string>& sent) {
    std::string all;
    for (const std::string& text : sent) all += text + "\n";
    return all;
}

// The dialog id of the first form among `sent`, or empty.
std::string first_dialog_id(const std::vector<std::string>& sent) {
    const std::string all = joined(sent);
    const std::string mark = R"("_dialogId":")";
    const std::size_t at = all.find(mark);
    if (at == std::string::npos) return {};
    const std::size_t start = at + mark.size();
    // When the closing quote is missing, find returns npos, and substr then takes the rest of the
    // text.
    return all.substr(start, all.find('"', start) - start);
}

TEST_F(MenuEventsTest, ADialogChosenFromTheMenuWaitsForItsAnswersWhichLaterStepsReadByItsOwnName) {
    struct Case {
        std::string order;   // the dialog's option
        std::string reader;  // the later option that reads its answers
    };
    // The Quick_Order dialog is nested under vDialog and the Flat_Order one is flat (type:
    // vDialog); both must wait and be read back under the step's own name.
    for (const Case& c : {Case{"Quick_Order", "^Last_Order"}, Case{"Flat_Order", "^Last_Flat"}}) {
        SCOPED_TRACE(c.order);
        load("Cafe", ws);
        const std::vector<std::string> asked = choose(c.order, "~Cafe_Menu*");
        std::string all = joined(asked);
        // The page waits at the dialog, as at a gate named as the step is.
        EXPECT_THAT(all, HasSubstr(R"("is_gate":true,"gate_key":")" + c.order + R"(")"));
        EXPECT_THAT(all, Not(HasSubstr("Never shown")));
        // While the page waits at the dialog's form, the menu state has been used up, and the
        // registry holds none.
        EXPECT_FALSE(registry.contains(ws.session_id));
        // Its form is the one that carries the page on.
        const std::string dialog_id = first_dialog_id(asked);
        ASSERT_FALSE(dialog_id.empty()) << all;
        EXPECT_TRUE(hub->_walker_events->_awaits_gate_form(ws, dialog_id));
        ws.sent.clear();
        // Submitting the form's answers to the dialog's id resumes the page, which returns to the
        // Cafe menu and stores new state there.
        run(hub->_walker_events->_resume_generator_after_gate(ws, Value::dict({{"_requestId", "form-1"}}), dialog_id,
                                                              Value::dict({{"name", "Ada"}, {"drink", "tea"}})));
        // The answers take the page back to the menu, which takes the next choice.
        EXPECT_TRUE(registry.contains(ws.session_id)) << joined(ws.sent);
        // The reading step, whose condition needs the tea answer, shows the stored answers under
        // the dialog step's name.
        all = joined(choose(c.reader, "~Cafe_Menu*"));
        EXPECT_THAT(all, HasSubstr("Ada ordered tea"));
        EXPECT_TRUE(registry.contains(ws.session_id));
    }
}

TEST_F(MenuEventsTest, ADialogChosenFromANestedWorkflowsMenuWaitsThereToo) {
    load("Nest", ws);
    const std::vector<std::string> asked = choose("Ask_Cups", "~Nest_Menu*");
    std::string all = joined(asked);
    // Inside a nested workflow, the dialog also waits as a gate named after its step.
    EXPECT_THAT(all, HasSubstr(R"("is_gate":true,"gate_key":"Ask_Cups")"));
    EXPECT_FALSE(registry.contains(ws.session_id));
    const std::string dialog_id = first_dialog_id(asked);
    ASSERT_FALSE(dialog_id.empty()) << all;
    ws.sent.clear();
    run(hub->_walker_events->_resume_generator_after_gate(ws, Value::dict({{"_requestId", "form-1"}}), dialog_id,
                                                          Value::dict({{"cups", 3}})));
    all = joined(ws.sent);
    EXPECT_THAT(all, Not(HasSubstr("Never shown")));
    // After the answers, the page stops at the nested workflow's menu again rather than going on
    // to the step after the dialog.
    EXPECT_THAT(all, HasSubstr(R"("keys":["~Nest_Menu*"])"));
    EXPECT_TRUE(registry.contains(ws.session_id)) << all;
}

TEST_F(MenuEventsTest, LeavingANestedWorkflowTakesItsMenuOffTheCrumbs) {
    load("Deep", ws);
    // Loading Deep stops at the middle menu, the only crumb.
    EXPECT_EQ(core::to_json(trail()), R"(["~Middle_Menu*"])");
    // Entering Inner adds the option and the inner menu to the trail.
    choose("Inner", "~Middle_Menu*");
    EXPECT_EQ(core::to_json(trail()), R"(["~Middle_Menu*","Inner","~Inner_Menu*"])");
    // Back at the anchor menu above the left workflow.
    std::string all = joined(choose("Out", "~Inner_Menu*"));
    EXPECT_THAT(all, HasSubstr(R"("trail":[{"key":"~Middle_Menu*","label":"Middle Menu"}])"));
    EXPECT_EQ(core::to_json(trail()), R"(["~Middle_Menu*"])");
    // With no menu above it, the page goes on after the workflow: its menu is left as well.
    all = joined(choose("0", "~Middle_Menu*"));
    EXPECT_THAT(all, HasSubstr("The tail"));
    EXPECT_THAT(all, Not(HasSubstr("Middle tail")));
    EXPECT_THAT(all, HasSubstr(R"("event":"crumbs","trail":[])"));
    EXPECT_EQ(core::to_json(trail()), "[]");
}

TEST_F(MenuEventsTest, APageThatGoesOnToAGateWaitsThereForItsForm) {
    load("Desk", ws);
    std::string all;
    for (const std::string& text : choose("Sign", "~Desk_Menu*")) all += text;
    EXPECT_THAT(all, HasSubstr("Please sign"));
    EXPECT_THAT(all, HasSubstr(R"("is_gate":true,"gate_key":"Form")"));
    EXPECT_THAT(all, Not(HasSubstr("Thank you")));
    // The gate's paused state is kept by the hub, under the connection's identity, not in the menu
    // registry.
    EXPECT_TRUE(hub->_paused_generators.contains(host::connection_identity(ws)));
    // The form's submission carries the page on after the gate.
    ws.sent.clear();
    // A form submission with no dialog id resumes at the gate and runs the steps after it.
    run(hub->_walker_events->_resume_generator_after_gate(ws, Value::dict({{"_requestId", "form-1"}})));
    all.clear();
    for (const std::string& text : ws.sent) all += text;
    EXPECT_THAT(all, HasSubstr("Thank you"));
}

TEST_F(MenuEventsTest, AChoiceTheMenuDoesNotOfferLeavesTheMenuWaiting) {
    load("Shop", ws);
    const Value crumbs = trail();
    // An unknown name, an out-of-range position and a bool are each refused with one error. The
    // choice is not confirmed, the state is kept and the crumbs stay as they were.
    for (const Value& selected : {Value("Nowhere"), Value(9), Value(true)}) {
        SCOPED_TRACE(core::repr(selected));
        // The error alone: a choice the menu does not take is never confirmed.
        const std::vector<std::string> sent = choose(selected);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], error_event("Not an option of this menu: " + core::str(selected)));
        EXPECT_TRUE(registry.contains(ws.session_id));
        EXPECT_TRUE(core::equals(trail(), crumbs)) << core::repr(trail());
    }
    // A choice in an older menu of the page is none of the menu that waits.
    EXPECT_EQ(choose("Browse", "~Other_Menu*").back(), error_event("Not an option of this menu: Browse"));
    EXPECT_THAT(choose("Browse").back(), Not(HasSubstr("error")));
}

TEST_F(MenuEventsTest, AFailedConfirmationIsAnsweredWithAnErrorAndTheStateIsGone) {
    load("Shop", ws);
    ws.fail_sends = true;
    logger.clear();
    // With failing sends, a recording connection records nothing, so the returned list is empty
    // even though the handler tried to send.
    EXPECT_THAT(choose("Browse"), IsEmpty());
    // The state was taken before the confirmation failed and is not put back, so the menu can no
    // longer be resumed.
    EXPECT_FALSE(registry.contains(ws.session_id));
    EXPECT_THAT(logger.texts(LogLevel::Error),
                ElementsAre("[MenuEvents:Selection] Failed to resume walker execution: The connection is closed",
                            "[MenuEvents] Failed to send error: The connection is closed"));
}

// Without a framework instance there is no page to take the choice: it is answered with the
// error alone, unconfirmed, and no crumb is touched.
TEST_F(MenuEventsTest, WithoutAFrameworkInstanceTheSelectionIsNeitherTakenNorConfirmed) {
    // A view with only a logger set has no framework instance or walker, so the state is stored
    // directly under the connection's session id.
    host::ServerObject bare;
    bare.logger = &logger;
    MenuEvents plain(bare, registry);
    plain.store_walker_state(ws.session_id, Value::dict({{"menu_key", "~Shop_Menu*"}}));
    logger.clear();
    ws.sent.clear();
    run(plain.handle_menu_selection(ws, core::from_json(R"({"menu_key":"~Shop_Menu*","selected":"Browse"})")));
    EXPECT_THAT(ws.sent, ElementsAre(error_event("Not an option of this menu: Browse")));
    for (const std::string& text : logger.texts()) EXPECT_THAT(text, Not(HasSubstr("Breadcrumbs")));
}

TEST(PausedWalkers, OneEntryPerSessionTheOldestGoingFirstWhenFull) {
    // A capacity of two makes eviction visible after the third distinct session.
    PausedWalkers registry(2);
    registry.store("vB_1", Value("first"));
    // Storing again under one session replaces the entry, and take returns it once and removes it.
    registry.store("vB_1", Value("second"));
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.take("vB_1"), std::optional<Value>(Value("second")));
    EXPECT_EQ(registry.take("vB_1"), std::nullopt);

    registry.store("vB_1", Value(1));
    registry.store("vB_2", Value(2));
    // The trace runs like this: after vB_1, vB_2, then vB_1 again, the order is vB_2, vB_1.
    // Storing vB_3 into the full registry then evicts vB_2, and drop reports whether an entry was
    // removed.
    registry.store("vB_1", Value(3));  // replaced: now the newest
    registry.store("vB_3", Value(4));  // full: vB_2 goes
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_FALSE(registry.contains("vB_2"));
    EXPECT_TRUE(registry.contains("vB_1"));
    EXPECT_TRUE(registry.drop("vB_3"));
    EXPECT_FALSE(registry.drop("vB_3"));
}

TEST_F(MenuEventsTest, AClosedConnectionsStateIsForgottenAndAStateNeedsASession) {
    load("Shop", ws);
    ASSERT_TRUE(registry.contains(ws.session_id));
    // forget_session removes the session's entry, as when its connection closes.
    events->forget_session(ws.session_id);
    EXPECT_FALSE(registry.contains(ws.session_id));
    // An empty session id is refused with ValueError and stores nothing, so the registry stays
    // empty.
    EXPECT_THROW(events->store_walker_state("", Value::dict()), core::ValueError);
    EXPECT_EQ(registry.size(), 0u);
}

TEST(PausedWalkers, ConnectionsOnSeveralThreadsShareOneRegistry) {
    PausedWalkers registry(64);
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    for (int t = 0; t < 4; ++t) {
        // Each thread stores and takes its own key, which no other thread touches, so all 4 × 500
        // takes succeed. Only "vB_shared" is raced over, so at most that one entry can remain. The
        // capacity of 64 leaves no eviction.
        threads.emplace_back([&registry, &taken, t] {
            const std::string id = "vB_" + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                registry.store(id, Value(i));
                if (registry.take(id)) ++taken;
                registry.store("vB_shared", Value(i));
                registry.drop("vB_shared");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(taken.load(), 2000);
    EXPECT_LE(registry.size(), 1u);
}

}  // namespace
}  // namespace palvar::menu_choice_events
