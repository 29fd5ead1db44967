#pragma once
// command_events: DispatchEvents, which runs one framework command for a browser ("dispatch":
// {"vKey" or "cmd": the command, its parameters, "requestId", "action", "cache_ttl",
// "no_cache"}).
//
// The command runs through the framework's dispatcher (halcor::handle_vDispatch) on a worker
// thread, with the rights of the connection's user: the framework instance is the connection's
// own, signed in as its user, and a refused command answers "Command execution failed: Access
// denied: <model>" and runs nothing. A browser names only commands of the command set, which
// begin with "^" (the model commands "^ListUsers", "^CreateUsers", ... of
// host/halcor/model_commands.hpp); the page actions of the dispatcher ("vLink", "vLogout") run
// only where a page offers them, and naming one here answers "Unknown command".
//
// Replies: {"result", "requestId"}, from the cache {"result", "_cached": true, "requestId"}, on
// a failure {"error": "Command execution failed: <message>", "requestId"}; the request id only
// when the request has one. A request without a command gets {"error": ERR_NO_VKEY} alone. The
// reply goes to the sender and to the other connections of the same signed-in user (never to
// another user or a guest), then the display events the run buffered go to the sender only.
//
// Reads (the action "read", or a command beginning with "^List", "^Get" or "^Search") are
// answered from the per-user cache while it holds them, unless the request says "no_cache".
// The key is the user of the connection (from the server, never the message) and the canonical
// request; "cache_ttl" asks for a lifetime, which the cache manager clamps (default 60 s, at
// most 300 s). A successful "^Create", "^Update" or "^Delete" drops the stored reads of its
// model for every user.

#include <functional>
#include <string>

#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/server_object.hpp"

namespace palvar::host {
class AuthManager;
class CacheManager;
}  // namespace palvar::host

namespace palvar::command_events {

class DispatchEvents : public host::BaseEventHandler {
  public:
    // The framework's command dispatcher: (command, horizontal argument, instance, walker,
    // dispatch context) -> the run's result.
    using Dispatcher =
        std::function<core::Value(const std::string& vKey, const core::Value& vHorizontal, halcor::Halcor* halcor,
                                  halcor::Walker* walker, const core::Value& context)>;

    // Takes the server's cache manager, framework instance and walker once.
    explicit DispatchEvents(host::ServerObject& palvar, host::AuthManager* auth_manager = nullptr);

    host::Task<void> handle_dispatch(host::Connection& ws, core::Value data);

    // The cacheability rule: the action "read", or a command beginning with "^List", "^Get" or
    // "^Search" (case-sensitive). `vKey` must be a text: anything else throws core::TypeError.
    static bool _is_cacheable_operation(const core::Value& data, const core::Value& vKey);

    // The event map's entry: a handler object for the connection, then handle_dispatch.
    static host::Task<void> on_dispatch(host::ServerObject& server, host::Connection& ws, core::Value data);

    host::CacheManager* cache;
    halcor::Halcor* halcor;
    halcor::Walker* walker;
    // The dispatcher a run looks up when it starts (an empty one fails the run); the framework's
    // handle_vDispatch unless replaced.
    Dispatcher dispatcher;
};

}  // namespace palvar::command_events
