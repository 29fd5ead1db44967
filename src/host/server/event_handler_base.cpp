/*
 * Implements the handlers' shared base and three helpers tying a connection to its signed-in user.
 * The two user maps (connection to user name, user name to its connections) are shared across
 * loops and touched only under lock_registries(): follow_signed_in_user rewrites a connection's
 * entry, send_to_user_connections reads it, and work_owner_of reads the auth manager directly.
 */
#include "host/server/event_handler_base.hpp"

#include <vector>

#include "host/server/auth_manager.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

// A null `auth_manager` falls back to the server's own, which may itself be null.
BaseEventHandler::BaseEventHandler(ServerObject& server, AuthManager* auth_manager)
    : palvar(server), logger(server.logger), auth(auth_manager != nullptr ? auth_manager : server.auth) {}

core::Value BaseEventHandler::_extract_user_context(Connection& ws) const {
    core::Value context = core::Value::dict();
    // Without an auth manager, or for info that is not a mapping, the context stays empty; only
    // the listed keys are copied, any others are dropped.
    const core::Value info = auth != nullptr ? auth->client_auth_info(ws) : core::Value();
    if (!info.is_dict()) return context;
    for (const std::string_view key : {pc::CONTEXT_KEY_USER_ID, pc::CONTEXT_KEY_APP_NAME, pc::CONTEXT_KEY_ROLE,
                                       pc::CONTEXT_KEY_AUTH_CONTEXT, pc::MSG_KEY_USER}) {
        if (info.contains(std::string(key))) context.set(std::string(key), info.get(std::string(key)));
    }
    return context;
}

void follow_signed_in_user(ServerObject& palvar, Connection& ws) {
    if (palvar.auth == nullptr || palvar.halcor == nullptr) return;
    const core::Value info = palvar.auth->follow_instance(ws, *palvar.halcor);
    if (!info.is_dict() || palvar.connection_users == nullptr || palvar.user_connections == nullptr) return;
    const core::Value user = info.get(std::string(pc::MSG_KEY_USER));
    auto registries = palvar.lock_registries();
    // The old entry goes first from both maps, so a connection stands under at most one user; a
    // user left with no connections loses its set.
    if (auto was = palvar.connection_users->find(&ws); was != palvar.connection_users->end()) {
        if (auto set = palvar.user_connections->find(was->second); set != palvar.user_connections->end()) {
            set->second.erase(&ws);
            if (set->second.empty()) palvar.user_connections->erase(set);
        }
        palvar.connection_users->erase(was);
    }
    // A signed-out connection (empty or false user) stays unregistered and receives no other tab's
    // results.
    if (!core::truthy(user)) return;
    (*palvar.user_connections)[core::str(user)].insert(&ws);
    (*palvar.connection_users)[&ws] = core::str(user);
}

WorkFor work_owner_of(const AuthManager* auth, Connection& ws) {
    const core::Value info = auth != nullptr ? auth->client_auth_info(ws) : core::Value();
    const core::Value user = info.is_dict() ? info.get(std::string(pc::MSG_KEY_USER)) : core::Value();
    // For example, user "u1" gives "user u1", a guest gives "guest " and its address; the
    // connection's owner is written only when it changed.
    std::string owner = core::truthy(user) ? "user " + core::str(user) : "guest " + address_of(ws.remote_address());
    if (ws.work->owner != owner) ws.work->owner = owner;
    return WorkFor(std::move(owner), ws.work);
}

// Returns 0 when the maps are absent, the sender is unregistered or it is the user's only
// connection.
Task<std::size_t> send_to_user_connections(ServerObject& palvar, Connection& sender, std::string text) {
    if (palvar.connection_users == nullptr || palvar.user_connections == nullptr) co_return 0;
    std::string name;
    std::vector<Connection*> targets;
    {
        // The registries are shared by every loop.
        auto registries = palvar.lock_registries();
        const auto user = palvar.connection_users->find(&sender);
        if (user == palvar.connection_users->end()) co_return 0;
        name = user->second;
        const auto set = palvar.user_connections->find(name);
        if (set == palvar.user_connections->end()) co_return 0;
        for (Connection* target : set->second) {
            if (target != &sender) targets.push_back(target);
        }
    }
    // The targets are copied under the lock and the lock is released before any send, since a send
    // may suspend.
    if (targets.empty()) co_return 0;
    // Each target is sent to on its own loop, through the server.
    if (palvar.send_to) co_return palvar.send_to(std::move(text), sender, targets);

    // One loop: the sends are queued here. A send may suspend, and connections may come and go
    // meanwhile.
    std::size_t sent = 0;
    for (Connection* target : targets) {
        {
            // Still this user's connection (it may have closed while an earlier send waited).
            auto registries = palvar.lock_registries();
            // Checked again under the lock: a connection may have closed or changed user while an
            // earlier send waited.
            const auto now = palvar.connection_users->find(target);
            if (now == palvar.connection_users->end() || now->second != name) continue;
        }
        if (!target->is_open()) continue;
        try {
            // Only ConnectionClosed is caught; any other error ends the loop and propagates.
            co_await target->send(text);
            ++sent;
        } catch (const ConnectionClosed&) {
            // Its own task cleans it up.
        }
    }
    co_return sent;
}

}  // namespace palvar::host
