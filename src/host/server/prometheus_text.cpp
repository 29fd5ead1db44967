/*
 * Builds the Prometheus text exposition for counters, gauges and histograms. Each create() checks
 * the names, builds the family and adds it to a Registry, which refuses any sample name that
 * another family already writes; generate_latest() then has every family append its HELP, TYPE and
 * sample lines. Counters and histograms keep their labelled series in a SeriesTable. The first use
 * of a set of label values on a thread takes the table's mutex, and after that the thread finds
 * the series through a thread-local cache keyed by table id and values. Each update goes to the
 * calling thread's atomic cell, and rendering adds the cells up.
 */
#include "host/server/prometheus_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace palvar::host::prometheus {

namespace {

// The first character must be a letter, an underscore or, when allowed, a colon; later characters
// may also be digits. For example, "req_2" passes, "2req" fails, and "a:b" passes only as a metric
// name. An empty name fails.
bool valid_name(std::string_view name, bool allow_colon) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
        const bool digit = c >= '0' && c <= '9';
        if (!(letter || (i > 0 && digit))) return false;
    }
    return true;
}

// Metric names may contain colons but label names may not. Label names may not start with "__",
// and a histogram may not use "le" because expose adds its own le label. The first bad name
// throws.
void check_spec(const FamilySpec& spec, bool histogram) {
    if (!valid_name(spec.name, true)) throw core::ValueError("Invalid metric name: " + spec.name);
    for (const auto& label : spec.label_names) {
        // rfind with position 0 tests only for a "__" prefix.
        if (!valid_name(label, false) || label.rfind("__", 0) == 0) {
            throw core::ValueError("Invalid label name: " + label);
        }
        if (histogram && label == "le") throw core::ValueError("Invalid label name for a histogram: le");
    }
}

// Help text escapes only backslash and line feed. Double quotes pass through unchanged, unlike in
// label values.
std::string escape_help(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The name is written unescaped; create() has already checked that it contains only valid
// characters.
void header(std::string& out, const std::string& name, const std::string& help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += escape_help(help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `{a="x",b="y"}` from the label names and values, with an optional extra pair last; empty when
// there is nothing to write.
std::string label_text(const std::vector<std::string>& names, const std::vector<std::string>& values,
                       std::string_view extra_name = {}, std::string_view extra_value = {}) {
    // An empty result makes sample() write the bare name with no braces. Otherwise, for example,
    // names {"a"}, values {"x\"y"} and extra le/"0.5" give {a="x\"y",le="0.5"}. Only label values
    // are escaped; the extra value is written as given, and expose only passes format_number
    // output or "+Inf". `values` must hold at least as many entries as `names`.
    if (names.empty() && extra_name.empty()) return {};
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += names[i];
        out += "=\"";
        out += escape_label_value(values[i]);
        out += '"';
    }
    if (!extra_name.empty()) {
        if (!names.empty()) out += ',';
        out += extra_name;
        out += "=\"";
        out += extra_value;
        out += '"';
    }
    out += '}';
    return out;
}

// Writes one line, "name{labels} value", with the number formatted by format_number.
void sample(std::string& out, const std::string& name, const std::string& labels, double value) {
    out += name;
    out += labels;
    out += ' ';
    out += format_number(value);
    out += '\n';
}

// A count that differs from the spec's label names throws. Otherwise the views are copied into
// owned strings, which become the table's key.
std::vector<std::string> label_values(const FamilySpec& spec, std::initializer_list<std::string_view> values) {
    if (values.size() != spec.label_names.size()) {
        throw core::ValueError("Metric " + spec.name + " takes " + std::to_string(spec.label_names.size()) +
                               " label values, not " + std::to_string(values.size()));
    }
    return {values.begin(), values.end()};
}

// Strips "_total" only when something comes before it. "errors_total" becomes "errors", while
// "errors" and "_total" stay as they are; expose then adds "_total" back.
std::string counter_family(const std::string& name) {
    constexpr std::string_view TOTAL_SUFFIX = "_total";
    if (name.size() > TOTAL_SUFFIX.size() &&
        name.compare(name.size() - TOTAL_SUFFIX.size(), TOTAL_SUFFIX.size(), TOTAL_SUFFIX) == 0) {
        return name.substr(0, name.size() - TOTAL_SUFFIX.size());
    }
    return name;
}

}  // namespace

// NaN and the infinities get the exposition's spellings; every finite value is formatted by
// core::format_float.
std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return core::format_float(value);
}

// The reserve covers the unescaped size; each escaped character adds one byte. For example, a"b
// becomes a\"b.
std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registry

void Registry::add(std::shared_ptr<Collector> collector) {
    // The lock covers both the check and the insert, so two concurrent adds cannot both pass the
    // check with the same name.
    std::lock_guard lock(mutex_);
    const auto names = collector->sample_names();
    // Every name is checked before any is inserted, so a throw leaves the registry unchanged. Each
    // check is a linear search over all names registered so far.
    for (const auto& name : names) {
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
            throw core::ValueError("Duplicated timeseries in the metrics registry: " + name);
        }
    }
    names_.insert(names_.end(), names.begin(), names.end());
    collectors_.push_back(std::move(collector));
}

// The shared_ptrs are copied under the lock and the lock is released before rendering. Families
// are rendered outside the registry mutex while each takes its own table mutex, and an add during
// a scrape does not wait for it.
std::string Registry::generate_latest() const {
    std::vector<std::shared_ptr<Collector>> collectors;
    {
        std::lock_guard lock(mutex_);
        collectors = collectors_;
    }
    std::string out;
    for (const auto& c : collectors) c->expose(out);
    return out;
}

// A function-local static, created on the first call; C++ makes that initialization thread-safe.
Registry& default_registry() {
    static Registry registry;
    return registry;
}

namespace detail {

// Each thread draws a number from a shared counter on its first call and keeps it. Modulo CELLS,
// the first eight threads get distinct cells and the ninth shares cell 0. Relaxed order is enough
// because only the uniqueness of each fetch_add matters.
std::size_t cell_of_this_thread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t cell = next.fetch_add(1, std::memory_order_relaxed) % CELLS;
    return cell;
}

namespace {

// Starts at 1, so a table id of 0 can mark an empty Recent slot.
std::atomic<std::uint64_t> next_table_id{1};

// What one thread has looked up: the series by table id and label values.
struct ThreadSeriesCache {
    // Label values are few and fixed in practice; should they not be, the memory is bounded.
    static constexpr std::size_t MAX_ENTRIES = 4096;
    // Keyed by key_of; the value is the series as a void pointer, cast back by the SeriesTable
    // whose id is encoded in the key.
    std::unordered_map<std::string, void*> series;
    std::string key;  // reused, so that a lookup allocates nothing

    // The last few series found, found again by comparing their key in place: an event loop
    // counts the same few series (its messages' event names) for every message, and building and
    // hashing a key each time cost more than the count itself.
    struct Recent {
        std::uint64_t table = 0;  // 0: empty (table ids start at 1)
        std::string key;
        void* series = nullptr;
    };
    static constexpr std::size_t RECENT = 8;
    std::array<Recent, RECENT> recent;
    std::size_t next_recent = 0;

    template <typename Values>
    void* find_recent(std::uint64_t id, const Values& values) const {
        for (const Recent& entry : recent) {
            if (entry.table == id && key_matches(entry.key, id, values)) return entry.series;
        }
        return nullptr;
    }
    // Overwrites slots round robin: after eight calls next_recent returns to 0 and the oldest
    // entry is replaced.
    void remember(std::uint64_t id, const std::string& encoded, void* found) {
        Recent& entry = recent[next_recent];
        next_recent = (next_recent + 1) % RECENT;
        entry.table = id;
        entry.key = encoded;
        entry.series = found;
    }

    // The key of these values in the table `id`: the id, then each value after its length.
    template <typename Values>
    const std::string& key_of(std::uint64_t id, const Values& values) {
        key.clear();
        key.append(reinterpret_cast<const char*>(&id), sizeof id);
        for (const auto& value : values) {
            const auto size = static_cast<std::uint32_t>(value.size());
            key.append(reinterpret_cast<const char*>(&size), sizeof size);
            key.append(value.data(), value.size());
        }
        return key;
    }

    // True when `encoded` is key_of(id, values), read without building it.
    template <typename Values>
    static bool key_matches(std::string_view encoded, std::uint64_t id, const Values& values) {
        std::size_t length = sizeof id;
        for (const auto& value : values) length += sizeof(std::uint32_t) + value.size();
        if (encoded.size() != length) return false;
        std::uint64_t stored_id = 0;
        std::memcpy(&stored_id, encoded.data(), sizeof stored_id);
        if (stored_id != id) return false;
        std::size_t at = sizeof id;
        for (const auto& value : values) {
            std::uint32_t size = 0;
            std::memcpy(&size, encoded.data() + at, sizeof size);
            at += sizeof size;
            if (size != value.size() || encoded.compare(at, value.size(), value) != 0) return false;
            at += value.size();
        }
        return true;
    }
};

// One cache per thread, shared by every table, so it needs no lock; the table id in each key keeps
// the tables apart.
ThreadSeriesCache& thread_series_cache() {
    thread_local ThreadSeriesCache cache;
    return cache;
}

}  // namespace

template <typename Series>
SeriesTable<Series>::SeriesTable() : id_(next_table_id.fetch_add(1, std::memory_order_relaxed)) {}

// Checks the recent slots first, then the hash map through the reused key buffer, and promotes a
// map hit into a recent slot. The result is null when this thread never got the series through
// get(). The pointers stay valid because no member of the class erases from by_values_.
template <typename Series>
Series* SeriesTable<Series>::cached(std::initializer_list<std::string_view> values) const {
    ThreadSeriesCache& cache = thread_series_cache();
    if (void* recent = cache.find_recent(id_, values)) return static_cast<Series*>(recent);
    const auto it = cache.series.find(cache.key_of(id_, values));
    if (it == cache.series.end()) return nullptr;
    cache.remember(id_, it->first, it->second);
    return static_cast<Series*>(it->second);
}

template <typename Series>
Series& SeriesTable<Series>::get(const std::vector<std::string>& values,
                                 const std::function<std::unique_ptr<Series>()>& make) {
    Series* series = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The find and the make() call on a miss both happen under the mutex, so each set of
        // values gets exactly one series.
        auto it = by_values_.find(values);
        if (it == by_values_.end()) {
            it = by_values_.emplace(values, make()).first;
            // std::map nodes never move, so the key pointer stored in order_ stays valid as more
            // series are inserted.
            order_.emplace_back(&it->first, it->second.get());
        }
        series = it->second.get();
    }
    ThreadSeriesCache& cache = thread_series_cache();
    // A full cache is cleared whole rather than evicted entry by entry. Later lookups then take
    // this locked path again; the recent slots survive the clear and still point at live series.
    if (cache.series.size() >= ThreadSeriesCache::MAX_ENTRIES) cache.series.clear();
    // emplace keeps an existing entry, and entry->first is the stored key whichever branch ran.
    const auto entry = cache.series.emplace(cache.key_of(id_, values), series).first;
    cache.remember(id_, entry->first, series);
    return *series;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Counter

void Counter::Series::inc(double amount) {
    // A negative amount throws before anything is added.
    if (amount < 0) throw core::ValueError("Counters can only be increased");
    // C++20 atomic<double>::fetch_add. Relaxed order suffices because the adds only need to be
    // atomic, not ordered with other memory.
    cells_[detail::cell_of_this_thread()].value.fetch_add(amount, std::memory_order_relaxed);
}

// Increments that run at the same time may or may not be included, so a scrape reads some value
// between the states before and after.
double Counter::Series::value() const {
    double total = 0.0;
    for (const Cell& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
    return total;
}

Counter::Counter(FamilySpec spec) : spec_(std::move(spec)) {
    spec_.name = counter_family(spec_.name);
    // A counter without labels gets its single series here, keyed by the empty vector, so inc()
    // needs no lookup.
    if (spec_.label_names.empty()) unlabelled_ = &series_.get({}, [] { return std::make_unique<Series>(); });
}

std::shared_ptr<Counter> Counter::create(FamilySpec spec, Registry& registry) {
    check_spec(spec, false);
    // Built with new because the constructor is private. If registry.add throws, the shared_ptr
    // destroys the counter.
    std::shared_ptr<Counter> counter(new Counter(std::move(spec)));
    registry.add(counter);
    return counter;
}

Counter::Series& Counter::labels(std::initializer_list<std::string_view> values) {
    // A wrong count skips the cache so that label_values throws with its message. For example,
    // labels({"send_failed"}) on a one-label counter takes the mutex on a thread's first call and
    // is found in a recent slot after that.
    if (values.size() == spec_.label_names.size()) {
        if (Series* known = series_.cached(values)) return *known;
    }
    return series_.get(label_values(spec_, values), [] { return std::make_unique<Series>(); });
}

void Counter::inc(double amount) {
    // Only a counter without labels has this series.
    if (unlabelled_ == nullptr) throw core::ValueError("Metric " + spec_.name + " needs label values");
    unlabelled_->inc(amount);
}

// A labelled counter reports 0.0 here; its values are only in its series.
double Counter::value() const { return unlabelled_ != nullptr ? unlabelled_->value() : 0.0; }

std::vector<std::string> Counter::sample_names() const { return {spec_.name + "_total"}; }

void Counter::expose(std::string& out) const {
    const std::string name = spec_.name + "_total";
    header(out, name, spec_.help, "counter");
    // each() holds the table mutex for the whole loop and renders series in creation order.
    // Without labels, label_text is empty and the line is "name_total value".
    series_.each([&](const std::vector<std::string>& values, const Series& s) {
        sample(out, name, label_text(spec_.label_names, values), s.value());
    });
}

// ---------------------------------------------------------------------------------------------
// Gauge

Gauge::Gauge(FamilySpec spec) : spec_(std::move(spec)) {}

std::shared_ptr<Gauge> Gauge::create(FamilySpec spec, Registry& registry) {
    check_spec(spec, false);
    // Only unlabelled gauges exist, so expose writes a single line.
    if (!spec.label_names.empty()) throw core::ValueError("Gauges with labels are not supported: " + spec.name);
    std::shared_ptr<Gauge> gauge(new Gauge(std::move(spec)));
    registry.add(gauge);
    return gauge;
}

// Negative amounts are allowed here; dec() passes them.
void Gauge::inc(double amount) { value_.fetch_add(amount); }

std::vector<std::string> Gauge::sample_names() const { return {spec_.name}; }

void Gauge::expose(std::string& out) const {
    header(out, spec_.name, spec_.help, "gauge");
    sample(out, spec_.name, "", value());
}

// ---------------------------------------------------------------------------------------------
// Histogram

Histogram::Series::Series(const std::vector<double>& bounds) : bounds_(bounds) {
    // Each cell has one bucket per bound plus a last one for values above every bound, all
    // starting at zero. bounds_ refers to the owning Histogram's vector, so a series must not
    // outlive its histogram.
    for (Cell& cell : cells_) {
        cell.buckets = std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1);
        for (std::size_t i = 0; i <= bounds.size(); ++i) cell.buckets[i].store(0, std::memory_order_relaxed);
    }
}

void Histogram::Series::observe(double amount) {
    // Bounds are inclusive: an observation equal to a bound counts in that bucket.
    const auto index =
        static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), amount) - bounds_.begin());
    Cell& cell = cells_[detail::cell_of_this_thread()];
    cell.buckets[index].fetch_add(1, std::memory_order_relaxed);
    cell.sum.fetch_add(amount, std::memory_order_relaxed);
}

Histogram::Series::Snapshot Histogram::Series::snapshot() const {
    // Adds up every cell; the count is the sum of the buckets, so it matches them within this one
    // snapshot.
    Snapshot snap;
    snap.buckets.assign(bounds_.size() + 1, 0);
    for (const Cell& cell : cells_) {
        for (std::size_t i = 0; i <= bounds_.size(); ++i)
            snap.buckets[i] += cell.buckets[i].load(std::memory_order_relaxed);
        snap.sum += cell.sum.load(std::memory_order_relaxed);
    }
    for (const std::uint64_t in_bucket : snap.buckets) snap.count += in_bucket;
    return snap;
}

Histogram::Histogram(FamilySpec spec, std::vector<double> bounds) : spec_(std::move(spec)), bounds_(std::move(bounds)) {
    // bounds_ is declared before series_ and set in the initializer list, so the reference this
    // series keeps is to a vector that is already built.
    if (spec_.label_names.empty()) {
        unlabelled_ = &series_.get({}, [this] { return std::make_unique<Series>(bounds_); });
    }
}

std::shared_ptr<Histogram> Histogram::create(FamilySpec spec, std::vector<double> bounds, Registry& registry) {
    check_spec(spec, true);
    // Each bound must be finite and strictly above the one before it: {0.1, 0.1} and {1, inf} both
    // throw. An empty vector passes and leaves only the +Inf bucket.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
            throw core::ValueError("Histogram bounds must be finite and increasing: " + spec.name);
        }
    }
    std::shared_ptr<Histogram> histogram(new Histogram(std::move(spec), std::move(bounds)));
    registry.add(histogram);
    return histogram;
}

Histogram::Series& Histogram::labels(std::initializer_list<std::string_view> values) {
    // Works like Counter::labels: a wrong count bypasses the cache so that label_values throws.
    if (values.size() == spec_.label_names.size()) {
        if (Series* known = series_.cached(values)) return *known;
    }
    return series_.get(label_values(spec_, values), [this] { return std::make_unique<Series>(bounds_); });
}

void Histogram::observe(double amount) {
    // Only a histogram without labels has this series.
    if (unlabelled_ == nullptr) throw core::ValueError("Metric " + spec_.name + " needs label values");
    unlabelled_->observe(amount);
}

// These three names are the ones expose writes, checked by the registry for duplicates.
std::vector<std::string> Histogram::sample_names() const {
    return {spec_.name + "_bucket", spec_.name + "_count", spec_.name + "_sum"};
}

void Histogram::expose(std::string& out) const {
    header(out, spec_.name, spec_.help, "histogram");
    series_.each([&](const std::vector<std::string>& values, const Series& s) {
        // One snapshot per series feeds the buckets, _count and _sum, so the +Inf bucket always
        // equals _count.
        const auto snap = s.snapshot();
        std::uint64_t cumulative = 0;
        // Turns per-bucket counts into cumulative ones. Buckets {2, 1, 0, 3} over bounds {0.1,
        // 0.5, 1} give le 0.1:2, 0.5:3, 1:3, +Inf:6.
        for (std::size_t i = 0; i <= bounds_.size(); ++i) {
            cumulative += snap.buckets[i];
            const std::string le = i < bounds_.size() ? format_number(bounds_[i]) : "+Inf";
            sample(out, spec_.name + "_bucket", label_text(spec_.label_names, values, "le", le),
                   static_cast<double>(cumulative));
        }
        const std::string labels = label_text(spec_.label_names, values);
        sample(out, spec_.name + "_count", labels, static_cast<double>(snap.count));
        sample(out, spec_.name + "_sum", labels, snap.sum);
    });
}

// The template's member functions are defined only in this file, so these explicit instantiations
// give other translation units the code they link against.
template class detail::SeriesTable<Counter::Series>;
template class detail::SeriesTable<Histogram::Series>;

}  // namespace palvar::host::prometheus
