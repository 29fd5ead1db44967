// ConnectionTurn: a connection's page loads and resumes run one at a time, in arrival order.
#include "bridge/messages/connection_turn.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using palvar::page_stream::ConnectionTurn;

// A handler that takes the turn, notes when it holds it (its id) and when it gives it back (minus
// its id), and lets the loop run the others in between, as a page load that waits does.
palvar::host::Task<void> hold_turn(ConnectionTurn& turn, std::vector<int>& order, int id, int pauses) {
    co_await turn.take();
    ConnectionTurn::Held held(turn);
    order.push_back(id);
    for (int i = 0; i < pauses; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    order.push_back(-id);
}

TEST(ConnectionTurn, HandlersHoldTheTurnOneAtATimeInArrivalOrder) {
    struct Case {
        int handlers;
        int pauses;
    };
    for (const Case c : {Case{1, 0}, Case{3, 1}, Case{5, 3}}) {
        asio::io_context io;
        ConnectionTurn turn;
        std::vector<int> order;
        for (int id = 1; id <= c.handlers; ++id)
            asio::co_spawn(io, hold_turn(turn, order, id, c.pauses), asio::detached);
        io.run();
        std::vector<int> expected;
        for (int id = 1; id <= c.handlers; ++id) {
            expected.push_back(id);
            expected.push_back(-id);
        }
        EXPECT_EQ(order, expected) << c.handlers << " handlers";
        EXPECT_FALSE(turn.busy());
    }
}

TEST(ConnectionTurn, TheTurnIsFreeAgainAfterEveryHolderAndCanBeTakenAgain) {
    asio::io_context io;
    ConnectionTurn turn;
    std::vector<int> order;
    asio::co_spawn(io, hold_turn(turn, order, 1, 2), asio::detached);
    asio::co_spawn(io, hold_turn(turn, order, 2, 0), asio::detached);
    io.run();
    EXPECT_FALSE(turn.busy());
    io.restart();
    asio::co_spawn(io, hold_turn(turn, order, 3, 1), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3}));
    EXPECT_FALSE(turn.busy());
}

}  // namespace
