// palvar_load: opens many browser-like WebSocket connections to a bridge server and holds them.
//
// It starts `palvar serve` on the demo app (or uses a running server given --port and --pid),
// logs in once, then opens connections in steps (100, 1000, 2500, 5000, 10000 by default), each
// connection sending the session cookie and waiting for its connection_info greeting. For every
// step it reports how fast the step's connections were opened and greeted, and the server's
// resident memory per open connection (its growth since before the first connection, divided by
// the connections open). The connections stay open until the end.
//
// The open-file limit is raised to the hard limit first (for this process and the server it
// starts); when that limit is what keeps a step from its count, the report says so.
//
//   palvar_load [--connections 100,1000,2500,5000,10000] [--in-flight 256]
//               [--server build/release/apps/palvar] [--app examples/demo]
//               [--user ada --password lovelace-demo] [--port P --pid PID]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::vector<std::size_t> steps{100, 1000, 2500, 5000, 10000};
    std::size_t in_flight = 256;
    std::string server = PALVAR_DEFAULT_SERVER;
    std::string app = PALVAR_DEFAULT_APP;
    std::string user = "ada";
    std::string password = "lovelace-demo";
    unsigned short port = 0;
    pid_t pid = 0;
};

std::vector<std::size_t> parse_steps(const std::string& text) {
    std::vector<std::size_t> steps;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ',')) steps.push_back(std::stoul(piece));
    return steps;
}

// Raises the soft open-file limit to the hard one; answers the limit now in force.
rlim_t raise_file_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Starts `palvar serve` on a free port; answers its pid and port (read from its first line).
std::pair<pid_t, unsigned short> start_server(const Options& options) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args = {options.server, "serve", options.app, "--port", "0", "--log-level", "error"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, options.server.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + options.server);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    // "Palvar is serving <app> at http://127.0.0.1:<port>/ ..."
    const auto at = line.find("http://127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("the server did not start: " + line);
    const unsigned short port = static_cast<unsigned short>(std::stoi(line.substr(at + 17)));
    // The read end stays open so the server's last line does not fail.
    return {pid, port};
}

std::string login(unsigned short port, const Options& options, double& seconds) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request{http::verb::post, "/login", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = "username=" + options.user + "&password=" + options.password;
    request.prepare_payload();
    const auto started = Clock::now();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string cookie(response[http::field::set_cookie]);
    if (cookie.rfind("palvar_session=", 0) != 0) throw std::runtime_error("the login was refused");
    return cookie.substr(0, cookie.find(';'));
}

struct Connection {
    explicit Connection(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buffer;
};

struct Load {
    asio::io_context ioc;
    tcp::endpoint endpoint;
    std::string cookie;
    std::vector<std::unique_ptr<Connection>> connections;
    std::size_t opening = 0;
    std::size_t greeted = 0;
    std::size_t failed = 0;
    std::string first_error;

    asio::awaitable<void> open(Connection& c) {
        auto fail = [&](const std::string& what, const beast::error_code& ec) {
            ++failed;
            --opening;
            if (first_error.empty()) first_error = what + ": " + ec.message();
        };
        auto [connect_ec] = co_await c.ws.next_layer().async_connect(endpoint, use_tuple);
        if (connect_ec) co_return fail("connect", connect_ec);
        c.ws.set_option(websocket::stream_base::decorator(
            [cookie = cookie](websocket::request_type& request) { request.set(http::field::cookie, cookie); }));
        auto [handshake_ec] = co_await c.ws.async_handshake("127.0.0.1", "/ws", use_tuple);
        if (handshake_ec) co_return fail("handshake", handshake_ec);
        auto [read_ec, n] = co_await c.ws.async_read(c.buffer, use_tuple);
        (void)n;
        if (read_ec) co_return fail("greeting", read_ec);
        if (beast::buffers_to_string(c.buffer.data()).find("\"connection_info\"") == std::string::npos) {
            co_return fail("greeting", beast::error_code());
        }
        ++greeted;
        --opening;
        // Hold the connection: keep a read pending (it answers the server's pings).
        while (true) {
            c.buffer.consume(c.buffer.size());
            auto [ec, m] = co_await c.ws.async_read(c.buffer, use_tuple);
            (void)m;
            if (ec) break;
        }
    }

    // Opens connections until `target` are open, at most `in_flight` at a time.
    asio::awaitable<void> grow(std::size_t target, std::size_t in_flight) {
        asio::steady_timer pause(ioc);
        while (connections.size() < target) {
            if (opening >= in_flight) {
                pause.expires_after(std::chrono::microseconds(200));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            connections.push_back(std::make_unique<Connection>(ioc));
            ++opening;
            asio::co_spawn(ioc, open(*connections.back()), asio::detached);
        }
        while (opening > 0) {
            pause.expires_after(std::chrono::microseconds(500));
            co_await pause.async_wait(use_tuple);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--connections")
            options.steps = parse_steps(next());
        else if (arg == "--in-flight")
            options.in_flight = std::stoul(next());
        else if (arg == "--server")
            options.server = next();
        else if (arg == "--app")
            options.app = next();
        else if (arg == "--user")
            options.user = next();
        else if (arg == "--password")
            options.password = next();
        else if (arg == "--port")
            options.port = static_cast<unsigned short>(std::stoi(next()));
        else if (arg == "--pid")
            options.pid = std::stoi(next());
        else {
            std::cerr << "palvar_load: unknown argument " << arg << "\n";
            return 2;
        }
    }

    const rlim_t file_limit = raise_file_limit();
    std::cout << "palvar_load: open-file limit " << file_limit
              << " (raised to the hard limit; the server inherits it)\n";
    pid_t server_pid = options.pid;
    unsigned short port = options.port;
    const bool own_server = port == 0;
    if (own_server) std::tie(server_pid, port) = start_server(options);
    std::cout << "palvar_load: server pid " << server_pid << " on port " << port << "\n";

    int status = 0;
    try {
        double login_seconds = 0;
        Load load;
        load.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
        load.cookie = login(port, options, login_seconds);
        std::cout << "palvar_load: login took " << static_cast<int>(login_seconds * 1000) << " ms (Argon2id)\n";
        // Let the password check's memory go back before the baseline is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long base_kb = resident_kb(server_pid);
        std::cout << "palvar_load: server resident memory before connecting: " << base_kb << " kB\n\n";
        std::printf("%12s %14s %14s %18s\n", "connections", "conn/s (step)", "server RSS kB", "kB per connection");

        // This process needs one descriptor per connection, plus a few of its own.
        const std::size_t usable = file_limit > 64 ? static_cast<std::size_t>(file_limit) - 64 : 0;
        for (std::size_t target : options.steps) {
            bool capped = false;
            if (target > usable) {
                target = usable;
                capped = true;
            }
            if (target <= load.connections.size()) continue;
            const std::size_t before = load.greeted;
            const auto started = Clock::now();
            asio::co_spawn(load.ioc, load.grow(target, options.in_flight), asio::detached);
            load.ioc.restart();
            while (load.connections.size() < target || load.opening > 0)
                load.ioc.run_for(std::chrono::milliseconds(50));
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            load.ioc.poll();
            const long rss = resident_kb(server_pid);
            const double rate = static_cast<double>(load.greeted - before) / seconds;
            const double per =
                load.greeted > 0 ? static_cast<double>(rss - base_kb) / static_cast<double>(load.greeted) : 0;
            std::printf("%12zu %14.0f %14ld %18.1f\n", load.greeted, rate, rss, per);
            if (capped) {
                std::cout << "palvar_load: the open-file limit (" << file_limit
                          << "), not the server, capped this step at " << target << " connections\n";
            }
            if (load.failed > 0) {
                std::cout << "palvar_load: " << load.failed << " connections failed (first: " << load.first_error
                          << ")\n";
                status = 1;
                break;
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "palvar_load: " << error.what() << "\n";
        status = 1;
    }
    if (own_server) {
        kill(server_pid, SIGTERM);
        int wait_status = 0;
        waitpid(server_pid, &wait_status, 0);
    }
    return status;
}
