#include "bridge/messages/page_stream.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/events/rendered_buttons.hpp"
#include "bridge/render/wire_codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "host/halcor/data/schema_model.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/command_dispatch.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::page_stream {

namespace asio = boost::asio;
namespace pc = host::palvar_constants;
using core::Value;
using vwizard::stepper_progressive::ChunkSequence;
using vwizard::stepper_progressive::StepChunk;

namespace {

constexpr std::string_view kInputLogPrefix = "[WalkerEvents]";
// The longest page, folder or block name a browser may send.
constexpr std::size_t kMaxNameBytes = 200;

std::string fill(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, Value>> fields) {
    return pc::fill_template(tmpl, fields);
}

Value prefix() { return Value(pc::LOG_PREFIX_MESSAGE_HUB); }

// A filled template at info level; nothing is built when the logger leaves info out.
void log_info(core::Logger& logger, std::string_view tmpl,
              std::initializer_list<std::pair<std::string_view, Value>> fields) {
    if (logger.is_enabled_for(core::LogLevel::Info)) logger.info(pc::fill_template(tmpl, fields));
}

Value fields(std::initializer_list<std::pair<Value, Value>> entries) { return Value::dict(entries); }

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Identifier characters and dots, with no empty name between the dots.
bool dotted_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameBytes) return false;
    if (text.front() == '.' || text.back() == '.') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (text[i + 1] == '.') return false;
        } else if (!name_char(text[i])) {
            return false;
        }
    }
    return true;
}

// A block name: a dotted name, after the bounce-back markers "^" it may begin with.
bool block_name_ok(std::string_view text) {
    const std::size_t markers = text.find_first_not_of('^');
    return markers != std::string_view::npos && dotted_name(text.substr(markers));
}

// The folder part of a page's folder: inside the app's UI folder.
bool ui_folder_ok(std::string_view part) { return dotted_name(part) && (part == "UI" || part.substr(0, 3) == "UI."); }

// The requested folder without its leading "@" and "." characters.
std::string folder_part(const std::string& folder) {
    const std::size_t start = folder.find_first_not_of("@.");
    return start == std::string::npos ? std::string() : folder.substr(start);
}

bool starts_with(const Value& text, char c) {
    return text.is_str() && !text.as_str().empty() && text.as_str().front() == c;
}

// A random version-4 UUID in its text form.
std::string new_uuid4() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

// The gate key of a chunk: its first key holding "!", with every "!" removed; none otherwise.
Value gate_key_of(const Value& chunk_keys, bool is_gate) {
    if (!is_gate || !chunk_keys.is_sequence()) return Value();
    for (const Value& key : chunk_keys.items()) {
        if (!key.is_str() || key.as_str().find('!') == std::string::npos) continue;
        std::string name = key.as_str();
        name.erase(std::remove(name.begin(), name.end(), '!'), name.end());
        return Value(std::move(name));
    }
    return Value();
}

// The "render_chunk" message, written in one pass; byte for byte what safe_json_dumps of the
// same mapping with the encoded data gives. `gate_key` is left out when `with_gate_key` is false.
std::string render_chunk_message(std::int64_t chunk_num, const Value& keys, const Value& chunk_data, bool is_gate,
                                 bool with_gate_key, const Value& gate_key, const std::string& vBlock,
                                 const Value& request_id) {
    std::string out;
    out.reserve(256);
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-connection state: whose turn it is, and the input requests of the page load that runs.

// The input requests of one page load: a load that is left (another page load of the same
// connection is waiting for its turn) cancels them, and refuses its later ones at once.
struct InputGate {
    std::mutex mutex;
    bool closed = false;
    std::vector<std::function<void()>> wakes;

    // Registers the wake of a waiting request; false when the gate is closed.
    bool add(std::function<void()> wake) {
        std::lock_guard lock(mutex);
        if (closed) return false;
        wakes.push_back(std::move(wake));
        return true;
    }
    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    void close() {
        std::vector<std::function<void()>> taken;
        {
            std::lock_guard lock(mutex);
            closed = true;
            taken.swap(wakes);
        }
        for (auto& wake : taken) wake();
    }
};

// What one advance of a chunk sequence produced: the chunk (none at the end) and the buffers its
// steps filled, taken right after it on the advancing thread.
struct WalkerEvents::Advance {
    std::optional<StepChunk> chunk;
    Value events = Value::list();         // the display's buffered events
    Value vtable_buffer = Value::list();  // the session's "_vtable_buffer"
    Value vfunc_results = Value::list();  // the function calls the steps made
    // The sequence has ended right after this chunk (a chunk after which no step can run: the
    // last one, a menu pause, a denial); its end was taken in the same run.
    bool ended = false;
};

struct WalkerEvents::State {
    // Page loads and resumes of the connection run one at a time, in arrival order.
    bool busy = false;
    std::deque<std::weak_ptr<asio::steady_timer>> waiting;
    // The input requests of the page load that holds the turn (null between loads).
    std::shared_ptr<InputGate> running_inputs;
    // The first advance of a page's sequence, made together with the walker's entry call.
    std::optional<Advance> prefetched;
    std::shared_ptr<ChunkSequence> prefetched_of;

    // Waits for the connection's turn. A page load that arrives while an earlier one runs
    // (`supersede`) ends the earlier one's input requests: the browser has left that page.
    host::Task<void> take_turn(bool supersede) {
        if (!busy) {
            busy = true;
            co_return;
        }
        if (supersede && running_inputs) running_inputs->close();
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        waiting.push_back(timer);
        // The holder hands the turn over by cancelling the wait.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Holds the connection's turn for one page load or resume.
    class Turn {
      public:
        explicit Turn(State* state) : state_(state) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { state_->give_turn(); }

      private:
        State* state_;
    };

    void give_turn() {
        while (!waiting.empty()) {
            auto next = waiting.front().lock();
            waiting.pop_front();
            if (next) {
                next->cancel();
                return;
            }
        }
        busy = false;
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

host::Task<bool> WalkerEvents::handle_walker_execution(host::Connection& ws, core::Value data) {
    log_info(*logger, pc::LOG_WALKER_EXECUTION_REQUESTED, {{"prefix", prefix()}});
    if (halcor->_shutdown_requested) {
        log_info(*logger, pc::LOG_SHUTDOWN_ABORTING, {{"prefix", prefix()}});
        {
            std::string outgoing = _build_response(data, fields({{"result", "aborted"}, {"reason", "shutdown"}}));
            co_await ws.send(std::move(outgoing));
        }
        co_return true;
    }

    co_await state_->take_turn(true);
    State::Turn turn(state_.get());
    // Clean-up on every way out: the load's input hook and slots leave the framework instance.
    struct RemoveInputHook {
        WalkerEvents& self;
        ~RemoveInputHook() {
            self.state_->running_inputs.reset();
            self.state_->prefetched.reset();
            self.state_->prefetched_of.reset();
            auto guard = self.halcor->lock();
            self.halcor->_sandbox_input = nullptr;
            self.halcor->_palvar_pending_inputs = nullptr;
        }
    } remove_input_hook{*this};

    std::optional<std::string> failure;
    try {
        co_return co_await load_page(ws, data);
    } catch (const std::exception& error) {
        logger->error(core::exc_info,
                      fill(pc::LOG_WALKER_FAILED, {{"prefix", prefix()}, {"error", core::error_message(error)}}));
        failure = core::error_message(error);
    }
    {
        std::string outgoing = _build_response(data, fields({{"error", "Walker execution failed: " + *failure}}));
        co_await ws.send(std::move(outgoing));
    }
    co_return true;
}

host::Task<bool> WalkerEvents::load_page(host::Connection& ws, const core::Value& data) {
    const Value file = data.get("vVaFile");
    const Value folder = data.contains("vVaFolder") ? data.get("vVaFolder") : Value("@.UI");
    const Value block_name = data.contains("vBlock") ? data.get("vBlock") : Value("vVaF");
    if (!core::truthy(file)) {
        {
            std::string outgoing = _build_response(data, fields({{"error", "Missing vVaFile parameter"}}));
            co_await ws.send(std::move(outgoing));
        }
        co_return true;
    }
    // Names from the browser are names inside the app's UI folder, never paths.
    const auto failed_to_load = [&] {
        return _build_response(data,
                               fields({{"error", "Failed to load: " + core::str(folder) + "/" + core::str(file)}}));
    };
    const bool texts = file.is_str() && folder.is_str() && block_name.is_str();
    if (texts && !(dotted_name(file.as_str()) && ui_folder_ok(folder_part(folder.as_str())) &&
                   block_name_ok(block_name.as_str()))) {
        co_await ws.send(failed_to_load());
        co_return true;
    }

    // The HTTP session, for the access checks of the block's steps.
    const Value session_id = data.get("_sessionId");
    if (core::truthy(session_id)) {
        if (utils.load_http_session) {
            try {
                const Value http_session = co_await utils.load_http_session(session_id);
                if (core::truthy(http_session)) {
                    {
                        auto guard = halcor->lock();
                        const Value session = halcor->session();
                        for (const auto& [key, value] : http_session.as_dict()) session.set(key, value);
                    }
                    logger->info(std::string(pc::LOG_PREFIX_MESSAGE_HUB) + " Loaded HTTP session");
                } else {
                    logger->warning(std::string(pc::LOG_PREFIX_MESSAGE_HUB) + " Session not found");
                }
            } catch (const std::exception& error) {
                logger->error(std::string(pc::LOG_PREFIX_MESSAGE_HUB) +
                              " Error loading session: " + core::error_message(error));
            }
        }
    } else {
        logger->debug(std::string(pc::LOG_PREFIX_MESSAGE_HUB) + " No session ID provided");
    }

    {
        auto guard = halcor->lock();
        const Value session = halcor->session();
        session.set(Value(halcor::SESSION_KEY_VMODE), "vPalvar");
        halcor->display()->set_mode("vPalvar");
        halcor->display()->clear_event_buffer();
        session.set("_chunk_mode", true);
        session.set("_vtable_buffer", Value::list());
        // Function results of an earlier page run are never paired with this page's chunks.
        halcor->_vfunc_results = Value::list();
    }
    log_info(*logger, pc::LOG_EXECUTING_WALKER,
             {{"prefix", prefix()}, {"vVaFolder", folder}, {"vVaFile", file}, {"vBlock", block_name}});
    {
        auto guard = halcor->lock();
        if (!data.contains("_renderTarget")) {
            const Value session = halcor->session();
            session.set("vVaFile", file);
            session.set("vVaFolder", folder);
            session.set("vBlock", block_name);
        }
        halcor->vspark_obj.set("vVaFile", file);
        halcor->vspark_obj.set("vVaFolder", folder);
        halcor->vspark_obj.set("vBlock", block_name);
    }

    if (!folder.is_str()) core::throw_argument_type("vVaFolder", "str", folder);
    if (!file.is_str()) core::throw_argument_type("vVaFile", "str", file);
    if (!block_name.is_str()) core::throw_argument_type("vBlock", "str", block_name);
    const std::string vBlock = block_name.as_str();
    const std::string loader_path = "@." + folder_part(folder.as_str()) + "." + file.as_str();
    const std::string full_crumb_path = loader_path + "." + vBlock;

    const Value page =
        co_await host::run_in_worker([this, &loader_path] { return halcor->loader().handle(loader_path); });
    if (!core::truthy(page)) {
        co_await ws.send(failed_to_load());
        co_return true;
    }
    if (!page.is_dict()) core::throw_argument_type("page file", "dict", page);
    if (!page.contains(block_name)) {
        {
            std::string outgoing =
                _build_response(data, fields({{"error", "Block '" + vBlock + "' not found in " + file.as_str()}}));
            co_await ws.send(std::move(outgoing));
        }
        co_return true;
    }

    const host::ConnectionId id = host::connection_identity(ws);
    {
        auto guard = halcor->lock();
        const Value session = halcor->session();
        const Value meta = page.get("vMeta", Value::dict());
        session.set("vVaFile_meta", meta.is_dict() ? meta : Value::dict());
    }
    auto cache_entry = _ws_schema_caches.find(id);
    if (cache_entry == _ws_schema_caches.end()) {
        cache_entry = _ws_schema_caches.emplace(id, halcor->make_schema_cache(halcor->session(), logger)).first;
    }
    if (halcor->wizard != nullptr)
        halcor->wizard->set_schema_cache(std::shared_ptr<halcor::SchemaCache>(cache_entry->second));
    halcor::Walker* run_walker = walker != nullptr ? walker : halcor->walker();
    // Set by the host only (an object no browser message can hold): the page goes on after a menu's
    // choice (menu_choice_events.hpp).
    const auto continuation =
        data.get(halcor::menu_continuation::CONTINUATION_KEY).object_as<halcor::menu_continuation::MenuContinuation>();
    {
        auto guard = halcor->lock();
        const Value session = halcor->session();
        Value crumbs = session.get("vCrumbs");
        if (!session.contains("vCrumbs")) {
            crumbs = fields({{"trails", Value::dict()}, {"_context", Value::dict()}, {"_depth_map", Value::dict()}});
            session.set("vCrumbs", crumbs);
        } else if (!crumbs.is_dict() || !crumbs.contains("trails")) {
            Value trails = Value::dict();
            if (crumbs.is_dict()) {
                for (const auto& [key, value] : crumbs.as_dict()) {
                    if (!starts_with(key, '_')) trails.set(key, value);
                }
            }
            crumbs = fields({{"trails", trails}, {"_context", Value::dict()}, {"_depth_map", Value::dict()}});
            session.set("vCrumbs", crumbs);
        }
        // A page that goes on after a menu choice keeps the trail that led there.
        if (!continuation) crumbs.get("trails").set(full_crumb_path, Value::list());
        session.set("vBlock", block_name);
    }
    if (halcor->_shutdown_requested) {
        {
            std::string outgoing = _build_response(data, fields({{"result", "aborted"}, {"reason", "shutdown"}}));
            co_await ws.send(std::move(outgoing));
        }
        co_return true;
    }

    const Value block = page.get(block_name);
    auto pending = std::make_shared<halcor::PendingInputTable>();
    {
        InputHook hook = _make_sandbox_input(ws, pending);
        auto guard = halcor->lock();
        halcor->_sandbox_input = std::move(hook);
        halcor->_palvar_pending_inputs = pending;
    }

    halcor::BlockWalker* runner = block_walker_of(run_walker);
    if (runner == nullptr) throw core::RuntimeError("No walker is available to run the block");
    // The walker's entry call, and, when it answers a chunk sequence, that sequence's first
    // advance in the same run on the workers (taken up by the chunk stream below).
    std::optional<Advance> first;
    const Value result = co_await host::run_in_fiber([this, runner, &block, &first, &continuation] {
        Value answer = continuation ? runner->continue_at(block, *continuation) : runner->execute_loop(block);
        if (auto sequence = answer.object_as<ChunkSequence>()) first = advance_now(*sequence);
        return answer;
    });
    if (first) {
        state_->prefetched = std::move(first);
        state_->prefetched_of = result.object_as<ChunkSequence>();
    }
    if (result.object_as<ChunkSequence>()) {
        co_return co_await _process_chunked_execution(ws, data, result, block, vBlock, full_crumb_path, run_walker);
    }
    co_await send_single_chunk(ws, data, block, vBlock, run_walker);
    {
        std::string outgoing = _build_response(data, fields({{"result", "completed"}}));
        co_await ws.send(std::move(outgoing));
    }
    co_return true;
}

host::Task<void> WalkerEvents::send_single_chunk(host::Connection& ws, const core::Value& data,
                                                 const core::Value& block, const std::string& vBlock,
                                                 halcor::Walker* run_walker) {
    if (!block.is_dict()) core::throw_argument_type("block", "dict", block);
    Value chunk = Value::dict();
    for (const auto& [key, value] : block.as_dict()) {
        if (!starts_with(key, '~')) chunk.set(key, value);
    }
    chunk = _enrich_vdialog_fields_in_chunk(chunk);
    Value buffer;
    Value events;
    {
        auto guard = halcor->lock();
        const Value session = halcor->session();
        buffer = session.get("_vtable_buffer", Value::list());
        session.set("_vtable_buffer", Value::list());
    }
    if (core::truthy(buffer)) chunk = _resolve_vdata_reads(chunk, Value::list(buffer.items()));
    if (utils.resolve_vpath_references) chunk = utils.resolve_vpath_references(chunk, halcor);
    if (utils.expand_chunk_shorthands) chunk = utils.expand_chunk_shorthands(chunk, run_walker);
    inject_events(chunk, halcor->display()->collect_buffered_events());
    if (utils.unwrap_vdisplay_directives) chunk = utils.unwrap_vdisplay_directives(chunk);
    Value keys = Value::list();
    if (chunk.is_dict())
        for (const auto& [key, value] : chunk.as_dict()) keys.as_list().push_back(key);
    _register_vfunc_specs(chunk);
    co_await ws.send(render_chunk_message(1, keys, chunk, false, false, Value(), vBlock, data.get("_requestId")));
}

void WalkerEvents::inject_events(const core::Value& chunk, const core::Value& events) {
    if (!core::truthy(events)) return;
    Value queues = Value::dict();
    for (const Value& event : events.items()) {
        if (!event.is_dict() || !event.contains("display_event")) continue;
        const Value name = event.get("display_event");
        Value event_data = event.contains("data") ? event.get("data") : Value::dict();
        if (utils.resolve_vpath_references) event_data = utils.resolve_vpath_references(event_data, halcor);
        const Value queue = core::equals(name, Value("vURL")) ? Value("link") : name;
        if (!queues.contains(queue)) queues.set(queue, Value::list());
        queues.get(queue).as_list().push_back(event_data);
    }
    if (utils.inject_buffered_events_in_order) utils.inject_buffered_events_in_order(chunk, queues);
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
    const std::string owner = std::to_string(host::connection_identity(ws));
    core::Logger* log = logger;
    const InputLimits limits = input_limits;
    return
        [&ws, pending_inputs, gate, owner, log, limits](const std::string& prompt, const core::Value&) -> core::Value {
            const std::string request_id = new_uuid4();
            auto slot = std::make_shared<halcor::PendingInputSlot>(owner);
            pending_inputs->add(request_id, slot);
            try {
                if (gate->is_closed()) throw core::RuntimeError("the page was left");
                std::string text = halcor::safe_json_dumps(
                    fields({{"event", "request_input"}, {"requestId", request_id}, {"prompt", prompt}}));
                if (host::in_fiber()) {
                    // The send runs on the connection's loop; this fiber waits without its thread.
                    host::call_on_loop([&ws, text = std::move(text)]() -> host::Task<void> { co_await ws.send(text); },
                                       limits.send);
                } else if (!ws.send_from_worker(std::move(text), limits.send)) {
                    throw core::TimeoutError("timed out after " + std::to_string(limits.send.count()) + " ms");
                }
            } catch (const std::exception& error) {
                const std::string reason = core::error_message(error);
                log->error(std::string(kInputLogPrefix) + " request_input send failed: " + reason);
                pending_inputs->remove(request_id);
                std::throw_with_nested(core::RuntimeError("Failed to send input request: " + reason));
            }
            host::fiber_wait(limits.answer, [&slot, &gate](std::function<void()> wake) {
                if (!gate->add(wake)) return true;  // the page was left: no wait
                return slot->on_fill(std::move(wake));
            });
            if (std::optional<Value> answer = slot->answer()) return *answer;
            pending_inputs->remove(request_id);
            if (gate->is_closed()) throw core::RuntimeError("Input cancelled: the page was left");
            throw core::TimeoutError("Input timeout \u2014 no response from user");
        };
}

// ---------------------------------------------------------------------------------------------
// Chunk streaming

host::Task<bool> WalkerEvents::_process_chunked_execution(host::Connection& ws, core::Value data, core::Value result,
                                                          core::Value block_dict, std::string vBlock,
                                                          std::string full_crumb_path, halcor::Walker* walker_ptr) {
    const std::shared_ptr<ChunkSequence> sequence = result.object_as<ChunkSequence>();
    if (!sequence) core::throw_argument_type("result", "generator", result);
    std::int64_t chunk_num = 0;
    bool parked = false;
    const Value request_id = data.get("_requestId");
    while (true) {
        Advance advance = co_await advance_sequence(sequence);
        if (!advance.chunk) break;
        if (halcor->_shutdown_requested) {
            {
                std::string outgoing = _build_response(data, fields({{"result", "aborted"}, {"reason", "shutdown"}}));
                co_await ws.send(std::move(outgoing));
            }
            co_return true;
        }
        ++chunk_num;
        const StepChunk& chunk = *advance.chunk;
        log_info(*logger, pc::LOG_CHUNK_INFO,
                 {{"prefix", prefix()},
                  {"chunk_num", chunk_num},
                  {"chunk_keys", chunk.chunk_keys},
                  {"is_gate", chunk.is_gate}});
        if (chunk.gate_value.is_dict() && core::truthy(chunk.gate_value.get("vRBAC_denied"))) {
            co_await _handle_rbac_denial(ws, data, chunk.gate_value, advance.events);
            if (advance.ended) break;
            continue;
        }
        const Value chunk_block = with_nested_steps(block_dict, chunk.nested_steps);
        Value chunk_data = _build_chunk_data(chunk_block, chunk.chunk_keys);
        chunk_data = _enrich_vdialog_fields_in_chunk(chunk_data);
        if (core::truthy(advance.vtable_buffer))
            chunk_data = _resolve_vdata_reads(chunk_data, Value::list(advance.vtable_buffer.items()));
        if (utils.extract_and_send_special_events) co_await utils.extract_and_send_special_events(ws, chunk_data, data);
        halcor::BlockWalker* runner = block_walker_of(walker_ptr);
        const Value context = runner != nullptr ? runner->block_context : Value();
        if (utils.resolve_data_variables && core::truthy(context) && context.is_dict() &&
            context.contains("_resolved_data"))
            chunk_data = utils.resolve_data_variables(chunk_data, context);
        if (utils.resolve_vpath_references) chunk_data = utils.resolve_vpath_references(chunk_data, halcor);
        if (utils.expand_chunk_shorthands) chunk_data = utils.expand_chunk_shorthands(chunk_data, walker_ptr);
        inject_events(chunk_data, advance.events);
        if (utils.unwrap_vdisplay_directives) chunk_data = utils.unwrap_vdisplay_directives(chunk_data);

        _register_vfunc_specs(chunk_data);
        co_await ws.send(render_chunk_message(chunk_num, chunk.chunk_keys, chunk_data, chunk.is_gate, true,
                                              gate_key_of(chunk.chunk_keys, chunk.is_gate), vBlock, request_id));
        {
            // This chunk's function results, and only this chunk's.
            auto guard = halcor->lock();
            halcor->_vfunc_results = advance.vfunc_results;
        }
        co_await _send_vfunc_signals(ws, data, chunk_data);
        if (advance.ended) {
            note_menu_pause(ws, chunk, request_id);
            break;
        }
        if (!chunk.is_gate) continue;
        if (co_await _auto_execute_gate_actions(ws, data, chunk_data, chunk.chunk_keys, block_dict)) continue;
        log_info(*logger, pc::LOG_PAUSED_AT_GATE, {{"prefix", prefix()}});
        _paused_generators[host::connection_identity(ws)] =
            PausedGeneratorState{result, block_dict, vBlock, full_crumb_path, request_id, chunk_num};
        parked = true;
        break;
    }
    if (parked) co_return true;
    if (!vBlock.empty() && vBlock.front() == '^') {
        {
            std::string outgoing = halcor::safe_json_dumps(fields(
                {{"event", "navigate_back"}, {"reason", "bounce_back_block_completed"}, {"_requestId", request_id}}));
            co_await ws.send(std::move(outgoing));
        }
    } else {
        {
            std::string outgoing = _build_response(data, fields({{"result", "completed"}}));
            co_await ws.send(std::move(outgoing));
        }
    }
    co_return true;
}

host::Task<WalkerEvents::Advance> WalkerEvents::advance_sequence(std::shared_ptr<ChunkSequence> sequence) {
    if (state_->prefetched && state_->prefetched_of == sequence) {
        state_->prefetched_of.reset();
        Advance advance = std::move(*state_->prefetched);
        state_->prefetched.reset();
        co_return advance;
    }
    co_return co_await host::run_in_fiber([this, &sequence] { return advance_now(*sequence); });
}

WalkerEvents::Advance WalkerEvents::advance_now(ChunkSequence& sequence) {
    {
        auto guard = halcor->lock();
        halcor->_vfunc_results = Value::list();
    }
    Advance advance;
    advance.chunk = sequence.next();
    // After a chunk that no step can follow, the end runs no step either: taking it here spares
    // the page a second trip to the workers.
    using State = ChunkSequence::State;
    const State after = sequence.state();
    if (advance.chunk && (after == State::AfterFinal || after == State::AfterMenuPause || after == State::AfterDenial))
        advance.ended = !sequence.next().has_value();
    advance.events = halcor->display()->collect_buffered_events();
    auto guard = halcor->lock();
    const Value session = halcor->session();
    advance.vtable_buffer = session.get("_vtable_buffer", Value::list());
    session.set("_vtable_buffer", Value::list());
    advance.vfunc_results = halcor->_vfunc_results;
    halcor->_vfunc_results = Value::list();
    return advance;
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
    if (any) {
        {
            std::string outgoing = halcor::safe_json_dumps(
                fields({{"event", "rbac_denied"}, {"message", message}, {"_requestId", request_id}}));
            co_await ws.send(std::move(outgoing));
        }
    }
    if (core::equals(gate_value.get("_signal"), Value("navigate_back"))) {
        {
            std::string outgoing = halcor::safe_json_dumps(
                fields({{"event", "navigate_back"}, {"reason", "rbac_denied"}, {"_requestId", request_id}}));
            co_await ws.send(std::move(outgoing));
        }
    }
}

host::Task<void> WalkerEvents::_send_vfunc_signals(host::Connection& ws, core::Value data, core::Value chunk_data) {
    const Value specs = _collect_vfunc_specs(chunk_data);
    if (specs.as_list().empty()) co_return;
    Value results;
    {
        auto guard = halcor->lock();
        results = halcor->_vfunc_results;
        halcor->_vfunc_results = Value::list();
    }
    const std::size_t count = results.is_sequence() ? results.items().size() : 0;
    const Value request_id = data.get("_requestId");
    for (std::size_t i = 0; i < specs.as_list().size(); ++i) {
        const Value entry = i < count ? results.items()[i] : Value::dict();
        const Value result = entry.is_dict() ? entry.get("result") : entry;
        const Value output = entry.is_dict() ? entry.get("stdout") : Value();
        Value signal = fields({{"event", "vfunc_exec"},
                               {"spec", specs.as_list()[i]},
                               {"result", result},
                               {"success", true},
                               {"_requestId", request_id}});
        if (core::truthy(output)) signal.set("stdout", output);
        co_await ws.send(halcor::safe_json_dumps(signal));
    }
}

core::Value WalkerEvents::_collect_vfunc_specs(const core::Value& data, core::Value specs) {
    if (specs.is_none()) specs = Value::list();
    if (!specs.is_list()) core::throw_argument_type("specs", "list", specs);
    if (data.is_dict()) {
        for (const auto& [key, value] : data.as_dict()) {
            if (key.is_str() && key.as_str() == "vFunc" && value.is_str()) {
                specs.as_list().push_back(value);
            } else {
                _collect_vfunc_specs(value, specs);
            }
        }
    } else if (data.is_list()) {
        for (const Value& item : data.as_list()) _collect_vfunc_specs(item, specs);
    }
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
            [this, &item, &context] { return halcor::handle_vDispatch("vLogout", item, *halcor, walker, context); });
        if (result.is_dict() && result.contains("success")) {
            {
                std::string outgoing = halcor::safe_json_dumps(
                    fields({{"success", result.get("success")},
                            {"message", result.contains("message") ? result.get("message") : Value("Logout completed")},
                            {"_requestId", request_id}}));
                co_await ws.send(std::move(outgoing));
            }
        }
        co_return true;
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "GateAction vLogout failed: " + core::error_message(error));
        failure = core::error_message(error);
    }
    {
        std::string outgoing = halcor::safe_json_dumps(
            fields({{"success", false}, {"message", "Logout failed: " + *failure}, {"_requestId", request_id}}));
        co_await ws.send(std::move(outgoing));
    }
    co_return false;
}

host::Task<bool> WalkerEvents::gate_action(std::string action, core::Value item) {
    try {
        if (action == "vFunc") {
            co_await host::run_in_fiber(
                [this, &item] { halcor->vparser.resolve_plugin_invocation(item.get("vFunc"), Value::dict()); });
        } else {
            co_await host::run_in_fiber(
                [this, &item] { halcor::handle_vDispatch("vLink", item, *halcor, walker, Value::dict()); });
        }
        co_return true;
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "GateAction " + action + " failed: " + core::error_message(error));
    }
    co_return false;
}

void WalkerEvents::note_menu_pause(host::Connection& ws, const StepChunk& chunk, const core::Value& request_id) {
    if (on_menu_pause && chunk.gate_value.is_dict() && core::truthy(chunk.gate_value.get("_paused")))
        on_menu_pause(ws, chunk.chunk_keys, request_id);
}

host::Task<void> WalkerEvents::_resume_generator_after_gate(host::Connection& ws, core::Value form_data) {
    const host::ConnectionId id = host::connection_identity(ws);
    if (!_paused_generators.contains(id)) co_return;
    co_await state_->take_turn(false);
    State::Turn turn(state_.get());
    auto found = _paused_generators.find(id);
    if (found == _paused_generators.end()) co_return;
    // A copy of the record's fields: the record itself may go meanwhile (page unload).
    const PausedGeneratorState record = found->second;
    const std::shared_ptr<ChunkSequence> sequence = record.generator.object_as<ChunkSequence>();
    std::int64_t chunk_num = record.chunk_num;
    // Removes the record when the page has ended, failed or stopped (not when it parks again).
    const auto drop_record = [&] {
        auto entry = _paused_generators.find(id);
        if (entry != _paused_generators.end() && entry->second.generator.same(record.generator))
            _paused_generators.erase(entry);
    };
    struct DropOnExit {
        std::function<void()> drop;
        bool parked = false;
        ~DropOnExit() {
            if (!parked) drop();
        }
    } drop_on_exit{drop_record};

    try {
        if (!sequence) core::throw_argument_type("generator", "generator", record.generator);
        while (true) {
            Advance advance = co_await advance_sequence(sequence);
            if (!advance.chunk || halcor->_shutdown_requested) break;
            const StepChunk& chunk = *advance.chunk;
            ++chunk_num;
            const Value chunk_data =
                _build_chunk_data(with_nested_steps(record.block_dict, chunk.nested_steps), chunk.chunk_keys);
            _register_vfunc_specs(chunk_data);
            co_await ws.send(render_chunk_message(chunk_num, chunk.chunk_keys, chunk_data, chunk.is_gate, true,
                                                  gate_key_of(chunk.chunk_keys, chunk.is_gate), record.vBlock,
                                                  record.request_id));
            if (advance.ended) {
                note_menu_pause(ws, chunk, record.request_id);
                break;
            }
            if (chunk.is_gate) {
                auto entry = _paused_generators.find(id);
                if (entry != _paused_generators.end() && entry->second.generator.same(record.generator))
                    entry->second.chunk_num = chunk_num;
                drop_on_exit.parked = true;
                co_return;
            }
        }
        if (!record.vBlock.empty() && record.vBlock.front() == '^') {
            {
                std::string outgoing = halcor::safe_json_dumps(fields({{"event", "navigate_back"},
                                                                       {"reason", "bounce_back_block_completed"},
                                                                       {"_requestId", form_data.get("_requestId")}}));
                co_await ws.send(std::move(outgoing));
            }
        }
    } catch (const std::exception& error) {
        logger->error(core::exc_info,
                      fill(pc::LOG_ERROR_RESUMING, {{"prefix", prefix()}, {"error", core::error_message(error)}}));
    }
}

// ---------------------------------------------------------------------------------------------
// Chunk data and enrichment

core::Value WalkerEvents::_build_chunk_data(const core::Value& block_dict, const core::Value& chunk_keys) const {
    if (!chunk_keys.is_list()) core::throw_argument_type("chunk_keys", "list", chunk_keys);
    Value out = Value::dict();
    if (!block_dict.is_dict()) return out;
    for (const std::string_view key : METADATA_KEYS) {
        const Value name(key);
        if (block_dict.contains(name)) out.set(name, block_dict.get(name));
    }
    for (const Value& key : chunk_keys.as_list()) {
        if (starts_with(key, '~')) continue;
        if (block_dict.contains(key)) out.set(key, block_dict.get(key));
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
    if (!chunk_data.is_dict()) return chunk_data;
    Value out = Value::dict();
    for (const auto& [key, value] : chunk_data.as_dict()) {
        if (value.is_dict() && value.contains("vDialog")) {
            Value copy = Value::dict(value.as_dict());
            copy.set("vDialog", _enrich_single_vdialog(value.get("vDialog")));
            out.set(key, copy);
        } else if (value.is_dict()) {
            out.set(key, _enrich_vdialog_fields_in_chunk(value));
        } else if (value.is_list()) {
            Value items = Value::list();
            for (const Value& item : value.as_list())
                items.as_list().push_back(item.is_dict() ? _enrich_vdialog_fields_in_chunk(item) : item);
            out.set(key, items);
        } else {
            out.set(key, value);
        }
    }
    return out;
}

core::Value WalkerEvents::_enrich_single_vdialog(const core::Value& dialog_config) {
    if (!dialog_config.is_dict()) return dialog_config;
    Value copy = Value::dict(dialog_config.as_dict());
    const std::string dialog_id = new_uuid4();
    copy.set("_dialogId", dialog_id);
    if (core::truthy(copy.get("onSubmit"))) {
        auto guard = halcor->lock();
        const Value session = halcor->session();
        if (session.is_dict()) {
            if (!session.get("_dialog_registry").is_dict()) session.set("_dialog_registry", Value::dict());
            core::Dict& registry = session.get("_dialog_registry").as_dict();
            // Bounded: the dialogs rendered longest ago go first.
            while (registry.size() >= MAX_DIALOG_REGISTRY_ENTRIES) registry.erase(registry.begin());
            halcor::BlockWalker* runner = block_walker_of(walker != nullptr ? walker : halcor->walker());
            const Value context = runner != nullptr ? runner->block_context : Value();
            registry.insert_or_assign(
                Value(dialog_id),
                fields({{"onSubmit", halcor::render_templates(copy.get("onSubmit"), context, *logger)},
                        {"model", copy.get("model")},
                        {"table", copy.get("table")},
                        {"fields", copy.get("fields")}}));
        }
    }
    const Value model = copy.get("model");
    const Value field_list = copy.get("fields", Value::list());
    if (!core::truthy(model) || !core::truthy(field_list)) return copy;
    Value table_schema;
    try {
        const auto [schema_path, table] = halcor::data::parse_schema_model_path(model);
        if (schema_path.empty() || table.empty()) return copy;
        const Value schema = halcor->loader().handle(schema_path);
        if (!core::truthy(schema)) return copy;
        table_schema = schema.is_dict() ? schema.get(table, Value::dict()) : Value();
        if (!table_schema.is_dict()) return copy;
    } catch (const std::exception&) {
        return copy;
    }
    if (!field_list.is_sequence()) return copy;
    Value widgets = Value::list();
    bool changed = false;
    for (const Value& entry : field_list.items()) {
        if (entry.is_dict()) {
            widgets.as_list().push_back(entry);
            continue;
        }
        const std::string name = core::str(entry);
        const Value definition = table_schema.get(name);
        if (!definition.is_dict()) {
            widgets.as_list().push_back(entry);
            continue;
        }
        const Value enum_values = definition.get("enum");
        const Value fallback = definition.get("default");
        const Value type = definition.get("type", "");
        const std::string type_text = type.is_str() ? type.as_str() : std::string();
        Value widget;
        if (enum_values.is_list() && !enum_values.as_list().empty()) {
            Value options = Value::list();
            for (const Value& option : enum_values.as_list()) options.as_list().push_back(core::str(option));
            widget = fields({{"name", name}, {"type", "select"}, {"options", options}, {"default", fallback}});
        } else if (type_text == "date" || type_text == "time" || type_text == "datetime") {
            widget = fields({{"name", name}, {"type", type_text}, {"default", fallback}});
        } else if (type_text == "bool" || type_text == "boolean") {
            Value options = Value::list({"true", "false"});
            if (!core::truthy(definition.get("required"))) options.as_list().push_back("null");
            widget = fields({{"name", name}, {"type", "radio"}, {"options", options}, {"default", fallback}});
        } else if (type_text == "json") {
            widget = fields({{"name", name}, {"type", "textarea"}, {"default", fallback}});
        } else if (!fallback.is_none()) {
            widget = fields({{"name", name}, {"default", fallback}});
        }
        if (widget.is_none()) {
            widgets.as_list().push_back(entry);
        } else {
            widgets.as_list().push_back(widget);
            changed = true;
        }
    }
    if (changed) copy.set("fields", widgets);
    return copy;
}

void WalkerEvents::_register_vfunc_specs(const core::Value& chunk_data) {
    // The buttons' plugin actions are offered the same way (rendered_buttons.hpp).
    rendered_buttons::register_rendered_buttons(*halcor, chunk_data);
    Value specs = _collect_vfunc_specs(chunk_data);
    const auto add_invocation = [&specs](const Value& value) {
        if (value.is_str() && core::trim(value.as_str()).starts_with("&")) specs.as_list().push_back(value);
    };
    if (chunk_data.is_dict()) {
        for (const auto& [key, value] : chunk_data.as_dict()) {
            add_invocation(value);
            if (value.is_list())
                for (const Value& item : value.as_list()) add_invocation(item);
        }
    }
    if (specs.as_list().empty()) return;
    auto guard = halcor->lock();
    const Value session = halcor->session();
    if (!session.is_dict()) return;
    if (!session.get("_vfunc_registry").is_dict()) session.set("_vfunc_registry", Value::dict());
    core::Dict& registry = session.get("_vfunc_registry").as_dict();
    for (const Value& spec : specs.as_list()) {
        // As the browser sends it back: without the blanks around it.
        const Value text(core::trim(spec.as_str()));
        if (text.as_str().empty()) continue;
        registry.erase(text);
        while (registry.size() >= MAX_VFUNC_REGISTRY_ENTRIES) registry.erase(registry.begin());
        registry.insert({text, true});
    }
}

void WalkerEvents::_drop_dialog_registry() {
    auto guard = halcor->lock();
    const Value session = halcor->session();
    if (session.is_dict() && session.contains("_dialog_registry")) session.as_dict().erase(Value("_dialog_registry"));
}

}  // namespace palvar::page_stream
