#include "bridge/events/interaction_events.hpp"

#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::interaction_events {

namespace pc = host::palvar_constants;
using core::Value;

std::string ClientEvents::user_of(host::Connection& ws) const {
    if (palvar.connection_users != nullptr) {
        auto found = palvar.connection_users->find(&ws);
        if (found != palvar.connection_users->end()) return found->second;
    }
    return std::string(pc::ANONYMOUS_USER_ID);
}

ClientEvents::ClientEvents(host::ServerObject& server, host::AuthManager* auth_manager)
    : palvar(server),
      logger(server.logger),
      auth(auth_manager),
      halcor(server.halcor),
      _pending_inputs(std::make_shared<halcor::PendingInputTable>()) {}

ClientEvents::~ClientEvents() = default;

host::Task<void> ClientEvents::handle_input_response(host::Connection& ws, core::Value data) {
    const std::string_view input_prefix = pc::LOG_PREFIX_INPUT;
    if (data.is_dict() && logger->is_enabled_for(core::LogLevel::Info)) {
        // The answer itself is never logged.
        Value shown = Value::dict(data.as_dict());
        shown.as_dict().erase(Value(pc::MSG_KEY_VALUE));
        logger->info("%s \U0001F535 handle_input_response CALLED! Data: %s", input_prefix, core::to_json(shown));
    }
    const Value request_id = data.is_dict() ? data.get(Value(pc::MSG_KEY_REQUEST_ID)) : Value();
    if (!core::truthy(request_id)) {
        logger->warning("%s %s", input_prefix, pc::ERR_NO_REQUEST_ID);
        co_return;
    }
    const Value value = data.get(Value(pc::MSG_KEY_VALUE));
    const std::string id = core::str(request_id);
    if (halcor == nullptr || halcor->display() == nullptr) {
        logger->warning("%s %s", input_prefix, halcor == nullptr ? pc::ERR_NO_HALCOR : pc::ERR_NO_DISPLAY);
        co_return;
    }

    // 1. A terminal run of this handler: its slot stays for the run's next request.
    if (auto slot = _pending_inputs->find(id)) {
        slot->fill(value);
        logger->debug("%s Sandbox input received: %s", input_prefix, id);
        co_return;
    }

    // 2. The streamed page: only the connection the request went to may answer it.
    std::shared_ptr<halcor::PendingInputTable> page_inputs;
    {
        auto guard = halcor->lock();
        page_inputs = halcor->_palvar_pending_inputs;
    }
    if (page_inputs && page_inputs->size() > 0) {
        bool held_by_other = false;
        const std::string owner = std::to_string(host::connection_identity(ws));
        if (auto slot = page_inputs->take_owned(id, owner, &held_by_other)) {
            slot->fill(value);
            logger->debug("%s Main-page sandbox input resolved: %s", input_prefix, id);
            co_return;
        }
        if (held_by_other) {
            logger->warning("%s Input response for %s from a connection it was not asked of: ignored", input_prefix,
                            id);
            co_return;
        }
    }

    // 3. The display's input primitives.
    try {
        halcor->display()->handle_input_response(id, value);
        logger->debug("%s Routed: %s | User: %s", input_prefix, id, user_of(ws));
    } catch (const std::exception& error) {
        logger->error("%s %s: %s | Error: %s", input_prefix, pc::ERR_ROUTE_FAILED, id, core::error_message(error));
    }
}

}  // namespace palvar::interaction_events
