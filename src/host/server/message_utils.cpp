#include "host/server/message_utils.hpp"

#include <map>
#include <vector>

#include "core/json.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "workflow/step_markers.hpp"

namespace palvar::host {

namespace {

bool is_meta_key(const core::Value& key) {
    if (!key.is_str()) return true;
    const std::string& k = key.as_str();
    return k.empty() || k[0] == '_' || k == "if" || k == "vRBAC";
}

// The one non-metadata key of a step mapping, or none when it has none or several.
core::Value single_word(const core::Value& step) {
    if (!step.is_dict()) return core::Value();
    core::Value word;
    for (const auto& [k, v] : step.as_dict()) {
        if (is_meta_key(k)) continue;
        if (!word.is_none()) return core::Value();
        word = k;
    }
    return word;
}

// The buffered event that the chunk entry (key, value) is the place of, or "".
std::string event_place(const core::Value& key, const core::Value& value) {
    if (key.is_str() && vwizard::step_markers::is_menu(key.as_str())) return "vMenu";
    if (value.is_dict()) {
        const core::Value wrapped = value.get("vDisplay");
        if (wrapped.is_dict() && wrapped.get("event").is_str()) return wrapped.get("event").as_str();
        for (const char* word : {"vDialog", "vMenu", "vTable"}) {
            if (value.contains(word)) return word;
        }
    }
    if (key.is_str() && (key.as_str() == "vDialog" || key.as_str() == "vTable")) return key.as_str();
    return "";
}

core::Value event_of(const std::string& name, const core::Value& data) {
    core::Value event = core::Value::dict({{"event", name}});
    if (data.is_dict()) {
        for (const auto& [k, v] : data.as_dict()) {
            if (!(k.is_str() && k.as_str() == "event")) event.set(k, v);
        }
    } else {
        event.set("content", data);
    }
    return event;
}

}  // namespace

MessageUtils::MessageUtils(core::Logger& logger, halcor::Halcor* halcor) : logger_(logger), halcor_(halcor) {}

Task<core::Value> MessageUtils::load_http_session(core::Value session_id) {
    if (halcor_ == nullptr || !session_id.is_str()) co_return core::Value();
    auto guard = halcor_->lock();
    const core::Value session = halcor_->session();
    const core::Value own = session.get("vS_id");
    if (!own.is_str() || own.as_str() != session_id.as_str()) {
        logger_.debug("[MessageUtils] HTTP session not found for the given id");
        co_return core::Value();
    }
    const core::Value auth = session.get("vAuth");
    co_return core::Value::dict(
        {{"vAuth", auth.is_dict() ? core::deep_copy(auth) : core::Value::dict()}, {"vS_id", own}});
}

core::Value MessageUtils::resolve_data_variables(const core::Value& chunk, const core::Value& walker_context) const {
    return halcor::render_templates(chunk, walker_context, logger_);
}

core::Value MessageUtils::resolve_vpath_references(const core::Value& value, halcor::Halcor* halcor) const {
    (void)halcor;
    return value;
}

core::Value MessageUtils::expand_chunk_shorthands(const core::Value& chunk, halcor::Walker* walker) const {
    (void)walker;
    if (!chunk.is_dict()) return chunk;
    core::Value out = core::Value::dict();
    for (const auto& [key, value] : chunk.as_dict()) {
        core::Value event = key.is_str() ? halcor::shorthand_display_event(key.as_str(), value) : core::Value();
        if (event.is_none()) {
            const core::Value word = single_word(value);
            if (word.is_str()) event = halcor::shorthand_display_event(word.as_str(), value.get(word));
        }
        out.set(key, event.is_none() ? value : core::Value::dict({{"vDisplay", event}}));
    }
    return out;
}

void MessageUtils::inject_buffered_events_in_order(const core::Value& chunk, const core::Value& queues) const {
    if (!chunk.is_dict() || !queues.is_dict()) return;
    // How many events of each queue have been placed.
    std::map<std::string, std::size_t> taken;
    std::vector<std::pair<core::Value, core::Value>> placed;
    for (const auto& [key, value] : chunk.as_dict()) {
        const std::string name = event_place(key, value);
        if (name.empty()) continue;
        const core::Value queue = queues.get(name);
        if (!queue.is_sequence() || taken[name] >= queue.items().size()) continue;
        placed.emplace_back(key, event_of(name, queue.items()[taken[name]++]));
    }
    // Written after the walk: setting an existing key keeps its place.
    for (auto& [key, event] : placed) chunk.set(key, std::move(event));
    for (const auto& [name, queue] : queues.as_dict()) {
        if (!queue.is_sequence()) continue;
        const std::string n = core::str(name);
        for (std::size_t i = taken[n]; i < queue.items().size(); ++i) {
            chunk.set("_" + n + "_" + std::to_string(i + 1), event_of(n, queue.items()[i]));
        }
    }
}

core::Value MessageUtils::unwrap_vdisplay_directives(const core::Value& chunk) const {
    if (!chunk.is_dict()) return chunk;
    core::Value out = core::Value::dict();
    for (const auto& [key, value] : chunk.as_dict()) {
        if (value.is_dict() && value.as_dict().size() == 1 && value.contains("vDisplay")) {
            const core::Value event = value.get("vDisplay");
            out.set(key, event.is_dict() ? event : core::Value::dict({{"event", "text"}, {"content", event}}));
        } else {
            out.set(key, value);
        }
    }
    return out;
}

Task<void> MessageUtils::extract_and_send_special_events(Connection& ws, core::Value chunk, core::Value data) {
    (void)ws;
    (void)chunk;
    (void)data;
    co_return;
}

MessageOperations MessageUtils::operations() {
    MessageOperations ops;
    ops.load_http_session = [this](const core::Value& id) { return load_http_session(id); };
    ops.resolve_data_variables = [this](const core::Value& chunk, const core::Value& context) {
        return resolve_data_variables(chunk, context);
    };
    ops.resolve_vpath_references = [this](const core::Value& value, halcor::Halcor* halcor) {
        return resolve_vpath_references(value, halcor);
    };
    ops.expand_chunk_shorthands = [this](const core::Value& chunk, halcor::Walker* walker) {
        return expand_chunk_shorthands(chunk, walker);
    };
    ops.inject_buffered_events_in_order = [this](const core::Value& chunk, const core::Value& queues) {
        inject_buffered_events_in_order(chunk, queues);
    };
    ops.unwrap_vdisplay_directives = [this](const core::Value& chunk) { return unwrap_vdisplay_directives(chunk); };
    ops.extract_and_send_special_events = [this](Connection& ws, const core::Value& chunk, const core::Value& data) {
        return extract_and_send_special_events(ws, chunk, data);
    };
    return ops;
}

}  // namespace palvar::host
