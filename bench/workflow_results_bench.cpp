// Benchmarks of the workflow step services' results container and result templating.
//
// bench/baseline/result_templating.py interpolates the same step value against the same results
// in plain Python; `--dump` prints the interpolated value and the warnings, to compare with its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "support/bench_main.hpp"

#include "core/logger.hpp"
#include "core/value.hpp"
#include "workflow/result_templating.hpp"
#include "workflow/step_results.hpp"

using core::Value;
using vwizard::result_templating::interpolate_vhat;
using vwizard::step_results::StepResults;

namespace {

StepResults make_results(int n) {
    StepResults r;
    for (int i = 0; i < n; ++i)
        r.add("step" + std::to_string(i), i % 2 ? Value(i) : Value("result " + std::to_string(i)));
    return r;
}

// A step value of 50 entries, 20 of which hold one reference each (by position, by bare key,
// by quoted key); the other 30 are plain texts, numbers and an "if" condition.
Value make_step_value() {
    core::Dict d;
    for (int i = 0; i < 50; ++i) {
        const std::string key = "field" + std::to_string(i);
        if (i < 20) {
            switch (i % 3) {
                case 0:
                    d.insert({Value(key), Value("position vHat[" + std::to_string(i % 10) + "] here")});
                    break;
                case 1:
                    d.insert({Value(key), Value("key vHat[step" + std::to_string(i % 10) + "]")});
                    break;
                default:
                    d.insert({Value(key), Value("quoted vHat['step" + std::to_string(i % 10) + "']")});
                    break;
            }
        } else if (i == 20) {
            d.insert({Value("if"), Value("vHat[step1] == 1")});
        } else if (i % 2) {
            d.insert({Value(key), Value("plain text without references, number " + std::to_string(i))});
        } else {
            d.insert({Value(key), Value(i)});
        }
    }
    return Value::dict(std::move(d));
}

void BM_InterpolateMapping50Entries20References(benchmark::State& state) {
    const StepResults r = make_results(10);
    const Value step = make_step_value();
    core::NullLogger log;
    for (auto _ : state) benchmark::DoNotOptimize(interpolate_vhat(step, r, log));
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_InterpolateMapping50Entries20References);

// One text holding n references (8 bytes each): the time per text grows with n, not with n
// squared (800 kB of 100,000 references once took 27 s).
void BM_InterpolateTextOfManyReferences(benchmark::State& state) {
    StepResults r;
    r.add("a", Value("x"));
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i) text += "vHat[a] ";
    const Value step(text);
    core::NullLogger log;
    for (auto _ : state) benchmark::DoNotOptimize(interpolate_vhat(step, r, log));
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_InterpolateTextOfManyReferences)->RangeMultiplier(4)->Range(1 << 10, 1 << 17)->Complexity(benchmark::oN);

void BM_StepResultsReadByPosition(benchmark::State& state) {
    const StepResults r = make_results(100);
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.at(Value(i)));
        i = (i + 37) % 100;
    }
}
BENCHMARK(BM_StepResultsReadByPosition);

void BM_StepResultsReadByKey(benchmark::State& state) {
    const StepResults r = make_results(100);
    std::vector<Value> keys;
    for (int i = 0; i < 100; ++i) keys.emplace_back("step" + std::to_string(i));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.at(keys[i]));
        i = (i + 37) % keys.size();
    }
}
BENCHMARK(BM_StepResultsReadByKey);

void BM_StepResultsReadByAttribute(benchmark::State& state) {
    const StepResults r = make_results(100);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("step" + std::to_string(i));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.attribute(names[i]));
        i = (i + 37) % names.size();
    }
}
BENCHMARK(BM_StepResultsReadByAttribute);

void dump() {
    core::RecordingLogger log;
    const Value out = interpolate_vhat(make_step_value(), make_results(10), log);
    std::printf("%s\n", core::repr(out).c_str());
    for (const std::string& line : log.texts(core::LogLevel::Warning)) std::printf("WARNING %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) { return bench::main_with_dumps(argc, argv, {{"--dump", dump}}); }
