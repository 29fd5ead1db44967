#pragma once
// OriginChecker: which web pages may open a WebSocket (or post a login) to this server.
//
// A browser names the page that makes a request in its Origin header ("http://127.0.0.1:8765").
// The request is allowed when the origin is one of the allowed origins (compared without regard
// to letter case). A request without an Origin header does not come from a web page (browsers
// always send it on WebSocket upgrades and form posts) and is allowed; such a client still has
// to authenticate like any other.
//
// The allowed origins are the server's own address (and, for a loopback address, the other
// loopback names: localhost, 127.0.0.1, [::1]) plus any listed in the setting
// PALVAR_ALLOWED_ORIGINS (comma-separated). A server listening on every address (0.0.0.0 or ::)
// has no one address of its own: it also accepts the origin named by the request's Host header.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace palvar::host {

class Connection;

class OriginChecker {
  public:
    // `host` and `port`: where the server listens; `extra_origins`: more allowed origins.
    OriginChecker(const std::string& host, std::uint16_t port, const std::vector<std::string>& extra_origins = {});

    // Whether the connection's opening request comes from an allowed page.
    bool validate_origin(const Connection& ws) const;
    // The same test on the two header values ("" for an absent header).
    bool allowed(std::string_view origin, std::string_view host_header) const;

    const std::vector<std::string>& origins() const { return origins_; }

  private:
    std::vector<std::string> origins_;  // lower case
    bool accept_host_header_ = false;
};

// The comma-separated list of a setting, trimmed, without empty entries.
std::vector<std::string> split_origin_list(std::string_view text);

}  // namespace palvar::host
