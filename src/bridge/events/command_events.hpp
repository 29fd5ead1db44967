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
// Whether a command writes is the command's own affair: the model catalogue's operation
// (model_catalog.hpp). A write is never answered from the cache, whatever the request's
// "action" says, and a successful one drops the stored reads of its model's table for every
// user (every other committed write to the table does too: CacheManager::follow_writes). Reads
// (the action "read", or a command beginning with "^List", "^Get" or "^Search", that is no
// write) are answered from the per-user cache while it holds them, unless the request says
// "no_cache". The key is the connection's user as it is signed in now (from the server, never
// the message), the table read and the canonical request; "cache_ttl" asks for a lifetime,
// which the cache manager clamps (default 60 s, at most 300 s). The cache is asked only after
// the model's access rules allow the user the read (may_run_now), and never for a guest, whose
// reads are not kept (CacheManager): a refused request runs, and the run refuses it.
//
// The run goes to the worker pool as work of its user (run_in_worker_for, worker.hpp): one
// user's commands hold a bounded share of the pool, and the rest of them wait their turn while
// other users' commands go first. A guest is told apart by the client address.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "host/halcor/model_catalog.hpp"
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

    // The cacheability rule as the request states it: the action "read", or a command beginning
    // with "^List", "^Get" or "^Search" (case-sensitive). `vKey` must be a text: anything else
    // throws core::TypeError. A command that writes (kind_of) is never cached all the same.
    static bool _is_cacheable_operation(const core::Value& data, const core::Value& vKey);

    // What the catalogue says of a command: the table it works on (the cache's subject; a
    // command that names no model is its own subject) and whether it writes.
    struct CommandKind {
        std::string subject;
        bool writes = false;
        // The catalogue's model and operation; null: the command names no model.
        const halcor::ModelEntry* model = nullptr;
        halcor::ModelOperation operation = halcor::ModelOperation::List;
    };
    CommandKind kind_of(const std::string& vKey) const;
    // Whether the connection's user may run the command now, by its model's access rules (the
    // check the run makes itself); a command that names no model has no rules.
    bool may_run_now(const CommandKind& kind) const;

    // The event map's entry: a handler object for the connection, then handle_dispatch.
    static host::Task<void> on_dispatch(host::ServerObject& server, host::Connection& ws, core::Value data);

    host::CacheManager* cache;
    halcor::Halcor* halcor;
    halcor::Walker* walker;
    // The app's models (the instance's catalogue); null: no command names a model.
    std::shared_ptr<const halcor::ModelCatalog> models;
    // The dispatcher a run looks up when it starts (an empty one fails the run); the framework's
    // handle_vDispatch unless replaced.
    Dispatcher dispatcher;

  private:
    struct Request;
    // What a run leaves to send: the reply's text and the display events it buffered.
    struct Outcome {
        std::string text;
        core::Value events;
        bool has_events = false;
    };
    enum class Audience { Sender, UserConnections };
    // Logs why a send failed (the error's message).
    using FailureLine = std::function<void(const std::string& error)>;

    // Sends `text` to the sender or to its user's other connections; on a failure, calls
    // `failed` and answers false.
    host::Task<bool> deliver(host::Connection& ws, const std::string& text, Audience audience,
                             const FailureLine& failed);
    // Where a cacheable read is stored: its key, and the cache's generation of its model when the
    // read began (a write meanwhile makes the result too old to store).
    struct StoredRead {
        std::string key;
        std::uint64_t generation = 0;
    };
    // Answers the request from the cache when it holds the read under `key`; false on a miss.
    host::Task<bool> answer_from_cache(host::Connection& ws, const Request& request, const std::string& key);
    // Runs the command on the worker pool; stores a read (in `store`, when cacheable) or drops
    // the reads a write outdated.
    host::Task<Outcome> run_command(host::Connection& ws, const Request& request, const CommandKind& kind,
                                    std::optional<StoredRead> store);
    // On the worker pool: the command's run, its result stored (or the reads it outdated dropped)
    // and its reply written out.
    Outcome run_and_write_reply(const Request& request, const CommandKind& kind, const core::Value& context,
                                const std::optional<StoredRead>& store);
    // Logs why a run failed and answers its reply.
    std::string failed_run(const Request& request, const std::exception& error);
    // The reply to the sender and the user's other connections, then the display events.
    host::Task<void> reply(host::Connection& ws, const Request& request, const Outcome& outcome);
};

}  // namespace palvar::command_events
