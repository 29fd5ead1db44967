// Throughput of the wire encoding of one chunk's display data: encode, then serialise to JSON,
// as page streaming does for every chunk it sends. Reports megabytes of JSON per second.
//
// The chunk is generated deterministically, and identically by bench/baseline/wire_encode.py,
// so the two figures compare the same work on the same bytes.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "support/bench_main.hpp"

#include "bridge/render/wire_codec.hpp"
#include "core/json.hpp"
#include "core/value.hpp"

namespace {

using core::Value;

Value list_of(core::List items) { return Value::list(std::move(items)); }

// Builds the chunk's one large event, a vTable of 100 rows whose fields all derive from the row
// index r, so each run yields the same bytes. For example, r = 7 gives id 8, role roles[7 % 3] =
// "editor", active false, and score (7*37 % 1000) / 8.0 = 259 / 8 = 32.375.
Value table_event() {
    static const char* const roles[] = {"admin", "editor", "viewer"};
    core::List rows;
    for (int r = 0; r < 100; ++r) {
        rows.push_back(Value::dict({
            {"id", r + 1},
            {"name", "User " + std::to_string(r + 1)},
            {"email", "user" + std::to_string(r + 1) + "@example.com"},
            {"role", roles[r % 3]},
            {"active", r % 2 == 0},
            {"score", static_cast<double>(r * 37 % 1000) / 8.0},
        }));
    }
    // The paging fields describe a single page holding all 100 rows built above.
    return Value::dict({
        {"event", "vTable"},
        {"title", "Users"},
        {"columns", list_of({"id", "name", "email", "role", "active", "score"})},
        {"rows", list_of(std::move(rows))},
        {"page", 1},
        {"page_size", 100},
        {"total", 100},
    });
}

// Nests three vInput mappings and two button mappings inside lists inside the dialog mapping, so
// the encoder also walks lists of dicts within a dict.
Value dialog_event() {
    auto field = [](const char* name, const char* type, bool required, const char* label) {
        return Value::dict(
            {{"event", "vInput"}, {"name", name}, {"type", type}, {"required", required}, {"label", label}});
    };
    return Value::dict({
        {"event", "vDialog"},
        {"title", "Edit user"},
        {"fields", list_of({field("username", "text", true, "User name"), field("email", "email", true, "E-mail"),
                            field("bio", "textarea", false, "About you")})},
        {"actions", list_of({Value::dict({{"event", "button"}, {"label", "Save"}, {"action", "save"}}),
                             Value::dict({{"event", "button"}, {"label", "Cancel"}, {"action", "cancel"}})})},
    });
}

// 50 display events: texts, headers, a table of 100 rows and a dialog.
Value make_chunk() {
    core::List events;
    for (int i = 0; i < 50; ++i) {
        // Branch order matters here. i = 25 also satisfies i % 10 == 5, but the table test comes
        // first, so section headers appear only at 5, 15, 35 and 45. That leaves 43 text events of
        // the 50.
        if (i == 0) {
            events.push_back(
                Value::dict({{"event", "header"}, {"label", "Quarterly report"}, {"color", "primary"}, {"indent", 0}}));
        } else if (i == 25) {
            events.push_back(table_event());
        } else if (i == 49) {
            events.push_back(dialog_event());
        } else if (i % 10 == 5) {
            events.push_back(Value::dict(
                {{"event", "header"}, {"label", "Section " + std::to_string(i)}, {"color", "info"}, {"indent", 1}}));
        } else {
            events.push_back(Value::dict({
                {"event", "text"},
                {"content", "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog"},
                {"indent", i % 3},
                {"color", Value()},
            }));
        }
    }
    // The top-level mapping pairs a chunk number and a null gate with the display list.
    return Value::dict({{"chunk", 3}, {"gate", Value()}, {"display", list_of(std::move(events))}});
}

// The JSON size is measured once, before timing, and multiplied by the iteration count, so the
// reported rate is bytes of JSON per second.
void BM_WireEncodeToJson(benchmark::State& state) {
    const Value chunk = make_chunk();
    const std::size_t bytes = core::to_json(palvar::wire_codec::encode(chunk)).size();
    for (auto _ : state) {
        std::string json = core::to_json(palvar::wire_codec::encode(chunk));
        // Passing the buffer's address keeps the compiler from discarding a string that is
        // otherwise never read.
        benchmark::DoNotOptimize(json.data());
    }
    // For example, 10,000 iterations of a 20,000-byte text report 200,000,000 bytes processed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // Exposes the size of one chunk's JSON beside the rate.
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

// Times encoding alone, but still credits the JSON size, so its rate lines up with the full
// path's.
void BM_WireEncodeOnly(benchmark::State& state) {
    const Value chunk = make_chunk();
    const std::size_t bytes = core::to_json(palvar::wire_codec::encode(chunk)).size();
    for (auto _ : state) {
        Value wire = palvar::wire_codec::encode(chunk);
        benchmark::DoNotOptimize(wire);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ToJsonOnly(benchmark::State& state) {
    // Encodes once outside the timed loop, so only serialisation is measured.
    const Value wire = palvar::wire_codec::encode(make_chunk());
    const std::size_t bytes = core::to_json(wire).size();
    for (auto _ : state) {
        std::string json = core::to_json(wire);
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same JSON text written in one pass, without building the encoded mapping.
void BM_WireEncodeJsonOnePass(benchmark::State& state) {
    const Value chunk = make_chunk();
    // Takes the size from encode_json's own text rather than from to_json of the encoded mapping.
    const std::size_t bytes = palvar::wire_codec::encode_json(chunk).size();
    for (auto _ : state) {
        std::string json = palvar::wire_codec::encode_json(chunk);
        benchmark::DoNotOptimize(json.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The floor of any walk that returns new containers: a plain deep copy of the same chunk.
void BM_DeepCopyReference(benchmark::State& state) {
    const Value chunk = make_chunk();
    // Credits the encoded JSON size even though only a copy is made, so the copy's rate reads
    // against the encoders' rates.
    const std::size_t bytes = core::to_json(palvar::wire_codec::encode(chunk)).size();
    for (auto _ : state) {
        Value copy = core::deep_copy(chunk);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

// Google Benchmark runs and reports the benchmarks in this registration order.
BENCHMARK(BM_WireEncodeToJson);
BENCHMARK(BM_WireEncodeJsonOnePass);
BENCHMARK(BM_WireEncodeOnly);
BENCHMARK(BM_ToJsonOnly);
BENCHMARK(BM_DeepCopyReference);

// `--dump-chunk` (or `--dump-chunk-one-pass`) prints the encoded chunk's JSON instead, to
// compare it with the baseline's.
void dump_chunk() { std::fputs(core::to_json(palvar::wire_codec::encode(make_chunk())).c_str(), stdout); }
// Prints the one-pass text, so it can be compared with dump_chunk's output and with the
// baseline's.
void dump_chunk_one_pass() { std::fputs(palvar::wire_codec::encode_json(make_chunk()).c_str(), stdout); }

int main(int argc, char** argv) {
    // Maps each dump flag to the function that prints that chunk's JSON in place of benchmarking.
    return bench::main_with_dumps(argc, argv,
                                  {{"--dump-chunk", dump_chunk}, {"--dump-chunk-one-pass", dump_chunk_one_pass}});
}
