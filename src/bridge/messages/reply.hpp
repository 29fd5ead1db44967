#pragma once
// Sending from a handler: one way, for the page streamer and the form handler.
//
// GCC 12 destroys a temporary of a co_await expression twice when it is a braced initialiser
// list (or a lambda), so a handler must never write `co_await ws.send(build({{"k", v}}))`. These
// are plain functions, not coroutines: they take the fields as arguments (key, value, key,
// value, ...), build the text in their own body and hand back the send's task, so a handler
// writes
//
//   co_await reply(ws, _build_response, data, "result", "completed");   // the reply envelope
//   co_await send_event(ws, "event", "navigate_back", "reason", why);    // an event object
//
// and no braced list stands inside the co_await.

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"

namespace palvar::messages {

namespace internal {
inline void put(core::Value&) {}
template <typename V, typename... Rest>
void put(core::Value& dict, std::string_view key, V value, Rest... rest) {
    dict.set(std::string(key), core::Value(std::move(value)));
    put(dict, std::move(rest)...);
}
}  // namespace internal

// A new dict of `keys_and_values` (key, value, key, value, ...), in that order. Everything is
// taken by value (a text literal as a pointer), so no array or reference of the caller's
// co_await expression is bound here.
template <typename... KeysAndValues>
core::Value entries(KeysAndValues... keys_and_values) {
    core::Value dict = core::Value::dict();
    internal::put(dict, std::move(keys_and_values)...);
    return dict;
}

// Sends the finished `text` on `ws`.
inline host::Task<void> send_text(host::Connection& ws, std::string text) { return ws.send(std::move(text)); }

// Sends the reply envelope that `build` (the hub's _build_response) makes of `data` and the
// fields.
template <typename Build, typename... KeysAndValues>
host::Task<void> reply(host::Connection& ws, const Build& build, const core::Value& data,
                       KeysAndValues... keys_and_values) {
    return ws.send(build(data, entries(std::move(keys_and_values)...)));
}

// Sends an event object of the fields (the framework's JSON form, as safe_json_dumps writes it).
template <typename... KeysAndValues>
host::Task<void> send_event(host::Connection& ws, KeysAndValues... keys_and_values) {
    return ws.send(core::to_json(entries(std::move(keys_and_values)...)));
}

}  // namespace palvar::messages
