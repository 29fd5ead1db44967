#pragma once
// A real bridge server on a free loopback port, running its loop on a thread of its own, over a
// throw-away app with the two test users of TEST_APP_YAML.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "bridge/monitoring.hpp"
#include "bridge_server/bridge_server.hpp"
#include "core/logger.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/prometheus_text.hpp"
#include "host/server/test_users.hpp"

namespace palvar::testing {

// Waits until `done` holds; false when `limit` ran out first. The limit only guards against a
// hang: a busy machine (sanitizers, other builds) may take long over what is awaited.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ServerFixture {
  public:
    // `configure` may change the options before the server is built.
    explicit ServerFixture(const std::function<void(host::BridgeServerOptions&)>& configure = {}) {
        app.write("app.yaml", TEST_APP_YAML);
        app.write("schemas/notes.yaml", "notes:\n  id: {type: int, primary_key: true}\n  text: {type: str}\n");
        app.write("web/index.html", "<!doctype html><title>app</title>");
        app.write("web/login.html", "<!doctype html><title>login</title>");
        app.write("web/css/site.css", "body {}");
        host::BridgeServerOptions options;
        options.app_dir = app.root();
        options.web_dir = app.root() / "web";
        options.port = 0;
        options.logger = &logger;
        options.metrics = &metrics;
        options.allow_guests = false;
        if (configure) configure(options);
        server = std::make_unique<host::BridgeServer>(std::move(options));
        port = server->start();
        thread = std::thread([this] {
            server->run();
            finished = true;
        });
    }
    ~ServerFixture() {
        if (!stop()) thread.join();
    }

    // Shuts the server down and waits for its loop to end; answers whether it ended in time.
    bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!thread.joinable()) return true;
        server->request_shutdown();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread.join();
        return true;
    }

    host::BridgeServer::Snapshot snapshot() { return server->snapshot(); }

    halcor::testing::TempApp app;
    core::RecordingLogger logger;
    host::prometheus::Registry registry;
    monitoring::PalvarMetrics metrics{true, &registry};
    std::unique_ptr<host::BridgeServer> server;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
};

}  // namespace palvar::testing
