#pragma once
// Internal to the bridge server's own sources (bridge_server.cpp, ws_connection.cpp,
// http_routes.cpp): the Beast and Asio types. Nothing else includes this header.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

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

// The limits of one WebSocket connection.
struct ConnectionLimits {
    std::size_t max_message_bytes = 1024 * 1024;
    std::size_t max_write_queue_bytes = 4 * 1024 * 1024;
    std::size_t max_write_queue_messages = 4096;
    // A message above this closes the connection (1009) instead of being skipped.
    std::size_t hard_message_bytes = 64 * 1024 * 1024;
};

// A Beast WebSocket as a bridge Connection (see connection.hpp).
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
  public:
    WsConnection(tcp::socket socket, const Request& request, std::string remote, const ConnectionLimits& limits,
                 core::Logger& logger, monitoring::PalvarMetrics& metrics);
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

  private:
    enum class Queued { Yes, Closed, Overflow };
    Queued enqueue(std::string text);
    void start_writer();
    Task<void> write_loop();

    // On the plain socket: the WebSocket keeps its own handshake and idle timers.
    websocket::stream<tcp::socket, false> ws_;
    std::string target_;
    std::string origin_;
    std::string host_;
    std::string cookie_;
    std::string remote_;
    const ConnectionLimits& limits_;
    core::Logger& logger_;
    monitoring::PalvarMetrics& metrics_;
    std::vector<std::string> queue_;
    std::size_t queue_head_ = 0;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
    std::optional<websocket::close_reason> close_reason_;
    asio::steady_timer writer_done_;
    beast::flat_buffer read_buffer_;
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
};

// Answers one HTTP request that is not a WebSocket upgrade.
Task<Response> handle_http(RouteContext& context, Request request, std::string remote);

// A small response with the headers every answer carries.
Response make_response(const Request& request, http::status status, std::string_view content_type, std::string body);

}  // namespace server_detail
}  // namespace palvar::host
