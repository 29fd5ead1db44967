#pragma once
// BaseEventHandler: what the bridge's event handlers share: the server object, its logger, the
// auth manager they were given, and the user context of a connection.
//
// The user context is read from what the auth manager admitted the connection with (its
// session cookie), never from the browser's messages: {"user_id", "app_name", "role",
// "context"} and, for a signed-in user, "user" (the user name). A connection the auth manager
// does not know gets an empty mapping, which readers fill with the defaults (the anonymous user,
// the guest role).
//
// send_to_user_connections() delivers a text to the other connections of the same signed-in
// user: the results of one user's commands reach that user's other tabs, never another user or
// a guest.

#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace palvar::host {

class AuthManager;

class BaseEventHandler {
  public:
    // `auth_manager` null: the server's own.
    explicit BaseEventHandler(ServerObject& palvar, AuthManager* auth_manager = nullptr);
    virtual ~BaseEventHandler() = default;

    ServerObject& palvar;
    core::Logger* logger;
    AuthManager* auth;

    // The user context of `ws` (see the header comment); a new mapping on each call.
    core::Value _extract_user_context(Connection& ws) const;
};

// The user of `ws` changed on its framework instance (palvar.halcor: a page signed in as someone
// else or signed out): its auth info (AuthManager::follow_instance) and the user maps follow at
// once, so that its user context, the cache keys made from it and the delivery of results to a
// user's connections all name the user it runs as now. On the thread of the change.
void follow_signed_in_user(ServerObject& palvar, Connection& ws);

// Whose work the work done for `ws` is, for the worker pool's shares and the loop's turns
// (worker.hpp): its signed-in user ("user " and the name) as the auth manager knows it now, else
// the guest at its address ("guest " and the address), so that one user's or one address's flood
// holds a bounded share of the pool and of its loop, whatever connection it comes from; and `ws`
// itself, whose close drops its work still waiting. Kept on `ws` (ConnectionWork::owner) for
// its loop's turns. On the connection's loop.
WorkFor work_owner_of(const AuthManager* auth, Connection& ws);

// Sends `text` to every other open connection of the signed-in user of `sender` (none for a
// guest or an unregistered connection), within the user's bound on the bytes waiting on all of
// their connections (ServerObject::send_to). A connection that fails is skipped (its own task
// cleans it up); answers how many were sent to. Runs on the sender's event loop; a target on
// another loop is sent to on its own.
Task<std::size_t> send_to_user_connections(ServerObject& palvar, Connection& sender, std::string text);

}  // namespace palvar::host
