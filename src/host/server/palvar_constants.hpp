#pragma once
// The bridge's shared vocabulary: message keys, event names, log prefixes and lines, error
// texts, user-context keys and defaults, close codes. Bridge modules take their fixed texts from
// here.
//
// Log lines are in the logger's "%s" form; the first field is a prefix.

#include <cstdint>
#include <string>
#include <string_view>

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
inline constexpr std::string_view EVENT_EXECUTE_CODE = "execute_code";

// Log prefixes and marks.
inline constexpr std::string_view LOG_PREFIX = "[Palvar]";
inline constexpr std::string_view LOG_PREFIX_MESSAGE_HUB = "[MessageHub]";
inline constexpr std::string_view LOG_OK = "[OK]";
inline constexpr std::string_view LOG_PREFIX_INPUT = "[Input]";
inline constexpr std::string_view LOG_PREFIX_CLIENT_EVENTS = "[ClientEvents]";
inline constexpr std::string_view LOG_PREFIX_CONNECTION = "[Connection]";

// Log lines.
inline constexpr std::string_view LOG_SESSION_GENERATED = "%s [SESSION] Session %s for user %s";
inline constexpr std::string_view LOG_WALKER_EXECUTION_REQUESTED = "%s Walker execution requested";
inline constexpr std::string_view LOG_SHUTDOWN_ABORTING = "%s Shutdown requested: aborting the page";
inline constexpr std::string_view LOG_PAUSED_AT_GATE = "%s Paused at a gate: waiting for the form";
inline constexpr std::string_view LOG_EXECUTING_WALKER = "%s Executing %s.%s block %s";
inline constexpr std::string_view LOG_WALKER_FAILED = "%s Walker execution failed: %s";
inline constexpr std::string_view LOG_ERROR_RESUMING = "%s Error resuming the page: %s";
inline constexpr std::string_view LOG_CHUNK_INFO = "%s Chunk %s: keys %s, gate %s";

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

}  // namespace palvar::host::palvar_constants
