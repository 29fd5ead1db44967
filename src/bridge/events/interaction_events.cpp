/*
 * Handles a connection's client events: answers to input questions, button actions, requests for
 * connection info and page unloads. An input answer is routed in a fixed order: to a terminal
 * run's slot in the shared `_pending_inputs` table (filled by register_input_slot), then to the
 * streamed page's table held by halcor, then to the display. A slot is only filled from the
 * connection that owns it. A button action must be one that this connection's page rendered; its
 * vHat[N] markers take the collected values, and it runs on a worker thread. Password inputs are
 * masked or scrubbed in every log line. A page unload drops what the page left behind: its parked
 * generator, its function registry and its buttons. Any deferred end of the page runs on a worker.
 */
#include "bridge/events/interaction_events.hpp"

#include <cctype>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/events/rendered_buttons.hpp"
#include "bridge/message_hub.hpp"
#include "bridge/messages/form_lifecycle.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/connection_info.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace palvar::interaction_events {

namespace pc = host::palvar_constants;
using core::Value;

namespace {

// The replacement text for secrets in log lines; scrubbed resumes its search just past it, so a
// mask is never searched again.
constexpr std::string_view MASK = "********";

// A user-context value as a text, `fallback` when the context lacks it.
std::string context_text(const Value& context, std::string_view key, std::string_view fallback) {
    // A key that is present is rendered with core::str even when its value is not text; a context
    // that is not a dict, or lacks the key, yields the fallback.
    return context.is_dict() && context.contains(Value(key)) ? core::str(context.get(Value(key)))
                                                             : std::string(fallback);
}

// An index past the flags counts as not secret, so values beyond the page's known inputs are
// logged cut, not masked.
bool secret_at(const std::vector<bool>& secrets, std::size_t index) { return index < secrets.size() && secrets[index]; }

// The collected values whose page input is a password: what log lines must never show.
std::vector<std::string> secret_values(const Value& collected, const std::vector<bool>& secrets) {
    // Values that are not a list yield no secrets.
    std::vector<std::string> out;
    if (!collected.is_sequence()) return out;
    const auto& items = collected.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!secret_at(secrets, i)) continue;
        std::string text = core::str(items[i]);
        // Empty texts are left out: scrubbed would otherwise match an empty secret at every
        // position and fill the text with masks.
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// `text` with every secret value in it masked (a plugin's error or result may repeat one).
std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        // The search goes on after the inserted mask, so "pw=abc;abc" with secret "abc" becomes
        // "pw=********;********" and stops there.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + MASK.size()))
            text.replace(at, secret.size(), MASK);
    }
    return text;
}

// The message of a button action as its log line shows it: the action cut, each collected value
// masked when its input is a password and cut otherwise.
std::string shown_button_message(const Value& data, const std::vector<bool>& secrets) {
    // A message that is not a dict is logged whole, as cut JSON.
    if (!data.is_dict()) return core::logged_text(core::to_json(data));
    Value shown = Value::dict();
    for (const auto& [key, value] : data.as_dict()) {
        // Collected values are masked by position, using the same flags as replace_vhat.
        if (core::equals(key, Value("collected_values")) && value.is_sequence()) {
            Value values = Value::list();
            const auto& items = value.items();
            for (std::size_t i = 0; i < items.size(); ++i)
                values.as_list().emplace_back(secret_at(secrets, i) ? std::string(MASK)
                                                                    : core::logged_text(core::str(items[i])));
            shown.set(key, values);
        } else {
            // Other strings are cut and other values are kept. The whole dict then goes through
            // halcor::_mask_passwords_in_dict before it is rendered.
            shown.set(key, value.is_str() ? Value(core::logged_text(value.as_str())) : value);
        }
    }
    return core::logged_text(core::to_json(halcor::_mask_passwords_in_dict(shown)));
}

}  // namespace

// Builds two texts in one pass. The action gets each raw value, placed through the quote state of
// the literal text before it. The log form gets the mask or the cut value. Markers that do not
// parse, or that point past the values, stay as written: with two values, "&f(vHat[5])" is
// unchanged.
SubstitutedAction replace_vhat(std::string_view action, const core::Value& collected_values,
                               const std::vector<bool>& secret_inputs) {
    // Anything but a list of collected values is an argument-type error, raised before any
    // substitution.
    if (!collected_values.is_sequence()) core::throw_argument_type("collected_values", "list", collected_values);
    const auto& values = collected_values.items();
    SubstitutedAction out;
    // The quotes the action's own text has open where a value goes in.
    halcor::InvocationQuotes quotes;
    // Each output has its own quote tracker. Both read the same literal text, and each inserts
    // into its own output.
    halcor::InvocationQuotes log_quotes;
    constexpr std::string_view WORD = "vHat[";
    // The end of the action text already copied into both outputs.
    std::size_t done = 0;
    for (std::size_t at = action.find(WORD); at != std::string_view::npos; at = action.find(WORD, at)) {
        std::size_t end = at + WORD.size();
        while (end < action.size() && std::isdigit(static_cast<unsigned char>(action[end]))) ++end;
        // A marker with no digits, at the end of the action or without a "]" (as in "vHat[1a]") is
        // skipped: the search restarts past "vHat[" and the text stays literal.
        if (end == at + WORD.size() || end >= action.size() || action[end] != ']') {
            at += WORD.size();
            continue;
        }
        std::size_t index = 0;
        // A digit run too large for size_t sets ec, and the marker is then kept as written.
        const auto [last, ec] = std::from_chars(action.data() + at + WORD.size(), action.data() + end, index);
        (void)last;
        ++end;  // past "]"
        if (ec != std::errc() || index >= values.size()) {
            // Out of range (or too large to be one): stays as written.
            at = end;
            continue;
        }
        const std::string_view before = action.substr(done, at - done);
        out.action += before;
        out.log_form += before;
        // The trackers read the literal text up to the marker first, so each insert knows the
        // quotes open at that point.
        quotes.read(before);
        log_quotes.read(before);
        const std::string text = core::str(values[index]);
        quotes.insert(out.action, text);
        log_quotes.insert(out.log_form, secret_at(secret_inputs, index) ? std::string(MASK) : core::logged_text(text));
        // The search goes on in `action`, not in the outputs, so a value that itself contains
        // "vHat[0]" is never substituted again.
        done = at = end;
    }
    // The text after the last marker; with no markers, both outputs equal the action.
    out.action += action.substr(done);
    out.log_form += action.substr(done);
    return out;
}

std::string ClientEvents::user_of(host::Connection& ws) const {
    // Looked up under the registries lock; without a registry, or for an unregistered connection,
    // the anonymous id is used.
    if (palvar.connection_users != nullptr) {
        auto registries = palvar.lock_registries();
        auto found = palvar.connection_users->find(&ws);
        if (found != palvar.connection_users->end()) return found->second;
    }
    return std::string(pc::ANONYMOUS_USER_ID);
}

// Each ClientEvents starts with an empty table of its own for the input slots of terminal runs.
ClientEvents::ClientEvents(host::ServerObject& server, host::AuthManager* auth_manager)
    : palvar(server),
      logger(server.logger),
      auth(auth_manager),
      halcor(server.halcor),
      _pending_inputs(std::make_shared<halcor::PendingInputTable>()) {}

ClientEvents::~ClientEvents() = default;

core::Value ClientEvents::_extract_user_context(host::Connection& ws) const {
    // The manager given at construction is used when there is one, otherwise the server's. Only a
    // dict answer is used.
    host::AuthManager* manager = auth != nullptr ? auth : palvar.auth;
    if (manager != nullptr) {
        const Value info = manager->client_auth_info(ws);
        if (info.is_dict()) return info;
    }
    // Not registered with an auth manager: the user name of the client registry, if any.
    Value context = Value::dict();
    bool known = false;
    if (palvar.connection_users != nullptr) {
        auto registries = palvar.lock_registries();
        known = palvar.connection_users->contains(&ws);
    }
    if (known) context.set(std::string(pc::CONTEXT_KEY_USER_ID), user_of(ws));
    return context;
}

std::string ClientEvents::input_slot_owner(const host::Connection& ws) {
    // The connection's identity as text; slots record it as owner, and answers are compared
    // against it.
    return std::to_string(host::connection_identity(ws));
}

std::shared_ptr<halcor::PendingInputSlot> ClientEvents::register_input_slot(host::Connection& ws,
                                                                            const std::string& request_id) {
    // Each call makes a new slot owned by this connection and adds it under the request id.
    auto slot = std::make_shared<halcor::PendingInputSlot>(input_slot_owner(ws));
    _pending_inputs->add(request_id, slot);
    return slot;
}

void ClientEvents::remove_input_slot(const std::string& request_id) { _pending_inputs->remove(request_id); }

host::Task<void> ClientEvents::handle_input_response(host::Connection& ws, core::Value data) {
    const std::string_view input_prefix = pc::LOG_PREFIX_INPUT;
    if (logger->is_enabled_for(core::LogLevel::Info)) {
        Value shown = data;
        // The log copy drops the answer's value, so typed passwords never reach the log.
        if (data.is_dict()) {
            shown = Value::dict(data.as_dict());
            shown.as_dict().erase(Value(pc::MSG_KEY_VALUE));
        }
        logger->info("%s \U0001F535 handle_input_response CALLED! Data: %s", input_prefix,
                     core::logged_text(core::to_json(shown)));
    }
    const Value context = _extract_user_context(ws);
    const std::string user_id = context_text(context, pc::CONTEXT_KEY_USER_ID, pc::ANONYMOUS_USER_ID);
    logger->debug("%s User: %s | App: %s | Role: %s | Context: %s", input_prefix, user_id,
                  context_text(context, pc::CONTEXT_KEY_APP_NAME, pc::DEFAULT_APP_NAME),
                  context_text(context, pc::CONTEXT_KEY_ROLE, pc::ROLE_GUEST),
                  context_text(context, pc::CONTEXT_KEY_AUTH_CONTEXT, pc::DEFAULT_AUTH_CONTEXT));

    const Value request_id = data.is_dict() ? data.get(Value(pc::MSG_KEY_REQUEST_ID)) : Value();
    // An answer without a truthy request id cannot be matched to any question and is dropped.
    if (!core::truthy(request_id)) {
        logger->warning("%s %s", input_prefix, pc::ERR_NO_REQUEST_ID);
        co_return;
    }
    const Value value = data.get(Value(pc::MSG_KEY_VALUE));
    const std::string id = core::str(request_id);
    // Without halcor or a display, the answer is dropped before any route is tried, the terminal
    // slots included.
    if (halcor == nullptr || halcor->display() == nullptr) {
        logger->warning("%s %s", input_prefix, halcor == nullptr ? pc::ERR_NO_HALCOR : pc::ERR_NO_DISPLAY);
        co_return;
    }
    const std::string owner = input_slot_owner(ws);

    // 1. A terminal run of this handler: its slot stays for the run's next request. Only the
    //    connection the run belongs to answers it.
    if (auto slot = _pending_inputs->find(id)) {
        // A slot with an empty owner accepts any connection. Otherwise only the owning connection
        // may fill it, and a foreign answer goes no further.
        if (!slot->owner().empty() && slot->owner() != owner) {
            logger->warning("%s Input response for %s from a connection it was not asked of: ignored", input_prefix,
                            core::logged_text(id));
            co_return;
        }
        slot->fill(value);
        logger->debug("%s Sandbox input received: %s", input_prefix, core::logged_text(id));
        co_return;
    }

    // 2. The streamed page: only the connection the request went to may answer it.
    std::shared_ptr<halcor::PendingInputTable> page_inputs;
    {
        // The page table's pointer is copied under the halcor lock and used after the lock is
        // released.
        auto guard = halcor->lock();
        page_inputs = halcor->_palvar_pending_inputs;
    }
    if (page_inputs && page_inputs->size() > 0) {
        bool held_by_other = false;
        // take_owned hands back the slot only to its owner. When another connection holds it,
        // held_by_other is set and the answer is dropped instead of falling through to the
        // display.
        if (auto slot = page_inputs->take_owned(id, owner, &held_by_other)) {
            slot->fill(value);
            logger->debug("%s Main-page sandbox input resolved: %s", input_prefix, core::logged_text(id));
            co_return;
        }
        if (held_by_other) {
            logger->warning("%s Input response for %s from a connection it was not asked of: ignored", input_prefix,
                            core::logged_text(id));
            co_return;
        }
    }

    // 3. The display's input primitives.
    try {
        // The last route. Its failure is logged with the request id and not rethrown.
        halcor->display()->handle_input_response(id, value);
        logger->debug("%s Routed: %s | User: %s", input_prefix, core::logged_text(id), user_id);
    } catch (const std::exception& error) {
        logger->error("%s %s: %s | Error: %s", input_prefix, pc::ERR_ROUTE_FAILED, core::logged_text(id),
                      core::error_message(error));
    }
}

host::Task<void> ClientEvents::handle_connection_info(host::Connection& ws, core::Value data) {
    (void)data;
    const std::string_view prefix = pc::LOG_PREFIX_CONNECTION;
    const Value context = _extract_user_context(ws);
    const std::string user_id = context_text(context, pc::CONTEXT_KEY_USER_ID, pc::ANONYMOUS_USER_ID);
    const std::string app_name = context_text(context, pc::CONTEXT_KEY_APP_NAME, pc::DEFAULT_APP_NAME);
    logger->debug("%s Request | User: %s | App: %s | Role: %s | Context: %s", prefix, user_id, app_name,
                  context_text(context, pc::CONTEXT_KEY_ROLE, pc::ROLE_GUEST),
                  context_text(context, pc::CONTEXT_KEY_AUTH_CONTEXT, pc::DEFAULT_AUTH_CONTEXT));
    std::optional<std::string> failure;
    try {
        // A missing manager is raised as an error, so it is logged on the same path as a failed
        // send.
        if (palvar.connection_info == nullptr)
            throw core::AttributeError("The bridge server has no connection-info manager");
        const Value info = palvar.connection_info->get_connection_info();
        std::string event = core::to_json(Value::dict(
            {{Value(pc::MSG_KEY_EVENT), Value(pc::EVENT_CONNECTION_INFO)}, {Value(pc::MSG_KEY_DATA), info}}));
        co_await ws.send(std::move(event));
        const Value models = info.is_dict() ? info.get("models") : Value();
        // Models are counted as list length or dict size; any other shape counts as 0.
        const std::size_t model_count = models.is_sequence() ? models.items().size()
                                        : models.is_dict()   ? models.as_dict().size()
                                                             : 0;
        logger->debug("%s Sent to %s | App: %s | Models: %s", prefix, user_id, app_name, model_count);
    } catch (const std::exception& error) {
        failure = core::error_message(error);
    }
    if (failure) logger->error("%s %s | User: %s | Error: %s", prefix, pc::ERR_SEND_FAILED, user_id, *failure);
}

host::Task<void> ClientEvents::handle_button_action(host::Connection& ws, core::Value data) {
    const std::string_view prefix = pc::LOG_PREFIX_INPUT;
    // The password flags are read before the first log line, so even the "CALLED" line masks
    // collected passwords.
    const std::vector<bool> secrets =
        halcor != nullptr ? rendered_buttons::secret_page_inputs(*halcor) : std::vector<bool>();
    if (logger->is_enabled_for(core::LogLevel::Info))
        logger->info("%s \U0001F3AF handle_button_action CALLED! Data: %s", prefix,
                     shown_button_message(data, secrets));
    const Value context = _extract_user_context(ws);
    const std::string user_id = context_text(context, pc::CONTEXT_KEY_USER_ID, pc::ANONYMOUS_USER_ID);
    logger->debug("%s User: %s | App: %s | Role: %s", prefix, user_id,
                  context_text(context, pc::CONTEXT_KEY_APP_NAME, pc::DEFAULT_APP_NAME),
                  context_text(context, pc::CONTEXT_KEY_ROLE, pc::ROLE_GUEST));

    const Value action = data.is_dict() ? data.get("action") : Value();
    const Value collected = data.is_dict() ? data.get("collected_values", Value::list()) : Value::list();
    // A truthy action that is not a string is a type error. A falsy action, or one not starting
    // with '&', is only logged and ignored.
    if (core::truthy(action) && !action.is_str()) core::throw_argument_type("action", "str", action);
    if (!core::truthy(action) || !action.as_str().starts_with('&')) {
        logger->warning("%s Invalid or missing action: %s", prefix, core::logged_text(core::str(action)));
        co_return;
    }
    if (halcor == nullptr) {
        logger->warning("%s %s", prefix, pc::ERR_NO_HALCOR);
        co_return;
    }
    // The browser names the action: only one that this connection's page showed may run.
    if (!rendered_buttons::button_action_rendered(*halcor, action.as_str())) {
        logger->warning("%s Invalid or missing action: %s", prefix, core::logged_text(action.as_str()));
        co_return;
    }

    const SubstitutedAction substituted = replace_vhat(action.as_str(), collected, secrets);
    logger->info("%s Substituted action: %s \u2192 %s", prefix, action.as_str(), substituted.log_form);
    // Nonempty secret values, used to scrub the plugin's result and error text in the log.
    const std::vector<std::string> hidden = secret_values(collected, secrets);
    try {
        logger->info("%s Executing plugin: %s", prefix, substituted.log_form);
        // A plugin may block (a database, a file): it runs on a worker thread, not on the loop
        // that serves this and other connections.
        halcor::Halcor* h = halcor;
        // A reference into `substituted`, which lives on the coroutine frame for as long as the
        // worker call is awaited.
        const std::string& expression = substituted.action;
        // Run on a worker attributed to this connection's owner.
        const Value result = co_await host::run_in_worker_for(host::work_owner_of(auth, ws), [h, &expression] {
            return h->vparser.resolve_plugin_invocation(Value(expression), Value::dict());
        });
        if (logger->is_enabled_for(core::LogLevel::Info))
            logger->info("%s \u2705 Plugin executed successfully | User: %s | Result: %s", prefix, user_id,
                         core::logged_text(scrubbed(core::str(result), hidden)));
    } catch (const std::exception& error) {
        // Logged here, where the error's stack trace is at hand (nothing is awaited in between).
        logger->error(core::exc_info, "%s \u274C Plugin execution failed: %s | User: %s | Action: %s", prefix,
                      core::logged_text(scrubbed(core::error_message(error), hidden)), user_id, substituted.log_form);
    }
}

host::Task<void> ClientEvents::handle_page_unload(host::Connection& ws, core::Value data) {
    const std::string_view prefix = pc::LOG_PREFIX_CLIENT_EVENTS;
    const Value context = _extract_user_context(ws);
    const std::string user_id = context_text(context, pc::CONTEXT_KEY_USER_ID, pc::ANONYMOUS_USER_ID);
    const Value reason = data.is_dict() ? data.get("reason", "unknown") : Value("unknown");
    const host::ConnectionId id = host::connection_identity(ws);
    logger->info("%s Page unload | User: %s | App: %s | Reason: %s | ws=%s", prefix, user_id,
                 context_text(context, pc::CONTEXT_KEY_APP_NAME, pc::DEFAULT_APP_NAME),
                 core::logged_text(core::str(reason)), std::to_string(id));
    message_hub::MessageHub* hub = palvar.message_hub;
    // What the parked page's end still has to do (its run's rollback), for a worker.
    std::function<void()> ending;
    if (hub != nullptr) {
        if (auto found = hub->_paused_generators.find(id); found != hub->_paused_generators.end()) {
            // A parked generator with no block name is logged as "unknown".
            const std::string block = found->second.vBlock.empty() ? "unknown" : found->second.vBlock;
            logger->info("%s Cleaned up paused generator for block: %s | User: %s | ws=%s", prefix, block, user_id,
                         std::to_string(id));
            // When the parked object is not a ChunkSequence, `parked` is empty and no deferred end
            // is made.
            const auto parked = found->second.generator.object_as<vwizard::stepper_progressive::ChunkSequence>();
            hub->_paused_generators.erase(found);
            // Ended here, on the loop that advances it; a page being resumed right now ends with
            // that resume.
            try {
                // A ValueError from close_deferred leaves `ending` empty, so nothing is handed to
                // a worker.
                if (parked) ending = parked->close_deferred();
            } catch (const core::ValueError&) {
            }
        }
        // What the left page offered (its dialogs, function calls and buttons) is offered no more,
        // and a load of it that still runs never parks.
        if (hub->_walker_events) hub->_walker_events->_page_left();
    }
    if (halcor != nullptr) {
        {
            // The function registry is removed from the session under the halcor lock.
            auto guard = halcor->lock();
            const Value session = halcor->session();
            if (session.is_dict()) session.as_dict().erase(Value(form_lifecycle::VFUNC_REGISTRY_KEY));
        }
        rendered_buttons::drop_rendered_buttons(*halcor);
    }
    // Without a deferred end, the unload ends here.
    if (!ending) co_return;
    try {
        // `ending` is captured by reference; the worker call is awaited, so `ending` outlives it.
        // A failure is logged as a warning.
        co_await host::run_in_worker([&ending] { ending(); });
    } catch (const std::exception& error) {
        logger->warning("%s Ending the left page's run failed: %s", prefix, core::error_message(error));
    }
}

}  // namespace palvar::interaction_events
