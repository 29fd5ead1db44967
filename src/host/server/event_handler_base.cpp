#include "host/server/event_handler_base.hpp"

#include <vector>

#include "host/server/auth_manager.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

BaseEventHandler::BaseEventHandler(ServerObject& server, AuthManager* auth_manager)
    : palvar(server), logger(server.logger), auth(auth_manager != nullptr ? auth_manager : server.auth) {}

core::Value BaseEventHandler::_extract_user_context(Connection& ws) const {
    core::Value context = core::Value::dict();
    const core::Value info = auth != nullptr ? auth->client_auth_info(ws) : core::Value();
    if (!info.is_dict()) return context;
    for (const std::string_view key : {pc::CONTEXT_KEY_USER_ID, pc::CONTEXT_KEY_APP_NAME, pc::CONTEXT_KEY_ROLE,
                                       pc::CONTEXT_KEY_AUTH_CONTEXT, pc::MSG_KEY_USER}) {
        if (info.contains(std::string(key))) context.set(std::string(key), info.get(std::string(key)));
    }
    return context;
}

Task<std::size_t> send_to_user_connections(ServerObject& palvar, Connection& sender, std::string text) {
    if (palvar.connection_users == nullptr || palvar.user_connections == nullptr) co_return 0;
    const auto user = palvar.connection_users->find(&sender);
    if (user == palvar.connection_users->end()) co_return 0;
    const std::string name = user->second;
    const auto set = palvar.user_connections->find(name);
    if (set == palvar.user_connections->end()) co_return 0;
    // A copy: a send may suspend, and connections may come and go meanwhile.
    const std::vector<Connection*> targets(set->second.begin(), set->second.end());
    std::size_t sent = 0;
    for (Connection* target : targets) {
        if (target == &sender) continue;
        // Still this user's connection (it may have closed while an earlier send waited).
        const auto now = palvar.connection_users->find(target);
        if (now == palvar.connection_users->end() || now->second != name || !target->is_open()) continue;
        try {
            co_await target->send(text);
            ++sent;
        } catch (const ConnectionClosed&) {
            // Its own task cleans it up.
        }
    }
    co_return sent;
}

}  // namespace palvar::host
