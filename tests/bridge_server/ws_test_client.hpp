#pragma once
// A blocking HTTP and WebSocket client for driving a real bridge server in tests (Boost.Beast
// inside ws_test_client.cpp only). Every wait has a time limit; a wait that runs out throws. The
// default limits only guard against a hang: a busy machine (sanitizers, other builds) may take
// long over a reply.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace palvar::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request on its own connection to 127.0.0.1:port.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const Headers& headers = {});
// Logs in through the login form; answers the Cookie header value ("palvar_session=...") or "".
std::string login_cookie(std::uint16_t port, const std::string& username, const std::string& password);

class WsClient {
  public:
    // Opens ws://127.0.0.1:port<target> with the given extra request headers. Throws when the
    // handshake fails.
    explicit WsClient(std::uint16_t port, const Headers& headers = {}, const std::string& target = "/ws");
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next text message; nullopt once the server has closed (see close_code()).
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The next message parsed as JSON; throws when the connection closes instead.
    core::Value read_json(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Reads until the server closes; answers the messages read on the way.
    std::vector<std::string> read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void close(std::uint16_t code = 1000);
    // Drops the TCP connection without a closing handshake.
    void drop();

    bool closed() const;
    int close_code() const;
    std::string close_reason() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace palvar::testing
