#pragma once
// schema_discovery: DiscoveryEvents, through which a browser explores the app's data models.
//
//   handle_discover    ("discover")   answers the discovery map of the connection-info manager:
//                      {"models": [names], "operations": {model: [command names]}, "server",
//                      "version", "allowed": {model: [the command names this user may run]}}
//   handle_introspect  ("introspect", {"model": name}) answers the schema map of one model, or of
//                      every model when "model" is missing, null or empty; each schema map holds
//                      "allowed": [the command names this user may run]
//
// Replies carry no event name and no request id; a failure answers {"error": "<failure text>:
// <message>"} (an unknown model: "Introspection failed: Unknown model: x"). Both maps come from the
// catalogue the server read when it started, so answering them reads no file and stays on the
// event loop. Neither handler refuses anybody (the maps hold no data, and every command on a
// model checks the user's rights when it runs); "allowed" answers the same rules for the
// connection's signed-in user, so that a browser offers only what it may run.

#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/server_object.hpp"

namespace palvar::host {
class AuthManager;
class ConnectionInfoManager;
}  // namespace palvar::host

namespace palvar::schema_discovery {

class DiscoveryEvents : public host::BaseEventHandler {
  public:
    // Takes the server's connection-info manager once.
    explicit DiscoveryEvents(host::ServerObject& palvar, host::AuthManager* auth_manager = nullptr);

    host::Task<void> handle_discover(host::Connection& ws, core::Value data);
    host::Task<void> handle_introspect(host::Connection& ws, core::Value data);

    // The event map's entries: a handler object for the connection, then the handler.
    static host::Task<void> on_discover(host::ServerObject& server, host::Connection& ws, core::Value data);
    static host::Task<void> on_introspect(host::ServerObject& server, host::Connection& ws, core::Value data);

    host::ConnectionInfoManager* connection_info;
};

}  // namespace palvar::schema_discovery
