#pragma once
// terminal_policy: the fixed rules of the in-browser terminal that need no process: the terminal
// modes and how a configured value resolves to one, the code fence of a terminal request, and the
// texts of the replies.
//
// Modes: "disabled" refuses every request; "sandboxed" runs Python in an isolated process;
// "trusted" also lets a user who holds the permission "vterminal.trusted" run shell commands
// and import any module, and only when the server was started with --allow-trusted-terminal.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/value.hpp"

namespace palvar::sandbox {

inline constexpr std::string_view VTERMINAL_MODE_DISABLED = "disabled";
inline constexpr std::string_view VTERMINAL_MODE_SANDBOXED = "sandboxed";
inline constexpr std::string_view VTERMINAL_MODE_TRUSTED = "trusted";
inline constexpr std::string_view VTERMINAL_DEFAULT_MODE = VTERMINAL_MODE_DISABLED;
inline constexpr std::string_view VTERMINAL_SETTING = "VTERMINAL_MODE";
// The permission a user needs for the trusted mode's shell commands and free imports.
inline constexpr std::string_view VTERMINAL_TRUSTED_PERMISSION = "vterminal.trusted";

// True for the three mode words (lower case only).
bool is_valid_mode(std::string_view word);

// The mode a configured value selects: its lower-case form when that is a valid mode; the
// default mode otherwise. A value that is set but not valid (or not text) logs one warning on
// `logger` (when given); none and "" fall back without one.
std::string resolve_terminal_mode(const core::Value& configured, core::Logger* logger);

// A terminal request's content after its code fence: "```word\n code ```" (the whole text; a
// closing run of more than three backticks keeps the extra ones as the code's last characters).
struct FencedCode {
    std::string language;  // the word in lower case; "text" when there is none or no fence
    std::string content;   // the code, trimmed; the content unchanged when there is no fence
    // No fence, but the content begins as one ("```") and has no three backticks after the
    // opening ones: its closing run is missing.
    bool unclosed = false;
};
FencedCode parse_code_fence(const std::string& content);

// Reply texts.
inline constexpr std::string_view REPLY_DISABLED = "vTerminal is disabled on this server (VTERMINAL_MODE=disabled)";
inline constexpr std::string_view REPLY_BASH_BLOCKED =
    "Bash execution is blocked in sandbox mode (VTERMINAL_MODE=sandboxed). Set VTERMINAL_MODE=trusted in vEnv to "
    "enable bash on this server.";
// The shell refused in the trusted mode: the server lacks its start-up flag, or the user the permission.
inline constexpr std::string_view REPLY_BASH_NEEDS_FLAG =
    "Bash execution is blocked: this server was started without --allow-trusted-terminal, so VTERMINAL_MODE=trusted "
    "acts as sandboxed.";
inline constexpr std::string_view REPLY_BASH_NEEDS_PERMISSION =
    "Bash execution is blocked: your account does not hold the permission vterminal.trusted.";
inline constexpr std::string_view REPLY_UNSUPPORTED = "Unsupported language: ";
inline constexpr std::string_view REPLY_UNCLOSED_FENCE =
    "The code block has no closing fence: end it with a line of three backticks (```)";
inline constexpr std::string_view REPLY_TIMEOUT = "Execution timeout";
inline constexpr std::string_view REPLY_BASH_TIMEOUT = "Bash execution timeout (60s)";
inline constexpr std::string_view REPLY_SIGN_IN = "The terminal is only open to signed-in users";
inline constexpr std::string_view REPLY_BUSY = "A terminal run is already in progress on this connection";
inline constexpr std::string_view REPLY_SERVER_BUSY =
    "The server is running as many terminal runs as it allows; try again shortly";
// The refusal of a run whose user holds their whole share of the server's runs (`share` runs).
std::string user_share_full_text(std::size_t share);

// "Sandbox Error: ... (blocked for security)", "Syntax Error: ...", "Execution Error: ...".
std::string sandbox_error_text(std::string_view message);
std::string syntax_error_text(std::string_view message);
std::string execution_error_text(std::string_view message);

}  // namespace palvar::sandbox
