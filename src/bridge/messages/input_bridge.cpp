#include "bridge/messages/input_bridge.hpp"

#include <exception>
#include <optional>

#include <sodium.h>

#include "core/errors.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/worker.hpp"

namespace palvar::page_stream {

namespace {
constexpr std::string_view kInputLogPrefix = "[WalkerEvents]";
}  // namespace

std::string new_uuid4() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0f];
    }
    return out;
}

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

InputHook make_input_hook(host::Connection& ws, std::shared_ptr<halcor::PendingInputTable> pending_inputs,
                          std::shared_ptr<InputGate> gate, core::Logger& logger, InputLimits limits) {
    const std::string owner = std::to_string(host::connection_identity(ws));
    core::Logger* log = &logger;
    return
        [&ws, pending_inputs, gate, owner, log, limits](const std::string& prompt, const core::Value&) -> core::Value {
            const std::string request_id = new_uuid4();
            auto slot = std::make_shared<halcor::PendingInputSlot>(owner);
            pending_inputs->add(request_id, slot);
            try {
                if (gate->is_closed()) throw core::RuntimeError("the page was left");
                std::string text = halcor::safe_json_dumps(
                    core::Value::dict({{"event", "request_input"}, {"requestId", request_id}, {"prompt", prompt}}));
                if (host::in_fiber()) {
                    // The send runs on the connection's loop; this fiber waits without its thread.
                    host::call_on_loop([&ws, text = std::move(text)]() -> host::Task<void> { co_await ws.send(text); },
                                       limits.send);
                } else if (!ws.send_from_worker(std::move(text), limits.send)) {
                    throw core::TimeoutError("timed out after " + std::to_string(limits.send.count()) + " ms");
                }
            } catch (const std::exception& error) {
                const std::string reason = core::error_message(error);
                log->error("%s request_input send failed: %s", kInputLogPrefix, reason);
                pending_inputs->remove(request_id);
                std::throw_with_nested(core::RuntimeError("Failed to send input request: " + reason));
            }
            host::fiber_wait(limits.answer, [&slot, &gate](std::function<void()> wake) {
                if (!gate->add(wake)) return true;  // the page was left: no wait
                return slot->on_fill(std::move(wake));
            });
            if (std::optional<core::Value> answer = slot->answer()) return *answer;
            pending_inputs->remove(request_id);
            if (gate->is_closed()) throw core::RuntimeError("Input cancelled: the page was left");
            throw core::TimeoutError("Input timeout \u2014 no response from user");
        };
}

}  // namespace palvar::page_stream
