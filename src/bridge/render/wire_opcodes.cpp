/*
 * Checks at compile time that the op-code tables keep their rules: each code has two to four
 * characters, the two tables are position-by-position inverses, and "dl" is the only code that is
 * also an event name. A failed check stops the build, so nothing is checked at start-up.
 */
#include "bridge/render/wire_opcodes.hpp"

namespace palvar::wire_opcodes {

namespace {

constexpr bool codes_are_short_and_present() {
    for (const OpPair& pair : EVENT_TO_OP) {
        if (pair.second.size() < 2 || pair.second.size() > 4) return false;
    }
    return true;
}

constexpr bool tables_are_inverse() {
    for (std::size_t i = 0; i < OP_COUNT; ++i) {
        if (OP_TO_EVENT[i].first != EVENT_TO_OP[i].second) return false;
        if (OP_TO_EVENT[i].second != EVENT_TO_OP[i].first) return false;
        // Lookup through the slot index must find every key, not only the array order.
        if (EVENT_TO_OP.lookup(EVENT_TO_OP[i].first) != EVENT_TO_OP[i].second) return false;
        if (OP_TO_EVENT.lookup(OP_TO_EVENT[i].first) != OP_TO_EVENT[i].second) return false;
    }
    return true;
}

// "dl" is the one code that is also an event name (its own).
constexpr bool only_dl_is_both() {
    for (const OpPair& pair : OP_TO_EVENT) {
        if (EVENT_TO_OP.contains(pair.first) && pair.first != "dl") return false;
    }
    return true;
}

static_assert(codes_are_short_and_present());
static_assert(tables_are_inverse());
static_assert(only_dl_is_both());
// Lookups are exact and case-sensitive, and neither table holds the empty key.
static_assert(!EVENT_TO_OP.contains("Text") && !EVENT_TO_OP.contains("") && !OP_TO_EVENT.contains("text"));

}  // namespace

}  // namespace palvar::wire_opcodes
