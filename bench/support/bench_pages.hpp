#pragma once
// The pages the load and page-load benchmarks run: a page that arrives in one chunk, a page that
// asks for input, and a 20-step page with one gate that its own action completes.

namespace bench {

inline constexpr const char* BENCH_PAGES = R"yaml(
# The benchmark pages (bench/support/bench_pages.hpp).
Bench_One:
  Title: {vH2: One chunk}
  Text: {vText: A page that arrives in one chunk.}
  List: {vUL: [one, two, three]}
Bench_Ask:
  Name: {vInput: "Your name?"}
  Hello: {vText: "Hi, {{ vHat.Name }}!"}
Bench_Gate:
  S01: {vText: Step 1}
  S02: {vText: Step 2}
  S03: {vText: Step 3}
  S04: {vText: Step 4}
  S05: {vText: Step 5}
  S06: {vText: Step 6}
  S07: {vText: Step 7}
  S08: {vText: Step 8}
  S09: {vText: Step 9}
  S10!: [{vFunc: "&now()"}]
  S11: {vText: Step 11}
  S12: {vText: Step 12}
  S13: {vText: Step 13}
  S14: {vText: Step 14}
  S15: {vText: Step 15}
  S16: {vText: Step 16}
  S17: {vText: Step 17}
  S18: {vText: Step 18}
  S19: {vText: Step 19}
  S20: {vText: Step 20}
)yaml";

}  // namespace bench
