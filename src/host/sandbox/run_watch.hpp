#pragma once
// RunWatch: the stop conditions of one terminal run, looked at every 100 ms by a timer on the
// run's event loop: the time limit, and whether the run is still wanted (the connection is still
// open). When either fails, the run is stopped once, through the `on_stop` the run gives (kill its
// processes, set its instance's shutdown flag, wake an input wait), and the reason is kept.
//
// Everything of a watch happens on its loop: start, check, stop and finish are called there.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/sandbox/terminal_runs.hpp"

namespace palvar::sandbox {

class RunWatch : public std::enable_shared_from_this<RunWatch> {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds INTERVAL{100};

    RunWatch(boost::asio::any_io_executor executor, Clock::time_point deadline, std::function<bool()> still_wanted,
             std::function<void(RunOutcome why)> on_stop);

    // Starts the timer (the first look comes one interval from now).
    void start();
    // Looks at both conditions now, and stops the run when one fails.
    void check();
    // Stops the run for `why` (the first reason counts; later calls do nothing).
    void stop(RunOutcome why);
    // The run is over: nothing more is watched or stopped.
    void finish();

    std::optional<RunOutcome> stopped() const { return stopped_; }
    Clock::time_point deadline() const { return deadline_; }

  private:
    Clock::time_point deadline_;
    std::function<bool()> still_wanted_;
    std::function<void(RunOutcome)> on_stop_;
    boost::asio::steady_timer timer_;
    std::optional<RunOutcome> stopped_;
    bool finished_ = false;
};

// A started watch that is finished when this goes, however the run's frame ends.
class WatchedRun {
  public:
    WatchedRun(boost::asio::any_io_executor executor, RunWatch::Clock::time_point deadline,
               std::function<bool()> still_wanted, std::function<void(RunOutcome why)> on_stop);
    ~WatchedRun();
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

    RunWatch& operator*() const { return *watch_; }
    RunWatch* operator->() const { return watch_.get(); }

  private:
    std::shared_ptr<RunWatch> watch_;
};

}  // namespace palvar::sandbox
