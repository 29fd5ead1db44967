/*
 * Implements the runtime's error classes. Each Error captures its stack frames when it is built,
 * and turns them into text only on the first stack_trace() call. error_kind and error_message read
 * any std::exception, and ErrorValue keeps both strings, taken once when it wraps a caught
 * exception.
 */
#include "core/errors.hpp"

#include <sstream>

#include <boost/stacktrace.hpp>

namespace core {

// Frames are captured when the error is built; symbols are resolved only when printed.
struct CapturedTrace {
    boost::stacktrace::stacktrace frames;
    std::string text;
    bool formatted = false;
};

Error::Error(std::string message)
    : std::runtime_error(message), message_(std::move(message)), trace_(std::make_shared<CapturedTrace>()) {}

// The text is formatted once and cached in the shared CapturedTrace, so copies of one Error share
// both the frames and the formatted string.
const std::string& Error::stack_trace() const {
    if (!trace_->formatted) {
        trace_->text = boost::stacktrace::to_string(trace_->frames);
        trace_->formatted = true;
    }
    return trace_->text;
}

std::string error_kind(const std::exception& e) {
    if (const auto* ours = dynamic_cast<const Error*>(&e)) return std::string(ours->kind());
    return "Exception";
}

std::string error_message(const std::exception& e) {
    if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->message();
    return e.what();
}

void throw_argument_type(std::string_view argument, std::string_view expected, const Value& received) {
    throw TypeError(std::string(argument) + " must be " + std::string(expected) + ", not " + type_name(received));
}

ErrorValue::ErrorValue(std::exception_ptr error) : error_(std::move(error)) {
    // Rethrows the stored exception so that kind and message come from the same helpers used for
    // any caught std::exception.
    try {
        std::rethrow_exception(error_);
    } catch (const std::exception& e) {
        kind_ = error_kind(e);
        message_ = error_message(e);
    }
}

std::shared_ptr<ErrorValue> ErrorValue::current() { return std::make_shared<ErrorValue>(std::current_exception()); }

std::string ErrorValue::repr() const { return kind_ + "(" + repr_text(message_) + ")"; }

}  // namespace core
