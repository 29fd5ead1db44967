/*
 * Answers the browser's discover and introspect events from the server's connection-info manager,
 * creating a throwaway handler object per event. Each handler reads the user fields of the
 * connection's context for its debug line. It then asks the manager for the map, passing a
 * predicate that applies the framework's model rules to this connection's instance, sends the JSON
 * to the requesting connection and logs. Any exception on the way, including a missing manager or
 * a failed send, is logged and answered with an error reply; a failed send of that reply is only
 * logged.
 */
#include "bridge/events/schema_discovery.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/model_commands.hpp"
#include "host/server/connection_info.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::schema_discovery {

namespace pc = host::palvar_constants;
using core::Value;

namespace {

// Fields for the log lines only; nothing here decides access.
struct UserFields {
    Value user_id;
    Value app_name;
    Value role;
    Value auth_context;
};

// Each field falls back to its default constant when the context lacks the key, so a context with
// none of them logs the defaults.
UserFields user_fields(const Value& context) {
    return {context.get(std::string(pc::CONTEXT_KEY_USER_ID), pc::ANONYMOUS_USER_ID),
            context.get(std::string(pc::CONTEXT_KEY_APP_NAME), pc::DEFAULT_APP_NAME),
            context.get(std::string(pc::CONTEXT_KEY_ROLE), pc::ROLE_GUEST),
            context.get(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), pc::DEFAULT_AUTH_CONTEXT)};
}

// Throws inside the handlers' try blocks, so a server without the manager is answered with an
// error reply.
host::ConnectionInfoManager& manager(host::ConnectionInfoManager* info) {
    if (info == nullptr) throw core::AttributeError("The bridge server has no connection-info manager");
    return *info;
}

// What the connection's signed-in user may run, by the models' rules; without a framework
// instance nobody may run anything.
host::ConnectionInfoManager::MayRun user_may_run(halcor::Halcor* instance) {
    // The instance pointer is captured when the handler runs; without one, the predicate refuses
    // every model and operation.
    return [instance](const halcor::ModelEntry& model, halcor::ModelOperation operation) {
        return instance != nullptr && halcor::may_run(model, operation, *instance);
    };
}

// Builds {"error": "<failure>: <message>"} as JSON text, the one shape in which both handlers
// report a failure.
std::string error_reply(std::string_view failure, const std::exception& error) {
    return core::to_json(
        Value::dict({{std::string(pc::MSG_KEY_ERROR), std::string(failure) + ": " + core::error_message(error)}}));
}

}  // namespace

DiscoveryEvents::DiscoveryEvents(host::ServerObject& server, host::AuthManager* auth_manager)
    : host::BaseEventHandler(server, auth_manager), connection_info(server.connection_info) {}

host::Task<void> DiscoveryEvents::on_discover(host::ServerObject& server, host::Connection& ws, Value data) {
    // A fresh handler per event, built from the server's current auth manager and connection-info
    // manager; it keeps nothing between events.
    DiscoveryEvents handler(server, server.auth);
    co_await handler.handle_discover(ws, std::move(data));
}

host::Task<void> DiscoveryEvents::on_introspect(host::ServerObject& server, host::Connection& ws, Value data) {
    DiscoveryEvents handler(server, server.auth);
    co_await handler.handle_introspect(ws, std::move(data));
}

host::Task<void> DiscoveryEvents::handle_discover(host::Connection& ws, Value /*data*/) {
    const UserFields user = user_fields(_extract_user_context(ws));
    logger->debug("%s Request | User: %s | App: %s | Role: %s | Context: %s", pc::LOG_PREFIX_DISCOVER, user.user_id,
                  user.app_name, user.role, user.auth_context);
    // The error reply is sent after the try block because a coroutine cannot co_await inside a
    // catch handler; failure carries the text out of it.
    std::optional<std::string> failure;
    try {
        const Value discovery = manager(connection_info).discover(user_may_run(palvar.halcor));
        const std::string text = core::to_json(discovery);
        // A failed send lands in the catch too, and a second send is then tried with the error
        // reply.
        co_await ws.send(text);
        const Value models = discovery.is_dict() ? discovery.get("models", Value::list()) : Value::list();
        // The count only feeds the log: the characters of a text, the entries of a dict, otherwise
        // the items of the list.
        const auto count = static_cast<std::int64_t>(models.is_str()    ? models.as_str().size()
                                                     : models.is_dict() ? models.as_dict().size()
                                                                        : models.items().size());
        logger->debug("%s %s | User: %s | Models: %s", pc::LOG_PREFIX_DISCOVER, pc::MSG_DISCOVERY_SENT, user.user_id,
                      count);
    } catch (const std::exception& error) {
        logger->error("%s %s | User: %s | Error: %s", pc::LOG_PREFIX_DISCOVER, pc::ERR_DISCOVERY_FAILED, user.user_id,
                      core::error_message(error));
        failure = error_reply(pc::ERR_DISCOVERY_FAILED, error);
    }
    if (!failure) co_return;
    try {
        co_await ws.send(*failure);
    } catch (const std::exception& error) {
        logger->error("%s %s: %s", pc::LOG_PREFIX_DISCOVER, pc::ERR_SEND_FAILED, core::error_message(error));
    }
}

host::Task<void> DiscoveryEvents::handle_introspect(host::Connection& ws, Value data) {
    const UserFields user = user_fields(_extract_user_context(ws));
    // A message that is not a dict leaves the model null, and a falsy model asks for every model.
    const Value model = data.is_dict() ? data.get(std::string(pc::MSG_KEY_MODEL)) : Value();
    // Only the log label: "all" for a falsy model, otherwise its text passed through logged_text.
    const std::string label = core::logged_text(core::truthy(model) ? core::str(model) : std::string("all"));
    logger->debug("%s Request | User: %s | App: %s | Role: %s | Context: %s | Model: %s", pc::LOG_PREFIX_INTROSPECT,
                  user.user_id, user.app_name, user.role, user.auth_context, label);
    std::optional<std::string> failure;
    try {
        // The model goes to the manager as the browser sent it; if the manager throws, for an
        // unknown model for example, the catch answers with the error reply.
        const Value schema = manager(connection_info).introspect(model, user_may_run(palvar.halcor));
        const std::string text = core::to_json(schema);
        co_await ws.send(text);
        logger->debug("%s %s | User: %s | Model: %s", pc::LOG_PREFIX_INTROSPECT, pc::MSG_INTROSPECT_SENT, user.user_id,
                      label);
    } catch (const std::exception& error) {
        logger->error("%s %s | User: %s | Model: %s | Error: %s", pc::LOG_PREFIX_INTROSPECT, pc::ERR_INTROSPECT_FAILED,
                      user.user_id, label, core::error_message(error));
        failure = error_reply(pc::ERR_INTROSPECT_FAILED, error);
    }
    if (!failure) co_return;
    try {
        co_await ws.send(*failure);
    } catch (const std::exception& error) {
        logger->error("%s %s: %s", pc::LOG_PREFIX_INTROSPECT, pc::ERR_SEND_FAILED, core::error_message(error));
    }
}

}  // namespace palvar::schema_discovery
