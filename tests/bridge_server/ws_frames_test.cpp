// The frames of a connection's outgoing messages, read off the wire: each message leaves as one
// final text frame with the length its size needs, however large it is.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bridge_server/numbered_parts.hpp"
#include "bridge_server/server_fixture.hpp"
#include "core/json.hpp"

namespace palvar::testing {
namespace {

// A WebSocket spoken by hand over plain TCP, so that the frames themselves can be looked at.
class FrameReader {
  public:
    explicit FrameReader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("connect failed");
        send_bytes("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) head += read_bytes(1);
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("no upgrade: " + head);
    }
    ~FrameReader() { ::close(fd_); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Sends `text` as one masked text frame (a zero mask leaves the payload as it is).
    void send_text(const std::string& text) {
        std::string frame = "\x81";
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((text.size() >> 8) & 0xff);
            frame += static_cast<char>(text.size() & 0xff);
        }
        frame += std::string(4, '\0');
        send_bytes(frame + text);
    }

    struct Frame {
        bool fin = false;
        int opcode = 0;
        std::string payload;
    };
    Frame read_frame() {
        Frame frame;
        const std::string head = read_bytes(2);
        frame.fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
        frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
        std::uint64_t size = static_cast<unsigned char>(head[1]) & 0x7f;
        if (size >= 126) {
            const std::string extended = read_bytes(size == 126 ? 2 : 8);
            size = 0;
            for (char c : extended) size = (size << 8) | static_cast<unsigned char>(c);
        }
        frame.payload = read_bytes(static_cast<std::size_t>(size));
        return frame;
    }

  private:
    void send_bytes(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string read_bytes(std::size_t count) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.size() < count) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer in time");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
            if (n <= 0) throw std::runtime_error("the server closed the connection");
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    int fd_ = -1;
};

TEST(WsFrames, EveryMessageLeavesAsOneFinalTextFrameWhateverItsSize) {
    ServerFixture fx([](host::BridgeServerOptions& o) {
        o.allow_guests = true;
        o.events = host::default_event_map();
        o.events["parts"] = send_numbered_parts;
    });
    FrameReader browser(fx.port);
    const auto greeting = browser.read_frame();
    ASSERT_TRUE(greeting.fin);
    EXPECT_EQ(core::from_json(greeting.payload).get("event"), core::Value("connection_info"));

    // Sizes on either side of each length form (7 bits, 16 bits, 64 bits) and of 4 kB pieces.
    for (const std::size_t size : {10UL, 200UL, 5000UL, 70000UL, 300000UL}) {
        SCOPED_TRACE("size " + std::to_string(size));
        browser.send_text(parts_request("parts", 1, size));
        const auto part = browser.read_frame();
        ASSERT_TRUE(part.fin);
        EXPECT_EQ(part.opcode, 1);
        // Compared whole, without printing a large payload on a mismatch.
        const std::string expected = numbered_part(0, size);
        EXPECT_EQ(part.payload.size(), expected.size());
        EXPECT_TRUE(part.payload == expected);
        const auto done = browser.read_frame();
        ASSERT_TRUE(done.fin);
        EXPECT_EQ(done.payload, R"({"event":"parts_done"})");
    }
}

}  // namespace
}  // namespace palvar::testing
