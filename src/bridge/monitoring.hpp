#pragma once
// PalvarMetrics: the bridge's operational metrics (connections, disconnections by reason,
// messages, broadcasts, latencies, errors, schema-cache hits and misses) as Prometheus
// collectors, rendered in the Prometheus text exposition format for the server's /metrics.
//
// An object built with `enabled` false is inactive: it holds no collector, every recording
// operation returns at once and the exposition is a single comment line. The exposition module
// is part of this program, so an object built with `enabled` true is always active.
//
// The collectors register in the registry given at construction, the process-wide default
// registry unless told otherwise; registering the same family names twice in one registry
// throws core::ValueError. get_metrics() hands out one shared object for the process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/server/prometheus_text.hpp"

namespace palvar::monitoring {

namespace internal {
// Whether the metrics library is there; it is built into the program.
inline constexpr bool PROMETHEUS_AVAILABLE = true;
// The exposition of an inactive object (64 bytes).
inline constexpr std::string_view DISABLED_EXPOSITION =
    "# Prometheus metrics disabled (prometheus_client not installed)\n";
}  // namespace internal

class PalvarMetrics {
  public:
    // `registry`: where the collectors register; null: the process-wide default registry.
    explicit PalvarMetrics(bool enabled = true, host::prometheus::Registry* registry = nullptr);

    void connection_opened();
    void connection_closed(std::string_view reason = "normal");
    void set_active_connections(std::int64_t count);
    void message_received(std::string_view event_type = "unknown");
    void message_sent(std::string_view message_type = "unknown");
    void broadcast_sent();
    void record_message_latency(double duration, std::string_view event_type = "unknown");
    void record_walker_latency(double duration);
    void record_error(std::string_view error_type);
    void schema_cache_hit();
    void schema_cache_miss();

    // The text exposition of the whole registry, or the disabled comment line.
    std::string generate_metrics() const;
    // The exposition's content type ("text/plain" when inactive).
    std::string content_type() const;

    // Fixed at construction: the constructor's argument and the library's presence.
    const bool enabled;

    // The collectors, in their order of creation; null when inactive.
    std::shared_ptr<host::prometheus::Gauge> active_connections;
    std::shared_ptr<host::prometheus::Counter> total_connections;
    std::shared_ptr<host::prometheus::Counter> disconnections_total;
    std::shared_ptr<host::prometheus::Counter> messages_received;
    std::shared_ptr<host::prometheus::Counter> messages_sent;
    std::shared_ptr<host::prometheus::Counter> broadcasts_total;
    std::shared_ptr<host::prometheus::Histogram> message_latency;
    std::shared_ptr<host::prometheus::Histogram> walker_execution_latency;
    std::shared_ptr<host::prometheus::Counter> errors_total;
    std::shared_ptr<host::prometheus::Counter> schema_cache_hits;
    std::shared_ptr<host::prometheus::Counter> schema_cache_misses;

  private:
    host::prometheus::Registry* registry_;
};

// The shared metrics object of the process, built on first use (active, default registry).
// The first call must not race with another first call.
PalvarMetrics& get_metrics();

}  // namespace palvar::monitoring
