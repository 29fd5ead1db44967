/*
 * Keeps one process-wide registry of write listeners, keyed by write_report_key, and delivers
 * changed table names to them. listen_to_writes appends a listener to its key's list and returns a
 * handle whose destruction erases that same entry. report_writes calls every listener of the key
 * for every table while holding the registry mutex. An atomic count of live listeners lets reports
 * return before taking the lock when nobody listens.
 */
#include "host/halcor/data/write_reports.hpp"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <system_error>

#include "host/halcor/data/sqlite_schema_cache.hpp"

namespace halcor::data {

namespace {

struct Registry {
    std::mutex mutex;
    // By database key; a listener's entry stays put while it lives (its handle points at it).
    std::map<std::string, std::list<WriteListener>, std::less<>> listeners;
    // Listeners alive: a process without any (the terminal) reports without taking the lock.
    std::atomic<std::size_t> count{0};
};

Registry& registry() {
    // A function-local static, built on the first call from any thread.
    static Registry instance;
    return instance;
}

// Takes its listener out under the lock: after that no report reaches it.
class ListenerHandle {
  public:
    ListenerHandle(std::string key, std::list<WriteListener>::iterator entry) : key_(std::move(key)), entry_(entry) {}
    ~ListenerHandle() {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.listeners.find(key_);
        // Erasing by the stored iterator works because std::list iterators stay valid while other
        // entries come and go.
        found->second.erase(entry_);
        // An empty key is dropped so the map only holds databases someone still listens to.
        if (found->second.empty()) r.listeners.erase(found);
        --r.count;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;

  private:
    std::string key_;
    std::list<WriteListener>::iterator entry_;
};

}  // namespace

std::string write_report_key(const std::filesystem::path& database) {
    // An empty key means no listeners: listen_to_writes returns nullptr and report_writes does
    // nothing.
    if (database.empty() || database == IN_MEMORY_DATABASE) return {};
    std::error_code ec;
    // If resolving fails, the plain absolute path is used instead, normalised lexically:
    // "x/../app.db" becomes "<cwd>/app.db".
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(database), ec);
    return ec ? std::filesystem::absolute(database).lexically_normal().string() : resolved.string();
}

std::shared_ptr<void> listen_to_writes(const std::filesystem::path& database, WriteListener listener) {
    const std::string key = write_report_key(database);
    if (key.empty() || !listener) return nullptr;
    Registry& r = registry();
    std::list<WriteListener>::iterator entry;
    {
        std::lock_guard lock(r.mutex);
        auto& list = r.listeners[key];
        entry = list.insert(list.end(), std::move(listener));
        ++r.count;
    }
    return std::make_shared<ListenerHandle>(key, entry);
}

void report_writes(const std::string& key, const std::set<std::string>& tables) {
    Registry& r = registry();
    if (key.empty() || tables.empty() || r.count.load() == 0) return;
    std::lock_guard lock(r.mutex);
    auto found = r.listeners.find(key);
    if (found == r.listeners.end()) return;
    for (const auto& listener : found->second) {
        // Every listener hears every table: two listeners and three tables make six calls.
        for (const auto& table : tables) listener(table);
    }
}

}  // namespace halcor::data
