#include "bridge/messages/connection_turn.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace palvar::page_stream {

namespace asio = boost::asio;

host::Task<void> ConnectionTurn::take() {
    if (!busy_) {
        busy_ = true;
        co_return;
    }
    // A waiter is a timer that never expires: the holder hands the turn over by cancelling it.
    auto timer =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> waiter = timer;
    waiting_.emplace_back([waiter] {
        auto alive = waiter.lock();
        if (!alive) return false;
        try {
            alive->cancel();
            return true;
        } catch (...) {
            // A timer that cannot be cancelled never wakes its waiter: the turn goes on past it.
            return false;
        }
    });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void ConnectionTurn::give() noexcept {
    while (!waiting_.empty()) {
        auto wake = std::move(waiting_.front());
        waiting_.pop_front();
        if (wake()) return;  // the turn passes on: still busy
    }
    busy_ = false;
}

}  // namespace palvar::page_stream
