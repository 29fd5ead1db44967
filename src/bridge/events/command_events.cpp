#include "bridge/events/command_events.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/model_commands.hpp"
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

// Browser text in a log line: control characters made visible, cut to this many bytes.
constexpr std::size_t SHOWN_BYTES = 200;

std::string shown(const Value& value) {
    std::string text = core::str(value);
    if (text.size() > SHOWN_BYTES) text = text.substr(0, SHOWN_BYTES) + "...";
    return core::visible_text(text);
}

// The request id of a reply: the request's own, key and value, when it has one.
void add_request_id(Value& reply, const Value& data) {
    const std::string key(pc::MSG_KEY_REQUEST_ID);
    if (data.is_dict() && data.contains(key)) reply.set(key, data.get(key));
}

bool starts_with(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// A command that changes its model's rows.
bool is_write_command(const std::string& command) {
    return starts_with(command, pc::CMD_PREFIX_CREATE) || starts_with(command, pc::CMD_PREFIX_UPDATE) ||
           starts_with(command, pc::CMD_PREFIX_DELETE);
}

// The framework's dispatcher, for the commands a browser may name: those of the command set
// ("^..."). The page's own actions (a link, a sign-out) run only where a page offers them.
Value run_framework_dispatch(const std::string& vKey, const Value& vHorizontal, halcor::Halcor* instance,
                             halcor::Walker* walker, const Value& context) {
    if (vKey.empty() || vKey.front() != '^') throw core::ValueError("Unknown command: " + shown(Value(vKey)));
    if (instance == nullptr) throw core::AttributeError("No framework instance to run the command");
    return halcor::handle_vDispatch(vKey, vHorizontal, *instance, walker, context);
}

}  // namespace

DispatchEvents::DispatchEvents(host::ServerObject& server, host::AuthManager* auth_manager)
    : host::BaseEventHandler(server, auth_manager),
      cache(server.cache),
      halcor(server.halcor),
      walker(server.walker),
      dispatcher(run_framework_dispatch) {}

bool DispatchEvents::_is_cacheable_operation(const Value& data, const Value& vKey) {
    if (!vKey.is_str()) core::throw_argument_type("vKey", "str", vKey);
    const Value action = data.is_dict() ? data.get(std::string(pc::MSG_KEY_ACTION)) : Value();
    if (action.is_str() && action.as_str() == pc::ACTION_READ) return true;
    const std::string& command = vKey.as_str();
    return starts_with(command, pc::CMD_PREFIX_LIST) || starts_with(command, pc::CMD_PREFIX_GET) ||
           starts_with(command, pc::CMD_PREFIX_SEARCH);
}

host::Task<void> DispatchEvents::on_dispatch(host::ServerObject& server, host::Connection& ws, Value data) {
    DispatchEvents handler(server, server.auth);
    co_await handler.handle_dispatch(ws, std::move(data));
}

host::Task<void> DispatchEvents::handle_dispatch(host::Connection& ws, Value data) {
    // 1. The user, as the server admitted the connection.
    const Value user_context = _extract_user_context(ws);
    const Value user_id = user_context.get(std::string(pc::CONTEXT_KEY_USER_ID), pc::ANONYMOUS_USER_ID);
    const Value app_name = user_context.get(std::string(pc::CONTEXT_KEY_APP_NAME), pc::DEFAULT_APP_NAME);
    const Value role = user_context.get(std::string(pc::CONTEXT_KEY_ROLE), pc::ROLE_GUEST);
    const Value auth_context = user_context.get(std::string(pc::CONTEXT_KEY_AUTH_CONTEXT), pc::DEFAULT_AUTH_CONTEXT);

    // 2. The command and its horizontal argument.
    const Value given = data.is_dict() ? data.get(std::string(pc::MSG_KEY_VKEY)) : Value();
    const Value command_value =
        core::truthy(given) ? given : (data.is_dict() ? data.get(std::string(pc::MSG_KEY_CMD)) : Value());
    const Value horizontal = data.is_dict() ? data.get(std::string(pc::MSG_KEY_VHORIZONTAL)) : Value();
    const Value vHorizontal = core::truthy(horizontal) ? horizontal : command_value;

    // 3. No command: the sender alone hears of it.
    if (!core::truthy(command_value)) {
        logger->warning("%s %s | User: %s | App: %s", pc::LOG_PREFIX_DISPATCH_DISPATCH, pc::ERR_NO_VKEY, user_id,
                        app_name);
        try {
            const std::string text =
                core::to_json(Value::dict({{std::string(pc::MSG_KEY_ERROR), std::string(pc::ERR_NO_VKEY)}}));
            co_await ws.send(text);
        } catch (const std::exception& error) {
            logger->error("%s %s: %s", pc::LOG_PREFIX_DISPATCH_DISPATCH, pc::ERR_SEND_FAILED,
                          core::error_message(error));
        }
        co_return;
    }
    const std::string command_shown = shown(command_value);

    // A command that is no text is refused like a failing one, to the sender alone.
    if (!command_value.is_str()) {
        Value reply = Value::dict({{std::string(pc::MSG_KEY_ERROR), std::string(pc::ERR_DISPATCH_FAILED) +
                                                                        ": The command must be a text, not " +
                                                                        core::type_name(command_value)}});
        add_request_id(reply, data);
        try {
            const std::string text = core::to_json(reply);
            co_await ws.send(text);
        } catch (const std::exception& error) {
            logger->error("%s %s: %s", pc::LOG_PREFIX_DISPATCH_DISPATCH, pc::ERR_SEND_FAILED,
                          core::error_message(error));
        }
        co_return;
    }
    const std::string vKey = command_value.as_str();

    // 4. The request line.
    logger->debug("%s Request | User: %s | App: %s | Role: %s | Context: %s | Command: %s",
                  pc::LOG_PREFIX_DISPATCH_DISPATCH, user_id, app_name, role, auth_context, command_shown);

    // 5. Options.
    const bool is_cacheable = _is_cacheable_operation(data, command_value);
    const Value cache_ttl = data.get(std::string(pc::MSG_KEY_CACHE_TTL));
    const bool disable_cache = core::truthy(data.get(std::string(pc::MSG_KEY_NO_CACHE), false));
    const bool caching = is_cacheable && !disable_cache && cache != nullptr;

    // 6-7. A stored read answers at once.
    std::string cache_key;
    std::uint64_t generation = 0;
    if (caching) {
        cache_key = cache->generate_cache_key(data, user_context);
        const Value cached_result = cache->get_query(cache_key);
        if (!cached_result.is_none()) {
            logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_HIT, pc::MSG_CACHE_HIT, command_shown,
                          user_id);
            Value reply = Value::dict(
                {{std::string(pc::MSG_KEY_RESULT), cached_result}, {std::string(pc::MSG_KEY_CACHED), true}});
            add_request_id(reply, data);
            const std::string text = core::to_json(reply);
            try {
                co_await ws.send(text);
                co_await host::send_to_user_connections(palvar, ws, text);
                logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_HIT, pc::MSG_RESULT_SENT,
                              command_shown, user_id);
            } catch (const std::exception& error) {
                logger->error("%s Send/broadcast failed | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_CACHE_HIT,
                              command_shown, user_id, core::error_message(error));
            }
            co_return;
        }
        generation = cache->generation(cache_key);
    }

    // 8. The run's reason.
    if (caching) {
        logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_CACHE_MISS, pc::MSG_CACHE_MISS, command_shown,
                      user_id);
    } else {
        logger->debug("%s Non-cacheable command | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE, command_shown,
                      user_id);
    }

    // 9. The run, on a worker thread.
    std::string text;
    Value buffered_events;
    bool has_events = false;
    try {
        if (!dispatcher) throw core::AttributeError("The framework has no command dispatcher");
        const Value context = Value::dict({{std::string(pc::CONTEXT_KEY_WEBSOCKET_DATA), data},
                                           {std::string(pc::CONTEXT_KEY_MODE), std::string(pc::MODE_VPALVAR)}});
        const Value result =
            co_await host::run_in_worker([&] { return dispatcher(vKey, vHorizontal, halcor, walker, context); });
        Value actual_result = result;
        if (result.is_dict() && result.contains("events") && result.contains("result")) {
            actual_result = result.get("result");
            buffered_events = result.get("events");
            has_events = true;
            logger->debug("%s Captured %s display events | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE,
                          static_cast<std::int64_t>(buffered_events.items().size()), command_shown, user_id);
        }
        if (caching) {
            const std::string key = cache->generate_cache_key(data, user_context);
            cache->cache_query(key, actual_result, cache_ttl, user_context, generation);
            logger->debug("%s Result cached | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE, command_shown, user_id);
        } else if (!is_cacheable && cache != nullptr && is_write_command(vKey)) {
            // The model changed: nobody may be answered its old rows from the cache.
            const std::size_t dropped = cache->invalidate_subject(host::CacheManager::command_subject(vKey));
            logger->debug("%s Dropped %s stored reads | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE,
                          static_cast<std::int64_t>(dropped), command_shown, user_id);
        }
        Value reply = Value::dict({{std::string(pc::MSG_KEY_RESULT), actual_result}});
        add_request_id(reply, data);
        text = core::to_json(reply);
        logger->debug("%s %s | Command: %s | User: %s", pc::LOG_PREFIX_EXECUTE, pc::MSG_COMMAND_EXECUTED, command_shown,
                      user_id);
    } catch (const std::exception& error) {
        logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_DISPATCH_FAILED,
                      command_shown, user_id, core::error_message(error));
        Value reply = Value::dict({{std::string(pc::MSG_KEY_ERROR),
                                    std::string(pc::ERR_DISPATCH_FAILED) + ": " + core::error_message(error)}});
        add_request_id(reply, data);
        text = core::to_json(reply);
    }

    // 10. The reply to the sender.
    try {
        co_await ws.send(text);
    } catch (const std::exception& error) {
        logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_SEND_FAILED,
                      command_shown, user_id, core::error_message(error));
    }

    // 11. The same text to the user's other connections (and to nobody else).
    try {
        co_await host::send_to_user_connections(palvar, ws, text);
    } catch (const std::exception& error) {
        logger->error("%s %s | Command: %s | User: %s | Error: %s", pc::LOG_PREFIX_EXECUTE, pc::ERR_BROADCAST_FAILED,
                      command_shown, user_id, core::error_message(error));
    }

    // 12. The run's display events, to the sender only.
    if (has_events && buffered_events.is_sequence() && core::truthy(buffered_events)) {
        for (const Value& event : buffered_events.items()) {
            try {
                const std::string message = core::to_json(Value::dict({{"event", "display"}, {"data", event}}));
                co_await ws.send(message);
                logger->debug("%s Sent display event: %s | Command: %s", pc::LOG_PREFIX_EXECUTE,
                              event.is_dict() ? event.get("display_event") : Value(), command_shown);
            } catch (const std::exception& error) {
                logger->error("%s Failed to send display event | Command: %s | Error: %s", pc::LOG_PREFIX_EXECUTE,
                              command_shown, core::error_message(error));
            }
        }
    }
}

}  // namespace palvar::command_events
