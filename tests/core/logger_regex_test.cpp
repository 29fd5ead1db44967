/*
 * Tests the printf-style loggers, a file logger and the Regex wrapper. RecordingLogger keeps each
 * record's level, formatted text and whether a trace was attached. Formatting happens only when
 * arguments are given and the level is enabled, which CountedText reveals by counting its repr
 * calls. The file logger writes to a per-process temporary file that is removed before each use.
 * The Regex tests check Unicode-aware \w and \d, groups, callback replacement and empty matches.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/logger.hpp"
#include "core/regex.hpp"
#include "core/spd_logger.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using core::LogLevel;
using core::Value;

namespace {

TEST(Logger, FormatsOnlyWhenArgumentsAreGiven) {
    core::RecordingLogger log;
    // With no arguments the text is stored literally, so "100%" is not read as a directive.
    log.info("100% finished text");
    log.warning("vHat key not found during interpolation: %s", "user");
    // %s gives the str form, where a list shows its items quoted, and %r gives the repr form, so
    // "q" becomes 'q'.
    log.debug("%s and %s and %r", 1, Value::list(core::List{"a"}), "q");
    // Once arguments are given, %% collapses to one % and the float keeps its ".0".
    log.error("rate 50%% of %s", 2.0);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].text, "100% finished text");
    EXPECT_EQ(records[1].level, LogLevel::Warning);
    EXPECT_EQ(records[1].text, "vHat key not found during interpolation: user");
    EXPECT_EQ(records[2].text, "1 and ['a'] and 'q'");
    EXPECT_EQ(records[3].text, "rate 50% of 2.0");
    EXPECT_EQ(log.texts(LogLevel::Warning), std::vector<std::string>{records[1].text});
}

TEST(Logger, ExcInfoCarriesTheCurrentErrorTrace) {
    core::RecordingLogger log;
    try {
        throw core::ValueError("boom");
    } catch (const std::exception&) {
        // Passing core::exc_info first asks the logger to attach the exception being handled,
        // which exists here inside the catch.
        log.error(core::exc_info, "Error for key '%s': %s", "step", "boom");
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Error for key 'step': boom");
    EXPECT_TRUE(records[0].has_trace);
    // A directive with no argument to fill it is left in the text rather than throwing.
    EXPECT_NE(core::format_log("%s", {}).find("%s"), std::string::npos);
}

}  // namespace

// Not inlined and not in an anonymous namespace, so that its name stands in the trace whatever the
// build type (a Release build inlines the error's own constructors away).
[[gnu::noinline]] void palvar_test_throws_a_value_error() { throw core::ValueError("boom"); }

namespace {

TEST(SpdLogger, StackTracesOnlyAtTheDebugLevelWithFunctionNames) {
    // The pid in the file name keeps concurrent test processes apart.
    const auto path = std::filesystem::temp_directory_path() / ("palvar-log-" + std::to_string(::getpid()));
    auto log_with_trace = [&](core::LogLevel level) {
        std::filesystem::remove(path);
        {
            auto logger = core::SpdLogger::to_file("trace-test", path.string(), level);
            try {
                palvar_test_throws_a_value_error();
            } catch (const std::exception&) {
                // The key carries an ESC sequence so the test can check that the file logger
                // escapes it as \x1b.
                logger->error(core::exc_info, "Error for key '%s': %s", "step\x1b[2J", "boom");
            }
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // At the Error level no trace is written: no exception type and no raw " 0x" addresses.
    const std::string plain = log_with_trace(core::LogLevel::Error);
    EXPECT_NE(plain.find("Error for key 'step\\x1b[2J': boom"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("ValueError"), std::string::npos) << plain;
    EXPECT_EQ(plain.find(" 0x"), std::string::npos) << plain;
    const std::string debug = log_with_trace(core::LogLevel::Debug);
    EXPECT_NE(debug.find("ValueError: boom"), std::string::npos) << debug;
    // Symbols, not bare addresses.
    EXPECT_NE(debug.find("palvar_test_throws_a_value_error"), std::string::npos) << debug;
    std::filesystem::remove(path);
}

// An argument that counts how often its text form is built.
class CountedText : public core::Object {
  public:
    // count_ refers to the test's own counter, so each repr call is visible to the test.
    explicit CountedText(int& count) : count_(count) {}
    std::string type_name() const override { return "CountedText"; }
    std::string repr() const override {
        ++count_;
        return "counted";
    }

  private:
    int& count_;
};

TEST(Logger, LinesBelowTheLevelBuildNothing) {
    int built = 0;
    const Value counted(std::make_shared<CountedText>(built));
    core::RecordingLogger log;
    EXPECT_TRUE(log.is_enabled_for(LogLevel::Debug));
    log.set_level(LogLevel::Warning);
    EXPECT_FALSE(log.is_enabled_for(LogLevel::Info));
    EXPECT_TRUE(log.is_enabled_for(LogLevel::Error));
    // Only the warning and error lines pass the Warning level, so repr runs twice; the debug and
    // info lines are dropped before any text is built.
    log.debug("debug %s", counted);
    log.info("info %s", counted);
    log.info("finished info text");
    log.warning("warning %s", counted);
    log.error(core::exc_info, "error %s", counted);
    EXPECT_EQ(built, 2);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"warning counted", "error counted"}));

    // NullLogger reports every level disabled, so its error line builds nothing and the count
    // stays 2.
    core::NullLogger null;
    EXPECT_FALSE(null.is_enabled_for(LogLevel::Error));
    null.error("error %s", counted);
    EXPECT_EQ(built, 2);
}

TEST(Regex, UnicodeWordCharactersAndGroups) {
    // The optional quotes around \w+ admit bare and quoted keys; vHat[a-b] fails because "-" is
    // not a word character.
    core::Regex pattern(R"(vHat\[(['"]?\w+['"]?)\])");
    const std::string subject = "a vHat[名前] b vHat['x'] c vHat[a-b]";
    const auto matches = pattern.find_all(subject);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].group(1), "名前");
    EXPECT_EQ(matches[1].group(1), "'x'");
    const std::string replaced =
        pattern.replace(subject, [](const core::Regex::Match& m) { return "<" + std::string(m.group(1)) + ">"; });
    EXPECT_EQ(replaced, "a <名前> b <'x'> c vHat[a-b]");
    // \d also matches non-ASCII decimal digits, but full_match needs the whole subject, so "12a"
    // fails.
    EXPECT_TRUE(core::Regex(R"(\d+)").full_match("٣٤"));
    EXPECT_FALSE(core::Regex(R"(\d+)").full_match("12a"));
}

TEST(Regex, ReportsBadPatternsAndEmptyMatches) {
    EXPECT_THROW(core::Regex("(unclosed"), core::ValueError);
    core::Regex empty("x*");
    // x* matches empty before, between and after characters; the two-byte é is stepped over whole,
    // giving three dashes, not four.
    EXPECT_EQ(empty.replace("aé", [](const core::Regex::Match&) { return std::string("-"); }), "-a-é-");
}

}  // namespace
