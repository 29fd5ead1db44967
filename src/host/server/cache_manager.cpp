#include "host/server/cache_manager.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "core/json.hpp"
#include "host/halcor/data/write_reports.hpp"
#include "host/server/palvar_constants.hpp"

namespace palvar::host {

namespace pc = palvar_constants;

namespace {

// The parts of a key (user, subject, request) end at unit separators.
constexpr char SEPARATOR = '\x1f';

// Request keys that do not change the command's result.
bool ignored_request_key(const core::Value& key) {
    return key.is_str() && (key.as_str() == pc::MSG_KEY_REQUEST_ID || key.as_str() == "_requestId" ||
                            key.as_str() == pc::MSG_KEY_CACHE_TTL || key.as_str() == pc::MSG_KEY_NO_CACHE);
}

// The value with the keys of every mapping in sorted order (by their text forms).
core::Value canonical(const core::Value& value) {
    if (value.is_dict()) {
        std::vector<std::pair<std::string, const std::pair<core::Value, core::Value>*>> entries;
        for (const auto& entry : value.as_dict()) entries.emplace_back(core::str(entry.first), &entry);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        core::Value out = core::Value::dict();
        for (const auto& [_, entry] : entries) out.set(entry->first, canonical(entry->second));
        return out;
    }
    if (value.is_sequence()) {
        core::List items;
        for (const auto& item : value.items()) items.push_back(canonical(item));
        return core::Value::list(std::move(items));
    }
    return value;
}

// A key part without separators, so that it cannot pose as another part.
std::string key_part(std::string text) {
    for (auto& c : text) {
        if (c == SEPARATOR) c = '_';
    }
    return text;
}

std::string user_of_key(const std::string& key) { return key.substr(0, key.find(SEPARATOR)); }

// A guest's key or context has no user part (see user_part): its reads are never kept, since
// another guest would be answered with them.
bool guest(const std::string& user) { return user.empty(); }

// The user part of a key: "name " and the user name when the context has one (names are unique),
// else "id " and the id as JSON, so that 1 and "1" stay two users. A guest (no name, and no id or
// the anonymous one) has none: a guest is nobody in particular, and so shares nobody's entries.
std::string user_part(const core::Value& user_context) {
    if (!user_context.is_dict()) return {};
    const core::Value name = user_context.get(std::string(pc::MSG_KEY_USER));
    if (name.is_str() && !name.as_str().empty()) return key_part("name " + name.as_str());
    const core::Value id = user_context.get(std::string(pc::CONTEXT_KEY_USER_ID));
    if (id.is_none() || (id.is_str() && (id.as_str().empty() || id.as_str() == pc::ANONYMOUS_USER_ID))) return {};
    return key_part("id " + core::to_json(id));
}

// The subject part of a key ("" for a key without one).
std::string subject_of_key(const std::string& key) {
    const auto first = key.find(SEPARATOR);
    if (first == std::string::npos) return {};
    const auto second = key.find(SEPARATOR, first + 1);
    if (second == std::string::npos) return {};
    return key.substr(first + 1, second - first - 1);
}

}  // namespace

CacheManager::CacheManager(CacheOptions options) : options_(std::move(options)) {}

std::string CacheManager::generate_cache_key(const core::Value& data, const core::Value& user_context,
                                             std::string_view subject) const {
    // The user part never holds the separator, so it cannot pose as another user's prefix.
    std::string key = user_part(user_context);
    key += SEPARATOR;
    key += key_part(std::string(subject));
    key += SEPARATOR;
    if (data.is_dict()) {
        core::Value request = core::Value::dict();
        for (const auto& [k, v] : data.as_dict()) {
            if (!ignored_request_key(k)) request.set(k, v);
        }
        key += core::to_json(canonical(request));
    } else {
        key += core::to_json(canonical(data));
    }
    return key;
}

bool CacheManager::keeps_reads_of(const core::Value& user_context) { return !guest(user_part(user_context)); }

core::Value CacheManager::get_query(const std::string& key, std::size_t* bytes) {
    const std::string user_id = user_of_key(key);
    if (guest(user_id)) return core::Value();
    std::lock_guard lock(mutex_);
    auto user = users_.find(user_id);
    if (user == users_.end()) return core::Value();
    auto found = user->second.by_key.find(key);
    if (found == user->second.by_key.end()) return core::Value();
    auto entry = found->second;
    if (options_.now() >= entry->expires) {
        erase_entry(user->second, entry);
        if (user->second.lru.empty()) drop_user(user_id);
        return core::Value();
    }
    user->second.lru.splice(user->second.lru.begin(), user->second.lru, entry);
    touch_user(user->second);
    if (bytes != nullptr) *bytes = entry->bytes - entry->key.size();
    return entry->result;
}

void CacheManager::cache_query(const std::string& key, const core::Value& result, const core::Value& ttl,
                               const core::Value& user_context, std::optional<std::uint64_t> generation) {
    (void)user_context;  // the key already carries the user
    if (key.size() > options_.max_key_bytes || options_.max_entries_per_user == 0) return;
    const std::string user_id = user_of_key(key);
    if (guest(user_id)) return;
    const std::size_t result_bytes = core::to_json(result).size();
    if (result_bytes > options_.max_entry_bytes) return;
    const std::size_t bytes = key.size() + result_bytes;
    auto lifetime = std::chrono::duration<double>(options_.default_ttl);
    if ((ttl.is_int() || ttl.is_float()) && std::isfinite(ttl.as_float()) && ttl.as_float() > 0) {
        lifetime =
            std::min(std::chrono::duration<double>(ttl.as_float()), std::chrono::duration<double>(options_.max_ttl));
    }
    const auto expires = options_.now() + std::chrono::duration_cast<Clock::duration>(lifetime);
    std::string subject = subject_of_key(key);

    std::lock_guard lock(mutex_);
    if (generation) {
        auto seen = generations_.find(subject);
        if ((seen == generations_.end() ? 0 : seen->second) != *generation) return;
    }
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
        bytes_ = bytes_ - found->second->bytes + bytes;
        found->second->result = result;
        found->second->expires = expires;
        found->second->bytes = bytes;
        entries.lru.splice(entries.lru.begin(), entries.lru, found->second);
    } else {
        if (entries.lru.size() >= options_.max_entries_per_user) erase_entry(entries, std::prev(entries.lru.end()));
        entries.lru.push_front(Entry{key, std::move(subject), result, expires, bytes});
        entries.by_key[key] = entries.lru.begin();
        ++entries_;
        bytes_ += bytes;
    }
    // Over the bound for all users together: the least recently used entries of the least
    // recently used users go first (this user and this entry are the most recent).
    while (bytes_ > options_.max_total_bytes && !user_order_.empty()) {
        const std::string victim_id = user_order_.back();
        UserEntries& victim = users_.at(victim_id);
        if (victim.lru.back().key == key) break;
        erase_entry(victim, std::prev(victim.lru.end()));
        if (victim.lru.empty()) drop_user(victim_id);
    }
}

void CacheManager::erase_entry(UserEntries& entries, std::list<Entry>::iterator entry) {
    bytes_ -= entry->bytes;
    --entries_;
    entries.by_key.erase(entry->key);
    entries.lru.erase(entry);
}

void CacheManager::touch_user(UserEntries& entries) {
    user_order_.splice(user_order_.begin(), user_order_, entries.user_position);
}

void CacheManager::drop_user(std::string user_id) {
    auto user = users_.find(user_id);
    if (user == users_.end()) return;
    for (const auto& entry : user->second.lru) bytes_ -= entry.bytes;
    entries_ -= user->second.lru.size();
    user_order_.erase(user->second.user_position);
    users_.erase(user);
}

void CacheManager::invalidate_user(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    drop_user(user_id);
}

std::uint64_t CacheManager::generation(const std::string& key) const {
    const std::string subject = subject_of_key(key);
    std::lock_guard lock(mutex_);
    auto found = generations_.find(subject);
    return found == generations_.end() ? 0 : found->second;
}

std::size_t CacheManager::invalidate_subject(const std::string& subject) {
    const std::string part = key_part(subject);
    std::lock_guard lock(mutex_);
    ++generations_[part];
    std::size_t dropped = 0;
    std::vector<std::string> emptied;
    for (auto& [user_id, entries] : users_) {
        for (auto it = entries.lru.begin(); it != entries.lru.end();) {
            if (it->subject != part) {
                ++it;
                continue;
            }
            erase_entry(entries, it++);
            ++dropped;
        }
        if (entries.lru.empty()) emptied.push_back(user_id);
    }
    for (const auto& user_id : emptied) drop_user(user_id);
    return dropped;
}

void CacheManager::follow_writes(const std::filesystem::path& database) {
    write_listener_ = halcor::data::listen_to_writes(database, [this](const std::string& table) {
        // Dropped whoever wrote: a read of the table may not outlive the change.
        invalidate_subject(table);
    });
}

void CacheManager::clear() {
    std::lock_guard lock(mutex_);
    users_.clear();
    user_order_.clear();
    entries_ = 0;
    bytes_ = 0;
}

std::size_t CacheManager::user_count() const {
    std::lock_guard lock(mutex_);
    return users_.size();
}

std::size_t CacheManager::byte_count() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t CacheManager::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace palvar::host
