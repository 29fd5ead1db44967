// Metrics counted from many threads at once: per-thread cells add up to every update, a
// histogram's count agrees with its buckets, and each thread's memory of the series it used
// never mistakes one family (or registry) for another.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/server/prometheus_text.hpp"

namespace palvar::host::prometheus {
namespace {

TEST(PrometheusCellsTest, UpdatesFromManyThreadsAllCount) {
    Registry registry;
    auto counter = Counter::create({"events_total", "Events", {"kind"}}, registry);
    auto histogram = Histogram::create({"latency_seconds", "Latency", {"kind"}}, {0.1, 1.0}, registry);
    constexpr int THREADS = 12;  // more threads than cells
    constexpr int EACH = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                counter->labels({"page"}).inc();
                counter->labels({t % 2 == 0 ? "even" : "odd"}).inc(2);
                histogram->labels({"page"}).observe(i % 3 == 0 ? 0.05 : 5.0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter->labels({"page"}).value(), THREADS * EACH);
    EXPECT_EQ(counter->labels({"even"}).value(), THREADS / 2 * EACH * 2);
    const auto snap = histogram->labels({"page"}).snapshot();
    ASSERT_EQ(snap.buckets.size(), 3u);
    EXPECT_EQ(snap.count, static_cast<std::uint64_t>(THREADS * EACH));
    EXPECT_EQ(snap.buckets[0] + snap.buckets[1] + snap.buckets[2], snap.count);
    EXPECT_EQ(snap.buckets[1], 0u);
    const std::string text = registry.generate_latest();
    EXPECT_NE(text.find("events_total{kind=\"page\"} " + format_number(THREADS * EACH)), std::string::npos);
    EXPECT_NE(text.find("latency_seconds_count{kind=\"page\"} " + format_number(THREADS * EACH)), std::string::npos);
}

TEST(PrometheusCellsTest, ASeriesFoundAgainIsTheOneOfItsOwnFamilyAndValues) {
    for (int round = 0; round < 3; ++round) {
        // A family made after another was destroyed (perhaps at the same address) starts from zero.
        Registry registry;
        auto counter = Counter::create({"hits_total", "Hits", {"a", "b"}}, registry);
        auto other = Counter::create({"misses_total", "Misses", {"a", "b"}}, registry);
        counter->labels({"x", "yz"}).inc();
        counter->labels({"xy", "z"}).inc(3);
        other->labels({"x", "yz"}).inc(5);
        EXPECT_EQ(counter->labels({"x", "yz"}).value(), 1.0);
        EXPECT_EQ(counter->labels({"xy", "z"}).value(), 3.0);
        EXPECT_EQ(other->labels({"x", "yz"}).value(), 5.0);
        EXPECT_EQ(&counter->labels({"x", "yz"}), &counter->labels({"x", "yz"}));
    }
}

TEST(PrometheusCellsTest, TheWrongNumberOfLabelValuesIsStillRefused) {
    Registry registry;
    auto counter = Counter::create({"things_total", "Things", {"kind"}}, registry);
    counter->labels({"one"}).inc();
    EXPECT_ANY_THROW(counter->labels({"one", "two"}));
    EXPECT_ANY_THROW(counter->labels({}));
    EXPECT_ANY_THROW(counter->labels({"one"}).inc(-1));
}

}  // namespace
}  // namespace palvar::host::prometheus
