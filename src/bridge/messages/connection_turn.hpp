#pragma once
// ConnectionTurn: the page loads and resumes of one connection run one at a time, in arrival
// order. A handler takes the turn (waiting on the connection's event loop while another holds
// it, without holding a thread) and gives it back when it ends; the next waiter in line gets it.
//
//   co_await turn.take();
//   ConnectionTurn::Held held(turn);   // gives the turn back on every way out
//
// try_take() takes a free turn without starting a coroutine (the usual case: nobody holds it):
//
//   if (!turn.try_take()) co_await turn.take();
//
// Everything here runs on the connection's event loop; nothing is shared with other loops.

#include <functional>
#include <list>

#include "host/server/connection.hpp"

namespace palvar::page_stream {

class ConnectionTurn {
  public:
    // True while a handler holds the turn.
    bool busy() const { return busy_; }
    // Waits until the turn is the caller's.
    host::Task<void> take();
    // Takes the turn when it is free and answers true; answers false (nothing taken) while another
    // handler holds it.
    bool try_take() {
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    // Hands the turn to the next waiter still waiting, or frees it. Never throws: it runs in
    // destructors.
    void give() noexcept;

    // Holds the turn taken before it was made, and gives it back when it goes.
    class Held {
      public:
        explicit Held(ConnectionTurn& turn) : turn_(turn) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { turn_.give(); }

      private:
        ConnectionTurn& turn_;
    };

  private:
    bool busy_ = false;
    // One wake per waiter, in arrival order; a wake answers false when its waiter has gone. A list:
    // an empty one holds no memory (a deque keeps a block of its own even when empty), and most
    // connections never wait for their turn.
    std::list<std::function<bool()>> waiting_;
};

}  // namespace palvar::page_stream
