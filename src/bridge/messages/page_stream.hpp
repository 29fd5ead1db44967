#pragma once
// page_stream: WalkerEvents, the page streamer of one browser connection.
//
// A page load ("execute_walker", "load_page") runs one named block of a page file for the
// browser and streams what it shows, chunk by chunk, as "render_chunk" messages:
//
//   handle_walker_execution     the page load: session set-up, page file, walker, streaming
//   _process_chunked_execution  the first pass over the walker's chunk sequence: enrichment,
//                               function-call signals, denial texts, gates, the end answer
//   _auto_execute_gate_actions  a gate that completes by its own action (log-out, function, link)
//   _resume_generator_after_gate  carries a page parked at a gate on after its form was submitted
//   _build_chunk_data           the data of one chunk from the page block
//   _enrich_vdialog_fields_in_chunk, _enrich_single_vdialog, _resolve_vdata_reads
//                               dialogs (id, registered action, fields from the model's schema)
//                               and data reads (the tables the chunk's reads produced)
//   _make_sandbox_input         the input hook of one page load: asks the browser
//                               ("request_input") and waits for its "input_response"
//
// Names from the browser: "vVaFile", "vVaFolder" and "vBlock" are names (identifier characters
// and dots; a block may begin with the markers "^"), resolved only inside the app's UI folder.
//
// Threads. Everything here runs on the connection's event loop, except the blocking framework
// calls: the page-file load and the gate actions run on worker threads, and the walker's entry
// call and every advance of a chunk sequence (with the taking of that chunk's buffers) run as
// stackful coroutines on the worker pool. A step that asks the browser for input suspends its
// coroutine until the answer comes or the time limit passes, so a page waiting for its browser
// holds no thread. Page loads and resumes of one connection run one at a time, in arrival order.
//
// The parked-page and schema-cache dictionaries are the hub's own (MessageHub), shared with the
// form handler and the connection cleanup; they are touched only on the event loop.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/message_utils.hpp"

namespace halcor {
class Halcor;
class Walker;
class PendingInputTable;
namespace data {
class SqliteSchemaCache;
}
}  // namespace halcor

namespace palvar::host {
class CacheManager;
}

namespace vwizard::stepper_progressive {
class ChunkSequence;
struct StepChunk;
}  // namespace vwizard::stepper_progressive

namespace palvar::page_stream {

// The metadata keys of a page block that lead every chunk's data.
inline constexpr std::array<std::string_view, 4> METADATA_KEYS = {"_vClass", "_vStyle", "_vHTML", "_vId"};

// The most dialogs whose submit actions one connection keeps registered; the oldest goes first.
inline constexpr std::size_t MAX_DIALOG_REGISTRY_ENTRIES = 256;
// The most function calls one connection keeps as offered; the oldest goes first.
inline constexpr std::size_t MAX_VFUNC_REGISTRY_ENTRIES = 256;

// A page parked at a gate, waiting for its form.
struct PausedGeneratorState {
    core::Value generator;  // the chunk sequence, advanced up to and including the gate chunk
    core::Value block_dict;
    std::string vBlock;
    std::string breadcrumb_path;  // stored, never read
    core::Value request_id;       // the page load's "_requestId" (none when it had none)
    std::int64_t chunk_num = 0;   // the number of the gate chunk
};

using ConnectionId = host::ConnectionId;
using PausedGenerators = std::unordered_map<ConnectionId, PausedGeneratorState>;
using SchemaCaches = std::unordered_map<ConnectionId, std::shared_ptr<halcor::data::SqliteSchemaCache>>;
// The hub's reply envelope: (request data, fields as an ordered dict) -> JSON text.
using BuildResponse = std::function<std::string(const core::Value& data, const core::Value& fields)>;
// The framework's input hook: (prompt, options) -> the answer.
using InputHook = std::function<core::Value(const std::string& prompt, const core::Value& options)>;

class WalkerEvents {
  public:
    // Stores its arguments; the two dictionaries are the hub's own, not copies.
    WalkerEvents(core::Logger& logger, halcor::Halcor* halcor, halcor::Walker* walker,
                 host::CacheManager* cache_manager, BuildResponse build_response_func,
                 PausedGenerators& paused_generators_dict, SchemaCaches& ws_schema_caches_dict,
                 host::MessageOperations util_methods_dict);
    ~WalkerEvents();
    WalkerEvents(const WalkerEvents&) = delete;
    WalkerEvents& operator=(const WalkerEvents&) = delete;

    // The page load: answers on `ws` and returns true.
    host::Task<bool> handle_walker_execution(host::Connection& ws, core::Value data);

    // The first pass over a page's chunk sequence `result`; every error reaches the caller.
    host::Task<bool> _process_chunked_execution(host::Connection& ws, core::Value data, core::Value result,
                                                core::Value block_dict, std::string vBlock, std::string full_crumb_path,
                                                halcor::Walker* walker);
    // One "vfunc_exec" per function call ("vFunc" text) of the chunk, paired with the results
    // that this chunk's steps left.
    host::Task<void> _send_vfunc_signals(host::Connection& ws, core::Value data, core::Value chunk_data);
    // The "vFunc" texts of `data` in depth-first order, appended to `specs` (a list; none: a new
    // one), which is answered.
    static core::Value _collect_vfunc_specs(const core::Value& data, core::Value specs = core::Value());

    // A denied block's chunk: "rbac_denied" with the texts of the buffered `events` (content,
    // else label, each in its text form; an event with neither is written as a whole), then
    // "navigate_back" when the gate value's "_signal" asks for it.
    host::Task<void> _handle_rbac_denial(host::Connection& ws, core::Value data, core::Value gate_value,
                                         core::Value events);

    // A gate's own action: true when a log-out, function or link action of the chunk ran.
    host::Task<bool> _auto_execute_gate_actions(host::Connection& ws, core::Value data, core::Value chunk_data,
                                                core::Value chunk_keys, core::Value block_dict);
    // Carries the page parked under `ws` on to its next gate or its end (the form handler calls
    // it after a successful submission; `form_data` is that submission's message, of which only
    // "_requestId" is read). Nothing parked: returns at once. Failures are logged, never raised.
    host::Task<void> _resume_generator_after_gate(host::Connection& ws, core::Value form_data);

    // The data of one chunk: the block's metadata keys, then the chunk's keys that the block
    // holds (never a key beginning with "~"), with the block's own values. `chunk_keys` must be
    // a list (core::TypeError otherwise).
    core::Value _build_chunk_data(const core::Value& block_dict, const core::Value& chunk_keys) const;

    // `data` with its data-read requests replaced, in depth-first order, by the entries of `buf`
    // (a list, consumed from its front; core::TypeError otherwise).
    core::Value _resolve_vdata_reads(const core::Value& data, core::Value buf) const;
    // `chunk_data` with each step's "vDialog" enriched.
    core::Value _enrich_vdialog_fields_in_chunk(const core::Value& chunk_data);
    // A copy of one dialog with a new "_dialogId", registered in the session's "_dialog_registry"
    // for the form handler (form_lifecycle.hpp: its "onSubmit" with the page's own templates
    // filled in from the run's context, its "model", "table" and "fields"), and its plain field
    // names turned into widgets from the model's schema.
    core::Value _enrich_single_vdialog(const core::Value& dialog_config);
    // Records the function calls that `chunk_data` offers the browser (its "vFunc" texts, and step
    // values that are "&" invocation texts, alone or in a list) in the session's
    // "_vfunc_registry": the only calls "execute_vfunc" runs for this connection.
    void _register_vfunc_specs(const core::Value& chunk_data);
    // Forgets the dialogs this connection registered (page unload).
    void _drop_dialog_registry();
    // The connection has closed: the input requests of the page load that runs end at once
    // ("Input cancelled: the page was left") instead of waiting out their time limit.
    void _connection_closed();

    // The input hook of one page load on `ws`: registers a slot in `pending_inputs` (owned by
    // `ws`), sends "request_input" and waits for the answer (5 s for the send, 60 s for the
    // answer) without holding a thread when called from a page's steps.
    InputHook _make_sandbox_input(host::Connection& ws, std::shared_ptr<halcor::PendingInputTable> pending_inputs);

    // How long an input request waits for its send to be done, and for the browser's answer.
    struct InputLimits {
        std::chrono::milliseconds send{5000};
        std::chrono::milliseconds answer{60000};
    };
    InputLimits input_limits;

    // Called when a page stops at a menu, right after the menu's chunk was sent, with the chunk's
    // keys (the menu key last) and the page load's "_requestId": the host keeps what the menu's
    // choice needs to go on (menu_choice_events.hpp). Empty: nothing is kept.
    std::function<void(host::Connection& ws, const core::Value& chunk_keys, const core::Value& request_id)>
        on_menu_pause;

    core::Logger* logger;
    halcor::Halcor* halcor;
    halcor::Walker* walker;  // null: the framework instance's walker
    host::CacheManager* cache;
    BuildResponse _build_response;
    PausedGenerators& _paused_generators;
    SchemaCaches& _ws_schema_caches;
    host::MessageOperations utils;

    struct State;

  private:
    struct Advance;
    // The page load after its first shutdown check (the guarded part).
    host::Task<bool> load_page(host::Connection& ws, const core::Value& data);
    // The whole block as one chunk, for a walker answer that is not a chunk sequence.
    host::Task<void> send_single_chunk(host::Connection& ws, const core::Value& data, const core::Value& block,
                                       const std::string& vBlock, halcor::Walker* run_walker);
    // Queues the buffered display events by name and has them placed into `chunk`.
    void inject_events(const core::Value& chunk, const core::Value& events);
    // One advance of `sequence` in a fiber, with the buffers its steps filled.
    host::Task<Advance> advance_sequence(std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> sequence);
    // The same on the calling thread (a fiber's).
    Advance advance_now(vwizard::stepper_progressive::ChunkSequence& sequence);
    static core::Value with_nested_steps(const core::Value& block_dict, const core::Value& nested_steps);
    host::Task<bool> gate_logout(host::Connection& ws, const core::Value& data, const core::Value& item);
    host::Task<bool> gate_action(std::string action, core::Value item);
    // Tells the host (on_menu_pause) when `chunk` is a menu pause.
    void note_menu_pause(host::Connection& ws, const vwizard::stepper_progressive::StepChunk& chunk,
                         const core::Value& request_id);

    std::unique_ptr<State> state_;
};

}  // namespace palvar::page_stream
