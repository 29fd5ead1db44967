// A thread finds the series it counts most often again without a table lookup; what it finds is
// always the series of that family and those label values, however many series it goes between.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/server/prometheus_text.hpp"

namespace palvar::host::prometheus {
namespace {

TEST(PrometheusRecentSeriesTest, ManySeriesInTurnEachCountOnlyTheirOwnUpdates) {
    Registry registry;
    auto counter = Counter::create({"sent_total", "Sent", {"type", "kind"}}, registry);
    auto histogram = Histogram::create({"took_seconds", "Took", {"type"}}, {0.5}, registry);
    // More series than a thread keeps at hand, in turn, with values that only differ in where one
    // label ends and the next begins, or in length.
    std::vector<std::vector<std::string>> values;
    for (int i = 0; i < 20; ++i) values.push_back({"t" + std::to_string(i), "k"});
    values.push_back({"t1", "0k"});
    values.push_back({"", "t10k"});
    values.push_back({"t10k", ""});
    for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            counter->labels({values[i][0], values[i][1]}).inc(static_cast<double>(i + 1));
            histogram->labels({values[i][0]}).observe(1.0);
        }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i][0] + "|" + values[i][1]);
        EXPECT_EQ(counter->labels({values[i][0], values[i][1]}).value(), 50.0 * static_cast<double>(i + 1));
    }
    // "t1" names two lines of the loop above ({"t1", "k"} and {"t1", "0k"}), "t10" one.
    EXPECT_EQ(histogram->labels({"t1"}).snapshot().count, 100u);
    EXPECT_EQ(histogram->labels({"t10"}).snapshot().count, 50u);
    EXPECT_EQ(histogram->labels({"t10k"}).snapshot().count, 50u);
    EXPECT_EQ(&counter->labels({"t3", "k"}), &counter->labels({"t3", "k"}));
    EXPECT_NE(&counter->labels({"t1", "0k"}), &counter->labels({"t10", "k"}));
}

}  // namespace
}  // namespace palvar::host::prometheus
