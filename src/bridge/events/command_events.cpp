#include "bridge/events/command_events.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/model_commands.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/cache_manager.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/command_dispatch.hpp"

namespace palvar::command_events {

namespace pc = host::palvar_constants;
using core::Value;

static_assert(pc::CONTEXT_KEY_WEBSOCKET_DATA == halcor::COMMAND_CONTEXT_DATA,
              "the model commands read their parameters under the dispatch context's message key");

namespace {

// A browser's text in a log line.
std::string shown(const Value& value) { return core::logged_text(core::str(value)); }

// The request id of a reply: the request's own, key and value, when it has one.
void add_request_id(Value& reply, const Value& data) {
    const std::string key(pc::MSG_KEY_REQUEST_ID);
    if (data.is_dict() && data.contains(key)) reply.set(key, data.get(key));
}

// A stored result this large (its JSON text, in bytes) is written out on the worker pool rather
// than on the loop.
constexpr std::size_t LARGE_REPLY_BYTES = 64 * 1024;

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// The framework's dispatcher, for the commands a browser may name: those of the command set
// ("^..."). The page's own actions (a link, a sign-out) run only where a page offers them.
Value run_framework_dispatch(const std::string& vKey, const Value& vHorizontal, halcor::Halcor* instance,
                             halcor::Walker* walker, const Value& context) {
    if (vKey.empty() || vKey.front() != '^') throw core::ValueError("Unknown command: " + shown(Value(vKey)));
    if (instance == nullptr) throw core::AttributeError("No framework instance to run the command");
    return halcor::handle_vDispatch(vKey, vHorizontal, *instance, walker, context);
}

// The reply that says why a command did not run.
std::string failure_reply(const std::string& message, const Value& data) {
    Value reply =
        Value::dict({{std::string(pc::MSG_KEY_ERROR), std::string(pc::ERR_DISPATCH_FAILED) + ": " + message}});
    add_request_id(reply, data);
    return core::to_json(reply);
}

}  // namespace

// One request as the handler reads it: who sent it and what it asks.
struct DispatchEvents::Request {
    Value data;
    Value user_context;
    Value user_id;
    Value app_name;
    std::string vKey;
    Value vHorizontal;
    std::string command_shown;
};

DispatchEvents::DispatchEvents(host::ServerObject& server, host::AuthManager* auth_manager)
    : host::BaseEventHandler(server, auth_manager),
      cache(server.cache),
      halcor(server.halcor),
      walker(server.walker),
      models(server.halcor != nullptr ? halcor::models_of(*server.halcor) : nullptr),
      dispatcher(run_framework_dispatch) {}

bool DispatchEvents::_is_cacheable_operation(const Value& data, const Value& vKey) {
    if (!vKey.is_str()) core::throw_argument_type("vKey", "str", vKey);
    const Value action = data.is_dict() ? data.get(std::string(pc::MSG_KEY_ACTION)) : Value();
    if (action.is_str() && action.as_str() == pc::ACTION_READ) return true;
    const std::string& command = vKey.as_str();
    return starts_with(command, pc::CMD_PREFIX_LIST) || starts_with(command, pc::CMD_PREFIX_GET) ||
           starts_with(command, pc::CMD_PREFIX_SEARCH);
}

DispatchEvents::CommandKind DispatchEvents::kind_of(const std::string& vKey) const {
    const auto found = models != nullptr ? models->command(vKey) : std::nullopt;
    if (!found) return CommandKind{vKey, false};
    return CommandKind{found->model->table.name, halcor::is_write(found->operation), found->model, found->operation};
}

bool DispatchEvents::may_run_now(const CommandKind& kind) const {
    if (kind.model == nullptr) return true;
    if (halcor != nullptr) return halcor::may_run(*kind.model, kind.operation, *halcor);
    // Without a framework instance nobody is signed in.
    return halcor::open_to_all(*kind.model, kind.operation);
}

host::Task<void> DispatchEvents::on_dispatch(host::ServerObject& server, host::Connection& ws, Value data) {
    DispatchEvents handler(server, server.auth);
    co_await handler.handle_dispatch(ws, std::move(data));
}

host::Task<bool> DispatchEvents::deliver(host::Connection& ws, const std::string& text, Audience audience,
                                         const FailureLine& failed) {
    try {
        if (audience == Audience::Sender) {
            co_await ws.send(text);
        } else {
            co_await host::send_to_user_connections(palvar, ws, text);
        }
        co_return true;
    } catch (const std::exception& error) {
        failed(core::error_message(error));
    }
    co_return false;
}

host::Task<void> DispatchEvents::handle_dispatch(host::Connection& ws, Value data) {
    // 1. The user, as the connection is signed in now.
    Request request;
    request.data = data;
    request.user_context = _extract_user_context(ws);
    const Value& user_context = request.user_context;
    request.user_id = user_context.get(std::string(pc::CONTEXT_KEY_USER_ID), pc::ANONYMOUS_USER_ID);
    request.app_name = user_context.get(std::string(pc::CONTEXT_KEY_APP_NAME), pc::DEFAULT_APP_NAME);
    const Value role = user_context.get(std::string(pc::CONTEXT_KEY_ROLE), pc::ROLE_GUEST);
    const Value auth_context = user_context.get(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), pc::DEFAULT_AUTH_CONTEXT);

    // 2. The command and its horizontal argument.
    const Value given = data.is_dict() ? data.get(std::string(pc::MSG_KEY_VKEY)) : Value();
    const Value command_value =
        core::truthy(given) ? given : (data.is_dict() ? data.get(std::string(pc::MSG_KEY_CMD)) : Value());
    const Value horizontal = data.is_dict() ? data.get(std::string(pc::MSG_KEY_VHORIZONTAL)) : Value();
    request.vHorizontal = core::truthy(horizontal) ? horizontal : command_value;

    // 3. No command, or one that is no text: the sender alone hears of it.
    const FailureLine refusal_failed = [this](const std::string& error) {
        logger->error("%s %s: %s", pc::LOG_PREFIX_DISPATCH_DISPATCH, pc::ERR_SEND_FAILED, error);
    };
    if (!core::truthy(command_value)) {
        logger->warning("%s %s | User: %s | App: %s", pc::LOG_PREFIX_DISPATCH_DISPATCH, pc::ERR_NO_VKEY,
                        request.user_id, request.app_name);
        const std::string text =
            core::to_json(Value::dict({{std::string(pc::MSG_KEY_ERROR), std::string(pc::ERR_NO_VKEY)}}));
        co_await deliver(ws, text, Audience::Sender, refusal_failed);
        co_return;
    }
    request.command_shown = shown(command_value);
    if (!command_value.is_str()) {
        const std::string text =
            failure_reply("The command must be a text, not " + core::type_name(command_value), data);
        co_await deliver(ws, text, Audience::Sender, refusal_failed);
        co_return;
    }
    request.vKey = command_value.as_str();

    // 4. The request line.
    logger->debug("%s Request | User: %s | App: %s | Role: %s | Context: %s | Command: %s",
                  pc::LOG_PREFIX_DISPATCH_DISPATCH, request.user_id, request.app_name, role, auth_context,
                  request.command_shown);

    // 5. Options: a write is never answered from the cache, whatever the request says, nor is a
    // guest (see CacheManager), nor a user the access rules refuse now: the check comes before
    // the cache, whatever it holds, and the run refuses such a request with its own error.
    const CommandKind kind = kind_of(request.vKey);
    const bool disable_cache = core::truthy(data.get(std::string(pc::MSG_KEY_NO_CACHE), false));
    const bool caching = !kind.writes && _is_cacheable_operation(data, command_value) && !disable_cache &&
                         cache != nullptr && host::CacheManager::keeps_reads_of(user_context) && may_run_now(kind);

    // 6-7. A stored read answers at once.
    std::optional<StoredRead> store;
    if (caching) {
        std::string key = cache->generate_cache_key(data, user_context, kind.subject);
        if (co_await answer_from_cache(ws, request, key)) co_return;
        const std::uint64_t generation = cache->generation(key);
        store = StoredRead{std::move(key), generation};
    }

    // 8. The run's reason.
    if (caching) {
        logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_MISS, pc::MSG_CACHE_MISS,
                      request.command_shown, request.user_id);
    } else {
        logger->debug("%s Non-cacheable command | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE,
                      request.command_shown, request.user_id);
    }

    // 9-12. The run, its reply and its display events.
    const Outcome outcome = co_await run_command(ws, request, kind, std::move(store));
    co_await reply(ws, request, outcome);
}

host::Task<bool> DispatchEvents::answer_from_cache(host::Connection& ws, const Request& request,
                                                   const std::string& key) {
    std::size_t result_bytes = 0;
    const Value cached_result = cache->get_query(key, &result_bytes);
    if (cached_result.is_none()) co_return false;
    logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_HIT, pc::MSG_CACHE_HIT, request.command_shown,
                  request.user_id);
    Value reply =
        Value::dict({{std::string(pc::MSG_KEY_RESULT), cached_result}, {std::string(pc::MSG_KEY_CACHED), true}});
    add_request_id(reply, request.data);
    // A large stored result is written out on its owner's share of the pool, as a run's reply is:
    // the loop it would hold serves other users too.
    const auto write_reply = [&reply] { return core::to_json(reply); };
    std::string text;
    try {
        if (result_bytes < LARGE_REPLY_BYTES) {
            text = write_reply();
        } else {
            text = co_await host::run_in_worker_for(host::work_owner_of(auth, ws), write_reply);
        }
    } catch (const host::WorkRefused& refused) {
        // The owner's share of the pool has too much waiting: said as a run's refusal is.
        text = failed_run(request, refused);
    }
    // One guard for both: a failed send means no delivery to the other connections.
    const FailureLine failed = [&](const std::string& error) {
        logger->error("%s Send/broadcast failed | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_CACHE_HIT,
                      request.command_shown, request.user_id, error);
    };
    // Two awaits, not one &&: GCC 12 would run a co_await on its right whatever its left answered.
    if (!co_await deliver(ws, text, Audience::Sender, failed)) co_return true;
    if (co_await deliver(ws, text, Audience::UserConnections, failed)) {
        logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_HIT, pc::MSG_RESULT_SENT,
                      request.command_shown, request.user_id);
    }
    co_return true;
}

host::Task<DispatchEvents::Outcome> DispatchEvents::run_command(host::Connection& ws, const Request& request,
                                                                const CommandKind& kind,
                                                                std::optional<StoredRead> store) {
    Outcome outcome;
    try {
        if (!dispatcher) throw core::AttributeError("The framework has no command dispatcher");
        const Value context = Value::dict({{std::string(pc::CONTEXT_KEY_WEBSOCKET_DATA), request.data},
                                           {std::string(pc::CONTEXT_KEY_MODE), std::string(pc::MODE_VPALVAR)}});
        // The user's share of the worker pool: a flood of one user's commands waits its turn. The
        // run's reply is made there too, its result stored and written out (a large result takes
        // milliseconds to write, which the loop, serving other users too, need not wait for).
        const host::WorkFor owner = host::work_owner_of(auth, ws);
        const auto run_and_write = [&] { return run_and_write_reply(request, kind, context, store); };
        outcome = co_await host::run_in_worker_for(owner, run_and_write);
    } catch (const host::ConnectionClosed&) {
        // Dropped while it waited for the pool: its connection has closed, nobody is left to answer.
        throw;
    } catch (const std::exception& error) {
        outcome.text = failed_run(request, error);
    }
    co_return outcome;
}

std::string DispatchEvents::failed_run(const Request& request, const std::exception& error) {
    logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_DISPATCH_FAILED,
                  request.command_shown, request.user_id, core::error_message(error));
    return failure_reply(core::error_message(error), request.data);
}

DispatchEvents::Outcome DispatchEvents::run_and_write_reply(const Request& request, const CommandKind& kind,
                                                            const Value& context,
                                                            const std::optional<StoredRead>& store) {
    Outcome outcome;
    const Value result = dispatcher(request.vKey, request.vHorizontal, halcor, walker, context);
    Value actual_result = result;
    if (result.is_dict() && result.contains("events") && result.contains("result")) {
        actual_result = result.get("result");
        outcome.events = result.get("events");
        outcome.has_events = true;
        logger->debug("%s Captured %s display events | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE,
                      static_cast<std::int64_t>(outcome.events.items().size()), request.command_shown, request.user_id);
    }
    if (store) {
        cache->cache_query(store->key, actual_result, request.data.get(std::string(pc::MSG_KEY_CACHE_TTL)),
                           request.user_context, store->generation);
        logger->debug("%s Result cached | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE, request.command_shown,
                      request.user_id);
    } else if (kind.writes && cache != nullptr) {
        // The model changed: nobody may be answered its old rows from the cache.
        const std::size_t dropped = cache->invalidate_subject(kind.subject);
        logger->debug("%s Dropped %s stored reads | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE,
                      static_cast<std::int64_t>(dropped), request.command_shown, request.user_id);
    }
    Value reply = Value::dict({{std::string(pc::MSG_KEY_RESULT), actual_result}});
    add_request_id(reply, request.data);
    outcome.text = core::to_json(reply);
    logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE, pc::MSG_COMMAND_EXECUTED,
                  request.command_shown, request.user_id);
    return outcome;
}

host::Task<void> DispatchEvents::reply(host::Connection& ws, const Request& request, const Outcome& outcome) {
    // 10. The reply to the sender.
    const FailureLine send_failed = [&](const std::string& error) {
        logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_SEND_FAILED,
                      request.command_shown, request.user_id, error);
    };
    co_await deliver(ws, outcome.text, Audience::Sender, send_failed);
    // 11. The same text to the user's other connections (and to nobody else), also after a
    // failed send.
    const FailureLine delivery_failed = [&](const std::string& error) {
        logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_BROADCAST_FAILED,
                      request.command_shown, request.user_id, error);
    };
    co_await deliver(ws, outcome.text, Audience::UserConnections, delivery_failed);
    // 12. The run's display events, to the sender only, each on its own.
    if (!outcome.has_events || !outcome.events.is_sequence() || !core::truthy(outcome.events)) co_return;
    for (const Value& event : outcome.events.items()) {
        const FailureLine failed = [&](const std::string& error) {
            logger->error("%s Failed to send display event | Command: %s | Error: %s", pc::LOG_PREFIX_EXECUTE,
                          request.command_shown, error);
        };
        std::string message;
        try {
            message = core::to_json(Value::dict({{"event", "display"}, {"data", event}}));
        } catch (const std::exception& error) {
            failed(core::error_message(error));
            continue;
        }
        if (co_await deliver(ws, message, Audience::Sender, failed)) {
            logger->debug("%s Sent display event: %s | Command: %s", pc::LOG_PREFIX_EXECUTE,
                          event.is_dict() ? event.get("display_event") : Value(), request.command_shown);
        }
    }
}

}  // namespace palvar::command_events
