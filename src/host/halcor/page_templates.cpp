#include "host/halcor/page_templates.hpp"

#include <charconv>
#include <string>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/run_budget.hpp"
#include "workflow/result_templating.hpp"
#include "workflow/step_results.hpp"
#include "workflow/workflow_constants.hpp"

namespace halcor {

namespace {

using vwizard::step_results::StepResults;

constexpr int MAX_DEPTH = 1000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool ends_name(char c) {
    return is_blank(c) || c == '.' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\'' || c == '"';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A whole number (optionally negative) spelling all of `text`.
std::optional<std::int64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The bracketed segment starting after "[" at `pos`; `pos` ends after "]".
std::optional<core::Value> bracket_segment(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos == text.size()) return std::nullopt;
    core::Value segment;
    if (text[pos] == '\'' || text[pos] == '"') {
        const std::size_t close = text.find(text[pos], pos + 1);
        if (close == std::string_view::npos || close == pos + 1) return std::nullopt;
        segment = core::Value(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    } else {
        const std::size_t start = pos;
        while (pos < text.size() && !ends_name(text[pos])) ++pos;
        const std::string_view word = text.substr(start, pos - start);
        if (word.empty()) return std::nullopt;
        if (const auto n = whole_number(word)) {
            segment = core::Value(*n);
        } else {
            segment = core::Value(word);
        }
    }
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos == text.size() || text[pos] != ']') return std::nullopt;
    ++pos;
    return segment;
}

// A position read from a list: a whole number, or a name made only of digits.
std::optional<std::int64_t> list_position(const core::Value& segment) {
    if (segment.is_int()) return segment.as_int();
    const std::string& name = segment.as_str();
    if (name.empty() || name[0] == '-') return std::nullopt;
    return whole_number(name);
}

// What `segment` reads from `current`, or nullopt when it is missing there.
std::optional<core::Value> read_segment(const core::Value& current, const core::Value& segment) {
    if (const auto results = current.object_as<StepResults>()) {
        if (segment.is_int()) {
            const auto size = static_cast<std::int64_t>(results->size());
            const std::int64_t index = segment.as_int() < 0 ? segment.as_int() + size : segment.as_int();
            if (index < 0 || index >= size) return std::nullopt;
            return results->at(core::Value(index));
        }
        if (!results->contains(segment)) return std::nullopt;
        return results->at(segment);
    }
    if (current.is_dict()) {
        if (current.contains(segment)) return current.get(segment);
        // YAML keys may be numbers: "{{ data.codes.1 }}" reads the key 1 too.
        if (segment.is_str()) {
            if (const auto n = whole_number(segment.as_str()); n && current.contains(core::Value(*n))) {
                return current.get(core::Value(*n));
            }
        }
        return std::nullopt;
    }
    if (current.is_sequence()) {
        const auto position = list_position(segment);
        if (!position) return std::nullopt;
        const auto size = static_cast<std::int64_t>(current.items().size());
        const std::int64_t index = *position < 0 ? *position + size : *position;
        if (index < 0 || index >= size) return std::nullopt;
        return current.items()[static_cast<std::size_t>(index)];
    }
    return std::nullopt;
}

// Every text rendering makes grows by append() or insert(), which first check the run's stop (a
// long rendering ends with its run).
void append(std::string& out, std::string_view text) {
    core::check_run_stop();
    out.append(text);
}

void insert(InvocationQuotes& quotes, std::string& out, std::string_view value_text) {
    core::check_run_stop();
    quotes.insert(out, value_text);
}

// The bare result reference of interpolate_vhat, found here only to quote it in invocations.
const core::Regex& bare_reference_pattern() {
    static const core::Regex pattern(vwizard::workflow_constants::internal::VHAT_PATTERN);
    return pattern;
}

// The page's own text between references: its bare vHat[...] references filled in. In an
// invocation (`quotes` set) each is replaced on its own, by interpolate_vhat, and inserted as data.
void append_bare(std::string& out, std::string_view text, const StepResults* results, core::Logger& logger,
                 InvocationQuotes* quotes) {
    if (results == nullptr || text.find("vHat[") == std::string_view::npos) {
        append(out, text);
        if (quotes != nullptr) quotes->read(text);
        return;
    }
    if (quotes == nullptr) {
        append(out, vwizard::result_templating::interpolate_vhat(core::Value(text), *results, logger).as_str());
        return;
    }
    std::size_t read_up_to = 0;
    const std::string replaced = bare_reference_pattern().replace(text, [&](const core::Regex::Match& match) {
        quotes->read(text.substr(read_up_to, match.begin() - read_up_to));
        read_up_to = match.end();
        const core::Value reference(text.substr(match.begin(), match.end() - match.begin()));
        std::string inserted;
        insert(*quotes, inserted, vwizard::result_templating::interpolate_vhat(reference, *results, logger).as_str());
        return inserted;
    });
    append(out, replaced);
    quotes->read(text.substr(read_up_to));
}

// A reference that reads nothing becomes None with a warning, as a missing bare reference does; a
// result that is none itself is no mistake and says nothing.
void warn_if_missing(const Reference& reference, std::string_view written, const core::Value& context,
                     core::Logger& logger) {
    if (!context.is_dict()) return;
    const core::Value root = context.get(reference.root == Reference::Root::Results ? "vHat" : "_resolved_data");
    if (read_path(root, reference.path)) return;
    logger.warning("Template reference reads nothing, shown as None: %s", written);
}

// True when `text` holds something that rendering may fill in.
bool holds_template(const std::string& text, const StepResults* results) {
    return text.find("{{") != std::string::npos || (results != nullptr && text.find("vHat[") != std::string::npos);
}

core::Value render_text(const std::string& text, const core::Value& context, const StepResults* results,
                        core::Logger& logger) {
    std::optional<InvocationQuotes> invocation;
    if (is_invocation(text)) invocation.emplace();
    InvocationQuotes* quotes = invocation ? &*invocation : nullptr;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find("{{", pos);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find("}}", open + 2);
        if (close == std::string::npos) {
            append_bare(out, std::string_view(text).substr(pos), results, logger, quotes);
            break;
        }
        const auto reference = parse_reference(std::string_view(text).substr(open + 2, close - open - 2));
        append_bare(out, std::string_view(text).substr(pos, open - pos), results, logger, quotes);
        if (!reference) {
            const std::string_view kept = std::string_view(text).substr(open, close + 2 - open);
            append(out, kept);
            if (quotes != nullptr) quotes->read(kept);
        } else {
            const core::Value value = read_reference(*reference, context);
            if (value.is_none()) warn_if_missing(*reference, text.substr(open, close + 2 - open), context, logger);
            if (open == 0 && close + 2 == text.size()) return value;
            if (quotes != nullptr) {
                insert(*quotes, out, core::str(value));
            } else {
                core::str_to(out, value);
            }
        }
        pos = close + 2;
    }
    return core::Value(std::move(out));
}

// Keys are compared by their size first (string_view's ==): asked of every key of every step.
bool keeps_as_written(const core::Value& key) {
    using namespace std::string_view_literals;
    return key.is_str() && (std::string_view(key.as_str()) == "if"sv || std::string_view(key.as_str()) == "vWizard"sv);
}

// A button's plugin action ("action", else "vFunc", of a "button" event) keeps its bare vHat[N]:
// they stand for the page inputs the browser collects when the button is pressed, filled in then
// by the button handler, not for the run's results. Its "{{ }}" references are rendered as usual.
bool is_button_action(const core::Value& event, const core::Value& key) {
    using namespace std::string_view_literals;
    if (!key.is_str() || (std::string_view(key.as_str()) != "action"sv && std::string_view(key.as_str()) != "vFunc"sv))
        return false;
    const core::Value name = event.get("event");
    const core::Value op = event.get("e");
    return (name.is_str() && name.as_str() == "button") || (op.is_str() && op.as_str() == "btn");
}

// `value` rendered, or nullopt when nothing in it holds a template: a page's text is mostly plain,
// and its values are then handed on as they are (they are read-only) instead of being copied.
std::optional<core::Value> render(const core::Value& value, const core::Value& context, const StepResults* results,
                                  core::Logger& logger, int depth) {
    if (depth > MAX_DEPTH) throw core::RuntimeError("maximum recursion depth exceeded while rendering templates");
    switch (value.kind()) {
        case core::Kind::Str:
            if (!holds_template(value.as_str(), results)) return std::nullopt;
            return render_text(value.as_str(), context, results, logger);
        case core::Kind::Dict: {
            const core::Dict& entries = value.as_dict();
            std::optional<core::Value> out;  // made at the first entry that changes
            std::size_t index = 0;
            for (const auto& [key, item] : entries) {
                std::optional<core::Value> rendered;
                if (!keeps_as_written(key)) {
                    const StepResults* item_results = is_button_action(value, key) ? nullptr : results;
                    rendered = render(item, context, item_results, logger, depth + 1);
                }
                if (rendered && !out) {
                    out = core::Value::dict();
                    core::Dict& copied = out->as_dict();
                    copied.reserve(entries.size());
                    for (auto it = entries.begin(); it != entries.begin() + index; ++it) copied.insert(*it);
                }
                if (out) out->as_dict().insert({key, rendered ? std::move(*rendered) : item});
                ++index;
            }
            return out;
        }
        case core::Kind::List: {
            const core::List& items = value.as_list();
            std::optional<core::List> out;
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::optional<core::Value> rendered = render(items[i], context, results, logger, depth + 1);
                if (rendered && !out) {
                    out.emplace();
                    out->reserve(items.size());
                    out->insert(out->end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i));
                }
                if (out) out->push_back(rendered ? std::move(*rendered) : items[i]);
            }
            if (!out) return std::nullopt;
            return core::Value::list(std::move(*out));
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

bool is_invocation(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    return first != std::string_view::npos && text[first] == '&';
}

void InvocationQuotes::read(std::string_view text) {
    for (const char c : text) {
        if (quote_ == 0) {
            if (c == '\'' || c == '"') quote_ = c;
        } else if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == quote_) {
            quote_ = 0;
        }
    }
}

void InvocationQuotes::insert(std::string& out, std::string_view value_text) {
    const char quote = quote_ != 0 ? quote_ : '\'';
    if (quote_ == 0) {
        out += quote;
    } else if (escaped_) {
        out += '\\';
        escaped_ = false;
    }
    for (const char c : value_text) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    if (quote_ == 0) out += quote;
}

std::optional<Path> parse_path(std::string_view expression) {
    const std::string_view text = trimmed(expression);
    std::size_t pos = 0;
    while (pos < text.size() && !ends_name(text[pos])) ++pos;
    if (pos == 0) return std::nullopt;
    Path path{std::string(text.substr(0, pos)), {}};
    while (pos < text.size()) {
        if (text[pos] == '.') {
            const std::size_t start = ++pos;
            while (pos < text.size() && !ends_name(text[pos])) ++pos;
            if (pos == start) return std::nullopt;
            path.segments.emplace_back(text.substr(start, pos - start));
        } else if (text[pos] == '[') {
            ++pos;
            auto segment = bracket_segment(text, pos);
            if (!segment) return std::nullopt;
            path.segments.push_back(std::move(*segment));
        } else {
            return std::nullopt;
        }
    }
    return path;
}

std::optional<core::Value> read_path(core::Value value, const std::vector<core::Value>& segments) {
    for (const auto& segment : segments) {
        auto next = read_segment(value, segment);
        if (!next) return std::nullopt;
        value = std::move(*next);
    }
    return value;
}

std::optional<Reference> parse_reference(std::string_view expression) {
    auto path = parse_path(expression);
    if (!path || path->segments.empty()) return std::nullopt;
    Reference reference;
    if (path->root == "vHat") {
        reference.root = Reference::Root::Results;
    } else if (path->root == "data") {
        reference.root = Reference::Root::Data;
    } else {
        return std::nullopt;
    }
    reference.path = std::move(path->segments);
    return reference;
}

core::Value read_reference(const Reference& reference, const core::Value& context) {
    if (!context.is_dict()) return core::Value();
    const core::Value root = context.get(reference.root == Reference::Root::Results ? "vHat" : "_resolved_data");
    return read_path(root, reference.path).value_or(core::Value());
}

core::Value render_templates(const core::Value& value, const core::Value& context, core::Logger& logger) {
    // Read in place, without taking a share of the results: every step a page runs is rendered,
    // and the context keeps its results alive while it is.
    const core::Value* vhat = context.is_dict() ? context.find("vHat") : nullptr;
    const auto* results =
        vhat != nullptr && vhat->is_object() ? dynamic_cast<const StepResults*>(vhat->as_object().get()) : nullptr;
    std::optional<core::Value> rendered = render(value, context, results, logger, 0);
    return rendered ? std::move(*rendered) : value;
}

}  // namespace halcor
