#pragma once
// The execution mode: the word in the framework session under "vMode" that tells the terminal
// (Kivel, the default when the session has none) from the browser bridge (vPalvar). The workflow
// side and the host read and write it through these names only.

#include <string_view>

#include "core/value.hpp"
#include "workflow/workflow_constants.hpp"

namespace halcor {

// The session key of the execution mode word.
inline constexpr std::string_view SESSION_KEY_VMODE = "vMode";
// The terminal mode, also the mode of a session that names none.
inline constexpr std::string_view MODE_TERMINAL = "Kivel";
// The bridge mode.
inline constexpr std::string_view MODE_BRIDGE = vwizard::workflow_constants::internal::VMODE_VPALVAR;

// The session's mode word: its "vMode" entry as stored (none stays none), or "Kivel" when the
// entry is missing or `session` is no dict. The caller holds the framework instance's lock.
inline core::Value session_mode(const core::Value& session) {
    return session.is_dict() ? session.get(SESSION_KEY_VMODE, MODE_TERMINAL) : core::Value(MODE_TERMINAL);
}

// True for the bridge mode's word, exactly "vPalvar"; every other word and value is the terminal.
inline bool is_bridge_mode(const core::Value& mode) { return mode.is_str() && mode.as_str() == MODE_BRIDGE; }

}  // namespace halcor
