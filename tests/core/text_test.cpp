// The shared text helpers: trimming, ASCII lower case, counting characters and quoting text in logs.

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

TEST(Text, LoggedTextShowsControlsAndCutsBetweenCharacters) {
    EXPECT_EQ(logged_text("plain"), "plain");
    EXPECT_EQ(logged_text("a\x1b[2Jb"), "a\\x1b[2Jb");
    // 199 ASCII bytes and a two-byte character: the cut falls before the character, not inside.
    const std::string long_text = std::string(199, 'a') + "\u00e9" + "tail";
    EXPECT_EQ(logged_text(long_text), std::string(199, 'a') + "...");
    EXPECT_EQ(logged_text(std::string(200, 'b')), std::string(200, 'b'));
    EXPECT_EQ(logged_text("\u00e9\u00e9", 3), "\u00e9...");
}

}  // namespace
}  // namespace core
