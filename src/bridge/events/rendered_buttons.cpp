/*
 * Scans the data of each chunk the page streamer sends for buttons whose action begins with "&"
 * and for page inputs, and records both in the connection's framework session under the instance
 * lock. Actions go into a capped dict that button_action_rendered checks by exact text. Inputs go
 * into a capped list of secret flags in page order, which secret_page_inputs copies out.
 * register_rendered_buttons runs for each sent chunk and drop_rendered_buttons clears both, so a
 * check sees only what was shown since the last drop.
 */
#include "bridge/events/rendered_buttons.hpp"

#include <array>
#include <string>

#include "core/text.hpp"
#include "host/halcor/halcor.hpp"

namespace palvar::rendered_buttons {

namespace {

using core::Value;

// Deeper chunk data than this is not searched (the JSON of a message is far shallower).
constexpr int MAX_DEPTH = 64;

// One input event under its two spellings: the short op under "e" and the long name under "event";
// secret marks a kind that is recorded as a password whatever its fields say.
struct InputKind {
    std::string_view op;
    std::string_view event;
    bool secret;
};
constexpr std::array<InputKind, 5> INPUT_KINDS = {{{"rs", "read_string", false},
                                                   {"rp", "read_password", true},
                                                   {"rb", "read_bool", false},
                                                   {"sel", "selection", false},
                                                   {"vi", "vInput", false}}};

bool text_is(const Value& value, std::string_view text) { return value.is_str() && value.as_str() == text; }

// The names that form logging masks as passwords.
bool password_like(const Value& name) {
    // Only a text name counts, compared in lower case: passwd, secret and token must match
    // exactly, while any name containing password matches, so "New_Password" matches but
    // "api_token" does not.
    if (!name.is_str()) return false;
    const std::string lowered = core::lower(name.as_str());
    return lowered == "passwd" || lowered == "secret" || lowered == "token" ||
           lowered.find("password") != std::string::npos;
}

struct Found {
    std::vector<std::string> actions;
    std::vector<bool> inputs;  // secret or not, in page order
};

// Walks the data depth first and in order, so actions and inputs come out in page order. A dict is
// checked itself and then each of its values is walked, so a button nested inside another node is
// still found; past MAX_DEPTH a branch is skipped silently.
void collect(const Value& node, Found& found, int depth) {
    if (depth > MAX_DEPTH) return;
    if (node.is_list() || node.is_tuple()) {
        for (const Value& item : node.items()) collect(item, found, depth + 1);
        return;
    }
    if (!node.is_dict()) return;
    const Value op = node.get("e");
    const Value event = node.get("event");
    if (text_is(op, "btn") || text_is(event, "button")) {
        // The field the browser reads: "action", else "vFunc".
        const Value action = node.contains("action") ? node.get("action") : node.get("vFunc");
        // A non-text action is ignored; the trimmed text is kept, so " &run " is recorded as
        // "&run".
        if (action.is_str()) {
            const std::string_view text = core::trim(action.as_str());
            if (text.starts_with('&')) found.actions.emplace_back(text);
        }
    }
    // Only the first kind that matches is used, so one node is recorded as at most one input.
    for (const InputKind& kind : INPUT_KINDS) {
        if (!text_is(op, kind.op) && !text_is(event, kind.event)) continue;
        // With a request id it answers an input request instead of being collected.
        if (core::truthy(node.get("requestId")) || core::truthy(node.get("request_id"))) break;
        // Secret when the kind is read_password, the type is password in any case, or the name or
        // key looks like a password.
        const Value type = node.get("type");
        found.inputs.push_back(kind.secret || (type.is_str() && core::lower(type.as_str()) == "password") ||
                               password_like(node.get("name")) || password_like(node.get("key")));
        break;
    }
    for (const auto& [key, value] : node.as_dict()) collect(value, found, depth + 1);
}

}  // namespace

void register_rendered_buttons(halcor::Halcor& halcor, const core::Value& chunk_data) {
    Found found;
    collect(chunk_data, found, 0);
    // With nothing found the instance lock is never taken.
    if (found.actions.empty() && found.inputs.empty()) return;
    auto guard = halcor.lock();
    const Value session = halcor.session();
    // Without a dict session nothing is recorded.
    if (!session.is_dict()) return;
    if (!found.actions.empty()) {
        // The dict is made on first use, or when the key holds something other than a dict.
        if (!session.get(BUTTON_ACTION_REGISTRY_KEY).is_dict()) session.set(BUTTON_ACTION_REGISTRY_KEY, Value::dict());
        core::Dict& registry = session.get(BUTTON_ACTION_REGISTRY_KEY).as_dict();
        for (const std::string& action : found.actions) {
            const Value text(action);
            // Erasing first means an action shown again takes no second slot and pushes no other
            // action out.
            registry.erase(text);
            while (registry.size() >= MAX_BUTTON_ACTIONS) registry.erase(registry.begin());
            registry.insert({text, true});
        }
    }
    if (!found.inputs.empty()) {
        if (!session.get(PAGE_INPUTS_KEY).is_list()) session.set(PAGE_INPUTS_KEY, Value::list());
        core::List& inputs = session.get(PAGE_INPUTS_KEY).as_list();
        for (const bool secret : found.inputs) {
            // Past the cap a page's further inputs are not told apart: log lines mask them all.
            if (inputs.size() >= MAX_PAGE_INPUTS) break;
            inputs.emplace_back(secret);
        }
    }
}

bool button_action_rendered(halcor::Halcor& halcor, std::string_view action) {
    auto guard = halcor.lock();
    const Value session = halcor.session();
    if (!session.is_dict()) return false;
    const Value registry = session.get(BUTTON_ACTION_REGISTRY_KEY);
    // The test is exact and nothing is trimmed here, so an action with blanks around it does not
    // match the trimmed text that was recorded.
    return registry.is_dict() && registry.contains(Value(std::string(action)));
}

std::vector<bool> secret_page_inputs(halcor::Halcor& halcor) {
    std::vector<bool> secrets;
    auto guard = halcor.lock();
    const Value session = halcor.session();
    if (!session.is_dict()) return secrets;
    const Value inputs = session.get(PAGE_INPUTS_KEY);
    if (!inputs.is_list()) return secrets;
    // Copied out as plain bools so the caller reads them without holding the lock; a non-bool
    // entry counts by its truthiness.
    for (const Value& secret : inputs.as_list()) secrets.push_back(core::truthy(secret));
    return secrets;
}

void drop_rendered_buttons(halcor::Halcor& halcor) {
    auto guard = halcor.lock();
    const Value session = halcor.session();
    if (!session.is_dict()) return;
    // Done on every page load: the keys are made once.
    static const Value action_registry_key(BUTTON_ACTION_REGISTRY_KEY);
    static const Value page_inputs_key(PAGE_INPUTS_KEY);
    // Both keys go, so the next page's register_rendered_buttons starts from empty lists.
    session.as_dict().erase(action_registry_key);
    session.as_dict().erase(page_inputs_key);
}

}  // namespace palvar::rendered_buttons
