// One page load in process, from the message's arrival at the page streamer to the chunk's bytes:
// the streamer of a connection's message hub loads the benchmark pages of palvar_load (a page that
// arrives in one chunk, and a 20-step page whose gate its own action completes) over a real
// framework instance and walker, with a connection that only counts what is sent. No network, no
// other thread: the work of the page itself, per load.
//
//   page_load_bench --dump-pages    prints every message of one load of each page instead (to
//                                   compare two builds' replies byte for byte)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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
    bool send_from_worker(std::string, std::chrono::milliseconds) override { return false; }
    std::string path() const override { return "/ws"; }
    std::string remote_address() const override { return "127.0.0.1:5000"; }
    std::string request_header(std::string_view) const override { return {}; }
    bool is_open() const override { return true; }
};

// One connection's hub over a fresh app, and its page loads.
struct Loads {
    PageApp app;
    core::NullLogger logger;
    halcor::SharedApp shared{app.root};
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
        asio::co_spawn(io, hub._walker_events->handle_walker_execution(ws, request),
                       [](std::exception_ptr error, bool) {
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

// The page that arrives in one chunk: the chunk and "completed".
void BM_OneChunkPage(benchmark::State& state) { load_pages(state, "Bench_One", 2); }
// 20 steps and one gate, which its function call completes: two chunks, a function signal and
// "completed".
void BM_TwentyStepGatePage(benchmark::State& state) { load_pages(state, "Bench_Gate", 4); }

BENCHMARK(BM_OneChunkPage);
BENCHMARK(BM_TwentyStepGatePage);

}  // namespace

int main(int argc, char** argv) { return bench::main_with_dumps(argc, argv, {{"--dump-pages", dump_pages}}); }
