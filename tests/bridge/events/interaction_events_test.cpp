// ClientEvents over a real framework instance and message hub, with connections that record what
// they are sent: where an input answer goes (terminal runs, the streamed page, the display, and
// never another connection's slot), page unload, and button actions (only an action the page
// rendered runs, off the event loop, with each collected value as one argument, and no password
// or long value in a log line).

#include "bridge/events/interaction_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/events/rendered_buttons.hpp"
#include "bridge/message_hub.hpp"
#include "bridge/recording_connection.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/connection_info.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::interaction_events {
namespace {

namespace asio = boost::asio;
using core::LogLevel;
using core::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using RecordingConnection = palvar::testing::LoopbackRecordingConnection;

// Parses JSON text into a core::Value, so messages can be written in the wire form the handlers
// receive.
Value json(const std::string& text) { return core::from_json(text); }

// Each test gets a fresh temporary app with one page, a framework instance, a message hub,
// connection info and a ClientEvents built over a view of them. The constructor's order matters:
// the instance needs the shared app, the hub needs the instance's walker, and the view must be
// filled before ClientEvents is built from it.
class ClientEventsTest : public ::testing::Test {
  protected:
    ClientEventsTest() {
        app.write("app.yaml", "name: Events test\n");
        app.write("UI/ui.main.yaml", "Start:\n  Hello: {vText: hi}\n");
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        hub = std::make_unique<message_hub::MessageHub>(logger, nullptr, &h(), instance->walker.get());
        info = std::make_unique<host::ConnectionInfoManager>(
            Value::dict({{"server", "palvar"}, {"models", Value::list({Value::dict({{"model", "users"}})})}}));
        // Only ws has a user name; the expected log lines read it after "User:". `other` serves
        // only as a foreign owner and never sends anything itself.
        users[&ws] = "ada";
        view.logger = &logger;
        view.halcor = &h();
        view.message_hub = hub.get();
        view.connection_info = info.get();
        view.connection_users = &users;
        events = std::make_unique<ClientEvents>(view);
        // demo.show records each call's argument list and the thread it ran on under the mutex,
        // because the button handler runs plugins off the event-loop thread. It answers its first
        // argument as text, or "nothing" when called with none.
        h().vfunc.register_function("demo.show", [this](const core::List& args, halcor::Halcor&) {
            std::lock_guard lock(calls_mutex);
            calls.push_back(args);
            plugin_thread = std::this_thread::get_id();
            return Value(args.empty() ? std::string("nothing") : core::str(args[0]));
        });
        // demo.boom always throws, so a test can check that a plugin failure is logged rather than
        // raised from the handler.
        h().vfunc.register_function("demo.boom", [](const core::List&, halcor::Halcor&) -> Value {
            throw core::RuntimeError("the plugin broke");
        });
    }
    // Resetting the hub in the destructor body destroys it before any member is torn down,
    // including the connections and events declared after it.
    ~ClientEventsTest() override { hub.reset(); }

    // The instance's framework object, reachable only while `instance` lives.
    halcor::Halcor& h() { return *instance->halcor; }

    // Drives one handler coroutine to its end on the test thread. restart() is needed because
    // io.run() returned after the previous task, and without it a later run() would return at
    // once. A captured exception is rethrown so that EXPECT_THROW sees handler errors.
    void run(host::Task<void> task) {
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }

    // Shows `actions` to the connection as the page streamer does, each on a button after the
    // page inputs `inputs` (wire form: {"e": "rs"} and friends).
    void render_buttons(const std::vector<std::string>& actions, const Value& inputs = Value::list()) {
        // The buttons come after the given inputs in one step list, so the inputs keep positions
        // 0..n-1. Those positions are what the collected values line up with.
        Value step = Value::list(inputs.as_list());
        for (const std::string& action : actions)
            step.as_list().push_back(Value::dict({{"e", "btn"}, {"label", "Go"}, {"action", action}}));
        // Registering the step marks each button's action as rendered for this framework instance;
        // only a rendered action is later accepted by handle_button_action.
        rendered_buttons::register_rendered_buttons(h(), Value::dict({{"Buttons", step}}));
    }

    // Runs one button action; answers the argument lists the plugin was called with.
    std::vector<core::List> press(const Value& message) {
        {
            // Clearing first means only this press's calls are returned. The lock is needed
            // because the plugin writes `calls` from another thread.
            std::lock_guard lock(calls_mutex);
            calls.clear();
        }
        // run() returns only after the io context has no work left, which includes the handler
        // awaiting the plugin, so every call is recorded before `calls` is read.
        run(events->handle_button_action(ws, message));
        std::lock_guard lock(calls_mutex);
        return calls;
    }

    // Every recorded line at every level, used to check that a secret or an answer value never
    // appears in any of them.
    std::vector<std::string> all_log_texts() const { return logger.texts(); }

    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    asio::io_context io;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    std::unique_ptr<host::ConnectionInfoManager> info;
    host::ConnectionUsers users;
    host::ServerObject view;
    std::unique_ptr<ClientEvents> events;
    // The connection every handler is called with; `other` only owns slots, so any slot held by it
    // is foreign to the answer.
    RecordingConnection ws;
    RecordingConnection other;
    // Guards both `calls` and `plugin_thread`, which the plugin writes from its worker thread.
    std::mutex calls_mutex;
    std::vector<core::List> calls;
    std::thread::id plugin_thread;
};

// ---------------------------------------------------------------------------------------------
// Input answers

TEST_F(ClientEventsTest, AnInputAnswerGoesToTheWaitingSlotOfItsOwnConnectionOnly) {
    // Which connection holds a slot: none, ws (the answering connection) or other.
    enum class Owner { None, Self, Other };
    // terminal_gets and page_gets hold the answer a slot must end with, or are empty when that
    // slot must stay unanswered. page_slot_left tells whether "r1" must still be in the page table
    // after the call.
    struct Case {
        const char* name;
        Owner terminal;  // a terminal run's slot under "r1"
        Owner page;      // a page slot under "r1" (None: no page table at all)
        bool empty_page_table;
        const char* message;
        std::optional<Value> terminal_gets;
        std::optional<Value> page_gets;
        bool page_slot_left;
        const char* warning;  // substring of the one warning, or ""
        bool routed;          // went on to the display's input primitives
    };
    const Value answer("blue");
    // Worked cases: with both tables holding "r1", the terminal run wins and the page slot stays.
    // An id of "r9" matches nothing and is routed to the display primitives. A missing, empty or
    // false requestId is one warning, and no slot is touched.
    const std::vector<Case> cases = {
        {"terminal slot",
         Owner::Self,
         Owner::None,
         false,
         R"({"requestId":"r1","value":"blue"})",
         answer,
         {},
         false,
         "",
         false},
        {"page slot",
         Owner::None,
         Owner::Self,
         false,
         R"({"requestId":"r1","value":"blue"})",
         {},
         answer,
         false,
         "",
         false},
        {"both tables: the terminal run",
         Owner::Self,
         Owner::Self,
         false,
         R"({"requestId":"r1","value":"blue"})",
         answer,
         {},
         true,
         "",
         false},
        {"answer without value",
         Owner::None,
         Owner::Self,
         false,
         R"({"requestId":"r1"})",
         {},
         Value(),
         false,
         "",
         false},
        {"another connection's terminal slot",
         Owner::Other,
         Owner::None,
         false,
         R"({"requestId":"r1","value":"blue"})",
         {},
         {},
         false,
         "from a connection it was not asked of",
         false},
        {"another connection's page slot",
         Owner::None,
         Owner::Other,
         false,
         R"({"requestId":"r1","value":"blue"})",
         {},
         {},
         true,
         "from a connection it was not asked of",
         false},
        {"unknown id: display primitives",
         Owner::None,
         Owner::Self,
         false,
         R"({"requestId":"r9","value":"blue"})",
         {},
         {},
         true,
         "",
         true},
        {"no page table",
         Owner::None,
         Owner::None,
         false,
         R"({"requestId":"r1","value":"blue"})",
         {},
         {},
         false,
         "",
         true},
        {"empty page table",
         Owner::None,
         Owner::None,
         true,
         R"({"requestId":"r1","value":"blue"})",
         {},
         {},
         false,
         "",
         true},
        {"no request id",
         Owner::Self,
         Owner::Self,
         false,
         R"({"value":"blue"})",
         {},
         {},
         true,
         "Input response without a request id",
         false},
        {"empty request id",
         Owner::Self,
         Owner::Self,
         false,
         R"({"requestId":"","value":"blue"})",
         {},
         {},
         true,
         "Input response without a request id",
         false},
        {"false request id",
         Owner::Self,
         Owner::Self,
         false,
         R"({"requestId":false,"value":"blue"})",
         {},
         {},
         true,
         "Input response without a request id",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        std::shared_ptr<halcor::PendingInputSlot> terminal;
        std::shared_ptr<halcor::PendingInputSlot> page;
        // Clears the terminal slot left by the previous case, so each case registers from nothing.
        events->remove_input_slot("r1");
        if (c.terminal == Owner::Self) terminal = events->register_input_slot(ws, "r1");
        if (c.terminal == Owner::Other) terminal = events->register_input_slot(other, "r1");
        // A null page table and an empty one are distinct cases, so the table is dropped first and
        // built again only when the case asks for it.
        h()._palvar_pending_inputs.reset();
        if (c.page != Owner::None || c.empty_page_table) {
            h()._palvar_pending_inputs = std::make_shared<halcor::PendingInputTable>();
            if (c.page != Owner::None) {
                // The owner is made by input_slot_owner for the chosen connection, so the
                // handler's ownership check compares values of the same form.
                page = std::make_shared<halcor::PendingInputSlot>(
                    ClientEvents::input_slot_owner(c.page == Owner::Self ? ws : other));
                h()._palvar_pending_inputs->add("r1", page);
            }
        }
        // The answer always comes from ws, so every Owner::Other slot is one that was asked of a
        // different connection.
        run(events->handle_input_response(ws, json(c.message)));

        if (terminal) {
            EXPECT_EQ(terminal->answer().has_value(), c.terminal_gets.has_value());
            if (c.terminal_gets && terminal->answer()) {
                EXPECT_TRUE(core::equals(*terminal->answer(), *c.terminal_gets));
            }
            // A terminal run's slot stays for the run's next request.
            EXPECT_NE(events->_pending_inputs->find("r1"), nullptr);
        }
        if (page) {
            EXPECT_EQ(page->answer().has_value(), c.page_gets.has_value());
            if (c.page_gets && page->answer()) {
                EXPECT_TRUE(core::equals(*page->answer(), *c.page_gets));
            }
            // An answered page slot is removed. It stays when it went unanswered (foreign owner,
            // unknown id, no request id) or when the terminal run took the answer.
            EXPECT_EQ(h()._palvar_pending_inputs->find("r1") != nullptr, c.page_slot_left);
        }
        const auto warnings = logger.texts(LogLevel::Warning);
        // An empty warning text in a case means no warning may be logged at all.
        if (*c.warning == '\0') {
            EXPECT_THAT(warnings, IsEmpty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_THAT(warnings[0], HasSubstr(c.warning));
        }
        bool routed = false;
        // Routing to the display shows only as a debug line containing " Routed: ", so that
        // substring is the test for it.
        for (const std::string& line : logger.texts(LogLevel::Debug))
            routed |= line.find(" Routed: ") != std::string::npos;
        EXPECT_EQ(routed, c.routed);
        // The answer's value never reaches a log line.
        for (const std::string& line : all_log_texts()) EXPECT_EQ(line.find("blue"), std::string::npos) << line;
        // An input answer is never replied to on the connection, whichever way it went.
        EXPECT_THAT(ws.sent, IsEmpty());
    }
    // Leaves the framework without a page table, as the fixture built it.
    h()._palvar_pending_inputs.reset();
}

// The first answer fills the page slot and removes it from the table. The second, with the same
// id, then finds no slot and goes to the display, and the slot keeps the first value.
TEST_F(ClientEventsTest, ASecondAnswerForAPageSlotFallsThroughToTheDisplay) {
    h()._palvar_pending_inputs = std::make_shared<halcor::PendingInputTable>();
    auto page = std::make_shared<halcor::PendingInputSlot>(ClientEvents::input_slot_owner(ws));
    h()._palvar_pending_inputs->add("r1", page);
    run(events->handle_input_response(ws, json(R"({"requestId":"r1","value":"first"})")));
    run(events->handle_input_response(ws, json(R"({"requestId":"r1","value":"second"})")));
    EXPECT_TRUE(core::equals(*page->answer(), Value("first")));
    EXPECT_THAT(logger.texts(LogLevel::Debug), ::testing::Contains("[Input] Routed: r1 | User: ada"));
    h()._palvar_pending_inputs.reset();
}

// With the events' framework pointer cleared, the handler only warns: a slot registered earlier
// stays unanswered.
TEST_F(ClientEventsTest, WithoutAFrameworkInstanceNoAnswerIsDelivered) {
    auto slot = events->register_input_slot(ws, "r1");
    events->halcor = nullptr;
    run(events->handle_input_response(ws, json(R"({"requestId":"r1","value":"x"})")));
    EXPECT_FALSE(slot->answer().has_value());
    EXPECT_THAT(logger.texts(LogLevel::Warning), ElementsAre("[Input] No framework instance for the input response"));
}

// ---------------------------------------------------------------------------------------------
// Connection information

TEST_F(ClientEventsTest, ConnectionInfoIsSentUnchangedAndAFailedSendIsLogged) {
    // The reply carries the event name and the connection info unchanged; the request's requestId
    // is not echoed back in it.
    run(events->handle_connection_info(ws, json(R"({"event":"connection_info","requestId":"x1"})")));
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_EQ(ws.sent[0], R"({"event":"connection_info","data":{"server":"palvar","models":[{"model":"users"}]}})");
    EXPECT_THAT(logger.texts(LogLevel::Debug),
                ::testing::Contains("[Connection] Sent to ada | App: palvar | Models: 1"));

    // With failing sends, the handler logs one error naming the user and the failure and does not
    // raise, since run() would rethrow it. An empty message is still handled.
    ws.fail_sends = true;
    logger.clear();
    run(events->handle_connection_info(ws, Value::dict()));
    EXPECT_THAT(logger.texts(LogLevel::Error),
                ElementsAre("[Connection] Sending the reply failed | User: ada | Error: The "
                            "connection is closed"));
}

// ---------------------------------------------------------------------------------------------
// Page unload

TEST_F(ClientEventsTest, PageUnloadDropsOnlyThisConnectionsParkedPageAndWhatThePageOffered) {
    // ws gets parked state naming a block, and other gets an empty one, so the test can show that
    // unload drops only the unloading connection's entry.
    page_stream::PausedGeneratorState parked;
    parked.vBlock = "Sign_Up";
    hub->_paused_generators[host::connection_identity(ws)] = parked;
    hub->_paused_generators[host::connection_identity(other)] = page_stream::PausedGeneratorState{};
    // The page offers a button and fills two session registries; unload must clear all three.
    render_buttons({"&demo.show()"});
    h().session().set("_vfunc_registry", Value::dict({{"&now()", true}}));
    h().session().set("_dialog_registry", Value::dict({{"d1", Value::dict()}}));

    run(events->handle_page_unload(ws, json(R"({"event":"page_unload"})")));
    // Log lines end with the connection's identity as "ws=<number>".
    const std::string id = std::to_string(host::connection_identity(ws));
    EXPECT_THAT(logger.texts(LogLevel::Info),
                ElementsAre("[ClientEvents] Page unload | User: ada | App: palvar | Reason: unknown | ws=" + id,
                            "[ClientEvents] Cleaned up paused generator for block: Sign_Up | User: ada | ws=" + id));
    EXPECT_FALSE(hub->_paused_generators.contains(host::connection_identity(ws)));
    EXPECT_TRUE(hub->_paused_generators.contains(host::connection_identity(other)));
    EXPECT_FALSE(rendered_buttons::button_action_rendered(h(), "&demo.show()"));
    EXPECT_FALSE(h().session().contains("_vfunc_registry"));
    EXPECT_FALSE(h().session().contains("_dialog_registry"));

    // Nothing parked: only the first line.
    logger.clear();
    // With nothing parked any more, only the unload line is logged, now with the reason the
    // message gave.
    run(events->handle_page_unload(ws, json(R"({"event":"page_unload","reason":"navigation"})")));
    EXPECT_THAT(logger.texts(LogLevel::Info),
                ElementsAre("[ClientEvents] Page unload | User: ada | App: palvar | Reason: navigation | ws=" + id));
    EXPECT_THAT(ws.sent, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Button actions

TEST_F(ClientEventsTest, ACollectedValueIsExactlyOneArgument) {
    struct Case {
        const char* name;
        const char* action;
        const char* values;  // JSON of "collected_values", or nullptr for none
        std::vector<Value> args;
    };
    // Each vHat[n] is replaced by value n as one quoted argument, so quotes, commas and
    // parentheses in a value never split it or start a call. vHat[01] reads index 1. An index past
    // the values, or no values at all, leaves the text as written. true, null and numbers arrive
    // as "True", "None", "3" and "2.5".
    const std::vector<Case> cases = {
        {"a plain value", "&demo.show(vHat[0])", R"(["laptop"])", {"laptop"}},
        {"a single quote", "&demo.show(vHat[0])", R"(["it's"])", {"it's"}},
        {"a backslash", "&demo.show(vHat[0])", R"(["a\\b\\"])", {"a\\b\\"}},
        {"parentheses and a comma", "&demo.show(vHat[0])", R"(["x'), demo.boom(', 1"])", {"x'), demo.boom(', 1"}},
        {"a newline", "&demo.show(vHat[0])", R"(["one\ntwo"])", {"one\ntwo"}},
        {"inside the page's own double quotes",
         R"(&demo.show("name: vHat[0]!"))",
         R"(["say \"hi\" \\"])",
         {"name: say \"hi\" \\!"}},
        {"inside the page's own single quotes", "&demo.show('vHat[0]')", R"(["it's"])", {"it's"}},
        {"the same value twice", "&demo.show(vHat[0], vHat[0])", R"(["a"])", {"a", "a"}},
        {"leading zeros", "&demo.show(vHat[01])", R"(["a", "b"])", {"b"}},
        {"an index past the values stays as written", "&demo.show(vHat[1])", R"(["a"])", {"vHat[1]"}},
        {"no values", "&demo.show(vHat[0])", R"([])", {"vHat[0]"}},
        {"values missing", "&demo.show(vHat[0])", nullptr, {"vHat[0]"}},
        {"true, null and numbers as text",
         "&demo.show(vHat[0], vHat[1], vHat[2], vHat[3])",
         R"([true, null, 3, 2.5])",
         {"True", "None", "3", "2.5"}},
        {"no placeholders", "&demo.show('fixed')", R"(["a"])", {"fixed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case renders its own action first, because only a rendered action is run.
        render_buttons({c.action});
        Value message = Value::dict({{"event", "button_action"}, {"action", c.action}});
        if (c.values != nullptr) message.set("collected_values", json(c.values));
        const auto got = press(message);
        // Exactly one plugin call per press; on failure the whole log is printed to show why.
        ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(logger.texts());
        ASSERT_EQ(got[0].size(), c.args.size());
        for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_TRUE(core::equals(got[0][i], c.args[i])) << i;
    }
    // Button actions never reply on the connection, whatever their outcome.
    EXPECT_THAT(ws.sent, IsEmpty());
}

// replace_vhat is called directly. Only a decimal index inside brackets counts as a placeholder,
// and a letter before "vHat" does not stop a match: "avHat[0]" becomes a'a'. An index too large
// for the values stays as written, and values that are not a list raise TypeError.
TEST_F(ClientEventsTest, KeyedReferencesAreNotPlaceholders) {
    const Value values = json(R"(["a", "b"])");
    EXPECT_EQ(replace_vhat(R"(&x(vHat["name"], vHat[name], vHat['k'], vHat[], vHat[1))", values).action,
              R"(&x(vHat["name"], vHat[name], vHat['k'], vHat[], vHat[1))");
    EXPECT_EQ(replace_vhat("&x(vHat[1], avHat[0])", values).action, "&x('b', a'a')");
    EXPECT_EQ(replace_vhat("&x(vHat[99999999999999999999999])", values).action, "&x(vHat[99999999999999999999999])");
    EXPECT_THROW(replace_vhat("&x(vHat[0])", Value("not a list")), core::TypeError);
}

TEST_F(ClientEventsTest, AnActionRunsOnlyWhenThisPageRenderedExactlyIt) {
    struct Case {
        const char* name;
        const char* message;
        const char* warning;
    };
    // Only "&demo.show(vHat[0])" is rendered. Each case differs from it in its text, and the
    // warning names the action as sent, or "None" when it is absent.
    render_buttons({"&demo.show(vHat[0])"});
    const std::vector<Case> cases = {
        {"never rendered", R"J({"action":"&demo.show('forged')"})J",
         "[Input] Invalid or missing action: &demo.show('forged')"},
        {"rendered with other arguments", R"J({"action":"&demo.show(vHat[1])","collected_values":["a","b"]})J",
         "[Input] Invalid or missing action: &demo.show(vHat[1])"},
        {"without the &", R"J({"action":"demo.show(vHat[0])"})J",
         "[Input] Invalid or missing action: demo.show(vHat[0])"},
        {"a blank before the &", R"J({"action":" &demo.show(vHat[0])"})J",
         "[Input] Invalid or missing action:  &demo.show(vHat[0])"},
        {"empty", R"J({"action":""})J", "[Input] Invalid or missing action: "},
        {"missing", R"J({"collected_values":["a"]})J", "[Input] Invalid or missing action: None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        EXPECT_THAT(press(json(c.message)), IsEmpty());
        EXPECT_THAT(logger.texts(LogLevel::Warning), ElementsAre(c.warning));
    }
    // The page is left: its buttons are offered no more.
    run(events->handle_page_unload(ws, json(R"({"reason":"navigation"})")));
    // After unload, the same text that ran before is refused: unload forgot the rendered actions.
    EXPECT_THAT(press(json(R"J({"action":"&demo.show(vHat[0])","collected_values":["a"]})J")), IsEmpty());
    EXPECT_THAT(ws.sent, IsEmpty());

    // Bad shapes are errors of the message, raised before anything runs.
    render_buttons({"&demo.show(vHat[0])"});
    // A non-string action or non-list values raise TypeError from the handler before any plugin
    // runs, which the empty `calls` confirms.
    EXPECT_THROW(run(events->handle_button_action(ws, json(R"({"action":5})"))), core::TypeError);
    EXPECT_THROW(
        run(events->handle_button_action(ws, json(R"J({"action":"&demo.show(vHat[0])","collected_values":"ab"})J"))),
        core::TypeError);
    EXPECT_THAT(calls, IsEmpty());
}

// Rendering MAX_BUTTON_ACTIONS + 1 single actions drops the oldest, action 0, and keeps 1 through
// the cap. Rendering 1 again makes it the newest, and adding x then evicts 2, now the oldest.
TEST_F(ClientEventsTest, AConnectionKeepsItsLatestRenderedActionsUpToTheCap) {
    for (std::size_t i = 0; i <= rendered_buttons::MAX_BUTTON_ACTIONS; ++i)
        render_buttons({"&demo.show(" + std::to_string(i) + ")"});
    EXPECT_FALSE(rendered_buttons::button_action_rendered(h(), "&demo.show(0)"));
    EXPECT_TRUE(rendered_buttons::button_action_rendered(h(), "&demo.show(1)"));
    EXPECT_TRUE(rendered_buttons::button_action_rendered(
        h(), "&demo.show(" + std::to_string(rendered_buttons::MAX_BUTTON_ACTIONS) + ")"));
    // Rendered again, an action is the newest once more.
    render_buttons({"&demo.show(1)", "&demo.show(x)"});
    EXPECT_TRUE(rendered_buttons::button_action_rendered(h(), "&demo.show(1)"));
    EXPECT_FALSE(rendered_buttons::button_action_rendered(h(), "&demo.show(2)"));
}

// The io context runs on the test thread, so a different plugin_thread shows the plugin ran
// elsewhere. The four info lines trace one press: the raw message, the substitution, the call and
// the plugin's result.
TEST_F(ClientEventsTest, ThePluginRunsOffTheEventLoopAndItsFailureIsOnlyLogged) {
    render_buttons({"&demo.show(vHat[0])", "&demo.boom()"});
    EXPECT_EQ(press(json(R"J({"action":"&demo.show(vHat[0])","collected_values":["laptop"]})J")).size(), 1u);
    EXPECT_NE(plugin_thread, std::this_thread::get_id());
    EXPECT_THAT(
        logger.texts(LogLevel::Info),
        ElementsAre(
            R"J([Input] 🎯 handle_button_action CALLED! Data: {"action":"&demo.show(vHat[0])","collected_values":["laptop"]})J",
            "[Input] Substituted action: &demo.show(vHat[0]) → &demo.show('laptop')",
            "[Input] Executing plugin: &demo.show('laptop')",
            "[Input] ✅ Plugin executed successfully | User: ada | Result: laptop"));

    logger.clear();
    // The failure's message, the user and the action end up in the last record, an error with a
    // trace attached.
    press(json(R"J({"action":"&demo.boom()"})J"));
    const auto records = logger.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().level, LogLevel::Error);
    EXPECT_EQ(records.back().text,
              "[Input] ❌ Plugin execution failed: the plugin broke | User: ada | Action: &demo.boom()");
    EXPECT_TRUE(records.back().has_trace);
    EXPECT_THAT(ws.sent, IsEmpty());
}

TEST_F(ClientEventsTest, LogLinesMaskPasswordInputsAndCutLongValues) {
    // Of these five inputs, only the first four are counted as page inputs; the one with a
    // requestId is left out of secret_page_inputs. The "rp" input and the "vi" input of type
    // password are the two secrets.
    const Value inputs =
        json(R"([{"e":"rs","name":"user"},{"e":"rp","name":"pin"},{"e":"vi","name":"code","type":"password"},
                                   {"e":"rs","name":"note"},{"e":"rs","name":"given","requestId":"asked"}])");
    render_buttons({"&demo.show(vHat[0], vHat[1], vHat[2], vHat[3])"}, inputs);
    EXPECT_EQ(rendered_buttons::secret_page_inputs(h()), (std::vector<bool>{false, true, true, false}));
    const std::string long_value(1000, 'x');
    Value message = Value::dict({{"action", "&demo.show(vHat[0], vHat[1], vHat[2], vHat[3])"},
                                 {"collected_values", Value::list({"ada", "hunter2", "s3cret", long_value})}});
    // The plugin receives the real values, with no masking or cutting. Only log lines show each
    // secret as eight asterisks and a long value cut short.
    const auto got = press(message);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(core::equals(got[0][1], Value("hunter2")));
    EXPECT_TRUE(core::equals(got[0][3], Value(long_value)));
    for (const std::string& line : all_log_texts()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find(long_value), std::string::npos) << line;
    }
    EXPECT_THAT(logger.texts(LogLevel::Info),
                ::testing::Contains(HasSubstr("&demo.show('ada', '********', '********', 'xxxx")));
}

}  // namespace
}  // namespace palvar::interaction_events
