#pragma once
// vWizard: the workflow engine's main object. It builds the four step managers and the two
// execution strategies with itself, and runs blocks of steps through them.
//
// Its rules, per run (execute_loop / handle):
//  1. The strategy follows the session's mode: SequentialExecutor for "Kivel" (the default),
//     ChunkedExecutor for "vPalvar" (the answer is then the chunk sequence itself, and the
//     engine must outlive it).
//  2. A run has one StepResults (vHat). It is put into the run context under "vHat", where the
//     step templates read it.
//  3. Each step the strategy hands to the engine's dispatch function:
//     a. a block metadata key (FilterManager::is_metadata_key) is not a step: answered none,
//        nothing recorded;
//     b. in transaction mode (the block's "_transaction" is true) the step may open the
//        transaction (check_transaction_start);
//     c. its "if" conditions are evaluated against vHat; a false condition skips the step
//        (nothing recorded; answer none, in the bridge mode SkippedStep so that the step joins
//        no chunk and the browser never shows it);
//     d. the templates of its value ("{{ vHat.key }}", "{{ data.name }}", vHat[key]; see
//        host/halcor/page_templates.hpp) are rendered, once, against the run context (a step
//        whose key is "vWizard" is a nested workflow and renders its own steps);
//     e. it is dispatched (the caller's dispatch_fn, else the walker's or framework's dispatch)
//        and its result is recorded in vHat under its key (a TypedAnswer as its text);
//     f. data never steers navigation: for a typed answer (TypedAnswer), or a step that answers
//        its own text after templates filled it in, the strategy receives none;
//     g. a step whose key begins with "^" (and is not a menu) bounces back: unless its result
//        is a text or a mapping (a navigation answer, a jump, a menu choice), the strategy
//        receives "vBounce" and returns to the nearest anchor menu before it.
//  4. Transactions: only a step that runs (its conditions passed) may open the run's
//     transaction; a data step opens it in any of its forms (wrapped {"vData": ...}, flat
//     {"type": "vData", ...}, or under the step key "vData"). A failing step in transaction mode rolls the transaction
//     back. A terminal run then ends with the error (its on_error callback is told first, then
//     the display shows ROLLED_BACK_NOTICE); one that ends without error commits. In the bridge mode the chunk
//     sequence goes on after a failing step (later data steps on "$" models are refused, so that none starts a
//     transaction of its own), commits when it ends normally and rolls back when it ends by an error or is closed or
//     dropped unfinished (a page never resumed). A run's schema cache is the engine's when the run starts; a cache
//     handed over as a std::shared_ptr stays alive as long as a run (a parked sequence) uses it.
//  A skipped menu ("*") or gate ("!") step is neither a pause nor a gate in the bridge mode.
//  5. The answer is the results container when the strategy ends normally, else the strategy's
//     navigation answer ("vBack", "exit", a "$" block jump, the walker's link request
//     {"vLink": target}, a callback's answer).
//  6. Bridge mode: the chunk sequence keeps the engine alive when the engine is owned by a
//     std::shared_ptr (otherwise the caller keeps it alive while the sequence is used). A step
//     whose result is a chunk sequence (a nested workflow) records the nested run's results
//     container; the strategy drains the nested sequence as part of this run, and when the
//     nested run fails or is closed unfinished, this run's transaction rolls back too.
//  The mode is read from the session under the framework instance's lock.

#include <memory>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/execution/stepper_base.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_progressive.hpp"
#include "workflow/host_api/services.hpp"
#include "workflow/host_api/wizard_host.hpp"
#include "workflow/managers/data_prefetch.hpp"
#include "workflow/managers/step_conditions.hpp"
#include "workflow/managers/step_dispatch.hpp"
#include "workflow/managers/step_key_filter.hpp"

namespace halcor {

// Shown when a failed step of a transactional run has rolled its transaction back.
inline constexpr std::string_view ROLLED_BACK_NOTICE =
    "The transaction was rolled back: none of its changes were kept.";

// The options of one run; every field may stay empty.
struct RunOptions {
    vwizard::NavigationCallbacks navigation_callbacks;
    // The step key to start at (text), or none.
    core::Value start_key;
    // The caller's dispatch function; empty: the walker's or the framework's dispatch.
    vwizard::DispatchFn dispatch_fn;
    // The run context (a dict, which receives "vHat"), or none for a new one.
    core::Value context;
    // The block of `items` to run (text), or none to run `items` itself.
    core::Value block_name;
    // The results container (StepResults) of an earlier run that this run goes on with, as a page
    // that stopped at a menu goes on at the chosen step; none (or any other value): a new one.
    core::Value results;
    // The bridge mode's steps that wait as gates although their keys hold no "!" (see
    // ChunkedExecutor::execute_sequence); none: the "!" of the keys alone.
    core::Value gate_steps;
};

class vWizard : public WizardHost, public std::enable_shared_from_this<vWizard> {
  public:
    // `halcor` is the framework instance (may be null when `walker` serves one); `walker` null
    // takes the instance's own walker. `logger` null takes the instance's logger.
    explicit vWizard(Framework* halcor, Walker* walker = nullptr, core::Logger* logger = nullptr);
    ~vWizard() override;
    vWizard(const vWizard&) = delete;
    vWizard& operator=(const vWizard&) = delete;

    // WizardHost
    core::Logger* logger() const override { return logger_; }
    Display* display() const override;
    Framework* halcor() const override { return halcor_; }
    Walker* walker() const override { return walker_; }
    core::Value vSession() const override;
    SchemaCache* schema_cache() const override { return schema_cache_; }
    Dispatch* dispatch() const override;
    // The caller keeps `cache` alive for as long as the engine and its runs use it.
    void set_schema_cache(SchemaCache* cache) override;
    // The engine, and each run that starts with this cache, keep it alive.
    void set_schema_cache(std::shared_ptr<SchemaCache> cache) override;
    // The cache when it was handed over shared, else null.
    std::shared_ptr<SchemaCache> schema_cache_owner() const { return schema_cache_owner_; }
    // The framework instance's session itself (Halcor::session_ref()), which the instance keeps
    // for as long as the engine: the engine's own reads of it (under the instance's lock, done
    // within the call) then make no handle of it. Null: the session is read through vSession().
    void read_session_in_place(const core::Value* session) { session_in_place_ = session; }
    // The engine runs the nested workflow of the step `step_key`, not the session's page.
    void set_nested_block_name(std::string step_key) { nested_block_name_ = std::move(step_key); }
    std::string nested_block_name() const override { return nested_block_name_; }

    // Runs `items` (a dict of steps, or of blocks with options.block_name) under the rules above.
    core::Value execute_loop(const core::Value& items, const RunOptions& options = {});
    // Runs a workflow ({"vWizard": steps} or the steps themselves) with no options.
    core::Value handle(const core::Value& items);

    vwizard::FilterManager& filter() { return *filter_; }
    vwizard::step_conditions::ConditionManager& conditions() { return *conditions_; }
    vwizard::DataResolver& data() { return *data_; }
    vwizard::DispatchManager& dispatcher() { return *dispatch_manager_; }

  private:
    // The state of one run, shared by the run's dispatch function, callbacks and end function.
    struct RunState;

    std::shared_ptr<RunState> start_run(const core::Value& block) const;
    // True when the session's mode is the bridge mode (rule 1).
    bool in_bridge_mode() const;
    // A bridge-mode run: the chunk sequence, which keeps the engine alive and ends the run's
    // transaction when it ends (rules 4 and 6).
    core::Value run_chunked(const std::shared_ptr<RunState>& run, const core::Value& items, vwizard::DispatchFn step,
                            const core::Value& context, const RunOptions& options);
    // One step handed over by the strategy (rule 3).
    core::Value run_step(const std::shared_ptr<RunState>& run, const vwizard::DispatchFn& inner,
                         const core::Value& context, const std::string& key, const core::Value& value);
    // The parts of run_step off the way into the step, whose frame stays on the stack while the
    // step waits: the step's conditions (true when it runs; `without_conditions` is then its
    // value without them), the answer of a step its conditions skip, a failure that took the
    // transaction with it, and what the step's result makes of its answer.
    bool step_runs(const RunState& run, const core::Value& value, core::Value& without_conditions) const;
    static core::Value skipped_step(const RunState& run);
    [[noreturn]] static void throw_with_rollback_notice(const std::exception& error);
    core::Value step_answer(const std::shared_ptr<RunState>& run, const std::string& key, const core::Value& cleaned,
                            const core::Value& ready, core::Value result);
    // Rule 3b: the step may open the run's transaction; a data step after a rollback throws.
    void join_transaction(RunState& run, const std::string& key, const core::Value& value) const;
    // Rule 6: a step whose result is a nested run's chunk sequence.
    void record_nested_run(const std::shared_ptr<RunState>& run, const std::string& key,
                           const std::shared_ptr<vwizard::ChunkSequence>& nested, const core::Value& result);

    Framework* halcor_;
    const core::Value* session_in_place_ = nullptr;
    std::string nested_block_name_;
    Walker* walker_;
    core::NullLogger null_logger_;
    core::Logger* logger_;
    SchemaCache* schema_cache_ = nullptr;
    std::shared_ptr<SchemaCache> schema_cache_owner_;
    std::unique_ptr<vwizard::FilterManager> filter_;
    std::unique_ptr<vwizard::step_conditions::ConditionManager> conditions_;
    std::unique_ptr<vwizard::DataResolver> data_;
    std::unique_ptr<vwizard::DispatchManager> dispatch_manager_;
    std::unique_ptr<vwizard::stepper_blocking::SequentialExecutor> sequential_;
    std::shared_ptr<vwizard::stepper_progressive::ChunkedExecutor> chunked_;
};

}  // namespace halcor
