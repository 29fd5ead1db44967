#pragma once
// Reading a server's messages in tests that check what a page sent, and in which order.

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_server/ws_test_client.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace palvar::testing {

// The worker pool's threads: at least two, one per core.
inline int pool_threads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

// The messages as JSON, one a line (for a failure's message).
inline std::string texts_of(const std::vector<core::Value>& messages) {
    std::string all;
    for (const core::Value& m : messages) all += core::to_json(m) + "\n";
    return all;
}

// The messages up to and including the first one that `last` accepts.
inline std::vector<core::Value> read_until(WsClient& client, const std::function<bool(const core::Value&)>& last) {
    std::vector<core::Value> messages;
    while (true) {
        messages.push_back(client.read_json());
        if (last(messages.back())) return messages;
    }
}

inline bool is_event(const core::Value& m, const char* event) { return m.get("event") == core::Value(event); }

}  // namespace palvar::testing
