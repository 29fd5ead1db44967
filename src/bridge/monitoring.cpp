/*
 * PalvarMetrics records the bridge's connection, message, latency, error and schema-cache events
 * as Prometheus collectors and renders them as text for scraping. The constructor registers eleven
 * metric families in one registry, and only when the object is active. Each recording method first
 * checks `enabled`, because an inactive object holds only null collectors. generate_metrics and
 * content_type give the body and its type together. get_metrics hands out one function-local
 * static object, built on its first call with the default arguments.
 */
#include "bridge/monitoring.hpp"

namespace palvar::monitoring {

namespace prom = host::prometheus;

PalvarMetrics::PalvarMetrics(bool enabled_arg, prom::Registry* registry)
    : enabled(enabled_arg && internal::PROMETHEUS_AVAILABLE),
      registry_(registry != nullptr ? registry : &prom::default_registry()) {
    // Returning here leaves every collector pointer null, so each method below must test `enabled`
    // before it touches one.
    if (!enabled) return;
    prom::Registry& r = *registry_;
    active_connections =
        prom::Gauge::create({"vpalvar_active_connections", "Number of active WebSocket connections"}, r);
    total_connections = prom::Counter::create({"vpalvar_total_connections", "Total connections since server start"}, r);
    // A labelled family keeps one series per distinct label value, so each different reason string
    // adds a new series.
    disconnections_total =
        prom::Counter::create({"vpalvar_disconnections_total", "Total disconnections by reason", {"reason"}}, r);
    messages_received = prom::Counter::create(
        {"vpalvar_messages_received_total", "Total messages received from clients", {"event_type"}}, r);
    messages_sent =
        prom::Counter::create({"vpalvar_messages_sent_total", "Total messages sent to clients", {"message_type"}}, r);
    broadcasts_total = prom::Counter::create({"vpalvar_broadcasts_total", "Total broadcast operations"}, r);
    // Bucket bounds are in seconds, from 1 ms to 10 s. Buckets are cumulative: an observation of
    // 0.03 counts toward the 0.05 bucket and every larger bucket up to +Inf.
    message_latency =
        prom::Histogram::create({"vpalvar_message_latency_seconds", "Message processing latency", {"event_type"}},
                                {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0}, r);
    walker_execution_latency =
        prom::Histogram::create({"vpalvar_walker_execution_seconds", "Walker execution time"},
                                {0.01, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0}, r);
    errors_total = prom::Counter::create({"vpalvar_errors_total", "Total errors by type", {"error_type"}}, r);
    schema_cache_hits =
        prom::Counter::create({"vpalvar_schema_cache_hits_total", "DB connection reuse hits (Phase 1)"}, r);
    schema_cache_misses =
        prom::Counter::create({"vpalvar_schema_cache_misses_total", "DB connection cache misses (Phase 1)"}, r);
}

void PalvarMetrics::connection_opened() {
    if (!enabled) return;
    active_connections->inc();
    total_connections->inc();
}

// The gauge is decremented on every call, so each close should pair with an earlier
// connection_opened, or the gauge goes below the real count.
void PalvarMetrics::connection_closed(std::string_view reason) {
    if (!enabled) return;
    active_connections->dec();
    disconnections_total->labels({reason}).inc();
}

// Overwrites the gauge outright. Later opened and closed calls count up and down from this value,
// and total_connections is left as it is.
void PalvarMetrics::set_active_connections(std::int64_t count) {
    if (!enabled) return;
    active_connections->set(static_cast<double>(count));
}

void PalvarMetrics::message_received(std::string_view event_type) {
    if (!enabled) return;
    messages_received->labels({event_type}).inc();
}

void PalvarMetrics::message_sent(std::string_view message_type) {
    if (!enabled) return;
    messages_sent->labels({message_type}).inc();
}

void PalvarMetrics::broadcast_sent() {
    if (!enabled) return;
    broadcasts_total->inc();
}

// `duration` is in seconds, to match the bucket bounds in the constructor.
void PalvarMetrics::record_message_latency(double duration, std::string_view event_type) {
    if (!enabled) return;
    message_latency->labels({event_type}).observe(duration);
}

void PalvarMetrics::record_walker_latency(double duration) {
    if (!enabled) return;
    walker_execution_latency->observe(duration);
}

void PalvarMetrics::record_error(std::string_view error_type) {
    if (!enabled) return;
    errors_total->labels({error_type}).inc();
}

void PalvarMetrics::schema_cache_hit() {
    if (!enabled) return;
    schema_cache_hits->inc();
}

void PalvarMetrics::schema_cache_miss() {
    if (!enabled) return;
    schema_cache_misses->inc();
}

std::string PalvarMetrics::generate_metrics() const {
    if (!enabled) return std::string(internal::DISABLED_EXPOSITION);
    // Renders every family in the registry, including any registered there by other code sharing
    // the default registry.
    return registry_->generate_latest();
}

std::string PalvarMetrics::content_type() const {
    if (!enabled) return "text/plain";
    return std::string(prom::CONTENT_TYPE_LATEST);
}

PalvarMetrics& get_metrics() {
    // Built once with default arguments, so it is active on the default registry. Any other active
    // object on that registry would register the same names and throw.
    static PalvarMetrics instance;
    return instance;
}

}  // namespace palvar::monitoring
