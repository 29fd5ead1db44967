/*
 * Polls one run's stop conditions on its event loop. start() arms a timer every INTERVAL; each
 * firing calls check() and re-arms until a stop or finish. stop() keeps the first reason and calls
 * on_stop_ once. WatchedRun starts the watch when built and finishes it when destroyed.
 */
#include "host/sandbox/run_watch.hpp"

namespace palvar::sandbox {

RunWatch::RunWatch(boost::asio::any_io_executor executor, Clock::time_point deadline,
                   std::function<bool()> still_wanted, std::function<void(RunOutcome)> on_stop)
    : deadline_(deadline), still_wanted_(std::move(still_wanted)), on_stop_(std::move(on_stop)), timer_(executor) {}

void RunWatch::start() {
    timer_.expires_after(INTERVAL);
    // The timer's handler holds the watch, so that it outlives a frame that ended meanwhile.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        // The error is the cancel from finish(); either way the chain of waits ends here.
        if (error || self->finished_) return;
        self->check();
        // Once stopped, the timer is not re-armed, so nothing more is looked at.
        if (!self->stopped_) self->start();
    });
}

void RunWatch::check() {
    if (stopped_ || finished_) return;
    if (still_wanted_ && !still_wanted_())
        stop(RunOutcome::Cancelled);
    else if (Clock::now() >= deadline_)
        stop(RunOutcome::Timeout);
}

void RunWatch::stop(RunOutcome why) {
    if (stopped_ || finished_) return;
    // Set before on_stop_ runs, so a stop or check called from within on_stop_ returns at once.
    stopped_ = why;
    if (on_stop_) on_stop_(why);
}

void RunWatch::finish() {
    finished_ = true;
    on_stop_ = nullptr;
    // A pending wait then completes with an error and returns at the handler's first test.
    timer_.cancel();
}

WatchedRun::WatchedRun(boost::asio::any_io_executor executor, RunWatch::Clock::time_point deadline,
                       std::function<bool()> still_wanted, std::function<void(RunOutcome)> on_stop)
    : watch_(std::make_shared<RunWatch>(std::move(executor), deadline, std::move(still_wanted), std::move(on_stop))) {
    watch_->start();
}

WatchedRun::~WatchedRun() { watch_->finish(); }

}  // namespace palvar::sandbox
