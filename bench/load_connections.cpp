// palvar_load: drives a bridge server over many browser-like WebSocket connections.
//
// It starts `palvar serve` on a copy of the demo app with two benchmark pages added, as a user
// starts it (its default log level, unless --log-level names one), or uses a running server given
// --port and --pid, which must serve those pages; it logs in once, and then:
//
// 1. Connections (--mode connections or all): opens connections in steps (100, 1000, 2500, 5000,
//    10000 by default), each sending the session cookie and waiting for its connection_info
//    greeting. For every step it reports how fast the step's connections were opened and
//    greeted, and the server's resident memory per open connection (its growth since before the
//    first connection, divided by the connections open). The connections stay open.
// 2. Page loads (--mode pages or all): for each concurrency (1 and 100 by default), that many
//    connections each load a page again and again for --seconds: a page that arrives in one
//    chunk, and a 20-step page with one gate (which its own action completes). It reports page
//    loads per second, the p50 and p99 times from the request to "completed", and the server's
//    CPU time per page (from /proc). Beside them:
//    - the echo ceiling: a bare Beast WebSocket echo server in its own process (this program
//      with --echo-server) with as many event loops as the server and pinned to the same cores,
//      driven by the same client with messages of a page request's size;
//    - the Python peer (bench/baseline/page_server.py, asyncio and python3-websockets) doing the
//      same one-chunk page load with as many processes as the server has loops, on the same
//      cores; its replies are first checked to be byte for byte the server's.
//    Beside the server as started by default, the same server started with --log-level error
//    loads the one-chunk page too: what the default log level costs.
//    Then the one-chunk page at the highest concurrency on 1, 2 and 4 loops (each on as many
//    cores), for how throughput grows with loops. With --only-one-chunk, only the one-chunk page
//    runs against the server at each concurrency (for profiling the server under one load).
//
// The servers run on --server-cpus (the first --threads of them), this program's client threads
// on --load-cpus. The open-file limit is raised to the hard limit first (for this process and
// the servers it starts); when that limit is what keeps a step from its count, the report says so.
//
//   palvar_load [--mode all|connections|pages] [--connections 100,1000,2500,5000,10000]
//               [--in-flight 256] [--concurrency 1,100] [--seconds 5] [--threads 2]
//               [--scaling 1,2,4] [--server-cpus 0-3] [--load-cpus 4-7]
//               [--server build/release-pgo/apps/palvar] [--app examples/demo] [--peer page_server.py]
//               [--log-level LEVEL]
//               [--user ada --password lovelace-demo] [--port P --pid PID] [--only-one-chunk]
//   palvar_load --echo-server [--threads N]     (the echo ceiling's own process)

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/bench_pages.hpp"
#include "support/server_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using bench::Child;
using bench::port_after;
using bench::resident_kb;
using bench::start_child;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string mode = "all";
    std::vector<std::size_t> steps{100, 1000, 2500, 5000, 10000};
    std::size_t in_flight = 256;
    std::vector<std::size_t> concurrency{1, 100};
    double seconds = 5;
    std::size_t threads = 2;
    std::vector<std::size_t> scaling{1, 2, 4};
    std::string server_cpus = "0-3";
    std::string load_cpus = "4-7";
    std::string server = PALVAR_DEFAULT_SERVER;
    std::string app = PALVAR_DEFAULT_APP;
    std::string peer = PALVAR_DEFAULT_PEER;
    std::string user = "ada";
    std::string password = "lovelace-demo";
    // The level the server is started with; empty: as `palvar serve` starts by default.
    std::string log_level;
    unsigned short port = 0;
    pid_t pid = 0;
    // Only the one-chunk page against the server (no echo ceiling, gate page or peer): for
    // profiling the server under one steady load.
    bool only_one_chunk = false;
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

// What the server holds of memory: resident, page tables, address space, mappings.
struct ServerMemory {
    long resident_kb = 0;
    long page_tables_kb = 0;
    long address_space_kb = 0;
    std::size_t mappings = 0;
};

ServerMemory server_memory(pid_t pid) {
    ServerMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.resident_kb = std::stol(line.substr(6));
        if (line.rfind("VmPTE:", 0) == 0) memory.page_tables_kb = std::stol(line.substr(6));
        if (line.rfind("VmSize:", 0) == 0) memory.address_space_kb = std::stol(line.substr(7));
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    while (std::getline(maps, line)) ++memory.mappings;
    return memory;
}

// The kernel's cap on the memory mappings of one process (-1 when unknown).
long max_map_count() {
    std::ifstream limit("/proc/sys/vm/max_map_count");
    long value = -1;
    limit >> value;
    return value;
}

// The CPUs of a list like "0-3,6".
std::vector<int> parse_cpus(const std::string& text) {
    std::vector<int> cpus;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ',')) {
        const auto dash = piece.find('-');
        const int first = std::stoi(piece.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(piece.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
    }
    return cpus;
}

// The first `count` CPUs of a list, written as a list again.
std::string first_cpus(const std::string& list, std::size_t count) {
    const std::vector<int> cpus = parse_cpus(list);
    std::string out;
    for (std::size_t i = 0; i < std::min(count, cpus.size()); ++i)
        out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
    return out;
}

// Pins this process (and the threads it starts afterwards) to a CPU list.
void pin_self(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : parse_cpus(list)) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// CPU time (user and system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::stringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) total += cpu_seconds(pid);
    return total;
}

// `palvar serve` on a free port with `threads` loops on `cpus`, at `log_level` (empty: its default).
Child start_server(const Options& options, const std::string& app, std::size_t threads, const std::string& cpus,
                   const std::string& log_level) {
    // Every connection comes from this one address: the per-address cap is lifted.
    std::vector<std::string> command = {options.server,
                                        "serve",
                                        app,
                                        "--port",
                                        "0",
                                        "--threads",
                                        std::to_string(threads),
                                        "--max-connections-per-address",
                                        "1000000"};
    if (!log_level.empty()) command.insert(command.end(), {"--log-level", log_level});
    Child child = start_child(command, cpus);
    // "Palvar is serving <app> at http://127.0.0.1:<port>/ ..."
    if (port_after(child.first_line, "http://127.0.0.1:") == 0)
        throw std::runtime_error("the server did not start: " + child.first_line);
    return child;
}

std::string login(unsigned short port, const Options& options, double& seconds) {
    const auto started = Clock::now();
    std::string cookie = bench::login_cookie(port, options.user, options.password);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return cookie;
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
    std::size_t asked = 0;  // input requests received (pages waiting for their browser)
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
            if (beast::buffers_to_string(c.buffer.data()).find("\"request_input\"") != std::string::npos) ++asked;
        }
    }

    // The open connections from `first` on load a page that asks for input and leave it waiting.
    asio::awaitable<void> ask_all(const std::string& request, std::size_t first) {
        for (std::size_t i = first; i < connections.size(); ++i) {
            auto& c = connections[i];
            c->ws.text(true);
            auto [ec, n] = co_await c->ws.async_write(asio::buffer(request), use_tuple);
            (void)n;
            if (ec) ++failed;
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

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A bare Beast WebSocket echo server with `threads` event loops, one thread each, connections
// pinned to loops round robin as the bridge server does: the ceiling a page load is set against.
// Runs in its own process (--echo-server) and prints "palvar_load echo: port P".
int run_echo_server(std::size_t threads) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i)
        loops.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor acceptor(*loops.front(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto session = [](tcp::socket socket) -> asio::awaitable<void> {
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
    };
    std::size_t next = 0;
    auto accept_loop = [&]() -> asio::awaitable<void> {
        while (true) {
            asio::io_context& loop = *loops[next++ % loops.size()];
            auto [ec, socket] = co_await acceptor.async_accept(loop, use_tuple);
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true));
            asio::co_spawn(loop, session(std::move(socket)), asio::detached);
        }
    };
    asio::co_spawn(*loops.front(), accept_loop(), asio::detached);
    std::cout << "palvar_load echo: port " << acceptor.local_endpoint().port() << std::endl;
    std::vector<std::thread> others;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
    for (std::size_t i = 1; i < loops.size(); ++i) others.emplace_back([&, i] { loops[i]->run(); });
    loops.front()->run();
    for (auto& thread : others) thread.join();
    return 0;
}

// Round trips over `concurrency` connections for a while: each connection sends `request`, reads
// until a message holding `done_mark` (the echo: any message) and starts again.
struct RoundTrips {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::string error;
};

// The client threads of the page loads (one io_context each), set by main from --load-cpus.
std::size_t g_client_threads = 1;

RoundTrips measure(unsigned short port, const std::string& cookie, std::size_t concurrency, const std::string& request,
                   const std::string& done_mark, double seconds) {
    const std::size_t threads = std::max<std::size_t>(1, std::min(g_client_threads, concurrency));
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::vector<double>> latencies(threads);
    std::vector<std::size_t> done(threads, 0);
    std::atomic<std::size_t> ready{0};
    std::mutex error_mutex;
    std::string error;
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto client = [&](Connection& c, std::size_t slot) -> asio::awaitable<void> {
        auto fail = [&](const std::string& what) {
            std::lock_guard lock(error_mutex);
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
                latencies[slot].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                ++done[slot];
            }
        }
    };
    for (std::size_t i = 0; i < concurrency; ++i) {
        const std::size_t slot = i % threads;
        connections.push_back(std::make_unique<Connection>(*loops[slot]));
        asio::co_spawn(*loops[slot], client(*connections.back(), slot), asio::detached);
    }
    auto run_all_for = [&](std::chrono::milliseconds span) {
        std::vector<std::thread> runners;
        for (auto& loop : loops) {
            runners.emplace_back([&loop, span] {
                loop->restart();
                loop->run_for(span);
            });
        }
        for (auto& runner : runners) runner.join();
    };
    auto has_error = [&] {
        std::lock_guard lock(error_mutex);
        return !error.empty();
    };
    while (ready < concurrency && !has_error()) run_all_for(std::chrono::milliseconds(20));
    run_all_for(std::chrono::milliseconds(500));  // warm up
    measuring = true;
    const auto started = Clock::now();
    run_all_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    measuring = false;
    stop = true;
    for (auto& c : connections) {
        beast::error_code ignored;
        c->ws.next_layer().close(ignored);
    }
    run_all_for(std::chrono::milliseconds(200));
    RoundTrips out;
    std::size_t total = 0;
    std::vector<double> all;
    for (std::size_t i = 0; i < threads; ++i) {
        total += done[i];
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    }
    out.per_second = static_cast<double>(total) / elapsed;
    out.p50_ms = percentile(all, 0.50);
    out.p99_ms = percentile(all, 0.99);
    out.error = error;
    return out;
}

// A measurement with the CPU time the server processes used during it, per round trip.
struct Measured {
    RoundTrips trips;
    double cpu_us = 0;  // server CPU per round trip, microseconds
};

Measured measure_with_cpu(const std::vector<pid_t>& server, unsigned short port, const std::string& cookie,
                          std::size_t concurrency, const std::string& request, const std::string& done_mark,
                          double seconds) {
    // The CPU time of the warm-up and the closing is counted too; it is small beside the run.
    const double before = cpu_seconds(server);
    Measured out;
    out.trips = measure(port, cookie, concurrency, request, done_mark, seconds);
    const double used = cpu_seconds(server) - before;
    const double trips = out.trips.per_second * seconds;
    out.cpu_us = trips > 0 ? used * 1e6 / trips : 0;
    return out;
}

// Every text message one connection receives for `request` up to the one holding `done_mark`.
std::vector<std::string> replies(unsigned short port, const std::string& cookie, const std::string& request,
                                 const std::string& done_mark) {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator(
        [cookie](websocket::request_type& r) { r.set(http::field::cookie, cookie); }));
    ws.handshake("127.0.0.1", "/ws");
    beast::flat_buffer buffer;
    ws.read(buffer);  // the greeting
    buffer.consume(buffer.size());
    ws.text(true);
    ws.write(asio::buffer(request));
    std::vector<std::string> out;
    while (true) {
        ws.read(buffer);
        out.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        if (out.back().find(done_mark) != std::string::npos || out.size() > 100) break;
    }
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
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
    // Then every connection's page waits for its browser: the memory of a waiting page. The
    // first page waits alone before the baseline is read, so that what only the first page load
    // costs (the page file's load and cache, the worker pool's threads) is not counted per page.
    if (status == 0 && load.greeted > 1) {
        const std::string ask =
            R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_Ask","_requestId":"ask"})";
        auto run_until_asked = [&](std::size_t count, Clock::time_point started) {
            load.ioc.restart();
            while (load.asked < count && Clock::now() - started < std::chrono::seconds(120))
                load.ioc.run_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            load.ioc.poll();
        };
        load.connections.front()->ws.text(true);
        beast::error_code first_ec;
        load.connections.front()->ws.write(asio::buffer(ask), first_ec);
        run_until_asked(1, Clock::now());
        const ServerMemory before = server_memory(server_pid);
        const auto started = Clock::now();
        asio::co_spawn(load.ioc, load.ask_all(ask, 1), asio::detached);
        run_until_asked(load.greeted, started);
        const ServerMemory after = server_memory(server_pid);
        const std::size_t measured = load.asked > 0 ? load.asked - 1 : 0;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double pages = std::max<double>(1, static_cast<double>(measured));
        std::printf("\n%12s %14s %14s %18s\n", "waiting pages", "pages/s", "server RSS kB", "kB per waiting page");
        std::printf("%12zu %14.0f %14ld %18.1f\n", load.asked, static_cast<double>(measured) / seconds,
                    after.resident_kb, static_cast<double>(after.resident_kb - before.resident_kb) / pages);
        // Beside the resident memory: what each waiting page's fiber stack reserves.
        const double mappings_per_page = static_cast<double>(after.mappings - before.mappings) / pages;
        std::printf(
            "palvar_load: per waiting page also: %.1f kB of page tables (not in RSS), %.0f kB of address space, "
            "%.2f memory mappings\n",
            static_cast<double>(after.page_tables_kb - before.page_tables_kb) / pages,
            static_cast<double>(after.address_space_kb - before.address_space_kb) / pages, mappings_per_page);
        const long map_limit = max_map_count();
        if (map_limit > 0 && mappings_per_page > 0.01) {
            std::printf(
                "palvar_load: at that rate the server runs out of memory mappings (vm.max_map_count %ld) at "
                "about %.0f waiting pages\n",
                map_limit,
                static_cast<double>(map_limit - after.mappings) / mappings_per_page + static_cast<double>(load.asked));
        } else if (map_limit > 0) {
            std::printf(
                "palvar_load: the waiting pages take next to no memory mappings (vm.max_map_count %ld; "
                "%zu mappings now)\n",
                map_limit, after.mappings);
        }
        std::cout << "palvar_load: aims: 24 kB or less per idle connection, 16 kB or less per waiting page (the "
                     "first page's one-time costs not counted)\n";
        if (load.asked < load.greeted) {
            std::cout << "palvar_load: only " << load.asked << " of " << load.greeted << " pages asked for input\n";
            status = 1;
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

std::string self_path() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("palvar_load") : path.string();
}

std::string random_token() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string token;
    for (int i = 0; i < 32; ++i) {
        const auto byte = static_cast<unsigned char>(random.get());
        const char* hex = "0123456789abcdef";
        token += hex[byte >> 4];
        token += hex[byte & 15];
    }
    return token;
}

void print_row(const char* name, std::size_t n, const Measured& m, double ceiling) {
    std::printf("%-30s %11zu %12.0f %10.3f %10.3f %10.2f %12.1f\n", name, n, m.trips.per_second, m.trips.p50_ms,
                m.trips.p99_ms, ceiling > 0 ? m.trips.per_second / ceiling : 0, m.cpu_us);
}

int run_pages(const Options& options, unsigned short port, const std::string& cookie, pid_t server_pid,
              const bench::AppCopy* app) {
    const std::string one =
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_One","_requestId":"bench"})";
    const std::string gate =
        R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_Gate","_requestId":"bench"})";
    const std::string completed = R"("result":"completed")";
    const std::string server_cpus = first_cpus(options.server_cpus, options.threads);
    int status = 0;

    if (options.only_one_chunk) {
        std::printf("\n%-30s %11s %12s %10s %10s %12s\n", "one-chunk page", "connections", "per second", "p50 ms",
                    "p99 ms", "server CPU us");
        for (const std::size_t n : options.concurrency) {
            const Measured m = measure_with_cpu({server_pid}, port, cookie, n, one, completed, options.seconds);
            std::printf("%-30s %11zu %12.0f %10.3f %10.3f %12.1f\n", "one-chunk page", n, m.trips.per_second,
                        m.trips.p50_ms, m.trips.p99_ms, m.cpu_us);
            if (!m.trips.error.empty()) {
                std::cout << "palvar_load: " << m.trips.error << "\n";
                status = 1;
            }
        }
        return status;
    }
    Child echo = start_child({self_path(), "--echo-server", "--threads", std::to_string(options.threads)}, server_cpus);
    const unsigned short echo_port = port_after(echo.first_line, "port ");
    if (echo_port == 0) throw std::runtime_error("the echo server did not start: " + echo.first_line);

    // The Python peer, checked to answer byte for byte as the server does before it is timed.
    std::optional<Child> peer;
    std::vector<pid_t> peer_pids;
    unsigned short peer_port = 0;
    const std::string token = random_token();
    const std::string peer_cookie = "palvar_session=" + token;
    if (app != nullptr) {
        peer.emplace(start_child({"/usr/bin/python3", options.peer, "--app", app->dir.string(), "--session", token,
                                  "--workers", std::to_string(options.threads)},
                                 server_cpus));
        peer_port = port_after(peer->first_line, "port ");
        const auto workers = peer->first_line.find("workers ");
        if (peer_port == 0 || workers == std::string::npos)
            throw std::runtime_error("the Python peer did not start: " + peer->first_line);
        peer_pids.push_back(peer->pid);
        for (const std::size_t pid : parse_steps(peer->first_line.substr(workers + 8)))
            peer_pids.push_back(static_cast<pid_t>(pid));
        const auto ours = replies(port, cookie, one, completed);
        const auto theirs = replies(peer_port, peer_cookie, one, completed);
        if (ours == theirs) {
            std::cout
                << "palvar_load: the Python peer's replies to the one-chunk page are the server's, byte for byte ("
                << ours.size() << " messages)\n";
        } else {
            std::cout << "palvar_load: the Python peer answers differently; it is not timed\n";
            for (const auto& text : ours) std::cout << "  palvar: " << text << "\n";
            for (const auto& text : theirs) std::cout << "  peer:   " << text << "\n";
            peer.reset();
            status = 1;
        }
    }

    // The same server with --log-level error, for what the server's own level costs.
    std::optional<Child> quiet;
    unsigned short quiet_port = 0;
    std::string quiet_cookie;
    if (app != nullptr && options.log_level != "error") {
        quiet.emplace(start_server(options, app->dir.string(), options.threads, server_cpus, "error"));
        quiet_port = port_after(quiet->first_line, "http://127.0.0.1:");
        double ignored = 0;
        quiet_cookie = login(quiet_port, options, ignored);
    }

    const std::string level = options.log_level.empty() ? "as palvar serve starts by default, log level warning"
                                                        : "--log-level " + options.log_level;
    std::cout << "\npalvar_load: the server runs " << (app != nullptr ? level : "as it was started")
              << (quiet ? "; the \"--log-level error\" rows: the same server started with that level" : "") << "\n";
    std::cout << "palvar_load: servers on CPUs " << server_cpus << " (" << options.threads
              << " loops; the peer and the echo server as many processes / loops), client on CPUs " << options.load_cpus
              << " (" << g_client_threads << " threads)\n";
    std::printf("\n%-30s %11s %12s %10s %10s %10s %12s\n", "round trips", "connections", "per second", "p50 ms",
                "p99 ms", "of echo", "server CPU us");
    const std::vector<pid_t> server{server_pid};
    const std::vector<pid_t> echo_pids{echo.pid};
    std::vector<std::pair<std::size_t, double>> ratios;
    for (const std::size_t n : options.concurrency) {
        const Measured ceiling = measure_with_cpu(echo_pids, echo_port, "", n, one, "", options.seconds);
        const Measured single = measure_with_cpu(server, port, cookie, n, one, completed, options.seconds);
        const Measured gated = measure_with_cpu(server, port, cookie, n, gate, completed, options.seconds);
        auto report = [&](const char* name, const Measured& m) {
            print_row(name, n, m, ceiling.trips.per_second);
            if (!m.trips.error.empty()) {
                std::cout << "palvar_load: " << name << ": " << m.trips.error << "\n";
                status = 1;
            }
        };
        report("echo ceiling (bare Beast)", ceiling);
        report("one-chunk page", single);
        report("20 steps, one gate", gated);
        if (quiet) {
            report("one-chunk, --log-level error",
                   measure_with_cpu({quiet->pid}, quiet_port, quiet_cookie, n, one, completed, options.seconds));
        }
        if (peer) {
            const Measured python =
                measure_with_cpu(peer_pids, peer_port, peer_cookie, n, one, completed, options.seconds);
            report("one-chunk page, Python peer", python);
            if (python.trips.per_second > 0) ratios.emplace_back(n, single.trips.per_second / python.trips.per_second);
        }
    }
    for (const auto& [n, ratio] : ratios) {
        const double aim = n >= 100 ? 5 : 3;
        std::printf("palvar / Python peer, one-chunk page, %zu connections: %.1fx (aim %.0fx: %s)\n", n, ratio, aim,
                    ratio >= aim ? "met" : "NOT met");
    }
    std::cout << "palvar_load: aims: the one-chunk page at 0.25 or more of the echo ceiling, the 20-step page at "
                 "0.10 or more; server CPU per one-chunk page 35 us or less; p99 at 100 connections 5 ms or less\n";
    echo.stop();
    peer.reset();
    quiet.reset();

    // The same page at the highest concurrency on 1, 2, 4... loops, each on as many cores.
    if (app != nullptr && !options.scaling.empty()) {
        const std::size_t n = *std::max_element(options.concurrency.begin(), options.concurrency.end());
        std::printf("\n%-30s %11s %12s %10s %10s %12s %14s\n", "one-chunk page by loops", "connections", "per second",
                    "p50 ms", "p99 ms", "server CPU us", "x per doubling");
        double previous = 0;
        std::size_t previous_loops = 0;
        for (const std::size_t loops : options.scaling) {
            const std::string cpus = first_cpus(options.server_cpus, loops);
            Child server_child = start_server(options, app->dir.string(), loops, cpus, options.log_level);
            const unsigned short loop_port = port_after(server_child.first_line, "http://127.0.0.1:");
            double ignored = 0;
            const std::string loop_cookie = login(loop_port, options, ignored);
            const Measured m =
                measure_with_cpu({server_child.pid}, loop_port, loop_cookie, n, one, completed, options.seconds);
            std::string growth = "";
            if (previous > 0 && loops > previous_loops) {
                const double doublings = std::log2(static_cast<double>(loops) / static_cast<double>(previous_loops));
                growth = std::to_string(std::pow(m.trips.per_second / previous, 1.0 / doublings)).substr(0, 4);
            }
            const std::string name = std::to_string(loops) + " loops on CPUs " + cpus;
            std::printf("%-30s %11zu %12.0f %10.3f %10.3f %12.1f %14s\n", name.c_str(), n, m.trips.per_second,
                        m.trips.p50_ms, m.trips.p99_ms, m.cpu_us, growth.c_str());
            if (!m.trips.error.empty()) {
                std::cout << "palvar_load: " << name << ": " << m.trips.error << "\n";
                status = 1;
            }
            previous = m.trips.per_second;
            previous_loops = loops;
        }
        std::cout << "palvar_load: aim: 1.7x or more per doubling of the loops\n";
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool echo_server = false;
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
        else if (arg == "--threads")
            options.threads = std::stoul(next());
        else if (arg == "--scaling")
            options.scaling = parse_steps(next());
        else if (arg == "--server-cpus")
            options.server_cpus = next();
        else if (arg == "--load-cpus")
            options.load_cpus = next();
        else if (arg == "--server")
            options.server = next();
        else if (arg == "--app")
            options.app = next();
        else if (arg == "--peer")
            options.peer = next();
        else if (arg == "--user")
            options.user = next();
        else if (arg == "--password")
            options.password = next();
        else if (arg == "--log-level")
            options.log_level = next();
        else if (arg == "--port")
            options.port = static_cast<unsigned short>(std::stoi(next()));
        else if (arg == "--pid")
            options.pid = std::stoi(next());
        else if (arg == "--echo-server")
            echo_server = true;
        else if (arg == "--only-one-chunk")
            options.only_one_chunk = true;
        else {
            std::cerr << "palvar_load: unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (echo_server) return run_echo_server(options.threads);
    if (options.scaling.size() == 1 && options.scaling.front() == 0) options.scaling.clear();

    const rlim_t file_limit = raise_file_limit();
    std::cout << "palvar_load: open-file limit " << file_limit
              << " (raised to the hard limit; the servers inherit it)\n";
    // The client's threads run on their own CPUs, the servers (started pinned) on theirs.
    pin_self(options.load_cpus);
    g_client_threads = std::max<std::size_t>(1, parse_cpus(options.load_cpus).size());
    pid_t server_pid = options.pid;
    unsigned short port = options.port;
    const bool own_server = port == 0;
    std::unique_ptr<bench::AppCopy> bench_app;
    std::optional<Child> server;
    if (own_server) {
        bench_app = std::make_unique<bench::AppCopy>(options.app, "palvar-load", bench::BENCH_PAGES);
        server.emplace(start_server(options, bench_app->dir.string(), options.threads,
                                    first_cpus(options.server_cpus, options.threads), options.log_level));
        server_pid = server->pid;
        port = port_after(server->first_line, "http://127.0.0.1:");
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
        if (options.mode != "connections" && status == 0)
            status = run_pages(options, port, cookie, server_pid, bench_app.get());
    } catch (const std::exception& error) {
        std::cerr << "palvar_load: " << error.what() << "\n";
        status = 1;
    }
    server.reset();
    return status;
}
