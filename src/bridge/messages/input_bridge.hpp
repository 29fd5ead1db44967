#pragma once
// input_bridge: the input hook of one page load. When a step of the page asks for a line of
// input, the hook sends "request_input" to the page's browser and waits for its "input_response"
// (which the client events put into the slot the hook registered).
//
// Limits: the send must be done within `limits.send` (5 s), the answer come within
// `limits.answer` (60 s). Called from a page's steps (a fiber), the hook waits without holding a
// thread: the send runs on the connection's loop and the fiber is suspended until the answer.
// Called from any other worker thread, it blocks that thread.
//
// InputGate: the input requests of one page load. A load that is left (the browser unloads the
// page, another load of the connection arrives, the connection closes) closes its gate: the
// requests waiting end at once ("Input cancelled: the page was left") and later ones are refused.
// Its operations may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class PendingInputTable;
}

namespace palvar::page_stream {

// The framework's input hook: (prompt, options) -> the answer.
using InputHook = std::function<core::Value(const std::string& prompt, const core::Value& options)>;

// How long an input request waits for its send to be done, and for the browser's answer.
struct InputLimits {
    std::chrono::milliseconds send{5000};
    std::chrono::milliseconds answer{60000};
};

class InputGate {
  public:
    // Registers the wake of a waiting request; false when the gate is closed.
    bool add(std::function<void()> wake);
    bool is_closed();
    // Closes the gate and wakes every waiting request.
    void close();

  private:
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::function<void()>> wakes_;
};

// The input hook of a page load on `ws`: each call registers a slot in `pending_inputs`, sends
// "request_input" and waits for the answer, within `limits`, unless `gate` is closed. Failures:
// a failed send logs "[WalkerEvents] request_input send failed: ..." and throws core::RuntimeError
// "Failed to send input request: ..."; no answer in time throws core::TimeoutError "Input
// timeout — no response from user"; a closed gate throws "Input cancelled: the page was left".
InputHook make_input_hook(host::Connection& ws, std::shared_ptr<halcor::PendingInputTable> pending_inputs,
                          std::shared_ptr<InputGate> gate, core::Logger& logger, InputLimits limits);

}  // namespace palvar::page_stream
