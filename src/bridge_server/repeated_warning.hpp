#pragma once
// RepeatedWarning: keeps a warning that a flood can repeat (a refused connection, a refused
// message) from writing a log line per occurrence. The first occurrence is logged; later ones
// within `interval` of the last logged line are only counted, and the next occurrence after the
// interval is logged again together with the count of those left out since. So a flood writes at
// most two lines per interval, and none of it goes unmentioned once the next line comes. The
// metrics count every occurrence. Safe from several threads.
//
//   refusals.warn(logger, prefix, "%s [WARN] %s more connections refused since the last report",
//                 "%s [WARN] Connection from %s refused", address);

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/logger.hpp"

namespace palvar::host {

class RepeatedWarning {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedWarning(
        Clock::duration interval, std::function<Clock::time_point()> now = [] { return Clock::now(); });

    // True when this occurrence is to be logged; `left_out` is then the number of occurrences not
    // logged since the last logged one.
    bool admit(std::size_t& left_out);

    // Logs the warning `line` ("%s" form: `prefix`, then `args`) when this occurrence is to be
    // logged, after `left_out_line` ("%s" form: `prefix`, then the count) when occurrences were
    // left out since the last one.
    template <typename... Args>
    void warn(core::Logger& logger, std::string_view prefix, std::string_view left_out_line, std::string_view line,
              Args&&... args) {
        std::size_t left_out = 0;
        if (!admit(left_out)) return;
        if (left_out > 0) logger.warning(left_out_line, prefix, left_out);
        logger.warning(line, prefix, std::forward<Args>(args)...);
    }

  private:
    const Clock::duration interval_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_logged_;
    std::size_t left_out_ = 0;
};

}  // namespace palvar::host
