/*
 * Implements the blocking test client with Boost.Beast. Each HTTP request gets its own io_context
 * and socket and runs synchronously. WsClient keeps its context, stream, read buffer and close
 * state in Impl. Writes are synchronous, but reads are asynchronous reads driven by run_until in
 * short slices so that they can time out. The first failed read marks the client closed and
 * records the code and reason, and every read after that returns nullopt at once.
 */
#include "bridge_server/ws_test_client.hpp"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"

namespace palvar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs `ioc` until `done` or the limit; throws on time-out.
template <typename Done>
void run_until(asio::io_context& ioc, std::chrono::milliseconds limit, Done done) {
    // A context that ran out of work earlier stays stopped until restarted, so it is restarted
    // before running again.
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("timed out waiting for the server");
        // The 10 ms slices let the deadline be checked between them, so a limit may be overrun by
        // about one slice.
        ioc.run_for(std::chrono::milliseconds(10));
        if (ioc.stopped()) ioc.restart();
    }
}

}  // namespace

HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) {
    asio::io_context ioc;
    tcp::socket stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The 11 is HTTP/1.1.
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) request.set(name, value);
    // A POST with an empty body still gets a Content-Type and, through prepare_payload, a
    // Content-Length of 0.
    if (!body.empty() || method == "POST") {
        if (request[http::field::content_type].empty()) {
            request.set(http::field::content_type, "application/x-www-form-urlencoded");
        }
        request.body() = body;
        request.prepare_payload();
    }
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD response announces a length but carries no body, so the parser is told not to wait
    // for one.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    HttpResult result;
    result.status = static_cast<int>(response.result_int());
    for (const auto& field : response) {
        std::string name(field.name_string());
        // Names are lower-cased so that header() finds them whatever case the server used; a
        // repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.headers[name] = std::string(field.value());
    }
    result.body = response.body();
    beast::error_code ec;
    stream.shutdown(tcp::socket::shutdown_both, ec);
    return result;
}

std::string login_cookie(std::uint16_t port, const std::string& username, const std::string& password) {
    const auto result = http_request(port, "POST", "/login", "username=" + username + "&password=" + password);
    const std::string cookie = result.header("set-cookie");
    const auto end = cookie.find(';');
    // Answers "" unless the server redirected (303) and set the session cookie. For
    // "palvar_session=abc; Path=/" the answer is "palvar_session=abc"; with no ';', npos makes
    // substr keep the whole value. Username and password are sent without URL-encoding.
    if (result.status != 303 || cookie.rfind("palvar_session=", 0) != 0) return {};
    return cookie.substr(0, end);
}

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool closed = false;
    // 0 until closed, the peer's close code after a closing handshake, and -1 after any other read
    // error.
    int code = 0;
    std::string reason;
};

WsClient::WsClient(std::uint16_t port, const Headers& headers, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Adds the caller's headers to the upgrade request.
    impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    impl_->ws.read_message_max(64 * 1024 * 1024);
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
    // Unless already closed, the socket is shut without a closing handshake.
    if (!impl_->closed) {
        beast::error_code ec;
        impl_->ws.next_layer().close(ec);
    }
}

void WsClient::send(const std::string& text) {
    // Text mode is set on each send because send_binary switches the stream to binary.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds limit) {
    if (impl_->closed) return std::nullopt;
    bool done = false;
    beast::error_code result;
    // The buffer is emptied so that each read answers only the new message.
    impl_->buffer.consume(impl_->buffer.size());
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    try {
        run_until(impl_->ioc, limit, [&] { return done; });
    } catch (...) {
        // The read's handler captures locals by reference, so after a time-out the read is
        // cancelled and run to completion before the exception leaves.
        impl_->ws.next_layer().cancel();
        run_until(impl_->ioc, std::chrono::seconds(5), [&] { return done; });
        throw;
    }
    if (result) {
        impl_->closed = true;
        const auto reason = impl_->ws.reason();
        impl_->code = result == websocket::error::closed ? static_cast<int>(reason.code) : -1;
        impl_->reason = result == websocket::error::closed ? std::string(reason.reason.data(), reason.reason.size())
                                                           : result.message();
        return std::nullopt;
    }
    return beast::buffers_to_string(impl_->buffer.data());
}

core::Value WsClient::read_json(std::chrono::milliseconds limit) {
    auto text = read(limit);
    if (!text)
        throw std::runtime_error("the server closed the connection (" + std::to_string(impl_->code) + " " +
                                 impl_->reason + ")");
    return core::from_json(*text);
}

std::vector<std::string> WsClient::read_until_closed(std::chrono::milliseconds limit) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each read gets what is left of the overall limit. Once that runs out, run_until throws
    // rather than returning the messages read so far.
    while (auto text = read(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        messages.push_back(*text);
    }
    return messages;
}

void WsClient::close(std::uint16_t code) {
    beast::error_code ec;
    // Errors of the handshake are ignored, and the client counts as closed either way.
    impl_->ws.close(static_cast<websocket::close_code>(code), ec);
    impl_->closed = true;
}

void WsClient::drop() {
    beast::error_code ec;
    // The shutdown comes before the close, so the server sees the TCP connection end with no close
    // frame.
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl_->ws.next_layer().close(ec);
    impl_->closed = true;
}

bool WsClient::closed() const { return impl_->closed; }
int WsClient::close_code() const { return impl_->code; }
std::string WsClient::close_reason() const { return impl_->reason; }

}  // namespace palvar::testing
