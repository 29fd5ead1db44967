#include "bridge_server/event_map.hpp"

#include "bridge/events/command_events.hpp"
#include "bridge/events/interaction_events.hpp"
#include "bridge/events/menu_choice_events.hpp"
#include "bridge/events/schema_discovery.hpp"
#include "bridge/events/table_paging_events.hpp"
#include "bridge/message_hub.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace {

// An event name is written into an error text up to this length.
constexpr std::size_t SHOWN_EVENT_NAME = 64;

// Where the types allow, the handlers below return the task of the handler they stand for rather
// than awaiting it in a coroutine of their own: one coroutine frame less per message, and less
// memory held by a page that waits for its user.

// The task of a handler that is not there.
Task<void> nothing() { co_return; }

// A page load: the connection hub's page streamer runs the block and streams it.
Task<void> load_page(ServerObject& server, Connection& ws, core::Value data) {
    if (server.message_hub != nullptr && server.message_hub->_walker_events)
        return server.message_hub->_walker_events->load_page(ws, std::move(data));
    return nothing();
}

// An input answer for the framework display (whether it took it is not needed here).
Task<void> display_input_response(message_hub::MessageHub& hub, core::Value data) {
    co_await hub._handle_input_response(std::move(data));
}

// An input answer: to the run that waits for it (a page step, a terminal run) or the display.
Task<void> input_response(ServerObject& server, Connection& ws, core::Value data) {
    if (server.client_events != nullptr) return server.client_events->handle_input_response(ws, std::move(data));
    if (server.message_hub != nullptr) return display_input_response(*server.message_hub, std::move(data));
    return nothing();
}

// A handler of the connection's client events (ClientEvents).
template <Task<void> (interaction_events::ClientEvents::*Handler)(Connection&, core::Value)>
Task<void> client_event(ServerObject& server, Connection& ws, core::Value data) {
    if (server.client_events != nullptr) return (server.client_events->*Handler)(ws, std::move(data));
    return nothing();
}

// A handler of the connection's form handler (FormEvents); its answer (handled or not) is not
// needed here.
template <Task<bool> (form_lifecycle::FormEvents::*Handler)(Connection&, core::Value)>
Task<void> form_event(ServerObject& server, Connection& ws, core::Value data) {
    if (server.message_hub != nullptr && server.message_hub->_form_events)
        co_await (server.message_hub->_form_events.get()->*Handler)(ws, std::move(data));
}

// A menu selection of the connection's page (MenuEvents).
Task<void> menu_selection(ServerObject& server, Connection& ws, core::Value data) {
    if (server.menu_events != nullptr) return server.menu_events->handle_menu_selection(ws, std::move(data));
    return nothing();
}

// A page of a paged table (TableEvents).
Task<void> table_navigate(ServerObject& server, Connection& ws, core::Value data) {
    if (server.table_events != nullptr) return server.table_events->handle_table_navigate(ws, std::move(data));
    return nothing();
}

}  // namespace

EventMap default_event_map() {
    namespace pc = palvar_constants;
    using form_lifecycle::FormEvents;
    using interaction_events::ClientEvents;
    EventMap map;
    map.emplace(std::string(pc::EVENT_INPUT_RESPONSE), input_response);
    map.emplace(std::string(pc::EVENT_EXECUTE_WALKER), load_page);
    map.emplace(std::string(pc::EVENT_LOAD_PAGE), load_page);
    map.emplace(std::string(pc::EVENT_FORM_SUBMIT), form_event<&FormEvents::handle_form_submit>);
    map.emplace(std::string(pc::EVENT_WIZARD_GATE_SUBMIT), form_event<&FormEvents::handle_wizard_gate_submit>);
    map.emplace(std::string(pc::EVENT_EXECUTE_VFUNC), form_event<&FormEvents::handle_execute_vfunc>);
    map.emplace(std::string(pc::EVENT_PAGE_UNLOAD), client_event<&ClientEvents::handle_page_unload>);
    map.emplace(std::string(pc::EVENT_CONNECTION_INFO), client_event<&ClientEvents::handle_connection_info>);
    map.emplace(std::string(pc::EVENT_BUTTON_ACTION), client_event<&ClientEvents::handle_button_action>);
    map.emplace(std::string(pc::EVENT_MENU_SELECTION), menu_selection);
    map.emplace(std::string(pc::EVENT_TABLE_NAVIGATE), table_navigate);
    map.emplace(std::string(pc::EVENT_EXECUTE_CODE), client_event<&ClientEvents::handle_execute_code>);
    map.emplace(std::string(pc::EVENT_DISPATCH), command_events::DispatchEvents::on_dispatch);
    map.emplace(std::string(pc::EVENT_DISCOVER), schema_discovery::DiscoveryEvents::on_discover);
    map.emplace(std::string(pc::EVENT_INTROSPECT), schema_discovery::DiscoveryEvents::on_introspect);
    return map;
}

ReadMessage read_message(std::string_view text, const EventMap& events, std::size_t max_bytes, std::size_t max_depth) {
    namespace pc = palvar_constants;
    ReadMessage message;
    try {
        message.data = core::from_json(text, core::JsonLimits{max_bytes, max_depth});
    } catch (const std::exception& error) {
        message.data = core::Value();
        message.refusal = "Invalid message: " + core::error_message(error);
        message.error_metric = "invalid_message";
        return message;
    }
    // Read in place: the message is not changed before `event` is copied out.
    const core::Value* event = message.data.is_dict() ? message.data.find(pc::MSG_KEY_EVENT) : nullptr;
    if (!message.data.is_dict()) {
        message.refusal = "Invalid message: a JSON object is expected";
        message.error_metric = "invalid_message";
    } else if (event == nullptr || !event->is_str() || event->as_str().empty()) {
        message.refusal = "Invalid message: it names no event";
        message.error_metric = "invalid_message";
    } else if (const auto found = events.find(event->as_str()); found == events.end()) {
        std::string name = event->as_str();
        if (name.size() > SHOWN_EVENT_NAME) name = name.substr(0, SHOWN_EVENT_NAME) + "...";
        message.refusal = "Unknown event: " + name;
        message.error_metric = "unknown_event";
    } else {
        message.event = event->as_str();
        message.handler = &found->second;
    }
    return message;
}

}  // namespace palvar::host
