/*
 * Checks the two compile-time opcode tables against one expected list of 35 event-name and
 * wire-code pairs. EVENT_TO_OP must hold the pairs in that order, and OP_TO_EVENT must hold each
 * pair flipped, in the same order. Both lookup and contains must match keys byte for byte. The
 * tests also pin that every code is two to four characters and unique, and that only "dl" appears
 * on both sides. Through static_assert they show that lookup and position work in constant
 * expressions, and that position returns size() for a missing key.
 */
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/render/wire_opcodes.hpp"

namespace {

using palvar::wire_opcodes::EVENT_TO_OP;
using palvar::wire_opcodes::OP_TO_EVENT;

// The reference list. Its order matters because the first two tests compare table entries by
// index. A new opcode has to be appended here and in the tables at the same place, and the 35
// counts below raised with it.
const std::vector<std::pair<std::string_view, std::string_view>> EXPECTED = {
    {"text", "tx"},          {"header", "hd"},
    {"image", "im"},         {"rich_text", "rt"},
    {"icon", "ic"},          {"vURL", "vu"},
    {"vTable", "vt"},        {"error", "er"},
    {"warning", "wr"},       {"success", "su"},
    {"info", "inf"},         {"read_string", "rs"},
    {"progress_bar", "pb"},  {"vMenu", "mn"},
    {"vDash", "vd"},         {"vDialog", "vdl"},
    {"vInput", "vi"},        {"separator", "sep"},
    {"code", "cod"},         {"link", "lnk"},
    {"badge", "bdg"},        {"spinner", "spn"},
    {"list", "ls"},          {"dl", "dl"},
    {"button", "btn"},       {"read_bool", "rb"},
    {"read_password", "rp"}, {"json", "jsn"},
    {"divider", "div"},      {"card", "crd"},
    {"vTerminal", "vtrm"},   {"selection", "sel"},
    {"vCrumbs", "vcr"},      {"progress_complete", "pc"},
    {"swiper_init", "swi"},
};

TEST(WireOpcodes, EventToOpHoldsThePairsInOrder) {
    // Both counts are checked before the loop so the indexed reads below cannot run past the end
    // of the table or of the list.
    ASSERT_EQ(EVENT_TO_OP.size(), 35u);
    ASSERT_EQ(EXPECTED.size(), 35u);
    for (std::size_t i = 0; i < EXPECTED.size(); ++i) {
        SCOPED_TRACE(EXPECTED[i].first);
        EXPECT_EQ(EVENT_TO_OP[i].first, EXPECTED[i].first);
        EXPECT_EQ(EVENT_TO_OP[i].second, EXPECTED[i].second);
        // lookup must agree with direct indexing, so a lookup that searched the wrong column or
        // stopped early fails here even when the stored entries are right.
        EXPECT_EQ(EVENT_TO_OP.lookup(EXPECTED[i].first), EXPECTED[i].second);
    }
}

TEST(WireOpcodes, OpToEventIsTheExactInverseInTheSameOrder) {
    ASSERT_EQ(OP_TO_EVENT.size(), 35u);
    std::set<std::string_view> codes;
    for (std::size_t i = 0; i < EXPECTED.size(); ++i) {
        SCOPED_TRACE(EXPECTED[i].second);
        EXPECT_EQ(OP_TO_EVENT[i].first, EXPECTED[i].second);
        EXPECT_EQ(OP_TO_EVENT[i].second, EXPECTED[i].first);
        EXPECT_EQ(OP_TO_EVENT.lookup(EXPECTED[i].second), EXPECTED[i].first);
        // Every code is short: at least two characters, as "tx", and at most four, as "vtrm".
        EXPECT_GE(EXPECTED[i].second.size(), 2u);
        EXPECT_LE(EXPECTED[i].second.size(), 4u);
        codes.insert(EXPECTED[i].second);
    }
    // The set drops duplicates, so a size of 35 means no two events share a code.
    EXPECT_EQ(codes.size(), 35u);
}

TEST(WireOpcodes, LookupsAreExactAndCaseSensitive) {
    struct Case {
        std::string_view key;
        bool event_known;
        bool code_known;
    };
    // Each case says whether the key is an event name and whether it is a wire code. Only "dl" is
    // both. Changed case, a trailing space, a prefix of a name, a lowercased name and an extra
    // character must all miss in both tables.
    const std::vector<Case> cases = {
        {"text", true, false},
        {"Text", false, false},
        {"TEXT", false, false},
        {"text ", false, false},
        {"tx", false, true},
        {"TX", false, false},
        {"dl", true, true},
        {"", false, false},
        {"e", false, false},
        {"event", false, false},
        {"vtable", false, false},
        {"vt", false, true},
        {"progress_completed", false, false},
        {"swi", false, true},
        {"vtrmx", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(EVENT_TO_OP.contains(c.key), c.event_known);
        EXPECT_EQ(OP_TO_EVENT.contains(c.key), c.code_known);
        // For a key that is not an event name, lookup gives an empty view rather than throwing.
        if (!c.event_known) {
            EXPECT_TRUE(EVENT_TO_OP.lookup(c.key).empty());
        }
    }
    // Keys holding bytes beyond ASCII or a NUL find nothing.
    EXPECT_FALSE(EVENT_TO_OP.contains(std::string_view("te\0t", 4)));
    EXPECT_FALSE(EVENT_TO_OP.contains("t\xc3\xa9xt"));
}

TEST(WireOpcodes, OnlyDlIsBothANameAndACode) {
    std::vector<std::string_view> both;
    // Walks every code of OP_TO_EVENT and keeps those that are also event names; exactly one,
    // "dl", is expected.
    for (const auto& [code, name] : OP_TO_EVENT) {
        EXPECT_FALSE(code.empty());
        if (EVENT_TO_OP.contains(code)) both.push_back(code);
    }
    EXPECT_EQ(both, std::vector<std::string_view>{"dl"});
    EXPECT_EQ(EVENT_TO_OP.lookup("dl"), "dl");
    EXPECT_EQ(OP_TO_EVENT.lookup("dl"), "dl");
}

TEST(WireOpcodes, TablesAreCompileTimeConstants) {
    static_assert(EVENT_TO_OP.lookup("vTerminal") == "vtrm");
    static_assert(OP_TO_EVENT.lookup("inf") == "info");
    // A missing key's position equals size(), one past the last entry.
    static_assert(EVENT_TO_OP.position("nope") == EVENT_TO_OP.size());
    // The checks that matter are the static_asserts above, which fail at compile time, so at run
    // time the test only records a pass.
    SUCCEED();
}

}  // namespace
