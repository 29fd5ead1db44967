// The shared text helpers: trimming, ASCII lower case and counting characters.

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace core {
namespace {

TEST(Text, TrimRemovesBlanksAtBothEnds) {
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim("\v\fx\f"), "x");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\u00a0x\u00a0"), "\u00a0x\u00a0");  // only ASCII blanks
    // A caller may name its own blanks (HTTP's optional white space is spaces and tabs).
    EXPECT_EQ(trim(" \tv\r\n", " \t"), "v\r\n");
}

TEST(Text, LowerChangesAsciiCapitalsOnly) {
    EXPECT_EQ(lower("Yes ON"), "yes on");
    EXPECT_EQ(lower("\u00c9T\u00c9"), "\u00c9t\u00c9");
}

TEST(Text, CodePointsCountCharactersNotBytes) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("\u00e9t\u00e9 \u2713 \U0001F600"), 7u);
    EXPECT_EQ(count_code_points("a\xff"), 2u);  // a stray byte counts as a character
}

}  // namespace
}  // namespace core
