// PalvarMetrics over its own registry, and the text exposition.

#include "bridge/monitoring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace palvar::monitoring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A disabled object accepts every recording call without effect, leaves active_connections null,
// and its exposition is one fixed comment line served as plain text.
TEST(MonitoringTest, AnInactiveObjectRecordsNothingAndExposesTheDisabledComment) {
    host::prometheus::Registry registry;
    PalvarMetrics metrics(false, &registry);
    EXPECT_FALSE(metrics.enabled);
    metrics.connection_opened();
    metrics.connection_closed("timeout");
    metrics.record_error("send_failed");
    metrics.record_message_latency(0.2);
    EXPECT_EQ(metrics.active_connections, nullptr);
    const std::string text = metrics.generate_metrics();
    EXPECT_EQ(text, "# Prometheus metrics disabled (prometheus_client not installed)\n");
    // Pinning the size confirms the text ends in exactly one newline and carries nothing after it.
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(metrics.content_type(), "text/plain");
    // The empty registry output shows that a disabled object registers no families in the registry
    // it was given.
    EXPECT_EQ(registry.generate_latest(), "");
}

// Two opens and two closes exercise the open counter, the gauge and the disconnection counter; a
// close without a reason is filed under the "normal" label.
TEST(MonitoringTest, ConnectionsAreCountedInTheGaugeTheCounterAndTheDisconnectionSeries) {
    host::prometheus::Registry registry;
    PalvarMetrics metrics(true, &registry);
    EXPECT_TRUE(metrics.enabled);
    metrics.connection_opened();
    metrics.connection_opened();
    metrics.connection_closed();
    metrics.connection_closed("timeout");
    // set_active_connections overwrites whatever the opens and closes left in the gauge, so the
    // last call, 0, is what the exposition shows.
    metrics.set_active_connections(5);
    metrics.set_active_connections(0);
    const std::string text = metrics.generate_metrics();
    EXPECT_THAT(text, HasSubstr("# HELP vpalvar_active_connections Number of active WebSocket connections\n"
                                "# TYPE vpalvar_active_connections gauge\nvpalvar_active_connections 0.0\n"));
    // The counter family's exposed name carries the _total suffix on both the TYPE line and the
    // sample, and its value 2.0 counts opens only.
    EXPECT_THAT(text, HasSubstr("# TYPE vpalvar_total_connections_total "
                                "counter\nvpalvar_total_connections_total 2.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_disconnections_total{reason=\"normal\"} "
                                "1.0\nvpalvar_disconnections_total{reason=\"timeout\"} 1.0\n"));
    // Once enabled, the content type switches to the versioned Prometheus text format with a
    // charset.
    EXPECT_EQ(metrics.content_type(), "text/plain; version=0.0.4; charset=utf-8");
}

// Calls without a label fall back to "unknown", and a value equal to a bucket bound is counted in
// that bucket.
TEST(MonitoringTest, LabelsDefaultToUnknownAndHistogramBoundsAreInclusive) {
    host::prometheus::Registry registry;
    PalvarMetrics metrics(true, &registry);
    metrics.message_received();
    metrics.message_sent();
    metrics.record_message_latency(0.2);
    metrics.record_message_latency(0.25, "form_submit");
    metrics.record_message_latency(12.0, "form_submit");
    metrics.record_walker_latency(45.0);
    const std::string text = metrics.generate_metrics();
    EXPECT_THAT(text, HasSubstr("vpalvar_messages_received_total{event_type=\"unknown\"} 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_messages_sent_total{message_type=\"unknown\"} 1.0\n"));
    // The 0.2 sample under the default label lands in le="0.25"; buckets are cumulative, so larger
    // bounds also hold it.
    EXPECT_THAT(text, HasSubstr("vpalvar_message_latency_seconds_bucket{event_type=\"unknown\",le=\"0.25\"} 1.0\n"));
    // form_submit trace: 0.25 misses le=0.1 (0), hits le=0.25 and le=10.0 (1 each), 12.0 only
    // reaches +Inf (2); count 2, sum 0.25+12.0 = 12.25.
    EXPECT_THAT(text, HasSubstr("vpalvar_message_latency_seconds_bucket{event_type=\"form_submit\",le=\"0.1\"} 0.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_message_latency_seconds_bucket{event_type=\"form_submit\","
                                "le=\"0.25\"} 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_message_latency_seconds_bucket{event_type=\"form_submit\","
                                "le=\"10.0\"} 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_message_latency_seconds_bucket{event_type=\"form_submit\",le=\"+Inf\"} 2.0\n"
                                "vpalvar_message_latency_seconds_count{event_type=\"form_submit\"} 2.0\n"
                                "vpalvar_message_latency_seconds_sum{event_type=\"form_submit\"} 12.25\n"));
    // 45.0 seconds exceeds the 30.0 bound but not 60.0, so the count jumps from 0.0 to 1.0 between
    // them.
    EXPECT_THAT(text, HasSubstr("vpalvar_walker_execution_seconds_bucket{le=\"30.0\"} 0.0\n"
                                "vpalvar_walker_execution_seconds_bucket{le=\"60.0\"} 1.0\n"));
}

// Families created outside PalvarMetrics in the same registry appear in its exposition too.
TEST(MonitoringTest, TheExpositionHoldsEveryFamilyOfItsRegistryWithEscapedLabelValues) {
    host::prometheus::Registry registry;
    auto other = host::prometheus::Counter::create({"app_jobs_total", "Jobs\nrun", {"kind"}}, registry);
    PalvarMetrics metrics(true, &registry);
    other->labels({"a\"b\\c\nd"}).inc(2);
    metrics.record_error("handler_error");
    metrics.schema_cache_hit();
    metrics.schema_cache_miss();
    metrics.broadcast_sent();
    const std::string text = metrics.generate_metrics();
    // A newline in help text is written as the two characters backslash and n.
    EXPECT_THAT(text, HasSubstr("# HELP app_jobs_total Jobs\\nrun\n"));
    // In label values the quote, the backslash and the newline are each escaped with a backslash.
    EXPECT_THAT(text, HasSubstr("app_jobs_total{kind=\"a\\\"b\\\\c\\nd\"} 2.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_errors_total{error_type=\"handler_error\"} 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_schema_cache_hits_total 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_schema_cache_misses_total 1.0\n"));
    EXPECT_THAT(text, HasSubstr("vpalvar_broadcasts_total 1.0\n"));
    // Every counter sample ends in _total.
    EXPECT_THAT(text, Not(HasSubstr("vpalvar_total_connections 0")));
}

TEST(MonitoringTest, RegisteringTheSameFamiliesTwiceInOneRegistryIsRefused) {
    host::prometheus::Registry registry;
    PalvarMetrics first(true, &registry);
    // A second object over the same registry collides with the family names the first one
    // registered and throws core::ValueError.
    EXPECT_THROW(PalvarMetrics(true, &registry), core::ValueError);
}

TEST(MonitoringTest, GetMetricsHandsOutOneActiveObject) {
    PalvarMetrics& one = get_metrics();
    // Repeated get_metrics calls return the same instance, and that shared instance is enabled.
    EXPECT_EQ(&one, &get_metrics());
    EXPECT_TRUE(one.enabled);
}

}  // namespace
}  // namespace palvar::monitoring
