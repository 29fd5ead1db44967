// The engine and the walker in the bridge mode: nested workflows, transactions of a chunk
// sequence, block data, gate commands, and the session read under the instance's lock while
// other threads write it.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/wizard/command_dispatch.hpp"
#include "host/wizard/vwizard.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace halcor {
namespace {

using testing::ScriptedHalcor;
using testing::TempApp;

// Parses YAML text into a core::Value so blocks, dispatch answers and expected results can be
// written inline as YAML.
core::Value yaml(const char* text) { return core::from_yaml(text); }

// A chunk as text: (keys, is_gate, gate value).
std::string shape(const vwizard::StepChunk& chunk) {
    // Renders a chunk like a Python tuple so a whole chunk is checked with one string compare; for
    // example, keys Intro, Pick and Ask! with a dialog gate give "(['Intro', 'Pick', 'Ask!'],
    // True, {'vDialog': ...})".
    return "(" + core::repr(chunk.chunk_keys) + ", " + (chunk.is_gate ? "True" : "False") + ", " +
           core::repr(chunk.gate_value) + ")";
}

// The "content" of each buffered display event, in order (the event's name when it has none).
std::vector<std::string> buffered_texts(Halcor& h) {
    std::vector<std::string> out;
    // The tests expect each call to return only the events buffered since the previous call: the
    // second call in the nested-workflow test sees only the texts shown after the gate.
    const core::Value events = h.display()->collect_buffered_events();
    for (const auto& event : events.as_list()) {
        const core::Value content = event.get("data").get("content");
        // A dialog event carries no content, so its display_event name is used instead, which is
        // why "vDialog" appears among the expected texts.
        out.push_back(content.is_none() ? core::str(event.get("display_event")) : core::str(content));
    }
    return out;
}

// Matches whole lines only, not substrings, so an expected message must carry its prefix, such as
// "[OK] " or "[ERROR] ".
bool logged(const core::RecordingLogger& logger, core::LogLevel level, const std::string& line) {
    for (const auto& text : logger.texts(level)) {
        if (text == line) return true;
    }
    return false;
}

// A page app with the teams schema; data steps write app/data/app.db.
class BridgeModeTest : public ::testing::Test {
  protected:
    // The schema must be on disk before start(), because every data step with model teams relies
    // on it.
    void SetUp() override {
        app_.write("schemas/teams.yaml",
                   "teams:\n  id: {type: int, primary_key: true}\n  name: {type: str, required: true}\n");
    }
    // A terminal-built instance switched to the bridge mode, as a page load does.
    void start() {
        // Each call replaces the instance. The loops that call start() again reset walker_ first,
        // so the old walker is gone before the instance it was built on is destroyed.
        h_ = std::make_unique<ScriptedHalcor>(app_.root());
        // The walker is built from the new instance, so it has to be created after h_ is assigned;
        // the mode switch that follows makes execute_loop return a chunk sequence instead of
        // running to the end.
        walker_ = std::make_unique<BlockWalker>(**h_);
        (*h_)->display()->set_mode("vPalvar");
    }
    // In the bridge mode, execute_loop wraps a ChunkSequence in its Value; in any other mode
    // object_as gives an empty pointer, and the EXPECT reports it.
    std::shared_ptr<vwizard::ChunkSequence> run(const char* block) {
        auto sequence = walker_->execute_loop(yaml(block)).object_as<vwizard::ChunkSequence>();
        EXPECT_TRUE(sequence);
        return sequence;
    }
    // Calls next() until it returns an empty optional, so everything left on the page runs, gates
    // included, and each chunk is recorded through shape().
    std::vector<std::string> drain(vwizard::ChunkSequence& sequence) {
        std::vector<std::string> out;
        while (auto chunk = sequence.next()) out.push_back(shape(*chunk));
        return out;
    }
    // The team names in the database file, read through a connection of its own.
    std::vector<std::string> teams_on_disk() const {
        // An absent file and an absent table both give an empty list, so "nothing committed" and
        // "no database yet" compare the same.
        const auto file = app_.root() / "data" / "app.db";
        if (!std::filesystem::exists(file)) return {};
        // A separate read-only connection sees only committed rows; rows written inside a
        // transaction that is still open or was rolled back never show here.
        SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
        if (!db.tableExists("teams")) return {};
        SQLite::Statement stmt(db, "SELECT name FROM teams ORDER BY id");
        std::vector<std::string> names;
        while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
        return names;
    }
    // Writes a row through another connection, failing at once when the file is locked.
    bool another_connection_can_write() const {
        // CREATE and INSERT both need the write lock. True means no other connection holds an open
        // write transaction; IF NOT EXISTS lets the probe run any number of times on the same
        // file.
        SQLite::Database db((app_.root() / "data" / "app.db").string(), SQLite::OPEN_READWRITE);
        try {
            db.exec("CREATE TABLE IF NOT EXISTS probe (x INTEGER)");
            db.exec("INSERT INTO probe VALUES (1)");
            return true;
        } catch (const SQLite::Exception&) {
            return false;
        }
    }
    // The recording logger belongs to the current ScriptedHalcor, so after start() it holds only
    // the lines logged by that instance.
    core::RecordingLogger& logger() { return h_->logger; }

    // The temporary app directory: schemas, UI pages and data/app.db all live under its root, and
    // they outlive each start().
    TempApp app_;
    // Owned here and replaced on every start(); it is null until the first start().
    std::unique_ptr<ScriptedHalcor> h_;
    // Built on *h_ and used by run(); it must not outlive the instance it was built from.
    std::unique_ptr<BlockWalker> walker_;
};

// --- Nested workflows ----------------------------------------------------------------------------

TEST_F(BridgeModeTest, ANestedWorkflowRunsAsPartOfThePage) {
    start();
    auto sequence = run(R"Y(
Intro: {vText: intro}
Tour:
  vWizard:
    Pick: {vFunc: "&echo('blue')"}
    Ask!: {vDialog: {fields: [name]}}
    After: {vText: after the inner gate}
Outro: {if: "vHat['Tour']['Pick'] == 'blue'", vText: picked blue}
)Y");
    // This first call runs Intro, then the nested Pick, and stops at the inner gate Ask!; After
    // and Outro wait for the next call.
    const auto first = sequence->next();
    ASSERT_TRUE(first.has_value());
    // The inner keys join the page's chunk, and the inner gate ends it.
    EXPECT_EQ(shape(*first), "(['Intro', 'Pick', 'Ask!'], True, {'vDialog': {'fields': ['name']}})");
    // The inner keys' step values travel with the chunk; the page block has only its own.
    EXPECT_EQ(core::repr(first->nested_steps),
              "{'Pick': {'vFunc': \"&echo('blue')\"}, 'Ask!': {'vDialog': {'fields': ['name']}}}");
    // Pick's vFunc buffers no event, so only Intro's text and the dialog appear.
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"intro", "vDialog"}));
    // The rest runs after the gate: the inner run ends and the page goes on. The inner keys stood
    // for the step (its own key joins no chunk), and its results container stands for it in vHat.
    EXPECT_EQ(drain(*sequence), (std::vector<std::string>{"(['After', 'Outro'], False, None)"}));
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"after the inner gate", "picked blue"}));
    EXPECT_TRUE(sequence->done());
}

TEST_F(BridgeModeTest, ANestedSequenceOutlivesTheCallThatMadeIt) {
    start();
    // Parked at the inner gate, the page is resumed later from another thread; the nested engine
    // must still be there (AddressSanitizer checks).
    auto sequence = run("{Tour: {vWizard: {One: {vText: one}, Gate!: {vDialog: {fields: [x]}}, Two: {vText: two}}}}");
    ASSERT_TRUE(sequence->next().has_value());
    std::vector<std::string> rest;
    // The lambda writes rest by reference; join() completes before rest is read, so the check sees
    // the full result.
    std::thread([&] { rest = drain(*sequence); }).join();
    EXPECT_EQ(rest, (std::vector<std::string>{"(['Two'], False, None)"}));
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"one", "vDialog", "two"}));
}

TEST_F(BridgeModeTest, StepValuesOfRunsNestedDeeperComeFromTheirOwnBlocks) {
    start();
    auto sequence =
        run("{A: {vText: a}, Outer: {vWizard: {X: {vText: x}, Inner: {vWizard: {Y!: {vDialog: {fields: [y]}}}}}}}");
    const auto chunk = sequence->next();
    ASSERT_TRUE(chunk.has_value());
    // Steps from both depths, X from Outer and Y! from Inner, are gathered into one flat dict
    // keyed by step key.
    EXPECT_EQ(core::repr(chunk->nested_steps), "{'X': {'vText': 'x'}, 'Y!': {'vDialog': {'fields': ['y']}}}");
    // The inner gate was the last step at every level, so nothing is left for a second chunk.
    EXPECT_FALSE(sequence->next().has_value());
    auto plain = run("{A: {vText: a}}");
    // A page with no nested workflow leaves nested_steps as none rather than an empty dict.
    EXPECT_TRUE(plain->next()->nested_steps.is_none());
}

TEST_F(BridgeModeTest, NestedMenusDenialsAndFailuresShapeThePage) {
    start();
    struct Case {
        const char* name;
        const char* block;
        std::vector<std::string> chunks;
    };
    // Things to notice in the expected chunks: a menu gives not-a-gate with {'_paused': True} and
    // no later chunk; a gate step holding a workflow lists its own key after the inner keys, with
    // the whole vWizard block as its gate value.
    const Case cases[] = {
        {"inner menu pauses the page",
         "{A: {vText: a}, Tour: {vWizard: {Menu*: [One, Two], Never: {vText: never}}}, After: {vText: never}}",
         {"(['A', 'Menu*'], False, {'_paused': True})"}},
        {"denied inner block is skipped like a denied step",
         "{A: {vText: a}, Tour: {vWizard: {vRBAC: {require_role: admin}, In: {vText: in}}}, B: {vText: b}}",
         {"(['A', 'B'], False, None)"}},
        {"a nested step that is a gate ends the chunk once its run is over",
         "{Tour!: {vWizard: {A: {vText: a}}}, B: {vText: b}}",
         {"(['A', 'Tour!'], True, {'vWizard': {'A': {'vText': 'a'}}})", "(['B'], False, None)"}},
        {"nested in nested",
         "{Outer: {vWizard: {X: {vText: x}, Inner: {vWizard: {Y!: {vDialog: {fields: [y]}}}}, Z: {vText: z}}}}",
         {"(['X', 'Y!'], True, {'vDialog': {'fields': ['y']}})", "(['Z'], False, None)"}},
    };
    // Each case gets a fresh sequence on the same instance; clearing the buffer afterwards keeps
    // one case's events from being left over into the next.
    for (const auto& c : cases) {
        auto sequence = run(c.block);
        EXPECT_EQ(drain(*sequence), c.chunks) << c.name;
        (*h_)->display()->clear_event_buffer();
    }
}

// --- Transactions ------------------------------------------------------------------------------

constexpr const char* TWO_TEAMS = R"Y(
_transaction: true
First: {vData: {model: $teams, operation: create, data: {name: Red}}}
Second: {vData: {model: $teams, operation: create, data: {name: Blue}}}
)Y";

TEST_F(BridgeModeTest, ASequenceThatEndsNormallyCommits) {
    start();
    // The connection's own schema cache, as a page load hands it over.
    walker_->engine().set_schema_cache((*h_)->make_schema_cache((*h_)->session()));
    auto sequence = run(TWO_TEAMS);
    // Neither step is a gate, so both data steps run in one chunk and the sequence ends, which
    // commits the transaction.
    EXPECT_EQ(drain(*sequence), (std::vector<std::string>{"(['First', 'Second'], False, None)"}));
    EXPECT_EQ(teams_on_disk(), (std::vector<std::string>{"Red", "Blue"}));
    EXPECT_TRUE(logged(logger(), core::LogLevel::Info, "[OK] Transaction committed for $teams"));
    // After the commit the write lock is released, so another connection can write again.
    EXPECT_TRUE(another_connection_can_write());
}

TEST_F(BridgeModeTest, AFailingStepRollsBackAndNoLaterDataStepRuns) {
    start();
    auto sequence = run(R"Y(
_transaction: true
First: {vData: {model: $teams, operation: create, data: {name: Red}}}
Broken: {vFunc: "&missing()"}
Third: {vData: {model: $teams, operation: create, data: {name: Blue}}}
Shown: {vText: still shown}
)Y");
    // Broken fails and Third, a data step, is refused, so neither appears in the chunk; Shown is
    // no data step, so it still runs.
    EXPECT_EQ(drain(*sequence), (std::vector<std::string>{"(['First', 'Shown'], False, None)"}));
    // The rollback removes First's row as well, so nothing is committed.
    EXPECT_TRUE(teams_on_disk().empty());
    EXPECT_TRUE(logged(logger(), core::LogLevel::Error,
                       "[ERROR] Error in vWizard, rolling back transaction for $teams: Unknown function: missing"));
    EXPECT_TRUE(logged(logger(), core::LogLevel::Error,
                       "[vWizard.chunked] Error executing Third: The transaction of this run was rolled back; "
                       "the data step Third does not run"));
    EXPECT_FALSE(logged(logger(), core::LogLevel::Info, "[OK] Transaction committed for $teams"));
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"still shown"}));
    EXPECT_TRUE(another_connection_can_write());
}

TEST_F(BridgeModeTest, ASequenceDroppedOrClosedUnfinishedRollsBack) {
    // The same run is ended in two ways: dropping the last reference to the sequence, or calling
    // close().
    for (const bool close : {false, true}) {
        start();
        {
            // The local handle ends with this scope, so the cache reaches the run only through the
            // engine.
            auto cache = (*h_)->make_schema_cache((*h_)->session());
            walker_->engine().set_schema_cache(cache);
        }
        auto sequence = run(R"Y(
_transaction: true
First: {vData: {model: $teams, operation: create, data: {name: Red}}}
Gate!: {vDialog: {fields: [name]}}
Second: {vData: {model: $teams, operation: create, data: {name: Blue}}}
)Y");
        ASSERT_TRUE(sequence->next().has_value());  // parked at the gate, the transaction open
        // A new page load hands the engine another cache; the parked run keeps its own alive.
        walker_->engine().set_schema_cache((*h_)->make_schema_cache((*h_)->session()));
        // The transaction opened by First is still open while the run waits at the gate, so it
        // holds the database's write lock.
        EXPECT_FALSE(another_connection_can_write());
        if (close) {
            sequence->close();
        } else {
            sequence.reset();  // a page parked at a gate and never resumed
        }
        EXPECT_TRUE(logged(logger(), core::LogLevel::Error,
                           "[ERROR] Error in vWizard, rolling back transaction for $teams: "
                           "The run was closed before it finished"))
            << (close ? "close" : "drop");
        // Second never ran and First's row was rolled back, so the file holds no teams.
        EXPECT_TRUE(teams_on_disk().empty());
        EXPECT_TRUE(another_connection_can_write());
        // Reset before the next start() replaces h_, as the fixture requires.
        walker_.reset();
    }
}

// A nested step keyed 7 (not text) makes the nested run fail, and that failure rolls back the
// page's transaction, so First's row is gone.
TEST_F(BridgeModeTest, ANestedRunThatFailsRollsTheEnclosingTransactionBack) {
    start();
    auto sequence = run(R"Y(
_transaction: true
First: {vData: {model: $teams, operation: create, data: {name: Red}}}
Nested: {vWizard: {7: {vText: a step key that is no text}}}
)Y");
    // Only the outcome matters here: the database and the log are checked, not the chunks.
    drain(*sequence);
    EXPECT_TRUE(teams_on_disk().empty());
    EXPECT_FALSE(logged(logger(), core::LogLevel::Info, "[OK] Transaction committed for $teams"));
}

TEST_F(BridgeModeTest, OnlyAStepThatRunsOpensTheTransaction) {
    start();
    (*h_)->display()->set_mode("Kivel");
    std::vector<std::string> calls;
    // Records commit and rollback calls instead of touching the database, so the test sees which
    // aliases got a transaction.
    class Cache : public SchemaCache {
      public:
        explicit Cache(std::vector<std::string>& calls) : calls_(calls) {}
        void commit_transaction(const std::string& alias) override { calls_.push_back("commit " + alias); }
        void rollback_transaction(const std::string& alias) override { calls_.push_back("rollback " + alias); }

      private:
        std::vector<std::string>& calls_;
    } cache(calls);
    // A vWizard made directly on the instance, apart from the fixture's walker, so only this
    // recording cache is in use.
    vWizard engine(h_->instance.get());
    engine.set_schema_cache(&cache);
    RunOptions options;
    // Every dispatched data call answers {id: 1}.
    options.dispatch_fn = [](const std::string&, const core::Value&) { return yaml("{id: 1}"); };
    engine.execute_loop(yaml(R"Y(
_transaction: true
Skipped: {if: "False", vData: {model: $teams}}
Runs: {vData: {model: $users}}
)Y"),
                        options);
    // Skipped's condition is false, so $teams never opens a transaction; only $users is committed,
    // and its alias is passed without the $.
    EXPECT_EQ(calls, (std::vector<std::string>{"commit users"}));
    EXPECT_TRUE(logged(logger(), core::LogLevel::Info, "[TXN] Transaction mode enabled for $users"));
    EXPECT_FALSE(logged(logger(), core::LogLevel::Info, "[TXN] Transaction mode enabled for $teams"));
}

TEST_F(BridgeModeTest, EveryFormOfADataStepOpensTheTransactionItJoins) {
    struct Case {
        const char* block;
        std::vector<std::string> teams;
    };
    const Case cases[] = {
        {"{_transaction: true, Add: {type: vData, model: $teams, operation: create, data: {name: Flat}}}", {"Flat"}},
        {"{_transaction: true, vData: {model: $teams, operation: create, data: {name: Word}}}", {"Flat", "Word"}},
    };
    // Each case starts a new instance on the same app directory, so rows add up: the second case
    // expects Flat and Word.
    for (const auto& c : cases) {
        start();
        drain(*run(c.block));
        EXPECT_EQ(teams_on_disk(), c.teams) << c.block;
        EXPECT_TRUE(another_connection_can_write()) << c.block;
        // Reset before the next start() replaces h_.
        walker_.reset();
    }
    // The logger belongs to the last instance, so this checks the second case's commit.
    EXPECT_TRUE(logged(logger(), core::LogLevel::Info, "[OK] Transaction committed for $teams"));
}

// --- Block data ----------------------------------------------------------------------------------

TEST_F(BridgeModeTest, BlockDataIsResolvedForThePageAndItsStreamer) {
    start();
    (*h_)->display()->set_mode("Kivel");
    // Run in the terminal mode so the row is written to the end before the page reads it.
    walker_->execute_loop(yaml("{Add: {vData: {model: teams, operation: create, data: {name: Red}}}}"));
    (*h_)->display()->set_mode("vPalvar");
    auto sequence = run(R"Y(
_data:
  teams: {model: teams, fields: [name]}
Teams: {vTable: "{{ data.teams }}"}
Count: {vText: "first team {{ data.teams.0.name }}"}
)Y");
    drain(*sequence);
    const core::Value events = (*h_)->display()->collect_buffered_events();
    // _data shows nothing by itself: only the table and the text give events.
    ASSERT_EQ(events.as_list().size(), 2u);
    EXPECT_EQ(core::repr(events.as_list()[0].get("data").get("rows")), "[{'name': 'Red'}]");
    EXPECT_EQ(core::str(events.as_list()[1].get("content")), "first team Red");
    // The page streamer reads the run's context from the walker.
    EXPECT_EQ(core::repr(walker_->block_context.get("_resolved_data")), "{'teams': [{'name': 'Red'}]}");

    // The next page run gets a context of its own.
    drain(*run("{Plain: {vText: plain}}"));
    // A page without _data leaves no _resolved_data behind from the run before.
    EXPECT_FALSE(walker_->block_context.contains("_resolved_data"));
}

// --- Gate commands -------------------------------------------------------------------------------

TEST_F(BridgeModeTest, GateCommandsLogOutAndFollowLinks) {
    app_.write("app.yaml", "users:\n  ada: {password_hash: x, roles: [admin]}\n");
    app_.write("UI/index.yaml",
               "Main: {A: {vText: main}}\nTarget: {T: {vText: target shown}, G!: {vDialog: {fields: [x]}}}\n");
    start();
    {
        // The session is written under the instance lock, as a bridge handler would write it.
        auto guard = (*h_)->lock();
        (*h_)->session().set(
            "vAuth",
            core::Value::dict({{"authenticated", true}, {"username", "ada"}, {"roles", core::Value::list({"admin"})}}));
        // A page load names the page in the session this way.
        (*h_)->session().set("vVaFile", "index");
        (*h_)->session().set("vVaFolder", "@.UI");
    }
    ASSERT_TRUE((*h_)->auth()->is_authenticated());
    // The context handed to the handler for the logout command.
    const core::Value context =
        core::Value::dict({{"vConv", core::Value::dict()}, {"model", core::Value()}, {"mode", "vPalvar"}});
    // vLogout clears the session's authentication and answers with a success message.
    const core::Value out = handle_vDispatch("vLogout", yaml("{vLogout: true}"), **h_, walker_.get(), context);
    EXPECT_EQ(core::repr(out), "{'success': True, 'message': 'Logged out'}");
    EXPECT_FALSE((*h_)->auth()->is_authenticated());

    // A link runs its target in the bridge mode (to its end: nothing parks it).
    (*h_)->display()->clear_event_buffer();
    // The name Target is found in the page the session names (vVaFile index in @.UI); the run is
    // not chunked, so it goes past the gate G! and shows both events.
    handle_vDispatch("vLink", yaml("{vLink: Target}"), **h_, walker_.get(), core::Value::dict());
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"target shown", "vDialog"}));
    // A full address works even with no walker.
    handle_vDispatch("vLink", yaml("{vLink: '@.UI.index.Main'}"), **h_, nullptr, core::Value::dict());
    EXPECT_EQ(buffered_texts(**h_), (std::vector<std::string>{"main"}));
    EXPECT_EQ(core::str((*h_)->session().get("vVaFile")), "index");  // the loaded page stays

    // An unknown link target throws KeyError; the vFormat command with this value throws
    // ValueError.
    EXPECT_THROW(handle_vDispatch("vLink", yaml("{vLink: Nowhere}"), **h_), core::KeyError);
    EXPECT_THROW(handle_vDispatch("vFormat", yaml("{vFormat: c}"), **h_), core::ValueError);
}

TEST_F(BridgeModeTest, ALoopOfLinksEndsAsAFailedStepInsteadOfOverflowingTheStack) {
    app_.write("UI/index.yaml", "Loop:\n  Shown: {vText: loop shown}\n  vLink: Loop\n");
    start();
    {
        auto guard = (*h_)->lock();
        (*h_)->session().set("vVaFile", "index");
        (*h_)->session().set("vVaFolder", "@.UI");
    }
    // Loads the whole page file; block_name below picks the Loop block from it.
    const core::Value file = (*h_)->loader().handle("@.UI.index");
    RunOptions options;
    options.block_name = "Loop";
    // Called on the engine directly with options, because the walker's execute_loop takes only a
    // block.
    auto sequence = walker_->engine().execute_loop(file, options).object_as<vwizard::ChunkSequence>();
    ASSERT_TRUE(sequence);
    drain(*sequence);
    const auto shown = buffered_texts(**h_);
    // The first run and each followed link show "loop shown" once, so the count is one more than
    // the link limit before the link step fails.
    EXPECT_EQ(shown.size(), static_cast<std::size_t>(MAX_NESTED_LINKS) + 1) << shown.size();
    EXPECT_TRUE(logged(logger(), core::LogLevel::Error,
                       "[vWizard.chunked] Error executing vLink: Stopped following links at 'Loop': 32 links run "
                       "one inside another (a loop of links?)"));
}

// --- Threads ---------------------------------------------------------------------------------------

TEST(BridgeInstanceThreads, TheWorkflowSideReadsTheSessionUnderTheInstanceLock) {
    TempApp app;
    const SharedApp shared(app.root());
    // A bridge instance built on the shared app; it provides both the Halcor and the walker used
    // below.
    BridgeInstance instance(shared);
    Halcor& h = *instance.halcor;
    // require_auth is false, so the page runs without a login; denied needs the admin role, which
    // this session never has.
    const core::Value page = yaml("{vRBAC: {require_auth: false}, A: {vText: a}, B!: {vDialog: {fields: [x]}}}");
    const core::Value denied = yaml("{vRBAC: {require_role: admin}, A: {vText: a}}");
    // The blocking executor shares the walker's engine, so its RBAC check reads the same session.
    vwizard::stepper_blocking::SequentialExecutor blocking(instance.walker->engine());

    constexpr int ROUNDS = 100;
    // A bridge handler on another thread writes the session, under the lock, all the while.
    std::atomic<bool> done{false};
    // Every 64th round clears the whole session. Because vMode is set again before the lock is
    // released, a reader holding the lock always sees the bridge mode; for example, i=63 clears
    // and then restores it.
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            auto guard = h.lock();
            h.session().set("k" + std::to_string(i % 64), i);
            if (i % 64 == 63) h.session().as_dict().clear();
            h.session().set("vMode", "vPalvar");
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        auto sequence = instance.walker->execute_loop(page).object_as<vwizard::ChunkSequence>();
        // A sequence comes back only if the mode was read as vPalvar, which is true under the
        // lock.
        ASSERT_TRUE(sequence);
        while (sequence->next()) {
        }
        // The key filter also reads the session while the writer is running.
        instance.walker->engine().filter().filter_keys(page);
        // No admin role is present, so the block is refused and the check answers "vBack".
        EXPECT_EQ(core::str(blocking._check_block_rbac(denied)), "vBack");
        h.display()->clear_event_buffer();
    }
    // Stops the writer's loop; join() completes before the instance goes out of scope.
    done = true;
    writer.join();
}

}  // namespace
}  // namespace halcor
