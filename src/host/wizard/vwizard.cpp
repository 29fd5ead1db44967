#include "host/wizard/vwizard.hpp"

#include "core/errors.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_progressive.hpp"
#include "workflow/host_api/execution_mode.hpp"
#include "workflow/managers/data_prefetch.hpp"
#include "workflow/managers/step_conditions.hpp"
#include "workflow/managers/step_dispatch.hpp"
#include "workflow/managers/step_key_filter.hpp"
#include "workflow/step_markers.hpp"
#include "workflow/step_results.hpp"
#include "workflow/step_transactions.hpp"

namespace halcor {

namespace {

// A bounce step that is not a menu, whose result is no navigation answer (a text or a mapping).
bool bounces(const std::string& key, const core::Value& result) {
    if (!vwizard::step_markers::is_bounce_step(key) || vwizard::step_markers::is_menu(key)) return false;
    return !result.is_str() && !result.is_dict();
}

// The step as the transaction checks read it, {"vData": request}: a data step may also be
// written flat ({"type": "vData", "model": ...}) or under the step word itself ("vData" key).
core::Value transaction_view(const std::string& key, const core::Value& value) {
    if (!value.is_dict() || value.contains("vData")) return value;
    if (key == "vData" || core::equals(value.get("type"), core::Value("vData"))) {
        return core::Value::dict({{"vData", value}});
    }
    return value;
}

// True when `step` (a transaction view) is a data step on a "$" model: one that joins the run's
// transaction.
bool names_transaction_model(const core::Value& step) {
    const core::Value data = step.is_dict() ? step.get("vData") : core::Value();
    const core::Value model = data.is_dict() ? data.get("model") : core::Value();
    return vwizard::is_transaction_model(model);
}

}  // namespace

// The state of one run, shared by the run's dispatch function, callbacks and end function.
struct vWizard::RunState {
    std::shared_ptr<vwizard::step_results::StepResults> results =
        std::make_shared<vwizard::step_results::StepResults>();
    core::Value vhat;
    core::Value use_transaction;
    // True when use_transaction is: the run's steps may open its transaction (rule 3b).
    bool transactional = false;
    core::Value alias;
    bool rolled_back = false;
    // The run's schema cache, fixed when the run starts (kept alive when the engine owns it).
    halcor::SchemaCache* cache = nullptr;
    std::shared_ptr<halcor::SchemaCache> cache_owner;
    core::Logger* logger = nullptr;
    // A bridge-mode run: a step skipped by its condition is answered SkippedStep, so that the
    // chunk sequence leaves it out of the page.
    bool chunked = false;

    // Rolls the run's transaction back, the first time only.
    void roll_back(const std::exception& error) {
        if (!core::truthy(use_transaction) || rolled_back) return;
        rolled_back = true;
        vwizard::rollback_transaction(use_transaction, alias, cache, *logger, error);
    }

    // Commits the run's transaction unless it was rolled back.
    void commit() {
        if (core::truthy(use_transaction) && !rolled_back) {
            vwizard::commit_transaction(use_transaction, alias, cache, *logger);
        }
    }

    // Runs `work`; anything that ends it early rolls the transaction back before going on up.
    // The end of the input is no std::exception, so it is named as an interruption.
    template <typename Work>
    core::Value rolling_back_on_failure(Work&& work) {
        try {
            return work();
        } catch (const std::exception& error) {
            roll_back(error);
            throw;
        } catch (...) {
            static const core::RuntimeError interrupted("The run was interrupted");
            roll_back(interrupted);
            throw;
        }
    }

    // The end of a bridge-mode run (its chunk sequence): commit after a normal end, roll back
    // after an error or a close. A failing rollback is logged here as well, since a sequence
    // dropped unfinished cannot pass the failure on.
    void end(const std::exception* error) {
        if (error == nullptr) {
            commit();
            return;
        }
        try {
            roll_back(*error);
        } catch (const std::exception& failure) {
            logger->error("[vWizard] Rolling back the transaction for $%s failed: %s", alias,
                          core::error_message(failure));
            throw;
        }
    }
};

vWizard::vWizard(Framework* halcor, Walker* walker, core::Logger* logger)
    : halcor_(halcor), walker_(walker != nullptr ? walker : (halcor != nullptr ? halcor->walker() : nullptr)) {
    if (halcor_ == nullptr && walker_ != nullptr) halcor_ = walker_->halcor();
    if (halcor_ == nullptr) throw core::ValueError("vWizard requires either halcor or walker instance");
    logger_ = logger != nullptr ? logger : halcor_->logger();
    if (logger_ == nullptr) logger_ = &null_logger_;
    // The framework's default schema cache until a page load hands the engine its own.
    schema_cache_ = halcor_->schema_cache();
    filter_ = std::make_unique<vwizard::FilterManager>(*this);
    conditions_ = std::make_unique<vwizard::step_conditions::ConditionManager>(*this);
    data_ = std::make_unique<vwizard::DataResolver>(*this);
    dispatch_manager_ = std::make_unique<vwizard::DispatchManager>(*this);
    sequential_ = std::make_unique<vwizard::stepper_blocking::SequentialExecutor>(*this);
    chunked_ = std::make_shared<vwizard::stepper_progressive::ChunkedExecutor>(*this);
}

vWizard::~vWizard() = default;

void vWizard::set_schema_cache(SchemaCache* cache) {
    schema_cache_ = cache;
    schema_cache_owner_.reset();
}

void vWizard::set_schema_cache(std::shared_ptr<SchemaCache> cache) {
    schema_cache_ = cache.get();
    schema_cache_owner_ = std::move(cache);
}

Display* vWizard::display() const { return halcor_ != nullptr ? halcor_->display() : nullptr; }

core::Value vWizard::vSession() const { return halcor_ != nullptr ? halcor_->session() : core::Value(); }

Dispatch* vWizard::dispatch() const {
    if (walker_ != nullptr && walker_->dispatch() != nullptr) return walker_->dispatch();
    return halcor_ != nullptr ? halcor_->dispatch() : nullptr;
}

core::Value vWizard::execute_loop(const core::Value& items, const RunOptions& options) {
    if (!items.is_dict()) core::throw_argument_type("items", "dict", items);
    if (!options.context.is_none() && !options.context.is_dict()) {
        core::throw_argument_type("context", "dict or None", options.context);
    }
    core::Value block = items;
    if (options.block_name.is_str() && items.contains(options.block_name)) block = items.get(options.block_name);

    const std::shared_ptr<RunState> run = start_run(block);
    if (auto earlier = options.results.object_as<vwizard::step_results::StepResults>()) {
        run->results = std::move(earlier);
        run->vhat = options.results;
    }
    run->chunked = in_bridge_mode();
    const bool transactional = core::truthy(run->use_transaction);
    core::Value context = options.context.is_dict() ? options.context : core::Value::dict();
    context.set("vHat", run->vhat);
    // Data steps on "$" models join the run's transaction only in transaction mode (set on every
    // run, so that a context handed to several runs never keeps an earlier run's mode).
    context.set("_transaction", transactional);

    vwizard::DispatchFn inner =
        options.dispatch_fn ? options.dispatch_fn : dispatch_manager_->create_dispatch_fn({}, context);
    // Moved, not copied, into the run's chunk sequence: a waiting page keeps one of each.
    vwizard::DispatchFn step = [this, run, inner = std::move(inner), context](const std::string& key,
                                                                              const core::Value& value) {
        return run_step(run, inner, context, key, value);
    };
    // The chunked strategy calls no navigation callback.
    if (run->chunked) return run_chunked(run, items, std::move(step), context, options);
    vwizard::NavigationCallbacks callbacks = options.navigation_callbacks;
    if (transactional) {
        // A failing step ends a transactional run with its error (already rolled back). The
        // caller's callback still hears of it first, and whoever watches is told of the rollback.
        auto user_on_error = callbacks.on_error;
        callbacks.on_error = [this, run, user_on_error](const core::Value& signal,
                                                        const std::string& key) -> core::Value {
            if (auto error = signal.object_as<core::ErrorValue>()) {
                if (user_on_error) user_on_error(signal, key);
                if (run->rolled_back && run->alias.is_str() && display() != nullptr) {
                    display()->handle(core::Value::dict(
                        {{"event", "text"}, {"content", std::string(ROLLED_BACK_NOTICE)}, {"indent", 1}}));
                }
                error->rethrow();
            }
            return user_on_error ? user_on_error(signal, key) : core::Value();
        };
    }

    const core::Value answer = run->rolling_back_on_failure([&] {
        return sequential_->execute(items, step, callbacks, context, options.start_key, core::Value(),
                                    options.block_name);
    });
    if (transactional) run->commit();
    return answer.is_none() ? run->vhat : answer;
}

std::shared_ptr<vWizard::RunState> vWizard::start_run(const core::Value& block) const {
    auto run = std::make_shared<RunState>();
    run->vhat = core::Value(run->results);
    run->use_transaction = block.is_dict() ? block.get("_transaction", false) : core::Value(false);
    run->transactional = core::truthy(run->use_transaction);
    run->cache = schema_cache_;
    run->cache_owner = schema_cache_owner_;
    // A run may outlive an engine that nobody owns (its chunk sequence); its logger must not.
    static core::NullLogger discarding_logger;
    run->logger = logger_ == &null_logger_ ? &discarding_logger : logger_;
    return run;
}

bool vWizard::in_bridge_mode() const {
    // The session is shared with the framework's other threads.
    const auto guard = lock_of(halcor_);
    // Asked on every run: the mode is read where it is, without a handle of the session.
    if (session_in_place_ != nullptr) {
        const core::Value* mode = session_in_place_->is_dict() ? session_in_place_->find(SESSION_KEY_VMODE) : nullptr;
        return mode != nullptr && is_bridge_mode(*mode);
    }
    return is_bridge_mode(session_mode(vSession()));
}

core::Value vWizard::run_chunked(const std::shared_ptr<RunState>& run, const core::Value& items,
                                 vwizard::DispatchFn step, const core::Value& context, const RunOptions& options) {
    // The strategy's execute, with the step function handed over.
    std::shared_ptr<vwizard::ChunkSequence> sequence = chunked_->execute_sequence(
        items, std::move(step), context, options.start_key, options.block_name, options.gate_steps);
    const core::Value answer(sequence);
    // The sequence outlives this call: it keeps the engine its steps use alive, and the run's
    // transaction ends with it.
    if (auto self = weak_from_this().lock()) sequence->hold(self);
    if (core::truthy(run->use_transaction)) {
        sequence->on_end([run](const std::exception* error) { run->end(error); });
    }
    return answer;
}

core::Value vWizard::run_step(const std::shared_ptr<RunState>& run, const vwizard::DispatchFn& inner,
                              const core::Value& context, const std::string& key, const core::Value& value) {
    // This frame stays on the stack while the step waits (a question to the browser): what comes
    // before and after the dispatch runs in calls of its own.
    if (vwizard::FilterManager::is_metadata_text(key)) return core::Value();
    // Only a step that runs may open the transaction. Most steps have no condition: their value
    // is read as it is, not copied.
    core::Value without_conditions;
    const core::Value* step = &value;
    if (conditions_->has_condition(value)) {
        if (!step_runs(*run, value, without_conditions)) return skipped_step(*run);
        step = &without_conditions;
    }
    const core::Value& cleaned = *step;
    // A run without a transaction has none to open or to have rolled back.
    if (run->transactional) join_transaction(*run, key, value);
    // The page's own text is rendered here, once; a nested workflow renders its own steps.
    const core::Value ready = key == "vWizard" ? cleaned : render_templates(cleaned, context, *logger_);
    const bool rolled_back_before = run->rolled_back;
    core::Value result;
    try {
        result = run->rolling_back_on_failure([&] { return inner(key, ready); });
    } catch (const std::exception& error) {
        // The bridge mode shows a failure in its place: that it took the transaction with it
        // belongs to what is shown (the terminal tells it through its error callback).
        if (run->chunked && !rolled_back_before && run->rolled_back && run->alias.is_str())
            throw_with_rollback_notice(error);
        throw;
    }
    return step_answer(run, key, cleaned, ready, std::move(result));
}

[[gnu::noinline]] bool vWizard::step_runs(const RunState& run, const core::Value& value,
                                          core::Value& without_conditions) const {
    auto [runs, cleaned] = conditions_->should_execute_step(value, run.vhat);
    if (runs) without_conditions = std::move(cleaned);
    return runs;
}

[[gnu::noinline]] core::Value vWizard::skipped_step(const RunState& run) {
    return run.chunked ? core::Value(std::make_shared<SkippedStep>()) : core::Value();
}

[[gnu::noinline, noreturn]] void vWizard::throw_with_rollback_notice(const std::exception& error) {
    throw core::RuntimeError(core::error_message(error) + "\n" + std::string(ROLLED_BACK_NOTICE));
}

[[gnu::noinline]] core::Value vWizard::step_answer(const std::shared_ptr<RunState>& run, const std::string& key,
                                                   const core::Value& cleaned, const core::Value& ready,
                                                   core::Value result) {
    if (auto nested = result.object_as<vwizard::ChunkSequence>()) {
        record_nested_run(run, key, nested, result);
        return result;
    }
    // Data never steers navigation: a typed answer, or a text step answering its own text once
    // it was filled in from results or data, is recorded but the loop sees none.
    bool data = false;
    if (const auto typed = result.object_as<TypedAnswer>()) {
        result = core::Value(typed->text());
        data = true;
    } else if (!ready.same(cleaned) && !core::equals(ready, cleaned) && core::equals(result, ready)) {
        data = true;
    }
    run->results->add(core::Value(key), result);
    const core::Value answer = data ? core::Value() : result;
    if (bounces(key, answer)) return core::Value("vBounce");
    return answer;
}

void vWizard::join_transaction(RunState& run, const std::string& key, const core::Value& value) const {
    const core::Value data_step = transaction_view(key, value);
    if (run.rolled_back && names_transaction_model(data_step)) {
        // The run's transaction failed: a later data step would start a new one of its own.
        throw core::RuntimeError("The transaction of this run was rolled back; the data step " + key + " does not run");
    }
    const core::Value opened =
        vwizard::check_transaction_start(run.use_transaction, run.alias, data_step, run.cache, *run.logger);
    if (!opened.is_none()) run.alias = opened;
}

void vWizard::record_nested_run(const std::shared_ptr<RunState>& run, const std::string& key,
                                const std::shared_ptr<vwizard::ChunkSequence>& nested, const core::Value& result) {
    // A nested run in the bridge mode, drained by the strategy: its results container stands for
    // it, and its failure is a failure of this step.
    const core::Value& nested_context = nested->context();
    run->results->add(core::Value(key), nested_context.is_dict() ? nested_context.get("vHat", result) : result);
    if (core::truthy(run->use_transaction)) {
        nested->on_end([run](const std::exception* error) {
            if (error != nullptr) run->roll_back(*error);
        });
    }
}

core::Value vWizard::handle(const core::Value& items) {
    if (items.is_dict() && items.as_dict().size() == 1 && items.contains("vWizard")) {
        return execute_loop(items.get("vWizard"));
    }
    return execute_loop(items);
}

}  // namespace halcor
