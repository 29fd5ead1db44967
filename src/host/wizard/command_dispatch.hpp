#pragma once
// handle_vDispatch: the framework's command dispatcher for the actions of a page's gate steps.
//
//   "vLogout"  logs the session's user out; answers {"success": true, "message": "Logged out"}.
//   "vLink"    follows the link the item names ({"vLink": target}; see BlockWalker::follow_link)
//              and answers the run's answer. In the bridge mode the target block runs to its end
//              here (its output waits in the display buffer for the page's next chunk), since no
//              page parks it: a gate of the target does not wait. Its transaction ends with it.
//   "^List<Model>", "^Create<Model>", ...  the model commands (host/halcor/model_commands.hpp),
//              with their parameters from the context's "websocket_data" (or `item`).
// Any other action throws core::ValueError. `item` is the whole action item mapping; `context`
// is the caller's context mapping (or none). Runs on the caller's thread (a worker thread of the
// bridge).

#include <string>

#include "core/value.hpp"
#include "host/halcor/halcor.hpp"

namespace halcor {

// `walker` null: the instance's own walker.
core::Value handle_vDispatch(const std::string& action, const core::Value& item, Halcor& halcor,
                             Walker* walker = nullptr, const core::Value& context = core::Value());

}  // namespace halcor
