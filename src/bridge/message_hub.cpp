/*
 * Builds the state that one connection's page streamer and form handler share, and the reply
 * envelope both use. The constructor hands both handlers the same paused-generator and
 * schema-cache maps, plus a lambda that calls back into `_build_response`, so replies from either
 * come out in one shape. The dict overload of `_build_response` writes JSON directly when it can
 * and otherwise falls back to safe_json_dumps. `_handle_input_response` passes a browser's answer
 * on to the framework display.
 */
#include "bridge/message_hub.hpp"

#include <algorithm>

#include "core/json.hpp"

#include "host/halcor/data/sqlite_schema_cache.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::message_hub {

namespace pc = host::palvar_constants;

MessageHub::MessageHub(core::Logger& logger_ref, host::CacheManager* cache_manager, halcor::Halcor* halcor_ptr,
                       halcor::Walker* walker_ptr, host::ConnectionInfoManager* connection_info_manager,
                       host::AuthManager* auth_manager)
    : logger(&logger_ref),
      halcor(halcor_ptr),
      walker(walker_ptr),
      _utils(logger_ref, halcor_ptr),
      _operations(_utils.operations()),
      cache_manager_(cache_manager) {
    (void)connection_info_manager;
    (void)auth_manager;
    _walker_events = std::make_unique<page_stream::WalkerEvents>(
        logger_ref, halcor, walker, cache_manager_,
        [this](const core::Value& data, const core::Value& fields) { return _build_response(data, fields); },
        _paused_generators, _ws_schema_caches, _operations);
    // The form handler receives `*_walker_events`, so the page streamer must be made before this
    // line.
    _form_events = std::make_unique<form_lifecycle::FormEvents>(
        logger_ref, halcor, walker,
        [this](const core::Value& data, const core::Value& fields) { return _build_response(data, fields); },
        _paused_generators, *_walker_events);
}

MessageHub::~MessageHub() = default;

std::string MessageHub::_build_response(const core::Value& data,
                                        std::initializer_list<std::pair<std::string_view, core::Value>> fields) const {
    core::Value reply = core::Value::dict();
    for (const auto& [name, value] : fields) reply.set(std::string(name), value);
    if (data.is_dict() && data.contains("_requestId")) reply.set("_requestId", data.get("_requestId"));
    return halcor::safe_json_dumps(reply);
}

std::string MessageHub::_build_response(const core::Value& data, const core::Value& fields) const {
    // Built once, so the lookups below do not build a key Value on every reply.
    static const core::Value request_id_key("_requestId");
    // Every page load ends with one: written straight from the fields, as safe_json_dumps writes
    // the same mapping (text keys in order, then the request's id).
    if (fields.is_dict() && !fields.as_dict().contains(request_id_key) &&
        std::all_of(fields.as_dict().begin(), fields.as_dict().end(),
                    [](const auto& field) { return field.first.is_str(); })) {
        // This fast path runs only when the fields hold no "_requestId" of their own and every key
        // is text. For example, fields {"event":"done"} and a request id of 7 give
        // {"event":"done","_requestId":7}.
        std::string out = "{";
        for (const auto& [name, value] : fields.as_dict()) {
            // A size above 1 means something follows the opening brace, so a comma is needed.
            if (out.size() > 1) out += ',';
            core::append_json(out, name);
            out += ':';
            core::append_json(out, value);
        }
        if (data.is_dict()) {
            if (const auto id = data.as_dict().find(request_id_key); id != data.as_dict().end()) {
                if (out.size() > 1) out += ',';
                out += R"("_requestId":)";
                core::append_json(out, id->second);
            }
        }
        out += '}';
        return out;
    }
    // The fallback for non-text keys or a field named "_requestId": reply.set leaves that field in
    // its place and gives it the request's value. Fields that are not a dict leave only the
    // request id, or "{}".
    core::Value reply = core::Value::dict();
    if (fields.is_dict()) {
        for (const auto& [name, value] : fields.as_dict()) reply.set(name, value);
    }
    if (data.is_dict() && data.contains("_requestId")) reply.set("_requestId", data.get("_requestId"));
    return halcor::safe_json_dumps(reply);
}

host::Task<bool> MessageHub::_handle_input_response(core::Value data) {
    const core::Value request_id = data.is_dict() ? data.get(std::string(pc::MSG_KEY_REQUEST_ID)) : core::Value();
    const core::Value value = data.is_dict() ? data.get(std::string(pc::MSG_KEY_VALUE)) : core::Value();
    // A falsy id (none, empty text, 0) or a missing display drops the answer without a log line,
    // and the call still answers true.
    if (core::truthy(request_id) && halcor != nullptr && halcor->display() != nullptr) {
        halcor->display()->handle_input_response(core::str(request_id), value);
        logger->debug("%s %s Routed input response: %s", pc::LOG_PREFIX_MESSAGE_HUB, pc::LOG_OK, request_id);
    }
    co_return true;
}

}  // namespace palvar::message_hub
