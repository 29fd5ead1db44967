#pragma once
// The logger interface every module writes through, and a recording logger for tests.
//
// A call with only a text logs that text as it is. A call with arguments formats first: each
// "%s" (or "%d") is replaced by core::str of the next argument, "%r" by its repr, "%%" by "%".
// Passing core::exc_info first adds the stack trace of the error being handled.
//
// Every logger has a level: a line below it costs nothing (a call with arguments builds no text,
// and no line reaches write()). A caller that builds its finished text itself asks
// is_enabled_for() first when that text is costly.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace core {

// `Off` is only a logger's level (nothing is written), never the level of a line.
enum class LogLevel { Debug, Info, Warning, Error, Off };
// The level a word names: "debug", "info", "warning" or "error" (as written, in small letters);
// nullopt for any other word.
std::optional<LogLevel> parse_log_level(std::string_view name);
// The words parse_log_level() knows, for messages: "debug, info, warning or error".
inline constexpr std::string_view LOG_LEVEL_WORDS = "debug, info, warning or error";

struct ExcInfo {};
inline constexpr ExcInfo exc_info{};

// Fills a printf-style format text with the text forms of the arguments.
std::string format_log(std::string_view format, const std::vector<Value>& args);

class Logger {
  public:
    // `level`: the lowest level written.
    explicit Logger(LogLevel level = LogLevel::Debug) : level_(level) {}
    virtual ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Receives every finished line at or above the level; `trace` is the current error's stack
    // trace or empty.
    virtual void write(LogLevel level, std::string_view text, std::string_view trace) = 0;

    // True when a line at `level` would be written.
    bool is_enabled_for(LogLevel level) const { return level >= level_.load(std::memory_order_relaxed); }
    LogLevel level() const { return level_.load(std::memory_order_relaxed); }
    // Sets the lowest level written (any thread may log meanwhile).
    virtual void set_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

#define CORE_LOGGER_LEVEL(name, Level)                                                      \
    void name(std::string_view text) { emit(LogLevel::Level, text, false); }                \
    void name(ExcInfo, std::string_view text) { emit(LogLevel::Level, text, true); }        \
    template <typename A, typename... Rest>                                                 \
    void name(std::string_view format, A&& a, Rest&&... rest) {                             \
        if (!is_enabled_for(LogLevel::Level)) return;                                       \
        write_line(LogLevel::Level, format_log(format, {Value(a), Value(rest)...}), false); \
    }                                                                                       \
    template <typename A, typename... Rest>                                                 \
    void name(ExcInfo, std::string_view format, A&& a, Rest&&... rest) {                    \
        if (!is_enabled_for(LogLevel::Level)) return;                                       \
        write_line(LogLevel::Level, format_log(format, {Value(a), Value(rest)...}), true);  \
    }
    CORE_LOGGER_LEVEL(debug, Debug)
    CORE_LOGGER_LEVEL(info, Info)
    CORE_LOGGER_LEVEL(warning, Warning)
    CORE_LOGGER_LEVEL(error, Error)
#undef CORE_LOGGER_LEVEL

  private:
    void emit(LogLevel level, std::string_view text, bool with_trace) {
        if (is_enabled_for(level)) write_line(level, text, with_trace);
    }
    void write_line(LogLevel level, std::string_view text, bool with_trace);

    std::atomic<LogLevel> level_;
};

// The stack trace text of the error being handled: message, kind and frames.
std::string current_error_trace();

// Keeps every line (its level is Debug unless set otherwise), for tests that check log lines word
// for word. Thread-safe.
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

// Discards everything; its level is Off, so no line is ever built for it.
class NullLogger : public Logger {
  public:
    NullLogger() : Logger(LogLevel::Off) {}
    void write(LogLevel, std::string_view, std::string_view) override {}
};

}  // namespace core
