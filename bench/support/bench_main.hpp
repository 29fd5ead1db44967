#pragma once
// The main function of a benchmark that has a Python peer: a dump option prints what the
// benchmark computes (compared with the peer's own dump by scripts/run-benchmarks), anything
// else runs the benchmarks.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace bench {

using DumpOption = std::pair<std::string_view, void (*)()>;

inline int main_with_dumps(int argc, char** argv, std::initializer_list<DumpOption> dumps) {
    for (const auto& [option, dump] : dumps) {
        if (argc > 1 && std::string_view(argv[1]) == option) {
            dump();
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
