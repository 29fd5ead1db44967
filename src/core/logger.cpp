/*
 * Parses log level names and formats printf-like messages over Values. It also renders the
 * exception being handled. Logger::write_line adds that trace when asked and passes the line to
 * the subclass's write. RecordingLogger keeps each line under a mutex for later reading.
 */
#include "core/logger.hpp"

#include <exception>

#include "core/errors.hpp"
#include "core/run_memory.hpp"

namespace core {

std::optional<LogLevel> parse_log_level(std::string_view name) {
    if (name == "debug") return LogLevel::Debug;
    if (name == "info") return LogLevel::Info;
    if (name == "warning") return LogLevel::Warning;
    if (name == "error") return LogLevel::Error;
    return std::nullopt;
}

std::string format_log(std::string_view format, const std::vector<Value>& args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Example: "%d%% of %d" with one argument gives str of that argument, then "% of %d". The
        // second spec has no argument left, so its '%' and letter are copied as they stand. An
        // unknown letter such as "%x", or a '%' at the very end, is copied too.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char spec = format[i + 1];
        if (spec == '%') {
            out += '%';
            ++i;
        } else if ((spec == 's' || spec == 'd' || spec == 'r') && next < args.size()) {
            out += spec == 'r' ? repr(args[next]) : str(args[next]);
            ++next;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Answers empty when no exception is being handled. Error subclasses give their kind, message and
// captured stack; other std::exceptions give only their what() text.
std::string current_error_trace() {
    auto current = std::current_exception();
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.message() + "\n" + e.stack_trace();
    } catch (const std::exception& e) {
        return "Exception: " + std::string(e.what());
    } catch (...) {
        return "unknown error";
    }
}

void Logger::write_line(LogLevel level, std::string_view text, bool with_trace) {
    // Logging cannot fail for want of memory: on a page run's thread past its limit it takes from
    // the grace (run_memory.hpp).
    const RunMemoryGrace logging;
    // current_error_trace reads the exception being handled, so with_trace adds text only when
    // this is called from inside a catch handler.
    if (with_trace) {
        write(level, text, current_error_trace());
    } else {
        write(level, text, {});
    }
}

void RecordingLogger::write(LogLevel level, std::string_view text, std::string_view trace) {
    std::lock_guard lock(mutex_);
    // Only whether a trace existed is recorded, not its text.
    records_.push_back({level, std::string(text), !trace.empty()});
}

std::vector<RecordingLogger::Record> RecordingLogger::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingLogger::texts(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (r.level == level) out.push_back(r.text);
    }
    return out;
}

std::vector<std::string> RecordingLogger::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.text);
    return out;
}

void RecordingLogger::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace core
