#pragma once
// Internal to the bridge server's own sources (bridge_server.cpp, ws_connection.cpp,
// http_routes.cpp): the Beast and Asio types. Nothing else includes this header.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "bridge_server/repeated_warning.hpp"
#include "core/logger.hpp"
#include "host/server/connection.hpp"

namespace halcor {
class Halcor;
}

namespace palvar::monitoring {
class PalvarMetrics;
}

namespace palvar::host {

class AppNavbar;
class AuthManager;
class OriginChecker;

namespace server_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a queued message costs beyond its bytes (its place in the queue, its allocation, its
// frame's header): a burst of many small messages counts for what it holds.
inline constexpr std::size_t WRITE_QUEUE_MESSAGE_COST = 64;

// The limits of one WebSocket connection.
struct ConnectionLimits {
    std::size_t max_message_bytes = 1024 * 1024;
    // The write queue's limit: the bytes of the messages waiting (queued, or framed and not yet
    // taken by the socket), each message counted with WRITE_QUEUE_MESSAGE_COST more. A burst may
    // pass it while the reader takes it; a reader that lets the queue stay over it for
    // `write_stall_limit` without the socket taking a byte is cut, and so is one whose queue
    // passes `write_queue_ceiling` times the limit at all. A message larger than the limit could
    // never be queued: an error event answers in its place, and the connection goes on.
    std::size_t max_write_queue_bytes = 4 * 1024 * 1024;
    std::size_t write_queue_ceiling = 4;
    std::chrono::milliseconds write_stall_limit{5'000};
    // The bytes waiting to leave on all of one owner's connections together (OwnerWrites), each
    // counted as the write queue's limit counts them: however many sockets one user (or one
    // guest address) opens, they never hold more than this of the server's memory.
    std::size_t max_owner_write_bytes = 16 * 1024 * 1024;
    // A message above this closes the connection (1009) instead of being skipped.
    std::size_t hard_message_bytes = 64 * 1024 * 1024;
    // A connection from which nothing has arrived for half of this is pinged; one from which
    // nothing has arrived for all of it is dropped.
    std::chrono::milliseconds idle_timeout{300'000};
};

// The socket under a connection's WebSocket. While its writer holds it corked, what the
// WebSocket writes (the frames of several queued messages, and any ping or pong of its own) is
// gathered in memory; flush() then sends all of it in one write, and what the WebSocket writes
// during that write joins it. Otherwise writes go straight to the socket. The writer frames its
// messages with the WebSocket's synchronous write, which lands in the gathered bytes at once
// (write_some), so a message costs no asynchronous step until the flush. Usually the socket
// takes the whole batch at once: send_now() sends it without any asynchronous step at all, and
// flush() is needed only for what it leaves behind. Writes of the WebSocket's own go straight to
// the socket only while nothing is gathered, so that they never overtake gathered frames.
// Everything of it runs on the connection's loop.
class GatheringSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit GatheringSocket(tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        ++reads_started_;
        socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBuffers, class WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        if (!corked_ && !flushing_ && gathered_.empty()) {
            // Counted while under way: a frame may be half on the wire meanwhile.
            // The handler is moved from (async_compose takes its token by reference).
            asio::async_compose<std::decay_t<WriteHandler>, void(beast::error_code, std::size_t)>(
                DirectWrite<ConstBuffers>{this, buffers}, handler, socket_);
            return;
        }
        const std::size_t size = gather(buffers);
        asio::post(socket_.get_executor(),
                   beast::bind_front_handler(std::forward<WriteHandler>(handler), beast::error_code(), size));
    }

    // The synchronous stream the WebSocket's own write() needs: only the writer uses it, while
    // the socket is corked, and what it writes is gathered.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
        ec = {};
        return gather(buffers);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return gather(buffers);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return socket_.read_some(buffers);
    }

    void cork() noexcept { corked_ = true; }
    // Makes room for `bytes` more gathered bytes at once, so that a batch of frames is gathered
    // in one allocation rather than one (and a copy of what came before) per frame.
    void reserve_more(std::size_t bytes) { gathered_.reserve(gathered_.size() + bytes); }
    // Corked, and no write of the WebSocket's own (a pong, a close) is on its way to the socket:
    // a frame written now cannot land in the middle of another one.
    bool can_gather_now() const noexcept { return corked_ && !flushing_ && direct_writes_ == 0; }
    // How many reads have been started: it moves whenever something has arrived.
    std::size_t reads_started() const noexcept { return reads_started_; }
    // How many bytes the socket has taken so far: it moves whenever the reader drains.
    std::size_t bytes_sent() const noexcept { return bytes_sent_; }
    // When the socket last took bytes, or bytes began to wait for it (note_progress): the time a
    // reader has kept what waits for it. Read from any thread.
    std::chrono::steady_clock::time_point last_progress() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(progress_.load(std::memory_order_relaxed)));
    }
    void note_progress() noexcept {
        progress_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // The bytes gathered or being sent that the socket has not taken yet.
    std::size_t pending_bytes() const noexcept { return gathered_.size() + (sending_.size() - sending_done_); }
    // Uncorks and sends what was gathered (and what joins it meanwhile) in as few writes as the
    // socket takes.
    Task<beast::error_code> flush();
    // True when nothing is gathered or being sent.
    bool idle() const noexcept { return !corked_ && !flushing_ && gathered_.empty(); }
    // Idle, and no write of the WebSocket's own is under way: frames gathered now may be sent at
    // once with send_now().
    bool can_send_now() const noexcept { return idle() && direct_writes_ == 0; }
    // Uncorks and sends what was gathered at once, as far as the socket takes it without waiting
    // (one send, no asynchronous step). True when all of it went; what did not stays gathered for
    // flush(), which the caller must start. A failed send sets `ec`.
    bool send_now(beast::error_code& ec);
    // Gives back the memory of the gathered and sent bytes while nothing is gathered or being
    // sent: a connection that has gone quiet (a page waiting for its user) keeps no write buffer.
    // The writer calls it when its queue has run dry, so a batch still reuses the buffer for all
    // of its frames.
    void release_buffers() noexcept {
        if (!idle()) return;
        std::string().swap(gathered_);
        std::string().swap(sending_);
    }
    // The heap bytes held for gathering and sending, used or not.
    std::size_t buffer_capacity() const noexcept { return heap_bytes(gathered_) + heap_bytes(sending_); }
    // Bytes that send_now() left behind (or a frame of the WebSocket's own gathered behind them),
    // waiting for flush().
    bool has_leftover() const noexcept { return !corked_ && !flushing_ && !gathered_.empty(); }
    // The closing handshake's teardown of the socket, held until what was gathered has gone.
    struct PendingTeardown {
        virtual ~PendingTeardown() = default;
        virtual void start(tcp::socket& socket) = 0;
    };
    template <class Handler>
    void teardown_after_flush(beast::role_type role, Handler&& handler) {
        struct Held final : PendingTeardown {
            Held(beast::role_type r, Handler&& h) : role(r), handler(std::move(h)) {}
            void start(tcp::socket& socket) override {
                beast::websocket::async_teardown(role, socket, std::move(handler));
            }
            beast::role_type role;
            std::decay_t<Handler> handler;
        };
        teardown_ = std::make_unique<Held>(role, std::forward<Handler>(handler));
        // A flush under way starts the teardown when it ends. A writer between its frames may be
        // waiting for the WebSocket, which the closing handshake holds: what it gathered goes now.
        if (!flushing_) send_gathered_then_teardown();
    }

  private:
    void send_gathered_then_teardown();
    void took(std::size_t written) noexcept {
        if (written == 0) return;
        bytes_sent_ += written;
        note_progress();
    }
    static std::size_t heap_bytes(const std::string& bytes) noexcept {
        return bytes.capacity() > std::string().capacity() ? bytes.capacity() : 0;
    }

    template <class ConstBuffers>
    std::size_t gather(const ConstBuffers& buffers) {
        const std::size_t size = asio::buffer_size(buffers);
        // Appended piece by piece: growing the text first would fill it with zeros to overwrite.
        gathered_.reserve(gathered_.size() + size);
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            gathered_.append(static_cast<const char*>(piece.data()), piece.size());
        }
        return size;
    }

    // One write straight to the socket, counted in direct_writes_ while it is under way.
    template <class ConstBuffers>
    struct DirectWrite {
        GatheringSocket* owner;
        ConstBuffers buffers;
        bool started = false;
        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
            if (!started) {
                started = true;
                ++owner->direct_writes_;
                owner->socket_.async_write_some(buffers, std::move(self));
                return;
            }
            --owner->direct_writes_;
            owner->took(written);
            self.complete(ec, written);
        }
    };

    tcp::socket socket_;
    std::string gathered_;
    std::string sending_;
    bool corked_ = false;
    bool flushing_ = false;
    std::size_t direct_writes_ = 0;
    std::size_t reads_started_ = 0;
    std::size_t bytes_sent_ = 0;
    std::size_t sending_done_ = 0;  // of sending_, the bytes the socket has taken
    std::atomic<std::chrono::steady_clock::rep> progress_{0};
    std::unique_ptr<PendingTeardown> teardown_;
};

// The WebSocket's closing handshake tears the socket down after what was gathered has gone.
void teardown(beast::role_type role, GatheringSocket& socket, beast::error_code& ec);
template <class TeardownHandler>
void async_teardown(beast::role_type role, GatheringSocket& socket, TeardownHandler&& handler) {
    if (socket.idle()) {
        beast::websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
        return;
    }
    socket.teardown_after_flush(role, std::forward<TeardownHandler>(handler));
}

// A message queued for sending: one text, shared by every connection it goes to.
using Payload = std::shared_ptr<const std::string>;

class WsConnection;

// What waits to be written on all of one owner's connections together (the owner as
// work_owner_of names it: "user ada", or "guest 10.0.0.7" for the guests of one address), each
// connection's share counted as its write queue counts it: replies, events, page chunks, copies of
// results and broadcasts alike. One bound (ConnectionLimits::max_owner_write_bytes) holds for all
// of them, checked as each message is queued:
//   - A message of the connection's own (a reply, an event, a chunk) that does not fit cuts the
//     owner's connections that are not reading (bytes waiting, and none taken for
//     `write_stall_limit`), the one holding the most first, as slow readers are cut. When it still
//     does not fit (the owner's other bytes are being read), an error event carrying its request
//     ids goes in its place; the top OWNER_REFUSAL_ROOM bytes of the bound are kept for those.
//     A message never waits for room: its bytes exist already, and waiting would hold them, and
//     its handler, for as long as a reader that never reads keeps the room.
//   - A copy (a result for the user's other connections, a broadcast) goes only while its
//     owner's connections hold no more than half the bound, so that copies never crowd out the
//     owner's own replies; past that it is dropped.
// So one owner's sockets, however many and whatever they ask, never hold more than the bound.
// Shared by every loop: each account guards itself. A connection's share changes on its own loop
// (queueing, writing) or, when it is cut to make room, on the loop that needed the room.
class OwnerWrites {
  public:
    // The top of the bound kept for the error events that go in place of refused messages.
    static constexpr std::size_t OWNER_REFUSAL_ROOM = 64 * 1024;

    explicit OwnerWrites(std::chrono::milliseconds log_interval);

    // One owner's connections and the bytes they hold, counted together.
    struct Account {
        Account(OwnerWrites& writes, std::string name) : writes(writes), owner(std::move(name)) {}
        ~Account();
        OwnerWrites& writes;
        const std::string owner;
        std::mutex mutex;
        // Guarded by `mutex`, as are the members' shares: held is the sum of the members' shares.
        std::size_t held = 0;
        std::vector<WsConnection*> members;
    };
    // The account of `owner`, made on first use and kept while a connection holds it.
    std::shared_ptr<Account> account_of(const std::string& owner);

    // The most one owner's connections have held waiting at once since the server started.
    std::size_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }
    void note_held(std::size_t held) noexcept;

    // The warnings a hostile owner repeats, each logged once per interval at most.
    RepeatedWarning cuts;
    RepeatedWarning refusals;
    RepeatedWarning dropped_copies;

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Account>> accounts_;
    std::atomic<std::size_t> peak_{0};
};

// A Beast WebSocket as a bridge Connection (see connection.hpp).
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
  public:
    WsConnection(tcp::socket socket, const Request& request, std::string remote, const ConnectionLimits& limits,
                 OwnerWrites& owner_writes, core::Logger& logger, monitoring::PalvarMetrics& metrics);
    ~WsConnection() override;

    // The WebSocket handshake; false when it failed (the connection has then ended).
    Task<bool> accept(Request request);

    Task<void> send(std::string text) override;
    Task<void> close(std::uint16_t code, std::string reason) override;
    Task<std::optional<std::string>> receive() override;
    bool send_from_worker(std::string text, std::chrono::milliseconds limit) override;
    std::string path() const override { return target_; }
    std::string remote_address() const override { return remote_; }
    std::string request_header(std::string_view name) const override;
    bool is_open() const override { return !ended_ && !closing_; }

    // Drops the TCP connection at once (pending operations end with an error).
    void abort();

    // The connection's own event loop, where everything of it runs.
    asio::any_io_executor executor() { return ws_.get_executor(); }
    bool running_on_own_loop() {
        const asio::any_io_executor own = ws_.get_executor();
        const auto* loop = own.target<asio::io_context::executor_type>();
        return loop != nullptr && loop->running_in_this_thread();
    }
    // On the connection's loop: queues a copy of a text sent to others as well (a result for its
    // user's other connections, a broadcast), which may be shared with their queues, within the
    // room OwnerWrites leaves copies; false when it was not (ended, overflow, too large, no room).
    bool queue_copy(Payload text) { return enqueue(std::move(text), Sending::Copy) == Queued::Yes; }
    // On the connection's loop: the memory its outgoing messages hold (the queue and the gathered
    // and sent bytes), used or not. Nothing once the writer has sent everything.
    std::size_t write_buffer_bytes() const noexcept {
        return queue_.capacity() * sizeof(Payload) + ws_.next_layer().buffer_capacity();
    }
    // True while a writer is posted or runs.
    bool writing() const noexcept { return writing_; }

  private:
    // What a queued message is to its connection: its own (a reply, an event, a chunk), a copy of
    // one sent to others as well, or an error event in place of a message that was not queued.
    enum class Sending { Own, Copy, Refusal };
    // Yes: queued. Closed: the connection has ended or is closing. Overflow: the queue passed its
    // ceiling, or its owner's bound cut it: the connection is cut. TooLarge: larger than the
    // queue's limit, never queued; an error event carrying its request ids was queued in its
    // place, and the connection goes on. NoRoom: its owner's connections hold too much to take it
    // (OwnerWrites): a copy is dropped, and an error event goes in place of anything else.
    enum class Queued { Yes, Closed, Overflow, TooLarge, NoRoom };
    Queued enqueue(Payload text, Sending sending = Sending::Own);
    // Queues, in place of `text`, an error event saying `reason` and carrying the request ids of
    // `text`; answers `outcome`, or Closed when the connection has ended meanwhile.
    Queued refuse(const std::string& text, const std::string& reason, Queued outcome);
    // A message its owner's connections had no room for: a copy is dropped, an error event goes in
    // place of anything else. Logged once per interval.
    Queued no_room(const std::string& text, Sending sending, std::size_t owner_held);
    // The account of the connection's owner now (null before it has one): joined at first use,
    // left for another when the owner changes.
    OwnerWrites::Account* owner_account();
    void leave_owner_account() noexcept;
    // How much of its owner's bound a message of the kind may find taken when it is queued.
    std::size_t owner_room(Sending sending) const noexcept;
    // Charges `bytes` more to the owner's account when they fit the room `sending` may use, after
    // cutting the owner's connections that are not reading when a message of its own needs the
    // room. Answers Yes, NoRoom, or Overflow when this connection itself was cut for the room;
    // `owner_held` is then what the owner's connections hold.
    Queued take_owner_room(std::size_t bytes, Sending sending, std::size_t& owner_held);
    // The owner's connections whose shares were taken back to make room, to be cut on their loops
    // (with what each held), and this connection's own share when it was one of them.
    struct OwnerCuts {
        std::vector<std::pair<std::shared_ptr<WsConnection>, std::size_t>> others;
        std::optional<std::size_t> itself;
    };
    // Under the account's lock: takes back the shares of the owner's connections that are not
    // reading, the one holding the most first, until `bytes` more fit within `room` (or none is
    // left, or this connection itself was one of them).
    void take_back_shares(OwnerWrites::Account& account, std::size_t bytes, std::size_t room, OwnerCuts& cuts);
    // Under the account's lock: the owner's connections that are not reading and hold bytes, the
    // one holding the most first.
    std::vector<WsConnection*> not_reading(const OwnerWrites::Account& account) const;
    // Cut on its own loop to make room for its owner's other messages.
    void cut_for_owner(std::size_t waiting);
    // The queue's bytes now, for its owner's account (nothing once it has ended).
    void publish_waiting() noexcept;
    // The bytes waiting to leave, as the queue's limit counts them.
    std::size_t waiting_bytes() const noexcept;
    // The reader is cut for not reading: logged, counted, the connection dropped.
    void cut_slow_reader(std::size_t waiting);
    // While the queue is over its limit: a check after `write_stall_limit` that the socket has
    // taken something meanwhile.
    void watch_drain();
    void drain_check();
    void start_writer();
    // The posted start of the writer: what can go at once goes without a coroutine.
    void run_writer();
    // Frames every queued message and sends them at once when nothing else is being written;
    // true when nothing is left for the writer coroutine (or the connection has ended).
    bool write_now();
    void writer_ends();
    Task<void> write_loop();
    // Frames one message through the WebSocket's asynchronous write, which orders it after a
    // frame of the WebSocket's own under way or a closing handshake begun; false when it failed.
    Task<bool> write_frame_after_others(Payload text);
    // The idle watch: one timer tick per half idle limit, whatever the traffic.
    void watch_idle();
    void idle_tick();

    // The members a message touches (read, queued, written) come first, together, so that
    // a message of one of many connections brings few cache lines of its connection back in;
    // the request's texts and the timers, read rarely, come after them.
    // On the plain socket (through the gathering layer): the WebSocket keeps its own handshake
    // and idle timers.
    websocket::stream<GatheringSocket, false> ws_;
    const ConnectionLimits& limits_;
    monitoring::PalvarMetrics& metrics_;
    std::vector<Payload> queue_;
    std::size_t queue_head_ = 0;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;  // a writer is posted or runs, until writer_ends()
    bool closing_ = false;
    bool ended_ = false;
    bool pinged_ = false;        // pinged at the last tick, and nothing has arrived since
    bool ping_pending_ = false;  // a ping is on its way
    bool timed_out_ = false;
    beast::flat_buffer read_buffer_;
    std::optional<websocket::close_reason> close_reason_;
    core::Logger& logger_;
    std::string target_;
    std::string origin_;
    std::string host_;
    std::string cookie_;
    std::string remote_;
    asio::steady_timer writer_done_;
    asio::steady_timer idle_timer_;
    asio::steady_timer drain_timer_;
    std::size_t reads_at_last_tick_ = 0;
    bool drain_watched_ = false;  // a drain check is due
    std::size_t sent_at_drain_watch_ = 0;
    OwnerWrites& owner_writes_;
    // The account of the connection's owner, and its share there (guarded by the account's
    // mutex: another loop may take it when it cuts this connection to make room).
    std::shared_ptr<OwnerWrites::Account> account_;
    std::size_t owner_share_ = 0;
    bool cut_for_room_ = false;  // its share was taken back: it is being cut
};

// What the HTTP routes use of the server.
struct RouteContext {
    core::Logger* logger = nullptr;
    AuthManager* auth = nullptr;
    monitoring::PalvarMetrics* metrics = nullptr;
    OriginChecker* origins = nullptr;
    std::filesystem::path web_dir;  // canonical; empty: no static files
    const AppNavbar* navbar = nullptr;
    // A framework instance of the app (the navbar's access checks run on one).
    std::function<std::unique_ptr<halcor::Halcor>()> make_instance;
    // Closes the connections of a session that logged out.
    std::function<void(const std::vector<Connection*>&)> close_connections;
    // What waits to leave on each owner's connections (for its peak in the metrics).
    const OwnerWrites* owner_writes = nullptr;
};

// Answers one HTTP request that is not a WebSocket upgrade.
Task<Response> handle_http(RouteContext& context, Request request, std::string remote);

// A small response with the headers every answer carries.
Response make_response(const Request& request, http::status status, std::string_view content_type, std::string body);

}  // namespace server_detail
}  // namespace palvar::host
