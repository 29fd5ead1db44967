#pragma once
// The main function of a benchmark that has a Python peer: `--dump` prints what the benchmark
// computes (compared with the peer's own dump by scripts/run-benchmarks), anything else runs
// the benchmarks.

#include <benchmark/benchmark.h>

#include <string_view>

namespace bench {

inline int main_with_dump(int argc, char** argv, void (*dump)()) {
    if (argc > 1 && std::string_view(argv[1]) == "--dump") {
        dump();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
