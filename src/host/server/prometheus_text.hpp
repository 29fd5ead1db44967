#pragma once
// Metrics in the Prometheus text exposition format (version 0.0.4): counters, gauges and
// histograms with label names, kept in a registry and rendered as text for a scraper.
//
//   # HELP vpalvar_errors_total Total errors by type
//   # TYPE vpalvar_errors_total counter
//   vpalvar_errors_total{error_type="send_failed"} 2.0
//
// Counters: a family name ending in "_total" loses that suffix, and every counter is exposed as
// <family>_total, so counter samples always end in "_total". Histograms expose one
// <family>_bucket sample per upper bound (inclusive) plus le="+Inf", then <family>_count and
// <family>_sum. Label values are escaped (backslash, double quote, line feed), as is help text.
//
// Updates and rendering may happen on any thread: values are atomics, spread over per-thread cells
// that a scrape adds up, and each family guards its table of labelled series with a mutex, which
// a thread takes only the first time it uses a series. Families live as long as their registry;
// nothing is ever unregistered.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace palvar::host::prometheus {

// The content type of the text exposition.
inline constexpr std::string_view CONTENT_TYPE_LATEST = "text/plain; version=0.0.4; charset=utf-8";

class Collector {
  public:
    virtual ~Collector() = default;
    // The names of the samples this family writes (for the registry's duplicate check).
    virtual std::vector<std::string> sample_names() const = 0;
    // Appends the family's HELP and TYPE lines and its samples.
    virtual void expose(std::string& out) const = 0;
};

class Registry {
  public:
    // Adds a family; a sample name that another family already writes throws core::ValueError.
    void add(std::shared_ptr<Collector> collector);
    // Every family, in the order they were added.
    std::string generate_latest() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Collector>> collectors_;
    std::vector<std::string> names_;
};

// The process-wide registry.
Registry& default_registry();

// What a family is called and how it is described.
struct FamilySpec {
    std::string name;
    std::string help;
    std::vector<std::string> label_names = {};
};

namespace detail {

// Updates are spread over this many cells, each on its own cache line, a thread keeping to one
// cell: the event loops count their messages without passing one cache line between them, and a
// scrape adds the cells up.
inline constexpr std::size_t CELLS = 8;
// The cell of the calling thread.
std::size_t cell_of_this_thread();

// The labelled series of one family, created on first use and kept in creation order. Each
// thread remembers the series it has used, so finding one again takes no lock.
template <typename Series>
class SeriesTable {
  public:
    SeriesTable();
    Series& get(const std::vector<std::string>& values, const std::function<std::unique_ptr<Series>()>& make);
    // The series of these values when this thread has used it before; null otherwise.
    Series* cached(std::initializer_list<std::string_view> values) const;
    template <typename F>
    void each(F&& f) const {
        std::lock_guard lock(mutex_);
        for (const auto& [values, series] : order_) f(*values, *series);
    }

  private:
    const std::uint64_t id_;  // unique in the process, so a thread's memory never mistakes a table
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>> by_values_;
    std::vector<std::pair<const std::vector<std::string>*, Series*>> order_;
};

}  // namespace detail

class Counter : public Collector {
  public:
    class Series {
      public:
        // Adds `amount`, which must not be negative (core::ValueError).
        void inc(double amount = 1.0);
        double value() const;

      private:
        struct alignas(64) Cell {
            std::atomic<double> value{0.0};
        };
        std::array<Cell, detail::CELLS> cells_;
    };

    // A new counter, added to `registry`. Names are checked (core::ValueError).
    static std::shared_ptr<Counter> create(FamilySpec spec, Registry& registry = default_registry());
    // The series of these label values (one per label name, in order; core::ValueError otherwise).
    Series& labels(std::initializer_list<std::string_view> values);
    // The one series of a counter without labels.
    void inc(double amount = 1.0);
    double value() const;

    std::vector<std::string> sample_names() const override;
    void expose(std::string& out) const override;

  private:
    explicit Counter(FamilySpec spec);
    FamilySpec spec_;
    detail::SeriesTable<Series> series_;
    Series* unlabelled_ = nullptr;
};

class Gauge : public Collector {
  public:
    static std::shared_ptr<Gauge> create(FamilySpec spec, Registry& registry = default_registry());
    void set(double value) { value_.store(value); }
    void inc(double amount = 1.0);
    void dec(double amount = 1.0) { inc(-amount); }
    double value() const { return value_.load(); }

    std::vector<std::string> sample_names() const override;
    void expose(std::string& out) const override;

  private:
    explicit Gauge(FamilySpec spec);
    FamilySpec spec_;
    std::atomic<double> value_{0.0};
};

class Histogram : public Collector {
  public:
    class Series {
      public:
        explicit Series(const std::vector<double>& bounds);
        void observe(double amount);
        // Observations per bucket (not cumulative; the last is above every bound), sum and count.
        struct Snapshot {
            std::vector<std::uint64_t> buckets;
            double sum = 0.0;
            std::uint64_t count = 0;
        };
        Snapshot snapshot() const;

      private:
        // One thread's share: its observations per bucket and their sum. The count is the
        // buckets' total, so it always agrees with them.
        struct alignas(64) Cell {
            std::atomic<double> sum{0.0};
            std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
        };
        const std::vector<double>& bounds_;
        std::array<Cell, detail::CELLS> cells_;
    };

    // `bounds`: strictly increasing finite upper bounds; +Inf is added by the exposition.
    static std::shared_ptr<Histogram> create(FamilySpec spec, std::vector<double> bounds,
                                             Registry& registry = default_registry());
    Series& labels(std::initializer_list<std::string_view> values);
    void observe(double amount);

    std::vector<std::string> sample_names() const override;
    void expose(std::string& out) const override;

  private:
    Histogram(FamilySpec spec, std::vector<double> bounds);
    FamilySpec spec_;
    std::vector<double> bounds_;
    detail::SeriesTable<Series> series_;
    Series* unlabelled_ = nullptr;
};

// A number as the exposition writes it: "+Inf", "-Inf", "NaN", else the shortest decimal that
// reads back ("2.0", "0.25").
std::string format_number(double value);
// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace palvar::host::prometheus
