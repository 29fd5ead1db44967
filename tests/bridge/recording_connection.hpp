#pragma once
// A connection that keeps every text it is sent, for event tests that need no socket.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/server/connection.hpp"

namespace palvar::testing {

class RecordingConnection : public host::Connection {
  public:
    explicit RecordingConnection(std::string address = "") : address_(std::move(address)) {}

    std::vector<std::string> sent;
    bool fail_sends = false;  // sends throw as on a connection that has closed
    host::Task<void> send(std::string text) override {
        if (fail_sends) throw host::ConnectionClosed("The connection is closed");
        sent.push_back(std::move(text));
        co_return;
    }
    host::Task<void> close(std::uint16_t, std::string) override { co_return; }
    host::Task<std::optional<std::string>> receive() override { co_return std::nullopt; }
    bool send_from_worker(std::string, std::chrono::milliseconds) override { return false; }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return address_; }
    std::string request_header(std::string_view) const override { return ""; }
    bool is_open() const override { return true; }

    // Everything sent, one text a line.
    std::string all() const {
        std::string out;
        for (const std::string& text : sent) out += text + "\n";
        return out;
    }

  private:
    std::string address_;
};

// A recording connection from a loopback client address.
class LoopbackRecordingConnection : public RecordingConnection {
  public:
    LoopbackRecordingConnection() : RecordingConnection("127.0.0.1:5000") {}
};

}  // namespace palvar::testing
