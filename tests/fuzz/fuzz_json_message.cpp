// Fuzz target: the WebSocket message entry point. The input is one or more messages (one per
// line) as a browser sends them on one connection. Each is read as the server reads it (JSON
// within the size and depth caps, an object naming a known event) and, when it names one, handed
// to the event map's handler with a stand-in connection, the connection's own framework
// instance, walker and message hub over a small app, as the server wires them. Nothing a browser
// sends may crash the handlers or escape them as anything but an ordinary error (which the
// server answers as an "error" event).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/events/interaction_events.hpp"
#include "bridge/events/menu_choice_events.hpp"
#include "bridge/events/table_paging_events.hpp"
#include "bridge/message_hub.hpp"
#include "bridge/monitoring.hpp"
#include "bridge/server/socket_session.hpp"
#include "bridge_server/event_map.hpp"
#include "core/errors.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/cache_manager.hpp"
#include "host/server/connection_info.hpp"
#include "host/wizard/walker.hpp"

namespace {

using palvar::host::Connection;
using palvar::host::Task;

class StandInConnection final : public Connection {
  public:
    Task<void> send(std::string text) override {
        if (closed_) throw palvar::host::ConnectionClosed("closed");
        sent_bytes += text.size();
        co_return;
    }
    Task<void> close(std::uint16_t, std::string) override {
        closed_ = true;
        co_return;
    }
    Task<std::optional<std::string>> receive() override {
        if (incoming.empty()) co_return std::nullopt;
        std::string text = std::move(incoming.front());
        incoming.pop_front();
        co_return text;
    }
    bool send_from_worker(std::string text, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        sent_bytes += text.size();
        return !closed_;
    }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "127.0.0.1:5000"; }
    std::string request_header(std::string_view) const override { return {}; }
    bool is_open() const override { return !closed_; }

    std::deque<std::string> incoming;
    std::size_t sent_bytes = 0;

  private:
    std::mutex mutex_;
    bool closed_ = false;
};

struct ScratchApp {
    ScratchApp() {
        std::string pattern = (std::filesystem::temp_directory_path() / "palvar-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        write("app.yaml", "name: Fuzz app\n");
        write("UI/ui.main.yaml",
              "Root:\n"
              "  Hello:\n"
              "    vH1: Fuzz\n"
              "    vText: \"{{ vHat[0] }} and vHat[Hello]\"\n"
              "  Call:\n"
              "    vFunc: \"&echo('x', vHat[0])\"\n"
              "  Who:\n"
              "    vDisplay: {event: vInput, name: who, label: Who}\n"
              "  Press:\n"
              "    vDisplay: {event: button, label: Go, action: \"&echo(vHat[0], 'x')\"}\n"
              "Other:\n"
              "  Table:\n"
              "    vTable: [[a, b], [1, 2]]\n"
              "  List:\n"
              "    vUL: [one, two]\n"
              "Menu:\n"
              "  ~Main*:\n"
              "    - ^Show: Show\n"
              "    - $Other: Other\n"
              "  ^Show:\n"
              "    vText: shown\n");
    }
    ~ScratchApp() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary | std::ios::trunc) << text;
    }
    std::filesystem::path root;
};

palvar::host::AuthOptions guests() {
    palvar::host::AuthOptions options;
    options.allow_guests = true;
    return options;
}

// What the server shares between connections.
struct Shared {
    ScratchApp app;
    halcor::SharedApp shared{app.root};
    core::NullLogger logger;
    palvar::host::CacheManager cache;
    palvar::host::ConnectionInfoManager info{core::Value::dict({{"app_name", "Fuzz app"}})};
    palvar::host::AuthManager auth{logger, guests(), [this] { return halcor::Halcor::for_bridge(shared, &logger); }};
    palvar::host::EventMap events = palvar::host::default_event_map();
    palvar::host::ClientSet clients;
    palvar::host::UserConnections user_connections;
    palvar::host::ConnectionUsers connection_users;
    palvar::host::SessionIdSet live_session_ids;
    palvar::menu_choice_events::PausedWalkers paused_walkers{64};
    boost::asio::io_context io{1};
};

// One connection's objects, as the server builds them when it accepts a connection.
struct Scope {
    explicit Scope(Shared& s) : instance(s.shared, &s.logger) {
        hub = std::make_unique<palvar::message_hub::MessageHub>(s.logger, &s.cache, instance.halcor.get(),
                                                                instance.walker.get(), &s.info, &s.auth);
        view.logger = &s.logger;
        view.auth = &s.auth;
        view.halcor = instance.halcor.get();
        view.walker = instance.walker.get();
        view.clients = &s.clients;
        view.metrics = &palvar::monitoring::get_metrics();
        view.user_connections = &s.user_connections;
        view.connection_users = &s.connection_users;
        view.connection_info = &s.info;
        view.message_hub = hub.get();
        view.cache = &s.cache;
        view.live_session_ids = &s.live_session_ids;
        view.broadcast = [](std::string, Connection*) -> Task<void> { co_return; };
        client_events = std::make_unique<palvar::interaction_events::ClientEvents>(view, &s.auth);
        view.client_events = client_events.get();
        menu_events = std::make_unique<palvar::menu_choice_events::MenuEvents>(view, s.paused_walkers);
        view.menu_events = menu_events.get();
        table_events = std::make_unique<palvar::table_paging_events::TableEvents>(view);
        view.table_events = table_events.get();
        hub->_walker_events->on_menu_pause = [this](Connection& ws, const core::Value& keys, const core::Value& id) {
            menu_events->page_stopped_at_menu(ws, keys, id);
        };
        view.handle_message = [this, &s](Connection&, std::string text) -> Task<void> {
            palvar::host::ReadMessage message = palvar::host::read_message(text, s.events, 64 * 1024, 32);
            if (message.handler == nullptr) {
                // Every text is either handled or refused with a reason.
                if (message.refusal.empty()) std::abort();
                co_return;
            }
            boost::asio::co_spawn(s.io, dispatch(*this, *message.handler, std::move(message.data)), rethrow);
        };
        session = std::make_unique<palvar::socket_session::SocketSession>(view);
    }
    halcor::BridgeInstance instance;
    std::unique_ptr<palvar::message_hub::MessageHub> hub;
    palvar::host::ServerObject view;
    std::unique_ptr<palvar::interaction_events::ClientEvents> client_events;
    std::unique_ptr<palvar::menu_choice_events::MenuEvents> menu_events;
    std::unique_ptr<palvar::table_paging_events::TableEvents> table_events;
    StandInConnection ws;
    std::unique_ptr<palvar::socket_session::SocketSession> session;

    static void rethrow(std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    }
    static Task<void> dispatch(Scope& scope, const palvar::host::EventHandler& handler, core::Value data) {
        try {
            co_await handler(scope.view, scope.ws, std::move(data));
        } catch (const palvar::host::ConnectionClosed&) {
        } catch (const core::Error&) {
            // Answered to the browser as an "error" event.
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Shared* shared = new Shared;  // kept to the end: worker threads belong to its loop
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto scope = std::make_unique<Scope>(*shared);
    std::size_t start = 0;
    while (start <= input.size() && scope->ws.incoming.size() < 8) {
        const auto end = std::min(input.find('\n', start), input.size());
        scope->ws.incoming.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    // The connection's life: greeting, the messages, the end of the input as a clean close, and
    // the cleanup; the handlers it started finish before the loop stops.
    boost::asio::co_spawn(shared->io, scope->session->handle_client(scope->ws), Scope::rethrow);
    shared->io.restart();
    shared->io.run();
    return 0;
}
