#include "workflow/managers/step_key_filter.hpp"

#include <optional>
#include <span>
#include <string>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "workflow/host_api/execution_mode.hpp"

namespace vwizard::step_key_filter {

namespace {

bool in_list(const core::Value& key, std::span<const std::string_view> list) {
    if (!key.is_str()) return false;  // a key of another kind equals no text
    const std::string& k = key.as_str();
    for (std::string_view entry : list) {
        if (core::same_text(k, entry)) return true;
    }
    return false;
}

void check_block(const core::Value& items_dict) {
    if (!items_dict.is_dict()) core::throw_argument_type("items_dict", "dict", items_dict);
}

void check_key(const core::Value& key) {
    if (!key.is_str()) core::throw_argument_type("key", "str", key);
}

// Keeps each key that does not begin with "_".
core::Value terminal_rule(const core::Value& items_dict) {
    core::List kept;
    kept.reserve(items_dict.as_dict().size());
    for (const auto& [key, _] : items_dict.as_dict()) {
        if (!key.is_str()) {
            throw core::TypeError("step key must be str, not " + core::type_name(key));
        }
        const std::string& k = key.as_str();
        if (k.empty() || k.front() != '_') kept.push_back(key);
    }
    return core::Value::list(std::move(kept));
}

// The metadata keys of a rule and the characters they begin with: a text key whose first
// character begins none of them is kept without comparing it with each (most step keys).
struct MetadataKeys {
    std::span<const std::string_view> keys;
    std::array<bool, 256> first_characters{};

    template <std::size_t N>
    constexpr explicit MetadataKeys(const std::array<std::string_view, N>& metadata) : keys(metadata) {
        for (std::string_view entry : metadata) {
            if (!entry.empty()) first_characters[static_cast<unsigned char>(entry.front())] = true;
        }
    }
};

constexpr MetadataKeys MANAGER_METADATA(FilterManager::METADATA_KEYS);
constexpr MetadataKeys CHUNKED_METADATA(internal::CHUNKED_METADATA_KEYS);

// Keeps each key that is not one of `metadata`.
core::Value bridge_rule(const core::Value& items_dict, const MetadataKeys& metadata) {
    core::List kept;
    kept.reserve(items_dict.as_dict().size());
    for (const auto& [key, _] : items_dict.as_dict()) {
        const bool plain = key.is_str() && !key.as_str().empty() &&
                           !metadata.first_characters[static_cast<unsigned char>(key.as_str().front())];
        if (plain || !in_list(key, metadata.keys)) kept.push_back(key);
    }
    return core::Value::list(std::move(kept));
}

struct Shorthand {
    std::string_view event;
    std::optional<std::pair<std::string_view, core::Value>> fixed;  // the one fixed field, if any
    bool guarded;                                                   // "vUL"/"vOL": plural guard applies
};

// The shorthand row `key` matches, or nothing.
std::optional<Shorthand> shorthand_for(std::string_view key) {
    if (key.empty() || key.front() != 'v') return std::nullopt;  // every shorthand begins with "v"
    if (key == "vImage") return Shorthand{"image", std::nullopt, false};
    if (key == "vURL") return Shorthand{"vURL", std::nullopt, false};
    if (key.size() == 3 && key[0] == 'v' && key[1] == 'H' && key[2] >= '0' && key[2] <= '9') {
        const int level = key[2] - '0';
        if (level < 1 || level > 6) return std::nullopt;
        return Shorthand{"header", std::pair{std::string_view("indent"), core::Value(level)}, false};
    }
    if (key == "vText") return Shorthand{"text", std::nullopt, false};
    if (key == "vUL") return Shorthand{"list", std::pair{std::string_view("style"), core::Value("bullet")}, true};
    if (key == "vOL") return Shorthand{"list", std::pair{std::string_view("style"), core::Value("number")}, true};
    if (key == "vTable") return Shorthand{"vTable", std::nullopt, false};
    if (key == "vMD") return Shorthand{"rich_text", std::nullopt, false};
    return std::nullopt;
}

bool holds_any(const core::Dict& d, std::span<const std::string_view> keys) {
    for (std::string_view k : keys) {
        if (d.contains(k)) return true;
    }
    return false;
}

// The one expansion; the two callers differ only in their plural guard.
core::Value expand(const core::Value& key, const core::Value& value, std::span<const std::string_view> guard) {
    check_key(key);
    if (!value.is_dict()) return value;
    // The key decides first: it is a cheaper test than a look-up in the value, and most steps
    // are no shorthand.
    const auto row = shorthand_for(key.as_str());
    if (!row) return value;
    const core::Dict& fields = value.as_dict();
    if (fields.contains("vDisplay")) return value;
    if (row->guarded && holds_any(fields, guard)) return value;

    core::Dict event;
    event.reserve(fields.size() + 2);
    event.emplace(core::Value("event"), core::Value(row->event));
    if (row->fixed) event.emplace(core::Value(row->fixed->first), row->fixed->second);
    // A clash keeps the earlier key's place and takes the value's entry.
    for (const auto& [k, v] : fields) event[k] = v;
    return core::Value::dict({{core::Value("vDisplay"), core::Value::dict(std::move(event))}});
}

void check_mode_word(const core::Value& _mode) {
    if (!_mode.is_str()) core::throw_argument_type("_mode", "str", _mode);
}

}  // namespace

FilterManager::FilterManager(const halcor::WizardHost& wizard_host)
    : wizard(wizard_host), logger(halcor::required_logger(wizard_host)), vSession(wizard_host.vSession()) {}

core::Value FilterManager::filter_keys(const core::Value& items_dict, const core::Value& mode) const {
    check_block(items_dict);
    if (!mode.is_str() && !mode.is_none()) core::throw_argument_type("mode", "str or None", mode);

    core::Value word = mode;
    if (word.is_none()) {
        // The session is shared with the framework's other threads.
        const auto guard = ::halcor::lock_of(wizard.halcor());
        if (vSession.is_dict()) {
            word = halcor::session_mode(vSession);
        } else if (!vSession.is_none()) {
            core::throw_argument_type("vSession", "dict", vSession);
        }
        if (!word.is_str() && !word.is_none()) core::throw_argument_type(halcor::SESSION_KEY_VMODE, "str", word);
    }
    if (halcor::is_bridge_mode(word)) return bridge_rule(items_dict, MANAGER_METADATA);
    return terminal_rule(items_dict);
}

core::Value FilterManager::expand_shorthand(const core::Value& key, const core::Value& value) const {
    return expand(key, value, PLURAL_SHORTHANDS);
}

bool FilterManager::is_metadata_key(const core::Value& key) const {
    check_key(key);
    return in_list(key, METADATA_KEYS);
}

bool FilterManager::is_metadata_text(std::string_view key) {
    // Every metadata key begins with "_" or "v": most step keys are told apart by their first
    // character.
    if (key.empty() || (key.front() != '_' && key.front() != 'v')) return false;
    for (std::string_view entry : METADATA_KEYS) {
        if (key == entry) return true;
    }
    return false;
}

bool FilterManager::is_terminal_suppressed(const core::Value& key) const {
    check_key(key);
    const std::string& k = key.as_str();
    return !k.empty() && k.front() == '_' && !in_list(key, METADATA_KEYS);
}

bool FilterManager::has_plural_shorthand(const core::Value& value) const {
    return value.is_dict() && holds_any(value.as_dict(), PLURAL_SHORTHANDS);
}

core::Value sequential_filter_keys(const core::Value& items_dict, const core::Value& _mode) {
    check_block(items_dict);
    check_mode_word(_mode);
    return terminal_rule(items_dict);
}

core::Value sequential_expand_shorthand(const core::Value& key, const core::Value& value) {
    return expand(key, value, internal::SEQUENTIAL_PLURAL_SHORTHANDS);
}

bool is_shorthand_key(std::string_view key) { return shorthand_for(key).has_value(); }

core::Value chunked_filter_keys(const core::Value& items_dict, const core::Value& _mode) {
    check_block(items_dict);
    check_mode_word(_mode);
    return bridge_rule(items_dict, CHUNKED_METADATA);
}

core::Value chunked_step_keys(const core::Value& items_dict) {
    check_block(items_dict);
    return bridge_rule(items_dict, CHUNKED_METADATA);
}

}  // namespace vwizard::step_key_filter
