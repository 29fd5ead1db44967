#pragma once
// A WebSocket spoken by hand over plain TCP, so that a test can look at the frames themselves, or
// leave them unread as a browser that does not read would.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge_server/raw_socket.hpp"
#include "bridge_server/ws_test_client.hpp"

namespace palvar::testing {

class RawWebSocket {
  public:
    // Opens /ws from `source` with `headers`, its receive buffer `receive_buffer` bytes (0: the
    // system's); throws unless the server upgrades it.
    explicit RawWebSocket(std::uint16_t port, const Headers& headers = {}, const std::string& source = "127.0.0.1",
                          int receive_buffer = 0)
        : socket_(port, source, receive_buffer) {
        std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        socket_.send(request + "\r\n");
        const std::string head = socket_.read_head();
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    }

    // Sends `text` as one masked text frame (a zero mask leaves the payload as it is).
    void send_text(const std::string& text) {
        if (text.size() > 0xffff) throw std::invalid_argument("a test's frame holds at most 64 KiB");
        std::string frame = "\x81";
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((text.size() >> 8) & 0xff);
            frame += static_cast<char>(text.size() & 0xff);
        }
        frame += std::string(4, '\0');
        if (!socket_.send(frame + text)) throw std::runtime_error("the server closed the connection");
    }

    struct Frame {
        bool fin = false;
        int opcode = 0;
        std::string payload;
    };
    // The next frame; nullopt once the server has closed the connection. Throws when `limit`
    // passes (a guard against a hang).
    std::optional<Frame> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto head = socket_.read_exactly(2, limit);
        if (!head) return std::nullopt;
        Frame frame;
        frame.fin = (static_cast<unsigned char>((*head)[0]) & 0x80) != 0;
        frame.opcode = static_cast<unsigned char>((*head)[0]) & 0x0f;
        std::uint64_t size = static_cast<unsigned char>((*head)[1]) & 0x7f;
        if (size >= 126) {
            const auto extended = socket_.read_exactly(size == 126 ? 2 : 8, limit);
            if (!extended) return std::nullopt;
            size = 0;
            for (char c : *extended) size = (size << 8) | static_cast<unsigned char>(c);
        }
        auto payload = socket_.read_exactly(static_cast<std::size_t>(size), limit);
        if (!payload) return std::nullopt;
        frame.payload = std::move(*payload);
        return frame;
    }
    // The next frame; throws when the server closes the connection instead.
    Frame read_frame(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto frame = next_frame(limit);
        if (!frame) throw std::runtime_error("the server closed the connection");
        return std::move(*frame);
    }

  private:
    RawSocket socket_;
};

}  // namespace palvar::testing
