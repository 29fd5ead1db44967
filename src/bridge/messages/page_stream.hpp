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
//                               (input_bridge.hpp)
//
// Beside it: connection_turn.hpp (one page load or resume of a connection at a time),
// input_bridge.hpp (the input hook), dialog_fields.hpp (a dialog's fields from its model's
// schema, and the fields a submission may fill), reply.hpp (how a handler sends).
//
// Names from the browser: "vVaFile", "vVaFolder" and "vBlock" are names under the loader's page
// name rule (host/halcor/loader.hpp), resolved only inside the app's UI folder; all three are
// checked before anything of the request is written.
//
// What a page offers. A page load (not a dashboard panel's, "_renderTarget") replaces what the
// connection's earlier pages offered: their registered dialogs, function calls and buttons go. A dialog is
// registered with the fields the browser shows for it ("fields": its field list as rendered, or
// the one field the browser makes of the step key when it has none), so that a submission can
// carry only those. Function calls inside a dialog's "onSubmit" are offered only through its form.
//
// A parked page remembers the dialogs its gate chunk rendered ("gate_dialogs"): only a successful
// submission of one of them resumes it. A page left before its gate (page unload, or another page
// load of the connection) never parks: its sequence is closed instead.
//
// Stored values are data. The page's own templates ("_data" variables) are rendered before the
// rows of the chunk's data reads are put in, so a stored text is never read as a template, and
// the function calls a chunk offers are taken from the page's own text.
//
// A page whose connection has closed stops at the next chunk: its sequence is closed (a
// transaction rolls back as a whole), on a worker thread like every other database work.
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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/messages/input_bridge.hpp"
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
    // The dialog ids the gate chunk rendered: a successful submission of one of them resumes it.
    std::vector<std::string> gate_dialogs = {};
    // The gate step's key as the page wrote it ("Ask!"): its result becomes the submitted answer.
    std::string gate_step = {};
};

using ConnectionId = host::ConnectionId;
using PausedGenerators = std::unordered_map<ConnectionId, PausedGeneratorState>;
using SchemaCaches = std::unordered_map<ConnectionId, std::shared_ptr<halcor::data::SqliteSchemaCache>>;
// The hub's reply envelope: (request data, fields as an ordered dict) -> JSON text.
using BuildResponse = std::function<std::string(const core::Value& data, const core::Value& fields)>;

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
    // The same page load, for a caller that needs no answer (the server's "load_page" and
    // "execute_walker" handler hands this task on as its own, one coroutine frame less per page).
    host::Task<void> load_page(host::Connection& ws, core::Value data);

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
    // "_requestId" is read). With `submitted_dialog`, only a page whose gate rendered that dialog
    // is resumed. With `gate_answer`, the gate step's result becomes that answer first, as a
    // dialog asked in place answers, so the steps after the gate read it. The steps after the
    // gate are finished as a first pass finishes them (their templates filled in when they ran,
    // dialogs, data reads, function-call signals), and may ask the browser for input. Nothing
    // parked: returns at once. Failures are logged, never raised.
    host::Task<void> _resume_generator_after_gate(host::Connection& ws, core::Value form_data,
                                                  std::optional<std::string> submitted_dialog = std::nullopt,
                                                  std::optional<core::Value> gate_answer = std::nullopt);
    // True when the page parked under `ws` waits at a gate that rendered the dialog `dialog_id`.
    bool _awaits_gate_form(host::Connection& ws, const std::string& dialog_id) const;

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
    // The same for `rendered`, the page's own text `written` after its templates were filled in:
    // an invocation text that a template put there (a stored or typed value that spells a call)
    // is shown, never offered.
    void _register_written_vfunc_specs(const core::Value& written, const core::Value& rendered);
    // Forgets the dialogs, function calls and buttons this connection's pages offered.
    void _drop_dialog_registry();
    // The browser left its page (page unload): what it offered goes, the running load's input
    // requests end, and a load that is still running never parks.
    void _page_left();
    // Counts the pages the connection has shown and left: a page load and a page unload each move
    // it on. The form handler compares it to tell a submission that outlived its page.
    std::uint64_t _page_generation() const;
    // The connection has closed: the input requests of the page load that runs end at once
    // ("Input cancelled: the page was left") instead of waiting out their time limit.
    void _connection_closed();

    // The input hook of one page load on `ws`: registers a slot in `pending_inputs` (owned by
    // `ws`), sends "request_input" and waits for the answer (5 s for the send, 60 s for the
    // answer) without holding a thread when called from a page's steps.
    InputHook _make_sandbox_input(host::Connection& ws, std::shared_ptr<halcor::PendingInputTable> pending_inputs);

    // How long an input request waits for its send to be done, and for the browser's answer.
    InputLimits input_limits;

    // Called when a page stops at a menu, right after the menu's chunk was sent, with the chunk's
    // keys (the menu key last) and the page load's "_requestId": the host keeps what the menu's
    // choice needs to go on (menu_choice_events.hpp). Empty: nothing is kept.
    std::function<void(host::Connection& ws, const core::Value& chunk_keys, const core::Value& request_id)>
        on_menu_pause;
    // Called each time the page generation moves on (a page load that is no panel's, a page
    // unload): what the host kept for the earlier page's menu is to go. Empty: nothing to do.
    std::function<void()> on_page_moved_on;
    // Whose work this connection's pages are (the host sets it): their data steps and file loads
    // run within that user's share of the worker pool. Empty: nobody in particular.
    std::function<host::WorkFor()> work_owner;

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
    struct PageRequest;
    struct Stream;
    // A chunk through the finishing steps: its data, the page's own part of it (before stored
    // values went in), what of it offers function calls (invocations the page itself wrote) and
    // the dialogs under its gate steps.
    struct FinishedChunk {
        core::Value data;
        core::Value own;
        core::Value offers;
        std::vector<std::string> gate_dialogs;
        // The host's special events for this chunk, as messages to send before it.
        std::vector<std::string> special_events = {};
    };
    // How a page's first pass stopped.
    enum class StreamEnd { Ended, Parked, Left, Stopped };

    struct PreparedPage;
    // False when the page load `data`, which goes on after a menu's choice, is dropped because the
    // browser's page moved on past `generation`; otherwise sends what the choice shows first.
    host::Task<bool> goes_on_after_menu(host::Connection& ws, const core::Value& data, std::uint64_t generation);
    // The page load after its first shutdown check, up to the walker's run: the request's checks,
    // the session and start-up values, the page file, the input hook; made in `prepared` (the
    // caller's, so that the caller's frame holds one), left empty when it has answered already (a
    // refused request, a missing page or block, a shutdown).
    host::Task<void> prepare_page(host::Connection& ws, const core::Value& data, std::optional<PreparedPage>& prepared);
    // prepare_page's work for the usual load, without a coroutine: a request whose checks pass, with
    // no HTTP session to merge and its page file in the cache, set up at once. None (nothing
    // written) for any other request, which prepare_page takes from its start.
    std::optional<PreparedPage> ready_page(host::Connection& ws, const core::Value& data);
    // The walker's run of `block` of the page file `file` made ready (prepare_run), with what the
    // run keeps of `page`.
    std::optional<PreparedPage> set_up_run(host::Connection& ws, const core::Value& file, const core::Value& block,
                                           PageRequest& page);
    // Merges the browser's HTTP session into the framework session (for the steps' access checks).
    host::Task<void> merge_http_session(core::Value session_id);
    // Writes the session and start-up values of the page load, and fills in its paths. With
    // `drop_offers`, what the earlier pages offered goes first, under the same lock.
    void start_page(PageRequest& page, bool drop_offers);
    // The connection's schema cache for the engine, the page's meta and breadcrumb trail, and the
    // load's input hook and slots; answers the walker that runs the block.
    halcor::Walker* prepare_run(host::Connection& ws, const core::Value& file, const PageRequest& page);
    // A load's input hook and the slots it fills, made; the running load's input requests are
    // theirs from then on.
    struct PageInputs {
        InputHook hook;
        std::shared_ptr<halcor::PendingInputTable> pending;
    };
    PageInputs make_page_inputs(host::Connection& ws);
    // Puts `inputs` on the framework instance (the caller holds its lock).
    void set_page_inputs(PageInputs inputs);
    // Installs this load's input hook and slots on the framework instance.
    void install_input_hook(host::Connection& ws);
    // _drop_dialog_registry's work, the caller holding the framework instance's lock.
    void drop_offers_locked();
    // _register_vfunc_specs with the "vFunc" texts of `chunk_data` collected already (`specs`).
    void register_offers(const core::Value& chunk_data, core::List specs);
    // Runs the block through the walker and streams or sends what it shows. Its frame is what a
    // page keeps while its first steps wait, so it holds little.
    host::Task<void> run_block(host::Connection& ws, const core::Value& data, const PreparedPage& page);
    // In a fiber: the walker's entry call and, when it answers a chunk sequence, that sequence's
    // first advance (kept as the prefetched advance).
    core::Value enter_walker(const PreparedPage& page);
    // What the walker's entry call answered: its chunk sequence streamed, or the whole block as
    // one chunk. No coroutine of its own: it hands on the task of the way it takes.
    host::Task<void> show_run(host::Connection& ws, const core::Value& data, const PreparedPage& page,
                              const core::Value& result);
    // The first pass over a page's chunk sequence (_process_chunked_execution's work): its chunks
    // up to the end, a gate that parks, or a stop, then the end answer.
    host::Task<void> stream_run(host::Connection& ws, const core::Value& data, const core::Value& result,
                                std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> sequence,
                                const core::Value& block_dict, const std::string& vBlock,
                                const std::string& full_crumb_path, halcor::Walker* run_walker);
    // The whole block as one chunk, then the end answer.
    host::Task<void> show_single_chunk(host::Connection& ws, const core::Value& data, const PreparedPage& page);
    // The chunk-finishing steps of a page's first pass, one way for the single chunk and for each
    // streamed chunk: dialogs, the page's own templates (`streamed` only: a run with block data),
    // the rows of the chunk's data reads (finish_own_chunk), then special events (`streamed` only:
    // send_special_events), then path references, shorthands, the buffered display events and
    // directives (finish_shown_chunk). They are plain calls: a chunk without special events (every
    // chunk today) starts no coroutine on its way.
    // `run_context` is the run's context (its results and block data; none for the single chunk).
    FinishedChunk finish_own_chunk(const core::Value& data, core::Value chunk, const Advance& buffers,
                                   halcor::Walker* run_walker, bool streamed,
                                   const core::Value& run_context = core::Value());
    void finish_shown_chunk(FinishedChunk& finished, const Advance& buffers, halcor::Walker* run_walker);
    // True when special events go out before the streamed chunk `finished`.
    bool sends_special_events(const FinishedChunk& finished) const;
    host::Task<void> send_special_events(host::Connection& ws, const FinishedChunk& finished, const core::Value& data);
    // The chunk of `advance` made ready to send: its data through the finishing steps before the
    // special events (start_streamed_chunk), then the rest of them, its failed steps put in its
    // place, its offers registered, and its message made (end_streamed_chunk, which leaves the
    // function calls it shows in `specs`).
    FinishedChunk start_streamed_chunk(const Stream& stream, const Advance& advance);
    std::string end_streamed_chunk(FinishedChunk& finished, const Stream& stream, const Advance& advance,
                                   std::int64_t chunk_num, core::List& specs);
    // One chunk of the first pass or of a resume: finished, sent, and followed by its function-call
    // signals.
    host::Task<FinishedChunk> send_streamed_chunk(host::Connection& ws, const Stream& stream, const Advance& advance,
                                                  std::int64_t chunk_num);
    // Tells the host (on_menu_pause) when `chunk` is a menu pause of the page `generation`, unless
    // the browser has left that page meanwhile.
    void note_menu_pause(host::Connection& ws, const vwizard::stepper_progressive::StepChunk& chunk,
                         const core::Value& request_id, std::uint64_t generation);
    // Takes the input hook and slots of a page run off the framework instance (on every way out
    // of a load or a resume).
    void remove_input_hook();
    // A parked page's chunks after its gate, up to its end (false) or a further gate where it
    // stays parked (true).
    host::Task<bool> resume_chunks(host::Connection& ws, const PausedGeneratorState& record,
                                   std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> sequence);
    // Parks the page at its gate, unless the browser has left it meanwhile.
    StreamEnd park(host::Connection& ws, const Stream& stream, std::int64_t chunk_num,
                   std::vector<std::string> gate_dialogs, const core::Value& chunk_keys);
    // The whole block as one chunk, for a walker answer that is not a chunk sequence.
    host::Task<void> send_single_chunk(host::Connection& ws, const core::Value& data, const core::Value& block,
                                       const std::string& vBlock, halcor::Walker* run_walker);
    // Queues the buffered display events by name and has them placed into `chunk`.
    void inject_events(const core::Value& chunk, const core::Value& events);
    // The display's buffered `events` as queues of event data by name, in arrival order (a "vURL"
    // event goes to the "link" queue).
    core::Value event_queues(const core::Value& events);
    // One advance of `sequence` in a fiber, with the buffers its steps filled.
    host::Task<Advance> advance_sequence(std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> sequence);
    // The advance made together with the walker's entry call, when it is `sequence`'s; taken once.
    std::optional<Advance> take_prefetched(const vwizard::stepper_progressive::ChunkSequence& sequence);
    // One "vfunc_exec" per function call text in `specs`, paired in order with `results` (a list of what the
    // chunk's function calls answered).
    host::Task<void> send_vfunc_signals(host::Connection& ws, const core::Value& data, core::List specs,
                                        core::Value results);
    // The same on the calling thread (a fiber's), made into `out`.
    void advance_into(vwizard::stepper_progressive::ChunkSequence& sequence, std::optional<Advance>& out);
    // Empties the instance's function results, and moves them (when there are any) to `taken`;
    // the caller holds the instance's lock.
    void clear_vfunc_results();
    void take_vfunc_results(core::Value& taken);
    static core::Value with_nested_steps(const core::Value& block_dict, const core::Value& nested_steps);
    host::Task<bool> gate_logout(host::Connection& ws, const core::Value& data, const core::Value& item);
    host::Task<bool> gate_action(std::string action, core::Value item);
    // `dialog_config` enriched as _enrich_single_vdialog does; `step_key` names the step it stands
    // under (the browser makes a dialog without fields one field named after it).
    core::Value enrich_dialog(const core::Value& dialog_config, const core::Value& step_key);
    // Registers the submit action of the enriched `dialog` under `dialog_id`, with the fields the
    // browser shows for it.
    void register_dialog(const std::string& dialog_id, const core::Value& dialog, const core::Value& step_key);
    core::Value enrich_dialogs(const core::Value& chunk_data);
    // Closes a sequence that will not be advanced again (its run ends, a transaction rolls back)
    // on a worker thread.
    host::Task<void> close_sequence(std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> sequence);

    std::unique_ptr<State> state_;
};

}  // namespace palvar::page_stream
