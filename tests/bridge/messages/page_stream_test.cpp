// WalkerEvents: page loads, chunk streaming, gates and resume, enrichment and the input bridge,
// over a real framework instance and walker of the bridge flavour and a recording connection.

#include "bridge/messages/page_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/events/interaction_events.hpp"
#include "bridge/message_hub.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/functions.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/server_object.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/step_results.hpp"

namespace palvar::page_stream {
namespace {

namespace asio = boost::asio;
using core::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Parses a JSON literal into a Value, so requests, chunks and buffers in the cases below can each
// be written as one raw string.
Value json(const std::string& text) { return core::from_json(text); }

// A connection that records what is sent. Input requests can be made to fail, or to hang until
// released; `on_send` sees every recorded message, on the loop.
class RecordingConnection : public host::Connection {
  public:
    // The release timer is bound to the same io_context as the page, so a hung input send waits on
    // the loop that runs everything else in these tests.
    explicit RecordingConnection(asio::io_context& io) : io_(io), release_(io) {
        // Expiring at the farthest time point means an async_wait on this timer never ends by
        // itself; only cancel() in release() lets a hung send go on.
        release_.expires_at(asio::steady_timer::time_point::max());
    }
    // Every text that got through, in sending order; load() slices it by its size before the run,
    // and tests clear it between phases to look at one phase alone.
    std::vector<std::string> sent;
    // Called after each text is recorded, with the stored copy; tests use it to answer, cancel or
    // start other work the moment a message goes out, while that send has not yet returned.
    std::function<void(const std::string&)> on_send;
    // When set, only input requests throw ConnectionClosed; every other message is still recorded,
    // so a page can go on and show its failed step.
    bool fail_input_requests = false;
    // When set, input requests wait on release_ before they are recorded, holding their sender
    // until release() is called.
    bool hang_input_requests = false;

    // An input request is told apart by a substring of its serialized text, so the check needs the
    // event written exactly as "event":"request_input", with no space after the colon.
    host::Task<void> send(std::string text) override {
        const bool input_request = text.find(R"("event":"request_input")") != std::string::npos;
        // Throwing before the push_back means a failed input request never shows up in sent or
        // reaches on_send.
        if (input_request && fail_input_requests) throw host::ConnectionClosed("The connection is closed");
        // as_tuple turns the cancel from release() into an error code instead of an exception, so
        // a released send goes on to record its text.
        if (input_request && hang_input_requests) co_await release_.async_wait(asio::as_tuple(asio::use_awaitable));
        // The text is moved into the vector, so on_send is given sent.back() rather than the
        // moved-from parameter.
        sent.push_back(std::move(text));
        if (on_send) on_send(sent.back());
    }
    // Lets hung sends go on.
    void release() { release_.cancel(); }
    // Closing does nothing and receive() yields no message at once: answers from the browser are
    // never read here but handed to client_events directly.
    host::Task<void> close(std::uint16_t, std::string) override { co_return; }
    host::Task<std::optional<std::string>> receive() override { co_return std::nullopt; }
    // As the server's connection: queued on the loop within the limit, or not at all.
    bool send_from_worker(std::string text, std::chrono::milliseconds limit) override {
        // Set only at the end of the lambda, so a thrown ConnectionClosed or a lambda that never
        // ran leaves it false.
        bool queued = false;
        // The lambda captures text and queued by reference and runs on the test's io executor,
        // within the given limit.
        const bool ran = host::run_on_loop(
            io_.get_executor(),
            [&] {
                // The same substring test as send(), but without the hang branch: worker-side
                // sends never wait on release_.
                const bool input_request = text.find(R"("event":"request_input")") != std::string::npos;
                if (input_request && fail_input_requests) throw host::ConnectionClosed("The connection is closed");
                sent.push_back(std::move(text));
                if (on_send) on_send(sent.back());
                queued = true;
            },
            limit);
        // True only when run_on_loop reports the lambda ran and the lambda got past the failure
        // check; either alone counts as not queued.
        return ran && queued;
    }
    // Fixed answers: a constant path and address, no request headers, and a connection that always
    // reports itself open to the code under test.
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "127.0.0.1:5000"; }
    std::string request_header(std::string_view) const override { return {}; }
    bool is_open() const override { return true; }

    // Parses every recorded text anew on each call, so a test can compare the parsed messages with
    // each other or with the raw texts in sent.
    std::vector<Value> messages() const {
        std::vector<Value> out;
        for (const auto& text : sent) out.push_back(core::from_json(text));
        return out;
    }

  private:
    // A reference: the fixture declares io before ws, so the context is destroyed after the
    // connection that uses it.
    asio::io_context& io_;
    asio::steady_timer release_;
};

// What each message is: its event, or the envelope's result or error.
std::vector<std::string> kinds(const std::vector<Value>& messages) {
    // One entry per message, in the same order, so ElementsAre can check a whole exchange at once.
    std::vector<std::string> out;
    for (const Value& m : messages) {
        // The order of checks decides mixed messages: an event wins over a result; an error is
        // reduced to the bare word "error"; any other shape falls back to its JSON so it shows in
        // a failure. For example {"result":"completed","_requestId":"r"} becomes
        // "result:completed".
        if (m.contains("event"))
            out.push_back(core::str(m.get("event")));
        else if (m.contains("result"))
            out.push_back("result:" + core::str(m.get("result")));
        else if (m.contains("error"))
            out.push_back("error");
        else
            out.push_back(core::to_json(m));
    }
    // Built from parsed messages, so key order inside a message never changes what kinds()
    // returns.
    return out;
}

// The pages the tests load: vVaF is the default block, Form holds two dialog gates (keys ending in
// "!"), ^Tip is a bounce-back block with one gate, Stops calls the stop function registered below,
// Question and Busy ask the browser for input, Staff requires a role, Pair has a link gate between
// two calls, and Fresh makes one call.
constexpr const char* kPages = R"yaml(
vVaF:
  Hello: {vText: Default block}
Root:
  Intro: {vText: Welcome}
Form:
  Intro: {vText: Before}
  Ask!: {vDialog: {title: First, fields: [name]}}
  Middle: {vText: Between}
  Confirm!: {vDialog: {title: Second, fields: [ok]}}
  Done: {vText: After}
^Tip:
  Tip: {vText: A tip}
  Ask!: {vDialog: {title: Tip, fields: [x]}}
  End: {vText: Back soon}
Stops:
  Stop: "&stop()"
  Next: {vText: never sent}
Question:
  Ask: {vFunc: "&ask('Your name?')"}
  Hello: {vText: Hi}
Busy:
  Ask: {vFunc: "&ask_while_busy('Name?')"}
Staff:
  vRBAC: {require_role: admin}
  Title: {vText: Staff only}
Pair:
  Early: "&echo('early')"
  Gate!: [{vLink: Target}]
  Late: {vFunc: "&echo('late')"}
Target:
  T: {vText: linked}
Fresh:
  Call: {vFunc: "&echo('fresh')"}
)yaml";

class PageStreamTest : public ::testing::Test {
  protected:
    // Builds the app in dependency order: the shared app reads the temporary folder, the instance
    // is built on it, the hub takes the instance's framework object and walker, and the client
    // events take the view that points at the hub.
    PageStreamTest() {
        app.write("app.yaml", "name: Pages\n");
        app.write("UI/ui.main.yaml", kPages);
        // A page in a nested folder, loaded with vVaFolder "@.UI.sub" to show that dotted folder
        // names reach subfolders.
        app.write("UI/sub/page.yaml", "vVaF:\n  Hello: {vText: Sub page}\n");
        // A page file that parses to an empty mapping, which the page load answers with "Failed to
        // load".
        app.write("UI/empty.yaml", "{}\n");
        // A page file that parses to a list; the load refuses it with "page file must be dict, not
        // list".
        app.write("UI/listed.yaml", "- a\n- b\n");
        // The model used by the dialog tests: each field type below is turned into one kind of
        // form field, e.g. an enum of [red, 3] becomes a select whose options are the texts "red"
        // and "3".
        app.write("schemas/people.yaml", R"(people:
  colour: {type: str, enum: [red, 3]}
  active: {type: bool, required: true}
  flag: {type: bool}
  born: {type: date}
  meta: {type: json}
  age: {type: int, default: 0}
  plain: {type: str}
)");
        // Created after the files are written, so the shared app sees them all.
        shared = std::make_unique<halcor::SharedApp>(app.root());
        instance = std::make_unique<halcor::BridgeInstance>(*shared, &logger);
        hub =
            std::make_unique<message_hub::MessageHub>(logger, nullptr, instance->halcor.get(), instance->walker.get());
        view.logger = &logger;
        view.halcor = instance->halcor.get();
        view.message_hub = hub.get();
        // The view must be filled in before this line, since the client events are built from it.
        client_events = std::make_unique<interaction_events::ClientEvents>(view);
        halcor::Halcor& h = *instance->halcor;
        // Sets the shutdown flag from inside a step, so the Stops block asks for shutdown in the
        // middle of its own chunk and its later step is never sent.
        h.vfunc.register_function("stop", [](const core::List&, halcor::Halcor& self) {
            self._shutdown_requested = true;
            return Value();
        });
        // Reads one line through the display; in this flavour that sends a request_input to the
        // page's connection and waits for its answer. With no argument the prompt is empty.
        h.vfunc.register_function("ask", [](const core::List& args, halcor::Halcor& self) {
            return Value(self.display()->read_line(args.empty() ? "" : core::str(args[0])));
        });
    }

    // The hub's own page streamer, so tests call its members against the same paused records,
    // schema caches and registries the hub keeps.
    WalkerEvents& streamer() { return *hub->_walker_events; }
    halcor::Halcor& h() { return *instance->halcor; }

    // Runs `task` on the loop until everything has finished.
    template <typename T>
    T run(host::Task<T> task) {
        std::optional<T> out;
        std::exception_ptr failure;
        // The completion handler gets a default T when the task threw, so out is only read after
        // the failure check.
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
            failure = error;
            out = std::move(value);
        });
        // Each earlier run left the context stopped; without restart the next run() would return
        // at once and the task would never execute.
        io.restart();
        io.run();
        // Rethrown on the test thread, so a task's exception fails the test where run() was
        // called, or satisfies EXPECT_THROW.
        if (failure) std::rethrow_exception(failure);
        return *out;
    }
    // The void form of run(): the same restart, run and rethrow, without a value to keep.
    void run(host::Task<void> task) {
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }
    // Returns only what this load sent: with 5 messages recorded before and 7 after, the last 2
    // come back. Messages of work the load's run started, such as a second load, are included too.
    std::vector<Value> load(RecordingConnection& connection, const std::string& request) {
        const std::size_t before = connection.sent.size();
        // Every load, even a refused one, is expected to report true from handle_walker_execution.
        EXPECT_TRUE(run(streamer().handle_walker_execution(connection, json(request))));
        std::vector<Value> all = connection.messages();
        return std::vector<Value>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    }
    // Loads on the fixture's own connection.
    std::vector<Value> load(const std::string& request) { return load(ws, request); }
    // Answers input requests the moment they are sent, as `answerer` on `answerer_ws`.
    void answer_inputs_with(const std::string& value, RecordingConnection& on,
                            RecordingConnection* answerer_ws = nullptr) {
        // Replaces on_send, so any earlier hook is dropped. Answers are spawned rather than
        // awaited, because on_send runs inside the send while the page still waits, and the answer
        // must arrive after the send returns.
        on.on_send = [this, value, &on, answerer_ws](const std::string& text) {
            const Value message = core::from_json(text);
            if (message.get("event") != Value("request_input")) return;
            // Answering from another connection lets a test send the reply from a connection other
            // than the one that was asked.
            RecordingConnection& from = answerer_ws != nullptr ? *answerer_ws : on;
            asio::co_spawn(
                io,
                client_events->handle_input_response(from, Value::dict({{"event", "input_response"},
                                                                        {"requestId", message.get("requestId")},
                                                                        {"value", value}})),
                asio::detached);
        };
    }

    // Declared first, so the temporary files exist before the app is built and are removed only
    // after everything that reads them is gone.
    halcor::testing::TempApp app;
    // Declared before the instance and hub, which are given its address, so it outlives them.
    core::RecordingLogger logger;
    asio::io_context io;
    std::unique_ptr<halcor::SharedApp> shared;
    std::unique_ptr<halcor::BridgeInstance> instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    host::ServerObject view;
    std::unique_ptr<interaction_events::ClientEvents> client_events;
    // Declared last, so it is destroyed first, while io is still alive.
    RecordingConnection ws{io};
};

// ---------------------------------------------------------------------------------------------
// Page load

TEST_F(PageStreamTest, RequestDefaultsGiveTheFolderPartLoaderPathAndBreadcrumbPath) {
    // One page load and what it must leave: the crumb trail key is the folder in its dotted form
    // plus file and block, while vVaFolder keeps the text as requested.
    struct Case {
        std::string request;
        std::string crumb_path;      // the trail the load resets
        std::string session_folder;  // "vVaFolder" as stored, as requested
    };
    // The default folder is "@.UI" and the default block is vVaF; "UI" and "@@..UI" are both
    // stored as given yet both name the trail under "@.UI".
    const std::vector<Case> cases = {
        {R"({"vVaFile":"ui.main"})", "@.UI.ui.main.vVaF", "@.UI"},
        {R"({"vVaFile":"ui.main","vVaFolder":"UI"})", "@.UI.ui.main.vVaF", "UI"},
        {R"({"vVaFile":"ui.main","vVaFolder":"@@..UI","vBlock":"Root"})", "@.UI.ui.main.Root", "@@..UI"},
        {R"({"vVaFile":"page","vVaFolder":"@.UI.sub"})", "@.UI.sub.page.vVaF", "@.UI.sub"},
    };
    // Each case loads on the same connection and session, so trails of earlier cases are still
    // there when later ones run.
    for (const auto& c : cases) {
        const auto messages = load(c.request);
        EXPECT_THAT(kinds(messages), ElementsAre("render_chunk", "result:completed")) << c.request;
        const Value session = h().session();
        // Each loaded page's trail is reset to an empty list by its load.
        const Value trails = session.get("vCrumbs").get("trails");
        ASSERT_TRUE(trails.contains(c.crumb_path)) << c.request;
        EXPECT_EQ(core::to_json(trails.get(c.crumb_path)), "[]");
        EXPECT_EQ(session.get("vVaFolder"), Value(c.session_folder));
        EXPECT_EQ(session.get("vMode"), Value("vPalvar"));
        EXPECT_EQ(session.get("_chunk_mode"), Value(true));
        EXPECT_EQ(h().vspark_obj.get("vVaFolder"), Value(c.session_folder));
    }
    // Every load keeps the other pages' trails.
    EXPECT_EQ(h().session().get("vCrumbs").get("trails").as_dict().size(), 3u);
}

// Checks the final envelope text byte for byte, including when _requestId is echoed: only when the
// request carries one, as a number or a text.
TEST_F(PageStreamTest, EachAnswerOfThePageLoadHasItsExactText) {
    struct Case {
        std::string request;
        std::string last;  // the last message, exactly
    };
    // An empty text and null for vVaFile count as missing; an unknown or empty page names its
    // folder and file, with "@.UI" when no folder was given and None for a null folder.
    const std::vector<Case> cases = {
        {R"({})", R"({"error":"Missing vVaFile parameter"})"},
        {R"({"vVaFile":"","_requestId":3})", R"({"error":"Missing vVaFile parameter","_requestId":3})"},
        {R"({"vVaFile":null})", R"({"error":"Missing vVaFile parameter"})"},
        {R"({"vVaFile":"nope"})", R"({"error":"Failed to load: @.UI/nope"})"},
        {R"({"vVaFile":"nope","vVaFolder":"UI"})", R"({"error":"Failed to load: UI/nope"})"},
        {R"({"vVaFile":"empty"})", R"({"error":"Failed to load: @.UI/empty"})"},
        {R"({"vVaFile":"ui.main","vBlock":"Missing","_requestId":"r"})",
         R"({"error":"Block 'Missing' not found in ui.main","_requestId":"r"})"},
        // A name that is not text is refused before anything is written.
        {R"({"vVaFile":"ui.main","vVaFolder":null})", R"({"error":"Failed to load: None/ui.main"})"},
        {R"({"vVaFile":"listed"})", R"({"error":"Walker execution failed: page file must be dict, not list"})"},
        {R"({"vVaFile":"ui.main","vBlock":"Root","_requestId":"r"})", R"({"result":"completed","_requestId":"r"})"},
        {R"({"vVaFile":"ui.main","vBlock":"Root"})", R"({"result":"completed"})"},
    };
    // All cases share one connection, so the last recorded text is this load's own final answer.
    for (const auto& c : cases) {
        load(c.request);
        ASSERT_FALSE(ws.sent.empty());
        EXPECT_EQ(ws.sent.back(), c.last) << c.request;
    }
}

// Every refused request gets exactly one message naming folder and file as requested, and nothing
// is written to the session.
TEST_F(PageStreamTest, PageFolderAndBlockNamesAreNamesInsideTheUiFolder) {
    // Each is refused before anything is loaded or stored.
    const std::vector<std::string> refused = {
        R"({"vVaFile":"../app"})",
        R"({"vVaFile":"ui/main"})",
        R"({"vVaFile":"ui..main"})",
        R"({"vVaFile":"ui.main","vVaFolder":"@.schemas"})",
        R"({"vVaFile":"users","vVaFolder":"schemas"})",
        R"({"vVaFile":"ui.main","vVaFolder":"@.UI/.."})",
        R"({"vVaFile":"ui.main","vVaFolder":""})",
        R"({"vVaFile":"ui.main","vBlock":"Root; x"})",
        R"({"vVaFile":"ui.main","vBlock":"$Root"})",
        R"({"vVaFile":"ui.main","vBlock":"^"})",
        R"({"vVaFile":"ui main"})",
        R"({"vVaFile":7})",
        R"({"vVaFile":"ui.main","vVaFolder":["UI"]})",
        R"({"vVaFile":"ui.main","vBlock":{"Root":1}})",
    };
    // Session checks only hold because no earlier load in this test succeeded.
    for (const auto& request : refused) {
        const Value data = json(request);
        // The expected text is built the same way for every case, e.g. "../app" gives "Failed to
        // load: @.UI/../app", and a non-text vVaFile 7 gives "Failed to load: @.UI/7".
        const auto messages = load(request);
        ASSERT_EQ(messages.size(), 1u) << request;
        EXPECT_EQ(core::str(messages[0].get("error")),
                  "Failed to load: " + core::str(data.get("vVaFolder", "@.UI")) + "/" + core::str(data.get("vVaFile")))
            << request;
        EXPECT_FALSE(h().session().contains("_chunk_mode")) << request;
        EXPECT_FALSE(h().session().contains("vVaFile")) << request;
    }
    // A bounce-back block loads by its real name.
    EXPECT_THAT(kinds(load(R"({"vVaFile":"ui.main","vBlock":"^Tip"})")), ElementsAre("render_chunk"));
}

// A panel load is marked by the presence of _renderTarget, even when it is null.
TEST_F(PageStreamTest, APanelLoadLeavesThePagesFileAndFolderAlone) {
    load(R"({"vVaFile":"ui.main","vBlock":"Root"})");
    load(R"({"vVaFile":"page","vVaFolder":"@.UI.sub","_renderTarget":null})");
    const Value session = h().session();
    // The session keeps the page's file and folder, while its block and the start-up mapping
    // follow the panel.
    EXPECT_EQ(session.get("vVaFile"), Value("ui.main"));
    EXPECT_EQ(session.get("vVaFolder"), Value("@.UI"));
    EXPECT_EQ(session.get("vBlock"), Value("vVaF"));
    EXPECT_EQ(h().vspark_obj.get("vVaFile"), Value("page"));
}

// Schema caches are kept per connection: the same one is reused by a second load on ws, and
// another connection gets its own, giving two.
TEST_F(PageStreamTest, AConnectionKeepsItsSchemaCacheAcrossLoadsAndTheInputHookGoesAfterEach) {
    load(R"({"vVaFile":"ui.main","vBlock":"Root"})");
    ASSERT_EQ(hub->_ws_schema_caches.size(), 1u);
    const auto first = hub->_ws_schema_caches.begin()->second;
    load(R"({"vVaFile":"ui.main","vBlock":"Root"})");
    EXPECT_EQ(hub->_ws_schema_caches.begin()->second, first);
    RecordingConnection other(io);
    load(other, R"({"vVaFile":"ui.main","vBlock":"Root"})");
    EXPECT_EQ(hub->_ws_schema_caches.size(), 2u);
    // After a load ends, the input hook and the pending input table are both cleared from the
    // framework object.
    EXPECT_FALSE(h()._sandbox_input);
    EXPECT_FALSE(h()._palvar_pending_inputs);
}

// A walker of a mode without chunk sequences.
class AnsweringWalker : public halcor::BlockWalker {
  public:
    using BlockWalker::BlockWalker;
    // Always answers the same text, whatever the page, so the streamer takes the one-chunk path.
    Value execute_loop(const Value&) override { return Value("vBack"); }
};

TEST_F(PageStreamTest, AWalkerAnswerThatIsNoSequenceIsSentAsOneChunk) {
    // The ~ key is left out of the chunk, the _vClass metadata goes first, and the dialog still
    // gets an id in this path.
    app.write("UI/single.yaml", R"(vVaF:
  _vClass: wide
  "~Hidden": {vText: never}
  Shown: {vText: Hello}
  Dialog: {vDialog: {title: Note, fields: [x]}}
)");
    AnsweringWalker other_walker(h());
    // A second streamer on the same logger, framework object, response builder and hub records,
    // but with the answering walker.
    WalkerEvents single(logger, &h(), &other_walker, nullptr, streamer()._build_response, hub->_paused_generators,
                        hub->_ws_schema_caches, hub->_operations);
    run(single.handle_walker_execution(ws, json(R"({"vVaFile":"single"})")));
    const auto messages = ws.messages();
    ASSERT_EQ(messages.size(), 2u);
    const Value chunk = messages[0];
    // Keys are listed in file order after the metadata, without the hidden key.
    EXPECT_EQ(core::to_json(chunk.get("keys")), R"(["_vClass","Shown","Dialog"])");
    EXPECT_EQ(chunk.get("chunk_num"), Value(1));
    EXPECT_EQ(chunk.get("is_gate"), Value(false));
    EXPECT_FALSE(chunk.contains("gate_key"));
    EXPECT_EQ(chunk.get("vBlock"), Value("vVaF"));
    EXPECT_TRUE(chunk.contains("_requestId"));
    // The chunk carries _requestId as null when the request had none.
    EXPECT_TRUE(chunk.get("_requestId").is_none());
    EXPECT_EQ(core::to_json(chunk.get("data").get("Shown")), R"({"e":"tx","content":"Hello"})");
    EXPECT_TRUE(chunk.get("data").get("Dialog").get("vDialog").contains("_dialogId"));
    EXPECT_EQ(ws.sent[1], R"({"result":"completed"})");
}

// ---------------------------------------------------------------------------------------------
// Streaming, gates and resume

TEST_F(PageStreamTest, AGateParksThePageAndEachResumeCarriesTheNumbersOn) {
    // The first chunk runs up to and including the first gate; gate_key drops the trailing "!".
    auto first = load(R"({"vVaFile":"ui.main","vBlock":"Form","_requestId":"p1"})");
    ASSERT_THAT(kinds(first), ElementsAre("render_chunk"));
    EXPECT_EQ(core::to_json(first[0].get("keys")), R"(["Intro","Ask!"])");
    EXPECT_EQ(first[0].get("is_gate"), Value(true));
    EXPECT_EQ(first[0].get("gate_key"), Value("Ask"));
    // Paused pages are kept by connection identity, one record per connection.
    const host::ConnectionId id = host::connection_identity(ws);
    ASSERT_TRUE(hub->_paused_generators.contains(id));
    EXPECT_EQ(hub->_paused_generators.at(id).chunk_num, 1);
    EXPECT_EQ(hub->_paused_generators.at(id).vBlock, "Form");
    EXPECT_EQ(hub->_paused_generators.at(id).request_id, Value("p1"));

    ws.sent.clear();
    // The resume's own request id f1 is not used for the chunk: the chunk keeps the id of the page
    // load, p1.
    run(streamer()._resume_generator_after_gate(ws, json(R"js({"_requestId":"f1"})js")));
    auto second = ws.messages();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].get("chunk_num"), Value(2));
    EXPECT_EQ(core::to_json(second[0].get("keys")), R"(["Middle","Confirm!"])");
    EXPECT_EQ(second[0].get("gate_key"), Value("Confirm"));
    EXPECT_EQ(second[0].get("_requestId"), Value("p1"));
    // A resumed chunk's dialog gets its id, and the record remembers it as its gate's form.
    EXPECT_EQ(hub->_paused_generators.at(id).chunk_num, 2);
    ASSERT_EQ(hub->_paused_generators.at(id).gate_dialogs.size(), 1u);
    // The dialog id of the resumed chunk is kept as the gate's form, and gate_step keeps the full
    // key with its "!".
    const std::string further = hub->_paused_generators.at(id).gate_dialogs[0];
    EXPECT_NE(ws.sent[0].find(R"("_dialogId":")" + further + '"'), std::string::npos);
    EXPECT_EQ(hub->_paused_generators.at(id).gate_step, "Confirm!");

    ws.sent.clear();
    run(streamer()._resume_generator_after_gate(ws, json(R"js({"_requestId":"f2"})js")));
    auto third = ws.messages();
    // The page ends on the last chunk alone; the record is removed and no completed envelope
    // follows.
    ASSERT_EQ(third.size(), 1u);  // no "completed" for a resumed page
    EXPECT_EQ(third[0].get("chunk_num"), Value(3));
    EXPECT_EQ(third[0].get("is_gate"), Value(false));
    EXPECT_TRUE(third[0].get("gate_key").is_none());
    EXPECT_FALSE(hub->_paused_generators.contains(id));

    // Nothing parked: nothing happens.
    ws.sent.clear();
    // A resume with no record for the connection sends nothing.
    run(streamer()._resume_generator_after_gate(ws, json(R"js({"_requestId":"f3"})js")));
    EXPECT_TRUE(ws.sent.empty());
}

// After a bounce-back block's last chunk, navigate_back follows with the resume's request id,
// while the chunk keeps the page's.
TEST_F(PageStreamTest, AResumedBounceBackBlockEndsWithNavigateBackForTheForm) {
    load(R"({"vVaFile":"ui.main","vBlock":"^Tip","_requestId":"p"})");
    ws.sent.clear();
    run(streamer()._resume_generator_after_gate(ws, json(R"js({"_requestId":"form"})js")));
    const auto messages = ws.messages();
    ASSERT_THAT(kinds(messages), ElementsAre("render_chunk", "navigate_back"));
    EXPECT_EQ(messages[0].get("_requestId"), Value("p"));
    EXPECT_EQ(ws.sent[1], R"({"event":"navigate_back","reason":"bounce_back_block_completed","_requestId":"form"})");
}

// A second gate on the same connection replaces the record: one record stays, with a different
// generator and the newer block.
TEST_F(PageStreamTest, ParkingAgainReplacesTheEarlierRecord) {
    load(R"({"vVaFile":"ui.main","vBlock":"Form"})");
    const Value earlier = hub->_paused_generators.begin()->second.generator;
    load(R"({"vVaFile":"ui.main","vBlock":"^Tip"})");
    ASSERT_EQ(hub->_paused_generators.size(), 1u);
    EXPECT_FALSE(hub->_paused_generators.begin()->second.generator.same(earlier));
    EXPECT_EQ(hub->_paused_generators.begin()->second.vBlock, "^Tip");
}

// With shutdown already requested, the load sends one aborted envelope with the request id and
// writes nothing.
TEST_F(PageStreamTest, ShutdownBeforeThePageAnswersAbortedAndTouchesNothing) {
    bool hook_called = false;
    // A hook set before the load shows that the aborted load leaves it in place rather than
    // clearing it as a finished load does.
    h()._sandbox_input = [&](const std::string&, const Value&) {
        hook_called = true;
        return Value();
    };
    h()._shutdown_requested = true;
    const auto messages = load(R"({"vVaFile":"ui.main","_requestId":1})");
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_EQ(ws.sent[0], R"({"result":"aborted","reason":"shutdown","_requestId":1})");
    EXPECT_FALSE(h().session().contains("_chunk_mode"));
    EXPECT_TRUE(h()._sandbox_input);  // left as it was
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                ::testing::Contains("[MessageHub] Shutdown requested: aborting the page"));
}

// Shutdown is set while the HTTP session loads, which only happens because the request carries
// _sessionId.
TEST_F(PageStreamTest, ShutdownWhileThePageFileLoadsAnswersAbortedBeforeTheWalker) {
    streamer().utils.load_http_session = [this](const Value&) -> host::Task<Value> {
        h()._shutdown_requested = true;
        co_return Value();
    };
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Stops","_sessionId":"s"})");
    // The answer has no _requestId since the request had none.
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_EQ(ws.sent[0], R"({"result":"aborted","reason":"shutdown"})");
    // Everything up to the walker was written; the steps never ran.
    EXPECT_TRUE(h().session().get("vCrumbs").get("trails").contains("@.UI.ui.main.Stops"));
    EXPECT_EQ(hub->_ws_schema_caches.size(), 1u);
    // The early-abort log line is absent, which tells this path apart from the one in the test
    // above.
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                Not(::testing::Contains("[MessageHub] Shutdown requested: aborting the page")));
}

// The stop step sets the flag during the chunk: its steps ran, but only aborted is sent, and no
// paused record is left.
TEST_F(PageStreamTest, ShutdownDuringAChunkRunsItsStepsButSendsOnlyAborted) {
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Stops"})");
    ASSERT_EQ(ws.sent.size(), 1u);
    EXPECT_EQ(ws.sent[0], R"({"result":"aborted","reason":"shutdown"})");
    EXPECT_TRUE(h()._shutdown_requested);  // the step ran
    EXPECT_TRUE(hub->_paused_generators.empty());
}

// Under shutdown a resumed bounce-back block still sends its navigate_back, with null as request
// id since the resume had none, and its record is dropped.
TEST_F(PageStreamTest, ShutdownDuringAResumeSendsNothingButTheBounceBackAndDropsTheRecord) {
    load(R"({"vVaFile":"ui.main","vBlock":"^Tip"})");
    ws.sent.clear();
    h()._shutdown_requested = true;
    run(streamer()._resume_generator_after_gate(ws, json(R"js({})js")));
    EXPECT_THAT(ws.sent,
                ElementsAre(R"({"event":"navigate_back","reason":"bounce_back_block_completed","_requestId":null})"));
    EXPECT_TRUE(hub->_paused_generators.empty());
}

// A denied block sends its notices, then navigate_back, and the load still ends completed.
TEST_F(PageStreamTest, ADeniedBlockSendsItsNoticesAndGoesBack) {
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Staff"})");
    ASSERT_THAT(kinds(messages), ElementsAre("rbac_denied", "navigate_back", "result:completed"));
    // The notice lines are joined into one message text.
    const std::string text = core::str(messages[0].get("message"));
    EXPECT_THAT(text, HasSubstr("[ACCESS DENIED]"));
    // Blank notice lines are blank lines, never a mapping written out.
    EXPECT_THAT(text, Not(HasSubstr("display_event")));
    EXPECT_EQ(ws.sent[1], R"({"event":"navigate_back","reason":"rbac_denied","_requestId":null})");
}

// Each event turns into one line: its content, else its label, numbers as their text, an empty
// content as an empty line, a plain string as itself, and any other mapping in its printed form.
TEST_F(PageStreamTest, DenialTextsAreTheTextFormsOfContentOrLabel) {
    const Value events =
        json(R"([{"content":"A"},{"label":"B"},{"content":42},{"content":"","label":""},"plain",{"x":1}])");
    // Denial data without a _signal sends only the notice, not navigate_back.
    run(streamer()._handle_rbac_denial(ws, json("{}"), json(R"js({"vRBAC_denied":true})js"), events));
    ASSERT_EQ(ws.sent.size(), 1u);  // no "_signal": no navigate_back
    EXPECT_EQ(ws.sent[0], R"({"event":"rbac_denied","message":"A\nB\n42\n\nplain\n{'x': 1}","_requestId":null})");
    ws.sent.clear();
    // No events give no message at all.
    run(streamer()._handle_rbac_denial(ws, json("{}"), json(R"js({"vRBAC_denied":true})js"), Value::list()));
    EXPECT_TRUE(ws.sent.empty());
}

// ---------------------------------------------------------------------------------------------
// Function-call signals

TEST_F(PageStreamTest, FunctionSignalsPairTheChunksSpecsWithItsResultsInOrder) {
    // Specs are found in document order, including inside lists, and paired with the results in
    // the same order; a missing result pairs with null.
    h()._vfunc_results = json(R"js([{"result":5,"stdout":"printed"}])js");
    const Value chunk = json(R"js({"A":{"vFunc":"&one()"},"B":[{"x":{"vFunc":"&two()"}}]})js");
    // A result of a mapping gives its result and a non-empty stdout; the pairing takes results
    // from the list, leaving it empty.
    run(streamer()._send_vfunc_signals(ws, json(R"js({"_requestId":"r"})js"), chunk));
    EXPECT_THAT(
        ws.sent,
        ElementsAre(
            R"js({"event":"vfunc_exec","spec":"&one()","result":5,"success":true,"_requestId":"r","stdout":"printed"})js",
            R"js({"event":"vfunc_exec","spec":"&two()","result":null,"success":true,"_requestId":"r"})js"));
    EXPECT_EQ(core::to_json(h()._vfunc_results), "[]");

    ws.sent.clear();
    // A result that is not a mapping is sent as the result itself, and an empty stdout is left
    // out.
    h()._vfunc_results = json(R"js(["plain",{"result":1,"stdout":""}])js");
    run(streamer()._send_vfunc_signals(ws, json("{}"),
                                       json(R"js({"A":{"vFunc":"&a()","vFunc2":{"vFunc":"&b()"}}})js")));
    EXPECT_THAT(
        ws.sent,
        ElementsAre(R"js({"event":"vfunc_exec","spec":"&a()","result":"plain","success":true,"_requestId":null})js",
                    R"js({"event":"vfunc_exec","spec":"&b()","result":1,"success":true,"_requestId":null})js"));
    // No specs: nothing sent, results untouched.
    ws.sent.clear();
    h()._vfunc_results = json(R"js([1])js");
    // A vFunc that is not text is no spec: nothing is sent and the results are left as they were.
    run(streamer()._send_vfunc_signals(ws, json("{}"), json(R"js({"A":{"vFunc":{"x":1}}})js")));
    EXPECT_TRUE(ws.sent.empty());
    EXPECT_EQ(core::to_json(h()._vfunc_results), "[1]");
}

// A result left by an earlier run must not be paired with this page's call.
TEST_F(PageStreamTest, FunctionResultsOfAnEarlierRunOrChunkNeverReachALaterChunk) {
    // Left by an earlier page run (a form action, say).
    h()._vfunc_results = json(R"js([{"result":"stale"}])js");
    // The call's own result comes through, not the stale one.
    auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Fresh"})");
    ASSERT_THAT(kinds(messages), ElementsAre("render_chunk", "vfunc_exec", "result:completed"));
    EXPECT_EQ(messages[1].get("result"), Value("fresh"));

    // The first chunk calls a function without a "vFunc" spec; the chunk after the gate (which
    // completes by its own link action) has its own call.
    messages = load(R"({"vVaFile":"ui.main","vBlock":"Pair"})");
    // Pair's first chunk has a call written as plain text, not as vFunc, so it sends no
    // vfunc_exec; its result does not reach the later chunk, whose vfunc_exec carries its own
    // result.
    ASSERT_THAT(kinds(messages), ElementsAre("render_chunk", "render_chunk", "vfunc_exec", "result:completed"));
    EXPECT_EQ(messages[2].get("result"), Value("late"));
}

// ---------------------------------------------------------------------------------------------
// Gate actions

TEST_F(PageStreamTest, GateActionsDecideByTheFirstKnownItemOfAnyChunkKey) {
    // Each case gives a block, the chunk keys to look in, whether an action ran, and the one
    // message it sent, if any.
    struct Case {
        std::string block;
        std::vector<std::string> keys;
        bool ran;
        std::string sent;  // the one message sent, if any
    };
    // Outcomes shown: a dialog, vLogout with vDialog, and vLogin with vFunc run nothing; a known
    // call after an unknown item runs; a gate that is a mapping and not a list runs nothing; key A
    // runs even though G! has only a dialog; keys missing from the block run nothing; vLogout with
    // vLogin logs out; an unknown function and a link to an unknown block run nothing.
    const std::vector<Case> cases = {
        {R"({"G!":[{"vDialog":{}}]})", {"G!"}, false, ""},
        {R"({"G!":[{"vLogout":true,"vDialog":{}}]})", {"G!"}, false, ""},
        {R"js({"G!":[{"vLogin":{},"vFunc":"&now()"}]})js", {"G!"}, false, ""},
        {R"js({"G!":[{"other":1},{"vFunc":"&now()"}]})js", {"G!"}, true, ""},
        {R"js({"G!":{"vFunc":"&now()"}})js", {"G!"}, false, ""},
        {R"js({"A":[{"vFunc":"&now()"}],"G!":{"vDialog":{}}})js", {"A", "G!"}, true, ""},
        {R"js({"G!":[{"vFunc":"&now()"}]})js", {"Missing", "Other"}, false, ""},
        {R"({"G!":[{"vLogout":true,"vLogin":{}}]})",
         {"G!"},
         true,
         R"({"success":true,"message":"Logged out","_requestId":null})"},
        {R"js({"G!":[{"vFunc":"&nosuch()"}]})js", {"G!"}, false, ""},
        {R"({"G!":[{"vLink":"Nowhere"}]})", {"G!"}, false, ""},
    };
    // The session names a current page file and folder before any case runs.
    h().session().set("vVaFile", "ui.main");
    h().session().set("vVaFolder", "@.UI");
    for (const auto& c : cases) {
        ws.sent.clear();
        Value keys = Value::list();
        for (const auto& k : c.keys) keys.as_list().push_back(k);
        // keys is built as a list; the last check shows a single text in its place throws
        // TypeError.
        const bool ran = run(streamer()._auto_execute_gate_actions(ws, json("{}"), Value::dict(), keys, json(c.block)));
        EXPECT_EQ(ran, c.ran) << c.block;
        if (c.sent.empty()) {
            EXPECT_TRUE(ws.sent.empty()) << c.block;
        } else {
            EXPECT_THAT(ws.sent, ElementsAre(c.sent)) << c.block;
        }
    }
    // An unknown function is logged as an error rather than thrown.
    EXPECT_THAT(logger.texts(core::LogLevel::Error),
                ::testing::Contains("GateAction vFunc failed: Unknown function: nosuch"));
    EXPECT_THROW(run(streamer()._auto_execute_gate_actions(ws, json("{}"), Value::dict(), Value("G!"), json("{}"))),
                 core::TypeError);
}

// ---------------------------------------------------------------------------------------------
// Chunk data, dialogs and data reads

TEST_F(PageStreamTest, ChunkDataHoldsTheBlocksMetadataFirstThenTheChunksOwnKeys) {
    // Metadata comes first, _vClass before _vId whatever the block's order; other _v keys, ~ keys
    // and missing keys are left out, and the chunk keys keep their own order.
    const Value block = json(R"({"A":1,"_vId":"x","~T":2,"B":3,"_vClass":"c","_vOther":4})");
    EXPECT_EQ(core::to_json(streamer()._build_chunk_data(block, json(R"js(["B","~T","Nope","A"])js"))),
              R"({"_vClass":"c","_vId":"x","B":3,"A":1})");
    // _vId named among the keys still appears once, in the metadata place.
    EXPECT_EQ(core::to_json(streamer()._build_chunk_data(block, json(R"js(["_vId","A"])js"))),
              R"({"_vClass":"c","_vId":"x","A":1})");
    EXPECT_THROW(streamer()._build_chunk_data(block, Value("A")), core::TypeError);
}

// Each case gives the chunk, the buffered tables, the chunk after reads are filled, and what is
// left in the buffer.
TEST_F(PageStreamTest, DataReadsTakeTheBufferedTablesInTheOrderTheRequestsStand) {
    struct Case {
        std::string data;
        std::string buffer;
        std::string expected;
        std::string left;
    };
    // Reads, aggregates and windows take tables from the front, one each, in the order they stand,
    // even inside lists; inserts and vData lists are not reads; an empty buffer leaves a read as
    // it was.
    const std::vector<Case> cases = {
        {R"({"S":{"vData":{"action":"read"}}})", R"([{"t":1}])", R"({"S":{"vData":{"t":1}}})", "[]"},
        {R"({"S":{"vData":{"action":"read"}},"T":{"vData":{"action":"read"}}})", R"([{"t":1}])",
         R"({"S":{"vData":{"t":1}},"T":{"vData":{"action":"read"}}})", "[]"},
        {R"({"S":{"vData":{"action":"insert"}}})", R"([{"t":1}])", R"({"S":{"vData":{"action":"insert"}}})",
         R"([{"t":1}])"},
        {R"({"S":{"vData":[{"action":"read"}]}})", R"([{"t":1}])", R"({"S":{"vData":[{"action":"read"}]}})",
         R"([{"t":1}])"},
        {R"({"S":{"vData":{"action":"aggregate"}},"U":[{"x":{"vData":{"action":"window"}}}]})", R"([{"t":1},{"t":2}])",
         R"({"S":{"vData":{"t":1}},"U":[{"x":{"vData":{"t":2}}}]})", "[]"},
        {R"({"S":{"vData":{"action":"read"}}})", "[]", R"({"S":{"vData":{"action":"read"}}})", "[]"},
    };
    for (const auto& c : cases) {
        const Value buffer = json(c.buffer);
        EXPECT_EQ(core::to_json(streamer()._resolve_vdata_reads(json(c.data), buffer)), c.expected) << c.data;
        // The buffer is used up in place, so the same Value shows what was taken.
        EXPECT_EQ(core::to_json(buffer), c.left) << c.data;
    }
    // A buffer that is not a list throws TypeError.
    EXPECT_THROW(streamer()._resolve_vdata_reads(json("{}"), Value::dict()), core::TypeError);
}

// Fields follow the schema: an enum becomes a select with its options as text, a required bool two
// radio options, an optional bool adds null, a date stays a date, json becomes a textarea, a
// default is kept; an untyped text field and a mapping stay as written.
TEST_F(PageStreamTest, DialogsGetAnIdTheirActionRegisteredAndFieldsFromTheModelsSchema) {
    const Value chunk = json(R"({"Step":{"vDialog":{"model":"@.schemas.people",
        "fields":["colour","active","flag","born","meta","age","plain",{"name":"colour"}],
        "onSubmit":{"vData":{"action":"insert"}}},"other":{"vDialog":{}}},
        "Listed":[{"vDialog":{"title":"not enriched"}}]})");
    // Enrichment returns a new chunk; the input chunk is checked below to be unchanged.
    const Value out = streamer()._enrich_vdialog_fields_in_chunk(chunk);
    const Value dialog = out.get("Step").get("vDialog");
    const std::string id = core::str(dialog.get("_dialogId"));
    // The id matches the layout of a random version 4 UUID.
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(core::to_json(dialog.get("fields")),
              R"([{"name":"colour","type":"select","options":["red","3"],"default":null},)"
              R"({"name":"active","type":"radio","options":["true","false"],"default":null},)"
              R"({"name":"flag","type":"radio","options":["true","false","null"],"default":null},)"
              R"({"name":"born","type":"date","default":null},)"
              R"({"name":"meta","type":"textarea","default":null},)"
              R"({"name":"age","default":0},"plain",{"name":"colour"}])");
    // The step's other entries are not walked; a dialog that is a list item is left alone.
    EXPECT_FALSE(out.get("Step").get("other").get("vDialog").contains("_dialogId"));
    // Only the step's own vDialog is enriched; a dialog nested under another entry or inside a
    // list keeps no id.
    EXPECT_FALSE(out.get("Listed").as_list()[0].get("vDialog").contains("_dialogId"));
    const Value registry = h().session().get("_dialog_registry");
    // The registry entry has every field as a mapping with its name, even the plain text ones.
    ASSERT_TRUE(registry.contains(id));
    // What the form handler needs: the action, the dialog's model, table and the fields as the
    // browser shows them (each with its name), which are all a submission may carry.
    EXPECT_EQ(core::to_json(registry.get(id)),
              R"({"onSubmit":{"vData":{"action":"insert"}},"model":"@.schemas.people","table":null,)"
              R"("fields":[{"name":"colour","type":"select","options":["red","3"],"default":null},)"
              R"({"name":"active","type":"radio","options":["true","false"],"default":null},)"
              R"({"name":"flag","type":"radio","options":["true","false","null"],"default":null},)"
              R"({"name":"born","type":"date","default":null},)"
              R"({"name":"meta","type":"textarea","default":null},)"
              R"({"name":"age","default":0},{"name":"plain"},{"name":"colour"}]})");
    // The input is left as it was.
    EXPECT_FALSE(chunk.get("Step").get("vDialog").contains("_dialogId"));

    // Rendered again: a new id and a second entry.
    const Value again = streamer()._enrich_single_vdialog(chunk.get("Step").get("vDialog"));
    // Each rendering gives a new id and adds another registry entry.
    EXPECT_NE(core::str(again.get("_dialogId")), id);
    EXPECT_EQ(h().session().get("_dialog_registry").as_dict().size(), 2u);

    // Without onSubmit: an id and an entry without an action (a gate's form carries its page on
    // with it). A model that loads nothing: the very same fields.
    const Value plain = json(R"({"model":"@.schemas.nothing","fields":["a"]})");
    // A model that loads nothing leaves the very same field list; the entry gets null for
    // onSubmit.
    const Value enriched = streamer()._enrich_single_vdialog(plain);
    EXPECT_TRUE(enriched.contains("_dialogId"));
    EXPECT_TRUE(enriched.get("fields").same(plain.get("fields")));
    EXPECT_EQ(h().session().get("_dialog_registry").as_dict().size(), 3u);
    EXPECT_EQ(core::to_json(h().session().get("_dialog_registry").get(enriched.get("_dialogId"))),
              R"({"onSubmit":null,"model":"@.schemas.nothing","table":null,"fields":[{"name":"a"}]})");
}

// The page's results are filled into the registered action once, at rendering; the dialog's own
// placeholders wait for the submission.
TEST_F(PageStreamTest, ARegisteredActionHasThePagesTemplatesFilledOnceAndKeepsItsDialogPlaceholders) {
    // The run's results, as the walker leaves them for the page streamer.
    auto results = std::make_shared<vwizard::step_results::StepResults>();
    // The result text itself looks like a template, showing that a filled-in result is not filled
    // again.
    results->add(Value("Pick"), Value("{{ vHat.Pick }} vHat['Pick']"));
    instance->walker->block_context = Value::dict({{"vHat", Value(results)}});
    const Value dialog = json(R"js({"onSubmit":{"vFunc":"&save({{ vHat.Pick }}, {{ vConv.name }}, vHat['Pick'])"}})js");
    const std::string id = core::str(streamer()._enrich_single_vdialog(dialog).get("_dialogId"));
    // In the call each result is one quoted argument.
    const Value registered = h().session().get("_dialog_registry").get(id).get("onSubmit");
    EXPECT_EQ(
        core::to_json(registered),
        R"js({"vFunc":"&save('{{ vHat.Pick }} vHat[\\'Pick\\']', {{ vConv.name }}, '{{ vHat.Pick }} vHat[\\'Pick\\']')"})js");
    // The submitted name fills in the dialog's placeholder as one more argument.
    core::NullLogger quiet;
    const Value submitted =
        halcor::inject_placeholders(registered, Value::dict({{"vConv", Value::dict({{"name", "x', 'extra"}})}}), quiet);
    EXPECT_EQ(core::repr(Value::list(halcor::parse_invocation(core::str(submitted.get("vFunc"))).args)),
              R"py(["{{ vHat.Pick }} vHat['Pick']", "x', 'extra", "{{ vHat.Pick }} vHat['Pick']"])py");
}

// Call texts are recorded from vFunc strings, from values starting with "&" after trimming, and
// from list items; table rows, plain text and a vFunc mapping are not.
TEST_F(PageStreamTest, TheFunctionCallsAChunkOffersAreRecordedForTheConnection) {
    streamer()._register_vfunc_specs(json(R"js({"A":{"vFunc":"&one()"},"B":"  &two() ","C":["&three()","text"],
        "D":{"vTable":{"rows":[["&not_a_call()"]]}},"E":"plain text","F":{"vFunc":{"function":"x"}}})js"));
    EXPECT_EQ(core::to_json(h().session().get("_vfunc_registry")),
              R"js({"&one()":true,"&two()":true,"&three()":true})js");
    // MAX plus 5 more specs on top of the first three leave MAX entries: the eight oldest go, the
    // first three among them.
    for (std::size_t i = 0; i < MAX_VFUNC_REGISTRY_ENTRIES + 5; ++i)
        streamer()._register_vfunc_specs(Value::dict({{"S", "&f(" + std::to_string(i) + ")"}}));
    const Value registry = h().session().get("_vfunc_registry");
    EXPECT_EQ(registry.as_dict().size(), MAX_VFUNC_REGISTRY_ENTRIES);
    EXPECT_FALSE(registry.contains("&one()"));  // the oldest went first
    EXPECT_TRUE(registry.contains("&f(" + std::to_string(MAX_VFUNC_REGISTRY_ENTRIES + 4) + ")"));
}

// The registry keeps at most MAX entries: the first and MAX plus 20 more make MAX plus 21, so the
// 21 oldest go, the first among them.
TEST_F(PageStreamTest, TheDialogRegistryIsBoundedAndDroppedAtPageUnload) {
    const Value dialog = json(R"js({"onSubmit":{"vFunc":"&now()"}})js");
    const std::string first = core::str(streamer()._enrich_single_vdialog(dialog).get("_dialogId"));
    for (std::size_t i = 0; i < MAX_DIALOG_REGISTRY_ENTRIES + 20; ++i) streamer()._enrich_single_vdialog(dialog);
    const Value registry = h().session().get("_dialog_registry");
    EXPECT_EQ(registry.as_dict().size(), MAX_DIALOG_REGISTRY_ENTRIES);
    EXPECT_FALSE(registry.contains(first));  // the oldest went first
    // Dropping the registry removes its key from the session, not just its entries.
    streamer()._drop_dialog_registry();
    EXPECT_FALSE(h().session().contains("_dialog_registry"));
}

// ---------------------------------------------------------------------------------------------
// Input requests

TEST_F(PageStreamTest, AStepAsksTheBrowserAndGoesOnWithItsAnswer) {
    // The answer is given the moment the request goes out.
    answer_inputs_with("Ada", ws);
    std::shared_ptr<halcor::PendingInputTable> table;
    // Copied before on_send is replaced, so the new hook calls the answering one instead of
    // itself.
    const auto inner = ws.on_send;
    ws.on_send = [&](const std::string& text) {
        // Taken at the first send, while the page waits, since the table is cleared from the
        // framework object after the load.
        if (!table) table = h()._palvar_pending_inputs;
        inner(text);
    };
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Question","_requestId":"q"})");
    ASSERT_THAT(kinds(messages), ElementsAre("request_input", "render_chunk", "vfunc_exec", "result:completed"));
    const std::string id = core::str(messages[0].get("requestId"));
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // The request carries only its id and prompt.
    EXPECT_EQ(ws.sent[0], R"({"event":"request_input","requestId":")" + id + R"(","prompt":"Your name?"})");
    EXPECT_EQ(messages[2].get("result"), Value("Ada"));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 0u);
    // The answer text never reaches the log.
    for (const auto& text : logger.texts()) EXPECT_THAT(text, Not(HasSubstr("Ada")));
}

// A request whose send fails fails its step: the page shows the failure in the step's place and
// goes on, and the pending table is left empty.
TEST_F(PageStreamTest, AnInputRequestOnAFailingConnectionFailsItsStepAndLeavesNoSlot) {
    ws.fail_input_requests = true;
    std::shared_ptr<halcor::PendingInputTable> table;
    ws.on_send = [&](const std::string&) {
        if (!table) table = h()._palvar_pending_inputs;
    };
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Question"})");
    // The asking step failed: the page shows its failure in its place and goes on.
    ASSERT_THAT(kinds(messages), ElementsAre("render_chunk", "result:completed"));
    EXPECT_EQ(core::to_json(messages[0].get("keys")), R"(["Ask","Hello"])");
    const Value failure = messages[0].get("data").get("Ask");
    EXPECT_EQ(failure.get("e"), Value("er"));
    EXPECT_THAT(core::str(failure.get("content")),
                HasSubstr("Ask failed: Failed to send input request: The connection is closed"));
    EXPECT_THAT(logger.texts(core::LogLevel::Error),
                ::testing::Contains("[WalkerEvents] request_input send failed: The connection is closed"));
    // The step's failure is logged as well as the send failure.
    bool step_failure_logged = false;
    for (const auto& text : logger.texts())
        step_failure_logged |= text.find("Failed to send input request: The connection is closed") != std::string::npos;
    EXPECT_TRUE(step_failure_logged);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 0u);
}

// An answer limit of 50 ms ends the wait: the step gives no result, so no vfunc_exec is sent, and
// the page goes on.
TEST_F(PageStreamTest, AnUnansweredInputRequestTimesOut) {
    streamer().input_limits.answer = 50ms;
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Question"})");
    ASSERT_THAT(kinds(messages), ElementsAre("request_input", "render_chunk", "result:completed"));
    EXPECT_EQ(core::to_json(messages[1].get("keys")), R"(["Ask","Hello"])");
    bool logged = false;
    for (const auto& text : logger.texts())
        logged |= text.find("Input timeout \u2014 no response from user") != std::string::npos;
    EXPECT_TRUE(logged);
}

// A send that cannot be queued on the loop within its limit fails rather than going out later.
TEST_F(PageStreamTest, ASendThatCannotBeDoneInTimeIsDroppedNotSentLate) {
    // The step holds the loop busy until its input request has given up on the send.
    std::atomic<bool> released{false};
    // The step posts a job that keeps the loop busy until released is set, so the input request's
    // send cannot be queued in 50 ms.
    h().vfunc.register_function("ask_while_busy", [&](const core::List& args, halcor::Halcor& self) {
        asio::post(io, [&] {
            while (!released) std::this_thread::sleep_for(1ms);
        });
        try {
            const Value answer = Value(self.display()->read_line(core::str(args[0])));
            // Set on both paths, so the busy job ends whether the read returns or throws.
            released = true;
            return answer;
        } catch (...) {
            released = true;
            throw;
        }
    });
    streamer().input_limits.send = 50ms;
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Busy"})");
    // No request_input went out after the loop was free again; the failed step is shown.
    EXPECT_THAT(kinds(messages), ElementsAre("render_chunk", "result:completed"));
    EXPECT_EQ(core::to_json(messages[0].get("keys")), R"(["Ask"])");
    EXPECT_THAT(logger.texts(core::LogLevel::Error),
                ::testing::Contains("[WalkerEvents] request_input send failed: timed out after 50 ms"));
}

// Answers from a connection the request was not sent to are only warned about; the owner's later
// answer is the one taken.
TEST_F(PageStreamTest, OnlyTheConnectionAnInputRequestWentToCanAnswerIt) {
    RecordingConnection stranger(io);
    // The stranger answers first, then the page's own connection.
    ws.on_send = [&](const std::string& text) {
        const Value message = core::from_json(text);
        if (message.get("event") != Value("request_input")) return;
        const Value id = message.get("requestId");
        // The id is captured by value, since the coroutine runs after this hook has returned.
        asio::co_spawn(
            io,
            [&, id]() -> host::Task<void> {
                const Value from_stranger = Value::dict({{"requestId", id}, {"value", "Mallory"}});
                const Value from_owner = Value::dict({{"requestId", id}, {"value", "Ada"}});
                co_await client_events->handle_input_response(stranger, from_stranger);
                co_await client_events->handle_input_response(ws, from_owner);
            },
            asio::detached);
    };
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Question"})");
    ASSERT_THAT(kinds(messages), ElementsAre("request_input", "render_chunk", "vfunc_exec", "result:completed"));
    EXPECT_EQ(messages[2].get("result"), Value("Ada"));
    bool warned = false;
    for (const auto& text : logger.texts(core::LogLevel::Warning))
        warned |= text.find("from a connection it was not asked of") != std::string::npos;
    EXPECT_TRUE(warned);
}

// An answer without an id is warned about once, and its value is kept out of the log.
TEST_F(PageStreamTest, AnInputAnswerWithoutARequestIdIsOnlyWarnedAbout) {
    run(client_events->handle_input_response(ws, json(R"({"value":"secret"})")));
    EXPECT_THAT(logger.texts(core::LogLevel::Warning), ElementsAre("[Input] Input response without a request id"));
    for (const auto& text : logger.texts()) EXPECT_THAT(text, Not(HasSubstr("secret")));
}

// A second load on the same connection, started from the first load's input request, cancels the
// first load's wait.
TEST_F(PageStreamTest, ANewPageLoadEndsTheInputWaitOfTheLoadBeforeIt) {
    // The first load waits for an answer that never comes; the second one takes over at once.
    ws.on_send = [&](const std::string& text) {
        if (text.find("request_input") == std::string::npos) return;
        asio::co_spawn(io,
                       streamer().handle_walker_execution(
                           ws, json(R"js({"vVaFile":"ui.main","vBlock":"Root","_requestId":"second"})js")),
                       asio::detached);
    };
    const auto started = std::chrono::steady_clock::now();
    load(R"({"vVaFile":"ui.main","vBlock":"Question","_requestId":"first"})");
    // The 30 s bound only shows the first load did not wait out its answer limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    const auto messages = ws.messages();
    ASSERT_FALSE(messages.empty());
    // The last message belongs to the second load.
    EXPECT_EQ(core::to_json(messages.back()), R"js({"result":"completed","_requestId":"second"})js");
    bool cancelled = false;
    for (const auto& text : logger.texts())
        cancelled |= text.find("Input cancelled: the page was left") != std::string::npos;
    EXPECT_TRUE(cancelled);
}

// The close is posted, so it runs after the request_input send returns and while the page waits.
TEST_F(PageStreamTest, AClosedConnectionEndsTheInputWaitOfItsPageAtOnce) {
    // The connection closes while its page waits for an answer: the wait ends without its time
    // limit, and later requests of the page are refused at once.
    ws.on_send = [&](const std::string& text) {
        if (text.find("request_input") != std::string::npos) asio::post(io, [&] { streamer()._connection_closed(); });
    };
    const auto started = std::chrono::steady_clock::now();
    const auto messages = load(R"({"vVaFile":"ui.main","vBlock":"Question"})");
    // The wait ends well before its time limit; the page still sends its chunk and ends completed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_THAT(kinds(messages), ElementsAre("request_input", "render_chunk", "result:completed"));
    bool cancelled = false;
    for (const auto& text : logger.texts())
        cancelled |= text.find("Input cancelled: the page was left") != std::string::npos;
    EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace palvar::page_stream
