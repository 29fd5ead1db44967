#pragma once
// interaction_events: ClientEvents, the handler of the browser's interaction events other than
// page loads and form submissions.
//
//   handle_input_response  the browser's answer to an input request ("requestId", "value"),
//                          delivered to whoever waits for it, in this order:
//                            1. a terminal run of this handler (`_pending_inputs`);
//                            2. the page being streamed on the connection's framework instance
//                               (its `_palvar_pending_inputs`): only the connection that the
//                               request went to fills its slot;
//                            3. the framework display's input primitives.
//                          The answer's value is never logged.
//   handle_execute_code    the in-browser terminal ("execute_code"): runs the request's fenced
//                          code (Python in an isolated process of its own; shell commands only in
//                          the trusted mode) and answers "execute_code_response"; the run's input
//                          requests go out as "request_input" meanwhile (execute_code.cpp).

#include <memory>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace halcor {
class Halcor;
class PendingInputTable;
}  // namespace halcor

namespace palvar::host {
class AuthManager;
}

namespace palvar::interaction_events {

class ClientEvents {
  public:
    // Reads the server's logger and framework instance.
    explicit ClientEvents(host::ServerObject& palvar, host::AuthManager* auth_manager = nullptr);
    ~ClientEvents();
    ClientEvents(const ClientEvents&) = delete;
    ClientEvents& operator=(const ClientEvents&) = delete;

    // Sends nothing and never suspends.
    host::Task<void> handle_input_response(host::Connection& ws, core::Value data);
    // Always answers one "execute_code_response" (unless the connection closed during the run).
    host::Task<void> handle_execute_code(host::Connection& ws, core::Value data);

    host::ServerObject& palvar;
    core::Logger* logger;
    host::AuthManager* auth;
    halcor::Halcor* halcor;
    // The input slots of this handler's terminal runs, by request id.
    std::shared_ptr<halcor::PendingInputTable> _pending_inputs;
    // A terminal run of this connection is in progress (one at a time).
    bool _terminal_run_active = false;

  private:
    // The user name of a registered connection (the anonymous user id otherwise).
    std::string user_of(host::Connection& ws) const;
};

}  // namespace palvar::interaction_events
