/*
 * Tests how Config reads app.yaml from a TempApp folder. A lookup checks the process environment
 * first, then the file's settings, then the caller's default. A missing file reads as an empty
 * mapping. Users, roles or settings of the wrong shape raise ValueError with the file's path and
 * line. Each test writes the file before building Config.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "host/halcor/config.hpp"
#include "host/halcor/temp_app.hpp"

namespace halcor {
namespace {

TEST(Config, EnvironmentOverridesSettingsWhichOverrideTheDefault) {
    testing::TempApp app;
    app.write("app.yaml", "name: Test app\nsettings:\n  PALVAR_TEST_ONLY_KEY: from-file\n  OTHER_KEY: 7\n");
    // Built once; the environment changes below still show in later calls, so the environment is
    // read at each call while the file is read here.
    const Config config(app.root());
    ::unsetenv("PALVAR_TEST_ONLY_KEY");
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_ONLY_KEY")), "from-file");
    // Settings keep their YAML type: 7 comes back as an integer, not as text.
    EXPECT_TRUE(core::equals(config.get_environment("OTHER_KEY"), core::Value(7)));
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_MISSING", "fallback")), "fallback");
    ::setenv("PALVAR_TEST_ONLY_KEY", "from-env", 1);
    EXPECT_EQ(core::str(config.get_environment("PALVAR_TEST_ONLY_KEY")), "from-env");
    ::unsetenv("PALVAR_TEST_ONLY_KEY");
    EXPECT_EQ(config.app_name(), "Test app");
}

TEST(Config, MissingFileIsEmptyAndAListIsRefused) {
    testing::TempApp app;
    // With no app.yaml, construction still succeeds and app() is an empty mapping.
    EXPECT_TRUE(Config(app.root()).app().is_dict());
    app.write("app.yaml", "- a\n- b\n");
    // A top-level list is not a mapping, so construction refuses it.
    EXPECT_THROW(Config{app.root()}, core::ValueError);
}

TEST(Config, UsersAndRolesOfTheWrongShapeAreErrorsNamingFileAndLine) {
    testing::TempApp app;
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        // A list of names used to make every login fail without a word.
        {"name: x\nusers: [ada]\n",
         ", line 2: \"users\" must be a mapping of names to their entries (ada: "
         "{password_hash: ..., roles: [admin]}), not list"},
        {"users:\n  ada: lovelace\n",
         ", line 1: \"users\": the entry of 'ada' must be a mapping (ada: "
         "{password_hash: ..., roles: [admin]}), not str"},
        {"# roles\n\nroles: [admin]\n",
         ", line 3: \"roles\" must be a mapping of names to their entries (admin: "
         "{permissions: [\"*\"]}), not list"},
        {"settings: [a]\n",
         ", line 1: \"settings\" must be a mapping of names to their entries (NAME: value), not "
         "list"},
    };
    for (const auto& c : cases) {
        app.write("app.yaml", c.yaml);
        try {
            Config config(app.root());
            ADD_FAILURE() << c.yaml << " accepted";
        } catch (const core::ValueError& e) {
            // The whole message must match: the path of app.yaml followed by the expected text.
            EXPECT_EQ(e.message(), (app.root() / "app.yaml").string() + c.message);
        }
    }
    // A role with an empty entry and a user without a password_hash are both accepted.
    app.write("app.yaml", "users:\n  ada: {roles: [admin]}\nroles:\n  admin: {permissions: ['*']}\n  guest:\n");
    EXPECT_NO_THROW(Config{app.root()});
    // Config also takes an already parsed value and applies the same shape checks to it.
    EXPECT_THROW(Config(core::Value::dict({{"users", core::Value::list({"ada"})}})), core::ValueError);
}

TEST(Config, AnAppFolderMustHoldAppYaml) {
    testing::TempApp app;
    try {
        // require_app_file is static and checks for app.yaml without building a Config.
        Config::require_app_file(app.root());
        ADD_FAILURE() << "a folder without app.yaml accepted";
    } catch (const core::ValueError& e) {
        EXPECT_EQ(e.message(), (app.root() / "app.yaml").string() +
                                   " not found: an app folder holds app.yaml (the app's name, users, roles and "
                                   "settings) and its page files under UI/");
    }
    // A folder that does not exist is refused the same way.
    EXPECT_THROW(Config::require_app_file(app.root() / "nowhere"), core::ValueError);
    app.write("app.yaml", "name: x\n");
    EXPECT_NO_THROW(Config::require_app_file(app.root()));
}

}  // namespace
}  // namespace halcor
