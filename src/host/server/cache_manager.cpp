#include "host/server/cache_manager.hpp"

#include <cmath>

#include "core/json.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

namespace {

// The user-id part of a key ends at the first unit separator.
constexpr char SEPARATOR = '\x1f';

// Request keys that do not change the command's result.
bool ignored_request_key(const core::Value& key) {
    return key.is_str() && (key.as_str() == pc::MSG_KEY_REQUEST_ID || key.as_str() == "_requestId" ||
                            key.as_str() == "cache_ttl" || key.as_str() == "no_cache");
}

}  // namespace

CacheManager::CacheManager(CacheOptions options) : options_(std::move(options)) {}

std::string CacheManager::generate_cache_key(const core::Value& data, const core::Value& user_context) const {
    core::Value user_id =
        user_context.is_dict() ? user_context.get(std::string(pc::CONTEXT_KEY_USER_ID)) : core::Value();
    std::string key = core::truthy(user_id) ? core::str(user_id) : std::string(pc::ANONYMOUS_USER_ID);
    // A user id never holds the separator, so it cannot pose as another user's prefix.
    for (auto& c : key) {
        if (c == SEPARATOR) c = '_';
    }
    key += SEPARATOR;
    if (data.is_dict()) {
        core::Value request = core::Value::dict();
        for (const auto& [k, v] : data.as_dict()) {
            if (!ignored_request_key(k)) request.set(k, v);
        }
        key += core::to_json(request);
    } else {
        key += core::to_json(data);
    }
    return key;
}

core::Value CacheManager::get_query(const std::string& key) {
    const std::string user_id = key.substr(0, key.find(SEPARATOR));
    std::lock_guard lock(mutex_);
    auto user = users_.find(user_id);
    if (user == users_.end()) return core::Value();
    auto found = user->second.by_key.find(key);
    if (found == user->second.by_key.end()) return core::Value();
    auto entry = found->second;
    if (options_.now() >= entry->expires) {
        user->second.by_key.erase(found);
        user->second.lru.erase(entry);
        --entries_;
        if (user->second.lru.empty()) drop_user(user_id);
        return core::Value();
    }
    user->second.lru.splice(user->second.lru.begin(), user->second.lru, entry);
    touch_user(user->second);
    return entry->result;
}

void CacheManager::cache_query(const std::string& key, const core::Value& result, const core::Value& ttl,
                               const core::Value& user_context) {
    (void)user_context;  // the key already carries the user
    if (core::to_json(result).size() > options_.max_entry_bytes) return;
    auto lifetime = std::chrono::duration<double>(options_.default_ttl);
    if ((ttl.is_int() || ttl.is_float()) && std::isfinite(ttl.as_float()) && ttl.as_float() > 0) {
        lifetime =
            std::min(std::chrono::duration<double>(ttl.as_float()), std::chrono::duration<double>(options_.max_ttl));
    }
    const auto expires = options_.now() + std::chrono::duration_cast<Clock::duration>(lifetime);
    const std::string user_id = key.substr(0, key.find(SEPARATOR));

    std::lock_guard lock(mutex_);
    auto user = users_.find(user_id);
    if (user == users_.end()) {
        if (users_.size() >= options_.max_users && !user_order_.empty()) drop_user(user_order_.back());
        user_order_.push_front(user_id);
        user = users_.emplace(user_id, UserEntries{}).first;
        user->second.user_position = user_order_.begin();
    } else {
        touch_user(user->second);
    }
    UserEntries& entries = user->second;
    if (auto found = entries.by_key.find(key); found != entries.by_key.end()) {
        found->second->result = result;
        found->second->expires = expires;
        entries.lru.splice(entries.lru.begin(), entries.lru, found->second);
        return;
    }
    if (entries.lru.size() >= options_.max_entries_per_user) {
        entries.by_key.erase(entries.lru.back().key);
        entries.lru.pop_back();
        --entries_;
    }
    entries.lru.push_front(Entry{key, result, expires});
    entries.by_key[key] = entries.lru.begin();
    ++entries_;
}

void CacheManager::touch_user(UserEntries& entries) {
    user_order_.splice(user_order_.begin(), user_order_, entries.user_position);
}

void CacheManager::drop_user(std::string user_id) {
    auto user = users_.find(user_id);
    if (user == users_.end()) return;
    entries_ -= user->second.lru.size();
    user_order_.erase(user->second.user_position);
    users_.erase(user);
}

void CacheManager::invalidate_user(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    drop_user(user_id);
}

void CacheManager::clear() {
    std::lock_guard lock(mutex_);
    users_.clear();
    user_order_.clear();
    entries_ = 0;
}

std::size_t CacheManager::user_count() const {
    std::lock_guard lock(mutex_);
    return users_.size();
}

std::size_t CacheManager::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace palvar::host
