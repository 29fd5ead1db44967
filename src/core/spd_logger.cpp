#include "core/spd_logger.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/utf8.hpp"

namespace core {

namespace {
spdlog::level::level_enum to_spd(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Off:
            return spdlog::level::off;
    }
    return spdlog::level::info;
}
}  // namespace

SpdLogger::SpdLogger(const std::string& name, LogLevel min_level)
    : sink_(std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>())) {
    set_level(min_level);
}

SpdLogger::SpdLogger(std::shared_ptr<spdlog::logger> sink) : sink_(std::move(sink)) {}

std::shared_ptr<SpdLogger> SpdLogger::to_file(const std::string& name, const std::string& path, LogLevel min_level) {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    auto logger = std::shared_ptr<SpdLogger>(new SpdLogger(std::make_shared<spdlog::logger>(name, std::move(file))));
    logger->set_level(min_level);
    return logger;
}

void SpdLogger::set_level(LogLevel min_level) {
    Logger::set_level(min_level);
    sink_->set_level(to_spd(min_level));
}

void SpdLogger::write(LogLevel level, std::string_view text, std::string_view trace) {
    // Log lines reach a terminal too: what they quote (a name, a key) has its control
    // characters made visible. A stack trace is for whoever debugs: it is shown only when debug
    // lines are.
    const std::string line = visible_text(text);
    if (trace.empty() || !sink_->should_log(spdlog::level::debug)) {
        sink_->log(to_spd(level), "{}", line);
    } else {
        sink_->log(to_spd(level), "{}\n{}", line, trace);
    }
}

}  // namespace core
