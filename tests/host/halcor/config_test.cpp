#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/halcor/config.hpp"

namespace halcor {
namespace {

TEST(Config, EnvironmentOverridesSettingsWhichOverrideTheDefault) {
    testing::TempApp app;
    app.write("app.yaml", "name: Test app\nsettings:\n  PALVAR_TEST_ONLY_KEY: from-file\n  OTHER_KEY: 7\n");
    const Config config(app.root());
    ::unsetenv("PALVAR_TEST_ONLY_KEY");
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_ONLY_KEY")), "from-file");
    EXPECT_TRUE(core::equals(config.get_environment("OTHER_KEY"), core::Value(7)));
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_MISSING", "fallback")), "fallback");
    ::setenv("PALVAR_TEST_ONLY_KEY", "from-env", 1);
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_ONLY_KEY")), "from-env");
    ::unsetenv("PALVAR_TEST_ONLY_KEY");
    EXPECT_EQ(config.app_name(), "Test app");
}

TEST(Config, MissingFileIsEmptyAndAListIsRefused) {
    testing::TempApp app;
    EXPECT_TRUE(Config(app.root()).app().is_dict());
    app.write("app.yaml", "- a\n- b\n");
    EXPECT_THROW(Config{app.root()}, core::ValueError);
}

}  // namespace
}  // namespace halcor
