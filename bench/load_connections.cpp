// palvar_load: drives a bridge server over many browser-like WebSocket connections.
//
// It starts `palvar serve` on a copy of the demo app with two benchmark pages added (or uses a
// running server given --port and --pid, which must serve those pages), logs in once, and then:
//
// 1. Connections (--mode connections or all): opens connections in steps (100, 1000, 2500, 5000,
//    10000 by default), each sending the session cookie and waiting for its connection_info
//    greeting. For every step it reports how fast the step's connections were opened and
//    greeted, and the server's resident memory per open connection (its growth since before the
//    first connection, divided by the connections open). The connections stay open.
// 2. Page loads (--mode pages or all): for each concurrency (1 and 100 by default), that many
//    connections each load a page again and again for --seconds: a page that arrives in one
//    chunk, and a 20-step page with one gate (which its own action completes). It reports page
//    loads per second and the p50 and p99 times from the request to "completed". In the same run
//    it measures the echo ceiling: a bare Beast WebSocket echo server in this process, driven by
//    the same client with messages of a page request's size; a page load's rate is set against
//    the echo round trips at the same concurrency (the aim for the one-chunk page: 1/4 or more).
//
// The open-file limit is raised to the hard limit first (for this process and the server it
// starts); when that limit is what keeps a step from its count, the report says so.
//
//   palvar_load [--mode all|connections|pages] [--connections 100,1000,2500,5000,10000]
//               [--in-flight 256] [--concurrency 1,100] [--seconds 5]
//               [--server build/release/apps/palvar] [--app examples/demo]
//               [--user ada --password lovelace-demo] [--port P --pid PID]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    std::string mode = "all";
    std::vector<std::size_t> steps{100, 1000, 2500, 5000, 10000};
    std::size_t in_flight = 256;
    std::vector<std::size_t> concurrency{1, 100};
    double seconds = 5;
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
std::pair<pid_t, unsigned short> start_server(const Options& options, const std::string& app) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // Every connection comes from this one address: the per-address cap is lifted.
    std::vector<std::string> args = {
        options.server, "serve", app, "--port", "0", "--log-level", "error", "--max-connections-per-address",
        "1000000"};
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

// The benchmark pages, added to the page file of a copy of the app.
constexpr const char* kBenchPages = R"yaml(
# Added by palvar_load.
Bench_One:
  Title: {vH2: One chunk}
  Text: {vText: A page that arrives in one chunk.}
  List: {vUL: [one, two, three]}
Bench_Gate:
  S01: {vText: Step 1}
  S02: {vText: Step 2}
  S03: {vText: Step 3}
  S04: {vText: Step 4}
  S05: {vText: Step 5}
  S06: {vText: Step 6}
  S07: {vText: Step 7}
  S08: {vText: Step 8}
  S09: {vText: Step 9}
  S10!: [{vFunc: "&now()"}]
  S11: {vText: Step 11}
  S12: {vText: Step 12}
  S13: {vText: Step 13}
  S14: {vText: Step 14}
  S15: {vText: Step 15}
  S16: {vText: Step 16}
  S17: {vText: Step 17}
  S18: {vText: Step 18}
  S19: {vText: Step 19}
  S20: {vText: Step 20}
)yaml";

// A copy of the app (its files, not its database) with the benchmark pages; removed at exit.
struct BenchApp {
    explicit BenchApp(const std::string& source) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "palvar-load-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        for (const char* part : {"app.yaml", "UI", "schemas"}) {
            if (fs::exists(fs::path(source) / part))
                fs::copy(fs::path(source) / part, dir / part, fs::copy_options::recursive);
        }
        std::ofstream(dir / "UI" / "ui.main.yaml", std::ios::app) << kBenchPages;
    }
    ~BenchApp() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A bare Beast WebSocket echo server on its own thread: the ceiling a bridge server's round trip
// is set against.
class EchoServer {
  public:
    EchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(ioc_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~EchoServer() {
        ioc_.stop();
        thread_.join();
    }
    unsigned short port = 0;

  private:
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
        }
    }
    static asio::awaitable<void> session(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [accept_ec] = co_await ws.async_accept(use_tuple);
        if (accept_ec) co_return;
        beast::flat_buffer buffer;
        while (true) {
            auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
            (void)n;
            if (read_ec) co_return;
            ws.text(true);
            auto [write_ec, m] = co_await ws.async_write(buffer.data(), use_tuple);
            (void)m;
            if (write_ec) co_return;
            buffer.consume(buffer.size());
        }
    }
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// Round trips over `concurrency` connections for a while: each connection sends `request`, reads
// until a message holding `done_mark` (the echo: any message) and starts again.
struct RoundTrips {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::string error;
};

RoundTrips measure(unsigned short port, const std::string& cookie, std::size_t concurrency, const std::string& request,
                   const std::string& done_mark, double seconds) {
    asio::io_context ioc;
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<double> latencies;
    std::size_t done = 0;
    std::size_t ready = 0;
    std::string error;
    bool measuring = false;
    bool stop = false;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto client = [&](Connection& c) -> asio::awaitable<void> {
        auto fail = [&](const std::string& what) {
            if (error.empty() && !stop) error = what;
        };
        auto [connect_ec] = co_await c.ws.next_layer().async_connect(endpoint, use_tuple);
        if (connect_ec) co_return fail("connect: " + connect_ec.message());
        c.ws.next_layer().set_option(tcp::no_delay(true));
        c.ws.set_option(websocket::stream_base::decorator(
            [cookie](websocket::request_type& r) { r.set(http::field::cookie, cookie); }));
        auto [handshake_ec] = co_await c.ws.async_handshake("127.0.0.1", "/ws", use_tuple);
        if (handshake_ec) co_return fail("handshake: " + handshake_ec.message());
        if (!cookie.empty()) {  // the bridge greets first
            auto [greet_ec, g] = co_await c.ws.async_read(c.buffer, use_tuple);
            (void)g;
            if (greet_ec) co_return fail("greeting: " + greet_ec.message());
            c.buffer.consume(c.buffer.size());
        }
        ++ready;
        while (!stop) {
            const auto started = Clock::now();
            c.ws.text(true);
            auto [write_ec, w] = co_await c.ws.async_write(asio::buffer(request), use_tuple);
            (void)w;
            if (write_ec) co_return fail("write: " + write_ec.message());
            while (true) {
                auto [read_ec, r] = co_await c.ws.async_read(c.buffer, use_tuple);
                (void)r;
                if (read_ec) co_return fail("read: " + read_ec.message());
                const std::string text = beast::buffers_to_string(c.buffer.data());
                c.buffer.consume(c.buffer.size());
                if (text.find("\"error\"") != std::string::npos) co_return fail("answer: " + text);
                if (done_mark.empty() || text.find(done_mark) != std::string::npos) break;
            }
            if (measuring) {
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                ++done;
            }
        }
    };
    for (std::size_t i = 0; i < concurrency; ++i) {
        connections.push_back(std::make_unique<Connection>(ioc));
        asio::co_spawn(ioc, client(*connections.back()), asio::detached);
    }
    while (ready < concurrency && error.empty()) ioc.run_for(std::chrono::milliseconds(20));
    ioc.run_for(std::chrono::milliseconds(500));  // warm up
    measuring = true;
    const auto started = Clock::now();
    ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    measuring = false;
    stop = true;
    for (auto& c : connections) {
        beast::error_code ignored;
        c->ws.next_layer().close(ignored);
    }
    ioc.run_for(std::chrono::milliseconds(200));
    RoundTrips out;
    out.per_second = static_cast<double>(done) / elapsed;
    out.p50_ms = percentile(latencies, 0.50);
    out.p99_ms = percentile(latencies, 0.99);
    out.error = error;
    return out;
}

// Opens connections in steps and holds them; closes them all at the end.
int run_connections(const Options& options, unsigned short port, const std::string& cookie, pid_t server_pid,
                    rlim_t file_limit) {
    int status = 0;
    Load load;
    load.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    load.cookie = cookie;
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
        while (load.connections.size() < target || load.opening > 0) load.ioc.run_for(std::chrono::milliseconds(50));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        load.ioc.poll();
        const long rss = resident_kb(server_pid);
        const double rate = static_cast<double>(load.greeted - before) / seconds;
        const double per =
            load.greeted > 0 ? static_cast<double>(rss - base_kb) / static_cast<double>(load.greeted) : 0;
        std::printf("%12zu %14.0f %14ld %18.1f\n", load.greeted, rate, rss, per);
        if (capped) {
            std::cout << "palvar_load: the open-file limit (" << file_limit << "), not the server, capped this step at "
                      << target << " connections\n";
        }
        if (load.failed > 0) {
            std::cout << "palvar_load: " << load.failed << " connections failed (first: " << load.first_error << ")\n";
            status = 1;
            break;
        }
    }
    // The page loads that may follow run without these connections.
    for (auto& c : load.connections) {
        beast::error_code ignored;
        c->ws.next_layer().close(ignored);
    }
    load.ioc.restart();
    load.ioc.run_for(std::chrono::milliseconds(500));
    return status;
}

int run_pages(const Options& options, unsigned short port, const std::string& cookie) {
    EchoServer echo;
    const std::string one =
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_One","_requestId":"bench"})";
    const std::string gate =
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_Gate","_requestId":"bench"})";
    const std::string completed = R"("result":"completed")";
    std::printf("\n%-26s %11s %12s %10s %10s %14s\n", "page loads", "connections", "per second", "p50 ms", "p99 ms",
                "of echo ceiling");
    int status = 0;
    for (const std::size_t n : options.concurrency) {
        const RoundTrips ceiling = measure(echo.port, "", n, one, "", options.seconds);
        const RoundTrips single = measure(port, cookie, n, one, completed, options.seconds);
        const RoundTrips gated = measure(port, cookie, n, gate, completed, options.seconds);
        auto row = [&](const char* name, const RoundTrips& r) {
            std::printf("%-26s %11zu %12.0f %10.3f %10.3f %14.2f\n", name, n, r.per_second, r.p50_ms, r.p99_ms,
                        ceiling.per_second > 0 ? r.per_second / ceiling.per_second : 0);
            if (!r.error.empty()) {
                std::cout << "palvar_load: " << name << ": " << r.error << "\n";
                status = 1;
            }
        };
        row("echo ceiling (bare Beast)", ceiling);
        row("one-chunk page", single);
        row("20 steps, one gate", gated);
    }
    std::cout << "palvar_load: aim: the one-chunk page at 0.25 or more of the echo ceiling\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--mode")
            options.mode = next();
        else if (arg == "--connections")
            options.steps = parse_steps(next());
        else if (arg == "--concurrency")
            options.concurrency = parse_steps(next());
        else if (arg == "--seconds")
            options.seconds = std::stod(next());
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
    std::unique_ptr<BenchApp> bench_app;
    if (own_server) {
        bench_app = std::make_unique<BenchApp>(options.app);
        std::tie(server_pid, port) = start_server(options, bench_app->dir.string());
    }
    std::cout << "palvar_load: server pid " << server_pid << " on port " << port << "\n";

    int status = 0;
    try {
        double login_seconds = 0;
        const std::string cookie = login(port, options, login_seconds);
        std::cout << "palvar_load: login took " << static_cast<int>(login_seconds * 1000) << " ms (Argon2id)\n";
        // Let the password check's memory go back before the baseline is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (options.mode != "pages") status = run_connections(options, port, cookie, server_pid, file_limit);
        if (options.mode != "connections" && status == 0) status = run_pages(options, port, cookie);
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
