// Benchmarks of step condition evaluation: a typical menu condition against a run of 20 results,
// once with a new condition text every time (parsed afresh) and once with the cached tree.
#include <benchmark/benchmark.h>

#include "support/bench_host.hpp"

#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "host/wizard/wizard_host.hpp"
#include "workflow/managers/step_conditions.hpp"
#include "workflow/step_results.hpp"

using core::Value;
using vwizard::step_conditions::ConditionManager;
using vwizard::step_results::StepResults;

namespace {

using bench::BenchHost;

// 20 results: position 0 is an empty text (so `not vHat[0]` holds), "step_a" is 'x'.
Value make_results() {
    auto r = std::make_shared<StepResults>();
    r->add("step_0", "");
    r->add("step_a", "x");
    for (int i = 2; i < 20; ++i) {
        r->add("step_" + std::to_string(i), i % 2 ? Value(i) : Value("result " + std::to_string(i)));
    }
    return Value(r);
}

void BM_ConditionWarm(benchmark::State& state) {
    BenchHost host;
    ConditionManager manager(host);
    const Value vhat = make_results();
    const Value condition("vHat[step_a] == 'x' and not vHat[0]");
    for (auto _ : state) benchmark::DoNotOptimize(manager.evaluate_condition(condition, vhat));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionWarm);

void BM_ConditionCold(benchmark::State& state) {
    BenchHost host;
    ConditionManager manager(host);
    const Value vhat = make_results();
    // Far more distinct texts than the cache holds, so every evaluation parses anew.
    std::vector<Value> conditions;
    constexpr std::size_t count = 1 << 14;
    conditions.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // != keeps the same work as the warm case: both operands of "and" are evaluated.
        conditions.emplace_back("vHat[step_a] != 'x" + std::to_string(i) + "' and not vHat[0]");
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.evaluate_condition(conditions[i], vhat));
        i = (i + 1) % count;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionCold);

}  // namespace

BENCHMARK_MAIN();
