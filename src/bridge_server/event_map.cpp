#include "bridge_server/event_map.hpp"

#include "bridge/events/interaction_events.hpp"
#include "bridge/events/menu_choice_events.hpp"
#include "bridge/events/table_paging_events.hpp"
#include "bridge/message_hub.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace {

// A page load: the connection hub's page streamer runs the block and streams it.
Task<void> load_page(ServerObject& server, Connection& ws, core::Value data) {
    if (server.message_hub != nullptr && server.message_hub->_walker_events)
        co_await server.message_hub->_walker_events->handle_walker_execution(ws, std::move(data));
}

// An input answer: to the run that waits for it (a page step, a terminal run) or the display.
Task<void> input_response(ServerObject& server, Connection& ws, core::Value data) {
    if (server.client_events != nullptr) {
        co_await server.client_events->handle_input_response(ws, std::move(data));
    } else if (server.message_hub != nullptr) {
        co_await server.message_hub->_handle_input_response(std::move(data));
    }
}

// A handler of the connection's client events (ClientEvents).
template <Task<void> (interaction_events::ClientEvents::*Handler)(Connection&, core::Value)>
Task<void> client_event(ServerObject& server, Connection& ws, core::Value data) {
    if (server.client_events != nullptr) co_await (server.client_events->*Handler)(ws, std::move(data));
}

// A handler of the connection's form handler (FormEvents).
template <Task<bool> (form_lifecycle::FormEvents::*Handler)(Connection&, core::Value)>
Task<void> form_event(ServerObject& server, Connection& ws, core::Value data) {
    if (server.message_hub != nullptr && server.message_hub->_form_events)
        co_await (server.message_hub->_form_events.get()->*Handler)(ws, std::move(data));
}

// A menu selection of the connection's page (MenuEvents).
Task<void> menu_selection(ServerObject& server, Connection& ws, core::Value data) {
    if (server.menu_events != nullptr) co_await server.menu_events->handle_menu_selection(ws, std::move(data));
}

// A page of a paged table (TableEvents).
Task<void> table_navigate(ServerObject& server, Connection& ws, core::Value data) {
    if (server.table_events != nullptr) co_await server.table_events->handle_table_navigate(ws, std::move(data));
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
    return map;
}

}  // namespace palvar::host
