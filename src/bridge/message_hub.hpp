#pragma once
// MessageHub: the state that the page handler and the form handler of one connection share,
// and their reply envelope.
//
//   _paused_generators  identity of a connection -> the page it has parked at a gate
//   _ws_schema_caches   identity of a connection -> its schema cache (open database connections)
//   _build_response     the flat JSON reply of page loads and form submissions
//   _handle_input_response  passes a browser's input answer to the framework display
//   _operations         the seven MessageUtils operations, bound, for the page streamer
//
// The hub parses no message, routes nothing and sends nothing; the server's event map binds
// events to handlers. The connection lifecycle drops a connection's entries when it ends.
//
// The page streamer (`_walker_events`) and the form handler (`_form_events`) are made here too
// and receive the same two dictionaries and `_build_response`; the page streamer also gets the
// operations.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bridge/messages/form_lifecycle.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"
#include "host/server/message_utils.hpp"

namespace halcor {
class Halcor;
class Walker;
namespace data {
class SqliteSchemaCache;
}
}  // namespace halcor

namespace palvar::host {
class AuthManager;
class CacheManager;
class ConnectionInfoManager;
}  // namespace palvar::host

namespace palvar::message_hub {

// A page waiting at a gate for its form: written by page streaming, resumed by form handling.
using PausedGeneratorState = page_stream::PausedGeneratorState;

using ConnectionId = host::ConnectionId;

class MessageHub {
  public:
    // The connection-info and auth managers are accepted and not used.
    MessageHub(core::Logger& logger, host::CacheManager* cache_manager, halcor::Halcor* halcor, halcor::Walker* walker,
               host::ConnectionInfoManager* connection_info_manager = nullptr,
               host::AuthManager* auth_manager = nullptr);
    ~MessageHub();
    MessageHub(const MessageHub&) = delete;
    MessageHub& operator=(const MessageHub&) = delete;

    // The reply envelope: `fields` in call order, then the request's "_requestId" when the
    // request has that key (a field of that name keeps its place and takes the request's value).
    // Serialised with the framework's safe_json_dumps.
    std::string _build_response(const core::Value& data,
                                std::initializer_list<std::pair<std::string_view, core::Value>> fields) const;
    // The same with the fields as an ordered dict.
    std::string _build_response(const core::Value& data, const core::Value& fields) const;

    // A browser's input answer (MSG_KEY_REQUEST_ID, MSG_KEY_VALUE) for the framework display.
    // Answers true; an answer without a truthy request id, or without a display, goes nowhere.
    host::Task<bool> _handle_input_response(core::Value data);

    core::Logger* logger;
    halcor::Halcor* halcor;
    halcor::Walker* walker;
    page_stream::PausedGenerators _paused_generators;
    page_stream::SchemaCaches _ws_schema_caches;
    host::MessageUtils _utils;
    host::MessageOperations _operations;
    std::unique_ptr<page_stream::WalkerEvents> _walker_events;
    std::unique_ptr<form_lifecycle::FormEvents> _form_events;

  private:
    host::CacheManager* cache_manager_;  // handed on to the page streamer
};

}  // namespace palvar::message_hub
