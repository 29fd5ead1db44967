/*
 * Builds the default table from event name to handler; it holds one entry, the input-response
 * event, forwarded to the message hub.
 */
#include "host/server/event_map.hpp"

#include "bridge/message_hub.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace {

Task<void> input_response(ServerObject& server, Connection& ws, core::Value data) {
    (void)ws;
    // With no message hub, the response is dropped.
    if (server.message_hub != nullptr) co_await server.message_hub->_handle_input_response(std::move(data));
}

}  // namespace

EventMap default_event_map() {
    EventMap map;
    map.emplace(std::string(palvar_constants::EVENT_INPUT_RESPONSE), input_response);
    return map;
}

}  // namespace palvar::host
