// palvar_pgo_training: the training run of the profile-guided Release build (cmake/PalvarPgo.cmake).
//
// It starts the instrumented `palvar serve` (two event loops) on a copy of the app with the
// benchmark pages added, signs in, and drives what a loaded server spends its time on:
// connections opened, greeted and closed; the page that arrives in one chunk and the 20-step page
// with one gate, loaded again and again over one connection and over 100 at once. Then it stops
// the server with SIGTERM: the instrumented program writes its profile as it ends. Any failure
// (an error answer, a lost connection, a server that does not end cleanly) fails the run, so a
// broken server never leaves a profile behind.
//
//   palvar_pgo_training <palvar program> <app folder> [--user ada --password lovelace-demo]

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::string ONE_CHUNK_PAGE =
    R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_One","_requestId":"train"})";
const std::string GATE_PAGE =
    R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":"Bench_Gate","_requestId":"train"})";
const std::string COMPLETED = R"("result":"completed")";

struct Tally {
    std::size_t pages = 0;
    std::size_t connections = 0;
    std::string first_error;
};

const std::string* const PAGES[] = {&ONE_CHUNK_PAGE, &GATE_PAGE};

// One browser connection: connects, is greeted, loads each page `rounds` times (each load read
// up to its "completed"), then closes normally. The first failure is kept in the tally.
asio::awaitable<void> browse(tcp::endpoint server, std::string cookie, std::size_t rounds, Tally& tally) {
    std::string error;
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    beast::flat_buffer buffer;
    auto [connect_ec] = co_await ws.next_layer().async_connect(server, use_tuple);
    if (connect_ec) error = "connect: " + connect_ec.message();
    if (error.empty()) {
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.set_option(websocket::stream_base::decorator(
            [cookie](websocket::request_type& request) { request.set(http::field::cookie, cookie); }));
        auto [handshake_ec] = co_await ws.async_handshake("127.0.0.1", "/ws", use_tuple);
        if (handshake_ec) error = "handshake: " + handshake_ec.message();
    }
    if (error.empty()) {
        auto [greeting_ec, n] = co_await ws.async_read(buffer, use_tuple);
        (void)n;
        if (greeting_ec || beast::buffers_to_string(buffer.data()).find("\"connection_info\"") == std::string::npos)
            error = "no greeting";
        else
            ++tally.connections;
        ws.text(true);
    }
    for (std::size_t round = 0; round < rounds && error.empty(); ++round) {
        for (const std::string* page : PAGES) {
            auto [write_ec, w] = co_await ws.async_write(asio::buffer(*page), use_tuple);
            (void)w;
            if (write_ec) error = "write: " + write_ec.message();
            // Every message of the load, up to its "completed".
            while (error.empty()) {
                buffer.consume(buffer.size());
                auto [read_ec, r] = co_await ws.async_read(buffer, use_tuple);
                (void)r;
                const std::string text = beast::buffers_to_string(buffer.data());
                if (read_ec)
                    error = "read: " + read_ec.message();
                else if (text.find("\"error\"") != std::string::npos)
                    error = "answer: " + text;
                else if (text.find(COMPLETED) != std::string::npos)
                    break;
            }
            if (!error.empty()) break;
            ++tally.pages;
        }
    }
    if (error.empty()) {
        auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple);
        if (close_ec) error = "close: " + close_ec.message();
    }
    if (!error.empty() && tally.first_error.empty()) tally.first_error = error;
}

// `connections` connections at once, each browsing `rounds` rounds.
void browse_all(unsigned short port, const std::string& cookie, std::size_t connections, std::size_t rounds,
                Tally& tally) {
    asio::io_context ioc;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    for (std::size_t i = 0; i < connections; ++i)
        asio::co_spawn(ioc, browse(server, cookie, rounds, tally), asio::detached);
    ioc.run();
    if (!tally.first_error.empty()) throw std::runtime_error(tally.first_error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: palvar_pgo_training <palvar program> <app folder> [--user U --password P]\n";
        return 2;
    }
    std::string user = "ada";
    std::string password = "lovelace-demo";
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--user") {
            user = argv[i + 1];
        } else if (arg == "--password") {
            password = argv[i + 1];
        } else {
            std::cerr << "palvar_pgo_training: unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        const bench::AppCopy app(argv[2], "palvar-pgo-training", bench::BENCH_PAGES);
        // The server as it starts by default, so that the profile is of its log level too.
        bench::Child server = bench::start_child({argv[1], "serve", app.dir.string(), "--port", "0", "--threads", "2",
                                                  "--max-connections-per-address", "1000"});
        // "Palvar is serving <app> at http://127.0.0.1:<port>/ ..."
        const unsigned short port = bench::port_after(server.first_line, "http://127.0.0.1:");
        if (port == 0) throw std::runtime_error("the server did not start: " + server.first_line);
        const std::string cookie = bench::login_cookie(port, user, password);
        Tally tally;
        browse_all(port, cookie, 1, 300, tally);                                       // one browser
        browse_all(port, cookie, 100, 30, tally);                                      // many at once, on both loops
        for (int wave = 0; wave < 5; ++wave) browse_all(port, cookie, 100, 0, tally);  // connect and leave
        const int status = server.stop();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the server did not end cleanly (wait status " + std::to_string(status) + ")");
        std::cout << "palvar_pgo_training: " << tally.pages << " pages over " << tally.connections << " connections\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "palvar_pgo_training: " << error.what() << "\n";
        return 1;
    }
}
