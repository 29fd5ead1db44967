#pragma once
// The error classes of the runtime. Each carries its kind name ("TypeError", ...), its message
// and the stack trace captured where it was thrown.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace core {

class Error : public std::runtime_error {
  public:
    explicit Error(std::string message);
    virtual std::string_view kind() const { return "Error"; }
    const std::string& message() const { return message_; }
    // The stack at the point of construction, one frame per line (empty when unavailable).
    const std::string& stack_trace() const;

  private:
    std::string message_;
    std::shared_ptr<struct CapturedTrace> trace_;
};

#define CORE_DEFINE_ERROR(Name)                                  \
    class Name : public Error {                                  \
      public:                                                    \
        using Error::Error;                                      \
        std::string_view kind() const override { return #Name; } \
    };

CORE_DEFINE_ERROR(TypeError)
CORE_DEFINE_ERROR(ValueError)
CORE_DEFINE_ERROR(KeyError)
CORE_DEFINE_ERROR(IndexError)
CORE_DEFINE_ERROR(AttributeError)
CORE_DEFINE_ERROR(NameError)
CORE_DEFINE_ERROR(SyntaxError)
CORE_DEFINE_ERROR(RuntimeError)
CORE_DEFINE_ERROR(TimeoutError)
CORE_DEFINE_ERROR(ImportError)
#undef CORE_DEFINE_ERROR

// A wait given up because what it served went away (the browser left the page): no fault, so
// it is logged below error level. A RuntimeError for everything that catches those.
class CancelledError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
    std::string_view kind() const override { return "CancelledError"; }
};

// The kind name of any exception: Error::kind() for ours, "Exception" for the others.
std::string error_kind(const std::exception& e);
// The message of any exception.
std::string error_message(const std::exception& e);

// "<argument> must be <expected>, not <received kind>": the message of a refused argument.
[[noreturn]] void throw_argument_type(std::string_view argument, std::string_view expected, const Value& received);

// A caught error travelling as a value (a callback receiving "the error").
class ErrorValue : public Object {
  public:
    explicit ErrorValue(std::exception_ptr error);
    // Wraps the exception currently being handled.
    static std::shared_ptr<ErrorValue> current();

    std::string type_name() const override { return kind_; }
    std::string repr() const override;  // TypeError('message')
    std::string str() const override { return message_; }
    const std::exception_ptr& error() const { return error_; }
    const std::string& kind() const { return kind_; }
    const std::string& message() const { return message_; }
    [[noreturn]] void rethrow() const { std::rethrow_exception(error_); }

  private:
    std::exception_ptr error_;
    std::string kind_;
    std::string message_;
};

}  // namespace core
