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
//                          The answer's value is never logged. A slot of another connection
//                          is never filled, whichever table holds it.
//   handle_connection_info the server's connection information, answered with one
//                          {"event": "connection_info", "data": ...} event
//   handle_button_action   a button's plugin action ("action", "collected_values"): runs it on a
//                          worker thread when this connection's current page rendered exactly
//                          that action (rendered_buttons.hpp), with each vHat[N] filled in as
//                          one quoted argument; sends nothing back
//   handle_page_unload     the browser leaves its page ("reason"): drops the page parked at a
//                          gate and what the page offered (dialogs, function calls, buttons)
//
// Terminal runs register their input slots through register_input_slot(), owned by the
// connection that asked; the slot stays until remove_input_slot().
//   handle_execute_code    the in-browser terminal ("execute_code"): runs the request's fenced
//                          code (Python in an isolated process of its own; shell commands only in
//                          the trusted mode) and answers "execute_code_response"; the run's input
//                          requests go out as "request_input" meanwhile (execute_code.cpp).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace halcor {
class Halcor;
class PendingInputSlot;
class PendingInputTable;
}  // namespace halcor

namespace palvar::host {
class AuthManager;
}

namespace palvar::interaction_events {

// What a button action's placeholders give: the action to run, and the same for a log line.
struct SubstitutedAction {
    std::string action;
    // The values whose page input is a password (`secret_inputs`, by position) shown as
    // "********", the others cut at LOGGED_VALUE_LIMIT characters.
    std::string log_form;
};

// `action` with every vHat[N] (decimal digits, leading zeros allowed) replaced by the text form
// of collected value N as exactly one argument of the invocation (InvocationQuotes: one quoted
// literal, or escaped for the quote the action already opened). An index past the values stays
// as written. `collected_values` must be a list or tuple (core::TypeError otherwise).
SubstitutedAction replace_vhat(std::string_view action, const core::Value& collected_values,
                               const std::vector<bool>& secret_inputs = {});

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
    // Sends one event; a failure is logged, nothing else is sent.
    host::Task<void> handle_connection_info(host::Connection& ws, core::Value data);
    // Sends nothing; awaits the plugin call on a worker thread. A message whose "action" is not
    // text or whose "collected_values" is not a list throws core::TypeError before anything runs.
    host::Task<void> handle_button_action(host::Connection& ws, core::Value data);
    // Sends nothing and never suspends.
    host::Task<void> handle_page_unload(host::Connection& ws, core::Value data);

    // The connection's user context: "user_id", "app_name", "role", "context" (as far as its
    // registration knows them; the readers supply the defaults).
    core::Value _extract_user_context(host::Connection& ws) const;

    // The owner mark of `ws`'s input slots.
    static std::string input_slot_owner(const host::Connection& ws);
    // A new slot in `_pending_inputs` under `request_id`, answerable only by `ws`.
    std::shared_ptr<halcor::PendingInputSlot> register_input_slot(host::Connection& ws, const std::string& request_id);
    void remove_input_slot(const std::string& request_id);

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
