#pragma once
// Plain TCP connections to a test server, for requests no well-behaved client would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace palvar::testing {

// A TCP connection to the server from `source` (any 127.x.y.z is this machine), so that one test
// can act as several client addresses.
class RawSocket {
  public:
    RawSocket(std::uint16_t port, const std::string& source = "127.0.0.1", int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            // Segments of a network's size rather than loopback's 64 KB, so that the server's end
            // does not grow a send buffer of megabytes for a reader that takes nothing.
            const int segment = 1400;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) fail("bind");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
    }
    ~RawSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // Sends all of `bytes`; false once the server has closed the connection.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Everything the server sends until it closes the connection; throws when `limit` passes. The
    // default limit only guards against a hang: a busy machine may take long over an answer.
    std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            wait_readable(deadline, "the server did not close the connection in time");
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads up to the end of an HTTP head ("\r\n\r\n"); what came with it stays unread.
    std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find("\r\n\r\n") == std::string::npos) {
            wait_readable(deadline, "no answer in time");
            char c = 0;
            if (::recv(fd_, &c, 1, 0) <= 0) break;
            out += c;
        }
        return out;
    }

    // Exactly `count` bytes; nullopt when the server closes the connection first. Throws when
    // `limit` passes (a guard against a hang).
    std::optional<std::string> read_exactly(std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            wait_readable(deadline, "no answer in time");
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
            if (n <= 0) return std::nullopt;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True once the server has closed the connection; what it sent before (the answer to a
    // refused connection) is read and dropped.
    bool closed_by_server() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return false;
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

  private:
    // Waits until something can be read (or the connection has ended); throws `late` once
    // `deadline` has passed.
    void wait_readable(std::chrono::steady_clock::time_point deadline, const char* late) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error(late);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) return;
        }
    }

    [[noreturn]] void fail(const char* what) {
        const std::string error = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(std::string(what) + ": " + error);
    }

    int fd_ = -1;
};

// The status code of a raw HTTP answer ("HTTP/1.1 431 ..."), or 0.
inline int status_of(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

}  // namespace palvar::testing
