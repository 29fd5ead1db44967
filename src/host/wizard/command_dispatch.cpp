/*
 * Sends a gate step's action to one of three paths: logout, following a link, or a model command.
 * An action that none of them takes throws ValueError.
 */
#include "host/wizard/command_dispatch.hpp"

#include "core/errors.hpp"
#include "host/halcor/model_commands.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace halcor {

core::Value handle_vDispatch(const std::string& action, const core::Value& item, Halcor& halcor, Walker* walker,
                             const core::Value& context) {
    if (action == "vLogout") {
        halcor.auth()->logout();
        halcor.logger()->info("[vDispatch] Logged out");
        return core::Value::dict({{"success", true}, {"message", "Logged out"}});
    }
    if (action == "vLink") {
        BlockRunner* runner = block_runner_of(walker, halcor);
        if (runner == nullptr) throw core::RuntimeError("No walker is available to follow a link");
        const core::Value target = item.is_dict() ? item.get("vLink") : item;
        const core::Value answer = runner->follow_link(target);
        auto sequence = answer.object_as<vwizard::ChunkSequence>();
        if (!sequence) return answer;
        // Calls next() until it answers false, so the linked block runs to its end here before its
        // result is read.
        while (sequence->next()) {
        }
        return sequence->result();
    }
    // An empty optional means the action is not a model command, so control reaches the throw
    // below.
    if (auto answer = run_model_command(action, item, halcor, context)) return std::move(*answer);
    throw core::ValueError("Unknown command for vDispatch: " + action);
}

}  // namespace halcor
