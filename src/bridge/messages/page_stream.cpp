#include "bridge/messages/page_stream.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/events/rendered_buttons.hpp"
#include "bridge/messages/connection_turn.hpp"
#include "bridge/messages/dialog_fields.hpp"
#include "bridge/messages/input_bridge.hpp"
#include "bridge/messages/reply.hpp"
#include "bridge/render/wire_codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "core/text.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/loader.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/command_dispatch.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"
#include "workflow/step_kinds.hpp"
#include "workflow/step_results.hpp"

namespace palvar::page_stream {

namespace pc = host::palvar_constants;
using core::Value;
using vwizard::stepper_progressive::ChunkSequence;
using vwizard::stepper_progressive::StepChunk;

namespace {

Value fields(std::initializer_list<std::pair<Value, Value>> entries) { return Value::dict(entries); }

bool starts_with(const Value& text, char c) {
    return text.is_str() && !text.as_str().empty() && text.as_str().front() == c;
}

// The gate step of a gate chunk: its last key, the step whose run ended the chunk. A step may
// wait as a gate without a "!" in its key (a dialog of a page continued after a menu choice).
std::string gate_step_of(const Value& chunk_keys) {
    if (!chunk_keys.is_list() || chunk_keys.as_list().empty() || !chunk_keys.as_list().back().is_str()) return {};
    return chunk_keys.as_list().back().as_str();
}

// The gate key of a chunk, as the browser is told it: its gate step with every "!" removed; none
// for a chunk that is no gate.
Value gate_key_of(const Value& chunk_keys, bool is_gate) {
    if (!is_gate) return Value();
    std::string name = gate_step_of(chunk_keys);
    if (name.empty()) return Value();
    name.erase(std::remove(name.begin(), name.end(), '!'), name.end());
    return Value(std::move(name));
}

// The "render_chunk" message, written in one pass; byte for byte what safe_json_dumps of the
// same mapping with the encoded data gives. `gate_key` is left out when `with_gate_key` is false.
std::string render_chunk_message(std::int64_t chunk_num, const Value& keys, const Value& chunk_data, bool is_gate,
                                 bool with_gate_key, const Value& gate_key, const std::string& vBlock,
                                 const Value& request_id) {
    std::string out;
    // Room for a small page's whole chunk (a one-chunk page's is some 350 bytes): one allocation.
    out.reserve(512);
    out += R"({"event":"render_chunk","chunk_num":)";
    out += std::to_string(chunk_num);
    out += R"(,"keys":)";
    core::append_json(out, keys);
    out += R"(,"data":)";
    wire_codec::append_encoded_json(out, chunk_data);
    out += R"(,"is_gate":)";
    out += is_gate ? "true" : "false";
    if (with_gate_key) {
        out += R"(,"gate_key":)";
        core::append_json(out, gate_key);
    }
    out += R"(,"vBlock":)";
    core::append_json(out, Value(vBlock));
    out += R"(,"_requestId":)";
    core::append_json(out, request_id);
    out += '}';
    return out;
}

// Moves the session's "_vtable_buffer" (what data steps buffered for the browser) to `taken`,
// leaving an empty list in the session. An empty buffer (the usual case) stays where it is and
// `taken` keeps (or gets) an empty list of its own: the two never share a list that steps append
// to.
void take_vtable_buffer(const Value& session, Value& taken) {
    static const Value key("_vtable_buffer");
    core::Dict& entries = session.as_dict();
    const auto held = entries.find(key);
    if (held != entries.end() && held->second.is_list() && held->second.as_list().empty()) {
        if (!taken.is_list() || !taken.as_list().empty() || taken.same(held->second)) taken = Value::list();
        return;
    }
    taken = held != entries.end() ? held->second : Value::list();
    session.set(key, Value::list());
}

// Empties the session's "_vtable_buffer": one that is empty already (as after every chunk) stays,
// anything else is replaced by a new empty list.
void clear_vtable_buffer(const Value& session) {
    static const Value key("_vtable_buffer");
    const auto held = session.as_dict().find(key);
    if (held != session.as_dict().end() && held->second.is_list() && held->second.as_list().empty()) return;
    session.set(key, Value::list());
}

halcor::BlockWalker* block_walker_of(halcor::Walker* walker) { return dynamic_cast<halcor::BlockWalker*>(walker); }

// The denial text of a buffered event: its content, else its label, each in its text form; a
// notice line whose content and label are both empty is an empty line; anything else is written
// as a whole.
std::string denial_text(const Value& event) {
    if (event.is_dict()) {
        const Value content = event.get("content");
        if (core::truthy(content)) return core::str(content);
        const Value label = event.get("label");
        if (core::truthy(label)) return core::str(label);
        if (event.contains("content") || event.contains("label")) return std::string();
    }
    return core::str(event);
}

// The ids of the dialogs under `value`, as the dialog enrichment gave them, in depth-first order.
void collect_dialog_ids(const Value& value, std::vector<std::string>& ids) {
    if (value.is_dict()) {
        const Value dialog = value.get("vDialog");
        if (dialog.is_dict() && dialog.get("_dialogId").is_str()) ids.push_back(dialog.get("_dialogId").as_str());
        for (const auto& [key, item] : value.as_dict()) collect_dialog_ids(item, ids);
    } else if (value.is_list()) {
        for (const Value& item : value.as_list()) collect_dialog_ids(item, ids);
    }
}

// The dialogs a gate chunk renders under its gate step `gate_step` (none: the chunk is no gate).
std::vector<std::string> gate_dialog_ids(const Value& chunk_data, const std::string& gate_step) {
    std::vector<std::string> ids;
    if (gate_step.empty() || !chunk_data.is_dict()) return ids;
    if (const Value* step = chunk_data.find(std::string_view(gate_step))) collect_dialog_ids(*step, ids);
    return ids;
}

bool invocation_text(const Value& value) { return value.is_str() && halcor::is_invocation(value.as_str()); }

// The "vFunc" texts under `data`, depth first, appended to `specs` (defined with the signals).
void collect_vfunc_specs(const Value& data, core::List& specs);

// A function step written as a mapping ({"function": "echo", "args": ["hello", 3]}) as the call
// text it makes ("&echo('hello', 3)"), a reference in an argument standing as the page wrote it, as
// in a call the page wrote as text; nullopt where the call grammar cannot write it.
std::optional<std::string> mapped_call_text(const Value& spec) {
    try {
        return halcor::invocation_text(halcor::mapped_invocation(spec));
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
}

// `data` with each function step that mapped_call_text writes written as its call text, so that
// the browser shows the call's result and offers it again as it does a call the page wrote as text
// (a dialog's action aside: it runs through its form only); nullopt when it holds none. The parts
// that hold none are the same values, not copies.
std::optional<Value> mapped_calls_as_text(const Value& data) {
    if (data.is_list()) {
        const core::List& items = data.as_list();
        std::optional<core::List> out;  // made at the first item that changes
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::optional<Value> changed = mapped_calls_as_text(items[i]);
            if (changed && !out) out.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
            if (out) out->push_back(changed ? std::move(*changed) : items[i]);
        }
        if (!out) return std::nullopt;
        return Value::list(std::move(*out));
    }
    if (!data.is_dict()) return std::nullopt;
    const core::Dict& entries = data.as_dict();
    std::optional<Value> out;  // made at the first entry that changes
    std::size_t index = 0;
    for (const auto& [key, value] : entries) {
        const bool function_step = key.is_str() && key.as_str() == "vFunc" && value.is_dict();
        const bool action = key.is_str() && key.as_str() == "onSubmit";
        std::optional<Value> changed;
        if (function_step) {
            if (std::optional<std::string> text = mapped_call_text(value)) changed = Value(std::move(*text));
        } else if (!action) {
            changed = mapped_calls_as_text(value);
        }
        if (changed && !out) {
            out = Value::dict();
            for (auto it = entries.begin(); it != entries.begin() + static_cast<std::ptrdiff_t>(index); ++it)
                out->as_dict().insert(*it);
        }
        if (out) out->as_dict().insert({key, changed ? std::move(*changed) : value});
        ++index;
    }
    return out;
}

// `rendered` without the step values (or their list items) that its templates made into
// invocation texts: a function call is offered only where the page's own text (`written`) wrote
// one, never where a template put a stored value that spells one.
Value invocations_written_by_the_page(const Value& written, const Value& rendered) {
    // Nothing rendered: every invocation text in it is the page's own.
    if (!rendered.is_dict() || !written.is_dict() || rendered.same(written)) return rendered;
    Value out = Value::dict();
    for (const auto& [key, value] : rendered.as_dict()) {
        const Value own = written.get(key);
        if (invocation_text(value) && !invocation_text(own)) continue;
        if (value.is_list()) {
            Value items = Value::list();
            const std::size_t written_count = own.is_list() ? own.as_list().size() : 0;
            for (std::size_t i = 0; i < value.as_list().size(); ++i) {
                const Value& item = value.as_list()[i];
                const bool page_wrote_it = i < written_count && invocation_text(own.as_list()[i]);
                if (!invocation_text(item) || page_wrote_it) items.as_list().push_back(item);
            }
            out.set(key, items);
        } else {
            out.set(key, value);
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-connection state

// What one advance of a chunk sequence produced: the chunk (none at the end) and the buffers its
// steps filled, taken right after it on the advancing thread.
struct WalkerEvents::Advance {
    Advance() = default;
    // The next chunk of `sequence`, made in place (the chunk is built where it is kept, not on the
    // fiber's stack); the buffers are none until advance_into takes them, so nothing of them is
    // held while a step of the chunk waits.
    explicit Advance(ChunkSequence& sequence) : chunk(sequence.next()), events(), vtable_buffer(), vfunc_results() {}

    std::optional<StepChunk> chunk;
    Value events = Value::list();         // the display's buffered events
    Value vtable_buffer = Value::list();  // the session's "_vtable_buffer"
    Value vfunc_results = Value::list();  // what the function calls of the steps answered (none: no calls)
    // The sequence has ended right after this chunk (a chunk after which no step can run: the
    // last one, a menu pause, a denial); its end was taken in the same run.
    bool ended = false;
};

// What the walker's run of a page needs, once its request was checked and its session written.
struct WalkerEvents::PreparedPage {
    Value block;
    std::string vBlock;
    std::string full_crumb_path;
    std::shared_ptr<halcor::menu_continuation::MenuContinuation> continuation;
    halcor::Walker* walker = nullptr;
};

struct WalkerEvents::State {
    // Page loads and resumes of the connection run one at a time, in arrival order.
    ConnectionTurn turn;
    // Moved on by every page load (at its arrival) and page unload; the generation of the load
    // that holds the turn. A load whose generation is no longer the page's never parks.
    std::uint64_t page_generation = 0;
    std::uint64_t running_generation = 0;
    // The input requests of the page load that holds the turn (null between loads).
    std::shared_ptr<InputGate> running_inputs;
    // The first advance of a page's sequence, made together with the walker's entry call.
    std::optional<Advance> prefetched;
    std::shared_ptr<ChunkSequence> prefetched_of;

    // Takes the connection's turn when it is free (true, the usual case: no coroutine is started);
    // otherwise (false) the caller waits for it with turn.take(). A page load that arrives while an
    // earlier one runs (`supersede`) ends the earlier one's input requests: the browser has left
    // that page.
    bool try_take_turn(bool supersede) {
        if (turn.try_take()) return true;
        if (supersede && running_inputs) running_inputs->close();
        return false;
    }
};

// ---------------------------------------------------------------------------------------------

WalkerEvents::WalkerEvents(core::Logger& logger_ref, halcor::Halcor* halcor_ptr, halcor::Walker* walker_ptr,
                           host::CacheManager* cache_manager, BuildResponse build_response_func,
                           PausedGenerators& paused_generators_dict, SchemaCaches& ws_schema_caches_dict,
                           host::MessageOperations util_methods_dict)
    : logger(&logger_ref),
      halcor(halcor_ptr),
      walker(walker_ptr),
      cache(cache_manager),
      _build_response(std::move(build_response_func)),
      _paused_generators(paused_generators_dict),
      _ws_schema_caches(ws_schema_caches_dict),
      utils(std::move(util_methods_dict)),
      state_(std::make_unique<State>()) {}

WalkerEvents::~WalkerEvents() = default;

// ---------------------------------------------------------------------------------------------
// Page load

namespace {

// What a page's replies take from its request: the request's id, in a request of its own.
Value request_id_of(const Value& request) {
    if (!request.is_dict()) return request;
    Value ids = Value::dict();
    if (const Value* id = request.find(std::string_view("_requestId"))) ids.set("_requestId", *id);
    return ids;
}

}  // namespace

host::Task<bool> WalkerEvents::handle_walker_execution(host::Connection& ws, core::Value data) {
    co_await load_page(ws, std::move(data));
    co_return true;
}

host::Task<void> WalkerEvents::load_page(host::Connection& ws, core::Value data) {
    logger->info(pc::LOG_WALKER_EXECUTION_REQUESTED, pc::LOG_PREFIX_MESSAGE_HUB);
    if (halcor->_shutdown_requested) {
        logger->info(pc::LOG_SHUTDOWN_ABORTING, pc::LOG_PREFIX_MESSAGE_HUB);
        co_await messages::reply(ws, _build_response, data, "result", "aborted", "reason", "shutdown");
        co_return;
    }

    // A page load (not a panel's) starts a new page: the earlier page's load no longer parks.
    if (!(data.is_dict() && data.contains("_renderTarget"))) {
        ++state_->page_generation;
        if (on_page_moved_on) on_page_moved_on();
    }
    const std::uint64_t generation = state_->page_generation;
    if (!state_->try_take_turn(true)) co_await state_->turn.take();
    ConnectionTurn::Held turn(state_->turn);
    state_->running_generation = generation;
    // A page that goes on after a menu's choice (rare): in a coroutine of its own, so that this
    // frame, which a waiting page keeps, holds nothing of it.
    if (data.is_dict() && data.find(halcor::menu_continuation::CONTINUATION_KEY) != nullptr) {
        if (!co_await goes_on_after_menu(ws, data, generation)) co_return;
    }
    // Clean-up on every way out: the load's input hook and slots leave the framework instance.
    struct RemoveInputHook {
        WalkerEvents& self;
        ~RemoveInputHook() { self.remove_input_hook(); }
    } remove_input_hook{*this};

    std::optional<std::string> failure;
    try {
        // The checks and the set-up end before the walker runs, so that only what the run needs
        // is kept while its steps wait (a step asking the browser for input).
        // The usual load (a page file in the cache, no HTTP session to merge) is set up without a
        // coroutine of its own; any other goes the whole way, which may wait and answer.
        std::optional<PreparedPage> page = ready_page(ws, data);
        if (!page) {
            co_await prepare_page(ws, data, page);
            if (!page) co_return;
        }
        // The replies of the run need only the request's id: the rest of the request is let go
        // rather than kept while the page waits.
        data = request_id_of(data);
        co_await run_block(ws, data, *page);
        co_return;
    } catch (const host::ConnectionClosed&) {
        // The browser has gone: no failure of the page, and nobody to answer.
        throw;
    } catch (const std::exception& error) {
        // A page whose connection closed meanwhile ends with it: a normal disconnect, no fault.
        if (ws.is_open()) {
            logger->error(core::exc_info, pc::LOG_WALKER_FAILED, pc::LOG_PREFIX_MESSAGE_HUB,
                          core::error_message(error));
        } else {
            logger->info(pc::LOG_WALKER_FAILED, pc::LOG_PREFIX_MESSAGE_HUB, core::error_message(error));
        }
        failure = core::error_message(error);
    }
    co_await messages::reply(ws, _build_response, data, "error", "Walker execution failed: " + *failure);
}

// The names a page load asks for, with their defaults, and what follows from them once checked.
struct WalkerEvents::PageRequest {
    Value file;
    Value folder;
    Value block_name;
    bool panel = false;  // a dashboard panel's load ("_renderTarget")
    // Set by the host only (an object no browser message can hold): the page goes on after a
    // menu's choice (menu_choice_events.hpp).
    std::shared_ptr<halcor::menu_continuation::MenuContinuation> continuation;
    std::string vBlock;
    std::string loader_path;
    std::string full_crumb_path;

    // The request's names are taken in one pass over its entries (a request that is no mapping
    // fails as a missing entry would: core::TypeError).
    explicit PageRequest(const Value& data) : folder("@.UI"), block_name("vVaF") {
        for (const auto& [key, value] : data.as_dict()) {
            if (!key.is_str()) continue;
            const std::string_view name = key.as_str();
            if (name == "vVaFile") {
                file = value;
            } else if (name == "vVaFolder") {
                folder = value;
            } else if (name == "vBlock") {
                block_name = value;
            } else if (name == "_renderTarget") {
                panel = true;
            } else if (name == halcor::menu_continuation::CONTINUATION_KEY) {
                continuation = value.object_as<halcor::menu_continuation::MenuContinuation>();
            }
        }
    }

    // The page's block name, page-file path and crumb path, from its checked names.
    void make_paths() {
        vBlock = block_name.as_str();
        loader_path = halcor::page_path(folder.as_str(), file.as_str());
        full_crumb_path = loader_path + "." + vBlock;
    }

    // The block of `file` the request names. A browser's address leaves out a bounce-back block's
    // "^" ("/Quick_Tip" for "^Quick_Tip": the address bar would show "%5E"), so a name the file
    // does not hold is looked up with it, and the request names that block from then on.
    const Value* find_block(const Value& file) {
        if (const Value* found = file.find(block_name)) return found;
        if (vBlock.starts_with('^')) return nullptr;
        Value marked("^" + vBlock);
        const Value* found = file.find(marked);
        if (found == nullptr) return nullptr;
        block_name = std::move(marked);
        make_paths();
        return found;
    }

    // Names from the browser are names inside the app's UI folder, never paths.
    bool names_ok() const {
        return file.is_str() && folder.is_str() && block_name.is_str() && halcor::is_page_name(file.as_str()) &&
               halcor::is_page_folder(halcor::folder_part(folder.as_str())) &&
               halcor::is_block_name(block_name.as_str());
    }
    std::string failed_to_load() const { return "Failed to load: " + core::str(folder) + "/" + core::str(file); }
};

host::Task<bool> WalkerEvents::goes_on_after_menu(host::Connection& ws, const core::Value& data,
                                                  std::uint64_t generation) {
    // A page that goes on after a menu's choice goes on only while it is still the browser's: a
    // page load or unload that came while this one waited for the turn wins. What the choice
    // shows first (its crumb trail) goes out only then.
    const Value* carried = data.find(halcor::menu_continuation::CONTINUATION_KEY);
    const auto continuation = carried->object_as<halcor::menu_continuation::MenuContinuation>();
    if (continuation && generation != state_->page_generation) {
        logger->info("%s A page was loaded or left before the menu's choice could go on: it is dropped",
                     pc::LOG_PREFIX_MESSAGE_HUB);
        co_return false;
    }
    if (continuation && !continuation->opening.is_none()) co_await ws.send(core::to_json(continuation->opening));
    co_return true;
}

host::Task<void> WalkerEvents::prepare_page(host::Connection& ws, const core::Value& data,
                                            std::optional<PreparedPage>& prepared) {
    PageRequest page(data);
    if (!core::truthy(page.file)) {
        co_await messages::reply(ws, _build_response, data, "error", "Missing vVaFile parameter");
        co_return;
    }
    // All three names are checked before anything of the request is written.
    if (!page.names_ok()) {
        co_await messages::reply(ws, _build_response, data, "error", page.failed_to_load());
        co_return;
    }
    page.make_paths();
    // A new page replaces what the connection's earlier pages offered; a panel adds to its page.
    // That goes before an HTTP session is merged (which waits), else together with the page's
    // own session writes, under the same lock.
    const Value* session_id = data.find(std::string_view("_sessionId"));
    const bool merges_session = session_id != nullptr && core::truthy(*session_id);
    if (!page.panel && merges_session) _drop_dialog_registry();
    // Most loads carry no session id: no coroutine is started for them.
    if (merges_session) {
        co_await merge_http_session(*session_id);
    } else {
        logger->debug("%s No session ID provided", pc::LOG_PREFIX_MESSAGE_HUB);
    }
    start_page(page, !page.panel && !merges_session);

    // A page file checked within the last second is taken here; any other is loaded or checked
    // on the worker pool.
    const std::string& path = page.loader_path;
    Value file;
    if (std::optional<Value> known = halcor->loader().cached(path)) {
        file = std::move(*known);
    } else {
        file = co_await host::run_in_worker_for(host::owner_now(work_owner),
                                                [this, &path] { return halcor->loader().handle(path); });
    }
    if (!core::truthy(file)) {
        co_await messages::reply(ws, _build_response, data, "error", page.failed_to_load());
        co_return;
    }
    if (!file.is_dict()) core::throw_argument_type("page file", "dict", file);
    const Value* found_block = page.find_block(file);
    if (found_block == nullptr) {
        co_await messages::reply(ws, _build_response, data, "error",
                                 "Block '" + page.vBlock + "' not found in " + page.file.as_str());
        co_return;
    }
    // The run's set-up and its input hook (taken off again on every way out of the load).
    prepared = set_up_run(ws, file, *found_block, page);
    if (halcor->_shutdown_requested) {
        prepared.reset();
        co_await messages::reply(ws, _build_response, data, "result", "aborted", "reason", "shutdown");
    }
}

std::optional<WalkerEvents::PreparedPage> WalkerEvents::ready_page(host::Connection& ws, const core::Value& data) {
    // Anything that answers, waits or may fail is left to prepare_page, and nothing is written
    // before every check here has passed: a request that goes that way is taken from its start.
    if (!data.is_dict() || halcor->_shutdown_requested) return std::nullopt;
    const Value* session_id = data.find(std::string_view("_sessionId"));
    if (session_id != nullptr && core::truthy(*session_id)) return std::nullopt;
    PageRequest page(data);
    if (!core::truthy(page.file) || !page.names_ok()) return std::nullopt;
    page.make_paths();
    const std::optional<Value> file = halcor->loader().cached(page.loader_path);
    if (!file || !core::truthy(*file) || !file->is_dict()) return std::nullopt;
    const Value* found_block = page.find_block(*file);
    if (found_block == nullptr) return std::nullopt;
    logger->debug("%s No session ID provided", pc::LOG_PREFIX_MESSAGE_HUB);
    // A new page replaces what the connection's earlier pages offered; a panel adds to its page.
    start_page(page, !page.panel);
    return set_up_run(ws, *file, *found_block, page);
}

std::optional<WalkerEvents::PreparedPage> WalkerEvents::set_up_run(host::Connection& ws, const core::Value& file,
                                                                   const core::Value& block, PageRequest& page) {
    std::optional<PreparedPage> prepared(std::in_place);
    prepared->block = block;
    prepared->walker = prepare_run(ws, file, page);
    prepared->vBlock = std::move(page.vBlock);
    prepared->full_crumb_path = std::move(page.full_crumb_path);
    prepared->continuation = std::move(page.continuation);
    return prepared;
}

host::Task<void> WalkerEvents::merge_http_session(core::Value session_id) {
    const std::string_view hub = pc::LOG_PREFIX_MESSAGE_HUB;
    if (!core::truthy(session_id)) {
        logger->debug("%s No session ID provided", hub);
        co_return;
    }
    if (!utils.load_http_session) co_return;
    // The HTTP session, for the access checks of the block's steps.
    std::optional<std::string> failure;
    try {
        const Value http_session = co_await utils.load_http_session(session_id);
        if (core::truthy(http_session)) {
            {
                auto guard = halcor->lock();
                const Value& session = halcor->session_ref();
                // What the session holds already stays as it is (the usual case: the connection's
                // own session); only what differs is written.
                for (const auto& [key, value] : http_session.as_dict()) {
                    const auto held = session.as_dict().find(key);
                    if (held == session.as_dict().end() || !core::equals(held->second, value)) session.set(key, value);
                }
            }
            logger->info("%s Loaded HTTP session", hub);
        } else {
            logger->warning("%s Session not found", hub);
        }
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) logger->error("%s Error loading session: %s", hub, *failure);
}

namespace {

// Makes room at once for the keys of `keys` that `dict` lacks, so that a dict that a page load
// fills (the session, the start-up mapping) grows to its size in one step instead of doubling
// past it.
template <std::size_t N>
void reserve_keys(core::Dict& dict, const std::array<Value, N>& keys) {
    std::size_t missing = 0;
    for (const Value& key : keys) missing += dict.contains(key) ? 0 : 1;
    if (missing > 0) dict.reserve(dict.size() + missing);
}

// Writes `value` under `key` unless the dict holds an equal text or scalar there already (a
// connection that loads its pages again writes the same names each time): the entry is then only
// read, not rewritten.
void assign_if_changed(core::Dict& dict, const Value& key, const Value& value) {
    auto held = dict.find(key);
    if (held == dict.end()) {
        dict.insert({key, value});
    } else if (held->second.is_str() && value.is_str()) {
        // The usual case (the page's names): two texts compared as they are.
        if (held->second.as_str() != value.as_str()) held.value() = value;
    } else if (held->second.kind() != value.kind() || !(held->second.is_str() || held->second.is_number()) ||
               !core::equals(held->second, value)) {
        held.value() = value;
    }
}

}  // namespace

void WalkerEvents::start_page(PageRequest& page, bool drop_offers) {
    // The keys a page load writes into the session (start_page and prepare_run) and into the
    // start-up mapping; made once.
    enum SessionKey { MODE, CHUNK_MODE, VTABLE_BUFFER, FILE, FOLDER, BLOCK, FILE_META, CRUMBS };
    static const std::array<Value, 8> keys = {Value(halcor::SESSION_KEY_VMODE),
                                              Value("_chunk_mode"),
                                              Value("_vtable_buffer"),
                                              Value("vVaFile"),
                                              Value("vVaFolder"),
                                              Value("vBlock"),
                                              Value("vVaFile_meta"),
                                              Value("vCrumbs")};
    static const std::array<Value, 3> spark_keys = {keys[FILE], keys[FOLDER], keys[BLOCK]};
    static const Value mode("vPalvar");
    {
        auto guard = halcor->lock();
        if (drop_offers) drop_offers_locked();
        const Value& session = halcor->session_ref();
        core::Dict& entries = session.as_dict();
        // The connection's first page: room for what a page load writes, at once.
        if (!entries.contains(keys[FILE_META])) reserve_keys(entries, keys);
        // The display's mode is the session's mode word: written here once.
        assign_if_changed(entries, keys[MODE], mode);
        halcor->display()->clear_event_buffer();
        assign_if_changed(entries, keys[CHUNK_MODE], Value(true));
        clear_vtable_buffer(session);
        // Function results of an earlier page run are never paired with this page's chunks.
        clear_vfunc_results();
        if (!page.panel) {
            assign_if_changed(entries, keys[FILE], page.file);
            assign_if_changed(entries, keys[FOLDER], page.folder);
            assign_if_changed(entries, keys[BLOCK], page.block_name);
        }
        core::Dict& spark = halcor->vspark_obj.as_dict();
        if (!spark.contains(keys[BLOCK])) reserve_keys(spark, spark_keys);
        assign_if_changed(spark, keys[FILE], page.file);
        assign_if_changed(spark, keys[FOLDER], page.folder);
        assign_if_changed(spark, keys[BLOCK], page.block_name);
    }
    logger->info(pc::LOG_EXECUTING_WALKER, pc::LOG_PREFIX_MESSAGE_HUB, page.folder, page.file, page.block_name);
}

halcor::Walker* WalkerEvents::prepare_run(host::Connection& ws, const core::Value& file, const PageRequest& page) {
    PageInputs inputs = make_page_inputs(ws);
    const host::ConnectionId id = host::connection_identity(ws);
    auto cache_entry = _ws_schema_caches.find(id);
    if (cache_entry == _ws_schema_caches.end()) {
        cache_entry = _ws_schema_caches.emplace(id, halcor->make_schema_cache(halcor->session_ref(), logger)).first;
    }
    // Installed by the connection's first page: the engine keeps it (and a share of it) from then
    // on, so a later page leaves it alone rather than passing a new share of it.
    if (halcor->wizard != nullptr && halcor->wizard->schema_cache() != cache_entry->second.get())
        halcor->wizard->set_schema_cache(std::shared_ptr<halcor::SchemaCache>(cache_entry->second));
    static const Value file_meta_key("vVaFile_meta");
    static const Value block_key("vBlock");
    auto guard = halcor->lock();
    set_page_inputs(std::move(inputs));
    const Value& session = halcor->session_ref();
    const Value* meta = file.find("vMeta");
    if (meta != nullptr && meta->is_dict()) {
        // The page file's own meta (shared, read-only): already there when the page is loaded again.
        const Value* held = session.find(file_meta_key);
        if (held == nullptr || !held->same(*meta)) session.set(file_meta_key, *meta);
    } else {
        session.set(file_meta_key, Value::dict());
    }
    // The page's breadcrumb trail starts afresh; an older flat record keeps its trails.
    const Value* held_crumbs = session.find(std::string_view("vCrumbs"));
    Value crumbs = held_crumbs != nullptr ? *held_crumbs : Value();
    if (held_crumbs == nullptr || !crumbs.is_dict() || !crumbs.contains("trails")) {
        Value trails = Value::dict();
        if (crumbs.is_dict()) {
            for (const auto& [key, value] : crumbs.as_dict())
                if (!starts_with(key, '_')) trails.set(key, value);
        }
        crumbs = fields({{"trails", trails}, {"_context", Value::dict()}, {"_depth_map", Value::dict()}});
        session.set("vCrumbs", crumbs);
    }
    // A page that goes on after a menu choice keeps the trail that led there.
    if (!page.continuation) {
        // A new empty trail; the page's key is made only the first time (a path is too long to be
        // kept inline in a text).
        core::Dict& trails = crumbs.get("trails").as_dict();
        auto held = trails.find(std::string_view(page.full_crumb_path));
        if (held != trails.end()) {
            held.value() = Value::list();
        } else {
            trails.insert({Value(page.full_crumb_path), Value::list()});
        }
    }
    assign_if_changed(session.as_dict(), block_key, page.block_name);
    return walker != nullptr ? walker : halcor->walker();
}

void WalkerEvents::remove_input_hook() {
    state_->running_inputs.reset();
    state_->prefetched.reset();
    state_->prefetched_of.reset();
    auto guard = halcor->lock();
    halcor->_sandbox_input = nullptr;
    halcor->_palvar_pending_inputs = nullptr;
}

WalkerEvents::PageInputs WalkerEvents::make_page_inputs(host::Connection& ws) {
    // The load's input slots and its gate share one allocation (every page load makes them).
    struct Inputs {
        halcor::PendingInputTable slots;
        InputGate gate;
    };
    const auto inputs = std::make_shared<Inputs>();
    PageInputs made;
    made.pending = std::shared_ptr<halcor::PendingInputTable>(inputs, &inputs->slots);
    state_->running_inputs = std::shared_ptr<InputGate>(inputs, &inputs->gate);
    made.hook = make_input_hook(ws, made.pending, state_->running_inputs, *logger, input_limits);
    return made;
}

void WalkerEvents::set_page_inputs(PageInputs inputs) {
    halcor->_sandbox_input = std::move(inputs.hook);
    halcor->_palvar_pending_inputs = std::move(inputs.pending);
}

void WalkerEvents::install_input_hook(host::Connection& ws) {
    PageInputs inputs = make_page_inputs(ws);
    auto guard = halcor->lock();
    set_page_inputs(std::move(inputs));
}

host::Task<void> WalkerEvents::run_block(host::Connection& ws, const core::Value& data, const PreparedPage& page) {
    // This frame lives while the steps wait: it keeps the walker's answer only. The entry call
    // and, when it answers a chunk sequence, that sequence's first advance run in one fiber (the
    // advance is taken up by the chunk stream).
    struct Entry {
        WalkerEvents& self;
        const PreparedPage& page;
        Value result;
    } entry{*this, page, Value()};
    co_await host::run_in_fiber_void([&entry] { entry.result = entry.self.enter_walker(entry.page); }, work_owner);
    co_await show_run(ws, data, page, entry.result);
}

core::Value WalkerEvents::enter_walker(const PreparedPage& page) {
    halcor::BlockWalker* runner = block_walker_of(page.walker);
    if (runner == nullptr) throw core::RuntimeError("No walker is available to run the block");
    Value answer =
        page.continuation ? runner->continue_at(page.block, *page.continuation) : runner->execute_loop(page.block);
    if (std::shared_ptr<ChunkSequence> sequence = answer.object_as<ChunkSequence>()) {
        state_->prefetched.reset();
        advance_into(*sequence, state_->prefetched);
        state_->prefetched_of = std::move(sequence);
    }
    return answer;
}

host::Task<void> WalkerEvents::show_run(host::Connection& ws, const core::Value& data, const PreparedPage& page,
                                        const core::Value& result) {
    // The caller awaits the task at once: what it refers to lives in the caller's frame.
    if (std::shared_ptr<ChunkSequence> sequence = result.object_as<ChunkSequence>())
        return stream_run(ws, data, result, std::move(sequence), page.block, page.vBlock, page.full_crumb_path,
                          page.walker);
    return show_single_chunk(ws, data, page);
}

host::Task<void> WalkerEvents::show_single_chunk(host::Connection& ws, const core::Value& data,
                                                 const PreparedPage& page) {
    co_await send_single_chunk(ws, data, page.block, page.vBlock, page.walker);
    co_await messages::reply(ws, _build_response, data, "result", "completed");
}

host::Task<void> WalkerEvents::send_single_chunk(host::Connection& ws, const core::Value& data,
                                                 const core::Value& block, const std::string& vBlock,
                                                 halcor::Walker* run_walker) {
    if (!block.is_dict()) core::throw_argument_type("block", "dict", block);
    Value chunk = Value::dict();
    for (const auto& [key, value] : block.as_dict()) {
        if (!starts_with(key, '~')) chunk.set(key, value);
    }
    // The whole block is one chunk: its buffers are what the walker's run left.
    Advance buffers;
    {
        auto guard = halcor->lock();
        take_vtable_buffer(halcor->session_ref(), buffers.vtable_buffer);
    }
    buffers.events = halcor->display()->collect_display_events();
    FinishedChunk finished = finish_own_chunk(data, chunk, buffers, run_walker, false);
    finish_shown_chunk(finished, buffers, run_walker);
    Value keys = Value::list();
    if (finished.data.is_dict())
        for (const auto& [key, value] : finished.data.as_dict()) keys.as_list().push_back(key);
    _register_vfunc_specs(finished.offers);
    co_await ws.send(
        render_chunk_message(1, keys, finished.data, false, false, Value(), vBlock, data.get("_requestId")));
}

WalkerEvents::FinishedChunk WalkerEvents::finish_own_chunk(const core::Value& data, core::Value chunk,
                                                           const Advance& buffers, halcor::Walker* run_walker,
                                                           bool streamed, const core::Value& run_context) {
    FinishedChunk out;
    chunk = enrich_dialogs(chunk);
    if (std::optional<Value> mapped = mapped_calls_as_text(chunk)) chunk = std::move(*mapped);
    const bool gate = buffers.chunk && buffers.chunk->is_gate;
    out.gate_dialogs = gate_dialog_ids(chunk, gate ? gate_step_of(buffers.chunk->chunk_keys) : std::string());
    const Value written = chunk;
    if (streamed) {
        // The page's own templates, before any stored value is put in: what a row holds is never
        // read as a template.
        const Value* context = &run_context;
        if (!context->is_dict()) {
            halcor::BlockWalker* runner = block_walker_of(run_walker);
            context = runner != nullptr ? &runner->block_context : nullptr;
        }
        if (utils.resolve_data_variables && context != nullptr && core::truthy(*context) && context->is_dict() &&
            context->contains("_resolved_data"))
            chunk = utils.resolve_data_variables(chunk, *context);
    }
    // What the page itself offers comes from its own text.
    out.own = chunk;
    out.offers = invocations_written_by_the_page(written, chunk);
    if (core::truthy(buffers.vtable_buffer))
        chunk = _resolve_vdata_reads(chunk, Value::list(buffers.vtable_buffer.items()));
    if (streamed && utils.special_events) out.special_events = utils.special_events(chunk, data);
    out.data = std::move(chunk);
    return out;
}

bool WalkerEvents::sends_special_events(const FinishedChunk& finished) const {
    return !finished.special_events.empty() || (!utils.special_events && utils.extract_and_send_special_events);
}

host::Task<void> WalkerEvents::send_special_events(host::Connection& ws, const FinishedChunk& finished,
                                                   const core::Value& data) {
    if (utils.special_events) {
        for (const std::string& message : finished.special_events) co_await ws.send(message);
    } else if (utils.extract_and_send_special_events) {
        co_await utils.extract_and_send_special_events(ws, finished.data, data);
    }
}

void WalkerEvents::finish_shown_chunk(FinishedChunk& finished, const Advance& buffers, halcor::Walker* run_walker) {
    Value chunk = std::move(finished.data);
    if (utils.resolve_vpath_references) chunk = utils.resolve_vpath_references(chunk, halcor);
    if (utils.expand_and_inject_events) {
        // The display's event list as it is: grouping it into queues here would build a dict of
        // lists per chunk only for the placer to read.
        chunk = utils.expand_and_inject_events(chunk, buffers.events);
    } else if (utils.expand_and_inject) {
        chunk = utils.expand_and_inject(chunk, event_queues(buffers.events));
    } else {
        if (utils.expand_chunk_shorthands) chunk = utils.expand_chunk_shorthands(chunk, run_walker);
        inject_events(chunk, buffers.events);
    }
    if (utils.unwrap_vdisplay_directives) chunk = utils.unwrap_vdisplay_directives(chunk);
    finished.data = std::move(chunk);
}

void WalkerEvents::inject_events(const core::Value& chunk, const core::Value& events) {
    if (!core::truthy(events)) return;
    if (utils.inject_buffered_events_in_order) utils.inject_buffered_events_in_order(chunk, event_queues(events));
}

core::Value WalkerEvents::event_queues(const core::Value& events) {
    static const Value event_key("event");
    Value queues = Value::dict();
    if (!core::truthy(events)) return queues;
    core::Dict& by_name = queues.as_dict();
    // At most one queue per event: room for them at once rather than growing the table per name.
    by_name.reserve(events.items().size());
    // The display buffer's events are finished ({"event": name, ...fields}): each is queued as it is.
    for (const Value& event : events.items()) {
        if (!event.is_dict()) continue;
        const core::Dict& fields = event.as_dict();
        const auto name = fields.find(event_key);
        if (name == fields.end()) continue;
        Value event_data = utils.resolve_vpath_references ? utils.resolve_vpath_references(event, halcor) : event;
        static const Value link_key("link");
        const bool link = name->second.is_str() && name->second.as_str() == "vURL";
        const Value& queue_key = link ? link_key : name->second;
        auto queue = by_name.find(queue_key);
        if (queue == by_name.end()) queue = by_name.insert({queue_key, Value::list()}).first;
        queue->second.as_list().push_back(std::move(event_data));
    }
    return queues;
}

// ---------------------------------------------------------------------------------------------
// Input hook

void WalkerEvents::_connection_closed() {
    if (state_->running_inputs) state_->running_inputs->close();
}

InputHook WalkerEvents::_make_sandbox_input(host::Connection& ws,
                                            std::shared_ptr<halcor::PendingInputTable> pending_inputs) {
    auto gate = std::make_shared<InputGate>();
    state_->running_inputs = gate;
    return make_input_hook(ws, std::move(pending_inputs), std::move(gate), *logger, input_limits);
}

// ---------------------------------------------------------------------------------------------
// Chunk streaming

// What a page's first pass works with, from the page load. Its parts are the page load's own (or
// the parked record's), which outlive the stream: referred to, not copied.
struct WalkerEvents::Stream {
    const Value& data;    // the page load's request
    const Value& result;  // the chunk sequence
    const Value& block_dict;
    const std::string& vBlock;
    const std::string& full_crumb_path;
    halcor::Walker* walker = nullptr;
    std::uint64_t generation = 0;  // the page this load shows
    Value run_context;             // the run's own context (a resume's); none: the walker's
};

host::Task<bool> WalkerEvents::_process_chunked_execution(host::Connection& ws, core::Value data, core::Value result,
                                                          core::Value block_dict, std::string vBlock,
                                                          std::string full_crumb_path, halcor::Walker* walker_ptr) {
    std::shared_ptr<ChunkSequence> sequence = result.object_as<ChunkSequence>();
    if (!sequence) core::throw_argument_type("result", "generator", result);
    co_await stream_run(ws, data, result, std::move(sequence), block_dict, vBlock, full_crumb_path, walker_ptr);
    co_return true;
}

host::Task<void> WalkerEvents::stream_run(host::Connection& ws, const core::Value& data, const core::Value& result,
                                          std::shared_ptr<ChunkSequence> sequence, const core::Value& block_dict,
                                          const std::string& vBlock, const std::string& full_crumb_path,
                                          halcor::Walker* run_walker) {
    const Stream stream{
        data, result, block_dict, vBlock, full_crumb_path, run_walker, state_->running_generation, Value(),
    };
    // The chunks, in this one frame (a page's first pass makes no coroutine per chunk beyond the
    // chunk's own sends): up to the end, a gate that parks, or a stop.
    StreamEnd end = StreamEnd::Ended;
    std::exception_ptr failure;
    try {
        std::int64_t chunk_num = 0;
        bool more = true;
        while (more) {
            // A page whose browser has gone stops here.
            if (!ws.is_open()) throw host::ConnectionClosed("The connection has closed");
            // The first advance was made with the walker's entry call: taken without a coroutine.
            std::optional<Advance> advance = take_prefetched(*sequence);
            if (!advance) advance.emplace(co_await advance_sequence(sequence));
            if (!advance->chunk) break;
            if (halcor->_shutdown_requested) {
                co_await messages::reply(ws, _build_response, stream.data, "result", "aborted", "reason", "shutdown");
                end = StreamEnd::Stopped;
                break;
            }
            ++chunk_num;
            const StepChunk& chunk = *advance->chunk;
            logger->info(pc::LOG_CHUNK_INFO, pc::LOG_PREFIX_MESSAGE_HUB, chunk_num, chunk.chunk_keys, chunk.is_gate);
            if (chunk.gate_value.is_dict() && core::truthy(chunk.gate_value.get("vRBAC_denied"))) {
                co_await _handle_rbac_denial(ws, stream.data, chunk.gate_value, advance->events);
                more = !advance->ended;
                continue;
            }
            // The chunk, sent as send_streamed_chunk sends it, in this frame.
            FinishedChunk finished = start_streamed_chunk(stream, *advance);
            if (sends_special_events(finished)) co_await send_special_events(ws, finished, stream.data);
            core::List specs;
            std::string message = end_streamed_chunk(finished, stream, *advance, chunk_num, specs);
            co_await ws.send(std::move(message));
            if (!specs.empty()) co_await send_vfunc_signals(ws, stream.data, std::move(specs), advance->vfunc_results);
            if (advance->ended) {
                note_menu_pause(ws, chunk, stream.data.get("_requestId"), stream.generation);
                break;
            }
            if (!chunk.is_gate) continue;
            if (co_await _auto_execute_gate_actions(ws, stream.data, finished.data, chunk.chunk_keys,
                                                    stream.block_dict))
                continue;
            end = park(ws, stream, chunk_num, finished.gate_dialogs, chunk.chunk_keys);
            more = false;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Not advanced again unless parked: the run ends here and a transaction rolls back as a whole
    // (or, at the end, has committed already).
    if (end != StreamEnd::Parked && !sequence->done()) co_await close_sequence(sequence);
    if (failure) std::rethrow_exception(failure);
    if (end != StreamEnd::Ended) co_return;
    if (!stream.vBlock.empty() && stream.vBlock.front() == '^') {
        co_await messages::send_event(ws, "event", "navigate_back", "reason", "bounce_back_block_completed",
                                      "_requestId", data.get("_requestId"));
    } else {
        co_await messages::reply(ws, _build_response, data, "result", "completed");
    }
}

host::Task<WalkerEvents::FinishedChunk> WalkerEvents::send_streamed_chunk(host::Connection& ws, const Stream& stream,
                                                                          const Advance& advance,
                                                                          std::int64_t chunk_num) {
    // The page's first pass does the same in its own frame (stream_run).
    FinishedChunk finished = start_streamed_chunk(stream, advance);
    if (sends_special_events(finished)) co_await send_special_events(ws, finished, stream.data);
    core::List specs;
    std::string message = end_streamed_chunk(finished, stream, advance, chunk_num, specs);
    co_await ws.send(std::move(message));
    // This chunk's function results (the advance's own, taken when its steps had run), paired with
    // the function calls it shows (most chunks show none: no coroutine is started for them).
    if (!specs.empty()) co_await send_vfunc_signals(ws, stream.data, std::move(specs), advance.vfunc_results);
    co_return finished;
}

WalkerEvents::FinishedChunk WalkerEvents::start_streamed_chunk(const Stream& stream, const Advance& advance) {
    const StepChunk& chunk = *advance.chunk;
    const Value chunk_block = with_nested_steps(stream.block_dict, chunk.nested_steps);
    return finish_own_chunk(stream.data, _build_chunk_data(chunk_block, chunk.chunk_keys), advance, stream.walker, true,
                            stream.run_context);
}

std::string WalkerEvents::end_streamed_chunk(FinishedChunk& finished, const Stream& stream, const Advance& advance,
                                             std::int64_t chunk_num, core::List& specs) {
    const StepChunk& chunk = *advance.chunk;
    finish_shown_chunk(finished, advance, stream.walker);
    // A step that failed is shown in its place, as the terminal shows it: its key stands among the
    // chunk's keys where it ran, its data is the failure.
    Value keys = chunk.chunk_keys;
    if (chunk.failures.is_list() && finished.data.is_dict()) {
        keys = Value::list(chunk.chunk_keys.items());
        std::int64_t inserted = 0;
        for (const Value& failure : chunk.failures.as_list()) {
            const core::List& parts = failure.as_list();
            const Value& key = parts[0];
            if (finished.data.contains(key)) continue;
            const auto at = std::min<std::int64_t>(parts[2].as_int() + inserted, keys.as_list().size());
            keys.as_list().insert(keys.as_list().begin() + at, key);
            ++inserted;
            finished.data.set(
                key, fields({{"event", "error"}, {"content", core::str(key) + " failed: " + core::str(parts[1])}}));
        }
    }
    // The function calls the chunk shows (its "vFunc" texts, signalled after it). What it offers
    // are the same unless its templates filled something in: then the chunk is walked once for both.
    collect_vfunc_specs(finished.own, specs);
    if (finished.offers.same(finished.own)) {
        register_offers(finished.offers, specs);
    } else {
        _register_vfunc_specs(finished.offers);
    }
    return render_chunk_message(chunk_num, keys, finished.data, chunk.is_gate, true,
                                gate_key_of(chunk.chunk_keys, chunk.is_gate), stream.vBlock,
                                stream.data.get("_requestId"));
}

WalkerEvents::StreamEnd WalkerEvents::park(host::Connection& ws, const Stream& stream, std::int64_t chunk_num,
                                           std::vector<std::string> gate_dialogs, const core::Value& chunk_keys) {
    if (stream.generation != state_->page_generation) {
        // The browser has left this page meanwhile: nothing may resume it.
        logger->info("%s Page left before its gate: not parked", pc::LOG_PREFIX_MESSAGE_HUB);
        return StreamEnd::Left;
    }
    logger->info(pc::LOG_PAUSED_AT_GATE, pc::LOG_PREFIX_MESSAGE_HUB);
    _paused_generators[host::connection_identity(ws)] = PausedGeneratorState{stream.result,
                                                                             stream.block_dict,
                                                                             stream.vBlock,
                                                                             stream.full_crumb_path,
                                                                             stream.data.get("_requestId"),
                                                                             chunk_num,
                                                                             std::move(gate_dialogs),
                                                                             gate_step_of(chunk_keys)};
    return StreamEnd::Parked;
}

host::Task<void> WalkerEvents::close_sequence(std::shared_ptr<ChunkSequence> sequence) {
    if (!sequence || sequence->done()) co_return;
    try {
        // Ended on the loop that advances it; its end functions (a rollback) run on a worker.
        std::function<void()> ending = sequence->close_deferred();
        if (ending) co_await host::run_in_worker([&ending] { ending(); });
    } catch (const std::exception& error) {
        logger->error("%s Closing a page's run failed: %s", pc::LOG_PREFIX_MESSAGE_HUB, core::error_message(error));
    }
}

std::optional<WalkerEvents::Advance> WalkerEvents::take_prefetched(const ChunkSequence& sequence) {
    std::optional<Advance> advance;
    if (state_->prefetched && state_->prefetched_of.get() == &sequence) {
        state_->prefetched_of.reset();
        advance = std::move(state_->prefetched);
        state_->prefetched.reset();
    }
    return advance;
}

host::Task<WalkerEvents::Advance> WalkerEvents::advance_sequence(std::shared_ptr<ChunkSequence> sequence) {
    if (std::optional<Advance> prefetched = take_prefetched(*sequence)) co_return std::move(*prefetched);
    // The advance is made into this frame: the fiber's stack holds no copy of it while a step waits.
    struct Run {
        WalkerEvents& self;
        ChunkSequence& sequence;
        std::optional<Advance> advance = std::nullopt;
    } run{*this, *sequence};
    co_await host::run_in_fiber_void([&run] { run.self.advance_into(run.sequence, run.advance); }, work_owner);
    co_return std::move(*run.advance);
}

void WalkerEvents::advance_into(ChunkSequence& sequence, std::optional<Advance>& out) {
    auto guard = halcor->lock();
    clear_vfunc_results();
    // Never held across the steps, which may wait (a step asking the browser for input).
    guard.unlock();
    Advance& advance = out.emplace(sequence);
    // After a chunk that no step can follow, the end runs no step either: taking it here spares
    // the page a second trip to the workers.
    using State = ChunkSequence::State;
    const State after = sequence.state();
    if (advance.chunk && (after == State::AfterFinal || after == State::AfterMenuPause || after == State::AfterDenial))
        advance.ended = !sequence.next().has_value();
    advance.events = halcor->display()->collect_display_events();
    guard.lock();
    take_vtable_buffer(halcor->session_ref(), advance.vtable_buffer);
    take_vfunc_results(advance.vfunc_results);
}

// The instance's "_vfunc_results" is a list that only the dispatcher appends to and only the
// streamer takes: no one else holds it, so an empty one is kept rather than replaced by a new one
// (one allocation less at each page start and each advance).
void WalkerEvents::clear_vfunc_results() {
    const Value& held = halcor->_vfunc_results;
    if (!held.is_list() || !held.as_list().empty()) halcor->_vfunc_results = Value::list();
}

void WalkerEvents::take_vfunc_results(core::Value& taken) {
    const Value& held = halcor->_vfunc_results;
    // None taken: the advance keeps no list (read as no results).
    if (held.is_list() && held.as_list().empty()) return;
    taken = std::move(halcor->_vfunc_results);
    halcor->_vfunc_results = Value::list();
}

// The page block, with the step values of the chunk's keys that came from nested runs.
core::Value WalkerEvents::with_nested_steps(const core::Value& block_dict, const core::Value& nested_steps) {
    if (!nested_steps.is_dict() || nested_steps.as_dict().empty() || !block_dict.is_dict()) return block_dict;
    Value merged = Value::dict(block_dict.as_dict());
    for (const auto& [key, value] : nested_steps.as_dict()) {
        if (!merged.contains(key)) merged.set(key, value);
    }
    return merged;
}

host::Task<void> WalkerEvents::_handle_rbac_denial(host::Connection& ws, core::Value data, core::Value gate_value,
                                                   core::Value events) {
    const Value request_id = data.get("_requestId");
    std::string message;
    bool any = false;
    if (events.is_sequence()) {
        for (const Value& event : events.items()) {
            if (any) message += '\n';
            message += denial_text(event);
            any = true;
        }
    }
    if (any) co_await messages::send_event(ws, "event", "rbac_denied", "message", message, "_requestId", request_id);
    if (core::equals(gate_value.get("_signal"), Value("navigate_back")))
        co_await messages::send_event(ws, "event", "navigate_back", "reason", "rbac_denied", "_requestId", request_id);
}

namespace {

// The "vFunc" texts under `data`, depth first, appended to `specs`; nothing is copied on the way
// down (every chunk is walked twice, for its offers and for its signals).
void collect_vfunc_specs(const Value& data, core::List& specs) {
    if (data.is_dict()) {
        for (const auto& [key, value] : data.as_dict()) {
            // A dialog's action runs through its form only: it is neither offered nor signalled.
            if (key.is_str() && key.as_str() == "onSubmit") continue;
            if (key.is_str() && key.as_str() == "vFunc" && value.is_str()) {
                specs.push_back(value);
            } else if (value.is_dict() || value.is_list()) {
                collect_vfunc_specs(value, specs);
            }
        }
    } else if (data.is_list()) {
        for (const Value& item : data.as_list())
            if (item.is_dict() || item.is_list()) collect_vfunc_specs(item, specs);
    }
}

}  // namespace

host::Task<void> WalkerEvents::_send_vfunc_signals(host::Connection& ws, core::Value data, core::Value chunk_data) {
    // Most chunks call no function: nothing is made for them.
    core::List specs;
    collect_vfunc_specs(chunk_data, specs);
    if (specs.empty()) co_return;
    Value results;
    {
        auto guard = halcor->lock();
        results = halcor->_vfunc_results;
        halcor->_vfunc_results = Value::list();
    }
    co_await send_vfunc_signals(ws, data, std::move(specs), std::move(results));
}

host::Task<void> WalkerEvents::send_vfunc_signals(host::Connection& ws, const core::Value& data, core::List specs,
                                                  core::Value results) {
    const std::size_t count = results.is_sequence() ? results.items().size() : 0;
    const Value request_id = data.get("_requestId");
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const Value entry = i < count ? results.items()[i] : Value();
        // The signal is built in place: its parts are moved in, not copied out of a braced list.
        Value signal = Value::dict();
        core::Dict& parts = signal.as_dict();
        parts.reserve(6);
        parts.insert({Value("event"), Value("vfunc_exec")});
        parts.insert({Value("spec"), std::move(specs[i])});
        const Value* result = entry.is_dict() ? entry.find(std::string_view("result")) : &entry;
        parts.insert({Value("result"), result != nullptr ? *result : Value()});
        parts.insert({Value("success"), Value(true)});
        parts.insert({Value("_requestId"), request_id});
        if (const Value* output = entry.is_dict() ? entry.find(std::string_view("stdout")) : nullptr;
            output != nullptr && core::truthy(*output))
            parts.insert({Value("stdout"), *output});
        co_await ws.send(halcor::safe_json_dumps(signal));
    }
}

core::Value WalkerEvents::_collect_vfunc_specs(const core::Value& data, core::Value specs) {
    if (specs.is_none()) specs = Value::list();
    if (!specs.is_list()) core::throw_argument_type("specs", "list", specs);
    collect_vfunc_specs(data, specs.as_list());
    return specs;
}

// ---------------------------------------------------------------------------------------------
// Gates

host::Task<bool> WalkerEvents::_auto_execute_gate_actions(host::Connection& ws, core::Value data,
                                                          core::Value chunk_data, core::Value chunk_keys,
                                                          core::Value block_dict) {
    (void)chunk_data;
    if (!chunk_keys.is_list()) core::throw_argument_type("chunk_keys", "list", chunk_keys);
    for (const Value& key : chunk_keys.as_list()) {
        if (!block_dict.is_dict() || !block_dict.contains(key)) continue;
        const Value step = block_dict.get(key);
        if (!step.is_list()) continue;
        for (const Value& item : step.as_list()) {
            if (!item.is_dict()) continue;
            if (item.contains("vDialog")) co_return false;
            if (item.contains("vLogout")) co_return co_await gate_logout(ws, data, item);
            if (item.contains("vLogin")) co_return false;
            if (item.contains("vFunc")) co_return co_await gate_action("vFunc", item);
            if (item.contains("vLink")) co_return co_await gate_action("vLink", item);
        }
    }
    co_return false;
}

host::Task<bool> WalkerEvents::gate_logout(host::Connection& ws, const core::Value& data, const core::Value& item) {
    const Value request_id = data.get("_requestId");
    std::optional<std::string> failure;
    try {
        const Value context = fields({{"vConv", Value::dict()}, {"model", Value()}, {"mode", "vPalvar"}});
        const Value result = co_await host::run_in_fiber(
            [this, &item, &context] { return halcor::handle_vDispatch("vLogout", item, *halcor, walker, context); },
            work_owner);
        if (result.is_dict() && result.contains("success")) {
            const Value message = result.contains("message") ? result.get("message") : Value("Logout completed");
            co_await messages::send_event(ws, "success", result.get("success"), "message", message, "_requestId",
                                          request_id);
        }
        co_return true;
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "GateAction vLogout failed: %s", core::error_message(error));
        failure = core::error_message(error);
    }
    co_await messages::send_event(ws, "success", false, "message", "Logout failed: " + *failure, "_requestId",
                                  request_id);
    co_return false;
}

host::Task<bool> WalkerEvents::gate_action(std::string action, core::Value item) {
    try {
        if (action == "vFunc") {
            co_await host::run_in_fiber(
                [this, &item] { halcor->vparser.resolve_plugin_invocation(item.get("vFunc"), Value::dict()); },
                work_owner);
        } else {
            co_await host::run_in_fiber(
                [this, &item] { halcor::handle_vDispatch("vLink", item, *halcor, walker, Value::dict()); }, work_owner);
        }
        co_return true;
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "GateAction %s failed: %s", action, core::error_message(error));
    }
    co_return false;
}

bool WalkerEvents::_awaits_gate_form(host::Connection& ws, const std::string& dialog_id) const {
    const auto found = _paused_generators.find(host::connection_identity(ws));
    if (found == _paused_generators.end()) return false;
    const auto& gate_dialogs = found->second.gate_dialogs;
    return std::find(gate_dialogs.begin(), gate_dialogs.end(), dialog_id) != gate_dialogs.end();
}

host::Task<void> WalkerEvents::_resume_generator_after_gate(host::Connection& ws, core::Value form_data,
                                                            std::optional<std::string> submitted_dialog,
                                                            std::optional<core::Value> gate_answer) {
    const host::ConnectionId id = host::connection_identity(ws);
    if (!_paused_generators.contains(id)) co_return;
    if (!state_->try_take_turn(false)) co_await state_->turn.take();
    ConnectionTurn::Held turn(state_->turn);
    auto found = _paused_generators.find(id);
    if (found == _paused_generators.end()) co_return;
    // Only the form of this page's gate carries it on; any other form (a dialog that is not the
    // gate, one of a page left meanwhile) leaves it parked.
    const auto& gate_dialogs = found->second.gate_dialogs;
    if (submitted_dialog &&
        std::find(gate_dialogs.begin(), gate_dialogs.end(), *submitted_dialog) == gate_dialogs.end()) {
        logger->debug("%s The submitted dialog is not the parked page's gate: not resumed", pc::LOG_PREFIX_MESSAGE_HUB);
        co_return;
    }
    // A copy of the record's fields: the record itself may go meanwhile (page unload).
    const PausedGeneratorState record = found->second;
    const std::shared_ptr<ChunkSequence> sequence = record.generator.object_as<ChunkSequence>();
    // The steps after the gate may ask the browser, as a page load's steps do.
    install_input_hook(ws);
    struct RemoveInputHook {
        WalkerEvents& self;
        ~RemoveInputHook() { self.remove_input_hook(); }
    } remove_input_hook{*this};
    bool parked = false;
    try {
        if (!sequence) core::throw_argument_type("generator", "generator", record.generator);
        // The answer at the gate is the gate step's result, as a dialog asked in place answers.
        if (gate_answer) {
            const auto results = sequence->context().get("vHat").object_as<vwizard::step_results::StepResults>();
            if (!results || !results->replace_latest(Value(record.gate_step), *gate_answer)) {
                logger->warning("%s The answer at the gate %s could not be kept as its result",
                                pc::LOG_PREFIX_MESSAGE_HUB, record.gate_step);
            }
        }
        parked = co_await resume_chunks(ws, record, sequence);
        if (!parked && !record.vBlock.empty() && record.vBlock.front() == '^') {
            co_await messages::send_event(ws, "event", "navigate_back", "reason", "bounce_back_block_completed",
                                          "_requestId", form_data.get("_requestId"));
        }
    } catch (const host::ConnectionClosed&) {
        // The browser has gone: the page ends with it, as a normal end of the connection.
        logger->debug("%s The connection closed while its page resumed", pc::LOG_PREFIX_MESSAGE_HUB);
    } catch (const std::exception& error) {
        logger->error(core::exc_info, pc::LOG_ERROR_RESUMING, pc::LOG_PREFIX_MESSAGE_HUB, core::error_message(error));
    }
    if (parked) co_return;
    // The page has ended, failed, stopped or was unloaded meanwhile: its record goes, and its run
    // is closed on a worker (a transaction still open rolls back).
    auto entry = _paused_generators.find(id);
    if (entry != _paused_generators.end() && entry->second.generator.same(record.generator))
        _paused_generators.erase(entry);
    co_await close_sequence(sequence);
}

void WalkerEvents::note_menu_pause(host::Connection& ws, const StepChunk& chunk, const core::Value& request_id,
                                   std::uint64_t generation) {
    if (!on_menu_pause || !chunk.gate_value.is_dict() || !core::truthy(chunk.gate_value.get("_paused"))) return;
    if (generation != state_->page_generation) {
        // The browser has left this page meanwhile: no choice may carry it on.
        logger->info("%s Page left before its menu: not kept", pc::LOG_PREFIX_MESSAGE_HUB);
        return;
    }
    on_menu_pause(ws, chunk.chunk_keys, request_id);
}

host::Task<bool> WalkerEvents::resume_chunks(host::Connection& ws, const PausedGeneratorState& record,
                                             std::shared_ptr<ChunkSequence> sequence) {
    const host::ConnectionId id = host::connection_identity(ws);
    std::int64_t chunk_num = record.chunk_num;
    // The chunks after the gate are finished as the first pass's: what their steps showed when
    // they ran (their templates filled in from the results, the gate's answer among them).
    Value data = Value::dict();
    data.set("_requestId", record.request_id);
    const Stream stream{data,
                        record.generator,
                        record.block_dict,
                        record.vBlock,
                        record.breadcrumb_path,
                        walker != nullptr ? walker : halcor->walker(),
                        state_->page_generation,
                        sequence->context()};
    while (true) {
        if (!ws.is_open()) throw host::ConnectionClosed("The connection has closed");
        Advance advance = co_await advance_sequence(sequence);
        if (!advance.chunk || halcor->_shutdown_requested) co_return false;
        const StepChunk& chunk = *advance.chunk;
        ++chunk_num;
        const FinishedChunk finished = co_await send_streamed_chunk(ws, stream, advance, chunk_num);
        if (advance.ended) {
            note_menu_pause(ws, chunk, record.request_id, stream.generation);
            co_return false;
        }
        if (!chunk.is_gate) continue;
        // A further gate: the record waits there (unless the page was left meanwhile).
        auto entry = _paused_generators.find(id);
        if (entry == _paused_generators.end() || !entry->second.generator.same(record.generator)) co_return false;
        entry->second.chunk_num = chunk_num;
        entry->second.gate_dialogs = finished.gate_dialogs;
        entry->second.gate_step = gate_step_of(chunk.chunk_keys);
        co_return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Chunk data and enrichment

core::Value WalkerEvents::_build_chunk_data(const core::Value& block_dict, const core::Value& chunk_keys) const {
    if (!chunk_keys.is_list()) core::throw_argument_type("chunk_keys", "list", chunk_keys);
    Value out = Value::dict();
    if (!block_dict.is_dict()) return out;
    static const std::array<Value, METADATA_KEYS.size()> metadata_keys = [] {
        std::array<Value, METADATA_KEYS.size()> keys;
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = Value(METADATA_KEYS[i]);
        return keys;
    }();
    const core::Dict& block = block_dict.as_dict();
    core::Dict& chunk = out.as_dict();
    chunk.reserve(chunk_keys.as_list().size());
    // Inserted straight in: a key named twice keeps its first place and the block's one value.
    const auto take = [&block, &chunk](const Value& key) {
        if (const auto step = block.find(key); step != block.end()) chunk.insert({key, step->second});
    };
    for (const Value& key : metadata_keys) take(key);
    for (const Value& key : chunk_keys.as_list()) {
        if (!starts_with(key, '~')) take(key);
    }
    return out;
}

namespace {

const Value& read_actions() {
    static const Value actions = Value::list({"read", "aggregate", "window", "set"});
    return actions;
}

bool is_data_read(const Value& value) {
    if (!value.is_dict()) return false;
    const Value action = value.get("action");
    for (const Value& known : read_actions().as_list())
        if (core::equals(action, known)) return true;
    return false;
}

Value resolve_reads(const Value& data, core::List& buf) {
    if (data.is_dict()) {
        Value out = Value::dict();
        for (const auto& [key, value] : data.as_dict()) {
            if (key.is_str() && key.as_str() == "vData" && is_data_read(value) && !buf.empty()) {
                out.set(key, buf.front());
                buf.erase(buf.begin());
            } else {
                out.set(key, resolve_reads(value, buf));
            }
        }
        return out;
    }
    if (data.is_list()) {
        Value out = Value::list();
        for (const Value& item : data.as_list()) out.as_list().push_back(resolve_reads(item, buf));
        return out;
    }
    return data;
}

}  // namespace

core::Value WalkerEvents::_resolve_vdata_reads(const core::Value& data, core::Value buf) const {
    if (!buf.is_list()) core::throw_argument_type("buf", "list", buf);
    return resolve_reads(data, buf.as_list());
}

core::Value WalkerEvents::_enrich_vdialog_fields_in_chunk(const core::Value& chunk_data) {
    return enrich_dialogs(chunk_data);
}

namespace {

// True when enrich_dialogs finds a dialog in `chunk_data` (it looks where that function does).
bool holds_dialog(const Value& chunk_data) {
    for (const auto& [key, value] : chunk_data.as_dict()) {
        if (value.is_dict() &&
            (value.contains("vDialog") || vwizard::step_kinds::is_flat_dialog(value) || holds_dialog(value)))
            return true;
        if (value.is_list()) {
            for (const Value& item : value.as_list())
                if (item.is_dict() && holds_dialog(item)) return true;
        }
    }
    return false;
}

// A flat dialog step ({type: vDialog, fields: [...]}) in its wrapped form ({vDialog: {fields:
// [...]}}), the one the page streamer places its form in and registers: the step's own keys
// ("if", "vRBAC", "_..."), which are no part of the dialog, stay beside it.
Value wrapped_dialog(const Value& flat) {
    Value step = Value::dict();
    Value dialog = Value::dict();
    for (const auto& [key, value] : flat.as_dict()) {
        if (!key.is_str()) continue;
        const std::string& name = key.as_str();
        if (name == "type") continue;
        const bool step_key = name == "if" || name == "vRBAC" || name.starts_with('_');
        (step_key ? step : dialog).set(key, value);
    }
    step.set("vDialog", std::move(dialog));
    return step;
}

}  // namespace

core::Value WalkerEvents::enrich_dialogs(const core::Value& chunk_data) {
    // Most chunks hold no dialog: they are handed on as they are (read-only) instead of copied.
    if (!chunk_data.is_dict() || !holds_dialog(chunk_data)) return chunk_data;
    Value out = Value::dict();
    for (const auto& [key, value] : chunk_data.as_dict()) {
        if (value.is_dict() && (value.contains("vDialog") || vwizard::step_kinds::is_flat_dialog(value))) {
            Value copy = value.contains("vDialog") ? Value::dict(value.as_dict()) : wrapped_dialog(value);
            copy.set("vDialog", enrich_dialog(copy.get("vDialog"), key));
            out.set(key, copy);
        } else if (value.is_dict()) {
            out.set(key, enrich_dialogs(value));
        } else if (value.is_list()) {
            Value items = Value::list();
            for (const Value& item : value.as_list())
                items.as_list().push_back(item.is_dict() ? enrich_dialogs(item) : item);
            out.set(key, items);
        } else {
            out.set(key, value);
        }
    }
    return out;
}

core::Value WalkerEvents::_enrich_single_vdialog(const core::Value& dialog_config) {
    return enrich_dialog(dialog_config, Value());
}

core::Value WalkerEvents::enrich_dialog(const core::Value& dialog_config, const core::Value& step_key) {
    // A dialog that is a text asks that one question, as a mapping with its "prompt" does.
    if (dialog_config.is_str()) return enrich_dialog(fields({{"prompt", dialog_config}}), step_key);
    if (!dialog_config.is_dict()) return dialog_config;
    Value copy = Value::dict(dialog_config.as_dict());
    const std::string dialog_id = core::random_uuid4();
    copy.set("_dialogId", dialog_id);
    if (std::optional<Value> widgets = dialog_fields::widgets_from_schema(copy, halcor->loader()))
        copy.set("fields", *widgets);
    // Every dialog is registered: a gate's form without an action still carries its page on.
    register_dialog(dialog_id, copy, step_key);
    return copy;
}

void WalkerEvents::register_dialog(const std::string& dialog_id, const core::Value& dialog,
                                   const core::Value& step_key) {
    auto guard = halcor->lock();
    const Value& session = halcor->session_ref();
    if (!session.is_dict()) return;
    if (!session.get("_dialog_registry").is_dict()) session.set("_dialog_registry", Value::dict());
    core::Dict& registry = session.get("_dialog_registry").as_dict();
    // Bounded: the dialogs rendered longest ago go first.
    while (registry.size() >= MAX_DIALOG_REGISTRY_ENTRIES) registry.erase(registry.begin());
    halcor::BlockWalker* runner = block_walker_of(walker != nullptr ? walker : halcor->walker());
    const Value context = runner != nullptr ? runner->block_context : Value();
    Value entry = fields({{"onSubmit", halcor::render_templates(dialog.get("onSubmit"), context, *logger)},
                          {"model", dialog.get("model")},
                          {"table", dialog.get("table")},
                          {"fields", dialog_fields::shown_fields(dialog, step_key)}});
    // One question (no field list) answers its value alone, as in the terminal.
    if (!dialog.contains("fields")) entry.set("single", true);
    registry.insert_or_assign(Value(dialog_id), std::move(entry));
}

void WalkerEvents::_register_vfunc_specs(const core::Value& chunk_data) {
    core::List specs;
    collect_vfunc_specs(chunk_data, specs);
    register_offers(chunk_data, std::move(specs));
}

void WalkerEvents::register_offers(const core::Value& chunk_data, core::List specs) {
    // The buttons' plugin actions are offered the same way (rendered_buttons.hpp).
    rendered_buttons::register_rendered_buttons(*halcor, chunk_data);
    const auto add_invocation = [&specs](const Value& value) {
        if (invocation_text(value)) specs.push_back(value);
    };
    if (chunk_data.is_dict()) {
        for (const auto& [key, value] : chunk_data.as_dict()) {
            add_invocation(value);
            if (value.is_list())
                for (const Value& item : value.as_list()) add_invocation(item);
        }
    }
    if (specs.empty()) return;
    auto guard = halcor->lock();
    const Value& session = halcor->session_ref();
    if (!session.is_dict()) return;
    if (!session.get("_vfunc_registry").is_dict()) session.set("_vfunc_registry", Value::dict());
    core::Dict& registry = session.get("_vfunc_registry").as_dict();
    for (const Value& spec : specs) {
        // As the browser sends it back: without the blanks around it.
        const Value text(core::trim(spec.as_str()));
        if (text.as_str().empty()) continue;
        registry.erase(text);
        while (registry.size() >= MAX_VFUNC_REGISTRY_ENTRIES) registry.erase(registry.begin());
        registry.insert({text, true});
    }
}

void WalkerEvents::_register_written_vfunc_specs(const core::Value& written, const core::Value& rendered) {
    _register_vfunc_specs(invocations_written_by_the_page(written, rendered));
}

void WalkerEvents::_drop_dialog_registry() {
    auto guard = halcor->lock();
    drop_offers_locked();
}

void WalkerEvents::drop_offers_locked() {
    // Done on every page load: the keys are made once, and the buttons go under the same lock.
    static const Value dialog_registry_key("_dialog_registry");
    static const Value vfunc_registry_key("_vfunc_registry");
    const Value& session = halcor->session_ref();
    if (session.is_dict()) {
        session.as_dict().erase(dialog_registry_key);
        session.as_dict().erase(vfunc_registry_key);
    }
    rendered_buttons::drop_rendered_buttons(*halcor);
}

void WalkerEvents::_page_left() {
    _drop_dialog_registry();
    ++state_->page_generation;
    if (on_page_moved_on) on_page_moved_on();
    if (state_->running_inputs) state_->running_inputs->close();
}

std::uint64_t WalkerEvents::_page_generation() const { return state_->page_generation; }

}  // namespace palvar::page_stream
