// Benchmarks of the execution strategies over one block of 200 plain steps with a gate every 20
// steps and a dispatch that does nothing: the progressive chunk sequence (chunks per second and
// the cost per step) and the blocking loop over the same block. The logger writes nothing, as in
// production with debug lines off.
//
// bench/baseline/stepping.py runs the same block through plain Python loops of both strategies;
// `--dump` prints every log line (debug included), dispatched step and chunk of both runs, to
// compare with its own.
#include <benchmark/benchmark.h>

#include "support/bench_host.hpp"
#include "support/bench_main.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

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

// Prints every line as it comes, with its level's name.
class PrintingLogger : public core::Logger {
  public:
    void write(core::LogLevel level, std::string_view text, std::string_view) override {
        static const char* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
        std::printf("%s %.*s\n", names[static_cast<int>(level)], static_cast<int>(text.size()), text.data());
    }
};

void dump() {
    PrintingLogger log;
    BenchHost host(log);
    const Value block = make_block();
    const auto dispatch = [](const std::string& key, const Value& value) {
        std::printf("dispatch %s %s\n", key.c_str(), core::repr(value).c_str());
        return Value(true);
    };

    std::printf("== blocking\n");
    vwizard::SequentialExecutor blocking(host);
    const Value answer = blocking.execute(block, dispatch, {}, Value(), Value(), Value(), Value());
    std::printf("answer %s\n", core::repr(answer).c_str());

    std::printf("== progressive\n");
    auto progressive = std::make_shared<vwizard::ChunkedExecutor>(host);
    auto sequence = progressive->execute_sequence(block, dispatch, Value(), Value(), Value());
    while (auto chunk = sequence->next()) std::printf("chunk %s\n", core::repr(chunk->to_value()).c_str());
    std::printf("end %s\n", core::repr(sequence->result()).c_str());
}

}  // namespace

int main(int argc, char** argv) { return bench::main_with_dumps(argc, argv, {{"--dump", dump}}); }
