#include "workflow/execution/stepper_progressive.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "workflow/managers/step_key_filter.hpp"
#include "workflow/step_access.hpp"
#include "workflow/step_markers.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::stepper_progressive {

namespace wc = workflow_constants::internal;

// Where the framework's data layer leaves the reasons a data step was refused.
constexpr std::string_view DATA_ERRORS_KEY = "_vdata_errors";

namespace {

// A step that failed is logged and skipped; one whose wait was cancelled (its browser left the
// page) is no fault of the run's and is logged below error level.
void log_step_failure(core::Logger& logger, const std::string& key, const std::exception& error) {
    if (dynamic_cast<const core::CancelledError*>(&error) != nullptr) {
        logger.info("[vWizard.chunked] Step %s ended: %s", key, core::error_message(error));
        return;
    }
    logger.error("[vWizard.chunked] Error executing %s: %s", key, core::error_message(error));
}

enum KeyMark : unsigned char { MENU_MARK = 1, GATE_MARK = 2 };

constexpr std::uint64_t LOW_BITS = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// True when one of the eight bytes of `word` is `c`.
bool holds_byte(std::uint64_t word, char c) {
    const std::uint64_t differences = word ^ (LOW_BITS * static_cast<unsigned char>(c));
    return ((differences - LOW_BITS) & ~differences & HIGH_BITS) != 0;
}

std::uint64_t load_8(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

std::uint64_t load_4(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// What step_markers::is_menu and is_gate answer for `key`, eight characters looked at together:
// a key is read in words of eight (the last one overlapping the one before), a key of four to
// seven characters as two overlapping words of four, a shorter one character by character. A
// zero byte that fills a word matches neither marker.
unsigned char marks_of(std::string_view key) {
    const char* const p = key.data();
    const std::size_t n = key.size();
    unsigned char mark = 0;
    const auto look = [&mark](std::uint64_t word) {
        if (holds_byte(word, step_markers::MENU)) mark |= MENU_MARK;
        if (holds_byte(word, step_markers::GATE)) mark |= GATE_MARK;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) look(load_8(p + i));
        look(load_8(p + n - 8));
    } else if (n >= 4) {
        look(load_4(p) | (load_4(p + n - 4) << 32));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == step_markers::MENU) mark |= MENU_MARK;
            if (p[i] == step_markers::GATE) mark |= GATE_MARK;
        }
    }
    return mark;
}

// True when `step` (a dict) is written out as `word` ({word: ...}) or flat ({"type": word}).
bool is_step_of(const core::Value& step, std::string_view word) {
    if (step.contains(word)) return true;
    const core::Value* type = step.find("type");
    return type != nullptr && type->is_str() && type->as_str() == word;
}

// What the loop looks up in a step before it runs it: its access rules, and whether it asks for
// input as it runs (a "vInput" step, written out or flat).
struct StepLookups {
    const core::Value* rbac = nullptr;  // the step's access rules, when it has any
    bool asks_for_input = false;
};

// The lookups of the step `key` (a text), in one pass over a small mapping rather than one pass
// for each name; a large mapping is looked up by hash.
inline StepLookups look_up_step(const std::string& key, const core::Value& value) {
    constexpr std::size_t SCAN_LIMIT = 8;
    constexpr std::string_view INPUT = "vInput";
    StepLookups found;
    found.asks_for_input = key == INPUT;
    if (!value.is_dict()) return found;
    const core::Dict& fields = value.as_dict();
    if (fields.size() > SCAN_LIMIT) {
        found.rbac = step_access_detail::rbac_entry(value);
        found.asks_for_input = found.asks_for_input || is_step_of(value, INPUT);
        return found;
    }
    for (const auto& [name, field] : fields) {
        if (!name.is_str()) continue;
        const std::string& text = name.as_str();
        if (core::same_text(text, wc::RBAC_KEY)) {
            found.rbac = &field;
        } else if (core::same_text(text, INPUT)) {
            found.asks_for_input = true;
        } else if (core::same_text(text, "type") && field.is_str() && field.as_str() == INPUT) {
            found.asks_for_input = true;
        }
    }
    return found;
}

// True when a step's answer can only join the running chunk: anything but an object (a skipped
// step, a nested run) and a false answer (a refused data step), which step_answered looks at.
inline bool plain_answer(const core::Value& result) {
    switch (result.kind()) {
        case core::Kind::Object:
            return false;
        case core::Kind::Bool:
            return result.as_bool();
        case core::Kind::Float:
            return result.as_float() != 0.0;
        default:
            return true;
    }
}

// The menu and gate markers of each key, so that the steps need not look for them again.
std::vector<unsigned char> key_marks(const core::List& keys) {
    std::vector<unsigned char> marks;
    marks.reserve(keys.size());
    for (const core::Value& key : keys) marks.push_back(key.is_str() ? marks_of(key.as_str()) : 0);
    return marks;
}

// Marks the keys that `gate_steps` (execute_sequence) names as gates of their own.
void mark_gate_steps(const core::List& keys, const core::Value& gate_steps, std::vector<unsigned char>& marks) {
    if (!gate_steps.is_dict() || gate_steps.as_dict().empty()) return;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const core::Value* named = gate_steps.find(keys[i]);
        if (named != nullptr && named->is_bool() && named->as_bool()) marks[i] |= GATE_MARK;
    }
}

// A new running key list for the chunk that begins at `from`, with room for the keys up to the
// next gate or menu, where the chunk usually ends, so that it does not grow as steps run.
core::Value running_chunk(const std::vector<unsigned char>& marks, std::size_t from) {
    std::size_t end = from;
    while (end < marks.size() && marks[end] == 0) ++end;
    if (end < marks.size()) ++end;  // the gate or menu key itself
    core::List chunk;
    chunk.reserve(end - from);
    return core::Value::list(std::move(chunk));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StepChunk

core::Value StepChunk::to_value() const { return core::Value::tuple({chunk_keys, core::Value(is_gate), gate_value}); }

// ---------------------------------------------------------------------------------------------
// ChunkSequence

ChunkSequence::ChunkSequence(ChunkedExecutor& strategy, std::shared_ptr<ChunkedExecutor> keep_alive,
                             Arguments arguments, core::Value context)
    : strategy_(strategy),
      keep_alive_(std::move(keep_alive)),
      arguments_(std::make_unique<Arguments>(std::move(arguments))),
      context_(std::move(context)) {}

ChunkSequence::Rare& ChunkSequence::rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

void ChunkSequence::begin_chunk(std::size_t from) {
    current_chunk_ = running_chunk(marks_, from);
    if (rare_) {
        rare_->current_nested = core::Value();
        rare_->current_failures = core::Value();
    }
}

std::optional<StepChunk> ChunkSequence::next() { return resume(nullptr); }

std::optional<StepChunk> ChunkSequence::send(const core::Value& value) { return resume(&value); }

ChunkSequence::~ChunkSequence() {
    // Dropped before its end: a parked page that is never resumed, a closed connection.
    std::vector<EndFn> fns;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Ended) return;
        fns = std::move(end_fns_);
    }
    static const core::RuntimeError closed("The run was closed before it finished");
    for (auto& fn : fns) {
        try {
            fn(&closed);
        } catch (const std::exception&) {
            // A destructor has no caller to report to; the end functions log their own failures.
        }
    }
}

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
    // Clears the running flag however the advance ends.
    struct RunningGuard {
        ChunkSequence& sequence;
        ~RunningGuard() {
            std::lock_guard lock(sequence.mutex_);
            sequence.running_ = false;
        }
    } guard{*this};
    // An escaping error ends the sequence (and its run) before it goes on to the consumer.
    try {
        return advance();
    } catch (const std::exception& error) {
        end_early(error);
        throw;
    } catch (...) {
        static const core::RuntimeError interrupted("The run was interrupted");
        end_early(interrupted);
        throw;
    }
}

void ChunkSequence::close() {
    if (auto ending = close_deferred()) ending();
}

std::function<void()> ChunkSequence::close_deferred() {
    std::vector<EndFn> fns;
    std::shared_ptr<ChunkSequence> nested;
    {
        // The check and the end are one step: no consumer can start in between and find its run
        // state taken apart under it.
        std::lock_guard lock(mutex_);
        if (running_) throw core::ValueError("generator already executing");
        if (state_ == State::Ended) return {};
        fns = take_end_locked(nested);
    }
    // A nested run is advanced only by this sequence's consumer, so it is not running either.
    std::function<void()> nested_ending = nested ? nested->close_deferred() : std::function<void()>();
    return [fns = std::move(fns), nested_ending = std::move(nested_ending)] {
        static const core::RuntimeError closed("The run was closed before it finished");
        // A nested run ends with the run that drains it, before it.
        if (nested_ending) nested_ending();
        for (const auto& fn : fns) fn(&closed);
    };
}

std::vector<ChunkSequence::EndFn> ChunkSequence::take_end_locked(std::shared_ptr<ChunkSequence>& nested) {
    state_ = State::Ended;
    // The run state is dropped with the sequence's end; the keys already handed out stay valid.
    run_dispatch_ = nullptr;
    if (rare_) nested = std::move(rare_->nested);
    // Empty when the run had already ended and told them (an end function that failed).
    std::vector<EndFn> fns = std::move(end_fns_);
    end_fns_.clear();
    return fns;
}

void ChunkSequence::end_early(const std::exception& error) {
    // Called by the running consumer, which alone touches the run state.
    std::vector<EndFn> fns;
    std::shared_ptr<ChunkSequence> nested;
    {
        std::lock_guard lock(mutex_);
        fns = take_end_locked(nested);
    }
    // A nested run ends with the run that drains it, before it.
    if (nested) nested->close();
    for (auto& fn : fns) fn(&error);
}

void ChunkSequence::on_end(EndFn fn) {
    std::lock_guard lock(mutex_);
    if (state_ != State::Ended) end_fns_.push_back(std::move(fn));
}

void ChunkSequence::hold(std::shared_ptr<const void> owner) {
    // Most runs hold one owner (their engine), kept as it is. Later ones are linked with the
    // earlier, which a link lets go first, in the order they were added.
    struct Link {
        std::shared_ptr<const void> later;
        std::shared_ptr<const void> earlier;
    };
    std::lock_guard lock(mutex_);
    if (!held_) {
        held_ = std::move(owner);
        return;
    }
    held_ = std::make_shared<const Link>(Link{std::move(owner), std::move(held_)});
}

bool ChunkSequence::done() const { return state_.load(std::memory_order_acquire) == State::Ended; }

core::Value ChunkSequence::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

ChunkSequence::State ChunkSequence::state() const { return state_.load(std::memory_order_acquire); }

void ChunkSequence::set_state(State state) {
    // Only the running consumer gets here, never to end the run (finish does that under the lock).
    state_.store(state, std::memory_order_release);
}

[[gnu::noinline]] void ChunkSequence::finish(core::Value result) {
    std::vector<EndFn> fns;
    {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        state_ = State::Ended;
        run_dispatch_ = nullptr;
        fns = std::move(end_fns_);
        end_fns_.clear();
    }
    for (auto& fn : fns) fn(nullptr);
}

std::optional<StepChunk> ChunkSequence::advance() {
    // Only the running consumer changes the state, so reading it here needs no lock. This frame
    // stays on the stack while a step waits for its browser: what is not the way to the steps
    // is done in calls of its own.
    switch (state_) {
        case State::Created:
            if (!begin_run()) return denial_chunk();
            return run_steps();
        case State::BeforeQuestion:
            // The question's step runs now, at the head of the next chunk.
            begin_chunk(idx_);
            return run_steps();
        case State::AfterGate:
            pass_gate();
            return run_steps();
        case State::AfterDenial:
        case State::AfterMenuPause:
        case State::AfterFinal:
            end_after_last_chunk();
            return std::nullopt;
        case State::Ended:
            break;
    }
    return std::nullopt;
}

[[gnu::noinline]] void ChunkSequence::pass_gate() {
    begin_chunk(idx_ + 1);
    // A gate of a nested run: that run goes on (it logs its own gate lines).
    if (nested() != nullptr) return;
    strategy_.logger.info(
        "[vWizard.chunked] \u23F8\uFE0F  Gate yielded - post-gate content will be sent after form submission");
    ++idx_;
}

[[gnu::noinline]] void ChunkSequence::end_after_last_chunk() {
    if (state_ == State::AfterDenial) {
        finish(rare().gate_signal);
        return;
    }
    // A nested run paused at its menu ends as well (normally: its run is over).
    if (state_ == State::AfterMenuPause) {
        if (auto nested = rare_ ? std::move(rare_->nested) : nullptr) nested->next();
    }
    finish(core::Value());
}

[[gnu::noinline]] bool ChunkSequence::drains_to_a_chunk() {
    rare_->drained = drain_nested();
    return rare_->drained.has_value();
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::denial_chunk() {
    return StepChunk{core::Value::list(), false,
                     core::Value::dict({{"vRBAC_denied", true}, {"_signal", "navigate_back"}}), core::Value()};
}

[[gnu::noinline]] bool ChunkSequence::begin_run() {
    ChunkedExecutor& s = strategy_;
    s.logger.info("[vWizard] \u26A1 Generator-based chunked execution for Palvar");

    // The arguments serve this first request only.
    const std::unique_ptr<Arguments> arguments = std::move(arguments_);
    const core::Value block = s._extract_block(arguments->items_dict, arguments->block_name);
    if (!block.is_dict()) core::throw_argument_type("items_dict", "dict", block);

    if (core::Value signal = s._check_block_rbac(block); !signal.is_none()) {
        rare().gate_signal = std::move(signal);
        s.logger.info("[vWizard] Yielding RBAC denial chunk with buffered events");
        set_state(State::AfterDenial);
        return false;
    }

    // Block data is answered once, before any step, into the context every step receives.
    core::Value context = context_;
    if (block.contains("_data")) context = s._resolve_block_data(block, context);
    run_dispatch_ = s._get_dispatch_fn(std::move(arguments->dispatch_fn), context);
    values_ = StepValues(block, step_key_filter::chunked_step_keys(block));
    marks_ = key_marks(values_.keys().as_list());
    if (core::truthy(arguments->gate_steps)) {
        mark_gate_steps(values_.keys().as_list(), arguments->gate_steps, marks_);
        rare().gate_steps = std::move(arguments->gate_steps);
    }

    idx_ = ChunkedExecutor::start_position(values_.keys(), arguments->start_key);
    begin_chunk(idx_);
    return true;
}

std::optional<StepChunk> ChunkSequence::run_steps() {
    // This frame stays on the stack while a step waits (for its browser, say): it keeps the few
    // locals of the way through a step, and every other way out is a call of its own.
    ChunkedExecutor& s = strategy_;
    const auto& keys = values_.keys().as_list();

    while (true) {
        if (nested() != nullptr) {
            if (drains_to_a_chunk()) return std::move(rare_->drained);
            continue;
        }
        if (idx_ >= keys.size()) return end_of_steps();
        const core::Value& key_value = keys[idx_];
        const core::Value& value = values_.at(idx_);
        if (s.logger.is_enabled_for(core::LogLevel::Debug)) log_processing(key_value);
        if (!key_value.is_str()) core::throw_argument_type("key", "str", key_value);
        const std::string& key = key_value.as_str();

        const StepLookups lookups = look_up_step(key, value);
        if (lookups.rbac != nullptr && denied(key, *lookups.rbac)) {
            ++idx_;
            continue;
        }

        // What ran before a question goes out before it is asked.
        if (lookups.asks_for_input && !current_chunk_.as_list().empty()) return before_question();

        core::Value result;
        try {
            result = run_dispatch_(key, value);
        } catch (const std::exception& error) {
            step_threw(key_value, error);
            continue;
        }
        if (!plain_answer(result) || (marks_[idx_] & MENU_MARK) != 0) {
            // Objects and false answers (and a menu's none) may end the step in another way.
            const Outcome outcome = step_answered(key_value, value, result);
            if (outcome == Outcome::NextStep) continue;
            if (outcome == Outcome::Pause) return paused_at_menu();
        }

        // Most steps only join the running chunk; a gate ends it.
        if ((marks_[idx_] & GATE_MARK) == 0) {
            current_chunk_.as_list().push_back(key_value);
            ++idx_;
            continue;
        }
        return step_done(key_value, value);
    }
}

[[gnu::noinline]] bool ChunkSequence::denied(const std::string& key, const core::Value& rules) const {
    const ChunkedExecutor& s = strategy_;
    const std::string_view access =
        step_access_detail::check_access_rules(key, rules, s.halcor, s.walker, s.logger, s.display);
    // A guest-only step met by a logged-in user has had its notice; it is skipped like a denied
    // step.
    return access == RBAC_ACCESS_DENIED || access == RBAC_ACCESS_DENIED_VGUEST;
}

[[gnu::noinline]] void ChunkSequence::log_processing(const core::Value& key_value) const {
    strategy_.logger.debug("[vWizard.chunked] Processing key: %s", key_value);
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::before_question() {
    set_state(State::BeforeQuestion);
    return running(false, core::Value());
}

[[gnu::noinline]] void ChunkSequence::step_threw(const core::Value& key_value, const std::exception& error) {
    log_step_failure(strategy_.logger, key_value.as_str(), error);
    step_failed(key_value, core::error_message(error));
    ++idx_;
}

[[gnu::noinline]] ChunkSequence::Outcome ChunkSequence::step_answered(const core::Value& key_value,
                                                                      const core::Value& value, core::Value& result) {
    ChunkedExecutor& s = strategy_;
    const std::string& key = key_value.as_str();
    try {
        if (result.object_as<halcor::SkippedStep>()) {
            ++idx_;
            return Outcome::NextStep;
        }
        if (auto nested = result.object_as<ChunkSequence>(); nested && nested.get() != this) {
            // A nested run: drained at the top of the loop, as part of this run. The steps of its
            // workflow that wait as gates are named under its step's key.
            if (rare_ && nested->arguments_ && rare_->gate_steps.is_dict())
                nested->arguments_->gate_steps = rare_->gate_steps.get(key_value);
            rare().nested = std::move(nested);
            return Outcome::NextStep;
        }
        if (std::optional<std::string> refusal = refused_data_step(key, value, result)) {
            // The step's result stays false, as in the terminal; the page shows why in its place.
            s.logger.error("[vWizard.chunked] Error executing %s: %s", key, *refusal);
            step_failed(key_value, *refusal);
            ++idx_;
            return Outcome::NextStep;
        }
        if ((marks_[idx_] & MENU_MARK) != 0 && result.is_none()) {
            s.logger.info("[vWizard.chunked] \u23F8\uFE0F  Menu '%s' returned None - pausing for user interaction",
                          key);
            current_chunk_.as_list().push_back(key_value);
            set_state(State::AfterMenuPause);
            return Outcome::Pause;
        }
    } catch (const std::exception& error) {
        step_threw(key_value, error);
        return Outcome::NextStep;
    }
    return Outcome::JoinChunk;
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::paused_at_menu() {
    return running(false, core::Value::dict({{"_paused", true}}));
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::end_of_steps() {
    // A chunk whose steps all failed still tells of the failures.
    if (!current_chunk_.as_list().empty() || (rare_ && !rare_->current_failures.is_none())) {
        strategy_.logger.info("[vWizard.chunked] Final chunk: %r", current_chunk_);
        set_state(State::AfterFinal);
        return running(false, core::Value());
    }
    finish(core::Value());
    return std::nullopt;
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::step_done(const core::Value& key_value,
                                                                    const core::Value& value) {
    const std::string& key = key_value.as_str();
    current_chunk_.as_list().push_back(key_value);
    if ((marks_[idx_] & GATE_MARK) != 0) {
        strategy_.logger.info("[vWizard.chunked] \U0001F6AA Gate: %s - yielding chunk of %s keys", key,
                              current_chunk_.as_list().size());
        set_state(State::AfterGate);
        return running(true, value);
    }
    ++idx_;
    return std::nullopt;
}

std::optional<std::string> ChunkSequence::refused_data_step(const std::string& key, const core::Value& value,
                                                            const core::Value& result) const {
    // Only an answer equal to false other than the integer 0 (False, or the float 0.0) can be a
    // refusal.
    const bool false_answer =
        (result.is_bool() && !result.as_bool()) || (result.is_float() && result.as_float() == 0.0);
    if (!false_answer) return std::nullopt;
    const bool data_step = key == "vData" || (value.is_dict() && is_step_of(value, "vData"));
    if (!data_step) return std::nullopt;
    // A data step answers false when it was refused; the data layer leaves its reasons in the session.
    core::Value reasons;
    {
        const auto guard = ::halcor::lock_of(strategy_.halcor);
        const core::Value& session = strategy_.vSession;
        if (session.is_dict()) reasons = session.get(DATA_ERRORS_KEY);
    }
    std::string text;
    if (reasons.is_sequence()) {
        for (const auto& reason : reasons.items()) text += (text.empty() ? "" : "; ") + core::str(reason);
    }
    return "Data step failed: " + (text.empty() ? std::string("it was refused") : text);
}

void ChunkSequence::step_failed(const core::Value& key, const std::string& error) {
    core::Value& failures = rare().current_failures;
    if (failures.is_none()) failures = core::Value::list();
    const auto at = static_cast<std::int64_t>(current_chunk_.as_list().size());
    failures.as_list().push_back(core::Value::list({key, core::Value(error), core::Value(at)}));
}

StepChunk ChunkSequence::running(bool is_gate, core::Value gate_value) const {
    StepChunk chunk{current_chunk_, is_gate, std::move(gate_value), rare_ ? rare_->current_nested : core::Value()};
    if (rare_) chunk.failures = rare_->current_failures;
    return chunk;
}

[[gnu::noinline]] std::optional<StepChunk> ChunkSequence::drain_nested() {
    const core::Value& key_value = values_.keys().as_list()[idx_];
    Rare& state = rare();
    const std::string& key = key_value.as_str();
    // Skips the nested step: it joins no chunk, like a denied or failing step.
    auto skip = [this] {
        rare_->nested.reset();
        ++idx_;
        return std::optional<StepChunk>();
    };

    std::optional<StepChunk> inner;
    try {
        inner = state.nested->next();
    } catch (const std::exception& error) {
        log_step_failure(strategy_.logger, key, error);
        step_failed(key_value, core::error_message(error));
        return skip();
    }
    if (!inner) {
        // The nested run is over, so is its step. Its chunks stood for it: its own key joins no
        // chunk (the step's definition would show the nested steps a second time), unless it is
        // a gate, which still ends the running chunk.
        state.nested.reset();
        if ((marks_[idx_] & GATE_MARK) != 0) return step_done(key_value, values_.block().get(key_value));
        ++idx_;
        return std::nullopt;
    }

    const core::Value& signal = inner->gate_value;
    if (!inner->is_gate && signal.is_dict() && core::truthy(signal.get("vRBAC_denied"))) {
        // The nested block was refused (its notice is in the display buffer): let it end.
        try {
            state.nested->next();
        } catch (const std::exception& error) {
            log_step_failure(strategy_.logger, key, error);
        }
        return skip();
    }

    auto& keys = current_chunk_.as_list();
    if (state.current_nested.is_none()) state.current_nested = core::Value::dict();
    if (inner->failures.is_list()) {
        // Where the nested run's failures stand, counted in this chunk's keys.
        if (state.current_failures.is_none()) state.current_failures = core::Value::list();
        const auto offset = static_cast<std::int64_t>(keys.size());
        for (const core::Value& failure : inner->failures.as_list()) {
            const core::List& parts = failure.as_list();
            state.current_failures.as_list().push_back(
                core::Value::list({parts[0], parts[1], core::Value(offset + parts[2].as_int())}));
        }
    }
    for (const auto& inner_key : inner->chunk_keys.items()) {
        keys.push_back(inner_key);
        // The nested block's own step, or one of a run nested deeper still.
        const core::Value& deeper = inner->nested_steps;
        state.current_nested.set(inner_key, deeper.is_dict() && deeper.contains(inner_key)
                                                ? deeper.get(inner_key)
                                                : state.nested->values_.block().get(inner_key));
    }
    if (inner->is_gate) {
        set_state(State::AfterGate);
        return running(true, signal);
    }
    if (signal.is_dict() && signal.contains("_paused")) {
        set_state(State::AfterMenuPause);
        return running(false, core::Value::dict({{"_paused", true}}));
    }
    // The nested run's final chunk: its keys stay in the running chunk and the run goes on.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ChunkedExecutor

core::Value ChunkedExecutor::execute(const core::Value& items_dict, const DispatchFn& dispatch_fn,
                                     const NavigationCallbacks& /*navigation_callbacks*/, const core::Value& context,
                                     const core::Value& start_key, const core::Value& /*ws_callback*/,
                                     const core::Value& block_name) {
    return core::Value(execute_sequence(items_dict, dispatch_fn, context, start_key, block_name));
}

std::shared_ptr<ChunkSequence> ChunkedExecutor::execute_sequence(const core::Value& items_dict, DispatchFn dispatch_fn,
                                                                 const core::Value& context,
                                                                 const core::Value& start_key,
                                                                 const core::Value& block_name,
                                                                 const core::Value& gate_steps) {
    check_execute_arguments(items_dict, context, start_key, block_name);
    ChunkSequence::Arguments arguments{items_dict, std::move(dispatch_fn), start_key, block_name, gate_steps};
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<ChunkSequence>(
        new ChunkSequence(*this, weak_from_this().lock(), std::move(arguments), context));
}

core::Value ChunkedExecutor::_check_block_rbac(const core::Value& items_dict) {
    return check_block_access(items_dict, DenialPrompt::None);
}

core::Value ChunkedExecutor::_filter_keys(const core::Value& items_dict, const std::string& _mode) {
    return step_key_filter::chunked_filter_keys(items_dict, core::Value(_mode));
}

}  // namespace vwizard::stepper_progressive
