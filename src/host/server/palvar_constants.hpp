/*
 * Fixed texts and codes shared by the bridge. Each is an inline constexpr string_view over a
 * string literal, or a uint16_t, so every translation unit that includes the header shares one
 * definition and nothing is allocated at startup; each view's data() is null-terminated and can be
 * passed straight to a C-style format call.
 */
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
// Has the same text as EVENT_ERROR below; one is a field key, the other an event name.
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
// Each prefix carries its own brackets, so a log line takes it whole as its first %s argument.
inline constexpr std::string_view LOG_PREFIX_MESSAGE_HUB = "[MessageHub]";
inline constexpr std::string_view LOG_OK = "[OK]";
inline constexpr std::string_view LOG_PREFIX_INPUT = "[Input]";
inline constexpr std::string_view LOG_PREFIX_CLIENT_EVENTS = "[ClientEvents]";
inline constexpr std::string_view LOG_PREFIX_CONNECTION = "[Connection]";

// Log lines.
inline constexpr std::string_view LOG_SESSION_GENERATED = "%s [SESSION] Session %s for user %s";
// Takes one argument, the prefix.
inline constexpr std::string_view LOG_WALKER_EXECUTION_REQUESTED = "%s Walker execution requested";
inline constexpr std::string_view LOG_SHUTDOWN_ABORTING = "%s Shutdown requested: aborting the page";
inline constexpr std::string_view LOG_PAUSED_AT_GATE = "%s Paused at a gate: waiting for the form";
// Takes four arguments: the prefix, the two parts joined by the dot, then the block.
inline constexpr std::string_view LOG_EXECUTING_WALKER = "%s Executing %s.%s block %s";
// This line and the next each take two arguments, the prefix and then the error text.
inline constexpr std::string_view LOG_WALKER_FAILED = "%s Walker execution failed: %s";
inline constexpr std::string_view LOG_ERROR_RESUMING = "%s Error resuming the page: %s";
// Takes four arguments: prefix, chunk, keys and gate. Every field is %s, so each must already be
// text.
inline constexpr std::string_view LOG_CHUNK_INFO = "%s Chunk %s: keys %s, gate %s";

// Error texts and close codes.
inline constexpr std::string_view ERR_NO_REQUEST_ID = "Input response without a request id";
// These errors cover an input response, from a missing request id through to a failure while
// routing it.
inline constexpr std::string_view ERR_NO_HALCOR = "No framework instance for the input response";
inline constexpr std::string_view ERR_NO_DISPLAY = "The framework instance has no display";
inline constexpr std::string_view ERR_NO_PRIMITIVES = "The display has no input primitives";
inline constexpr std::string_view ERR_ROUTE_FAILED = "Routing the input response failed";
// A reply that could not be sent (connection info, commands, discovery).
inline constexpr std::string_view ERR_SEND_FAILED = "Sending the reply failed";
inline constexpr std::string_view ERROR_INVALID_ORIGIN = "Invalid origin";
// The standard WebSocket policy-violation close code.
inline constexpr std::uint16_t WS_CLOSE_INVALID_ORIGIN = 1008;
inline constexpr std::string_view ERROR_AUTH_REQUIRED = "Authentication required";
// Not 1008: a browser that is refused for its origin stops trying, one that has no session
// goes to the login page.
inline constexpr std::uint16_t WS_CLOSE_AUTH_REQUIRED = 4401;
// The standard WebSocket going-away code; its reason text is on the next line.
inline constexpr std::uint16_t WS_CLOSE_GOING_AWAY = 1001;
inline constexpr std::string_view CLOSE_REASON_GOING_AWAY = "going away";
// 1000 is the standard WebSocket normal-closure code.
inline constexpr std::uint16_t WS_CLOSE_LOGGED_OUT = 1000;
inline constexpr std::string_view CLOSE_REASON_LOGGED_OUT = "logged out";

// User context (the auth info of a connection) and its defaults.
inline constexpr std::string_view CONTEXT_KEY_USER_ID = "user_id";
inline constexpr std::string_view CONTEXT_KEY_APP_NAME = "app_name";
inline constexpr std::string_view CONTEXT_KEY_ROLE = "role";
inline constexpr std::string_view CONTEXT_KEY_AUTH_CONTEXT = "context";
// These defaults match the four context keys above by name: user id, app name, role and auth
// context.
inline constexpr std::string_view ANONYMOUS_USER_ID = "anonymous";
inline constexpr std::string_view DEFAULT_APP_NAME = "palvar";
inline constexpr std::string_view ROLE_GUEST = "guest";
inline constexpr std::string_view DEFAULT_AUTH_CONTEXT = "session";
// Same text as ROLE_GUEST, but by name it is a value of the auth-context key, not the role key.
inline constexpr std::string_view AUTH_CONTEXT_GUEST = "guest";

// Command dispatch (bridge/events/command_events.hpp).
inline constexpr std::string_view EVENT_DISPATCH = "dispatch";
// Per ERR_NO_VKEY, a command may come under either this key or MSG_KEY_CMD.
inline constexpr std::string_view MSG_KEY_VKEY = "vKey";
inline constexpr std::string_view MSG_KEY_CMD = "cmd";
inline constexpr std::string_view MSG_KEY_VHORIZONTAL = "vHorizontal";
inline constexpr std::string_view MSG_KEY_ACTION = "action";
inline constexpr std::string_view MSG_KEY_CACHE_TTL = "cache_ttl";
inline constexpr std::string_view MSG_KEY_NO_CACHE = "no_cache";
inline constexpr std::string_view MSG_KEY_RESULT = "result";
// The only message key that starts with an underscore.
inline constexpr std::string_view MSG_KEY_CACHED = "_cached";
inline constexpr std::string_view ACTION_READ = "read";
// Each of the six command prefixes begins with a caret, and that caret is part of the text any
// comparison has to match.
inline constexpr std::string_view CMD_PREFIX_LIST = "^List";
inline constexpr std::string_view CMD_PREFIX_GET = "^Get";
inline constexpr std::string_view CMD_PREFIX_SEARCH = "^Search";
inline constexpr std::string_view CMD_PREFIX_CREATE = "^Create";
inline constexpr std::string_view CMD_PREFIX_UPDATE = "^Update";
inline constexpr std::string_view CMD_PREFIX_DELETE = "^Delete";
// Context keys next to the user-context ones; by name, MODE_VPALVAR is a value for
// CONTEXT_KEY_MODE.
inline constexpr std::string_view CONTEXT_KEY_WEBSOCKET_DATA = "websocket_data";
inline constexpr std::string_view CONTEXT_KEY_MODE = "mode";
inline constexpr std::string_view MODE_VPALVAR = "vPalvar";
// Prefixes for dispatch, cache hit, cache miss and execute lines, written with their brackets like
// the ones above.
inline constexpr std::string_view LOG_PREFIX_DISPATCH_DISPATCH = "[Dispatch]";
inline constexpr std::string_view LOG_PREFIX_CACHE_HIT = "[Cache HIT]";
inline constexpr std::string_view LOG_PREFIX_CACHE_MISS = "[Cache MISS]";
inline constexpr std::string_view LOG_PREFIX_EXECUTE = "[Execute]";
inline constexpr std::string_view ERR_NO_VKEY = "No command given (vKey or cmd)";
inline constexpr std::string_view ERR_DISPATCH_FAILED = "Command execution failed";
inline constexpr std::string_view ERR_BROADCAST_FAILED = "Failed to deliver the result to the user's other connections";
// By name, the hit and miss texts pair with the cache log prefixes above.
inline constexpr std::string_view MSG_CACHE_HIT = "Answered from the cache";
inline constexpr std::string_view MSG_CACHE_MISS = "Not in the cache";
inline constexpr std::string_view MSG_COMMAND_EXECUTED = "Command executed";
inline constexpr std::string_view MSG_RESULT_SENT = "Cached result sent";

// Model discovery and schema introspection (bridge/events/schema_discovery.hpp).
inline constexpr std::string_view EVENT_DISCOVER = "discover";
// EVENT_DISCOVER and EVENT_INTROSPECT name the two events; their log prefixes, errors and success
// texts follow in the same order.
inline constexpr std::string_view EVENT_INTROSPECT = "introspect";
inline constexpr std::string_view MSG_KEY_MODEL = "model";
inline constexpr std::string_view LOG_PREFIX_DISCOVER = "[Discover]";
inline constexpr std::string_view LOG_PREFIX_INTROSPECT = "[Introspect]";
inline constexpr std::string_view ERR_DISCOVERY_FAILED = "Discovery failed";
inline constexpr std::string_view ERR_INTROSPECT_FAILED = "Introspection failed";
inline constexpr std::string_view MSG_DISCOVERY_SENT = "Discovery sent";
inline constexpr std::string_view MSG_INTROSPECT_SENT = "Schema sent";
// The server's name and version in the discovery map.
inline constexpr std::string_view BRIDGE_SERVER_NAME = "palvar";
// A plain text and not a number; nothing in this header parses it.
inline constexpr std::string_view BRIDGE_VERSION = "0.1.0";

}  // namespace palvar::host::palvar_constants
