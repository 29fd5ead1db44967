#include "bridge_server/bridge_server.hpp"

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "bridge/events/interaction_events.hpp"
#include "bridge/events/menu_choice_events.hpp"
#include "bridge/events/table_paging_events.hpp"
#include "bridge/message_hub.hpp"
#include "bridge/monitoring.hpp"
#include "bridge/server/socket_session.hpp"
#include "bridge_server/app_navbar.hpp"
#include "bridge_server/repeated_warning.hpp"
#include "bridge_server/server_internal.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "host/halcor/halcor.hpp"
#include "host/sandbox/vui_run.hpp"
#include "host/server/cache_manager.hpp"
#include "host/server/connection_info.hpp"
#include "host/server/event_handler_base.hpp"
#include "host/server/message_utils.hpp"
#include "host/server/origin_checker.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"
#include "host/wizard/walker.hpp"

namespace palvar::host {

using namespace server_detail;
namespace pc = palvar_constants;

namespace {

constexpr std::size_t HTTP_HEADER_LIMIT = 16 * 1024;
constexpr std::size_t HTTP_BODY_LIMIT = 16 * 1024;
// After an error answer the rest of the request is read and dropped for this long at most, so
// that the client reads the answer instead of a reset connection.
constexpr auto HTTP_LINGER = std::chrono::seconds(1);
constexpr std::size_t HTTP_LINGER_BYTES = 256 * 1024;
// Connections refused at the per-address cap whose answer (a 503) may be under way at once; past
// that a refused connection is closed without one, so that a flood of them holds no more sockets.
constexpr std::size_t MAX_ANSWERED_REFUSALS = 64;

// The answer to a request Beast could not read, or none when nothing is worth answering (the
// peer went away or was too slow).
std::optional<http::status> status_for_read_error(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted ||
        ec.category() != http::make_error_code(http::error::bad_method).category())
        return std::nullopt;
    return http::status::bad_request;
}

// The open-file limit of this process (soft), or 0 when unknown or unlimited.
std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string endpoint_text(const tcp::socket& socket) {
    beast::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    const auto address = endpoint.address();
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

bool setting_true(const core::Value& value) {
    if (value.is_str()) {
        const std::string text = core::lower(value.as_str());
        return text == "1" || text == "true" || text == "yes" || text == "on";
    }
    return core::truthy(value);
}

// True when a user of app.yaml (`app`) can sign in: one has a password hash.
bool anyone_can_sign_in(const core::Value& app) {
    const core::Value users = app.is_dict() ? app.get("users") : core::Value();
    if (!users.is_dict()) return false;
    for (const auto& entry : users.as_dict())
        if (entry.second.is_dict() && entry.second.get("password_hash").is_str()) return true;
    return false;
}

// Logs what escapes a spawned task instead of ending the program.
struct LogEscapes {
    core::Logger* logger;
    void operator()(std::exception_ptr error) const {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            logger->error("%s [ERROR] Connection task failed: %s", pc::LOG_PREFIX, core::error_message(e));
        } catch (...) {
            logger->error("%s [ERROR] Connection task failed", pc::LOG_PREFIX);
        }
    }
};

// The ids a request carries ("requestId", "_requestId"), which an error reply gives back: kept
// without the rest of the request while its handler runs.
class RequestIds {
  public:
    explicit RequestIds(const core::Value& request) {
        if (!request.is_dict()) return;
        if (const core::Value* id = request.find(pc::MSG_KEY_REQUEST_ID)) request_id_ = *id;
        if (const core::Value* id = request.find(std::string_view("_requestId"))) private_id_ = *id;
    }
    // A request holding only the ids, as error_event() reads it.
    core::Value request() const {
        core::Value ids = core::Value::dict();
        if (request_id_) ids.set(pc::MSG_KEY_REQUEST_ID, *request_id_);
        if (private_id_) ids.set("_requestId", *private_id_);
        return ids;
    }

  private:
    std::optional<core::Value> request_id_;
    std::optional<core::Value> private_id_;
};

}  // namespace

// One WebSocket connection's objects: its framework instance, walker, hub and lifecycle.
struct ConnectionScope : std::enable_shared_from_this<ConnectionScope> {
    BridgeServer::Impl& server;
    std::shared_ptr<WsConnection> ws;
    asio::io_context& loop;  // the connection's own event loop: everything of it runs there
    // The framework instance and its walker; the hub (which may hold a parked chunk sequence)
    // goes before them.
    halcor::BridgeInstance instance;
    std::unique_ptr<message_hub::MessageHub> hub;
    ServerObject view;
    std::unique_ptr<interaction_events::ClientEvents> client_events;
    std::unique_ptr<menu_choice_events::MenuEvents> menu_events;
    std::unique_ptr<table_paging_events::TableEvents> table_events;
    std::unique_ptr<socket_session::SocketSession> session;
    std::size_t in_progress = 0;

    ConnectionScope(BridgeServer::Impl& s, std::shared_ptr<WsConnection> connection, asio::io_context& own_loop);
    ~ConnectionScope();
};

struct BridgeServer::Impl {
    explicit Impl(BridgeServerOptions opts);
    // The password checks under way report to the loop: they finish before it goes.
    ~Impl() {
        if (auth) auth->stop_password_checks();
    }

    // One open socket, counted in all and for its client address from its acceptance until it
    // closes (the HTTP task hands it on to the WebSocket task).
    struct SocketSlot {
        Impl& impl;
        std::string address;
        SocketSlot(Impl& i, std::string a) : impl(i), address(std::move(a)) {
            ++impl.open_sockets;
            std::lock_guard lock(impl.registry_mutex);
            ++impl.per_address[address];
        }
        // On the socket's own loop, which may be another than the listener's.
        ~SocketSlot() {
            --impl.open_sockets;
            std::lock_guard lock(impl.registry_mutex);
            auto it = impl.per_address.find(address);
            if (it != impl.per_address.end() && --it->second == 0) impl.per_address.erase(it);
        }
        SocketSlot(const SocketSlot&) = delete;
        SocketSlot& operator=(const SocketSlot&) = delete;
    };
    using Slot = std::shared_ptr<SocketSlot>;

    Task<void> accept_loop();
    // Closes the connections of sessions whose time is up (4401), as each comes due.
    Task<void> watch_sessions();
    // The loop the next accepted connection is pinned to (round robin).
    asio::io_context& next_loop();
    Task<void> serve_http(tcp::socket socket, Slot slot);
    Task<void> answer_read_error(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::status status);
    Task<void> answer_and_close(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::status status,
                                std::string text);
    // Tells a connection refused at the per-address cap why (503), then closes it; counted among
    // the open sockets meanwhile.
    void refuse_from_address(tcp::socket socket);
    Task<void> answer_refusal(tcp::socket socket, std::shared_ptr<void> counted);
    Task<void> serve_websocket(tcp::socket socket, Request request, std::string remote, Slot slot);
    Task<void> handle_message(std::shared_ptr<ConnectionScope> scope, std::string text);
    Task<void> run_handler(std::shared_ptr<ConnectionScope> scope, const EventHandler& handler, core::Value data,
                           std::string event);
    Task<void> broadcast(std::string text, Connection* sender);
    std::size_t send_to(std::string text, Connection& sender, const std::vector<Connection*>& wanted);
    // Queues a copy of `payload` for each of `targets` on its own loop; answers how many it was
    // handed to.
    std::size_t copy_to(const Payload& payload, Connection* sender,
                        const std::vector<std::shared_ptr<WsConnection>>& targets);
    void close_connections(const std::vector<Connection*>& connections, std::uint16_t code, std::string reason);
    void begin_shutdown();
    void watch_shutdown();
    void stop_loops();

    BridgeServerOptions options;
    core::NullLogger null_logger;
    core::Logger* logger;
    monitoring::PalvarMetrics* metrics;
    halcor::SharedApp app;
    ConnectionLimits limits;
    // What waits to leave on each owner's connections, within one bound per owner.
    OwnerWrites owner_writes{options.refusal_log_interval};
    std::unique_ptr<OriginChecker> origins;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<AppNavbar> navbar;
    std::unique_ptr<ConnectionInfoManager> connection_info;
    std::unique_ptr<sandbox::TerminalService> terminal;
    CacheManager cache;
    EventMap events;
    // Shared by every loop, guarded by registry_mutex: the registries (see server_object.hpp),
    // the connection scopes and the HTTP streams.
    std::mutex registry_mutex;
    ClientSet clients;
    UserConnections user_connections;
    ConnectionUsers connection_users;
    SessionIdSet live_session_ids;
    // The pages stopped at a menu, by bridge session id (shared by the connections' menu events).
    menu_choice_events::PausedWalkers paused_walkers;
    std::unordered_set<ConnectionScope*> scopes;
    // The scope of each connection in `scopes`.
    std::unordered_map<const Connection*, ConnectionScope*> scope_of;
    std::unordered_set<beast::tcp_stream*> http_streams;
    std::atomic<std::size_t> open_sockets{0};
    // Refused connections whose 503 is under way (counted in open_sockets as well).
    std::atomic<std::size_t> refusals_answering{0};
    // max_connections, lowered to keep the descriptor reserve (set by start()).
    std::size_t connection_limit = 0;
    // Open sockets by client address; guarded by registry_mutex.
    std::unordered_map<std::string, std::size_t> per_address;
    // The warnings a flood repeats, each logged once per refusal_log_interval at most.
    RepeatedWarning refused_over_limit{options.refusal_log_interval};
    RepeatedWarning refused_per_address{options.refusal_log_interval};
    RepeatedWarning refused_messages{options.refusal_log_interval};
    std::atomic<bool> shutting_down{false};
    std::uint16_t bound_port = 0;
    RouteContext routes;

    // Declared last, so destroyed first: the handlers they still hold may touch everything above.
    // One io_context per loop, each run by one thread; loops[0] (run by run()'s caller) also
    // holds the listener, the signals and the shutdown watch.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::atomic<std::size_t> next_loop_index{0};
    asio::io_context& ioc;
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> shutdown_timer;
    std::optional<asio::steady_timer> session_timer;
    Clock::time_point shutdown_deadline;
};

ConnectionScope::ConnectionScope(BridgeServer::Impl& s, std::shared_ptr<WsConnection> connection,
                                 asio::io_context& own_loop)
    : server(s), ws(std::move(connection)), loop(own_loop), instance(server.app, server.logger) {
    hub = std::make_unique<message_hub::MessageHub>(*server.logger, &server.cache, instance.halcor.get(),
                                                    instance.walker.get(), server.connection_info.get(),
                                                    server.auth.get());
    view.logger = server.logger;
    view.ws_auth = server.origins.get();
    view.auth = server.auth.get();
    view.halcor = instance.halcor.get();
    view.walker = instance.walker.get();
    view.clients = &server.clients;
    view.metrics = server.metrics;
    view.user_connections = &server.user_connections;
    view.connection_users = &server.connection_users;
    view.connection_info = server.connection_info.get();
    if (server.connection_info) instance.halcor->models = server.connection_info->models();
    // A page's login checks its password as the login form does: same throttle, same pool. The
    // bookkeeping runs on the connection's own loop, while the page's fiber waits.
    instance.halcor->auth()->set_login_gate(
        server.auth->login_gate(loop.get_executor(), address_of(ws->remote_address())));
    // A page that signs in as someone else or signs out changes the connection's user for
    // everything: its user context, its cache keys and the delivery of results.
    instance.halcor->auth()->set_on_user_change([this] { host::follow_signed_in_user(view, *ws); });
    // The blocking work of this connection's pages and forms is its user's, as its commands are:
    // one user's flood of data steps holds a bounded share of the worker pool.
    const auto work_owner = [this] { return host::work_owner_of(server.auth.get(), *ws); };
    hub->_walker_events->work_owner = work_owner;
    hub->_form_events->work_owner = work_owner;
    view.message_hub = hub.get();
    view.cache = &server.cache;
    view.live_session_ids = &server.live_session_ids;
    view.registry_mutex = &server.registry_mutex;
    view.terminal = server.terminal.get();
    view.broadcast = [&impl = server](std::string text, Connection* sender) {
        return impl.broadcast(std::move(text), sender);
    };
    view.send_to = [&impl = server](std::string text, Connection& sender, const std::vector<Connection*>& targets) {
        return impl.send_to(std::move(text), sender, targets);
    };
    // The scope lives while its lifecycle runs (the server holds it), and so while this is called.
    // The entry point's own task is returned, not awaited in a coroutine of this lambda's: one
    // coroutine frame less per message.
    view.handle_message = [this](Connection&, std::string text) -> Task<void> {
        return server.handle_message(shared_from_this(), std::move(text));
    };
    client_events = std::make_unique<interaction_events::ClientEvents>(view, server.auth.get());
    view.client_events = client_events.get();
    menu_events = std::make_unique<menu_choice_events::MenuEvents>(view, server.paused_walkers);
    view.menu_events = menu_events.get();
    table_events = std::make_unique<table_paging_events::TableEvents>(view);
    view.table_events = table_events.get();
    // A page that stops at a menu keeps what the menu's choice needs to go on.
    hub->_walker_events->on_menu_pause = [events = menu_events.get()](Connection& ws, const core::Value& keys,
                                                                      const core::Value& request_id) {
        events->page_stopped_at_menu(ws, keys, request_id);
    };
    // Leaving that page (a page load or unload) ends its menu pause.
    hub->_walker_events->on_page_moved_on = [events = menu_events.get(), connection = ws.get()] {
        events->end_menu_pause(*connection);
    };
    session = std::make_unique<socket_session::SocketSession>(view);
    std::lock_guard lock(server.registry_mutex);
    server.scopes.insert(this);
    server.scope_of[ws.get()] = this;
    if (server.shutting_down) instance.halcor->_shutdown_requested = true;
}

ConnectionScope::~ConnectionScope() {
    std::lock_guard lock(server.registry_mutex);
    server.scopes.erase(this);
    server.scope_of.erase(ws.get());
}

namespace {

// The cores this process may run on (at least one).
std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1U, std::thread::hardware_concurrency());
}

std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t threads) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    const std::size_t count = threads > 0 ? threads : usable_cores();
    for (std::size_t i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        // Each loop's reactor (its epoll, timer and wake-up descriptors) is made now rather than
        // with its first connection, so that the server's descriptors are counted from the start
        // and a loop's first connection costs no more than any other.
        asio::steady_timer reactor_now(*loops.back());
    }
    return loops;
}

}  // namespace

BridgeServer::Impl::Impl(BridgeServerOptions opts)
    : options(std::move(opts)),
      logger(options.logger != nullptr ? options.logger : &null_logger),
      metrics(options.metrics != nullptr ? options.metrics : &monitoring::get_metrics()),
      app(options.app_dir, logger),
      events(options.events.empty() ? default_event_map() : options.events),
      loops(make_loops(options.threads)),
      ioc(*loops.front()) {
    for (auto& loop : loops) keep_running.push_back(asio::make_work_guard(*loop));
    limits.max_message_bytes = options.max_message_bytes;
    limits.max_write_queue_bytes = options.max_write_queue_bytes;
    limits.max_owner_write_bytes = options.max_owner_write_bytes;
    limits.idle_timeout = options.websocket_idle_timeout;
    halcor::Config config(app.app);
    const bool guests = options.allow_guests ? *options.allow_guests
                                             : setting_true(config.get_environment("PALVAR_ALLOW_GUESTS", false));
    // Such an app's login page can only refuse: said once, at the start.
    if (!guests && !anyone_can_sign_in(app.app))
        logger->warning(
            "%s [WARN] Nobody can use this app: app.yaml lists no user with a password_hash, and guests "
            "are not admitted, so its login page refuses everyone. Add a user (echo 'a password' | "
            "palvar hash-password makes the hash) or admit guests (PALVAR_ALLOW_GUESTS: true)",
            pc::LOG_PREFIX);
    AuthOptions auth_options = options.auth;
    auth_options.allow_guests = guests;
    auth_options.app_name = config.app_name();
    auth = std::make_unique<AuthManager>(*logger, auth_options,
                                         [this] { return halcor::Halcor::for_bridge(app, logger); });
    // Every committed write to the app's rows (a command, a form, a data step, a page-file run)
    // drops the stored reads of its table.
    cache.follow_writes(config.database_path(app.app_dir));
    navbar = std::make_unique<AppNavbar>(app.app);
    terminal =
        std::make_unique<sandbox::TerminalService>(*logger, config.get_environment("VTERMINAL_MODE"), options.terminal);
    routes.logger = logger;
    routes.auth = auth.get();
    routes.navbar = navbar.get();
    routes.make_instance = [this] { return halcor::Halcor::for_bridge(app, logger); };
    routes.metrics = metrics;
    routes.owner_writes = &owner_writes;
    if (!options.web_dir.empty()) {
        std::error_code ec;
        routes.web_dir = std::filesystem::canonical(options.web_dir, ec);
        if (ec)
            logger->warning("%s [WARN] No web folder at %s: static files are off", pc::LOG_PREFIX,
                            options.web_dir.string());
    }
    routes.close_connections = [this](const std::vector<Connection*>& opened) {
        close_connections(opened, pc::WS_CLOSE_LOGGED_OUT, std::string(pc::CLOSE_REASON_LOGGED_OUT));
    };
}

Task<void> BridgeServer::Impl::watch_sessions() {
    session_timer.emplace(ioc);
    while (!shutting_down) {
        AuthManager::Expiry expiry = auth->end_expired_sessions();
        if (!expiry.connections.empty()) {
            close_connections(expiry.connections, pc::WS_CLOSE_AUTH_REQUIRED,
                              std::string(AuthManager::SESSION_EXPIRED_REASON));
        }
        session_timer->expires_at(expiry.next_check);
        auto [ec] = co_await session_timer->async_wait(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
    }
}

asio::io_context& BridgeServer::Impl::next_loop() {
    return *loops[next_loop_index.fetch_add(1, std::memory_order_relaxed) % loops.size()];
}

Task<void> BridgeServer::Impl::accept_loop() {
    while (!shutting_down) {
        // The socket belongs to the loop it is pinned to from the start.
        auto [ec, socket] = co_await acceptor->async_accept(next_loop(), use_tuple);
        if (shutting_down) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of file descriptors and the like: wait a little instead of spinning.
            logger->warning("%s [WARN] Accepting a connection failed: %s", pc::LOG_PREFIX, ec.message());
            asio::steady_timer pause(ioc, std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (open_sockets >= connection_limit) {
            refused_over_limit.warn(*logger, pc::LOG_PREFIX,
                                    "%s [WARN] %s more connections refused since the last report: too many open",
                                    "%s [WARN] Connection refused: %s connections are open", open_sockets.load());
            metrics->record_error("too_many_connections");
            continue;  // the socket closes as it goes out of scope
        }
        beast::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone already
        std::string address = peer.address().to_string();
        std::size_t from_address = 0;
        {
            std::lock_guard lock(registry_mutex);
            if (auto it = per_address.find(address); it != per_address.end()) from_address = it->second;
        }
        if (from_address >= options.max_connections_per_address) {
            refused_per_address.warn(
                *logger, pc::LOG_PREFIX,
                "%s [WARN] %s more connections refused since the last report: too many from their address",
                "%s [WARN] Connection from %s refused: %s connections from it are open", address, from_address);
            metrics->record_error("too_many_connections_from_address");
            refuse_from_address(std::move(socket));
            continue;
        }
        auto slot = std::make_shared<SocketSlot>(*this, std::move(address));
        // A message goes out as soon as it is written: without this, a second small frame (a
        // chunk's "completed") waits for the peer's delayed acknowledgement of the first.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto own_loop = socket.get_executor();
        asio::co_spawn(own_loop, serve_http(std::move(socket), std::move(slot)), LogEscapes{logger});
    }
}

Task<void> BridgeServer::Impl::serve_http(tcp::socket socket, Slot slot) {
    const std::string remote = endpoint_text(socket);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    {
        std::lock_guard lock(registry_mutex);
        http_streams.insert(&stream);
    }
    struct Forget {
        Impl& impl;
        beast::tcp_stream* stream;
        void now() {
            if (stream == nullptr) return;
            std::lock_guard lock(impl.registry_mutex);
            impl.http_streams.erase(stream);
            stream = nullptr;
        }
        ~Forget() { now(); }
    } forget{*this, &stream};
    while (!shutting_down) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTP_HEADER_LIMIT);
        parser.body_limit(HTTP_BODY_LIMIT);
        stream.expires_after(options.request_timeout);
        auto [ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)read;
        if (ec) {
            if (const auto status = status_for_read_error(ec); status && !shutting_down) {
                metrics->record_error("bad_http_request");
                co_await answer_read_error(stream, buffer, *status);
                co_return;
            }
            break;
        }
        Request request = parser.release();
        // Two lengths (even equal ones) are how a request is smuggled past a proxy that reads the
        // other one: refused.
        if (request.count(http::field::content_length) > 1) {
            metrics->record_error("bad_http_request");
            co_await answer_read_error(stream, buffer, http::status::bad_request);
            co_return;
        }
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/ws" || shutting_down) {
                Response response = make_response(request, http::status::not_found, "text/plain", "Not found\n");
                response.keep_alive(false);
                co_await http::async_write(stream, response, use_tuple);
                break;
            }
            stream.expires_never();
            forget.now();
            // The WebSocket runs as its own task, so this HTTP task and its buffers end here.
            asio::co_spawn(stream.get_executor(),
                           serve_websocket(stream.release_socket(), std::move(request), remote, std::move(slot)),
                           LogEscapes{logger});
            co_return;
        }
        Request head;  // what an error answer needs of the request
        head.version(request.version());
        head.keep_alive(request.keep_alive());
        std::optional<Response> answer;
        try {
            answer = co_await handle_http(routes, std::move(request), remote);
        } catch (const std::exception& error) {
            logger->error("%s [ERROR] HTTP request failed: %s", pc::LOG_PREFIX, core::error_message(error));
            metrics->record_error("http_error");
        }
        Response response = answer ? std::move(*answer)
                                   : make_response(head, http::status::internal_server_error,
                                                   "text/plain; charset=utf-8", "Internal server error\n");
        if (shutting_down) response.keep_alive(false);
        const bool keep_alive = response.keep_alive();
        auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
        (void)written;
        if (write_ec || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers a request that could not be read (too large, malformed) and closes the connection.
Task<void> BridgeServer::Impl::answer_read_error(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 http::status status) {
    co_await answer_and_close(stream, buffer, status, std::string(http::obsolete_reason(status)) + "\n");
}

void BridgeServer::Impl::refuse_from_address(tcp::socket socket) {
    if (refusals_answering >= MAX_ANSWERED_REFUSALS) return;  // the socket closes as it goes out of scope
    struct Counted {
        Impl& impl;
        explicit Counted(Impl& i) : impl(i) {
            ++impl.open_sockets;
            ++impl.refusals_answering;
        }
        ~Counted() {
            --impl.refusals_answering;
            --impl.open_sockets;
        }
    };
    auto counted = std::make_shared<Counted>(*this);
    const auto own_loop = socket.get_executor();
    asio::co_spawn(own_loop, answer_refusal(std::move(socket), std::move(counted)), LogEscapes{logger});
}

Task<void> BridgeServer::Impl::answer_refusal(tcp::socket socket, std::shared_ptr<void> counted) {
    (void)counted;  // held until the answer is done
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    co_await answer_and_close(stream, buffer, http::status::service_unavailable,
                              "Too many connections from your address: at most " +
                                  std::to_string(options.max_connections_per_address) + " may be open at once\n");
}

// Answers `status` with `text` and closes the connection: the answer, the end of sending, then
// what the client still sends is read and dropped for a moment, so that the client sees the
// answer rather than a reset.
Task<void> BridgeServer::Impl::answer_and_close(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                http::status status, std::string text) {
    Request head;
    head.version(11);
    Response response = make_response(head, status, "text/plain; charset=utf-8", std::move(text));
    response.keep_alive(false);
    stream.expires_after(options.request_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
    (void)written;
    if (write_ec) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(HTTP_LINGER);
    std::size_t dropped = 0;
    while (dropped < HTTP_LINGER_BYTES) {
        buffer.consume(buffer.size());
        auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
        if (read_ec) break;
        buffer.commit(n);
        dropped += n;
    }
}

Task<void> BridgeServer::Impl::serve_websocket(tcp::socket socket, Request request, std::string remote, Slot slot) {
    (void)slot;  // held while the WebSocket lives
    const auto socket_loop = socket.get_executor();
    auto ws =
        std::make_shared<WsConnection>(std::move(socket), request, remote, limits, owner_writes, *logger, *metrics);
    if (!co_await ws->accept(std::move(request))) co_return;
    std::shared_ptr<ConnectionScope> scope;
    try {
        auto& own_loop = static_cast<asio::io_context&>(asio::query(socket_loop, asio::execution::context));
        scope = std::make_shared<ConnectionScope>(*this, ws, own_loop);
    } catch (const std::exception& error) {
        logger->error("%s [ERROR] Could not set up the connection of %s: %s", pc::LOG_PREFIX, remote,
                      core::error_message(error));
    }
    if (!scope) {
        co_await ws->close(static_cast<std::uint16_t>(websocket::close_code::internal_error), "Server error");
        co_return;
    }
    co_await scope->session->handle_client(*ws);
    // Still open: the connection was not admitted (no session, guests not allowed).
    if (ws->is_open()) co_await ws->close(pc::WS_CLOSE_AUTH_REQUIRED, std::string(pc::ERROR_AUTH_REQUIRED));
    // The socket goes now, while the slot still counts it, even though handlers of its requests
    // may still be running (they hold the connection's objects, not its socket).
    ws->abort();
}

Task<void> BridgeServer::Impl::handle_message(std::shared_ptr<ConnectionScope> scope, std::string text) {
    Connection& ws = *scope->ws;
    ReadMessage message = read_message(text, events, options.max_message_bytes, options.max_json_depth);
    if (!message.refusal.empty()) {
        metrics->record_error(message.error_metric);
    } else if (scope->in_progress >= options.max_requests_in_progress) {
        message.refusal = "Too many requests in progress: wait for their answers";
        metrics->record_error("too_many_requests");
    }
    if (!message.refusal.empty()) {
        refused_messages.warn(*logger, pc::LOG_PREFIX, "%s [WARN] %s more messages refused since the last report",
                              "%s [WARN] %s", message.refusal);
        co_await ws.send(error_event(message.refusal, message.data));
        co_return;
    }
    metrics->message_received(message.event);
    // A message is a use of the connection's session, which is then not idle; the session file
    // learns of it on the worker pool.
    if (auto store_use = auth->note_use(ws))
        asio::co_spawn(scope->loop, run_in_worker_void(std::move(store_use)), LogEscapes{logger});
    ++scope->in_progress;
    // Each message runs as its own task on the connection's loop, so a later message (an input
    // answer) reaches its handler while an earlier request still waits. It starts in its user's
    // turn on the loop.
    asio::io_context& own_loop = scope->loop;
    const std::string owner = ws.work->owner;
    auto start = std::make_shared<Task<void>>(
        run_handler(std::move(scope), *message.handler, std::move(message.data), message.event));
    post_in_turn(own_loop.get_executor(), owner, [&own_loop, start, logger = logger] {
        asio::co_spawn(own_loop, std::move(*start), LogEscapes{logger});
    });
}

Task<void> BridgeServer::Impl::run_handler(std::shared_ptr<ConnectionScope> scope, const EventHandler& handler,
                                           core::Value data, std::string event) {
    const auto started = Clock::now();
    // The handler owns the request, and lets go of what it no longer needs (a page that waits for
    // its user keeps only the request's id); an error reply here needs only the request's ids.
    RequestIds ids(data);
    std::optional<std::string> failure;
    try {
        co_await handler(scope->view, *scope->ws, std::move(data));
    } catch (const ConnectionClosed&) {
        // Nobody is left to answer.
    } catch (const std::exception& error) {
        logger->error(core::exc_info, "%s [ERROR] Handler of %s failed: %s", pc::LOG_PREFIX, event,
                      core::error_message(error));
        metrics->record_error("handler_error");
        failure = core::error_message(error);
    }
    if (failure && scope->ws->is_open()) {
        try {
            co_await scope->ws->send(error_event(*failure, ids.request()));
        } catch (const std::exception&) {
            // The connection ended meanwhile.
        }
    }
    --scope->in_progress;
    metrics->record_message_latency(std::chrono::duration<double>(Clock::now() - started).count(), event);
}

Task<void> BridgeServer::Impl::broadcast(std::string text, Connection* sender) {
    std::vector<std::shared_ptr<WsConnection>> targets;
    {
        std::lock_guard lock(registry_mutex);
        targets.reserve(clients.size());
        for (ConnectionScope* scope : scopes) {
            if (scope->ws.get() != sender && clients.contains(scope->ws.get())) targets.push_back(scope->ws);
        }
    }
    metrics->broadcast_sent();
    copy_to(std::make_shared<const std::string>(std::move(text)), sender, targets);
    co_return;
}

std::size_t BridgeServer::Impl::send_to(std::string text, Connection& sender, const std::vector<Connection*>& wanted) {
    std::vector<std::shared_ptr<WsConnection>> targets;
    {
        std::lock_guard lock(registry_mutex);
        targets.reserve(wanted.size());
        for (Connection* ws : wanted) {
            const auto scope = scope_of.find(ws);
            if (scope != scope_of.end() && clients.contains(ws)) targets.push_back(scope->second->ws);
        }
    }
    return copy_to(std::make_shared<const std::string>(std::move(text)), &sender, targets);
}

std::size_t BridgeServer::Impl::copy_to(const Payload& payload, Connection* sender,
                                        const std::vector<std::shared_ptr<WsConnection>>& targets) {
    // Each copy is queued on its target's own loop (in the sender's user's turn there), within
    // the room its owner's bound leaves copies; a target on this loop is queued at once, in order
    // with this handler's other sends. One text serves them all. A connection that ended or
    // overflowed is cleaned up by its own task.
    const std::string owner = sender != nullptr ? sender->work->owner : std::string();
    std::size_t handed = 0;
    for (const auto& target : targets) {
        if (target->running_on_own_loop()) {
            handed += target->queue_copy(payload) ? 1 : 0;
        } else {
            post_in_turn(target->executor(), owner, [target, payload] { target->queue_copy(payload); });
            ++handed;
        }
    }
    return handed;
}

void BridgeServer::Impl::close_connections(const std::vector<Connection*>& connections, std::uint16_t code,
                                           std::string reason) {
    std::lock_guard lock(registry_mutex);
    for (ConnectionScope* scope : scopes) {
        if (std::find(connections.begin(), connections.end(), scope->ws.get()) == connections.end()) continue;
        asio::co_spawn(
            scope->loop, [ws = scope->ws, code, reason]() -> Task<void> { co_await ws->close(code, reason); },
            LogEscapes{logger});
    }
}

void BridgeServer::Impl::begin_shutdown() {
    if (shutting_down.exchange(true)) return;
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (session_timer) session_timer->cancel();
    std::vector<Connection*> all;
    {
        std::lock_guard lock(registry_mutex);
        logger->info("%s [INFO] Shutting down: closing %s connections", pc::LOG_PREFIX, scopes.size());
        for (ConnectionScope* scope : scopes) {
            // Set on the connection's own loop, where its pages read it.
            asio::post(scope->loop, [weak = scope->weak_from_this()] {
                if (auto alive = weak.lock()) alive->instance.halcor->_shutdown_requested = true;
            });
            all.push_back(scope->ws.get());
            // Its work still waiting for the pool is not started: the connection is going away.
            drop_queued_work(*scope->ws->work);
        }
        // An HTTP stream is cancelled on its own loop, where it is also forgotten: one still
        // registered there is alive.
        for (beast::tcp_stream* stream : http_streams) {
            asio::post(stream->get_executor(), [this, stream] {
                std::lock_guard again(registry_mutex);
                if (http_streams.contains(stream)) stream->cancel();
            });
        }
    }
    close_connections(all, pc::WS_CLOSE_GOING_AWAY, std::string(pc::CLOSE_REASON_GOING_AWAY));
    // Page runs of the terminal run on threads of their own: stopped here, waited for below.
    for (auto& loop : loops) sandbox::stop_vui_runs(*loop);
    shutdown_deadline = Clock::now() + options.shutdown_grace;
    watch_shutdown();
}

void BridgeServer::Impl::stop_loops() {
    keep_running.clear();
    for (auto& loop : loops) loop->stop();
}

void BridgeServer::Impl::watch_shutdown() {
    // This server's own page runs: another server of the process may be running its own.
    std::size_t page_runs = 0;
    for (auto& loop : loops) page_runs += sandbox::vui_runs_in_progress(*loop);
    if ((open_sockets == 0 && page_runs == 0) || Clock::now() >= shutdown_deadline) {
        if (open_sockets > 0)
            logger->warning("%s [WARN] %s connections did not close in time", pc::LOG_PREFIX, open_sockets);
        if (signals) signals->cancel();
        stop_loops();
        return;
    }
    shutdown_timer.emplace(ioc, std::chrono::milliseconds(20));
    shutdown_timer->async_wait([this](beast::error_code) { watch_shutdown(); });
}

// ---------------------------------------------------------------------------------------------

BridgeServer::BridgeServer(BridgeServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

BridgeServer::~BridgeServer() = default;

std::uint16_t BridgeServer::start() {
    Impl& s = *impl_;
    beast::error_code ec;
    const auto address = asio::ip::make_address(s.options.host, ec);
    if (ec) throw core::RuntimeError("Not an IP address: " + s.options.host);
    const tcp::endpoint endpoint(address, s.options.port);
    s.acceptor.emplace(s.ioc);
    s.acceptor->open(endpoint.protocol(), ec);
    if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor->bind(endpoint, ec);
    if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw core::RuntimeError("Cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) + ": " +
                                 ec.message());
    s.bound_port = s.acceptor->local_endpoint().port();
    s.connection_limit = s.options.max_connections;
    if (const std::size_t descriptors = descriptor_limit(); descriptors > 0) {
        // A reserve as large as the limit itself leaves half of it.
        const std::size_t reserve = s.options.descriptor_reserve;
        const std::size_t usable = descriptors > reserve ? descriptors - reserve : descriptors / 2;
        if (usable < s.connection_limit) {
            s.connection_limit = usable;
            s.logger->info("%s [INFO] At most %s connections: the open-file limit is %s", pc::LOG_PREFIX, usable,
                           descriptors);
        }
    }
    // The origin check and the greeting's URL need the real port.
    const halcor::Config config(s.app.app);
    s.origins = std::make_unique<OriginChecker>(
        s.options.host, s.bound_port,
        split_origin_list(core::str(config.get_environment("PALVAR_ALLOWED_ORIGINS", ""))));
    s.routes.origins = s.origins.get();
    ConnectionInfoOptions info;
    info.app_name = config.app_name();
    info.server_url = url();
    info.guests_allowed = s.auth->allow_guests();
    info.terminal_mode = s.terminal->mode();
    s.connection_info = std::make_unique<ConnectionInfoManager>(*s.logger, *s.app.loader, info);
    asio::co_spawn(s.ioc, s.accept_loop(), LogEscapes{s.logger});
    asio::co_spawn(s.ioc, s.watch_sessions(), LogEscapes{s.logger});
    if (s.options.handle_signals) {
        // The first signal starts the shutdown; a second one stops at once.
        s.signals.emplace(s.ioc, SIGINT, SIGTERM);
        s.signals->async_wait([&s](const beast::error_code& error, int) {
            if (error) return;
            s.begin_shutdown();
            if (s.signals) {
                s.signals->async_wait([&s](const beast::error_code& again, int) {
                    if (!again) s.stop_loops();
                });
            }
        });
    }
    return s.bound_port;
}

void BridgeServer::run() {
    Impl& s = *impl_;
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < s.loops.size(); ++i) others.emplace_back([loop = s.loops[i].get()] { loop->run(); });
    s.ioc.run();
    // The first loop ends last (it watches the shutdown); the others are stopped by then.
    for (auto& loop : s.loops) loop->stop();
    for (auto& thread : others) thread.join();
}

std::size_t BridgeServer::threads() const { return impl_->loops.size(); }

void BridgeServer::request_shutdown() {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
}

std::uint16_t BridgeServer::port() const { return impl_->bound_port; }

std::string BridgeServer::url() const {
    const std::string& host = impl_->options.host;
    const std::string shown = host == "0.0.0.0"                     ? "127.0.0.1"
                              : host.find(':') != std::string::npos ? "[" + host + "]"
                                                                    : host;
    return "http://" + shown + ":" + std::to_string(impl_->bound_port);
}

BridgeServer::Snapshot BridgeServer::snapshot() {
    Impl& impl = *impl_;
    Snapshot s;
    {
        std::lock_guard lock(impl.registry_mutex);
        s.connections = impl.scopes.size();
        s.clients = impl.clients.size();
        s.user_connections = impl.user_connections.size();
        s.connection_users = impl.connection_users.size();
        s.live_session_ids = impl.live_session_ids.size();
    }
    s.http_sessions = impl.auth->session_count();
    s.paused_menus = impl.paused_walkers.size();  // the registry guards itself
    // A hub is read on its connection's own loop (or anywhere once that loop has ended).
    auto hub_entries_on = [&impl](const asio::io_context* loop) {
        std::size_t entries = 0;
        std::lock_guard lock(impl.registry_mutex);
        for (ConnectionScope* scope : impl.scopes) {
            if (&scope->loop != loop) continue;
            entries += scope->hub->_paused_generators.size() + scope->hub->_ws_schema_caches.size();
        }
        return entries;
    };
    for (auto& loop : impl.loops) {
        if (loop->stopped()) {
            s.hub_entries += hub_entries_on(loop.get());
            continue;
        }
        std::promise<std::size_t> promise;
        auto future = promise.get_future();
        asio::post(*loop, [&, at = loop.get()] { promise.set_value(hub_entries_on(at)); });
        s.hub_entries += future.get();
    }
    return s;
}

}  // namespace palvar::host
