#pragma once
// The bridge's shared vocabulary: message keys, event names, log prefixes and templates, error
// texts, user-context keys and defaults, close codes. Bridge modules take their fixed texts from
// here.
//
// Log templates hold named fields in braces ("{prefix} ..."); fill_template() fills them.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/value.hpp"

namespace palvar::host::palvar_constants {

// Message keys.
inline constexpr std::string_view MSG_KEY_REQUEST_ID = "requestId";
inline constexpr std::string_view MSG_KEY_EVENT = "event";
inline constexpr std::string_view MSG_KEY_DATA = "data";
inline constexpr std::string_view MSG_KEY_VALUE = "value";
inline constexpr std::string_view MSG_KEY_USER = "user";
inline constexpr std::string_view MSG_KEY_AUTH = "auth";
inline constexpr std::string_view MSG_KEY_ERROR = "error";

// Event names.
inline constexpr std::string_view EVENT_CONNECTION_INFO = "connection_info";
inline constexpr std::string_view EVENT_ERROR = "error";
inline constexpr std::string_view EVENT_INPUT_RESPONSE = "input_response";
inline constexpr std::string_view EVENT_EXECUTE_WALKER = "execute_walker";
inline constexpr std::string_view EVENT_LOAD_PAGE = "load_page";
inline constexpr std::string_view EVENT_FORM_SUBMIT = "form_submit";
inline constexpr std::string_view EVENT_WIZARD_GATE_SUBMIT = "wizard_gate_submit";
inline constexpr std::string_view EVENT_EXECUTE_VFUNC = "execute_vfunc";
inline constexpr std::string_view EVENT_PAGE_UNLOAD = "page_unload";
inline constexpr std::string_view EVENT_BUTTON_ACTION = "button_action";
inline constexpr std::string_view EVENT_MENU_SELECTION = "menu_selection";
inline constexpr std::string_view EVENT_TABLE_NAVIGATE = "table_navigate";
inline constexpr std::string_view EVENT_EXECUTE_CODE = "execute_code";

// Log prefixes and marks.
inline constexpr std::string_view LOG_PREFIX = "[Palvar]";
inline constexpr std::string_view LOG_PREFIX_MESSAGE_HUB = "[MessageHub]";
inline constexpr std::string_view LOG_OK = "[OK]";
inline constexpr std::string_view LOG_PREFIX_INPUT = "[Input]";
inline constexpr std::string_view LOG_PREFIX_CLIENT_EVENTS = "[ClientEvents]";
inline constexpr std::string_view LOG_PREFIX_CONNECTION = "[Connection]";

// Log templates.
inline constexpr std::string_view LOG_SESSION_GENERATED = "{prefix} [SESSION] Session {session_id} for user {user}";
inline constexpr std::string_view LOG_WALKER_EXECUTION_REQUESTED = "{prefix} Walker execution requested";
inline constexpr std::string_view LOG_SHUTDOWN_ABORTING = "{prefix} Shutdown requested: aborting the page";
inline constexpr std::string_view LOG_PAUSED_AT_GATE = "{prefix} Paused at a gate: waiting for the form";
inline constexpr std::string_view LOG_EXECUTING_WALKER = "{prefix} Executing {vVaFolder}.{vVaFile} block {vBlock}";
inline constexpr std::string_view LOG_WALKER_FAILED = "{prefix} Walker execution failed: {error}";
inline constexpr std::string_view LOG_ERROR_RESUMING = "{prefix} Error resuming the page: {error}";
inline constexpr std::string_view LOG_CHUNK_INFO = "{prefix} Chunk {chunk_num}: keys {chunk_keys}, gate {is_gate}";

// Error texts and close codes.
inline constexpr std::string_view ERR_NO_REQUEST_ID = "Input response without a request id";
inline constexpr std::string_view ERR_NO_HALCOR = "No framework instance for the input response";
inline constexpr std::string_view ERR_NO_DISPLAY = "The framework instance has no display";
inline constexpr std::string_view ERR_NO_PRIMITIVES = "The display has no input primitives";
inline constexpr std::string_view ERR_ROUTE_FAILED = "Routing the input response failed";
inline constexpr std::string_view ERR_SEND_FAILED = "Sending the connection information failed";
inline constexpr std::string_view ERROR_INVALID_ORIGIN = "Invalid origin";
inline constexpr std::uint16_t WS_CLOSE_INVALID_ORIGIN = 1008;
inline constexpr std::string_view ERROR_AUTH_REQUIRED = "Authentication required";
// Not 1008: a browser that is refused for its origin stops trying, one that has no session
// goes to the login page.
inline constexpr std::uint16_t WS_CLOSE_AUTH_REQUIRED = 4401;
inline constexpr std::uint16_t WS_CLOSE_GOING_AWAY = 1001;
inline constexpr std::string_view CLOSE_REASON_GOING_AWAY = "going away";
inline constexpr std::uint16_t WS_CLOSE_LOGGED_OUT = 1000;
inline constexpr std::string_view CLOSE_REASON_LOGGED_OUT = "logged out";

// User context (the auth info of a connection) and its defaults.
inline constexpr std::string_view CONTEXT_KEY_USER_ID = "user_id";
inline constexpr std::string_view CONTEXT_KEY_APP_NAME = "app_name";
inline constexpr std::string_view CONTEXT_KEY_ROLE = "role";
inline constexpr std::string_view CONTEXT_KEY_AUTH_CONTEXT = "context";
inline constexpr std::string_view ANONYMOUS_USER_ID = "anonymous";
inline constexpr std::string_view DEFAULT_APP_NAME = "palvar";
inline constexpr std::string_view ROLE_GUEST = "guest";
inline constexpr std::string_view DEFAULT_AUTH_CONTEXT = "session";
inline constexpr std::string_view AUTH_CONTEXT_GUEST = "guest";

// A template with its named fields ("{name}") replaced by the text forms of the given values
// (none reads "None"); a field that is not given stays as written.
std::string fill_template(std::string_view tmpl,
                          std::initializer_list<std::pair<std::string_view, core::Value>> fields);

}  // namespace palvar::host::palvar_constants
