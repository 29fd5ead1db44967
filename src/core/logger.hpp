#pragma once
// The logger interface every module writes through, and a recording logger for tests.
//
// A call with only a text logs that text as it is. A call with arguments formats first: each
// "%s" (or "%d") is replaced by core::str of the next argument, "%r" by its repr, "%%" by "%".
// Passing core::exc_info first adds the stack trace of the error being handled.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace core {

enum class LogLevel { Debug, Info, Warning, Error };
std::string_view level_name(LogLevel level);

struct ExcInfo {};
inline constexpr ExcInfo exc_info{};

// Fills a printf-style format text with the text forms of the arguments.
std::string format_log(std::string_view format, const std::vector<Value>& args);

class Logger {
public:
    virtual ~Logger() = default;
    // Receives every finished line; `trace` is the current error's stack trace or empty.
    virtual void write(LogLevel level, std::string_view text, std::string_view trace) = 0;

#define CORE_LOGGER_LEVEL(name, Level)                                                  \
    void name(std::string_view text) { emit(LogLevel::Level, text, false); }            \
    void name(ExcInfo, std::string_view text) { emit(LogLevel::Level, text, true); }    \
    template <typename A, typename... Rest>                                             \
    void name(std::string_view format, A&& a, Rest&&... rest) {                         \
        emit(LogLevel::Level, format_log(format, {Value(a), Value(rest)...}), false);   \
    }                                                                                   \
    template <typename A, typename... Rest>                                             \
    void name(ExcInfo, std::string_view format, A&& a, Rest&&... rest) {                \
        emit(LogLevel::Level, format_log(format, {Value(a), Value(rest)...}), true);    \
    }
    CORE_LOGGER_LEVEL(debug, Debug)
    CORE_LOGGER_LEVEL(info, Info)
    CORE_LOGGER_LEVEL(warning, Warning)
    CORE_LOGGER_LEVEL(error, Error)
#undef CORE_LOGGER_LEVEL

private:
    void emit(LogLevel level, std::string_view text, bool with_trace);
};

// The stack trace text of the error being handled: message, kind and frames.
std::string current_error_trace();

// Keeps every line, for tests that check log lines word for word. Thread-safe.
class RecordingLogger : public Logger {
public:
    struct Record {
        LogLevel level;
        std::string text;
        bool has_trace;
    };
    void write(LogLevel level, std::string_view text, std::string_view trace) override;
    std::vector<Record> records() const;
    // The texts logged at `level`, in order.
    std::vector<std::string> texts(LogLevel level) const;
    // Every text, in order, whatever its level.
    std::vector<std::string> texts() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Discards everything.
class NullLogger : public Logger {
public:
    void write(LogLevel, std::string_view, std::string_view) override {}
};

}  // namespace core
