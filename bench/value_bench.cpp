// The primitives of core::Value that every page's path is made of: copying and moving values,
// building dicts, looking keys up, hashing, comparing, and JSON in and out. The values are shaped
// like a page's display events and replies (short text keys, a few entries, some nesting).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"

namespace {

using core::Value;

// A display event as the dispatcher builds it.
Value display_event(int i) {
    return Value::dict({
        {"event", "vText"},
        {"content", "Line number " + std::to_string(i) + " of the page"},
        {"id", i},
        {"visible", true},
        {"style", Value::dict({{"color", "blue"}, {"width", 0.5}})},
        {"tags", Value::list({"a", "b"})},
    });
}

// The scalars and containers a step's mapping holds, one of each common kind.
std::vector<Value> mixed_values() {
    return {Value(),
            Value(true),
            Value(42),
            Value(2.5),
            Value("short"),
            Value("a text longer than the small-string room"),
            Value::list({1, 2}),
            display_event(1)};
}

void BM_CopyMixedValues(benchmark::State& state) {
    const std::vector<Value> values = mixed_values();
    for (auto _ : state) {
        std::vector<Value> copy = values;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_CopyMixedValues);

void BM_CopyScalar(benchmark::State& state) {
    const Value v(static_cast<std::int64_t>(state.range(0)));
    for (auto _ : state) {
        Value copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyScalar)->Arg(7);

void BM_CopyShortText(benchmark::State& state) {
    const Value v("content");
    for (auto _ : state) {
        Value copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyShortText);

void BM_CopyDictHandle(benchmark::State& state) {
    const Value v = display_event(1);
    for (auto _ : state) {
        Value copy = v;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyDictHandle);

// Growing a list moves its values at each reallocation.
void BM_ListGrowth(benchmark::State& state) {
    const std::vector<Value> values = mixed_values();
    for (auto _ : state) {
        core::List list;
        for (int i = 0; i < 4; ++i) {
            for (const auto& v : values) list.push_back(v);
        }
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_ListGrowth);

// A dict's own copy (the entries copied, not shared): what a step does to change a mapping.
void BM_DictCopy(benchmark::State& state) {
    const Value event = display_event(1);
    for (auto _ : state) {
        core::Dict copy = event.as_dict();
        benchmark::DoNotOptimize(&copy);
    }
}
BENCHMARK(BM_DictCopy);

void BM_DictFromPairs(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        Value event = display_event(++i);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_DictFromPairs);

// A dict built key by key (replies, results).
void BM_DictBySet(benchmark::State& state) {
    static const char* const keys[] = {"type", "id", "content", "status", "page", "chunk", "index", "done"};
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Value d = Value::dict();
        for (std::size_t k = 0; k < n; ++k) d.set(keys[k % 8], static_cast<std::int64_t>(k));
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_DictBySet)->Arg(2)->Arg(6);

Value wide_dict(int n) {
    Value d = Value::dict();
    for (int k = 0; k < n; ++k) d.set("key_number_" + std::to_string(k), k);
    return d;
}

void BM_FindText(benchmark::State& state) {
    const Value small = display_event(1);
    const Value wide = wide_dict(static_cast<int>(state.range(0)));
    const Value& d = state.range(0) <= 6 ? small : wide;
    const std::string hit = state.range(0) <= 6 ? "visible" : "key_number_7";
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.find(hit));
        benchmark::DoNotOptimize(d.find("missing"));
    }
}
BENCHMARK(BM_FindText)->Arg(6)->Arg(24);

void BM_HashText(benchmark::State& state) {
    const std::vector<Value> keys = {Value("id"), Value("event"), Value("content"), Value("key_number_12"),
                                     Value("a text longer than thirty-two bytes in all")};
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(core::ValueHash{}(k));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_HashText);

void BM_EqualDicts(benchmark::State& state) {
    const Value a = display_event(1);
    const Value b = core::deep_copy(a);
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_EqualDicts);

void BM_ToJson(benchmark::State& state) {
    core::List events;
    for (int i = 0; i < 8; ++i) events.push_back(display_event(i));
    const Value message = Value::dict({{"type", "render_chunk"}, {"events", Value::list(std::move(events))}});
    for (auto _ : state) benchmark::DoNotOptimize(core::to_json(message));
}
BENCHMARK(BM_ToJson);

void BM_FromJson(benchmark::State& state) {
    const std::string text =
        R"({"type":"load_page","page":"main","request_id":"r-1234","params":{"user":"ann","count":3,"ratio":0.25,)"
        R"("flags":[true,false,null],"nested":{"a":{"b":"c"}}}})";
    for (auto _ : state) benchmark::DoNotOptimize(core::from_json(text));
}
BENCHMARK(BM_FromJson);

}  // namespace

int main(int argc, char** argv) {
    // The server has many threads, so its shared pointers count with atomic operations; a
    // process that never started a thread would count without them.
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
