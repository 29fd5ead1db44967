#pragma once
// workflow_constants: the one table of fixed values of the workflow side.
//
// 87 constants: 81 texts, 5 integers and the fixed sequence NAVIGATION_SIGNALS. The module
// holds data only; nothing here does work at start-up.
//
// Names: the system's names that begin with an underscore and a capital letter are reserved in
// C++, so they drop that one underscore and live in `internal` (`_SIGNAL_VBACK` is
// `vwizard::workflow_constants::internal::SIGNAL_VBACK`). The eight exported names keep their
// names in `vwizard::workflow_constants`.
//
// `_SIGNAL_VBOUNCE` is exported in spite of its underscore: it is defined once, as
// `internal::SIGNAL_VBOUNCE`, and also reachable in the public namespace as `SIGNAL_VBOUNCE`
// (a using-declaration of the same object). Its exported name is "_SIGNAL_VBOUNCE" in
// EXPORT_LIST. Like the other signal constants it is NOT a member of NAVIGATION_SIGNALS.

#include <array>
#include <string_view>

namespace vwizard::workflow_constants {

namespace internal {

// --- Execution mode and subsystem metadata ---
inline constexpr std::string_view VMODE_VPALVAR = "vPalvar";

}  // namespace internal

inline constexpr std::string_view SUBSYSTEM_NAME = "vWizard";
inline constexpr std::string_view SUBSYSTEM_COLOR = "VWIZARD";

namespace internal {

// --- Navigation signals ---
inline constexpr std::string_view SIGNAL_VBACK = "vBack";
inline constexpr std::string_view SIGNAL_VBOUNCE = "vBounce";
inline constexpr std::string_view SIGNAL_EXIT = "exit";
inline constexpr std::string_view SIGNAL_STOP = "stop";
inline constexpr std::string_view SIGNAL_ERROR = "error";
inline constexpr std::string_view SIGNAL_EMPTY = "";

}  // namespace internal

// Exported in spite of its underscore (see the header comment): the same constant.
using internal::SIGNAL_VBOUNCE;

// "vBack", "exit", "stop", "error", "" in this order; "vBounce" is not a member.
inline constexpr std::array<std::string_view, 5> NAVIGATION_SIGNALS = {internal::SIGNAL_VBACK, internal::SIGNAL_EXIT,
                                                                       internal::SIGNAL_STOP, internal::SIGNAL_ERROR,
                                                                       internal::SIGNAL_EMPTY};

// --- Access results ---
inline constexpr std::string_view RBAC_ACCESS_GRANTED = "access_granted";
inline constexpr std::string_view RBAC_ACCESS_DENIED = "access_denied";
inline constexpr std::string_view RBAC_ACCESS_DENIED_VGUEST = "access_denied_vguest";

namespace internal {

// --- Engine texts, run-context keys and navigation-callback keys ---
inline constexpr std::string_view MSG_READY = "vWizard Ready";
inline constexpr std::string_view CONTEXT_KEY_WIZARD_MODE = "wizard_mode";
inline constexpr std::string_view CONTEXT_KEY_SCHEMA_CACHE = "schema_cache";
inline constexpr std::string_view CONTEXT_KEY_VHAT = "vHat";
inline constexpr std::string_view CALLBACK_ON_BACK = "on_back";
inline constexpr std::string_view CALLBACK_ON_EXIT = "on_exit";
inline constexpr std::string_view CALLBACK_ON_STOP = "on_stop";
inline constexpr std::string_view CALLBACK_ON_ERROR = "on_error";

// --- Strategy display and log output ---
inline constexpr std::string_view MSG_HANDLE_WIZARD = "Handle vWizard";
inline constexpr std::string_view MSG_WIZARD_STEP = "vWizard step: %s";
inline constexpr std::string_view MSG_VKEY_DISPLAY = "vKey: %s";
inline constexpr std::string_view MSG_DISPATCH_ERROR = "Dispatch error for: %s";
inline constexpr std::string_view STYLE_FULL = "full";
inline constexpr std::string_view STYLE_SINGLE = "single";
inline constexpr std::string_view COLOR_MAIN = "MAIN";
inline constexpr std::string_view COLOR_ERROR = "ERROR";
inline constexpr std::string_view LOG_MSG_PROCESSING_KEY = "Processing key: %s";
inline constexpr std::string_view LOG_MSG_MENU_SELECTED = "Menu selected key: %s - jumping to it";
inline constexpr std::string_view LOG_MSG_DISPATCH_ERROR = "Error for key '%s': %s";
inline constexpr int INDENT_LEVEL_0 = 0;
inline constexpr int INDENT_LEVEL_1 = 1;
inline constexpr int INDENT_LEVEL_2 = 2;

// --- Access metadata keys, access log texts and access display texts ---
inline constexpr std::string_view RBAC_KEY = "vRBAC";
inline constexpr std::string_view RBAC_REQUIRE_AUTH = "require_auth";
inline constexpr std::string_view RBAC_REQUIRE_ROLE = "require_role";
inline constexpr std::string_view RBAC_REQUIRE_PERMISSION = "require_permission";
inline constexpr std::string_view RBAC_VGUEST = "vGuest";
inline constexpr std::string_view LOG_MSG_NO_AUTH_SUBSYSTEM = "[RBAC] No auth subsystem available, denying access";
inline constexpr std::string_view LOG_MSG_ACCESS_GRANTED = "[RBAC] Access granted for %s";
inline constexpr std::string_view LOG_MSG_ACCESS_DENIED = "[RBAC] Access denied for '%s': %s";
inline constexpr std::string_view MSG_AUTH_REQUIRED = "Authentication required";
inline constexpr std::string_view MSG_ROLE_REQUIRED = "Role required: %s";
inline constexpr std::string_view MSG_PERMISSION_REQUIRED = "Permission required: %s";
inline constexpr std::string_view MSG_VGUEST_ONLY = "You're already logged in!";
inline constexpr std::string_view MSG_VGUEST_REDIRECT = "This page is for guests only. Redirecting...";
inline constexpr std::string_view MSG_ACCESS_DENIED_HEADER = "[ACCESS DENIED] %s";
inline constexpr std::string_view MSG_DENIAL_REASON = "Reason: %s";
inline constexpr std::string_view MSG_DENIAL_TIP = "Tip: Check your role/permissions or log in";
inline constexpr std::string_view EVENT_TEXT = "text";
inline constexpr std::string_view EVENT_ERROR = "error";
inline constexpr std::string_view KEY_EVENT = "event";
inline constexpr std::string_view KEY_CONTENT = "content";
inline constexpr std::string_view KEY_INDENT = "indent";
inline constexpr std::string_view KEY_BREAK_AFTER = "break_after";
inline constexpr std::string_view FORMAT_ONE_OF = "one of %s";
inline constexpr std::string_view RBAC_ERROR_COLOR = "ERROR";
inline constexpr int RBAC_INDENT_LEVEL = 1;

}  // namespace internal

// --- Engine error texts and access error texts ---
// The only error text without a leading underscore.
inline constexpr std::string_view ERR_MISSING_INSTANCE = "vWizard requires either halcor or walker instance";

namespace internal {

inline constexpr std::string_view ERR_MISSING_DISPLAY = "Display subsystem required but not available";
inline constexpr std::string_view ERR_MISSING_LOGGER = "Logger instance required but not available";
inline constexpr std::string_view ERR_INVALID_CONFIG = "Invalid wizard configuration: %s";
inline constexpr std::string_view ERR_STEP_FAILED = "Step '%s' failed: %s";
inline constexpr std::string_view ERR_DISPATCH_FAILED = "Failed to dispatch step '%s': %s";
inline constexpr std::string_view ERR_INVALID_STEP = "Invalid step structure for key '%s': %s";
inline constexpr std::string_view ERR_TRANSACTION_FAILED = "Transaction failed for '%s': %s";
inline constexpr std::string_view ERR_NOT_AUTHENTICATED = "Authentication required for '%s'";
inline constexpr std::string_view ERR_MISSING_ROLE = "Role required for '%s': %s";
inline constexpr std::string_view ERR_MISSING_PERMISSION = "Permission required for '%s': %s";
inline constexpr std::string_view ERR_ACCESS_DENIED = "Access denied for '%s': %s";

// --- Step transactions ---
inline constexpr std::string_view LOG_TXN_ENABLED = "[TXN] Transaction mode enabled for $%s";
inline constexpr std::string_view LOG_TXN_COMMITTED = "[OK] Transaction committed for $%s";
inline constexpr std::string_view LOG_TXN_ROLLBACK = "[ERROR] Error in vWizard, rolling back transaction for $%s: %s";
inline constexpr std::string_view KEY_VDATA = "vData";
inline constexpr std::string_view KEY_MODEL = "model";
inline constexpr std::string_view PREFIX_TXN_MODEL = "$";
inline constexpr int PREFIX_INDEX = 1;

// --- Result templating ---
// The 25 characters vHat\[(['\"]?\w+['\"]?)\] (a PCRE2 pattern compiled with UTF and UCP;
// inside the classes, \" is a plain double quote).
inline constexpr std::string_view VHAT_PATTERN = R"(vHat\[(['\"]?\w+['\"]?)\])";
// The four-letter text "None", not the absence of a value.
inline constexpr std::string_view VHAT_FALLBACK = "None";
inline constexpr std::string_view LOG_MSG_KEY_NOT_FOUND = "vHat key not found during interpolation: %s";
// The apostrophe followed by the double quote.
inline constexpr std::string_view STR_QUOTE_CHARS = "'\"";

// --- Step results container ---
inline constexpr std::string_view ERR_KEY_NOT_FOUND = "vHat key not found: %s";
inline constexpr std::string_view ERR_INVALID_KEY_TYPE = "Invalid vHat key type: %s";
inline constexpr std::string_view PRIVATE_LIST_KEY = "_list";
inline constexpr std::string_view PRIVATE_DICT_KEY = "_dict";

}  // namespace internal

// The module's export list: exactly these eight names, in this order (the system's names).
inline constexpr std::array<std::string_view, 8> EXPORT_LIST = {
    "SUBSYSTEM_NAME",      "SUBSYSTEM_COLOR",    "NAVIGATION_SIGNALS",        "_SIGNAL_VBOUNCE",
    "RBAC_ACCESS_GRANTED", "RBAC_ACCESS_DENIED", "RBAC_ACCESS_DENIED_VGUEST", "ERR_MISSING_INSTANCE"};

// True when `signal` is one of NAVIGATION_SIGNALS (the empty text is; "vBounce" is not).
bool is_navigation_signal(std::string_view signal);

}  // namespace vwizard::workflow_constants
