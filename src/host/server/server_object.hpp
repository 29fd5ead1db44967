#pragma once
// The bridge server as one connection's handlers see it: the parts every connection shares
// (logger, managers, client registries, metrics, message entry point, broadcast) and that
// connection's own framework instance, walker, message hub and event handlers.
//
// The registries belong to the server; every event loop touches them, each time holding
// lock_registries() (briefly, never across a wait):
//   clients           every registered connection
//   user_connections  a user name to the set of that user's connections
//   connection_users  a connection to its user name
//   live_session_ids  the bridge session ids of the registered connections

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/logger.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class Halcor;
class Walker;
}  // namespace halcor

namespace palvar::message_hub {
class MessageHub;
}
namespace palvar::monitoring {
class PalvarMetrics;
}
namespace palvar::interaction_events {
class ClientEvents;
}
namespace palvar::menu_choice_events {
class MenuEvents;
}
namespace palvar::table_paging_events {
class TableEvents;
}
namespace palvar::sandbox {
class TerminalService;
}

namespace palvar::host {

class AuthManager;
class CacheManager;
class ConnectionInfoManager;
class OriginChecker;

using ClientSet = std::unordered_set<Connection*>;
using UserConnections = std::unordered_map<std::string, std::unordered_set<Connection*>>;
using ConnectionUsers = std::unordered_map<Connection*, std::string>;
using SessionIdSet = std::unordered_set<std::string>;

struct ServerObject {
    core::Logger* logger = nullptr;
    OriginChecker* ws_auth = nullptr;  // null: every origin passes
    AuthManager* auth = nullptr;
    halcor::Halcor* halcor = nullptr;
    halcor::Walker* walker = nullptr;
    ClientSet* clients = nullptr;
    monitoring::PalvarMetrics* metrics = nullptr;
    UserConnections* user_connections = nullptr;
    ConnectionUsers* connection_users = nullptr;
    ConnectionInfoManager* connection_info = nullptr;
    message_hub::MessageHub* message_hub = nullptr;
    interaction_events::ClientEvents* client_events = nullptr;
    menu_choice_events::MenuEvents* menu_events = nullptr;
    table_paging_events::TableEvents* table_events = nullptr;
    CacheManager* cache = nullptr;
    SessionIdSet* live_session_ids = nullptr;
    sandbox::TerminalService* terminal = nullptr;  // null: the terminal is disabled
    // Guards the registries; null: they are used on one thread only.
    std::mutex* registry_mutex = nullptr;
    // Holds registry_mutex (when there is one) until unlock() or the end of its scope.
    class RegistryLock {
      public:
        explicit RegistryLock(std::mutex* mutex) {
            if (mutex != nullptr) lock_ = std::unique_lock<std::mutex>(*mutex);
        }
        void unlock() {
            if (lock_.owns_lock()) lock_.unlock();
        }

      private:
        std::unique_lock<std::mutex> lock_;
    };
    RegistryLock lock_registries() const { return RegistryLock(registry_mutex); }

    // The message entry point: one received text of `ws`.
    std::function<Task<void>(Connection& ws, std::string text)> handle_message;
    // Sends `text` to every registered connection but `sender` (null: to all).
    std::function<Task<void>(std::string text, Connection* sender)> broadcast;
    // Queues `text` for each of `targets` (the other connections of `sender`'s user) that is still
    // registered, on that connection's own loop (at once for one on the calling loop, in order
    // with its other sends, else in the sender's user's turn there); one copy of the text serves
    // them all. Within the user's bound on what waits on all of their connections together: a
    // target whose user's connections hold more than half of it when its copy comes gets none.
    // Answers how many it was handed to. Null: every connection runs on the calling loop, and the
    // caller sends itself.
    std::function<std::size_t(std::string text, Connection& sender, const std::vector<Connection*>& targets)> send_to;
};

}  // namespace palvar::host
