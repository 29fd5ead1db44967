#pragma once
// SocketSession: one browser connection's life, from its acceptance to its cleanup.
//
// handle_client(ws):
//   1. origin check (when the server has an origin checker): a refused origin is closed with
//      WS_CLOSE_INVALID_ORIGIN / ERROR_INVALID_ORIGIN;
//   2. authentication through the auth manager: a falsy answer ends the call at once, with
//      nothing registered (the server then closes the connection);
//   3. session ids on the connection: session_id "vB_" + 8 hex digits (4 random bytes, drawn
//      again while a live connection holds the same id), vspark_id (the connection's framework
//      session "vS_id", "vS_unknown" without one), full_session_id (vspark_id ":" session_id);
//      the auth info gets "palvar_session" {session_id, vspark_id, full_id, created_at,
//      persistent};
//   4. registration: auth manager, client set, user maps, metrics;
//   5. the connection_info greeting;
//   6. the receive loop: each text goes unchanged to the server's message entry point, the next
//      one read only when that call has returned; each is logged with password fields masked
//      and an input answer's value hidden;
//   7. cleanup, however the loop ended (also when the greeting fails or the task is destroyed):
//      every step guarded on its own, the connection gauge set from the client set last. The
//      disconnection is counted and logged by how the loop ended: "normal" (the browser closed
//      the connection), "dropped" (the socket went without a closing handshake) or "error".
//      The connection's schema cache is closed on the loop (no database work there: a data step
//      of the connection's run may be waiting for a lock); its parked page's run is closed and
//      the cache's transaction rolled back and its database closed on a worker thread afterwards.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/server_object.hpp"

namespace halcor::data {
class SqliteSchemaCache;
}
namespace vwizard::stepper_progressive {
class ChunkSequence;
}

namespace palvar::socket_session {

namespace internal {
// This module's log lines in the logger's "%s" form; the first field is the bridge's LOG_PREFIX.
inline constexpr std::string_view LOG_NEW_CONNECTION = "%s [INFO] New connection from %s, path: %s";
inline constexpr std::string_view LOG_BLOCK_INVALID_ORIGIN = "%s [BLOCK] Connection rejected due to invalid origin";
inline constexpr std::string_view LOG_CLIENT_AUTHENTICATED = "%s [OK] Client authenticated and connected: %s (%s)";
inline constexpr std::string_view LOG_OK_SENT_CONNECTION_INFO = "%s [OK] Sent connection info to %s";
inline constexpr std::string_view LOG_WARN_FAILED_SEND_INFO = "%s [WARN] Failed to send connection info: %s";
inline constexpr std::string_view LOG_CLIENT_DISCONNECTED = "%s Client disconnected normally";
inline constexpr std::string_view LOG_CLIENT_DROPPED = "%s [DISCONNECT] Client connection dropped";
inline constexpr std::string_view LOG_DISCONNECT_ERROR = "%s [DISCONNECT] Client disconnected with error: %s";
inline constexpr std::string_view LOG_USER_DISCONNECTED = "%s [DISCONNECT] User %s disconnected";
inline constexpr std::string_view LOG_ACTIVE_CLIENTS = "%s [INFO] Active clients: %s";
inline constexpr std::string_view LOG_RECEIVED = "%s [RECV] Received: %s";
inline constexpr std::string_view LOG_CLEANUP_STEP_FAILED = "%s [WARN] Cleanup step failed (%s): %s";
// A received message is logged up to this many bytes.
inline constexpr std::size_t MAX_LOGGED_MESSAGE_BYTES = 2000;
}  // namespace internal

class SocketSession {
  public:
    // Reads the server's parts once; throws core::AttributeError when the logger, auth manager,
    // client set, user maps, metrics or message entry point is missing.
    explicit SocketSession(host::ServerObject& server_instance);

    host::Task<void> handle_client(host::Connection& ws);
    // Sends the greeting; a failure is logged, never raised.
    host::Task<void> _send_connection_info(host::Connection& ws, core::Value auth_info);
    // Undoes the registration and drops the connection's state in the hub (its schema cache is
    // closed, not cleared). `reason` labels the disconnection ("normal", "dropped", "error").
    // Never throws.
    void _cleanup_client(host::Connection& ws, std::string_view reason = "normal") noexcept;

    host::ServerObject& server;
    core::Logger* logger;
    host::OriginChecker* ws_auth;
    host::AuthManager* auth;
    halcor::Halcor* halcor;
    halcor::Walker* walker;
    host::ClientSet* clients;
    monitoring::PalvarMetrics* metrics;
    host::UserConnections* user_connections;
    host::ConnectionUsers* connection_users;
    host::ConnectionInfoManager* connection_info;
    message_hub::MessageHub* message_hub;

    // Fills the bridge session id's random bytes (core::random_bytes by default; tests replace it).
    std::function<void(unsigned char* bytes, std::size_t count)> random_bytes;

  private:
    // The steps of handle_client, in their order (numbered as above).
    // Logs the new connection; answers its remote address as the log shows it.
    std::string announce(host::Connection& ws) const;
    // 1. The origin check: true when the origin is refused and the connection closed.
    host::Task<bool> refuse_origin(host::Connection& ws);
    // 2. Authentication: the auth info, or a falsy value for a connection not admitted.
    host::Task<core::Value> authenticate(host::Connection& ws);
    // 3. The session ids, on the connection and in the auth info.
    void give_session_ids(host::Connection& ws, core::Value& auth_info);
    // 4. Registration: auth manager, its user's turns, client set, user maps, metrics.
    void register_connection(host::Connection& ws, const core::Value& auth_info, const std::string& remote);
    // 6. Hands each received text to the server, one at a time, until the connection ends; answers
    //    how it ended ("normal", "dropped", "error").
    host::Task<std::string_view> receive_loop(host::Connection& ws);
    // 7. What the hub holds of the connection that ends on a worker (its parked page's run, its
    //    schema cache), taken before the cleanup drops the hub's entries.
    struct HubLeftovers {
        std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> parked;
        std::shared_ptr<halcor::data::SqliteSchemaCache> cache;
    };
    HubLeftovers take_hub_leftovers(host::Connection& ws) const;

    // The steps of _cleanup_client, each guarded on its own: a step that fails is logged and the
    // next one runs.
    void guarded(std::string_view step, const std::function<void()>& work) const noexcept;
    // Out of the client set, the live session ids, the auth manager and the user maps; answers the
    // auth info the auth manager let go of.
    core::Value unregister(host::Connection& ws) const noexcept;
    // The user's disconnect line, the metrics and the connection gauge.
    void record_disconnection(const core::Value& auth_info, std::string_view reason) const noexcept;
    // The connection's parked page, paused menu, input waits and schema cache (closed).
    void drop_hub_state(host::Connection& ws) const noexcept;
    std::size_t client_count() const;

    std::string new_bridge_session_id();
    // On a worker, for a connection that has ended: closes its parked page's run (a transaction
    // still open rolls back), then rolls back and closes its schema cache.
    host::Task<void> release_on_worker(std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> parked,
                                       std::shared_ptr<halcor::data::SqliteSchemaCache> cache, std::string id);
    void log_received(const std::string& text) const;
};

}  // namespace palvar::socket_session
