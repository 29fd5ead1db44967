#pragma once
// The op-code table of the display wire form: every display event name and the short code that
// stands for it in the messages sent to the browser, and the inverse table.
//
// Both tables are compile-time constants: ordered arrays of (key, value) pairs with a perfect-hash
// index computed by the compiler, so a lookup is one small hash of the key, one slot and one text
// comparison. Nothing is built at start-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace palvar::wire_opcodes {

// One entry of an op table: `first` is the key, `second` the value.
struct OpPair {
    std::string_view first;
    std::string_view second;
};

namespace internal {

inline constexpr std::size_t SLOT_BITS = 7;
inline constexpr std::size_t SLOT_COUNT = std::size_t{1} << SLOT_BITS;

// Mixes length, first, middle and last byte of a key; the full key is compared after the slot.
constexpr std::uint64_t key_mix(std::string_view key) {
    const auto n = key.size();
    if (n == 0) return 0;
    return static_cast<std::uint64_t>(n) | static_cast<std::uint64_t>(static_cast<unsigned char>(key[0])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(key[n / 2])) << 16 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(key[n - 1])) << 24;
}

constexpr std::size_t slot_of(std::string_view key, std::uint64_t seed) {
    return static_cast<std::size_t>((key_mix(key) * seed) >> (64 - SLOT_BITS));
}

}  // namespace internal

// An ordered, immutable map from text to text with a collision-free slot index.
template <std::size_t N>
class OpTable {
  public:
    constexpr explicit OpTable(const std::array<OpPair, N>& pairs) : pairs_(pairs) {
        for (std::uint64_t attempt = 0; attempt < 4096; ++attempt) {
            const std::uint64_t seed = 0x9E3779B97F4A7C15ULL + attempt * 0x2545F4914F6CDD1EULL;
            if (try_index(seed)) {
                seed_ = seed;
                return;
            }
        }
        throw "no collision-free slot index found";  // only reachable at compile time
    }

    static constexpr std::size_t size() { return N; }
    constexpr const OpPair* begin() const { return pairs_.data(); }
    constexpr const OpPair* end() const { return pairs_.data() + N; }
    // The pair at a position of the table's order.
    constexpr const OpPair& operator[](std::size_t position) const { return pairs_[position]; }

    // The position of the pair whose key is `key` (exact, case-sensitive), or size() when absent.
    constexpr std::size_t position(std::string_view key) const {
        const auto entry = slots_[internal::slot_of(key, seed_)];
        if (entry == 0 || pairs_[entry - 1].first != key) return N;
        return entry - 1u;
    }
    // The pair whose key is `key`, or null.
    constexpr const OpPair* find(std::string_view key) const {
        const std::size_t at = position(key);
        return at == N ? nullptr : &pairs_[at];
    }
    // The value stored under `key`, or an empty view when the table does not hold it.
    constexpr std::string_view lookup(std::string_view key) const {
        const std::size_t at = position(key);
        return at == N ? std::string_view() : pairs_[at].second;
    }
    constexpr bool contains(std::string_view key) const { return position(key) != N; }

  private:
    constexpr bool try_index(std::uint64_t seed) {
        std::array<std::uint8_t, internal::SLOT_COUNT> slots{};
        for (std::size_t i = 0; i < N; ++i) {
            auto& slot = slots[internal::slot_of(pairs_[i].first, seed)];
            if (slot != 0) return false;
            slot = static_cast<std::uint8_t>(i + 1);
        }
        slots_ = slots;
        return true;
    }

    std::array<OpPair, N> pairs_;
    std::array<std::uint8_t, internal::SLOT_COUNT> slots_{};  // position + 1, 0 = empty
    std::uint64_t seed_ = 0;
};

inline constexpr std::size_t OP_COUNT = 35;

// Display event name to op code, in the table's order.
inline constexpr OpTable<OP_COUNT> EVENT_TO_OP{std::array<OpPair, OP_COUNT>{{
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
}}};

namespace internal {

// The inverse pairs of a table: walks it in order and sets value -> key, so that a later pair
// would replace the value of an earlier one with the same code in that earlier one's place.
template <std::size_t N>
constexpr std::array<OpPair, N> inverse_pairs(const OpTable<N>& table) {
    std::array<OpPair, N> out{};
    std::size_t count = 0;
    for (const OpPair& pair : table) {
        bool replaced = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (out[i].first == pair.second) {
                out[i].second = pair.first;
                replaced = true;
            }
        }
        if (!replaced) out[count++] = OpPair{pair.second, pair.first};
    }
    if (count != N) throw "op codes are not distinct";  // only reachable at compile time
    return out;
}

}  // namespace internal

// Op code to display event name: the exact inverse of EVENT_TO_OP, in the same order.
inline constexpr OpTable<OP_COUNT> OP_TO_EVENT{internal::inverse_pairs(EVENT_TO_OP)};

}  // namespace palvar::wire_opcodes
