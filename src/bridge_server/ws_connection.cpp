#include <algorithm>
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
            took(written);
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
        took(written);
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

// Reads one JSON value's extent in a text without building it: where a value, a string or the
// spaces between them end.
class JsonExtent {
  public:
    explicit JsonExtent(std::string_view text) : text_(text) {}
    std::size_t at = 0;

    bool at_char(char c) const { return at < text_.size() && text_[at] == c; }
    void skip_space() {
        while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
            ++at;
    }
    // From an opening quote to just after its closing one.
    bool skip_string() {
        for (++at; at < text_.size(); ++at) {
            if (text_[at] == '\\') {
                ++at;
            } else if (text_[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    }
    bool skip_value() {
        skip_space();
        if (at >= text_.size()) return false;
        if (text_[at] == '"') return skip_string();
        if (text_[at] != '{' && text_[at] != '[') {
            // A number or a literal.
            while (at < text_.size() && std::string_view(",}] \t\r\n").find(text_[at]) == std::string_view::npos) ++at;
            return true;
        }
        std::size_t depth = 0;
        while (at < text_.size()) {
            const char c = text_[at];
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            ++at;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

  private:
    std::string_view text_;
};

// The request ids ("requestId", "_requestId") among the top-level keys of one of our messages,
// read without parsing the rest of it (a reply may take megabytes); an empty mapping when it has
// none, or is no JSON object.
core::Value request_ids_of(std::string_view text) {
    core::Value ids = core::Value::dict();
    JsonExtent scan(text);
    scan.skip_space();
    if (!scan.at_char('{')) return ids;
    ++scan.at;
    while (true) {
        scan.skip_space();
        if (!scan.at_char('"')) break;
        const std::size_t key_start = scan.at;
        if (!scan.skip_string()) break;
        const std::string_view key = text.substr(key_start + 1, scan.at - key_start - 2);
        scan.skip_space();
        if (!scan.at_char(':')) break;
        ++scan.at;
        scan.skip_space();
        const std::size_t value_start = scan.at;
        if (!scan.skip_value()) break;
        if (key == pc::MSG_KEY_REQUEST_ID || key == "_requestId") {
            try {
                ids.set(std::string(key), core::from_json(text.substr(value_start, scan.at - value_start)));
            } catch (const std::exception&) {
                // Not a value of ours: left out.
            }
        }
        scan.skip_space();
        if (!scan.at_char(',')) break;
        ++scan.at;
    }
    return ids;
}

// What the browser hears in place of a message larger than the write queue's limit.
std::string too_large_text(std::size_t size, std::size_t limit) {
    return "The reply is too large to send (" + mebibytes(size) + " MiB; the limit is " + mebibytes(limit) + " MiB)";
}

// What the browser hears in place of a message its owner's connections had no room for.
std::string no_room_text(std::size_t held, std::size_t bound) {
    return "The reply was not sent: your connections already have " + mebibytes(held) +
           " MiB waiting to be sent (the limit is " + mebibytes(bound) +
           " MiB for all of them); try again when they have received it";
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

OwnerWrites::OwnerWrites(std::chrono::milliseconds log_interval)
    : cuts(log_interval), refusals(log_interval), dropped_copies(log_interval) {}

std::shared_ptr<OwnerWrites::Account> OwnerWrites::account_of(const std::string& owner) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<Account>& entry = accounts_[owner];
    if (auto account = entry.lock()) return account;
    auto account = std::make_shared<Account>(*this, owner);
    entry = account;
    return account;
}

OwnerWrites::Account::~Account() {
    // Forgotten with its last connection, unless a new account of the same owner took its place.
    std::lock_guard lock(writes.mutex_);
    const auto found = writes.accounts_.find(owner);
    if (found != writes.accounts_.end() && found->second.expired()) writes.accounts_.erase(found);
}

void OwnerWrites::note_held(std::size_t held) noexcept {
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

WsConnection::WsConnection(tcp::socket socket, const Request& request, std::string remote,
                           const ConnectionLimits& limits, OwnerWrites& owner_writes, core::Logger& logger,
                           monitoring::PalvarMetrics& metrics)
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
      drain_timer_(ws_.get_executor()),
      owner_writes_(owner_writes) {
    writer_done_.expires_at(asio::steady_timer::time_point::max());
}

WsConnection::~WsConnection() { leave_owner_account(); }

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

WsConnection::Queued WsConnection::enqueue(Payload payload, Sending sending) {
    if (ended_ || closing_) return Queued::Closed;
    const std::string& text = *payload;
    if (text.size() > limits_.max_write_queue_bytes) {
        // No queue this connection may hold would ever take it: its request hears why instead.
        logger_.warning(
            "%s [WARN] A message of %s bytes to %s is over the write queue's %s bytes: an error went in "
            "its place",
            pc::LOG_PREFIX, text.size(), remote_, limits_.max_write_queue_bytes);
        metrics_.record_error("message_too_large_to_send");
        return refuse(text, too_large_text(text.size(), limits_.max_write_queue_bytes), Queued::TooLarge);
    }
    std::size_t owner_held = 0;
    switch (take_owner_room(text.size() + WRITE_QUEUE_MESSAGE_COST, sending, owner_held)) {
        case Queued::Yes:
            break;
        case Queued::NoRoom:
            return no_room(text, sending, owner_held);
        default:
            return Queued::Overflow;
    }
    metrics_.message_sent(message_type(text));
    // The time a reader keeps these bytes counts from now, when nothing waited before them.
    if (queue_head_ == queue_.size() && ws_.next_layer().pending_bytes() == 0) ws_.next_layer().note_progress();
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
    start_writer();
    return Queued::Yes;
}

WsConnection::Queued WsConnection::refuse(const std::string& text, const std::string& reason, Queued outcome) {
    auto refusal = std::make_shared<const std::string>(error_event(reason, request_ids_of(text)));
    if (refusal->size() > limits_.max_write_queue_bytes) return outcome;
    const Queued queued = enqueue(std::move(refusal), Sending::Refusal);
    return queued == Queued::Closed || queued == Queued::Overflow ? Queued::Closed : outcome;
}

WsConnection::Queued WsConnection::no_room(const std::string& text, Sending sending, std::size_t owner_held) {
    const std::size_t bound = limits_.max_owner_write_bytes;
    if (sending == Sending::Copy) {
        metrics_.record_error("user_copies_dropped");
        owner_writes_.dropped_copies.warn(
            logger_, pc::LOG_PREFIX,
            "%s [WARN] %s more copies of results dropped since the last report: over their owner's bound",
            "%s [WARN] A copy of a result for %s dropped: the connections of %s hold %s bytes waiting to leave, over "
            "the %s bytes copies may take of their %s",
            remote_, work->owner, owner_held, bound / 2, bound);
        return Queued::NoRoom;
    }
    // The error that goes in place of a message was given the top of the bound; past that there is
    // nothing left to say.
    if (sending == Sending::Refusal) return Queued::NoRoom;
    metrics_.record_error("owner_writes_refused");
    owner_writes_.refusals.warn(
        logger_, pc::LOG_PREFIX, "%s [WARN] %s more messages not sent since the last report: over their owner's bound",
        "%s [WARN] A message of %s bytes to %s was not sent: the connections of %s hold %s bytes waiting to leave, and "
        "their bound is %s: an error went in its place",
        text.size(), remote_, work->owner, owner_held, bound);
    return refuse(text, no_room_text(owner_held, bound), Queued::NoRoom);
}

OwnerWrites::Account* WsConnection::owner_account() {
    const std::string& owner = work->owner;
    if (account_ && account_->owner == owner) return account_.get();
    leave_owner_account();
    if (owner.empty()) return nullptr;
    std::shared_ptr<OwnerWrites::Account> account = owner_writes_.account_of(owner);
    {
        // Its share (what it holds now) moves with it.
        std::lock_guard lock(account->mutex);
        account->members.push_back(this);
        account->held += owner_share_;
        owner_writes_.note_held(account->held);
    }
    account_ = std::move(account);
    return account_.get();
}

void WsConnection::leave_owner_account() noexcept {
    if (!account_) return;
    {
        std::lock_guard lock(account_->mutex);
        account_->held -= owner_share_;
        std::erase(account_->members, this);
    }
    // Out of the lock: the last connection's leaving ends the account.
    account_.reset();
}

std::size_t WsConnection::owner_room(Sending sending) const noexcept {
    const std::size_t bound = limits_.max_owner_write_bytes;
    switch (sending) {
        case Sending::Own:
            return bound - std::min(bound, OwnerWrites::OWNER_REFUSAL_ROOM);
        case Sending::Copy:
            return bound / 2;
        case Sending::Refusal:
            break;
    }
    return bound;
}

WsConnection::Queued WsConnection::take_owner_room(std::size_t bytes, Sending sending, std::size_t& owner_held) {
    OwnerWrites::Account* account = owner_account();
    if (account == nullptr) return Queued::Yes;
    const std::size_t room = owner_room(sending);
    OwnerCuts cuts;
    bool fits = false;
    {
        std::lock_guard lock(account->mutex);
        if (cut_for_room_) return Queued::Overflow;
        // Only a message of the connection's own makes room; a copy does without.
        if (sending == Sending::Own && account->held + bytes > room) take_back_shares(*account, bytes, room, cuts);
        fits = !cuts.itself && account->held + bytes <= room;
        if (fits) {
            account->held += bytes;
            owner_share_ += bytes;
            owner_writes_.note_held(account->held);
        }
        owner_held = account->held;
    }
    // Cut on their own loops, now that the lock is let go.
    for (auto& [member, share] : cuts.others) {
        asio::post(member->executor(), [member = member, share = share] { member->cut_for_owner(share); });
    }
    if (cuts.itself) {
        cut_for_owner(*cuts.itself);
        return Queued::Overflow;
    }
    return fits ? Queued::Yes : Queued::NoRoom;
}

void WsConnection::take_back_shares(OwnerWrites::Account& account, std::size_t bytes, std::size_t room,
                                    OwnerCuts& cuts) {
    for (WsConnection* member : not_reading(account)) {
        if (account.held + bytes <= room) return;
        const std::size_t share = std::exchange(member->owner_share_, 0);
        account.held -= share;
        member->cut_for_room_ = true;
        if (member == this) {
            cuts.itself = share;
            return;
        }
        if (auto alive = member->weak_from_this().lock()) cuts.others.emplace_back(std::move(alive), share);
    }
}

std::vector<WsConnection*> WsConnection::not_reading(const OwnerWrites::Account& account) const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<WsConnection*> found;
    for (WsConnection* member : account.members) {
        if (member->cut_for_room_ || member->owner_share_ == 0) continue;
        if (now - member->ws_.next_layer().last_progress() < limits_.write_stall_limit) continue;
        found.push_back(member);
    }
    std::sort(found.begin(), found.end(),
              [](const WsConnection* a, const WsConnection* b) { return a->owner_share_ > b->owner_share_; });
    return found;
}

void WsConnection::cut_for_owner(std::size_t waiting) {
    if (ended_) return;
    owner_writes_.cuts.warn(logger_, pc::LOG_PREFIX,
                            "%s [DISCONNECT] %s more connections cut since the last report: they did not read while "
                            "their owner's connections were at their bound",
                            "%s [DISCONNECT] %s does not read its messages (%s bytes waiting), and the connections of "
                            "%s are at their bound of %s bytes: disconnected",
                            remote_, waiting, work->owner, limits_.max_owner_write_bytes);
    metrics_.record_error("owner_writes_cut");
    abort();
}

void WsConnection::publish_waiting() noexcept {
    if (!account_) return;
    const std::size_t waiting = ended_ ? 0 : waiting_bytes();
    std::lock_guard lock(account_->mutex);
    // Taken back already by the loop that cut it.
    if (cut_for_room_) return;
    account_->held = account_->held - owner_share_ + waiting;
    owner_share_ = waiting;
    owner_writes_.note_held(account_->held);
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
        case Queued::NoRoom:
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
