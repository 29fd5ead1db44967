#include "bridge/messages/input_bridge.hpp"

#include <exception>
#include <optional>

#include "core/errors.hpp"
#include "core/random_id.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/worker.hpp"

namespace palvar::page_stream {

namespace {
constexpr std::string_view kInputLogPrefix = "[WalkerEvents]";
}  // namespace

bool InputGate::add(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    wakes_.push_back(std::move(wake));
    return true;
}

bool InputGate::is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void InputGate::close() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        taken.swap(wakes_);
    }
    for (auto& wake : taken) wake();
}

namespace {

// Registers `slot` under a new request id and sends "request_input"; answers the id. A function of
// its own, kept out of line: what it builds (the message, the error texts) is off the fiber's stack
// while the step waits for its answer.
[[gnu::noinline]] std::string send_input_request(host::Connection& ws, halcor::PendingInputTable& pending_inputs,
                                                 const std::shared_ptr<halcor::PendingInputSlot>& slot, InputGate& gate,
                                                 core::Logger& log, const std::string& prompt,
                                                 std::chrono::milliseconds send_limit) {
    std::string request_id = core::random_uuid4();
    pending_inputs.add(request_id, slot);
    try {
        if (gate.is_closed()) throw core::RuntimeError("the page was left");
        std::string text = halcor::safe_json_dumps(
            core::Value::dict({{"event", "request_input"}, {"requestId", request_id}, {"prompt", prompt}}));
        // Queued on the connection's loop; a fiber waits for it without its thread.
        if (!ws.send_from_worker(std::move(text), send_limit)) {
            throw core::TimeoutError("timed out after " + std::to_string(send_limit.count()) + " ms");
        }
    } catch (const std::exception& error) {
        const std::string reason = core::error_message(error);
        if (ws.is_open()) {
            log.error("%s request_input send failed: %s", kInputLogPrefix, reason);
        } else {
            log.info("%s request_input send failed: %s", kInputLogPrefix, reason);
        }
        pending_inputs.remove(request_id);
        std::throw_with_nested(core::RuntimeError("Failed to send input request: " + reason));
    }
    return request_id;
}

// The answer in `slot` after the wait, or the error that says why there is none. Out of line, as
// is the request above: the hook's frame stays on the fiber's stack while it waits.
[[gnu::noinline]] core::Value answer_of(halcor::PendingInputSlot& slot, halcor::PendingInputTable& pending_inputs,
                                        const std::string& request_id, InputGate& gate) {
    if (std::optional<core::Value> answer = slot.answer()) return std::move(*answer);
    pending_inputs.remove(request_id);
    if (gate.is_closed()) throw core::CancelledError("Input cancelled: the page was left");
    throw core::TimeoutError("Input timeout \u2014 no response from user");
}

}  // namespace

InputHook make_input_hook(host::Connection& ws, std::shared_ptr<halcor::PendingInputTable> pending_inputs,
                          std::shared_ptr<InputGate> gate, core::Logger& logger, InputLimits limits) {
    const std::string owner = std::to_string(host::connection_identity(ws));
    core::Logger* log = &logger;
    return [&ws, pending_inputs, gate, owner, log, limits](const std::string& prompt,
                                                           const core::Value&) -> core::Value {
        auto slot = std::make_shared<halcor::PendingInputSlot>(owner);
        const std::string request_id = send_input_request(ws, *pending_inputs, slot, *gate, *log, prompt, limits.send);
        host::fiber_wait(limits.answer, [&slot, &gate](std::function<void()> wake) {
            if (!gate->add(wake)) return true;  // the page was left: no wait
            return slot->on_fill(std::move(wake));
        });
        return answer_of(*slot, *pending_inputs, request_id, *gate);
    };
}

}  // namespace palvar::page_stream
