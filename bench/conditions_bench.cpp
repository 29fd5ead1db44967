// Benchmarks of step condition evaluation: a typical menu condition against a run of 20 results,
// once with a new condition text every time (parsed afresh) and once with the same text again.
// The logger writes no debug lines, as in production.
//
// bench/baseline/conditions.py evaluates the same conditions on the same results in Python;
// `--dump` prints every evaluated condition's debug line and truth, to compare with its own.

#include <benchmark/benchmark.h>

#include "support/bench_host.hpp"
#include "support/bench_main.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/host_api/wizard_host.hpp"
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

const char* const WARM_CONDITION = "vHat[step_a] == 'x' and not vHat[0]";
constexpr std::size_t COLD_COUNT = 1 << 14;  // far more distinct texts than any cache holds

std::vector<Value> cold_conditions() {
    std::vector<Value> conditions;
    conditions.reserve(COLD_COUNT);
    for (std::size_t i = 0; i < COLD_COUNT; ++i) {
        // != keeps the same work as the warm case: both operands of "and" are evaluated.
        conditions.emplace_back("vHat[step_a] != 'x" + std::to_string(i) + "' and not vHat[0]");
    }
    return conditions;
}

void BM_ConditionWarm(benchmark::State& state) {
    BenchHost host;
    ConditionManager manager(host);
    const Value vhat = make_results();
    const Value condition(WARM_CONDITION);
    for (auto _ : state) benchmark::DoNotOptimize(manager.evaluate_condition(condition, vhat));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionWarm);

void BM_ConditionCold(benchmark::State& state) {
    BenchHost host;
    ConditionManager manager(host);
    const Value vhat = make_results();
    const std::vector<Value> conditions = cold_conditions();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.evaluate_condition(conditions[i], vhat));
        i = (i + 1) % COLD_COUNT;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionCold);

// Each condition's debug line and its truth, one per line.
void dump() {
    core::RecordingLogger log;
    BenchHost host(log);
    ConditionManager manager(host);
    const Value vhat = make_results();
    std::vector<Value> conditions = cold_conditions();
    conditions.insert(conditions.begin(), Value(WARM_CONDITION));
    for (const Value& condition : conditions) {
        log.clear();
        const bool holds = manager.evaluate_condition(condition, vhat);
        for (const std::string& line : log.texts()) std::printf("%s | %s\n", line.c_str(), holds ? "True" : "False");
    }
}

}  // namespace

int main(int argc, char** argv) { return bench::main_with_dumps(argc, argv, {{"--dump", dump}}); }
