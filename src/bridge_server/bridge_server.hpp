#pragma once
// BridgeServer: the bridge's HTTP and WebSocket server on one port (Boost.Beast on N Asio event
// loops, one thread each; blocking work goes to the worker pool, see worker.hpp).
//
//   GET  /ws        the WebSocket of the browser front end (the session cookie authenticates it)
//   GET  /          web/index.html (logged in, or guests allowed; else a redirect to the login)
//   GET  /<file>    the other files of web/ (names inside web/ only)
//   POST /login     the login form (username, password): the session cookie and a redirect to /
//   POST /logout    ends the session, closes its connections, redirects to the login page
//   GET  /navbar    the navigation bar of app.yaml for the signed-in user (HTML; 404 without one)
//   GET  /metrics   the metrics in the Prometheus text format
//   GET  /healthz   "ok"
//
// Loops: `threads` of them (0: one per core the process may use). The listener runs on the first;
// each accepted connection is pinned to one loop (round robin), and its reads, writes, handlers,
// timers and page fibers all run on that loop's thread. What the connections share (registries,
// sessions, metrics, caches) guards itself; a broadcast queues each send on its target's loop.
//
// Each WebSocket connection gets its own framework instance (sharing the app's loader and
// parsed app.yaml), walker and message hub, and goes through SocketSession: origin check,
// authentication, registration, greeting, receive loop, cleanup.
//
// Limits on what a browser controls: HTTP header and body sizes (a larger header is answered 431,
// a larger body 413, a request Beast cannot read as one message 400, and the connection then
// closes); the time to send a complete request; the size of a
// WebSocket message (a larger one is discarded and answered with an error, the connection goes
// on); the JSON depth of a message; the requests one connection may have in progress; the bytes
// waiting in one connection's write queue (a client that does not read is disconnected), and on
// all of one user's (or one guest address's) connections together; the number of open
// connections, in all and per client address (past that cap a connection is answered 503), with
// a reserve of descriptors below the process's open-file limit that connections never take.
//
// Shutdown (request_shutdown(), or SIGINT/SIGTERM with handle_signals): the framework instances'
// shutdown flags are set, the listener stops, every WebSocket is closed with 1001 "going away",
// the terminal's page runs are stopped, and the loop ends once the connections and those runs are
// gone or after `shutdown_grace`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge_server/event_map.hpp"
#include "core/logger.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "host/server/auth_manager.hpp"

namespace palvar::monitoring {
class PalvarMetrics;
}

namespace palvar::host {

struct BridgeServerOptions {
    std::filesystem::path app_dir;
    // The browser front end's files; empty: no static files.
    std::filesystem::path web_dir;
    std::string host = "127.0.0.1";
    std::uint16_t port = 8765;                     // 0: a free port, see BridgeServer::port()
    core::Logger* logger = nullptr;                // null: nothing is logged
    monitoring::PalvarMetrics* metrics = nullptr;  // null: monitoring::get_metrics()
    std::size_t max_message_bytes = 1024 * 1024;
    std::size_t max_json_depth = 32;
    std::size_t max_requests_in_progress = 16;            // per connection
    std::size_t max_write_queue_bytes = 4 * 1024 * 1024;  // per connection
    // What waits to leave on all of one owner's connections together (one user's, or one guest
    // address's): past it the owner's connections that do not read are cut, the one holding the
    // most first, and a reply that still finds no room is answered with an error in its place.
    std::size_t max_owner_write_bytes = 16 * 1024 * 1024;
    std::size_t max_connections = 20000;            // open sockets, HTTP and WebSocket
    std::size_t max_connections_per_address = 256;  // open sockets from one client address
    // Descriptors kept free below the open-file limit (RLIMIT_NOFILE) for files, the database
    // and the session store: connections are refused before they would take them.
    std::size_t descriptor_reserve = 128;
    // The time a connection has to send a complete HTTP request, from its acceptance or from the
    // answer to its previous request; a connection that has not is closed.
    std::chrono::milliseconds request_timeout{5000};
    std::chrono::milliseconds shutdown_grace{3000};
    // A WebSocket from which nothing has arrived for half of this is pinged; one from which
    // nothing has arrived for all of it is dropped.
    std::chrono::milliseconds websocket_idle_timeout{300'000};
    // Event loops, one thread each; 0: one per core the process may use.
    std::size_t threads = 0;
    // Refused connections and messages are logged once per interval at most (with the number
    // refused since the last line), so that a flood does not flood the log.
    std::chrono::milliseconds refusal_log_interval{10000};
    bool handle_signals = false;
    // Whether connections without a session are admitted as guests; none: the app's setting
    // PALVAR_ALLOW_GUESTS (false when unset).
    std::optional<bool> allow_guests;
    // Login throttling and session lifetimes (allow_guests and app_name are filled in here).
    AuthOptions auth;
    // What the connections serve; default_event_map() when empty.
    EventMap events;
    // The in-browser terminal (its mode is the app's VTERMINAL_MODE setting).
    sandbox::TerminalOptions terminal;
};

class BridgeServer {
  public:
    explicit BridgeServer(BridgeServerOptions options);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds and listens; answers the port. Throws core::RuntimeError when it cannot listen.
    std::uint16_t start();
    // Runs the event loops (the first on the calling thread, each other on a thread of its own)
    // until the server has shut down.
    void run();
    // How many event loops the server runs.
    std::size_t threads() const;
    // Starts the shutdown; safe from any thread.
    void request_shutdown();

    std::uint16_t port() const;
    // "http://host:port"
    std::string url() const;

    // What the server holds (for tests and /healthz); safe from any thread while run() is going.
    struct Snapshot {
        std::size_t connections = 0;  // WebSocket connections with their own instance
        std::size_t clients = 0;
        std::size_t user_connections = 0;  // users with connections
        std::size_t connection_users = 0;
        std::size_t live_session_ids = 0;
        std::size_t hub_entries = 0;   // parked pages and schema caches of all hubs
        std::size_t paused_menus = 0;  // pages stopped at a menu, waiting for a choice
        std::size_t http_sessions = 0;
    };
    Snapshot snapshot();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvar::host
