// OriginChecker: the pages that may open a WebSocket or post a form.

#include "host/server/origin_checker.hpp"

#include <gtest/gtest.h>

namespace palvar::host {
namespace {

TEST(OriginCheckerTest, TheServersOwnOriginsAndListedOnesAreAllowed) {
    const OriginChecker loopback("127.0.0.1", 8765, {"https://app.example.org/"});
    struct Case {
        std::string origin;
        std::string host;
        bool allowed;
    };
    // Scheme and host compare without regard to case. localhost and [::1] on the bound port count
    // as the server's own origins. Another port is refused. A matching Host header does not rescue
    // a foreign origin on a loopback-bound server.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
        {"http://localhost:8765", "localhost:8765", true},
        {"HTTP://LOCALHOST:8765", "localhost:8765", true},
        {"http://[::1]:8765", "[::1]:8765", true},
        {"https://app.example.org", "127.0.0.1:8765", true},
        {"", "127.0.0.1:8765", true},  // no page: not a browser request
        {"http://127.0.0.1:9999", "127.0.0.1:8765", false},
        {"http://evil.example", "127.0.0.1:8765", false},
        {"http://evil.example:8765", "evil.example:8765", false},  // DNS rebinding: Host follows the page
        {"null", "127.0.0.1:8765", false},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback.allowed(c.origin, c.host), c.allowed) << c.origin;
}

TEST(OriginCheckerTest, AServerOnEveryAddressAlsoAcceptsTheOriginOfItsHostHeader) {
    const OriginChecker wildcard("0.0.0.0", 8765);
    EXPECT_TRUE(wildcard.allowed("http://192.168.1.5:8765", "192.168.1.5:8765"));
    EXPECT_FALSE(wildcard.allowed("http://evil.example", "192.168.1.5:8765"));
}

TEST(OriginCheckerTest, TheSettingListIsSplitOnCommas) {
    // Blanks around each entry are trimmed and empty pieces are dropped.
    EXPECT_EQ(split_origin_list(" https://a.example , ,https://b.example,"),
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_TRUE(split_origin_list("").empty());
}

}  // namespace
}  // namespace palvar::host
