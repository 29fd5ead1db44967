// Random identifiers: their shapes, and that two draws differ.

#include "core/random_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace core {
namespace {

using ::testing::MatchesRegex;

TEST(RandomId, HexHasTwoDigitsPerByte) {
    // Each byte becomes two lowercase hex digits, so 4 bytes give 8 characters and 0 bytes give an
    // empty string.
    EXPECT_THAT(random_hex(4), MatchesRegex("[0-9a-f]{8}"));
    EXPECT_THAT(random_hex(32), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(random_hex(0), "");
}

TEST(RandomId, Uuid4CarriesItsVersionAndVariant) {
    // The fixed 4 and the [89ab] nibble carry the UUID version and variant.
    EXPECT_THAT(random_uuid4(), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST(RandomId, DrawsDiffer) {
    std::set<std::string> seen;
    // 100 draws of 16 bytes are expected never to collide.
    for (int i = 0; i < 100; ++i) seen.insert(random_hex(16));
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace core
