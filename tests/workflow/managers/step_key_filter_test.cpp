/*
 * Checks the step key filters side by side: FilterManager, built on a FakeWizardHost, against the
 * free functions sequential_filter_keys and chunked_filter_keys, and its expand_shorthand against
 * sequential_expand_shorthand. Most tests are tables run under SCOPED_TRACE. Each test builds its
 * own host, so a session set for one case never reaches another. The expected results show two
 * rules. The Kivel (terminal) rule drops keys that start with an underscore, and the vPalvar
 * (bridge) rule drops the listed metadata keys by exact, case-sensitive value.
 */
#include "workflow/managers/step_key_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/recording_doubles.hpp"

namespace vwizard::step_key_filter {
namespace {

using core::Value;

// The keys of a filter result, as texts (for readable comparisons).
std::vector<std::string> keys_of(const Value& list) {
    std::vector<std::string> out;
    // as_list assumes a list, so callers that are unsure of the kind assert is_list first; keys
    // are turned to text with core::str, so this suits results whose keys are text.
    for (const auto& k : list.as_list()) out.push_back(core::str(k));
    return out;
}

// Runs the callable and returns the TypeError's message, or a marker text when none is thrown, so
// a table can compare messages with EXPECT_EQ; any other exception passes through and fails the
// test.
template <typename F>
std::string type_error_of(F&& f) {
    try {
        f();
    } catch (const core::TypeError& e) {
        return e.message();
    }
    return "<no type error>";
}

// Holds the content keys step1 and step2, the underscore key _note and six keys that the bridge
// rule drops; the terminal rule keeps step1, vRBAC and step2, the bridge rule keeps step1, _note
// and step2, so this one block tells the modes apart.
Value mixed_block() {
    return Value::dict({
        {"_data", Value::dict({{"q", "users"}})},
        {"step1", "a"},
        {"vRBAC", Value::dict({{"roles", Value::list({"admin"})}})},
        {"_note", "shown in the browser"},
        {"_transaction", true},
        {"_vClass", "c"},
        {"_vStyle", "s"},
        {"_vId", "i"},
        {"step2", Value::dict({{"if", "x"}})},
    });
}

// ---------------------------------------------------------------------------------------------
// The three filter operations side by side on the same blocks.

struct BlockCase {
    std::string name;
    // The expected lists follow the block's insertion order, for example b, a, c in the plain
    // case, so a filter that sorted or reordered keys would fail.
    Value block;
    std::vector<std::string> terminal;  // FilterManager in the terminal mode; sequential_filter_keys
    std::vector<std::string> bridge;    // FilterManager in the bridge mode; chunked_filter_keys
};

// For each block, three calls must agree per rule: the manager with an explicit mode word, and the
// free function with either word, since the free functions ignore their mode text.
TEST(StepKeyFilter, FilterVariantsSideBySide) {
    FakeWizardHost host;
    FilterManager manager{host};
    const std::vector<BlockCase> cases = {
        {"empty", Value::dict(), {}, {}},
        {"mixed", mixed_block(), {"step1", "vRBAC", "step2"}, {"step1", "_note", "step2"}},
        {"plain", Value::dict({{"b", 1}, {"a", 2}, {"c", 3}}), {"b", "a", "c"}, {"b", "a", "c"}},
        {"only metadata", Value::dict({{"_data", 1}, {"vRBAC", 2}}), {"vRBAC"}, {}},
        {"underscore content", Value::dict({{"_", 1}, {"__x", 2}, {"", 3}}), {""}, {"_", "__x", ""}},
        {"case counts",
         Value::dict({{"_DATA", 1}, {"vrbac", 2}, {"VRBAC", 3}}),
         {"vrbac", "VRBAC"},
         {"_DATA", "vrbac", "VRBAC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The deep copy is taken before any call. Equality alone would miss a change of key order,
        // which is why the repr is compared as well.
        const Value before = core::deep_copy(c.block);
        const std::vector<Value> terminal = {
            manager.filter_keys(c.block, "Kivel"), sequential_filter_keys(c.block, "Kivel"),
            sequential_filter_keys(c.block, "vPalvar"),  // the mode word is ignored
        };
        const std::vector<Value> bridge = {
            manager.filter_keys(c.block, "vPalvar"), chunked_filter_keys(c.block, "vPalvar"),
            chunked_filter_keys(c.block, "Kivel"),  // the mode word is ignored
        };
        for (const auto& r : terminal) {
            ASSERT_TRUE(r.is_list());
            EXPECT_EQ(keys_of(r), c.terminal);
        }
        for (const auto& r : bridge) {
            ASSERT_TRUE(r.is_list());
            EXPECT_EQ(keys_of(r), c.bridge);
        }
        // Every call answers a new list and leaves the block as it was.
        EXPECT_FALSE(terminal[0].same(terminal[1]));
        EXPECT_FALSE(bridge[0].same(bridge[1]));
        EXPECT_TRUE(core::equals(c.block, before));
        EXPECT_EQ(core::repr(c.block), core::repr(before));
    }
    // Checked once after all cases: filtering logs nothing, not even for the empty block.
    EXPECT_TRUE(host.recording_logger.records().empty());
}

TEST(StepKeyFilter, KeysThatAreNotText) {
    FakeWizardHost host;
    FilterManager manager{host};
    // Keys of kind int and bool sit beside a text key; the repr shows that the bridge result keeps
    // their kinds and their order.
    const Value block = Value::dict({{"a", 1}, {5, 2}, {true, 3}});
    // The bridge rule compares by value and keeps them.
    for (const Value& r : {manager.filter_keys(block, "vPalvar"), chunked_filter_keys(block, "vPalvar")}) {
        EXPECT_EQ(core::repr(r), "['a', 5, True]");
    }
    // The terminal rule cannot look at their first character.
    EXPECT_THROW(manager.filter_keys(block, "Kivel"), core::TypeError);
    // Both terminal paths throw rather than skip a non-text key, even though the first key, a, is
    // text.
    EXPECT_THROW(sequential_filter_keys(block, "Kivel"), core::TypeError);
}

// ---------------------------------------------------------------------------------------------
// FilterManager's mode: the argument, else the session's "vMode" read at each call.

struct ModeCase {
    std::string name;
    std::optional<Value> session_mode;  // nullopt: no "vMode" entry
    Value mode;
    // True when the expected keys are the bridge result step1, _note, step2; false means the
    // terminal result step1, vRBAC, step2.
    bool bridge;
};

// Only the exact text vPalvar selects the bridge rule. Any other argument text, including the
// lowercase vpalvar, selects the terminal rule. A none argument falls back to the session's vMode,
// where a missing entry or a stored none also gives the terminal rule.
TEST(StepKeyFilter, ModeFromArgumentOrSession) {
    const std::vector<ModeCase> cases = {
        {"argument vPalvar wins over the session", Value("Kivel"), Value("vPalvar"), true},
        {"argument Kivel wins over the session", Value("vPalvar"), Value("Kivel"), false},
        {"other argument word", Value("vPalvar"), Value("web"), false},
        {"argument is case-sensitive", std::nullopt, Value("vpalvar"), false},
        {"no vMode in the session", std::nullopt, Value(), false},
        {"session vPalvar", Value("vPalvar"), Value(), true},
        {"session Kivel", Value("Kivel"), Value(), false},
        {"session other word", Value("browser"), Value(), false},
        {"session stores none", Value(), Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWizardHost host;
        // An empty session dict, unlike the host's default of none, keeps the missing-entry cases
        // apart from a host with no session at all, which HostWithoutSessionReadsAsTheTerminalMode
        // covers.
        host.session = Value::dict();
        if (c.session_mode) host.session.set("vMode", *c.session_mode);
        FilterManager manager{host};
        const Value keys = manager.filter_keys(mixed_block(), c.mode);
        const std::vector<std::string> expected = c.bridge ? std::vector<std::string>{"step1", "_note", "step2"}
                                                           : std::vector<std::string>{"step1", "vRBAC", "step2"};
        EXPECT_EQ(keys_of(keys), expected);
    }
}

TEST(StepKeyFilter, SessionIsReadAtEveryCall) {
    FakeWizardHost host;
    host.session = Value::dict({{"vMode", "Kivel"}});
    FilterManager manager{host};
    // vSession is the host's own session object, not a copy, which is why the later change of
    // vMode is seen by the next call.
    EXPECT_TRUE(manager.vSession.same(host.session));
    // vRBAC survives only the terminal rule and _note only the bridge rule, so the one-key result
    // names the mode in force.
    const Value block = Value::dict({{"vRBAC", 1}, {"_note", 2}});
    EXPECT_EQ(keys_of(manager.filter_keys(block)), std::vector<std::string>{"vRBAC"});
    host.session.set("vMode", "vPalvar");
    EXPECT_EQ(keys_of(manager.filter_keys(block)), std::vector<std::string>{"_note"});
}

TEST(StepKeyFilter, HostWithoutSessionReadsAsTheTerminalMode) {
    FakeWizardHost host;  // session none
    FilterManager manager{host};
    // With no session, the manager acts as it does for a session without vMode and applies the
    // terminal rule.
    EXPECT_EQ(keys_of(manager.filter_keys(mixed_block())), (std::vector<std::string>{"step1", "vRBAC", "step2"}));
}

// Each message names the argument, the kinds it accepts and the kind given, using Python kind
// names such as NoneType. The manager's mode accepts text or none, while the free functions' _mode
// accepts only text, so none and bool are refused there.
TEST(StepKeyFilter, ArgumentsAreChecked) {
    FakeWizardHost host;
    FilterManager manager{host};
    const Value block = mixed_block();
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"block is a list", [&] { manager.filter_keys(Value::list({"a"})); }, "items_dict must be dict, not list"},
        {"block is none", [&] { manager.filter_keys(Value(), "Kivel"); }, "items_dict must be dict, not NoneType"},
        {"mode is a number", [&] { manager.filter_keys(block, 1); }, "mode must be str or None, not int"},
        {"sequential block", [&] { sequential_filter_keys("a", "Kivel"); }, "items_dict must be dict, not str"},
        {"sequential mode none", [&] { sequential_filter_keys(block, Value()); }, "_mode must be str, not NoneType"},
        {"chunked block", [&] { chunked_filter_keys(Value::list(), "vPalvar"); }, "items_dict must be dict, not list"},
        {"chunked mode none", [&] { chunked_filter_keys(block, Value()); }, "_mode must be str, not NoneType"},
        {"chunked mode bool", [&] { chunked_filter_keys(block, true); }, "_mode must be str, not bool"},
        {"expand key", [&] { manager.expand_shorthand(1, "x"); }, "key must be str, not int"},
        {"sequential expand key", [&] { sequential_expand_shorthand(Value(), Value::dict()); },
         "key must be str, not NoneType"},
        {"metadata key", [&] { manager.is_metadata_key(Value::list()); }, "key must be str, not list"},
        {"suppressed key", [&] { manager.is_terminal_suppressed(3); }, "key must be str, not int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(type_error_of(c.call), c.message);
    }
}

TEST(StepKeyFilter, SessionModeOfAnotherKindIsRefused) {
    FakeWizardHost host;
    host.session = Value::dict({{"vMode", 5}});
    FilterManager manager{host};
    // The bad session value is refused only when a call reads the session, not when the manager is
    // built on the line above.
    EXPECT_EQ(type_error_of([&] { manager.filter_keys(mixed_block()); }), "vMode must be str, not int");
    // An explicit mode never reads the session.
    EXPECT_EQ(keys_of(manager.filter_keys(mixed_block(), "vPalvar")),
              (std::vector<std::string>{"step1", "_note", "step2"}));
}

TEST(StepKeyFilter, HostWithoutLoggerIsRefused) {
    FakeWizardHost host;
    host.logger_ptr = nullptr;
    // A null logger pointer makes construction itself raise AttributeError, before any filtering
    // can happen.
    EXPECT_THROW(FilterManager{host}, core::AttributeError);
}

// ---------------------------------------------------------------------------------------------
// Predicates and the class lists.

TEST(StepKeyFilter, Predicates) {
    FakeWizardHost host;
    FilterManager manager{host};
    struct Case {
        std::string key;
        bool metadata;
        bool suppressed;
    };
    const std::vector<Case> cases = {
        {"vRBAC", true, false}, {"_data", true, false}, {"_transaction", true, false},
        {"_vId", true, false},  {"_note", false, true}, {"_", false, true},
        {"step", false, false}, {"", false, false},     {"vrbac", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(manager.is_metadata_key(c.key), c.metadata);
        EXPECT_EQ(FilterManager::is_metadata_text(c.key), c.metadata);
        EXPECT_EQ(manager.is_terminal_suppressed(c.key), c.suppressed);
    }

    struct PluralCase {
        std::string name;
        Value value;
        bool expected;
    };
    // Only a mapping counts. A text, or a list holding a plural word, gives false. A mapping gives
    // true when any of its keys is a plural shorthand such as vH0s or vBtns, but not vText or
    // vH7s.
    const std::vector<PluralCase> plural = {
        {"text", Value("vTexts"), false},
        {"list holding the word", Value::list({"vTexts"}), false},
        {"none", Value(), false},
        {"mapping with vH0s", Value::dict({{"vH0s", 1}}), true},
        {"mapping with vBtns", Value::dict({{"a", 1}, {"vBtns", Value::list()}}), true},
        {"mapping without", Value::dict({{"vText", 1}, {"vH7s", 1}}), false},
    };
    for (const auto& c : plural) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manager.has_plural_shorthand(c.value), c.expected);
    }
}

TEST(StepKeyFilter, ClassLists) {
    EXPECT_EQ(FilterManager::METADATA_KEYS.size(), 6u);
    // The manager and the chunked variant share one metadata list, which is why their bridge
    // results agree in FilterVariantsSideBySide; the shorter sequential plural list is where the
    // two expansions differ.
    EXPECT_EQ(FilterManager::METADATA_KEYS, internal::CHUNKED_METADATA_KEYS);
    EXPECT_EQ(FilterManager::PLURAL_SHORTHANDS.size(), 17u);
    EXPECT_EQ(internal::SEQUENTIAL_PLURAL_SHORTHANDS.size(), 10u);
    // The shorter guard is a subset of the longer one.
    for (auto k : internal::SEQUENTIAL_PLURAL_SHORTHANDS) {
        EXPECT_NE(std::find(FilterManager::PLURAL_SHORTHANDS.begin(), FilterManager::PLURAL_SHORTHANDS.end(), k),
                  FilterManager::PLURAL_SHORTHANDS.end())
            << k;
    }
}

// ---------------------------------------------------------------------------------------------
// Shorthand expansion, FilterManager and the blocking strategy's variant side by side.

struct ExpandCase {
    std::string name;
    std::string key;
    Value value;
    std::optional<std::string> manager;     // repr of the result; nullopt: the value itself
    std::optional<std::string> sequential;  // the same for sequential_expand_shorthand
};

// Builds the shared expansion table. A shorthand key turns a mapping into {'vDisplay': {...}}. The
// event and any default style or indent come first, then the value's own entries. An own event,
// style or indent replaces the default in its place, so in the vH3 case indent 9 stays ahead of
// content. Texts, lists, none, mappings already holding vDisplay and mappings holding a plural
// shorthand come back unchanged.
std::vector<ExpandCase> expand_cases() {
    const Value content = Value::dict({{"content", "Hi"}});
    // The vUL and vOL cases with only vBtns or vH0s differ between the two columns: only the
    // manager's longer plural list holds those words, so only the sequential variant expands them.
    std::vector<ExpandCase> cases = {
        {"text value", "vText", Value("hello"), std::nullopt, std::nullopt},
        {"list value", "vUL", Value::list({"a"}), std::nullopt, std::nullopt},
        {"none value", "vText", Value(), std::nullopt, std::nullopt},
        {"vText", "vText", content, "{'vDisplay': {'event': 'text', 'content': 'Hi'}}",
         "{'vDisplay': {'event': 'text', 'content': 'Hi'}}"},
        {"vImage", "vImage", Value::dict({{"src", "a.png"}}), "{'vDisplay': {'event': 'image', 'src': 'a.png'}}",
         "{'vDisplay': {'event': 'image', 'src': 'a.png'}}"},
        {"vURL", "vURL", Value::dict({{"href", "/x"}}), "{'vDisplay': {'event': 'vURL', 'href': '/x'}}",
         "{'vDisplay': {'event': 'vURL', 'href': '/x'}}"},
        {"vTable", "vTable", Value::dict({{"rows", 2}}), "{'vDisplay': {'event': 'vTable', 'rows': 2}}",
         "{'vDisplay': {'event': 'vTable', 'rows': 2}}"},
        {"vMD", "vMD", Value::dict({{"md", "# t"}}), "{'vDisplay': {'event': 'rich_text', 'md': '# t'}}",
         "{'vDisplay': {'event': 'rich_text', 'md': '# t'}}"},
        {"vUL", "vUL", Value::dict({{"items", Value::list({1})}}),
         "{'vDisplay': {'event': 'list', 'style': 'bullet', 'items': [1]}}",
         "{'vDisplay': {'event': 'list', 'style': 'bullet', 'items': [1]}}"},
        {"vOL", "vOL", Value::dict({{"items", Value::list({1})}}),
         "{'vDisplay': {'event': 'list', 'style': 'number', 'items': [1]}}",
         "{'vDisplay': {'event': 'list', 'style': 'number', 'items': [1]}}"},
        {"vH3 own indent", "vH3", Value::dict({{"content", "T"}, {"indent", 9}}),
         "{'vDisplay': {'event': 'header', 'indent': 9, 'content': 'T'}}",
         "{'vDisplay': {'event': 'header', 'indent': 9, 'content': 'T'}}"},
        {"own event", "vText", Value::dict({{"a", 1}, {"event", "custom"}}),
         "{'vDisplay': {'event': 'custom', 'a': 1}}", "{'vDisplay': {'event': 'custom', 'a': 1}}"},
        {"own style", "vOL", Value::dict({{"style", "roman"}}), "{'vDisplay': {'event': 'list', 'style': 'roman'}}",
         "{'vDisplay': {'event': 'list', 'style': 'roman'}}"},
        {"already wrapped", "vText", Value::dict({{"vDisplay", Value::dict({{"event", "text"}})}}), std::nullopt,
         std::nullopt},
        {"vUL with vTexts", "vUL", Value::dict({{"vTexts", Value::list()}}), std::nullopt, std::nullopt},
        {"vOL with vH2s", "vOL", Value::dict({{"vH2s", 1}}), std::nullopt, std::nullopt},
        {"vUL with vBtns only", "vUL", Value::dict({{"vBtns", Value::list({"ok"})}}), std::nullopt,
         "{'vDisplay': {'event': 'list', 'style': 'bullet', 'vBtns': ['ok']}}"},
        {"vOL with vH0s only", "vOL", Value::dict({{"vH0s", 1}}), std::nullopt,
         "{'vDisplay': {'event': 'list', 'style': 'number', 'vH0s': 1}}"},
        {"empty mapping", "vText", Value::dict(), "{'vDisplay': {'event': 'text'}}", "{'vDisplay': {'event': 'text'}}"},
    };
    // Adds vH1 to vH6, each a header whose indent is its digit; for vH3 the expected text holds
    // 'indent': 3 before 'content': 'Hi'.
    for (int level = 1; level <= 6; ++level) {
        const std::string expected =
            "{'vDisplay': {'event': 'header', 'indent': " + std::to_string(level) + ", 'content': 'Hi'}}";
        cases.push_back({"header " + std::to_string(level), "vH" + std::to_string(level), content, expected, expected});
    }
    // Not shorthands: other header digits, longer keys, markers and other extra characters.
    for (const std::string key : {"vH0", "vH7", "vH8", "vH9", "vH10", "vH1s", "vHx", "vH", "vH1~", "*vText", "vText*",
                                  "vText~menu", " vText", "vtext", "VText", "vTexts", "vUL2", "vImages", "text"}) {
        // Each of these keys is close to a shorthand, yet both functions must return the very same
        // content mapping, so matching is on the whole key, case-sensitive, with no trimming of
        // spaces or markers.
        cases.push_back({"not a shorthand: " + key, key, content, std::nullopt, std::nullopt});
    }
    return cases;
}

TEST(StepKeyFilter, ExpansionSideBySide) {
    FakeWizardHost host;
    FilterManager manager{host};
    // Each case runs both functions on the same value; a nullopt expectation means the very same
    // object comes back, checked with same rather than with equality.
    for (const auto& c : expand_cases()) {
        SCOPED_TRACE(c.name);
        const Value before = core::deep_copy(c.value);
        const std::string before_repr = core::repr(c.value);
        const std::vector<std::pair<Value, std::optional<std::string>>> results = {
            {manager.expand_shorthand(c.key, c.value), c.manager},
            {sequential_expand_shorthand(c.key, c.value), c.sequential},
        };
        for (const auto& [result, expected] : results) {
            if (!expected) {
                EXPECT_TRUE(result.same(c.value));
                continue;
            }
            EXPECT_EQ(core::repr(result), *expected);
            EXPECT_FALSE(result.same(c.value));
            // The value's nested entries are shared with the event mapping, not copied.
            const Value event = result.get("vDisplay");
            EXPECT_FALSE(event.same(c.value));
            // Every entry the value brings, including an own event such as custom, must be the
            // same object inside the event mapping; default entries do not come from the value and
            // are not checked here.
            for (const auto& [k, v] : c.value.as_dict()) EXPECT_TRUE(event.get(k).same(v));
        }
        // The input is unchanged.
        EXPECT_TRUE(core::equals(c.value, before));
        EXPECT_EQ(core::repr(c.value), before_repr);
    }
    EXPECT_TRUE(host.recording_logger.records().empty());
}

// Two expansions of the same value share neither the outer mapping nor the event mapping, so a
// change to one result cannot reach the other; the outer mapping holds only vDisplay.
TEST(StepKeyFilter, EachExpansionMakesNewMappings) {
    FakeWizardHost host;
    FilterManager manager{host};
    const Value value = Value::dict({{"content", "x"}});
    const Value a = manager.expand_shorthand("vText", value);
    const Value b = manager.expand_shorthand("vText", value);
    EXPECT_FALSE(a.same(b));
    EXPECT_FALSE(a.get("vDisplay").same(b.get("vDisplay")));
    EXPECT_EQ(a.as_dict().size(), 1u);
}

}  // namespace
}  // namespace vwizard::step_key_filter
