#pragma once
// Runs a test's coroutine on a fresh event loop until the loop has no more work; rethrows what
// the coroutine threw.

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace palvar::testing {

template <typename Body>
void run_loop(Body body) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, body(io), [&](std::exception_ptr error) { failure = error; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace palvar::testing
