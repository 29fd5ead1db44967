#pragma once
// The event map: incoming event names to the handlers that serve them.
//
// The server's message entry point parses each received text (a JSON object whose "event" names
// the event) and starts the handler bound to that name as its own task, with the connection's
// view of the server, the connection and the parsed message. Handlers answer by sending on the
// connection, through the server's broadcast, or both; an error that leaves a handler is logged
// and answered with an "error" event carrying its text.
//
// default_event_map() binds:
//   "execute_walker", "load_page"  the page streamer's handle_walker_execution (a page load)
//   "input_response"               the client events' handle_input_response
//   "form_submit"                  the form handler's handle_form_submit
//   "wizard_gate_submit"           the form handler's handle_wizard_gate_submit
//   "execute_vfunc"                the form handler's handle_execute_vfunc
//   "page_unload"                  the client events' handle_page_unload (of the two page-unload
//                                  handlers, this one is bound; both drop the same things)
//   "connection_info"              the client events' handle_connection_info
//   "button_action"                the client events' handle_button_action
//   "menu_selection"               the menu events' handle_menu_selection
//   "table_navigate"               the table events' handle_table_navigate
//   "execute_code"                 the client events' handle_execute_code (the terminal)
//   "dispatch"                     DispatchEvents' handle_dispatch (a command)
//   "discover", "introspect"       DiscoveryEvents' handle_discover and handle_introspect

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace palvar::host {

using EventHandler = std::function<Task<void>(ServerObject& server, Connection& ws, core::Value data)>;
using EventMap = std::map<std::string, EventHandler, std::less<>>;

EventMap default_event_map();

// One received text, read by the message entry point: the parsed message and the handler its
// event names, or the reason it is refused ("Invalid message: ...", "Unknown event: ...") with
// the name of the error metric it counts as.
struct ReadMessage {
    core::Value data;  // the parsed message (none when it did not parse)
    std::string event;
    const EventHandler* handler = nullptr;  // null: refused
    std::string refusal;
    std::string error_metric;  // "invalid_message" or "unknown_event"
};

// Parses `text` (at most `max_bytes`, nested at most `max_depth` deep) and looks its event up in
// `events`. Never throws for any text.
ReadMessage read_message(std::string_view text, const EventMap& events, std::size_t max_bytes, std::size_t max_depth);

}  // namespace palvar::host
