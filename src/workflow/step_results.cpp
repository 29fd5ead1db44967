#include "workflow/step_results.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "workflow/workflow_constants.hpp"

namespace vwizard::step_results {

namespace wc = workflow_constants::internal;

namespace {

// The one implementation of add, shared by StepResults::add and the bound method.
void add_to(const core::Value& list, const core::Value& dict, const core::Value& key, core::Value value) {
    if (!key.is_str()) core::throw_argument_type("key", "str", key);
    core::List& items = list.as_list();
    if (items.empty()) {
        // A run records a result per step: room for the first few at once, rather than growing
        // both stores (and the dict's buckets) one step at a time.
        constexpr std::size_t FIRST_ROOM = 8;
        items.reserve(FIRST_ROOM);
        dict.as_dict().reserve(FIRST_ROOM);
    }
    items.push_back(value);
    // operator[] keeps an existing key in its first place and only replaces the value.
    dict.as_dict()[key] = std::move(value);
}

std::string text_form_of(const core::Value& list, const core::Value& dict) {
    std::string out = "StepResults(steps=";
    out += std::to_string(list.as_list().size());
    out += ", keys=[";
    bool first = true;
    for (const auto& [k, v] : dict.as_dict()) {
        if (!first) out += ", ";
        first = false;
        out += core::repr_text(k.as_str());
    }
    out += "])";
    return out;
}

}  // namespace

StepResults::AddMethod::AddMethod(core::Value list, core::Value dict)
    : list_(std::move(list)), dict_(std::move(dict)) {}

std::string StepResults::AddMethod::repr() const {
    return "<bound method StepResults.add of " + text_form_of(list_, dict_) + ">";
}

void StepResults::AddMethod::operator()(const core::Value& key, core::Value value) const {
    add_to(list_, dict_, key, std::move(value));
}

StepResults::StepResults() : list_(core::Value::list()), dict_(core::Value::dict()) {}

void StepResults::add(const core::Value& key, core::Value value) { add_to(list_, dict_, key, std::move(value)); }

bool StepResults::replace_latest(const core::Value& key, core::Value value) {
    auto& items = list_.as_list();
    auto& entries = dict_.as_dict();
    auto found = key.is_str() ? entries.find(key) : entries.end();
    if (items.empty() || found == entries.end()) return false;
    // The dict store holds the very value the list store's last entry is when that entry is
    // `key`'s (a shared container, or an equal plain value).
    if (!items.back().same(found->second) && !core::equals(items.back(), found->second)) return false;
    items.back() = value;
    found.value() = std::move(value);
    return true;
}

core::Value StepResults::at(const core::Value& key) const {
    if (key.is_int() || key.is_bool()) {
        const auto& items = list_.as_list();
        const std::int64_t n = static_cast<std::int64_t>(items.size());
        const std::int64_t i = key.as_int();
        // Negative positions count from the end; compare without negating (INT64_MIN is safe).
        const std::int64_t pos = i < 0 ? n + i : i;  // n + i cannot overflow: n >= 0, i < 0
        if (pos < 0 || pos >= n) throw core::IndexError("list index out of range");
        return items[static_cast<std::size_t>(pos)];
    }
    if (key.is_str()) {
        const auto& d = dict_.as_dict();
        auto it = d.find(key);
        if (it == d.end()) throw core::KeyError(core::format_log(wc::ERR_KEY_NOT_FOUND, {key}));
        return it->second;
    }
    const std::string type_text = "<class '" + core::type_name(key) + "'>";
    throw core::KeyError(core::format_log(wc::ERR_INVALID_KEY_TYPE, {core::Value(type_text)}));
}

std::size_t StepResults::size() const { return list_.as_list().size(); }

bool StepResults::contains(const core::Value& key) const {
    if (key.is_int() || key.is_bool()) {
        const std::int64_t i = key.as_int();
        return i >= 0 && static_cast<std::uint64_t>(i) < size();
    }
    if (key.is_str()) return dict_.as_dict().contains(key);
    return false;
}

core::Value StepResults::attribute(std::string_view name) const {
    // Ordinary attributes first: the two stores and the one public operation.
    if (name == wc::PRIVATE_LIST_KEY) return list_;
    if (name == wc::PRIVATE_DICT_KEY) return dict_;
    if (name == "add") return core::Value(std::make_shared<AddMethod>(list_, dict_));
    if (!name.empty() && name.front() == '_') {
        throw core::AttributeError("'" + type_name() + "' object has no attribute '" + std::string(name) + "'");
    }
    const auto& d = dict_.as_dict();
    auto it = d.find(name);
    if (it == d.end()) throw core::AttributeError(core::format_log(wc::ERR_KEY_NOT_FOUND, {core::Value(name)}));
    return it->second;
}

std::string StepResults::text_form() const { return text_form_of(list_, dict_); }

}  // namespace vwizard::step_results
