#pragma once
// stepper_progressive: ChunkedExecutor, the execution strategy of the bridge mode, and the chunk
// sequence it answers.
//
// `execute` runs nothing. It answers a ChunkSequence (inside a core::Value) that runs the block's
// steps one at a time as its chunks are requested, and cuts them into chunks:
//   - block denial: ([], false, {"vRBAC_denied": True, "_signal": "navigate_back"}), after which
//     the sequence ends with "vBack";
//   - menu pause: (keys up to the menu key, false, {"_paused": True}) when a key holding "*"
//     returned none; the sequence then ends with none;
//   - gate: (keys up to the gate key, true, the gate step's value from the block) after a key
//     holding "!" ran, or a step that the run was told waits as a gate (execute_sequence's
//     `gate_steps`); the next request goes on after the gate with a new key list;
//   - final: (the remaining keys, false, none) at the end of the block; then the end, with none;
//   - before a question: (the keys run so far, false, none) before a step that asks for input
//     ("vInput"), so that what the page showed before the question is out before it is asked.
// A denied step (also a guest-only step met by a logged-in user) and a step the dispatch function
// answers SkippedStep for (services.hpp) are skipped and join no chunk. A step whose dispatch
// throws joins no chunk either; its chunk tells of it (StepChunk::failures), so that a consumer
// can show the failure in its place. Step results are only tested for none, except one:
//
// Nested runs: a step whose result is itself a chunk sequence (a nested workflow run in the
// bridge mode) runs as part of this one. The nested sequence is drained in place: the keys of
// its chunks join this sequence's running chunk, and its gates and its menu pause end this
// sequence's chunks the same way. Those keys stand for the step: its own key joins no chunk
// (its definition would show the nested steps a second time), unless it is a gate key, which
// ends the running chunk once the nested run is over. A nested run whose block is denied, or
// that fails, counts as a denied or failing step.
//
// A block's "_data" queries are resolved into the run context before its first step, as the
// blocking strategy does (see data_prefetch.hpp).
//
// The sequence is an explicit state machine rather than a coroutine frame, so that it can be
// parked across a form submission and resumed later on any thread. It serves one consumer at a
// time: a request while one of its steps is running (from inside that step or from another
// thread) is refused with core::ValueError("generator already executing").

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "workflow/execution/stepper_base.hpp"
#include "workflow/host_api/wizard_host.hpp"

namespace vwizard::stepper_progressive {

// One chunk of a run.
struct StepChunk {
    // The keys whose steps ran in this chunk, in block order (a list of texts). The sequence never
    // changes a list after it handed it out.
    core::Value chunk_keys;
    // True only when the chunk ends at a gate step.
    bool is_gate = false;
    // The gate step's value, a signal mapping ({"_paused": True} or the block-denial mapping), or
    // none for a final chunk.
    core::Value gate_value;
    // The step values of the chunk's keys that came from nested runs (a dict of key to the
    // nested block's value), for a consumer that builds the chunk's content from its block; none
    // when every key is a key of the sequence's own block. Not part of the triple.
    core::Value nested_steps;
    // The steps of the chunk that failed, nested runs' included, in order: a list of
    // [key, the failure's text, where it stands (the number of chunk_keys before it)]; none when
    // no step failed. Not part of the triple.
    core::Value failures = {};

    // The triple (chunk_keys, is_gate, gate_value) as a core tuple; the key list is shared.
    core::Value to_value() const;
};

class ChunkedExecutor;

// The resumable chunk sequence of one run. Made only by ChunkedExecutor::execute, always owned
// by a std::shared_ptr. A request keeps the sequence alive until it returns, even when a step
// drops the last outside reference to it.
//
// Lifetime: the sequence keeps alive what its steps use: its strategy (when that is owned by a
// std::shared_ptr), a nested sequence it is draining, and whatever its maker hands to hold()
// (the engine of the run, for instance).
//
// End of the run: the functions given to on_end are called once, when the sequence ends:
//   - with a null error when it ran to its end (its last request answered "no more chunks");
//   - with the error that ended it, when an error escaped a request;
//   - with core::RuntimeError("The run was closed before it finished") when it is closed, or
//     destroyed, before its end (a page parked at a gate and never resumed, for instance).
// An error of such a function reaches the caller of the request or of close(); in the
// destructor it cannot, so functions called from there must deal with their own failures.
class ChunkSequence : public core::Object, public std::enable_shared_from_this<ChunkSequence> {
  public:
    enum class State { Created, AfterDenial, AfterMenuPause, AfterGate, BeforeQuestion, AfterFinal, Ended };
    using EndFn = std::function<void(const std::exception* error)>;

    ChunkSequence(const ChunkSequence&) = delete;
    ChunkSequence& operator=(const ChunkSequence&) = delete;
    ~ChunkSequence() override;

    // The next chunk, or nullopt when the sequence has ended (see result()). Runs the steps up to
    // the next chunk on the calling thread. An error that escapes a step's protected dispatch
    // (access check, logger, block gate, key filter, dispatch factory) ends the sequence and
    // propagates. A request while a step of this sequence runs throws core::ValueError.
    std::optional<StepChunk> next();
    // As next(), handing a value with the request. A value other than none with the first request
    // throws core::TypeError and ends the sequence; later values are ignored.
    std::optional<StepChunk> send(const core::Value& value);
    // Ends the sequence where it stands; no further step runs. Closing an ended sequence does
    // nothing; closing while a step runs throws core::ValueError.
    void close();
    // As close(), but the sequence only ends here: what its end still has to do (the on_end
    // functions, a run's rollback among them, and those of a nested run) is answered, for the
    // caller to run where blocking is allowed (a worker thread) while the sequence's own state
    // stays with the thread that advances it. Empty when the sequence had already ended.
    std::function<void()> close_deferred();

    // Adds a function called when the run ends (see the class comment); functions run in the
    // order they were added. Added to an ended sequence, it is never called.
    void on_end(EndFn fn);
    // Keeps `owner` alive for as long as the sequence lives.
    void hold(std::shared_ptr<const void> owner);
    // The run context given to execute (none when none was given).
    const core::Value& context() const { return context_; }

    // True once the sequence has ended (by its last request, an error or close()).
    bool done() const;
    // The end result: "vBack" after a block denial, none otherwise (also before the end).
    core::Value result() const;
    // Where the sequence stands.
    State state() const;

    // core::Object
    std::string type_name() const override { return "generator"; }
    std::string repr() const override { return "<generator object ChunkedExecutor.execute>"; }

  private:
    friend class ChunkedExecutor;
    // What the first request needs, dropped once it has started the run.
    struct Arguments {
        core::Value items_dict;
        DispatchFn dispatch_fn;
        core::Value start_key;
        core::Value block_name;
        core::Value gate_steps;  // see execute_sequence
    };
    // The state of what few runs meet (nested runs, failed steps, a refused block), made when
    // first needed: a page that waits keeps no room for it.
    struct Rare {
        core::Value current_nested;    // the step values of the chunk's keys from nested runs, or none
        core::Value current_failures;  // the failures among its steps, or none
        core::Value gate_signal;
        std::shared_ptr<ChunkSequence> nested;  // the nested run of the step at idx_, if any
        std::optional<StepChunk> drained;       // the chunk drain_nested answered last
        core::Value gate_steps;                 // the run's gate_steps, for the nested runs of its steps
    };
    ChunkSequence(ChunkedExecutor& strategy, std::shared_ptr<ChunkedExecutor> keep_alive, Arguments arguments,
                  core::Value context);

    Rare& rare();
    // The nested run of the step at idx_, or null.
    ChunkSequence* nested() const { return rare_ ? rare_->nested.get() : nullptr; }
    // A new running chunk at `from`, with no nested steps and no failures.
    void begin_chunk(std::size_t from);

    std::optional<StepChunk> resume(const core::Value* sent);
    // Runs from the current state to the next chunk or the end. Called by the one running
    // consumer only.
    // The frames of advance and run_steps stay on the stack while a step waits (a page that asks
    // its browser for input): what is not the way into a step runs in calls of their own.
    std::optional<StepChunk> advance();
    // The first request's set-up: the block, its access check, its data and its keys. False when
    // the block is refused: its chunk is denial_chunk().
    bool begin_run();
    std::optional<StepChunk> denial_chunk();
    // Advances the nested run of the step at idx_ (drain_nested); true when that answered a chunk
    // of this sequence, which Rare::drained then holds.
    bool drains_to_a_chunk();
    // After a gate: the next chunk begins after the gate key (or goes on in the nested run).
    void pass_gate();
    // After the last chunk (a denial's, a menu pause's or the final one): the run ends.
    void end_after_last_chunk();
    std::optional<StepChunk> run_steps();
    // How a step that answered something other than none goes on.
    enum class Outcome { JoinChunk, NextStep, Pause };
    Outcome step_answered(const core::Value& key_value, const core::Value& value, core::Value& result);
    // The step at `idx_` threw `error`: logged, noted in the chunk, and skipped.
    void step_threw(const core::Value& key_value, const std::exception& error);
    void log_processing(const core::Value& key_value) const;
    // True when the access rules `rules` of the step `key` deny it (its notice shown).
    bool denied(const std::string& key, const core::Value& rules) const;
    // The chunk before a question, the chunk of a menu pause, and the end of the block's steps.
    std::optional<StepChunk> before_question();
    std::optional<StepChunk> paused_at_menu();
    std::optional<StepChunk> end_of_steps();
    // The step at `idx_` has run: its key joins the running chunk; a gate key ends the chunk.
    std::optional<StepChunk> step_done(const core::Value& key_value, const core::Value& value);
    // The step `key` failed with `error`: the running chunk tells of it where it stands.
    void step_failed(const core::Value& key, const std::string& error);
    // Why the data step `key` (its `value`) was refused, when its `result` is false; nullopt for
    // any other step or result.
    std::optional<std::string> refused_data_step(const std::string& key, const core::Value& value,
                                                 const core::Value& result) const;
    // A chunk of the running key list; its nested steps and failures go with it.
    StepChunk running(bool is_gate, core::Value gate_value) const;
    // Advances the nested sequence of the step at `idx_`: a chunk of this sequence to hand out,
    // or nullopt when the loop goes on (the nested step is over, or its chunk keys just joined).
    std::optional<StepChunk> drain_nested();
    void finish(core::Value result);
    // Ends the sequence after an error or a close, and tells the on_end functions.
    void end_early(const std::exception& error);
    // With mutex_ held and no consumer running: ends the sequence and answers its end functions
    // and its nested run, which the caller ends after it.
    std::vector<EndFn> take_end_locked(std::shared_ptr<ChunkSequence>& nested);
    void set_state(State state);

    ChunkedExecutor& strategy_;
    std::shared_ptr<ChunkedExecutor> keep_alive_;
    std::unique_ptr<Arguments> arguments_;  // until the first request
    core::Value context_;

    // Run state, touched only by the consumer that holds `running_`. The block and its key list
    // (texts, fixed at the first request) are values_'s.
    StepValues values_;
    // The markers of each key of the key list (menu, gate), found once per run.
    std::vector<unsigned char> marks_;
    std::size_t idx_ = 0;
    core::Value current_chunk_;  // the running key list
    DispatchFn run_dispatch_;
    std::unique_ptr<Rare> rare_;

    mutable std::mutex mutex_;
    // Ended is only set under mutex_; the states before it only by the running consumer, which
    // needs no lock for them (no one else changes the state while it runs).
    std::atomic<State> state_ = State::Created;
    bool running_ = false;        // guarded by mutex_
    core::Value result_;          // guarded by mutex_
    std::vector<EndFn> end_fns_;  // guarded by mutex_; taken out when the run ends
    // What hold() keeps alive (guarded by mutex_): the one owner, or a link of owners.
    std::shared_ptr<const void> held_;
};

class ChunkedExecutor : public ExecutionStrategy, public std::enable_shared_from_this<ChunkedExecutor> {
    friend class ChunkSequence;

  public:
    using ExecutionStrategy::ExecutionStrategy;

    // Checks the arguments (core::TypeError naming the first wrong one) and answers a new
    // ChunkSequence inside a core::Value; nothing else happens until its first request.
    // `navigation_callbacks` and `ws_callback` are not used. When this strategy is owned by a
    // std::shared_ptr the sequence keeps it alive; otherwise the caller keeps the strategy alive
    // for as long as the sequence is used.
    core::Value execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                        const NavigationCallbacks& navigation_callbacks, const core::Value& context,
                        const core::Value& start_key, const core::Value& ws_callback,
                        const core::Value& block_name) override;

    // The same as execute, answering the sequence object itself. `gate_steps` names steps that
    // wait as gates although their keys hold no "!" (as a page continued after a menu choice
    // waits for a dialog's answers, which keep the step's own name): a dict of step key to true,
    // or, for a step that runs a nested workflow, to such a dict for that workflow's steps. None
    // (or an empty dict): the "!" of the keys alone.
    std::shared_ptr<ChunkSequence> execute_sequence(const core::Value& items_dict, DispatchFn dispatch_fn,
                                                    const core::Value& context, const core::Value& start_key,
                                                    const core::Value& block_name,
                                                    const core::Value& gate_steps = core::Value());

    // The block access gate: "vBack" when the block is refused (warning or info line, never a
    // prompt), none otherwise. A block that is not a dict throws core::TypeError.
    core::Value _check_block_rbac(const core::Value& items_dict);
    // The block's step keys in block order, without the six metadata keys. `_mode` is ignored.
    core::Value _filter_keys(const core::Value& items_dict, const std::string& _mode);
};

}  // namespace vwizard::stepper_progressive

namespace vwizard {
using stepper_progressive::ChunkedExecutor;
using stepper_progressive::ChunkSequence;
using stepper_progressive::StepChunk;
}  // namespace vwizard
