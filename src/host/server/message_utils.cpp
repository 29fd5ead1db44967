#include "host/server/message_utils.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/json.hpp"
#include "host/halcor/dispatcher.hpp"
#include "host/halcor/display.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/page_templates.hpp"
#include "host/server/palvar_constants.hpp"
#include "workflow/step_markers.hpp"

namespace palvar::host {

namespace {

bool is_meta_key(const core::Value& key) {
    if (!key.is_str()) return true;
    const std::string& k = key.as_str();
    return k.empty() || k[0] == '_' || k == "if" || k == "vRBAC";
}

// A key of a step mapping that no step reads: metadata, or a key that is no step word ("colour"
// beside "vText", which the loader reported); the step's words run without it.
bool ignored_key(const core::Value& key) { return is_meta_key(key) || !halcor::Dispatcher::is_step_word(key.as_str()); }

// The one step word of a step mapping (an entry of it, in place), or null when it has none or
// several.
const core::Dict::value_type* single_word_entry(const core::Value& step) {
    if (!step.is_dict()) return nullptr;
    const core::Dict::value_type* word = nullptr;
    for (const auto& entry : step.as_dict()) {
        if (ignored_key(entry.first)) continue;
        if (word != nullptr) return nullptr;
        word = &entry;
    }
    return word;
}

core::Value single_word(const core::Value& step) {
    const auto* entry = single_word_entry(step);
    return entry != nullptr ? entry->first : core::Value();
}

// The buffered event that the chunk entry (key, value) is the place of, or "".
std::string_view event_place(const core::Value& key, const core::Value& value) {
    if (key.is_str() && vwizard::step_markers::is_menu(key.as_str())) return "vMenu";
    if (value.is_dict()) {
        static const core::Value display_key("vDisplay");
        static const core::Value event_key("event");
        static const core::Value words[] = {core::Value("vDialog"), core::Value("vMenu"), core::Value("vTable")};
        const core::Dict& fields = value.as_dict();
        if (const auto wrapped = fields.find(display_key); wrapped != fields.end() && wrapped->second.is_dict()) {
            const core::Dict& event = wrapped->second.as_dict();
            if (const auto name = event.find(event_key); name != event.end() && name->second.is_str())
                return name->second.as_str();
        }
        for (const core::Value& word : words) {
            if (fields.contains(word)) return word.as_str();
        }
    }
    if (key.is_str() && (key.as_str() == "vDialog" || key.as_str() == "vTable")) return key.as_str();
    return "";
}

// The events that a chunk entry's step showed and that the browser draws from the step itself:
// a plain text, or a mapping of several display words. They are taken from their queues (in the
// order the step showed them) so that the entries after it receive their own events.
std::vector<std::string> drawn_events(const core::Value& value) {
    std::vector<std::string> names;
    if (value.is_str()) {
        if (halcor::shown_as_text(value)) names.emplace_back("text");
        return names;
    }
    if (!value.is_dict()) return names;
    std::size_t words = 0;
    for (const auto& [k, v] : value.as_dict()) {
        if (ignored_key(k)) continue;
        ++words;
        const std::string word = core::str(k);
        const core::Value event = halcor::shorthand_display_event(word, v);
        if (event.is_dict()) {
            names.push_back(core::str(event.get("event")));
            continue;
        }
        // A plural shorthand ("vTexts") shows one event per item.
        const core::Value single =
            word.size() > 1 && word.back() == 's'
                ? halcor::shorthand_display_event(word.substr(0, word.size() - 1), core::Value(""))
                : core::Value();
        if (!single.is_dict()) return {};  // not a mapping of display words only
        const std::size_t count = v.is_sequence() ? v.items().size() : 1;
        for (std::size_t i = 0; i < count; ++i) names.push_back(core::str(single.get("event")));
    }
    if (words < 2) return {};  // one word: the entry is a display wrapper, placed as a whole
    return names;
}

core::Value event_of(std::string_view name, const core::Value& data) {
    // A finished display event of that name ("event" first) is the event itself.
    if (data.is_dict() && !data.as_dict().empty()) {
        const auto& [key, named] = *data.as_dict().begin();
        if (key.is_str() && key.as_str() == "event" && named.is_str() && named.as_str() == name) return data;
    }
    return halcor::finished_display_event(name, data);
}

}  // namespace

std::string error_event(std::string_view text, const core::Value& request) {
    namespace pc = palvar_constants;
    core::Value event = core::Value::dict({{std::string(pc::MSG_KEY_EVENT), std::string(pc::EVENT_ERROR)},
                                           {std::string(pc::MSG_KEY_ERROR), std::string(text)}});
    copy_request_ids(request, event);
    return core::to_json(event);
}

void copy_request_ids(const core::Value& request, core::Value& reply) {
    if (!request.is_dict()) return;
    for (const std::string_view key : {palvar_constants::MSG_KEY_REQUEST_ID, std::string_view("_requestId")}) {
        if (request.contains(key)) reply.set(key, request.get(key));
    }
}

MessageUtils::MessageUtils(core::Logger& logger, halcor::Halcor* halcor) : logger_(logger), halcor_(halcor) {}

Task<core::Value> MessageUtils::load_http_session(core::Value session_id) {
    if (halcor_ == nullptr || !session_id.is_str()) co_return core::Value();
    auto guard = halcor_->lock();
    const core::Value& session = halcor_->session_ref();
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
    core::Dict& entries = out.as_dict();
    entries.reserve(chunk.as_dict().size());
    for (const auto& [key, value] : chunk.as_dict()) {
        core::Value event = key.is_str() ? halcor::shorthand_display_event(key.as_str(), value) : core::Value();
        if (event.is_none()) {
            const core::Value word = single_word(value);
            if (word.is_str()) event = halcor::shorthand_display_event(word.as_str(), value.get(word));
        }
        entries.insert({key, event.is_none() ? value : core::Value::dict({{"vDisplay", std::move(event)}})});
    }
    return out;
}

namespace {

// The placing of buffered events into one chunk: the queues, and how many events of each have
// been placed (or drawn by their step) so far. A chunk has few queues and few events, so the
// placer keeps them in two short flat lists, made once per chunk (inline, no allocation for a
// usual chunk): each queue is found by a scan of its cursors rather than by building and hashing
// names per entry, and a queue's next event by a scan of the events from where it stopped. The
// events are either grouped by queue already (a dict of queue name to event list) or the display
// buffer's list as it was shown, which the placer groups itself.
class EventPlacer {
  public:
    // From queues: an ordered dict of queue name to a list of event data (other values: no queue).
    static EventPlacer of_queues(const core::Value& queues) {
        EventPlacer placer;
        for (const auto& [name, queue] : queues.as_dict()) {
            if (!queue.is_sequence()) continue;
            const std::size_t index = placer.add_cursor(name);
            for (const core::Value& event : queue.items()) placer.events_.push_back({index, &event});
        }
        return placer;
    }

    // From the display buffer's finished events ({"event": name, ...fields}), in the order shown:
    // each goes to the queue of its name (a link, "vURL", to "link"); an event without a name is
    // passed over. The queues are in the order of their first event.
    static EventPlacer of_events(const core::Value& events) {
        static const core::Value event_key("event");
        static const core::Value link_key("link");
        EventPlacer placer;
        if (!events.is_sequence()) return placer;
        for (const core::Value& event : events.items()) {
            if (!event.is_dict()) continue;
            const core::Dict& fields = event.as_dict();
            const auto name = fields.find(event_key);
            if (name == fields.end()) continue;
            const bool link = name->second.is_str() && name->second.as_str() == "vURL";
            const core::Value& queue = link ? link_key : name->second;
            std::size_t index = 0;
            while (index < placer.cursors_.size() && !core::ValueEqual()(*placer.cursors_[index].queue, queue)) ++index;
            if (index == placer.cursors_.size()) placer.add_cursor(queue);
            placer.events_.push_back({index, &event});
        }
        return placer;
    }

    // The entry `value` under `key` when its place is `name` ("" for none): the queue's next event
    // ({"event": name, ...fields}) when the queue has one, else nullopt. An entry without a place
    // takes the events its step drew off their queues instead.
    std::optional<core::Value> place(std::string_view name, const core::Value& key, const core::Value& value) {
        if (name.empty()) {
            for (const std::string& drawn : drawn_events(value)) {
                if (Cursor* cursor = cursor_of(drawn); cursor != nullptr) take(*cursor);
            }
            return std::nullopt;
        }
        Cursor* cursor = cursor_of(name);
        const core::Value* next = cursor != nullptr ? take(*cursor) : nullptr;
        if (next == nullptr) return std::nullopt;
        const core::Value& queued = *next;
        core::Value event = event_of(cursor->name, queued);
        // A dialog keeps the chunk's own form of it: enriched (its id, its fields) and filled in.
        if (name == "vDialog") {
            const core::Value own =
                value.is_dict() && value.get("vDialog").is_dict()
                    ? value.get("vDialog")
                    : (value.is_dict() && key.is_str() && key.as_str() == "vDialog" ? value : core::Value());
            if (own.is_dict() && event.contains("dialog")) {
                // The queued event itself is never changed.
                if (event.same(queued)) event = core::Value::dict(event.as_dict());
                event.set("dialog", own);
            }
        }
        return event;
    }

    // Adds the events no entry took to `chunk`, queue by queue, numbered by their place in their
    // queue.
    void add_left_over(const core::Value& chunk) {
        for (std::size_t index = 0; index < cursors_.size(); ++index) {
            const Cursor& cursor = cursors_[index];
            if (cursor.taken == queue_size(index)) continue;
            const std::string n = core::str(*cursor.queue);
            std::size_t position = 0;
            for (const Queued& queued : events_) {
                if (queued.cursor != index || position++ < cursor.taken) continue;
                const core::Value& data = *queued.event;
                // A menu whose step is not in the chunk (an anchor menu "~Name*") stands under its key.
                const core::Value menu_key = n == "vMenu" && data.is_dict() ? data.get("menu_key") : core::Value();
                if (menu_key.is_str() && !menu_key.as_str().empty() && !chunk.contains(menu_key)) {
                    chunk.set(menu_key, event_of(n, data));
                    continue;
                }
                chunk.set("_" + n + "_" + std::to_string(position), event_of(n, data));
            }
        }
    }

  private:
    // A queue, and how far it has been taken: `taken` events, the last of them before `next` in
    // the event list. A queue whose name is no text is never placed (only left over).
    struct Cursor {
        const core::Value* queue;
        std::string_view name;
        bool named;
        std::size_t next;
        std::size_t taken;
    };
    // An event and the index of its queue's cursor.
    struct Queued {
        std::size_t cursor;
        const core::Value* event;
    };

    EventPlacer() = default;

    std::size_t add_cursor(const core::Value& queue) {
        cursors_.push_back(
            {&queue, queue.is_str() ? std::string_view(queue.as_str()) : std::string_view(), queue.is_str(), 0, 0});
        return cursors_.size() - 1;
    }

    Cursor* cursor_of(std::string_view name) {
        for (Cursor& cursor : cursors_) {
            if (cursor.named && cursor.name == name) return &cursor;
        }
        return nullptr;
    }

    // The queue's next event, now taken; null when every event of it is taken.
    const core::Value* take(Cursor& cursor) {
        const std::size_t index = static_cast<std::size_t>(&cursor - cursors_.data());
        while (cursor.next < events_.size()) {
            const Queued& queued = events_[cursor.next++];
            if (queued.cursor != index) continue;
            ++cursor.taken;
            return queued.event;
        }
        return nullptr;
    }

    std::size_t queue_size(std::size_t index) const {
        return static_cast<std::size_t>(std::count_if(
            events_.begin(), events_.end(), [index](const Queued& queued) { return queued.cursor == index; }));
    }

    boost::container::small_vector<Cursor, 8> cursors_;
    boost::container::small_vector<Queued, 16> events_;
};

// The shorthand word of a chunk entry that expand_chunk_shorthands makes a display wrapper of, and
// the value it shows: the key itself when it is a shorthand word, else the entry's one step word
// when that is one. Both point into the chunk, which outlives the entry's finishing.
struct Shorthand {
    const std::string* word;
    const core::Value* value;
};

std::optional<Shorthand> shorthand_of(const core::Value& key, const core::Value& value) {
    if (key.is_str() && !halcor::shorthand_event_name(key.as_str()).empty()) return Shorthand{&key.as_str(), &value};
    const core::Dict::value_type* word = single_word_entry(value);
    if (word != nullptr && word->first.is_str() && !halcor::shorthand_event_name(word->first.as_str()).empty())
        return Shorthand{&word->first.as_str(), &word->second};
    return std::nullopt;
}

// event_place of the display wrapper that `shorthand` becomes under `key`, without making it: the
// wrapped event's name is the word's own, or the "event" field of the value it shows. The name
// points into the chunk or the word table.
std::string_view wrapper_place(const core::Value& key, const Shorthand& shorthand) {
    if (key.is_str() && vwizard::step_markers::is_menu(key.as_str())) return "vMenu";
    static const core::Value event_key("event");
    std::string_view name = halcor::shorthand_event_name(*shorthand.word);
    if (shorthand.value->is_dict()) {
        const core::Dict& fields = shorthand.value->as_dict();
        if (const auto named = fields.find(event_key); named != fields.end())
            name = named->second.is_str() ? std::string_view(named->second.as_str()) : std::string_view();
    }
    if (!name.empty()) return name;
    if (key.is_str() && (key.as_str() == "vDialog" || key.as_str() == "vTable")) return key.as_str();
    return "";
}

core::Value display_wrapper(const Shorthand& shorthand) {
    return core::Value::dict({{"vDisplay", halcor::shorthand_display_event(*shorthand.word, *shorthand.value)}});
}

// expand_chunk_shorthands(chunk) with the placer's events put in, as a new chunk made in one pass.
core::Value expand_and_place(const core::Value& chunk, EventPlacer& placer) {
    // The chunk's entries are copied with their hash table (no key is hashed again), then each
    // value that changes is replaced in place, keeping its key's place.
    core::Value out = core::Value::dict(chunk.as_dict());
    auto entry = out.as_dict().begin();
    for (const auto& [key, value] : chunk.as_dict()) {
        const std::optional<Shorthand> shorthand = shorthand_of(key, value);
        if (!shorthand) {
            if (std::optional<core::Value> event = placer.place(event_place(key, value), key, value))
                entry.value() = std::move(*event);
            ++entry;
            continue;
        }
        // A shorthand entry: its wrapper is made only where no buffered event takes its place (a
        // wrapper draws no events), or where a dialog's event keeps it.
        const std::string_view name = wrapper_place(key, *shorthand);
        const core::Value wrapper = name.empty() || name == "vDialog" ? display_wrapper(*shorthand) : core::Value();
        std::optional<core::Value> event = name.empty() ? std::nullopt : placer.place(name, key, wrapper);
        entry.value() = event ? std::move(*event) : wrapper.is_none() ? display_wrapper(*shorthand) : wrapper;
        ++entry;
    }
    placer.add_left_over(out);
    return out;
}

}  // namespace

void MessageUtils::inject_buffered_events_in_order(const core::Value& chunk, const core::Value& queues) const {
    if (!chunk.is_dict() || !queues.is_dict()) return;
    EventPlacer placer = EventPlacer::of_queues(queues);
    std::vector<std::pair<core::Value, core::Value>> placed;
    for (const auto& [key, value] : chunk.as_dict()) {
        if (std::optional<core::Value> event = placer.place(event_place(key, value), key, value))
            placed.emplace_back(key, std::move(*event));
    }
    // Written after the walk: setting an existing key keeps its place.
    for (auto& [key, event] : placed) chunk.set(key, std::move(event));
    placer.add_left_over(chunk);
}

core::Value MessageUtils::expand_and_inject(const core::Value& chunk, const core::Value& queues) const {
    if (!chunk.is_dict()) return chunk;
    if (!queues.is_dict()) return expand_chunk_shorthands(chunk, nullptr);
    EventPlacer placer = EventPlacer::of_queues(queues);
    return expand_and_place(chunk, placer);
}

core::Value MessageUtils::expand_and_inject_events(const core::Value& chunk, const core::Value& events) const {
    if (!chunk.is_dict()) return chunk;
    EventPlacer placer = EventPlacer::of_events(events);
    return expand_and_place(chunk, placer);
}

namespace {

bool is_display_wrapper(const core::Value& value) {
    return value.is_dict() && value.as_dict().size() == 1 && value.contains("vDisplay");
}

}  // namespace

core::Value MessageUtils::unwrap_vdisplay_directives(const core::Value& chunk) const {
    // A chunk without wrappers (the usual case, its events were put in) is answered as it is.
    if (!chunk.is_dict() || std::none_of(chunk.as_dict().begin(), chunk.as_dict().end(),
                                         [](const auto& entry) { return is_display_wrapper(entry.second); }))
        return chunk;
    core::Value out = core::Value::dict();
    for (const auto& [key, value] : chunk.as_dict()) {
        if (is_display_wrapper(value)) {
            const core::Value event = value.get("vDisplay");
            out.set(key, event.is_dict() ? event : core::Value::dict({{"event", "text"}, {"content", event}}));
        } else {
            out.set(key, value);
        }
    }
    return out;
}

Task<void> MessageUtils::extract_and_send_special_events(Connection& ws, core::Value chunk, core::Value data) {
    for (std::string& message : special_events(chunk, data)) co_await ws.send(std::move(message));
}

std::vector<std::string> MessageUtils::special_events(const core::Value& chunk, const core::Value& data) const {
    (void)chunk;
    (void)data;
    return {};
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
    ops.expand_and_inject = [this](const core::Value& chunk, const core::Value& queues) {
        return expand_and_inject(chunk, queues);
    };
    ops.expand_and_inject_events = [this](const core::Value& chunk, const core::Value& events) {
        return expand_and_inject_events(chunk, events);
    };
    ops.extract_and_send_special_events = [this](Connection& ws, const core::Value& chunk, const core::Value& data) {
        return extract_and_send_special_events(ws, chunk, data);
    };
    ops.special_events = [this](const core::Value& chunk, const core::Value& data) {
        return special_events(chunk, data);
    };
    return ops;
}

}  // namespace palvar::host
