/*
 * Decides under a mutex whether a repeated warning is logged, counting the ones skipped within the
 * interval and returning that count with the next logged one.
 */
#include "bridge_server/repeated_warning.hpp"

#include <utility>

namespace palvar::host {

RepeatedWarning::RepeatedWarning(Clock::duration interval, std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

bool RepeatedWarning::admit(std::size_t& left_out) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    // The first occurrence always passes; with a 10 s interval and a log at t=0, t=4 is counted
    // and t=10 logs with left_out 1.
    if (last_logged_ && now - *last_logged_ < interval_) {
        ++left_out_;
        return false;
    }
    last_logged_ = now;
    left_out = std::exchange(left_out_, 0);
    return true;
}

}  // namespace palvar::host
