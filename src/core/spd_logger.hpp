#pragma once
// The production logger: lines go to an spdlog logger (standard error by default).

#include <memory>
#include <string>

#include "core/logger.hpp"

namespace spdlog {
class logger;
}

namespace core {

class SpdLogger : public Logger {
  public:
    // A logger named `name` writing to standard error, showing lines at `min_level` and above.
    explicit SpdLogger(const std::string& name, LogLevel min_level = LogLevel::Info);
    // A logger writing to the file at `path` (appending).
    static std::shared_ptr<SpdLogger> to_file(const std::string& name, const std::string& path,
                                              LogLevel min_level = LogLevel::Info);
    // The stack trace of a line is written only while the logger shows debug lines.
    void write(LogLevel level, std::string_view text, std::string_view trace) override;
    // Sets the level of this logger and of its spdlog sink.
    void set_level(LogLevel min_level) override;

  private:
    explicit SpdLogger(std::shared_ptr<spdlog::logger> sink);
    std::shared_ptr<spdlog::logger> sink_;
};

}  // namespace core
