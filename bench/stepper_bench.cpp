// Benchmarks of the execution strategies over one block of 200 plain steps with a gate every 20
// steps and a dispatch that does nothing: the progressive chunk sequence (chunks per second and
// the cost per step) and the blocking loop over the same block.
#include <benchmark/benchmark.h>

#include "support/bench_host.hpp"

#include <memory>
#include <string>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/execution/stepper_blocking.hpp"
#include "workflow/execution/stepper_progressive.hpp"
#include "workflow/host_api/wizard_host.hpp"

using core::Value;

namespace {

constexpr int STEPS = 200;
constexpr int GATE_EVERY = 20;

using bench::BenchHost;

// "s000" ... "s199"; every 20th key is a gate ("s019!", "s039!", ...).
Value make_block() {
    Value block = Value::dict();
    for (int i = 0; i < STEPS; ++i) {
        std::string key = "s" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
        if ((i + 1) % GATE_EVERY == 0) key += "!";
        block.set(key, Value::dict({{"event", "text"}, {"content", key}}));
    }
    return block;
}

Value no_op(const std::string&, const Value&) { return Value(true); }

void BM_ProgressiveSequence(benchmark::State& state) {
    BenchHost host;
    auto strategy = std::make_shared<vwizard::ChunkedExecutor>(host);
    const Value block = make_block();
    std::int64_t chunks = 0;
    for (auto _ : state) {
        auto sequence = strategy->execute_sequence(block, no_op, Value(), Value(), Value());
        while (auto chunk = sequence->next()) {
            benchmark::DoNotOptimize(chunk->chunk_keys);
            ++chunks;
        }
    }
    state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.counters["s_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * STEPS,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * STEPS);
}
BENCHMARK(BM_ProgressiveSequence);

void BM_BlockingLoop(benchmark::State& state) {
    BenchHost host;
    vwizard::SequentialExecutor strategy(host);
    const Value block = make_block();
    for (auto _ : state) {
        Value answer = strategy.execute(block, no_op, {}, Value(), Value(), Value(), Value());
        benchmark::DoNotOptimize(answer);
    }
    state.counters["s_per_step"] = benchmark::Counter(static_cast<double>(state.iterations()) * STEPS,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * STEPS);
}
BENCHMARK(BM_BlockingLoop);

}  // namespace

BENCHMARK_MAIN();
