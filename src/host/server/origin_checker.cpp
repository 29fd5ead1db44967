#include "host/server/origin_checker.hpp"

#include <algorithm>
#include <cctype>

#include "core/text.hpp"
#include "host/server/connection.hpp"

namespace palvar::host {

namespace {

// "host:port", with IPv6 addresses in brackets and the port left out where it is the default.
std::string authority(const std::string& host, std::uint16_t port) {
    // A colon in an unbracketed host marks an IPv6 address, so "::1" on port 8765 gives
    // "[::1]:8765", while "localhost" on port 80 gives just "localhost".
    const std::string name = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    return port == 80 ? name : name + ":" + std::to_string(port);
}

bool is_loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

}  // namespace

std::vector<std::string> split_origin_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Using "<=" lets a trailing comma produce one last empty piece, which is then dropped, so "a,
    // ,b," gives {"a", "b"} and "" gives an empty list.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string_view piece =
            core::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

OriginChecker::OriginChecker(const std::string& host, std::uint16_t port,
                             const std::vector<std::string>& extra_origins) {
    std::vector<std::string> hosts{host};
    if (is_loopback(host)) hosts = {"127.0.0.1", "localhost", "::1"};
    accept_host_header_ = host == "0.0.0.0" || host == "::" || host.empty();
    for (const auto& h : hosts) {
        if (h.empty() || h == "0.0.0.0" || h == "::") continue;
        origins_.push_back(core::lower("http://" + authority(h, port)));
    }
    for (const auto& o : extra_origins) {
        std::string origin = core::lower(core::trim(o));
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) origins_.push_back(origin);
    }
}

bool OriginChecker::validate_origin(const Connection& ws) const {
    return allowed(ws.request_header("Origin"), ws.request_header("Host"));
}

bool OriginChecker::allowed(std::string_view origin, std::string_view host_header) const {
    if (origin.empty()) return true;
    const std::string o = core::lower(origin);
    if (std::find(origins_.begin(), origins_.end(), o) != origins_.end()) return true;
    if (accept_host_header_ && !host_header.empty()) {
        const std::string h = core::lower(host_header);
        return o == "http://" + h || o == "https://" + h;
    }
    return false;
}

}  // namespace palvar::host
