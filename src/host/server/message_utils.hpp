#pragma once
// MessageUtils: the host's helpers that page streaming applies to a chunk (the step entries of a
// page block that one advance of its chunk sequence ran) before the chunk goes to the browser.
// A connection's message hub makes one over that connection's framework instance and hands its
// operations, bound, to the page streamer (MessageOperations).
//
//   load_http_session(id)       the connection's HTTP-session state for the framework session:
//                               {"vAuth", "vS_id"} when `id` is the connection's own framework
//                               session id (its "vS_id"); none for any other id, so a browser
//                               never reaches another browser's session
//   resolve_data_variables(chunk, context)
//                               the chunk with its "{{ vHat... }}" / "{{ data... }}" references
//                               filled from the run context (the framework's one grammar)
//   resolve_vpath_references(value, halcor)
//                               the value; pages have no path references beyond "{{ }}"
//   expand_chunk_shorthands(chunk, walker)
//                               a new chunk whose display shorthands (an entry "vText: Hi", or
//                               an entry whose mapping holds one shorthand word) become display
//                               wrappers {"vDisplay": event}
//   inject_buffered_events_in_order(chunk, queues)
//                               places the display events that the chunk's steps buffered into
//                               the chunk, in place: an entry whose step makes the event of a
//                               queue (a "*" menu key: vMenu; a mapping holding vDialog, vMenu or
//                               vTable; a display wrapper of that event) gets the queue's next
//                               event ({"event": name, ...fields}); an entry the browser draws
//                               from the step itself (a plain text, a mapping of several display
//                               words) takes the events it showed off their queues; a menu left
//                               over whose key the chunk lacks (an anchor menu "~Name*") is added
//                               under that key; other events left over are added at the end
//                               under "_<name>_<n>"
//   expand_and_inject(chunk, queues)
//                               what inject_buffered_events_in_order leaves in
//                               expand_chunk_shorthands(chunk), as a new chunk, made in one pass:
//                               a shorthand entry whose buffered event takes its place is never
//                               expanded (the page streamer's way)
//   expand_and_inject_events(chunk, events)
//                               expand_and_inject(chunk, queues) with the queues grouped here
//                               from the display buffer's finished events, in the order shown:
//                               each event {"event": name, ...fields} goes to the queue of its
//                               name (a link, "vURL", to "link"), one without a name to none;
//                               the queues are in the order of their first event. The events are
//                               taken as they are (resolve_vpath_references leaves them so)
//   unwrap_vdisplay_directives(chunk)
//                               a new chunk whose display wrappers are replaced by their event
//                               (the chunk itself when it holds none)
//   extract_and_send_special_events(ws, chunk, data)
//                               sends the events that travel beside a chunk; the framework has
//                               none yet, so nothing is sent
//   special_events(chunk, data) the same events as finished messages, for the caller to send
//                               (none yet): the page streamer's way, which starts no coroutine
//                               for a chunk that has none
//
// Chunks are dicts and are never changed in place, except by inject_buffered_events_in_order.
// A function that changes nothing may answer the chunk itself rather than a copy.
//
// error_event(text, request) is the one shape of an error reply: {"event": "error", "error": text}
// with the request's "requestId" and "_requestId" when it has them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class Halcor;
class Walker;
}  // namespace halcor

namespace palvar::host {

// The operations map of the page streamer: each member is one operation, empty when missing.
struct MessageOperations {
    std::function<Task<core::Value>(const core::Value& session_id)> load_http_session;
    std::function<core::Value(const core::Value& chunk, const core::Value& walker_context)> resolve_data_variables;
    std::function<core::Value(const core::Value& value, halcor::Halcor* halcor)> resolve_vpath_references;
    std::function<core::Value(const core::Value& chunk, halcor::Walker* walker)> expand_chunk_shorthands;
    // `queues`: an ordered dict of queue name to a list of event data, in arrival order.
    std::function<void(const core::Value& chunk, const core::Value& queues)> inject_buffered_events_in_order;
    std::function<core::Value(const core::Value& chunk)> unwrap_vdisplay_directives;
    // expand_chunk_shorthands and then inject_buffered_events_in_order in one pass; when set, the
    // streamer uses it in place of those two.
    std::function<core::Value(const core::Value& chunk, const core::Value& queues)> expand_and_inject;
    // expand_and_inject over the display buffer's event list, grouped into queues by the operation
    // itself (no queues dict is built); when set, the streamer uses it in place of expand_and_inject.
    std::function<core::Value(const core::Value& chunk, const core::Value& events)> expand_and_inject_events;
    std::function<Task<void>(Connection& ws, const core::Value& chunk, const core::Value& data)>
        extract_and_send_special_events;
    // The messages extract_and_send_special_events would send, in order; when set, the streamer
    // uses it in place of that one and sends them itself.
    std::function<std::vector<std::string>(const core::Value& chunk, const core::Value& data)> special_events;
};

// The "error" event answering `request` (none: no request to answer), as JSON text.
std::string error_event(std::string_view text, const core::Value& request = core::Value());

// Gives `reply` (a dict) the ids the request carries ("requestId", "_requestId"), so that the
// browser matches it to the request; a request that is no dict carries none.
void copy_request_ids(const core::Value& request, core::Value& reply);

class MessageUtils {
  public:
    MessageUtils(core::Logger& logger, halcor::Halcor* halcor);

    Task<core::Value> load_http_session(core::Value session_id);
    core::Value resolve_data_variables(const core::Value& chunk, const core::Value& walker_context) const;
    core::Value resolve_vpath_references(const core::Value& value, halcor::Halcor* halcor) const;
    core::Value expand_chunk_shorthands(const core::Value& chunk, halcor::Walker* walker) const;
    void inject_buffered_events_in_order(const core::Value& chunk, const core::Value& queues) const;
    core::Value unwrap_vdisplay_directives(const core::Value& chunk) const;
    core::Value expand_and_inject(const core::Value& chunk, const core::Value& queues) const;
    core::Value expand_and_inject_events(const core::Value& chunk, const core::Value& events) const;
    Task<void> extract_and_send_special_events(Connection& ws, core::Value chunk, core::Value data);
    std::vector<std::string> special_events(const core::Value& chunk, const core::Value& data) const;

    // The operations bound to this object (which must outlive them).
    MessageOperations operations();

  private:
    core::Logger& logger_;
    halcor::Halcor* halcor_;
};

}  // namespace palvar::host
