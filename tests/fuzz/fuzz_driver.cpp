// A stand-in for libFuzzer's main, so that the sanitizer test build (GCC) runs each fuzz target:
//
//   fuzz_<target> -runs=N [-seed=S] <file or folder>...
//
// Every file named (folders are walked) is run as one input, then N inputs made from them by
// small random edits (bytes flipped, inserted, removed, repeated, two inputs spliced). The edits
// come from a fixed seed, so a run is repeatable; the input that fails is written to
// fuzz-failure-<target> in the working folder before the target runs it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

void collect(const std::filesystem::path& path, std::vector<Bytes>& inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) collect(file, inputs);
        return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "fuzz driver: cannot read " << path << "\n";
        std::exit(2);
    }
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& random) {
    auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
    Bytes out = seeds.empty() ? Bytes{} : seeds[pick(seeds.size())];
    const std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) {
        switch (pick(6)) {
            case 0:  // flip a bit
                if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            case 1: {  // insert a byte, often one that means something to a parser
                static constexpr std::string_view SPECIAL = "{}[]()\"'\\:,.-&|=! \n\t#*0123456789";
                const std::uint8_t byte = pick(2) == 0 ? static_cast<std::uint8_t>(SPECIAL[pick(SPECIAL.size())])
                                                       : static_cast<std::uint8_t>(random());
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), byte);
                break;
            }
            case 2:  // remove a range
                if (!out.empty()) {
                    const std::size_t at = pick(out.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(16, out.size() - at));
                    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                              out.begin() + static_cast<std::ptrdiff_t>(at + n));
                }
                break;
            case 3:  // repeat a range
                if (!out.empty() && out.size() < 64 * 1024) {
                    const std::size_t at = pick(out.size());
                    const std::size_t n = 1 + pick(std::min<std::size_t>(64, out.size() - at));
                    const Bytes part(out.begin() + static_cast<std::ptrdiff_t>(at),
                                     out.begin() + static_cast<std::ptrdiff_t>(at + n));
                    const std::size_t times = 1 + pick(8);
                    for (std::size_t t = 0; t < times; ++t)
                        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
                }
                break;
            case 4: {  // splice in a part of another input
                if (seeds.empty()) break;
                const Bytes& other = seeds[pick(seeds.size())];
                if (other.empty()) break;
                const std::size_t from = pick(other.size());
                const std::size_t n = 1 + pick(other.size() - from);
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)),
                           other.begin() + static_cast<std::ptrdiff_t>(from),
                           other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            default:  // cut the end off
                if (!out.empty()) out.resize(pick(out.size()));
                break;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t runs = 0;
    std::uint64_t seed = 1;
    std::vector<Bytes> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-runs=")) {
            runs = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (arg.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else if (arg.starts_with("-")) {
            continue;  // libFuzzer's other options mean nothing here
        } else {
            collect(arg, seeds);
        }
    }
    const std::string target = std::filesystem::path(argv[0]).filename().string();
    const std::string failure_file = "fuzz-failure-" + target;
    auto run = [&](const Bytes& input) {
        // Written before the run: a sanitizer report ends the process.
        std::ofstream(failure_file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        LLVMFuzzerTestOneInput(input.data(), input.size());
    };
    for (const Bytes& input : seeds) run(input);
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i < runs; ++i) run(mutate(seeds, random));
    std::filesystem::remove(failure_file);
    std::cout << target << ": " << seeds.size() << " seed inputs and " << runs << " edited inputs ran\n";
    return 0;
}
