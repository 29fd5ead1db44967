#include <cmath>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/monitoring.hpp"
#include "bridge_server/server_internal.hpp"
#include "core/json.hpp"
#include "host/server/message_utils.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"

namespace palvar::host::server_detail {

namespace pc = palvar_constants;

Task<beast::error_code> GatheringSocket::flush() {
    corked_ = false;
    // The closing handshake took over what was gathered: the connection is ending.
    if (flushing_) co_return beast::error_code(asio::error::operation_aborted);
    beast::error_code failed;
    while (!gathered_.empty() && !failed) {
        flushing_ = true;
        sending_.swap(gathered_);
        sending_done_ = 0;
        // Piece by piece as the socket takes them, so that a reader who drains slowly is seen to.
        while (sending_done_ < sending_.size()) {
            auto [ec, written] = co_await socket_.async_write_some(
                asio::buffer(sending_.data() + sending_done_, sending_.size() - sending_done_), use_tuple);
            sending_done_ += written;
            bytes_sent_ += written;
            if (ec) {
                failed = ec;
                break;
            }
        }
        sending_.clear();
        sending_done_ = 0;
    }
    flushing_ = false;
    gathered_.clear();
    // A large batch does not keep its memory.
    if (sending_.capacity() > 64 * 1024) std::string().swap(sending_);
    if (gathered_.capacity() > 64 * 1024) std::string().swap(gathered_);
    if (teardown_) {
        auto teardown = std::move(teardown_);
        teardown->start(socket_);
    }
    co_return failed;
}

bool GatheringSocket::send_now(beast::error_code& ec) {
    corked_ = false;
    ec = {};
    if (gathered_.empty()) return true;
    // Only these sends use the socket's own non-blocking mode; its asynchronous operations are
    // unaffected.
    if (!socket_.non_blocking()) {
        socket_.non_blocking(true, ec);
        if (ec) return false;
    }
    std::size_t sent = 0;
    while (sent < gathered_.size()) {
        const std::size_t written =
            socket_.write_some(asio::buffer(gathered_.data() + sent, gathered_.size() - sent), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            break;
        }
        if (ec) return false;
        sent += written;
        bytes_sent_ += written;
    }
    gathered_.erase(0, sent);
    if (!gathered_.empty()) return false;
    // A large batch does not keep its memory.
    if (gathered_.capacity() > 64 * 1024) std::string().swap(gathered_);
    return true;
}

void GatheringSocket::send_gathered_then_teardown() {
    corked_ = false;
    if (gathered_.empty()) {
        if (auto teardown = std::move(teardown_)) teardown->start(socket_);
        return;
    }
    flushing_ = true;
    auto bytes = std::make_shared<std::string>();
    bytes->swap(gathered_);
    // The WebSocket's pending read holds the stream (and so this socket) until its teardown ends.
    asio::async_write(socket_, asio::buffer(*bytes), [this, bytes](beast::error_code, std::size_t) {
        flushing_ = false;
        send_gathered_then_teardown();
    });
}

void teardown(beast::role_type role, GatheringSocket& socket, beast::error_code& ec) {
    beast::websocket::teardown(role, socket.next_layer(), ec);
}

namespace {

// Reads happen in pieces of this size, so an idle connection holds a small read buffer.
constexpr std::size_t READ_PIECE = 4096;
// A read buffer that grew past this for a large message is given back afterwards.
constexpr std::size_t KEPT_READ_CAPACITY = 16 * 1024;
// The most a server frame's header takes (unmasked, 64-bit length).
constexpr std::size_t MAX_FRAME_HEADER = 10;
// A page's messages (a chunk and its "completed", a few events) fit a queue of this many
// without growing it message by message.
constexpr std::size_t FIRST_QUEUE_CAPACITY = 4;

// A size in MiB as a person reads it: "4", "5.2".
std::string mebibytes(std::size_t bytes) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    char text[32];
    std::snprintf(text, sizeof text, mib == std::floor(mib) ? "%.0f" : "%.1f", mib);
    return text;
}

// The error event that goes in place of a message larger than the write queue's limit, with the
// message's own request ids so that its request is answered.
std::string too_large_reply(const std::string& text, std::size_t limit) {
    core::Value ids;
    try {
        ids = core::from_json(text, core::JsonLimits{text.size(), 256});
    } catch (const std::exception&) {
        // Not one of our replies: an error without ids.
    }
    return error_event("The reply is too large to send (" + mebibytes(text.size()) + " MiB; the limit is " +
                           mebibytes(limit) + " MiB)",
                       ids.is_dict() ? ids : core::Value());
}

// The "event" of one of our own outgoing messages, for the sent-messages metric: the texts we
// send start with {"event":"<name>" when they are events; anything else is a reply.
std::string_view message_type(std::string_view text) {
    constexpr std::string_view EVENT_HEAD = "{\"event\":\"";
    if (text.substr(0, EVENT_HEAD.size()) != EVENT_HEAD) return "reply";
    const auto end = text.find('"', EVENT_HEAD.size());
    if (end == std::string_view::npos || end - EVENT_HEAD.size() > 40) return "reply";
    return text.substr(EVENT_HEAD.size(), end - EVENT_HEAD.size());
}

}  // namespace

WsConnection::WsConnection(tcp::socket socket, const Request& request, std::string remote,
                           const ConnectionLimits& limits, core::Logger& logger, monitoring::PalvarMetrics& metrics)
    : ws_(std::move(socket)),
      limits_(limits),
      metrics_(metrics),
      logger_(logger),
      target_(request.target()),
      origin_(request[http::field::origin]),
      host_(request[http::field::host]),
      cookie_(request[http::field::cookie]),
      remote_(std::move(remote)),
      writer_done_(ws_.get_executor()),
      idle_timer_(ws_.get_executor()),
      drain_timer_(ws_.get_executor()) {
    writer_done_.expires_at(asio::steady_timer::time_point::max());
}

WsConnection::~WsConnection() = default;

std::string WsConnection::request_header(std::string_view name) const {
    if (beast::iequals(name, "Origin")) return origin_;
    if (beast::iequals(name, "Host")) return host_;
    if (beast::iequals(name, "Cookie")) return cookie_;
    return {};
}

Task<bool> WsConnection::accept(Request request) {
    // The WebSocket's own idle timer would be set again with every read; the connection keeps a
    // coarser watch of its own instead (watch_idle), and the WebSocket only times its handshakes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "palvar"); }));
    ws_.read_message_max(limits_.hard_message_bytes);
    // Each message leaves as one frame: the writer gathers whole messages anyway, and cutting
    // them into frames of 4 kB cost a loop over the payload per message for nothing.
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request, use_tuple);
    if (ec) {
        ended_ = true;
        logger_.debug("%s [INFO] WebSocket handshake with %s failed: %s", pc::LOG_PREFIX, remote_, ec.message());
        co_return false;
    }
    reads_at_last_tick_ = ws_.next_layer().reads_started();
    watch_idle();
    co_return true;
}

void WsConnection::watch_idle() {
    idle_timer_.expires_after(limits_.idle_timeout / 2);
    idle_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->idle_tick();
    });
}

void WsConnection::idle_tick() {
    if (ended_) return;
    const std::size_t reads = ws_.next_layer().reads_started();
    if (reads != reads_at_last_tick_) {
        // Something arrived (a message, a pong) since the last tick.
        reads_at_last_tick_ = reads;
        pinged_ = false;
    } else if (!pinged_) {
        // Quiet for half the limit: a ping asks the browser for a sign of life.
        pinged_ = true;
        if (!ping_pending_ && ws_.is_open()) {
            ping_pending_ = true;
            ws_.async_ping({}, [weak = weak_from_this()](const beast::error_code&) {
                if (auto self = weak.lock()) self->ping_pending_ = false;
            });
        }
    } else {
        logger_.debug("%s [INFO] %s sent nothing for %s ms: disconnected", pc::LOG_PREFIX, remote_,
                      limits_.idle_timeout.count());
        timed_out_ = true;
        abort();
        return;
    }
    watch_idle();
}

WsConnection::Queued WsConnection::enqueue(Payload payload) {
    if (ended_ || closing_) return Queued::Closed;
    const std::string& text = *payload;
    if (text.size() > limits_.max_write_queue_bytes) {
        // No queue this connection may hold would ever take it: its request hears why instead.
        logger_.warning(
            "%s [WARN] A message of %s bytes to %s is over the write queue's %s bytes: an error went in "
            "its place",
            pc::LOG_PREFIX, text.size(), remote_, limits_.max_write_queue_bytes);
        metrics_.record_error("message_too_large_to_send");
        std::string refusal = too_large_reply(text, limits_.max_write_queue_bytes);
        if (refusal.size() <= limits_.max_write_queue_bytes &&
            enqueue(std::make_shared<const std::string>(std::move(refusal))) != Queued::Yes)
            return Queued::Closed;
        return Queued::TooLarge;
    }
    metrics_.message_sent(message_type(text));
    queued_bytes_ += text.size();
    // The writer gives the queue's memory back when it runs dry: one allocation for the batch.
    if (queue_.capacity() == 0) queue_.reserve(FIRST_QUEUE_CAPACITY);
    queue_.push_back(std::move(payload));
    const std::size_t waiting = waiting_bytes();
    if (waiting > limits_.max_write_queue_bytes * limits_.write_queue_ceiling) {
        cut_slow_reader(waiting);
        return Queued::Overflow;
    }
    // Over the limit, a burst of a prompt reader drains; only one that stays there is cut.
    if (waiting > limits_.max_write_queue_bytes) watch_drain();
    publish_waiting();
    start_writer();
    return Queued::Yes;
}

std::size_t WsConnection::waiting_bytes() const noexcept {
    return queued_bytes_ + (queue_.size() - queue_head_) * WRITE_QUEUE_MESSAGE_COST + ws_.next_layer().pending_bytes();
}

void WsConnection::cut_slow_reader(std::size_t waiting) {
    logger_.warning("%s [DISCONNECT] %s does not read its messages (%s bytes waiting): disconnected", pc::LOG_PREFIX,
                    remote_, waiting);
    metrics_.record_error("write_queue_full");
    abort();
}

void WsConnection::watch_drain() {
    if (drain_watched_) return;
    drain_watched_ = true;
    sent_at_drain_watch_ = ws_.next_layer().bytes_sent();
    drain_timer_.expires_after(limits_.write_stall_limit);
    drain_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->drain_check();
    });
}

void WsConnection::drain_check() {
    drain_watched_ = false;
    if (ended_) return;
    const std::size_t waiting = waiting_bytes();
    if (waiting <= limits_.max_write_queue_bytes) return;
    if (ws_.next_layer().bytes_sent() == sent_at_drain_watch_) {
        cut_slow_reader(waiting);
        return;
    }
    // Draining, but still over the limit: watched on.
    watch_drain();
}

Task<void> WsConnection::send(std::string text) {
    switch (enqueue(std::make_shared<const std::string>(std::move(text)))) {
        case Queued::Yes:
        case Queued::TooLarge:
            co_return;
        case Queued::Closed:
            throw ConnectionClosed("The connection is closed");
        case Queued::Overflow:
            throw ConnectionClosed("The client does not read its messages: disconnected");
    }
}

bool WsConnection::send_from_worker(std::string text, std::chrono::milliseconds limit) {
    bool queued = false;
    // Queued on the loop, or not at all once the limit has passed: never sent late.
    const bool ran = run_on_loop(
        ws_.get_executor(),
        [&queued, self = weak_from_this(), &text] {
            if (auto connection = self.lock())
                queued = connection->enqueue(std::make_shared<const std::string>(std::move(text))) == Queued::Yes;
        },
        limit);
    return ran && queued;
}

void WsConnection::start_writer() {
    if (writing_ || ended_) return;
    writing_ = true;
    // Started after the handler that queued this message has run on to its next wait: what it
    // queues meanwhile (a chunk and its "completed") leaves with it in one gathered write. In
    // its user's turn: one user's many sockets take their turns with everybody else's.
    post_in_turn(ws_.get_executor(), work->owner, [self = shared_from_this()] { self->run_writer(); });
}

void WsConnection::run_writer() {
    if (!close_reason_ && write_now()) {
        writer_ends();
        return;
    }
    asio::co_spawn(
        ws_.get_executor(), [self = shared_from_this()]() -> Task<void> { co_await self->write_loop(); },
        [](std::exception_ptr) {});
}

bool WsConnection::write_now() {
    GatheringSocket& socket = ws_.next_layer();
    if (ended_) return true;
    if (queue_head_ == queue_.size() && socket.idle()) return true;
    if (!socket.can_send_now() || !ws_.is_open()) return false;
    // Framed straight into the gathered bytes, then one send.
    socket.cork();
    socket.reserve_more(queued_bytes_ + (queue_.size() - queue_head_) * MAX_FRAME_HEADER);
    bool failed = false;
    while (queue_head_ < queue_.size() && !failed) {
        const Payload text = std::move(queue_[queue_head_++]);
        queued_bytes_ -= text->size();
        ws_.text(true);
        beast::error_code ec;
        ws_.write(asio::buffer(*text), ec);
        failed = static_cast<bool>(ec);
    }
    queue_.clear();
    queue_head_ = 0;
    beast::error_code ec;
    const bool sent = socket.send_now(ec);
    if (failed || ec) {
        ended_ = true;
        return true;
    }
    publish_waiting();
    return sent;
}

void WsConnection::writer_ends() {
    if (ended_) {
        queue_.clear();
        queue_head_ = 0;
        queued_bytes_ = 0;
    }
    // Nothing is left to send: the connection keeps no buffers while it is quiet (most of the
    // time, for a page that waits for its user). The next batch allocates them afresh.
    if (queue_head_ == queue_.size()) {
        std::vector<Payload>().swap(queue_);
        queue_head_ = 0;
        ws_.next_layer().release_buffers();
    }
    writing_ = false;
    publish_waiting();
    // Only close() waits for the writer, and only once the connection is closing.
    if (closing_) writer_done_.cancel();
}

Task<bool> WsConnection::write_frame_after_others(Payload text) {
    auto [ec, written] = co_await ws_.async_write(asio::buffer(*text), use_tuple);
    (void)written;
    co_return !ec;
}

Task<void> WsConnection::write_loop() {
    while (!ended_) {
        // What a send at once left behind (the socket took part of it) goes first.
        if (queue_head_ < queue_.size() || ws_.next_layer().has_leftover()) {
            // Every message waiting leaves in one gathered write.
            GatheringSocket& socket = ws_.next_layer();
            socket.cork();
            bool failed = false;
            while (queue_head_ < queue_.size() && !failed && !ended_) {
                Payload text = std::move(queue_[queue_head_++]);
                queued_bytes_ -= text->size();
                ws_.text(true);
                if (socket.can_gather_now() && ws_.is_open()) {
                    // Framed straight into the gathered bytes, at once.
                    beast::error_code ec;
                    ws_.write(asio::buffer(*text), ec);
                    failed = static_cast<bool>(ec);
                } else {
                    failed = !co_await write_frame_after_others(std::move(text));
                }
            }
            if (queue_head_ == queue_.size()) {
                queue_.clear();
                queue_head_ = 0;
            }
            const beast::error_code flushed = co_await socket.flush();
            if (failed || flushed) ended_ = true;
            publish_waiting();
            continue;
        }
        if (close_reason_) {
            auto [ec] = co_await ws_.async_close(*close_reason_, use_tuple);
            (void)ec;
            ended_ = true;
        }
        break;
    }
    writer_ends();
}

Task<void> WsConnection::close(std::uint16_t code, std::string reason) {
    if (ended_) co_return;
    if (!closing_) {
        closing_ = true;
        // A close frame's reason holds at most 123 bytes.
        if (reason.size() > 123) reason.resize(123);
        close_reason_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        start_writer();
    }
    while (writing_) co_await writer_done_.async_wait(use_tuple);
}

void WsConnection::abort() {
    if (ended_ && !ws_.next_layer().next_layer().is_open()) return;
    ended_ = true;
    queue_.clear();
    queue_head_ = 0;
    queued_bytes_ = 0;
    publish_waiting();
    idle_timer_.cancel();
    drain_timer_.cancel();
    beast::error_code ec;
    ws_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().next_layer().close(ec);
}

Task<std::optional<std::string>> WsConnection::receive() {
    while (true) {
        bool oversize = false;
        do {
            auto [ec, received] = co_await ws_.async_read_some(read_buffer_, READ_PIECE, use_tuple);
            (void)received;
            // A read that our own closing handshake cut short ends the connection cleanly too.
            if (ec == websocket::error::closed || (closing_ && ec == asio::error::operation_aborted)) {
                ended_ = true;
                co_return std::nullopt;
            }
            if (ec) {
                // The socket goes at once: nothing more can arrive on it, and what its handlers
                // still send has nobody to read it.
                abort();
                if (timed_out_) throw ConnectionClosed("The connection was dropped: it sent nothing for too long");
                throw ConnectionClosed("The connection was dropped: " + ec.message());
            }
            if (read_buffer_.size() > limits_.max_message_bytes) {
                // Read on to the end of the message, keeping nothing of it.
                oversize = true;
                read_buffer_.consume(read_buffer_.size());
            }
        } while (!ws_.is_message_done());

        std::optional<std::string> text;
        std::string refusal;
        if (oversize) {
            refusal = "Message too large: the limit is " + std::to_string(limits_.max_message_bytes) + " bytes";
            logger_.warning("%s [WARN] Message from %s over %s bytes skipped", pc::LOG_PREFIX, remote_,
                            limits_.max_message_bytes);
            metrics_.record_error("message_too_large");
        } else if (!ws_.got_text()) {
            refusal = "Binary messages are not supported";
            metrics_.record_error("binary_message");
        } else {
            text = beast::buffers_to_string(read_buffer_.data());
        }
        read_buffer_.consume(read_buffer_.size());
        if (read_buffer_.capacity() > KEPT_READ_CAPACITY) read_buffer_.shrink_to_fit();
        if (text) co_return text;
        co_await send(error_event(refusal));
    }
}

}  // namespace palvar::host::server_detail
