// FormEvents over a real framework instance, walker, database and engine, with a connection that
// records what it is sent: form submission (envelopes, validation, actions, resume), the
// workflow-gate submission, function calls and page unload, and the faults mended here (a
// browser naming its own action or gate, a registration lost on a failed submission, results
// templated twice, function calls that were never rendered, secrets in log lines).

#include "bridge/messages/form_lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/message_hub.hpp"
#include "bridge/recording_connection.hpp"
#include "core/json.hpp"
#include "core/yaml.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::form_lifecycle {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ada's password is "lovelace-demo".
constexpr const char* kAppYaml = R"Y(name: Form test
users:
  ada:
    id: 1
    roles: [admin]
    password_hash: "$argon2id$v=19$m=65536,t=2,p=1$+R+sosyo+341m55zvcIYDw$SFTObEpjYXv6FiDm8dqDytzYbWTKtOayxPqtS/eYqrM"
roles:
  admin: {permissions: ["*"]}
)Y";

// A key ending in "!" is a gate, addressed in gate messages by its name without the mark ("Ask"
// for "Ask!"), while "!Confirm" comes back as "Confirm". Guarded holds a step that needs a login,
// Locked guards its whole block, and Last ends on a gate. The &mark calls let tests see which
// steps actually ran.
constexpr const char* kPage = R"Y(Start:
  Intro: {vText: hello}
  Tour:
    vWizard:
      _meta: {title: Tour}
      Ask!: {vDialog: {fields: [colour]}}
      Show: "You chose vHat[0]"
      "!Confirm": "You chose vHat['Ask'] and {{ vHat.Ask }}"
      Done: "&mark('done')"
  Last:
    vWizard:
      First: {vText: first}
      End!: {vDialog: {fields: [x]}}
  Guarded:
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Public: "&mark('public')"
      Members: {vRBAC: {require_auth: true}, vText: "&mark('members')"}
      After: "vHat[1] and vHat['Members']"
  Locked:
    vRBAC: {require_auth: true}
    vWizard:
      Ask!: {vDialog: {fields: [x]}}
      Inside: "&mark('locked')"
)Y";

// A connection that records what it is sent.
using RecordingConnection = palvar::testing::LoopbackRecordingConnection;

// Drives one task to completion on its own io_context. It rethrows whatever the task threw, and
// otherwise returns the value the completion handler stored.
template <typename T>
T run(host::Task<T> task) {
    boost::asio::io_context io;
    std::optional<T> answer;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) answer = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return *answer;
}

// Parses JSON text into a core::Value for messages, actions and expected replies.
core::Value json(const std::string& text) { return core::from_json(text); }

// Each test gets a temporary app with a user, a notes table (text required, at most 10 characters)
// and the page above, a bridge instance, and a hub whose form handler is exercised. Four functions
// are registered on the instance: mark, refuse, accept and boom.
class FormEventsTest : public ::testing::Test {
  protected:
    FormEventsTest() {
        app.write("app.yaml", kAppYaml);
        app.write("schemas/notes.yaml",
                  "notes:\n  id: {type: int, primary_key: true}\n"
                  "  text: {type: str, required: true, max_length: 10}\n  n: {type: int}\n");
        app.write("UI/ui.main.yaml", kPage);
        shared = std::make_unique<halcor::SharedApp>(app.root());
        // The BridgeInstance owns both the Halcor that h() returns and the walker given to the
        // hub.
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        // The hub makes the form handler, with its own reply envelope and parked pages.
        hub = std::make_unique<message_hub::MessageHub>(logger, nullptr, h(), instance->walker.get());
        // events is a non-owning pointer into the hub's own form handler, so it is only valid
        // while hub lives.
        events = hub->_form_events.get();
        // mark records its first argument as text (empty when called with none) under marks_mutex,
        // and returns "marked <arg>". That return value is the result seen in execute_vfunc
        // replies and in gate data such as "marked public".
        h()->vfunc.register_function("mark", [this](const core::List& args, halcor::Halcor&) {
            std::lock_guard lock(marks_mutex);
            marks.push_back(args.empty() ? std::string() : core::str(args[0]));
            return core::Value("marked " + (args.empty() ? std::string() : core::str(args[0])));
        });
        // refuse answers a mapping with "success" false, whose message a form submission passes
        // straight back to the browser.
        h()->vfunc.register_function("refuse", [](const core::List&, halcor::Halcor&) {
            return core::Value::dict({{"success", false}, {"message", "Not today."}});
        });
        // accept answers "success" true with an extra "id" field, which shows up in the reply in
        // its own position.
        h()->vfunc.register_function("accept", [](const core::List&, halcor::Halcor&) {
            return core::Value::dict({{"success", true}, {"message", "Done."}, {"id", 7}});
        });
        // boom always throws, and its message "boom failed" becomes the error text in the replies
        // and logs the tests expect.
        h()->vfunc.register_function(
            "boom", [](const core::List&, halcor::Halcor&) -> core::Value { throw core::RuntimeError("boom failed"); });
    }
    // Parked pages go before the instance whose engine their sequences use.
    ~FormEventsTest() override { hub.reset(); }

    halcor::Halcor* h() { return instance->halcor.get(); }
    core::Value session() { return h()->session(); }

    // Registers a dialog as the page streamer does.
    void register_dialog(const std::string& id, const core::Value& action, const core::Value& model = {},
                         const core::Value& fields = {}) {
        // If the session has no registry mapping yet, an empty one is created and stored before
        // the entry is added.
        core::Value registry = session().get("_dialog_registry");
        if (!registry.is_dict()) {
            registry = core::Value::dict();
            session().set("_dialog_registry", registry);
        }
        // An entry holds the action, the model, a null table and the shown fields. Submissions
        // read their action, model and table from here and never from the browser's message.
        registry.set(id, core::Value::dict(
                             {{"onSubmit", action}, {"model", model}, {"table", core::Value()}, {"fields", fields}}));
    }
    // True when the session registry still holds an entry for this id; a successful submission
    // removes it.
    bool registered(const std::string& id) {
        const core::Value registry = session().get("_dialog_registry");
        return registry.is_dict() && registry.contains(id);
    }
    // The page this connection loaded last, as a page load leaves it in the session.
    void load_page(const std::string& block = "Start") {
        // The page shown before is left: its gates were answered on it, not on this one.
        hub->_walker_events->_page_left();
        // These three session keys name the file, folder and block that a gate submission loads to
        // find the wizard. "Other" names a block the page lacks.
        session().set("vVaFile", "ui.main");
        session().set("vVaFolder", "@.UI");
        session().set("vBlock", block);
    }

    // Clears what the connection recorded, runs the handler to completion and expects it to report
    // true. It returns only the messages sent during this one call; call and gate work the same
    // way for their handlers.
    std::vector<std::string> submit(const std::string& message) {
        ws.sent.clear();
        EXPECT_TRUE(run(events->handle_form_submit(ws, json(message))));
        return ws.sent;
    }
    std::vector<std::string> gate(const std::string& message) {
        ws.sent.clear();
        EXPECT_TRUE(run(events->handle_wizard_gate_submit(ws, json(message))));
        return ws.sent;
    }
    std::vector<std::string> call(const std::string& message) {
        ws.sent.clear();
        EXPECT_TRUE(run(events->handle_execute_vfunc(ws, json(message))));
        return ws.sent;
    }
    std::vector<std::string> marked() {
        std::lock_guard lock(marks_mutex);
        return marks;
    }
    // Reads the notes straight from data/app.db in id order, answering empty when the file or the
    // table does not exist yet. This shows what a submission really stored, whatever its reply
    // said.
    std::vector<std::string> notes_on_disk() const {
        const auto file = app.root() / "data" / "app.db";
        if (!std::filesystem::exists(file)) return {};
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        if (!db.tableExists("notes")) return {};
        SQLite::Statement stmt(db, "SELECT text FROM notes ORDER BY id");
        std::vector<std::string> out;
        while (stmt.executeStep()) out.push_back(stmt.getColumn(0).getString());
        return out;
    }

    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    FormEvents* events = nullptr;
    RecordingConnection ws;
    std::mutex marks_mutex;
    std::vector<std::string> marks;
};

// --- Form submission -----------------------------------------------------------------------------

TEST_F(FormEventsTest, EachAnswerEnvelopeKeepsItsTextAndFieldOrder) {
    // An action that is none means no dialog is registered under "d1" for that case.
    struct Case {
        std::string name;
        core::Value action;  // none: nothing registered under "d1"
        std::string message;
        std::string reply;
    };
    // A read action (it answers rows, not success) is reported as a validation failure with a
    // generic error. Data that is not a mapping goes down the exception path and its explanation
    // appears in "errors". A function result without "success" gets a default success message.
    const std::vector<Case> cases = {
        {"no action",
         {},
         R"J({"dialogId":"d1","data":{},"_requestId":"r"})J",
         R"J({"success":false,"message":"Form configuration error: No onSubmit action specified.","_requestId":"r"})J"},
        {"function result with success", json(R"J({"vFunc":"&refuse()"})J"), R"J({"dialogId":"d1","data":{}})J",
         R"J({"success":false,"message":"Not today."})J"},
        {"function result with success and more", json(R"J({"vFunc":"&accept()"})J"),
         R"J({"dialogId":"d1","data":{},"_requestId":4})J",
         R"J({"success":true,"message":"Done.","id":7,"_requestId":4})J"},
        {"function result without success", json(R"J({"vFunc":"&mark('x')"})J"),
         R"J({"dialogId":"d1","data":{},"_requestId":null})J",
         R"J({"success":true,"message":"[ok] Action completed successfully!","_requestId":null})J"},
        {"data action", json(R"J({"vData":{"model":"notes","action":"insert"}})J"),
         R"J({"dialogId":"d1","data":{"text":"hi"},"_requestId":"r"})J",
         R"J({"success":true,"message":"[ok] Form submitted successfully!","_requestId":"r"})J"},
        {"data action answering rows", json(R"J({"vData":{"model":"notes","action":"read"}})J"),
         R"J({"dialogId":"d1","data":{}})J",
         R"J({"success":false,"message":"Validation failed. Please correct the errors and try again.","errors":["Action failed. Check server logs for details."]})J"},
        {"unknown action", json(R"J({"vLink":"Elsewhere"})J"), R"J({"dialogId":"d1","data":{}})J",
         R"J({"success":false,"message":"Form configuration error: Unknown action type."})J"},
        {"failing function", json(R"J({"vFunc":"&boom()"})J"), R"J({"dialogId":"d1","data":{},"_requestId":"r"})J",
         R"J({"success":false,"message":"An error occurred while submitting the form. Please try again.","errors":["boom failed"],"_requestId":"r"})J"},
        {"data that is no mapping", json(R"J({"vFunc":"&mark('x')"})J"), R"J({"dialogId":"d1","data":[1]})J",
         R"J({"success":false,"message":"An error occurred while submitting the form. Please try again.","errors":["The form's \"data\" must be a mapping of field names to values"]})J"},
    };
    for (const auto& c : cases) {
        // The registry is emptied before each case, so no entry from an earlier case (a failed one
        // keeps its dialog) can answer for this one.
        session().set("_dialog_registry", core::Value::dict());
        if (!c.action.is_none()) register_dialog("d1", c.action);
        EXPECT_THAT(submit(c.message), ElementsAre(c.reply)) << c.name;
    }
    // Of all the cases, only the insert wrote a row.
    EXPECT_THAT(notes_on_disk(), ElementsAre("hi"));
}

TEST_F(FormEventsTest, TheBrowserNeverNamesTheActionModelOrTable) {
    // An id the registry does not hold: the message's own "onSubmit" is not run.
    register_dialog("real", json(R"J({"vFunc":"&mark('registered')"})J"), "@.schemas.notes");
    // The forged id is not in the registry, so the "onSubmit" the message carries is never run.
    // Nothing is marked, and the real dialog stays registered.
    EXPECT_THAT(
        submit(R"J({"dialogId":"forged","data":{},"onSubmit":{"vFunc":"&mark('forged')"}})J"),
        ElementsAre(R"J({"success":false,"message":"Form configuration error: No onSubmit action specified."})J"));
    EXPECT_THAT(marked(), IsEmpty());
    EXPECT_TRUE(registered("real"));

    // The model and table are the registered dialog's: the message's are not read.
    session().set("_dialog_registry", core::Value::dict());
    // The message names another model and table, but the registered model applies. Its
    // 10-character limit refuses the 19-character text, and nothing reaches the disk.
    register_dialog("d2", json(R"J({"vData":{"action":"insert"}})J"), "@.schemas.notes");
    const auto replies = submit(
        R"J({"dialogId":"d2","model":"@.schemas.other","table":"elsewhere","data":{"text":"far too long a note"}})J");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json(replies[0]).get("errors"), json(R"J(["text: Must be at most 10 characters"])J")) << replies[0];
    EXPECT_THAT(notes_on_disk(), IsEmpty());
}

TEST_F(FormEventsTest, AnEntryHoldingTheActionAloneRunsWithoutTheMessagesModel) {
    // The entry is the bare action mapping, without "onSubmit" or "model" keys; it is still run,
    // with the model named in its vData, and the message's model is ignored.
    session().set("_dialog_registry",
                  core::Value::dict({{"d1", json(R"J({"vData":{"model":"notes","action":"insert"}})J")}}));
    EXPECT_THAT(submit(R"J({"dialogId":"d1","model":"@.schemas.other","data":{"text":"plain"}})J"),
                ElementsAre(R"J({"success":true,"message":"[ok] Form submitted successfully!"})J"));
    EXPECT_THAT(notes_on_disk(), ElementsAre("plain"));
}

TEST_F(FormEventsTest, AFailedValidationListsEachFieldAndTheDialogCanBeSentAgain) {
    register_dialog("d1", json(R"J({"vData":{"action":"insert"}})J"), "@.schemas.notes");
    // Each failing field is reported in the schema's field order, the reply keeps the request id,
    // and the dialog stays registered for another try.
    EXPECT_THAT(
        submit(R"J({"dialogId":"d1","data":{"text":"","n":"many"},"_requestId":1})J"),
        ElementsAre(
            R"J({"success":false,"message":"Validation failed. Please correct the errors and try again.","errors":["text: This field is required","n: Must be an integer"],"_requestId":1})J"));
    EXPECT_TRUE(registered("d1"));
    EXPECT_THAT(notes_on_disk(), IsEmpty());

    // Corrected, the same dialog goes through, once.
    EXPECT_THAT(submit(R"J({"dialogId":"d1","data":{"text":"fixed","n":"3"}})J"),
                ElementsAre(R"J({"success":true,"message":"[ok] Form submitted successfully!"})J"));
    EXPECT_FALSE(registered("d1"));
    EXPECT_THAT(
        submit(R"J({"dialogId":"d1","data":{"text":"again"}})J"),
        ElementsAre(R"J({"success":false,"message":"Form configuration error: No onSubmit action specified."})J"));
    EXPECT_THAT(notes_on_disk(), ElementsAre("fixed"));
}

TEST_F(FormEventsTest, AFailedDataActionAnswersTheDataLayersMessagesAndKeepsTheDialog) {
    // "notes" (no "@") skips the pre-flight, so the data layer itself refuses.
    register_dialog("d1", json(R"J({"vData":{"action":"insert"}})J"), "notes");
    EXPECT_THAT(
        submit(R"J({"dialogId":"d1","data":{"text":""}})J"),
        ElementsAre(
            R"J({"success":false,"message":"Validation failed. Please correct the errors and try again.","errors":["text: This field is required"]})J"));
    // The data layer's refusal is turned into the reply without leaving "_vdata_errors" behind in
    // the session.
    EXPECT_FALSE(session().contains("_vdata_errors"));
    EXPECT_TRUE(registered("d1"));
    // A value the table refuses is the user's mistake, told to the user: not an error of the server.
    EXPECT_THAT(logger.texts(core::LogLevel::Error), IsEmpty());
    EXPECT_THAT(logger.texts(core::LogLevel::Info), Contains("[FormSubmit] Action failed (result: False)"));
}

// A failed data action is the user's mistake only when the data layer refused the values; the
// server failing to run it (its database, the app's own schema) stays an error in the log.
struct DataFailureCase {
    const char* name;
    const char* model;
    const char* data;
    const char* stored_before;  // a note stored first, or none
    bool garbled_database;      // the app's database file holds no database
    bool server_fault;          // else the values were refused
};

// Runs the same test body once for each DataFailureCase over a fresh FormEventsTest fixture.
class DataFailureLevel : public FormEventsTest, public ::testing::WithParamInterface<DataFailureCase> {};

TEST_P(DataFailureLevel, OnlyRefusedValuesAreLoggedBelowError) {
    const DataFailureCase c = GetParam();
    // 4096 bytes of 'x' where the database belongs, so opening it as SQLite fails.
    if (c.garbled_database) app.write("data/app.db", std::string(4096, 'x'));
    // For TakenKey, a note with id 1 is stored first, so the second insert with the same id is
    // refused.
    if (c.stored_before != nullptr) {
        register_dialog("d0", json(R"J({"vData":{"action":"insert"}})J"), c.model);
        EXPECT_THAT(submit(std::string(R"J({"dialogId":"d0","data":)J") + c.stored_before + "}"),
                    ElementsAre(R"J({"success":true,"message":"[ok] Form submitted successfully!"})J"));
    }
    register_dialog("d1", json(R"J({"vData":{"action":"insert"}})J"), c.model);
    const auto replies = submit(std::string(R"J({"dialogId":"d1","data":)J") + c.data + "}");
    ASSERT_EQ(replies.size(), 1u);
    const core::Value reply = json(replies[0]);
    EXPECT_EQ(reply.get("success"), core::Value(false)) << replies[0];
    EXPECT_TRUE(core::truthy(reply.get("errors"))) << replies[0];
    // Neither helper key the data action may use is left in the session after a failure of either
    // kind.
    EXPECT_FALSE(session().contains("_vdata_errors"));
    EXPECT_FALSE(session().contains("_vdata_refused"));
    const std::string failed = "[FormSubmit] Action failed (result: False)";
    // Exactly one level carries the failure line: Error for a server fault, Info for refused
    // values, and for refused values nothing at all is logged at Error.
    if (c.server_fault) {
        EXPECT_THAT(logger.texts(core::LogLevel::Error), Contains(failed));
        EXPECT_THAT(logger.texts(core::LogLevel::Info), Not(Contains(failed)));
    } else {
        EXPECT_THAT(logger.texts(core::LogLevel::Error), IsEmpty());
        EXPECT_THAT(logger.texts(core::LogLevel::Info), Contains(failed));
    }
}

// Two cases are the user's (an empty required text, a duplicate key) and two are the server's (a
// garbled database file, a model the schema lacks). Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DataFailureLevel,
    ::testing::Values(DataFailureCase{"RefusedValue", "notes", R"J({"text":""})J", nullptr, false, false},
                      DataFailureCase{"TakenKey", "notes", R"J({"id":1,"text":"again"})J",
                                      R"J({"id":1,"text":"first"})J", false, false},
                      DataFailureCase{"DatabaseFault", "notes", R"J({"text":"hi"})J", nullptr, true, true},
                      DataFailureCase{"TableTheSchemaLacks", "nosuch", R"J({"text":"hi"})J", nullptr, false, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FormEventsTest, ALoginRunsWithTheSubmittedFieldsAndItsPasswordIsNeverLogged) {
    // The vLogin action takes the username and password from the submitted data. Its reply places
    // "username" between "success" and "message".
    register_dialog("d1", json(R"J({"vLogin":"palvar"})J"));
    EXPECT_THAT(submit(R"J({"dialogId":"d1","data":{"username":"ada","password":"wrong-one"}})J"),
                ElementsAre(R"J({"success":false,"username":"ada","message":"Login failed."})J"));
    // A failed login keeps the dialog, so the user can try again.
    EXPECT_TRUE(registered("d1"));
    EXPECT_THAT(submit(R"J({"dialogId":"d1","data":{"username":"ada","password":"lovelace-demo"},"_requestId":2})J"),
                ElementsAre(R"J({"success":true,"username":"ada","message":"Welcome, ada.","_requestId":2})J"));
    // The right password authenticates the instance and removes the dialog. Neither the wrong
    // password nor the right one appears in any log line.
    EXPECT_TRUE(h()->auth()->is_authenticated());
    EXPECT_FALSE(registered("d1"));
    for (const auto& text : logger.texts()) {
        EXPECT_THAT(text, Not(HasSubstr("lovelace-demo")));
        EXPECT_THAT(text, Not(HasSubstr("wrong-one")));
    }
}

TEST_F(FormEventsTest, PasswordFieldsAreMaskedInEveryLogLine) {
    // A field of type password under any name, and a password-like name; the secrets travel into
    // a function call and its error.
    register_dialog("d1", json(R"J({"vFunc":"&nosuch({{ vConv.pin }}, {{ vConv.password }}, {{ vConv.name }})"})J"), {},
                    json(R"J([{"name":"pin","type":"password"},{"name":"password"},"name"])J"));
    // The function nosuch is not registered, so the call fails after it has been logged, which
    // lets the error path's log lines be checked too.
    const auto replies = submit(R"J({"dialogId":"d1","data":{"pin":"8642","password":"hunter2","name":"Ada"}})J");
    ASSERT_EQ(replies.size(), 1u);
    bool saw_action = false;
    for (const auto& text : logger.texts()) {
        EXPECT_THAT(text, Not(HasSubstr("8642")));
        EXPECT_THAT(text, Not(HasSubstr("hunter2")));
        // The logged call shows the placeholders already filled: each password value is replaced
        // by a quoted mask, and the plain field keeps its quoted value 'Ada'.
        if (text.starts_with("[FormSubmit] Executing vFunc: ")) {
            saw_action = true;
            EXPECT_EQ(text, "[FormSubmit] Executing vFunc: &nosuch('********', '********', 'Ada')");
        }
    }
    EXPECT_TRUE(saw_action);
    // The Debug dump of the data masks both values, the field typed password ("pin") and the field
    // named "password", and leaves "name" alone.
    EXPECT_THAT(logger.texts(core::LogLevel::Debug),
                ::testing::Contains("[FormSubmit] Data: {'pin': '********', 'password': '********', 'name': 'Ada'}"));
}

TEST_F(FormEventsTest, ASubmittedValueFillsThePlaceholdersOnceAndIsNeverReadAsATemplate) {
    // The submitted text holds a placeholder, a vHat reference, a quote and another call. It is
    // substituted once as one quoted argument, so mark receives it verbatim and boom never runs.
    register_dialog("d1", json(R"J({"vFunc":"&mark({{ vConv.name }})"})J"));
    submit(R"J({"dialogId":"d1","data":{"name":"{{ vConv.name }} vHat[0] ') , &boom('"}})J");
    EXPECT_THAT(marked(), ElementsAre("{{ vConv.name }} vHat[0] ') , &boom('"));
}

// A page parked at a gate by the real engine, as the page streamer leaves it.
TEST_F(FormEventsTest, ASuccessfulSubmissionResumesTheParkedPageAfterItsReply) {
    // Two gates, each followed by one plain step. After the first gate is answered, the next chunk
    // runs up to and including the second.
    const core::Value block = core::from_yaml(R"Y(Ask!: {vDialog: {fields: [name]}}
Thanks: {vText: thanks}
Again!: {vDialog: {fields: [more]}}
Bye: {vText: bye}
)Y");
    // execute_loop returns the page's chunk sequence wrapped in a Value. Taking its first chunk
    // (the "Ask!" gate) leaves it waiting, as a page parked at chunk 1.
    const core::Value sequence = instance->walker->execute_loop(block);
    auto chunks = sequence.object_as<vwizard::ChunkSequence>();
    ASSERT_TRUE(chunks);
    ASSERT_TRUE(chunks->next()->is_gate);
    const auto id = host::connection_identity(ws);
    // The gate's form, rendered again after each refused submission, under a new id each time.
    hub->_paused_generators[id] =
        page_stream::PausedGeneratorState{sequence, block, "Page", "@.UI.ui.main.Page", "load-1", 1, {"d1", "d2"}};

    // A function answering "success" false keeps the page where it is.
    register_dialog("d1", json(R"J({"vFunc":"&refuse()"})J"));
    // A refused function reply is sent alone, and the parked page does not move from chunk 1.
    EXPECT_THAT(submit(R"J({"dialogId":"d1","data":{"name":"Ada"},"_requestId":"f1"})J"),
                ElementsAre(R"J({"success":false,"message":"Not today.","_requestId":"f1"})J"));
    EXPECT_EQ(hub->_paused_generators.at(id).chunk_num, 1);

    register_dialog("d2", json(R"J({"vFunc":"&accept()"})J"));
    // Accepted, the reply goes first and the resumed chunk second. Chunk 2 holds "Thanks" and
    // "Again!" with the gate key unmarked, and it carries the page load's id "load-1" rather than
    // the form's "f2".
    const auto replies = submit(R"J({"dialogId":"d2","data":{"name":"Ada"},"_requestId":"f2"})J");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], R"J({"success":true,"message":"Done.","id":7,"_requestId":"f2"})J");
    const core::Value chunk = json(replies[1]);
    EXPECT_EQ(chunk.get("event"), core::Value("render_chunk"));
    EXPECT_EQ(chunk.get("chunk_num"), core::Value(2));
    EXPECT_EQ(chunk.get("keys"), json(R"J(["Thanks","Again!"])J"));
    EXPECT_EQ(chunk.get("gate_key"), core::Value("Again"));
    EXPECT_EQ(chunk.get("_requestId"), core::Value("load-1"));
    EXPECT_EQ(hub->_paused_generators.at(id).chunk_num, 2);
}

// The form of the gate a page waits at needs no action: its answers are the gate's result, and
// answering it is no reason for a warning. A form without an action that is not that gate's is.
TEST_F(FormEventsTest, OnlyAFormWithoutAnActionThatIsNotTheWaitingGatesIsWarnedAbout) {
    const core::Value block = core::from_yaml(R"Y(Ask!: {vDialog: {fields: [name]}}
Thanks: {vText: thanks}
)Y");
    const core::Value sequence = instance->walker->execute_loop(block);
    auto chunks = sequence.object_as<vwizard::ChunkSequence>();
    ASSERT_TRUE(chunks);
    ASSERT_TRUE(chunks->next()->is_gate);
    // The parked state names "gate" as its dialog and "Ask!" as its waiting gate key. That is what
    // lets the form "gate" pass without an action.
    hub->_paused_generators[host::connection_identity(ws)] =
        page_stream::PausedGeneratorState{sequence, block, "Page", "@.UI.ui.main.Page", "load-1", 1, {"gate"}, "Ask!"};
    // Both dialogs are registered with no action, so only whether each one is the waiting gate's
    // form sets them apart.
    register_dialog("gate", core::Value());
    register_dialog("other", core::Value());

    struct Case {
        std::string name;
        std::string dialog_id;
        std::string first_reply;
        bool warned;
    };
    const std::string done = R"J({"success":true,"message":"[ok] Form submitted successfully!"})J";
    const std::string no_action =
        R"J({"success":false,"message":"Form configuration error: No onSubmit action specified."})J";
    // The cases run in order on the same state: after the first one the page has moved on and the
    // gate's dialog is used up. That is why the second submission of "gate" is warned about.
    const std::vector<Case> cases = {
        {"the waiting gate's form", "gate", done, false},
        {"the same form again, its page gone on", "gate", no_action, true},
        {"a dialog that is not the gate", "other", no_action, true},
        {"a dialog the server never showed", "nowhere", no_action, true},
    };
    for (const auto& c : cases) {
        logger.clear();
        const auto replies = submit(R"J({"dialogId":")J" + c.dialog_id + R"J(","data":{"name":"Ada"}})J");
        ASSERT_FALSE(replies.empty()) << c.name;
        EXPECT_EQ(replies[0], c.first_reply) << c.name;
        const std::string warning = "[FormSubmit] No server-side onSubmit for dialogId=" + c.dialog_id +
                                    "; the dialog is unknown here or its action already ran";
        if (c.warned) {
            // An unknown or consumed dialog gets two warnings, in this order.
            EXPECT_THAT(logger.texts(core::LogLevel::Warning),
                        ElementsAre(warning, "[FormSubmit] No onSubmit action provided"))
                << c.name;
        } else {
            EXPECT_THAT(logger.texts(core::LogLevel::Warning), IsEmpty()) << c.name;
            // The page went on past its gate.
            ASSERT_EQ(replies.size(), 2u) << c.name;
            EXPECT_EQ(json(replies[1]).get("keys"), json(R"J(["Thanks"])J")) << replies[1];
        }
    }
}

// --- Workflow-gate submission
// ----------------------------------------------------------------------

TEST_F(FormEventsTest, TheStepsAfterTheGateRunWithTheSubmittedValueTemplatedOnce) {
    load_page();
    // The steps after the gate come back keyed without their marks. vHat[0], vHat['Ask'] and {{
    // vHat.Ask }} all read "blue". "Done" ran on the server (marks holds "done") yet its entry
    // keeps the call text. The gate result carries no "_requestId" even though the message had
    // one.
    EXPECT_THAT(
        gate(R"J({"wizardPath":"Tour.vWizard","gateKey":"Ask","value":"blue","_requestId":"g"})J"),
        ElementsAre(
            R"J({"event":"wizard_gate_result","wizardPath":"Tour.vWizard","gateKey":"Ask","data":{"Show":"You chose blue","Confirm":"You chose blue and blue","Done":"&mark('done')"}})J"));
    EXPECT_THAT(marked(), ElementsAre("done"));
    // The browser shows the steps it was sent: their function calls are offered to it.
    EXPECT_THAT(
        call(R"J({"vfunc":"&mark('done')","requestId":"q"})J"),
        ElementsAre(R"J({"event":"execute_vfunc_response","requestId":"q","success":true,"result":"marked done"})J"));

    // A submitted reference is data: it is shown as it was typed, never read (on the page shown
    // again: a gate is answered once per page).
    load_page();
    // The value is echoed exactly as typed in every place that refers to the gate, and its
    // references are never resolved.
    EXPECT_THAT(
        gate(R"J({"wizardPath":"Tour.vWizard","gateKey":"Ask","value":"vHat['Show'] {{ vHat.Show }}"})J"),
        ElementsAre(
            R"J({"event":"wizard_gate_result","wizardPath":"Tour.vWizard","gateKey":"Ask","data":{"Show":"You chose vHat['Show'] {{ vHat.Show }}","Confirm":"You chose vHat['Show'] {{ vHat.Show }} and vHat['Show'] {{ vHat.Show }}","Done":"&mark('done')"}})J"));
}

TEST_F(FormEventsTest, AGateWithNothingAfterItAndAKeyThatNamesNoGateAnswerEmptyData) {
    // "End!" is the last step of its workflow, so nothing follows it and the data is empty.
    load_page();
    EXPECT_THAT(
        gate(R"J({"wizardPath":"Last.vWizard","gateKey":"End","value":"x"})J"),
        ElementsAre(R"J({"event":"wizard_gate_result","wizardPath":"Last.vWizard","gateKey":"End","data":{}})J"));
    // "Show" is a plain step, "Ask!" still carries its marker: neither opens the steps after them.
    for (const std::string key : {"Show", "Ask!", "Nothing"}) {
        const auto replies = gate(R"J({"wizardPath":"Tour.vWizard","gateKey":")J" + key + R"J(","value":"x"})J");
        ASSERT_EQ(replies.size(), 1u) << key;
        EXPECT_EQ(json(replies[0]).get("data"), core::Value::dict()) << key;
    }
    EXPECT_THAT(marked(), IsEmpty());
}

TEST_F(FormEventsTest, GateStepsPassTheirAccessChecks) {
    // With nobody logged in, "Members" is left out and its vHat entry is empty. So "After" reads
    // vHat[1] (Public's "marked public") plus an empty string, giving "marked public and ".
    load_page();
    // Nobody is logged in: the guarded step neither runs nor shows; its place stays, empty.
    EXPECT_THAT(
        gate(R"J({"wizardPath":"Guarded.vWizard","gateKey":"Ask","value":"v"})J"),
        ElementsAre(
            R"J({"event":"wizard_gate_result","wizardPath":"Guarded.vWizard","gateKey":"Ask","data":{"Public":"&mark('public')","After":"marked public and "}})J"));
    EXPECT_THAT(marked(), ElementsAre("public"));
    // A guard on the whole block refuses the gate outright, echoes the request id, and runs
    // nothing.
    EXPECT_THAT(gate(R"J({"wizardPath":"Locked.vWizard","gateKey":"Ask","value":"v","_requestId":5})J"),
                ElementsAre(R"J({"error":"Access denied: Locked.vWizard","_requestId":5})J"));
    EXPECT_THAT(marked(), ElementsAre("public"));
}

TEST_F(FormEventsTest, GateErrorsAreAnsweredInTheEnvelope) {
    struct Case {
        std::string message;
        std::string reply;
    };
    // These run before any page is loaded. An empty wizardPath is refused first, and otherwise the
    // missing vVaFile is reported.
    const std::vector<Case> without_page = {
        {R"J({"wizardPath":"","gateKey":"Ask","_requestId":"a"})J",
         R"J({"error":"Missing wizardPath or gateKey","_requestId":"a"})J"},
        {R"J({"wizardPath":"Tour.vWizard","gateKey":"Ask"})J", R"J({"error":"No active file in session"})J"},
    };
    for (const auto& c : without_page) EXPECT_THAT(gate(c.message), ElementsAre(c.reply)) << c.message;
    load_page();
    session().set("vVaFile", "missing");
    // A vVaFile that names no file is reported with that name.
    EXPECT_THAT(gate(R"J({"wizardPath":"Tour.vWizard","gateKey":"Ask"})J"),
                ElementsAre(R"J({"error":"Failed to load: missing"})J"));
    load_page();
    // On a loaded page, the error replies still echo "_requestId": a path that is absent, and a
    // path that leads to a string where a workflow mapping is needed.
    EXPECT_THAT(gate(R"J({"wizardPath":"Setup.Wizard","gateKey":"Ask","_requestId":1})J"),
                ElementsAre(R"J({"error":"Path not found: Setup.Wizard","_requestId":1})J"));
    EXPECT_THAT(gate(R"J({"wizardPath":"Intro.vText","gateKey":"Ask"})J"),
                ElementsAre(R"J({"error":"Wizard gate error: workflow must be dict, not str"})J"));
}

TEST_F(FormEventsTest, AGateOfAnotherConnectionsPageIsNotFound) {
    // The other connection loaded the page; this one loaded a block without the workflow.
    load_page("Other");
    // The gate is looked up only in the block this session loaded, so it is not found and nothing
    // runs.
    EXPECT_THAT(gate(R"J({"wizardPath":"Tour.vWizard","gateKey":"Ask","value":"x"})J"),
                ElementsAre(R"J({"error":"Path not found: Tour.vWizard"})J"));
    EXPECT_THAT(marked(), IsEmpty());
}

// --- Function calls and page unload
// ---------------------------------------------------------------

TEST_F(FormEventsTest, OnlyFunctionCallsRenderedToThisConnectionRun) {
    // The session's "_vfunc_registry" is keyed by the exact call text; only calls listed there may
    // run.
    session().set("_vfunc_registry", core::Value::dict({{"&mark('seen')", true}, {"&boom()", true}}));
    struct Case {
        std::string message;
        std::string reply;
    };
    // A missing requestId is answered as "". A missing vfunc, a throwing function and a call
    // absent from the registry each give "success" false with an error text.
    const std::vector<Case> cases = {
        {R"J({"vfunc":"&mark('seen')","requestId":"q1"})J",
         R"J({"event":"execute_vfunc_response","requestId":"q1","success":true,"result":"marked seen"})J"},
        {R"J({"vfunc":"&mark('seen')"})J",
         R"J({"event":"execute_vfunc_response","requestId":"","success":true,"result":"marked seen"})J"},
        {R"J({"requestId":"q2"})J",
         R"J({"event":"execute_vfunc_response","requestId":"q2","success":false,"error":"Missing vfunc string"})J"},
        {R"J({"vfunc":"&boom()","requestId":"q3"})J",
         R"J({"event":"execute_vfunc_response","requestId":"q3","success":false,"error":"boom failed"})J"},
        {R"J({"vfunc":"&mark('forged')","requestId":"q4"})J",
         R"J({"event":"execute_vfunc_response","requestId":"q4","success":false,"error":"This function call was not offered on this page"})J"},
    };
    for (const auto& c : cases) EXPECT_THAT(call(c.message), ElementsAre(c.reply)) << c.message;
    // The two offered mark calls ran, the forged one did not, and only the throwing call logged an
    // error.
    EXPECT_THAT(marked(), ElementsAre("seen", "seen"));
    EXPECT_THAT(logger.texts(core::LogLevel::Error), ElementsAre("[VFunc] Error executing &boom(): boom failed"));
}

// Both connections have a page parked. Unloading ws must drop only ws's entry, its registered
// dialogs and the calls it was offered.
TEST_F(FormEventsTest, PageUnloadDropsThisConnectionsParkedPageAndWhatItOffered) {
    RecordingConnection other;
    const auto id = host::connection_identity(ws);
    const auto other_id = host::connection_identity(other);
    hub->_paused_generators[id] = page_stream::PausedGeneratorState{{}, core::Value::dict(), "Checkout", "", {}, 1};
    hub->_paused_generators[other_id] =
        page_stream::PausedGeneratorState{{}, core::Value::dict(), "Elsewhere", "", {}, 1};
    register_dialog("d1", json(R"J({"vFunc":"&mark('x')"})J"));
    session().set("_vfunc_registry", core::Value::dict({{"&mark('x')", true}}));

    EXPECT_TRUE(run(events->handle_page_unload(ws, json(R"J({"event":"page_unload","reason":"navigation"})J"))));
    // The Info lines carry the reason and this connection's identity, then name the parked block
    // that was dropped.
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                ElementsAre("[PageUnload] Client page unloading (reason: navigation, ws=" + std::to_string(id) + ")",
                            "[PageUnload] Cleaning up paused generator for block: Checkout"));
    EXPECT_FALSE(hub->_paused_generators.contains(id));
    EXPECT_TRUE(hub->_paused_generators.contains(other_id));
    EXPECT_FALSE(registered("d1"));
    EXPECT_THAT(
        call(R"J({"vfunc":"&mark('x')","requestId":"q"})J"),
        ElementsAre(
            R"J({"event":"execute_vfunc_response","requestId":"q","success":false,"error":"This function call was not offered on this page"})J"));

    // A second unload finds nothing; a missing reason reads "unknown".
    logger.clear();
    // A second unload finds no parked page, so only the first Info line appears, with reason
    // "unknown".
    EXPECT_TRUE(run(events->handle_page_unload(ws, json(R"J({"event":"page_unload"})J"))));
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                ElementsAre("[PageUnload] Client page unloading (reason: unknown, ws=" + std::to_string(id) + ")"));
    // The handler sends at most one message for an unload.
    EXPECT_TRUE(ws.sent.empty() || ws.sent.size() == 1);
}

}  // namespace
}  // namespace palvar::form_lifecycle
