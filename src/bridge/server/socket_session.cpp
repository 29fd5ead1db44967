#include "bridge/server/socket_session.hpp"

#include <chrono>
#include <functional>
#include <utility>

#include "bridge/events/menu_choice_events.hpp"
#include "bridge/message_hub.hpp"
#include "bridge/messages/page_stream.hpp"
#include "bridge/monitoring.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/connection_info.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/origin_checker.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::socket_session {

namespace pc = host::palvar_constants;
using namespace internal;

namespace {

// Every attempt of a random source that keeps colliding; then the id is given up on.
constexpr int MAX_ID_ATTEMPTS = 64;

template <typename T>
T* required(T* part, const char* name) {
    if (part == nullptr) throw core::AttributeError(std::string("The bridge server has no ") + name);
    return part;
}

// Arms the cleanup from registration on: whatever leaves handle_client afterwards (an error, the
// task being destroyed) cleans the connection up.
struct CleanupGuard {
    SocketSession& session;
    host::Connection& ws;
    bool armed = false;
    ~CleanupGuard() {
        if (armed) session._cleanup_client(ws);
    }
};

}  // namespace

SocketSession::SocketSession(host::ServerObject& server_instance)
    : server(server_instance),
      logger(required(server_instance.logger, "logger")),
      ws_auth(server_instance.ws_auth),
      auth(required(server_instance.auth, "auth manager")),
      halcor(server_instance.halcor),
      walker(server_instance.walker),
      clients(required(server_instance.clients, "client set")),
      metrics(required(server_instance.metrics, "metrics")),
      user_connections(required(server_instance.user_connections, "user_connections")),
      connection_users(required(server_instance.connection_users, "connection_users")),
      connection_info(server_instance.connection_info),
      message_hub(server_instance.message_hub),
      random_bytes(core::random_bytes) {
    if (!server_instance.handle_message) throw core::AttributeError("The bridge server has no handle_message");
}

std::string SocketSession::new_bridge_session_id() {
    for (int attempt = 0; attempt < MAX_ID_ATTEMPTS; ++attempt) {
        unsigned char bytes[4];
        random_bytes(bytes, sizeof bytes);
        const std::string id = "vB_" + core::to_hex(bytes, sizeof bytes);
        auto registries = server.lock_registries();
        const bool live = server.live_session_ids != nullptr
                              ? server.live_session_ids->contains(id)
                              : std::any_of(clients->begin(), clients->end(),
                                            [&](const host::Connection* c) { return c->session_id == id; });
        registries.unlock();
        if (!live) return id;
        logger->debug("%s [SESSION] Session id %s is taken: drawing another", pc::LOG_PREFIX, id);
    }
    throw core::RuntimeError("No free bridge session id after " + std::to_string(MAX_ID_ATTEMPTS) + " attempts");
}

host::Task<void> SocketSession::handle_client(host::Connection& ws) {
    // 1-2. The new connection, its origin and its user.
    const std::string remote = announce(ws);
    if (co_await refuse_origin(ws)) co_return;
    core::Value auth_info = co_await authenticate(ws);
    if (!core::truthy(auth_info)) co_return;
    // 3-4. From here to the greeting nothing waits, so no other connection sees a half-registered one.
    give_session_ids(ws, auth_info);
    CleanupGuard cleanup{*this, ws};
    cleanup.armed = true;
    register_connection(ws, auth_info, remote);
    // 5. The greeting.
    co_await _send_connection_info(ws, auth_info);
    // 6. The receive loop.
    const std::string_view reason = co_await receive_loop(ws);
    // 7. The cleanup: what the hub held of the connection is taken first, its database work done
    // on a worker afterwards.
    cleanup.armed = false;
    HubLeftovers leftovers = take_hub_leftovers(ws);
    _cleanup_client(ws, reason);
    if (leftovers.parked || leftovers.cache)
        co_await release_on_worker(std::move(leftovers.parked), std::move(leftovers.cache),
                                   std::to_string(host::connection_identity(ws)));
}

std::string SocketSession::announce(host::Connection& ws) const {
    std::string path = ws.path();
    if (path.empty()) path = "/";
    std::string remote = ws.remote_address();
    if (remote.empty()) remote = "N/A";
    logger->info(LOG_NEW_CONNECTION, pc::LOG_PREFIX, remote, path);
    return remote;
}

host::Task<bool> SocketSession::refuse_origin(host::Connection& ws) {
    if (ws_auth == nullptr || ws_auth->validate_origin(ws)) co_return false;
    logger->warning(LOG_BLOCK_INVALID_ORIGIN, pc::LOG_PREFIX);
    co_await ws.close(pc::WS_CLOSE_INVALID_ORIGIN, std::string(pc::ERROR_INVALID_ORIGIN));
    co_return true;
}

host::Task<core::Value> SocketSession::authenticate(host::Connection& ws) {
    core::Value auth_info = co_await auth->authenticate_client(ws, walker);
    if (core::truthy(auth_info) && !auth_info.is_dict())
        throw core::TypeError("The auth manager answered " + core::type_name(auth_info) + ", not dict");
    co_return auth_info;
}

void SocketSession::give_session_ids(host::Connection& ws, core::Value& auth_info) {
    const std::string bridge_id = new_bridge_session_id();
    std::string vspark_id = "vS_unknown";
    if (halcor != nullptr) {
        auto guard = halcor->lock();
        vspark_id = core::str(halcor->session().get("vS_id", "vS_unknown"));
    }
    const std::string full_id = vspark_id + ":" + bridge_id;
    ws.session_id = bridge_id;
    ws.vspark_id = vspark_id;
    ws.full_session_id = full_id;

    const double created_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const bool persistent = !core::equals(auth_info.get(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), core::Value()),
                                          core::Value(pc::AUTH_CONTEXT_GUEST));
    auth_info.set("palvar_session", core::Value::dict({{"session_id", bridge_id},
                                                       {"vspark_id", vspark_id},
                                                       {"full_id", full_id},
                                                       {"created_at", created_at},
                                                       {"persistent", persistent}}));
    logger->info(pc::LOG_SESSION_GENERATED, pc::LOG_PREFIX, full_id,
                 auth_info.get(std::string(pc::MSG_KEY_USER), "anonymous"));
}

void SocketSession::register_connection(host::Connection& ws, const core::Value& auth_info, const std::string& remote) {
    auth->register_client(ws, auth_info);
    // Its work takes its user's turns on the loop from the greeting on.
    host::work_owner_of(auth, ws);
    const core::Value user = auth_info.get(std::string(pc::MSG_KEY_USER));
    std::size_t client_count = 0;
    {
        auto registries = server.lock_registries();
        clients->insert(&ws);
        if (server.live_session_ids != nullptr) server.live_session_ids->insert(ws.session_id);
        if (core::truthy(user)) {
            (*user_connections)[core::str(user)].insert(&ws);
            (*connection_users)[&ws] = core::str(user);
        }
        client_count = clients->size();
    }
    metrics->connection_opened();
    metrics->set_active_connections(static_cast<std::int64_t>(client_count));
    logger->info(LOG_CLIENT_AUTHENTICATED, pc::LOG_PREFIX, user, remote);
}

host::Task<std::string_view> SocketSession::receive_loop(host::Connection& ws) {
    std::string_view reason = "normal";
    try {
        while (true) {
            std::optional<std::string> text = co_await ws.receive();
            if (!text) break;
            log_received(*text);
            co_await server.handle_message(ws, std::move(*text));
        }
        logger->info(LOG_CLIENT_DISCONNECTED, pc::LOG_PREFIX);
    } catch (const host::ConnectionClosed&) {
        reason = "dropped";
        logger->info(LOG_CLIENT_DROPPED, pc::LOG_PREFIX);
    } catch (const std::exception& error) {
        reason = "error";
        logger->warning(LOG_DISCONNECT_ERROR, pc::LOG_PREFIX, core::error_message(error));
    }
    co_return reason;
}

SocketSession::HubLeftovers SocketSession::take_hub_leftovers(host::Connection& ws) const {
    HubLeftovers leftovers;
    if (message_hub == nullptr) return leftovers;
    const host::ConnectionId id = host::connection_identity(ws);
    auto page = message_hub->_paused_generators.find(id);
    if (page != message_hub->_paused_generators.end())
        leftovers.parked = page->second.generator.object_as<vwizard::stepper_progressive::ChunkSequence>();
    auto found = message_hub->_ws_schema_caches.find(id);
    if (found != message_hub->_ws_schema_caches.end()) leftovers.cache = found->second;
    return leftovers;
}

host::Task<void> SocketSession::release_on_worker(std::shared_ptr<vwizard::stepper_progressive::ChunkSequence> parked,
                                                  std::shared_ptr<halcor::data::SqliteSchemaCache> cache,
                                                  std::string id) {
    std::optional<std::string> failure;
    // The page ends here, on the connection's loop, where its fiber advances it, so that no
    // advance can start while it is taken apart; its rollback and the cache's closing follow on
    // a worker.
    std::function<void()> ending;
    try {
        if (parked) ending = parked->close_deferred();
    } catch (const core::ValueError&) {
        // A page being resumed right now ends with that resume.
    }
    parked.reset();
    try {
        // Waits (on the worker) for a data step of the ended run that still holds the cache.
        co_await host::run_in_worker([&ending, &cache] {
            if (ending) std::exchange(ending, nullptr)();
            if (cache) cache->clear();
        });
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (!cache) co_return;
    if (failure) {
        logger->warning("[Phase1] Error cleaning schema cache: %s", *failure);
    } else {
        logger->debug("[Phase1] Cleaned up schema cache for ws_id=%s (DB connections closed)", id);
    }
}

host::Task<void> SocketSession::_send_connection_info(host::Connection& ws, core::Value auth_info) {
    try {
        if (connection_info == nullptr) throw core::AttributeError("The bridge server has no connection-info manager");
        const core::Value shared = connection_info->get_connection_info();
        if (!shared.is_dict())
            throw core::TypeError("The connection info is " + core::type_name(shared) + ", not dict");
        // A copy: the manager's mapping serves every connection, and one connection's auth info
        // must never reach another's greeting.
        core::Value info = core::Value::dict(shared.as_dict());
        info.set(std::string(pc::MSG_KEY_AUTH), auth_info);
        const core::Value greeting =
            core::Value::dict({{std::string(pc::MSG_KEY_EVENT), std::string(pc::EVENT_CONNECTION_INFO)},
                               {"palvar_core_url", info.get("palvar_core_url")},
                               {std::string(pc::MSG_KEY_DATA), info}});
        co_await ws.send(core::to_json(greeting));
        logger->debug(LOG_OK_SENT_CONNECTION_INFO, pc::LOG_PREFIX, auth_info.get(std::string(pc::MSG_KEY_USER)));
    } catch (const std::exception& error) {
        logger->warning(LOG_WARN_FAILED_SEND_INFO, pc::LOG_PREFIX, core::error_message(error));
    }
}

void SocketSession::_cleanup_client(host::Connection& ws, std::string_view reason) noexcept {
    // Its work still waiting for the pool is dropped: nobody is left to answer.
    guarded("queued work", [&] { host::drop_queued_work(*ws.work); });
    const core::Value auth_info = unregister(ws);
    record_disconnection(auth_info, reason);
    drop_hub_state(ws);
    guarded("log", [&] {
        if (!logger->is_enabled_for(core::LogLevel::Debug)) return;
        logger->debug(LOG_ACTIVE_CLIENTS, pc::LOG_PREFIX, client_count());
    });
}

void SocketSession::guarded(std::string_view step, const std::function<void()>& work) const noexcept {
    try {
        work();
    } catch (const std::exception& error) {
        try {
            logger->warning(LOG_CLEANUP_STEP_FAILED, pc::LOG_PREFIX, step, core::error_message(error));
        } catch (...) {
            // Nothing is left to report a failing logger to.
        }
    }
}

std::size_t SocketSession::client_count() const {
    auto registries = server.lock_registries();
    return clients->size();
}

core::Value SocketSession::unregister(host::Connection& ws) const noexcept {
    core::Value auth_info;
    guarded("clients", [&] {
        auto registries = server.lock_registries();
        clients->erase(&ws);
    });
    guarded("session ids", [&] {
        auto registries = server.lock_registries();
        if (server.live_session_ids != nullptr && !ws.session_id.empty()) server.live_session_ids->erase(ws.session_id);
    });
    guarded("auth manager", [&] { auth_info = auth->unregister_client(ws); });
    guarded("user maps", [&] {
        auto registries = server.lock_registries();
        auto found = connection_users->find(&ws);
        if (found == connection_users->end()) return;
        const std::string user = found->second;
        connection_users->erase(found);
        auto set = user_connections->find(user);
        if (set == user_connections->end()) return;
        set->second.erase(&ws);
        if (set->second.empty()) user_connections->erase(set);
    });
    return auth_info;
}

void SocketSession::record_disconnection(const core::Value& auth_info, std::string_view reason) const noexcept {
    guarded("log", [&] {
        if (core::truthy(auth_info)) {
            logger->info(LOG_USER_DISCONNECTED, pc::LOG_PREFIX,
                         auth_info.get(std::string(pc::MSG_KEY_USER), "unknown"));
        }
    });
    guarded("metrics", [&] { metrics->connection_closed(reason); });
    // Last of the metrics, and on its own: the gauge follows the client set whatever failed.
    guarded("active connections", [&] { metrics->set_active_connections(static_cast<std::int64_t>(client_count())); });
}

void SocketSession::drop_hub_state(host::Connection& ws) const noexcept {
    const host::ConnectionId id = host::connection_identity(ws);
    guarded("paused page", [&] {
        if (message_hub != nullptr && message_hub->_paused_generators.erase(id) > 0) {
            logger->debug("[Cleanup] Removed paused generator for disconnected ws=%s", std::to_string(id));
        }
    });
    guarded("paused menu", [&] {
        if (server.menu_events != nullptr) server.menu_events->forget_session(ws.session_id);
    });
    guarded("input waits", [&] {
        if (message_hub != nullptr && message_hub->_walker_events) message_hub->_walker_events->_connection_closed();
    });
    guarded("schema cache", [&] {
        if (message_hub == nullptr) return;
        auto found = message_hub->_ws_schema_caches.find(id);
        if (found == message_hub->_ws_schema_caches.end()) return;
        // Closed here, cleared by the caller on a worker: a data step of the connection's run may
        // hold the cache while it waits for the database, and the loop must not wait with it. The
        // entry goes at once: a later connection may get the same identity.
        if (found->second) found->second->close();
        message_hub->_ws_schema_caches.erase(found);
        logger->debug("[Phase1] Closed schema cache for ws_id=%s", std::to_string(id));
    });
}

void SocketSession::log_received(const std::string& text) const {
    // Parsing and masking the message is the costly part: none of it when the line is not kept.
    if (!logger->is_enabled_for(core::LogLevel::Info)) return;
    try {
        core::Value parsed = core::from_json(text, core::JsonLimits{text.size(), 64});
        core::Value masked = halcor::_mask_passwords_in_dict(parsed);
        if (masked.is_dict() &&
            core::equals(masked.get(std::string(pc::MSG_KEY_EVENT)), core::Value(pc::EVENT_INPUT_RESPONSE)) &&
            masked.contains(std::string(pc::MSG_KEY_VALUE))) {
            masked.set(std::string(pc::MSG_KEY_VALUE), "********");
        }
        // What a form holds is the user's (names, addresses): below debug its line names the
        // fields only, and a gate's submitted value is hidden.
        if (masked.is_dict() && !logger->is_enabled_for(core::LogLevel::Debug)) {
            const core::Value event = masked.get(std::string(pc::MSG_KEY_EVENT));
            if (core::equals(event, core::Value(pc::EVENT_FORM_SUBMIT)) && masked.get("data").is_dict()) {
                core::Value names = core::Value::list();
                for (const auto& [name, value] : masked.get("data").as_dict()) names.as_list().push_back(name);
                masked.set("data", core::Value::dict({{"fields", names}}));
            }
            if (core::equals(event, core::Value(pc::EVENT_WIZARD_GATE_SUBMIT)) &&
                masked.contains(std::string(pc::MSG_KEY_VALUE))) {
                masked.set(std::string(pc::MSG_KEY_VALUE), "********");
            }
        }
        // Code typed into the terminal may hold anything; its audit line tells its size.
        if (masked.is_dict() &&
            core::equals(masked.get(std::string(pc::MSG_KEY_EVENT)), core::Value(pc::EVENT_EXECUTE_CODE)) &&
            masked.contains("content")) {
            masked.set("content", "********");
        }
        std::string shown = core::to_json(masked);
        if (shown.size() > MAX_LOGGED_MESSAGE_BYTES) {
            const std::size_t total = shown.size();
            // Cut between two characters, never inside one.
            shown.resize(core::utf8_prefix(shown, MAX_LOGGED_MESSAGE_BYTES).size());
            shown += "... (" + std::to_string(total) + " bytes)";
        }
        logger->info(LOG_RECEIVED, pc::LOG_PREFIX, shown);
    } catch (const std::exception&) {
        // A message that cannot be masked is not logged at all.
    }
}

}  // namespace palvar::socket_session
