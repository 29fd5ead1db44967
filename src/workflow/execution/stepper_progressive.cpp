#include "workflow/execution/stepper_progressive.hpp"

#include <exception>
#include <utility>

#include "core/errors.hpp"
#include "workflow/managers/step_dispatch.hpp"
#include "workflow/managers/step_key_filter.hpp"
#include "workflow/step_access.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::stepper_progressive {

namespace wc = workflow_constants::internal;

namespace {

bool holds(const std::string& key, char marker) { return key.find(marker) != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// StepChunk

core::Value StepChunk::to_value() const { return core::Value::tuple({chunk_keys, core::Value(is_gate), gate_value}); }

// ---------------------------------------------------------------------------------------------
// ChunkSequence

ChunkSequence::ChunkSequence(ChunkedExecutor& strategy, std::shared_ptr<ChunkedExecutor> keep_alive,
                             Arguments arguments)
    : strategy_(strategy), keep_alive_(std::move(keep_alive)), arguments_(std::move(arguments)) {}

std::optional<StepChunk> ChunkSequence::next() { return resume(nullptr); }

std::optional<StepChunk> ChunkSequence::send(const core::Value& value) { return resume(&value); }

std::optional<StepChunk> ChunkSequence::resume(const core::Value* sent) {
    // A step may drop the last outside reference (a parked page taken out of its table); the
    // sequence and its run state must outlive this request.
    const std::shared_ptr<ChunkSequence> self = weak_from_this().lock();
    {
        std::lock_guard lock(mutex_);
        if (running_) throw core::ValueError("generator already executing");
        if (state_ == State::Ended) return std::nullopt;
        if (state_ == State::Created && sent != nullptr && !sent->is_none()) {
            state_ = State::Ended;
            throw core::TypeError("can't send non-None value to a just-started generator");
        }
        running_ = true;
    }
    // Clears the running flag however the advance ends; an escaping error ends the sequence.
    struct RunningGuard {
        ChunkSequence& sequence;
        ~RunningGuard() {
            std::lock_guard lock(sequence.mutex_);
            if (std::uncaught_exceptions() > entered) sequence.state_ = State::Ended;
            sequence.running_ = false;
        }
        int entered = std::uncaught_exceptions();
    } guard{*this};
    return advance();
}

void ChunkSequence::close() {
    std::lock_guard lock(mutex_);
    if (running_) throw core::ValueError("generator already executing");
    state_ = State::Ended;
    // The run state is dropped with the sequence's end; the keys already handed out stay valid.
    run_dispatch_ = nullptr;
}

bool ChunkSequence::done() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Ended;
}

core::Value ChunkSequence::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

ChunkSequence::State ChunkSequence::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ChunkSequence::set_state(State state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

void ChunkSequence::finish(core::Value result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    state_ = State::Ended;
    run_dispatch_ = nullptr;
}

std::optional<StepChunk> ChunkSequence::advance() {
    // Only the running consumer changes the state, so reading it here needs no lock.
    switch (state_) {
        case State::Created:
            return start();
        case State::AfterDenial:
            finish(gate_signal_);
            return std::nullopt;
        case State::AfterMenuPause:
        case State::AfterFinal:
            finish(core::Value());
            return std::nullopt;
        case State::AfterGate:
            strategy_.logger.info(
                "[vWizard.chunked] \u23F8\uFE0F  Gate yielded - post-gate content will be sent after form submission");
            current_chunk_ = core::Value::list();
            ++idx_;
            return run_steps();
        case State::Ended:
            break;
    }
    return std::nullopt;
}

std::optional<StepChunk> ChunkSequence::start() {
    ChunkedExecutor& s = strategy_;
    s.logger.info("[vWizard] \u26A1 Generator-based chunked execution for Palvar");

    block_ = s._extract_block(arguments_.items_dict, arguments_.block_name);
    if (!block_.is_dict()) core::throw_argument_type("items_dict", "dict", block_);

    gate_signal_ = s._check_block_rbac(block_);
    if (!gate_signal_.is_none()) {
        s.logger.info("[vWizard] Yielding RBAC denial chunk with buffered events");
        set_state(State::AfterDenial);
        return StepChunk{core::Value::list(), false,
                         core::Value::dict({{"vRBAC_denied", true}, {"_signal", "navigate_back"}})};
    }

    run_dispatch_ = s._get_dispatch_fn(arguments_.dispatch_fn, arguments_.context);
    keys_list_ = s._filter_keys(block_, std::string(wc::VMODE_VPALVAR));

    idx_ = 0;
    const core::Value& start_key = arguments_.start_key;
    if (start_key.is_str() && !start_key.as_str().empty()) {
        const auto& keys = keys_list_.as_list();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (core::equals(keys[i], start_key)) {
                idx_ = i;
                break;
            }
        }
    }
    current_chunk_ = core::Value::list();
    return run_steps();
}

std::optional<StepChunk> ChunkSequence::run_steps() {
    ChunkedExecutor& s = strategy_;
    const auto& keys = keys_list_.as_list();

    while (idx_ < keys.size()) {
        const core::Value& key_value = keys[idx_];
        core::Value value = block_.get(key_value);
        s.logger.debug("[vWizard.chunked] Processing key: " + core::str(key_value));
        if (!key_value.is_str()) core::throw_argument_type("key", "str", key_value);
        const std::string& key = key_value.as_str();

        std::string_view access = checkvRBAC_access(key, value, s.halcor, s.walker, s.logger, s.display);
        // A guest-only step met by a logged-in user has had its notice; it is skipped like a
        // denied step.
        if (access == RBAC_ACCESS_DENIED || access == RBAC_ACCESS_DENIED_VGUEST) {
            ++idx_;
            continue;
        }

        try {
            core::Value result = run_dispatch_(key, value);
            if (holds(key, '*') && result.is_none()) {
                s.logger.info("[vWizard.chunked] \u23F8\uFE0F  Menu '" + key +
                              "' returned None - pausing for user interaction");
                current_chunk_.as_list().push_back(key_value);
                set_state(State::AfterMenuPause);
                return StepChunk{current_chunk_, false, core::Value::dict({{"_paused", true}})};
            }
        } catch (const std::exception& error) {
            s.logger.error("[vWizard.chunked] Error executing " + key + ": " + core::error_message(error));
            ++idx_;
            continue;
        }

        current_chunk_.as_list().push_back(key_value);

        if (holds(key, '!')) {
            s.logger.info("[vWizard.chunked] \U0001F6AA Gate: " + key + " - yielding chunk of " +
                          std::to_string(current_chunk_.as_list().size()) + " keys");
            set_state(State::AfterGate);
            return StepChunk{current_chunk_, true, value};
        }
        ++idx_;
    }

    if (!current_chunk_.as_list().empty()) {
        s.logger.info("[vWizard.chunked] Final chunk: " + core::repr(current_chunk_));
        set_state(State::AfterFinal);
        return StepChunk{current_chunk_, false, core::Value()};
    }
    finish(core::Value());
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ChunkedExecutor

core::Value ChunkedExecutor::execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                                     const NavigationCallbacks& /*navigation_callbacks*/,
                                     const core::Value& context, const core::Value& start_key,
                                     const core::Value& /*ws_callback*/, const core::Value& block_name) {
    return core::Value(execute_sequence(items_dict, dispatch_fn, context, start_key, block_name));
}

std::shared_ptr<ChunkSequence> ChunkedExecutor::execute_sequence(const core::Value& items_dict,
                                                                 const DispatchFn& dispatch_fn,
                                                                 const core::Value& context,
                                                                 const core::Value& start_key,
                                                                 const core::Value& block_name) {
    check_execute_arguments(items_dict, context, start_key, block_name);
    ChunkSequence::Arguments arguments{items_dict, dispatch_fn, context, start_key, block_name};
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<ChunkSequence>(new ChunkSequence(*this, weak_from_this().lock(), std::move(arguments)));
}

core::Value ChunkedExecutor::_check_block_rbac(const core::Value& items_dict) {
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
    std::string_view access = checkvRBAC_access("Block/Workflow", items_dict, halcor, walker, logger, display);
    if (access == RBAC_ACCESS_DENIED) {
        logger.warning("[vWizard] Block-level RBAC denied access");
        return core::Value(wc::SIGNAL_VBACK);
    }
    if (access == RBAC_ACCESS_DENIED_VGUEST) {
        logger.info("[vWizard] Block-level vGuest redirect (user authenticated)");
        return core::Value(wc::SIGNAL_VBACK);
    }
    return core::Value();
}

DispatchFn ChunkedExecutor::_get_dispatch_fn(const DispatchFn& dispatch_fn, const core::Value& context) {
    return make_dispatch_fn(dispatch_fn, context, halcor, walker);
}

core::Value ChunkedExecutor::_filter_keys(const core::Value& items_dict, const std::string& _mode) {
    return step_key_filter::chunked_filter_keys(items_dict, core::Value(_mode));
}

}  // namespace vwizard::stepper_progressive
