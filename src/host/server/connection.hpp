#pragma once
// One browser WebSocket connection as the bridge's handlers see it, and the coroutine type of
// the bridge's asynchronous handlers.
//
// Every operation but send_from_worker() runs on the server's event loop. Sends are queued: a
// connection has one write queue drained by one writer, so any number of handlers may send
// while a frame is being written. A peer that stops reading is disconnected once its queue
// stays past the server's bound without draining (or passes a ceiling above it), instead of the
// queue growing without end. A message larger than the bound itself is never queued: an error
// event carrying its request ids ("The reply is too large to send (...)") goes in its place, and
// the connection goes on. What waits on all of one user's connections together (or one guest
// address's) has a bound too: past it those of them that do not read are disconnected, the one
// holding the most first, and a message that still finds no room is answered the same way ("The
// reply was not sent: ..."); a copy of a message sent to others as well is dropped instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/errors.hpp"

namespace palvar::host {

// The result of an asynchronous bridge handler, awaited with co_await on the event loop.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The connection has ended (dropped, closed, or disconnected for not reading).
class ConnectionClosed : public core::RuntimeError {
  public:
    using core::RuntimeError::RuntimeError;
    std::string_view kind() const override { return "ConnectionClosed"; }
};

// What the worker pool and the event loops know of one connection's work (worker.hpp): whose it
// is, and whether the connection has closed, after which its work still waiting is dropped.
struct ConnectionWork {
    // Set once, when the connection closes (from its loop); read anywhere.
    std::atomic<bool> closed{false};
    // Whose work the connection's work is now ("user ada", "guest 127.0.0.1"), as work_owner_of
    // last found it (event_handler_base.hpp): the key of its user's turns on its loop. Read and
    // written on the connection's loop only.
    std::string owner;
};

// Whose work a piece of work is (an owner's name: the worker pool keeps one owner's works within
// its share; empty: nobody in particular), and the connection it is done for (null: none), whose
// close drops it while it still waits.
struct WorkFor {
    WorkFor() = default;
    WorkFor(std::string name) : owner(std::move(name)) {}  // NOLINT: a bare name is work of no connection
    WorkFor(const char* name) : owner(name) {}             // NOLINT
    WorkFor(std::string name, std::shared_ptr<ConnectionWork> of) : owner(std::move(name)), connection(std::move(of)) {}
    std::string owner;
    std::shared_ptr<ConnectionWork> connection;
};

class Connection {
  public:
    virtual ~Connection() = default;

    // Queues one text frame and returns; throws ConnectionClosed when the connection has ended
    // or its write queue has just passed its ceiling (which disconnects it). A text too large for
    // the queue, or for the room its user's connections have left, returns normally with the error
    // event queued in its place.
    virtual Task<void> send(std::string text) = 0;
    // The closing handshake with `code` and `reason`, after the frames already queued; returns
    // when it is done. Closing an ended connection does nothing.
    virtual Task<void> close(std::uint16_t code, std::string reason) = 0;
    // The next received text message; nullopt once the peer has closed cleanly. A dropped
    // connection throws ConnectionClosed.
    virtual Task<std::optional<std::string>> receive() = 0;
    // For code off the event loop (a worker thread, a fiber), which never touches the socket:
    // hands `text` to the event loop (run_on_loop, worker.hpp) and waits at most `limit` for it to
    // be queued. False when it was not; it is then never sent late.
    virtual bool send_from_worker(std::string text, std::chrono::milliseconds limit) = 0;

    // The request target of the opening request ("" when unknown).
    virtual std::string path() const = 0;
    // "address:port" of the peer ("" when unknown).
    virtual std::string remote_address() const = 0;
    // A header of the opening request ("" when absent).
    virtual std::string request_header(std::string_view name) const = 0;
    // False once the connection has ended or started closing.
    virtual bool is_open() const = 0;

    // Set by the connection lifecycle once the connection is authenticated.
    std::string session_id;       // bridge session id: "vB_" and 8 hex digits
    std::string vspark_id;        // framework session id ("vS_...")
    std::string full_session_id;  // vspark_id ":" session_id
    // Its work as the worker pool and its loop's turns see it.
    std::shared_ptr<ConnectionWork> work = std::make_shared<ConnectionWork>();
};

// The identity of a connection object: the key of its per-connection state (its address).
using ConnectionId = std::uintptr_t;
inline ConnectionId connection_identity(const Connection& ws) noexcept { return reinterpret_cast<ConnectionId>(&ws); }

}  // namespace palvar::host
