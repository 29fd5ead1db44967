// YAML integers beyond 64 bits: kept approximately as floats in every base, refused with a value
// error beyond the range of floats (a fuzzed page file once ended the program here).

#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "core/yaml.hpp"

namespace core {
namespace {

TEST(YamlNumbersTest, IntegersBeyond64BitsAreApproximateFloatsInEveryBase) {
    struct Case {
        std::string text;
        double value;
    };
    const Case cases[] = {
        {"v: 18446744073709551616", 18446744073709551616.0},
        {"v: -9223372036854775809", -9223372036854775809.0},
        {"v: 0x10000000000000000", 18446744073709551616.0},
        {"v: 0o2000000000000000000000", 18446744073709551616.0},
    };
    for (const auto& c : cases) {
        const Value v = from_yaml(c.text).get("v");
        ASSERT_TRUE(v.is_float()) << c.text;
        EXPECT_DOUBLE_EQ(v.as_float(), c.value) << c.text;
    }
    // Still 64-bit integers at the edges.
    EXPECT_EQ(from_yaml("v: -9223372036854775808").get("v").as_int(), std::numeric_limits<std::int64_t>::min());
}

TEST(YamlNumbersTest, IntegersBeyondTheRangeOfFloatsAreRefusedWithAValueError) {
    const std::string too_large[] = {std::string(400, '4'), "0x" + std::string(300, 'f'), "0o" + std::string(400, '7')};
    for (const std::string& digits : too_large) {
        try {
            from_yaml("a: [1, " + digits + "]\n");
            ADD_FAILURE() << "accepted " << digits.substr(0, 10);
        } catch (const ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("YAML integer too large: " + digits.substr(0, 10)),
                      std::string::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace core
