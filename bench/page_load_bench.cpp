// One page load in process, from the message's arrival at the page streamer to the chunk's bytes:
// the streamer of a connection's message hub loads the benchmark pages of palvar_load (a page that
// arrives in one chunk, and a 20-step page whose gate its own action completes) over a real
// framework instance and walker, with a connection that only counts what is sent. No network, no
// other thread: the work of the page itself, per load.
//
//   page_load_bench --dump-pages    prints every message of one load of each page instead (to
//                                   compare two builds' replies byte for byte)
//   page_load_bench --waiting-memory  leaves many connections' pages waiting for their input and
//                                   prints the resident memory each waiting page takes (its fiber
//                                   stack and what its run keeps)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/message_hub.hpp"
#include "bridge/messages/page_stream.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/connection.hpp"
#include "host/wizard/walker.hpp"
#include "support/bench_main.hpp"
#include "support/bench_pages.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A throw-away app folder holding the pages.
struct PageApp {
    PageApp() {
        char pattern[] = "/tmp/palvar-page-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "UI");
        std::ofstream(root / "UI" / "ui.main.yaml") << bench::BENCH_PAGES;
        std::ofstream(root / "app.yaml") << "name: Bench app\n";
    }
    ~PageApp() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// A connection that keeps the size of what is sent (and, when asked, the texts).
class CountingConnection : public palvar::host::Connection {
  public:
    std::size_t messages = 0;
    std::size_t bytes = 0;
    bool keep = false;
    std::vector<std::string> sent;
    palvar::host::Task<void> send(std::string text) override {
        ++messages;
        bytes += text.size();
        if (keep) sent.push_back(std::move(text));
        co_return;
    }
    palvar::host::Task<void> close(std::uint16_t, std::string) override { co_return; }
    palvar::host::Task<std::optional<std::string>> receive() override { co_return std::nullopt; }
    bool send_from_worker(std::string text, std::chrono::milliseconds) override {
        ++messages;
        bytes += text.size();
        if (keep) sent.push_back(std::move(text));
        return true;
    }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "127.0.0.1:5000"; }
    std::string request_header(std::string_view) const override { return {}; }
    bool is_open() const override { return true; }
};

// One connection's hub over an app, and its page loads.
struct Loads {
    Loads() : own_app(std::in_place), shared(own_app->root) {}
    explicit Loads(const fs::path& root) : shared(root) {}

    std::optional<PageApp> own_app;
    core::NullLogger logger;
    halcor::SharedApp shared;
    halcor::BridgeInstance instance{shared, &logger};
    palvar::message_hub::MessageHub hub{logger, nullptr, instance.halcor.get(), instance.walker.get()};
    CountingConnection ws;
    asio::io_context io;

    static core::Value request(const char* block) {
        return core::from_json(
            std::string(R"({"event":"load_page","vVaFile":"ui.main","vVaFolder":"@.UI","vBlock":")") + block +
            R"(","_requestId":"bench"})");
    }
    void load(const core::Value& request) {
        // As the server's "load_page" handler starts it: the streamer's own task.
        asio::co_spawn(io, hub._walker_events->load_page(ws, request), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        io.restart();
        io.run();
    }
};

void load_pages(benchmark::State& state, const char* block, std::size_t messages_per_load) {
    Loads loads;
    const core::Value request = Loads::request(block);
    for (auto _ : state) loads.load(request);
    if (loads.ws.messages != messages_per_load * static_cast<std::size_t>(state.iterations()))
        throw std::runtime_error("a page load sent other messages than expected");
    state.counters["bytes_per_load"] = static_cast<double>(loads.ws.bytes) / static_cast<double>(state.iterations());
}

void dump_pages() {
    for (const char* block : {"Bench_One", "Bench_Gate"}) {
        Loads loads;
        loads.ws.keep = true;
        // The second load of a page, as a browser that comes back to it.
        loads.load(Loads::request(block));
        loads.ws.sent.clear();
        loads.load(Loads::request(block));
        for (const std::string& text : loads.ws.sent) std::cout << text << "\n";
    }
}

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Many connections (one io_context, as one loop) each load the page that asks for input, and
// their pages stay waiting; the growth of the resident memory from before the loads, per page.
void waiting_memory() {
    constexpr std::size_t PAGES = 2000;
    PageApp app;
    asio::io_context io;
    std::vector<std::unique_ptr<Loads>> connections;
    for (std::size_t i = 0; i < PAGES; ++i) connections.push_back(std::make_unique<Loads>(app.root));
    // A first page everywhere pays the one-time costs (the page file, the first run's tables).
    const core::Value one = Loads::request("Bench_One");
    for (auto& c : connections) c->load(one);
    const std::size_t before = resident_bytes();
    const core::Value ask = Loads::request("Bench_Ask");
    for (auto& c : connections) {
        c->ws.messages = 0;
        asio::co_spawn(io, c->hub._walker_events->load_page(c->ws, ask), asio::detached);
    }
    io.poll();
    std::size_t asked = 0;
    for (auto& c : connections) asked += c->ws.messages == 1 ? 1 : 0;
    const std::size_t after = resident_bytes();
    std::cout << "waiting pages " << asked << " of " << PAGES << ", "
              << static_cast<double>(after - before) / 1024.0 / static_cast<double>(PAGES)
              << " kB resident per waiting page\n";
    // The connections close: their waits end, and so do their pages.
    for (auto& c : connections) c->hub._walker_events->_connection_closed();
    io.run();
}

// The page that arrives in one chunk: the chunk and "completed".
void BM_OneChunkPage(benchmark::State& state) { load_pages(state, "Bench_One", 2); }
// 20 steps and one gate, which its function call completes: two chunks, a function signal and
// "completed".
void BM_TwentyStepGatePage(benchmark::State& state) { load_pages(state, "Bench_Gate", 4); }

BENCHMARK(BM_OneChunkPage);
BENCHMARK(BM_TwentyStepGatePage);

}  // namespace

int main(int argc, char** argv) {
    return bench::main_with_dumps(argc, argv, {{"--dump-pages", dump_pages}, {"--waiting-memory", waiting_memory}});
}
