// Memory of the bridge flavour of the framework instance: N instances (one per browser
// connection) over one shared app, each with its walker, each having run one page to its end (a
// block of display steps, a gate and a menu, without data steps). The counter
// bytes_per_instance is the growth of the process's resident memory divided by N, measured while
// all N instances are alive.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/value.hpp"
#include "host/halcor/halcor.hpp"
#include "host/wizard/walker.hpp"
#include "workflow/execution/stepper_progressive.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* PAGE = R"Y(
Home:
  Title: {vH1: Welcome}
  Intro: {vText: A page of a few display steps, as a browser loads it.}
  Points:
    vUL: [First point, Second point, Third point]
  Ask!:
    vDialog: {title: About you, fields: [name, email]}
  Thanks: {vText: "Thank you, {{ vHat.Ask.name }}."}
  ~Menu*: [One, Two, Three]
)Y";

// Resident memory of this process, from /proc/self/statm.
long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A throw-away app folder holding the page.
struct PageApp {
    PageApp() {
        char pattern[] = "/tmp/palvar-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "UI");
        std::ofstream(root / "UI" / "index.yaml") << PAGE;
        std::ofstream(root / "app.yaml") << "name: Bench app\n";
    }
    ~PageApp() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// One connection's page load: the session names the page, the walker runs its block, and the
// chunk sequence is drained while the streamer would take the display buffer after each chunk.
void load_page(halcor::BridgeInstance& connection, const core::Value& block) {
    halcor::Halcor& h = *connection.halcor;
    {
        auto guard = h.lock();
        h.session().set("vVaFile", "index");
        h.session().set("vVaFolder", "@.UI");
        h.session().set("vBlock", "Home");
    }
    auto sequence = connection.walker->execute_loop(block).object_as<vwizard::ChunkSequence>();
    while (sequence->next()) h.display()->collect_buffered_events();
}

void BM_BridgeInstancesWithOnePageEach(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    PageApp app;
    const halcor::SharedApp shared(app.root);
    const core::Value block = shared.loader->handle("@.UI.index").get("Home");
    {
        // Warm up once: first-use tables and the allocator's arenas are not an instance's cost.
        halcor::BridgeInstance warm(shared);
        load_page(warm, block);
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<halcor::BridgeInstance>> connections;
        connections.reserve(count);
        const long before = resident_bytes();
        for (std::size_t i = 0; i < count; ++i) {
            connections.push_back(std::make_unique<halcor::BridgeInstance>(shared));
            load_page(*connections.back(), block);
        }
        const long after = resident_bytes();
        state.counters["bytes_per_instance"] = static_cast<double>(after - before) / static_cast<double>(count);
        state.PauseTiming();
        connections.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

}  // namespace

BENCHMARK(BM_BridgeInstancesWithOnePageEach)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
