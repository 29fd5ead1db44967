/*
 * Tests check three transaction functions: check_transaction_start finds a model beginning with
 * "$" in a step's vData and answers the text after that first "$" as the alias, logging one Info
 * line; commit_transaction and rollback_transaction then call the schema cache with that alias and
 * log one line each. The mode flag is read by truthiness, and the alias must be a text or none; a
 * false flag, a none or empty alias or a null cache makes commit and rollback do nothing. The
 * caller keeps the alias from detection and passes it back, which also blocks a second detection.
 * RecordingSchemaCache and core::RecordingLogger capture cache calls and log records, and
 * log_lines turns records into level and text pairs for comparison.
 */
#include "workflow/step_transactions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/yaml.hpp"
#include "support/recording_doubles.hpp"

namespace vwizard {
namespace {

using core::LogLevel;
using core::Value;

// One detection row: with_cache false passes a null cache, and step_yaml is parsed with
// core::from_yaml before the call.
struct DetectionCase {
    std::string name;
    Value use_transaction;
    Value alias;
    bool with_cache;
    std::string step_yaml;
    Value expected;  // the alias, or none
};

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, AnswersAliasAndLogsOnlyOnDetection) {
    const DetectionCase& c = GetParam();
    RecordingSchemaCache cache;
    core::RecordingLogger logger;
    const Value result = check_transaction_start(c.use_transaction, c.alias, core::from_yaml(c.step_yaml),
                                                 c.with_cache ? &cache : nullptr, logger);
    EXPECT_TRUE(core::equals(result, c.expected)) << core::repr(result);
    // The kind is compared too, so the empty-text alias of DollarAloneGivesEmptyAlias must stay a
    // text and not become none.
    EXPECT_EQ(result.kind(), c.expected.kind());
    if (c.expected.is_none()) {
        EXPECT_TRUE(logger.records().empty());
    } else {
        EXPECT_EQ(
            log_lines(logger),
            (std::vector<LogLine>{{LogLevel::Info, "[TXN] Transaction mode enabled for $" + c.expected.as_str()}}));
    }
    EXPECT_TRUE(cache.calls.empty());  // detection never touches the cache
}

// Only a text model beginning with "$" is detected, and only its first "$" is dropped ("$$users"
// gives "$users"); any alias already set, even "", blocks detection; a null cache, a non-mapping
// step or a missing vData or model answers none; a model of 0 is false and so ignored, where 5
// fails below.
INSTANTIATE_TEST_SUITE_P(
    StepTransactions, Detection,
    ::testing::Values(
        DetectionCase{"DollarModelDetected", true, Value(), true, "{vData: {model: $users}}", Value("users")},
        DetectionCase{"TruthyFlagDetected", 1, Value(), true, "{vData: {model: $users}}", Value("users")},
        DetectionCase{"ModeOff", false, Value(), true, "{vData: {model: $users}}", Value()},
        DetectionCase{"ModeNone", Value(), Value(), true, "{vData: {model: $users}}", Value()},
        DetectionCase{"AliasAlreadySet", true, Value("orders"), true, "{vData: {model: $users}}", Value()},
        DetectionCase{"EmptyAliasAlreadySet", true, Value(""), true, "{vData: {model: $users}}", Value()},
        DetectionCase{"NoSchemaCache", true, Value(), false, "{vData: {model: $users}}", Value()},
        DetectionCase{"TextStep", true, Value(), true, "just text", Value()},
        DetectionCase{"ListStep", true, Value(), true, "[vData, model]", Value()},
        DetectionCase{"MappingWithoutVData", true, Value(), true, "{vText: hello}", Value()},
        DetectionCase{"VDataWithoutModel", true, Value(), true, "{vData: {table: users}}", Value()},
        DetectionCase{"EmptyModel", true, Value(), true, "{vData: {model: ''}}", Value()},
        DetectionCase{"ModelWithoutPrefix", true, Value(), true, "{vData: {model: users}}", Value()},
        DetectionCase{"DollarAloneGivesEmptyAlias", true, Value(), true, "{vData: {model: $}}", Value("")},
        DetectionCase{"DoubleDollarKeepsSecond", true, Value(), true, "{vData: {model: $$users}}", Value("$users")},
        DetectionCase{"NonTextModelFalseIgnored", true, Value(), true, "{vData: {model: 0}}", Value()}),
    [](const auto& test_case) { return test_case.param.name; });

// The empty alias counts as set when it blocks detection but as absent for commit and rollback, so
// only the one detection line is ever logged.
TEST(StepTransactions, EmptyAliasBlocksFurtherDetection) {
    RecordingSchemaCache cache;
    core::RecordingLogger logger;
    const Value step = core::from_yaml("{vData: {model: $}}");
    const Value alias = check_transaction_start(true, Value(), step, &cache, logger);
    ASSERT_TRUE(alias.is_str());
    EXPECT_EQ(alias.as_str(), "");
    EXPECT_EQ(logger.texts(LogLevel::Info), std::vector<std::string>{"[TXN] Transaction mode enabled for $"});
    // Passed back by the caller, it blocks detection, and commit and rollback do nothing for it.
    EXPECT_TRUE(
        check_transaction_start(true, alias, core::from_yaml("{vData: {model: $users}}"), &cache, logger).is_none());
    commit_transaction(true, alias, &cache, logger);
    rollback_transaction(true, alias, &cache, logger, core::RuntimeError("boom"));
    EXPECT_TRUE(cache.calls.empty());
    EXPECT_EQ(logger.records().size(), 1u);
}

TEST(StepTransactions, MalformedDataStepsFail) {
    // Once the first guard has passed, a "vData" that is not a mapping, or a true model that is not a
    // text, is an error for the caller.
    for (const char* step :
         {"{vData: users}", "{vData: [model]}", "{vData: null}", "{vData: {model: 5}}", "{vData: {model: [$users]}}"}) {
        core::RecordingLogger logger;
        RecordingSchemaCache cache;
        EXPECT_THROW(check_transaction_start(true, Value(), core::from_yaml(step), &cache, logger), core::TypeError)
            << step;
        // The TypeError comes before the detection line would be logged.
        EXPECT_TRUE(logger.records().empty());
        // Before the guard passes the same steps are ignored.
        EXPECT_TRUE(check_transaction_start(false, Value(), core::from_yaml(step), &cache, logger).is_none());
    }
}

TEST(StepTransactions, AliasOfWrongKindRefused) {
    RecordingSchemaCache cache;
    core::RecordingLogger logger;
    try {
        // The step is none here, yet the alias kind fails first, so the alias is checked before
        // the step is read; commit and rollback check it the same way before touching the cache.
        check_transaction_start(true, Value(3), Value(), &cache, logger);
        ADD_FAILURE() << "no error";
    } catch (const core::TypeError& e) {
        EXPECT_EQ(e.message(), "transaction_alias must be str or None, not int");
    }
    EXPECT_THROW(commit_transaction(true, Value::list(), &cache, logger), core::TypeError);
    EXPECT_THROW(rollback_transaction(true, Value(1.5), &cache, logger, core::RuntimeError("x")), core::TypeError);
    EXPECT_TRUE(cache.calls.empty());
}

// acts tells whether both commit and rollback should reach the cache and log.
struct EndCase {
    std::string name;
    Value use_transaction;
    Value alias;
    bool with_cache;
    bool acts;
};

class CommitAndRollback : public ::testing::TestWithParam<EndCase> {};

TEST_P(CommitAndRollback, ActOnlyWithModeAliasAndCache) {
    const EndCase& c = GetParam();
    {
        RecordingSchemaCache cache;
        core::RecordingLogger logger;
        commit_transaction(c.use_transaction, c.alias, c.with_cache ? &cache : nullptr, logger);
        if (c.acts) {
            ASSERT_EQ(cache.calls.size(), 1u);
            EXPECT_EQ(cache.calls[0].operation, "commit");
            EXPECT_EQ(cache.calls[0].alias, c.alias.as_str());
            EXPECT_EQ(log_lines(logger),
                      (std::vector<LogLine>{{LogLevel::Info, "[OK] Transaction committed for $" + c.alias.as_str()}}));
        } else {
            EXPECT_TRUE(cache.calls.empty());
            EXPECT_TRUE(logger.records().empty());
        }
    }
    {
        RecordingSchemaCache cache;
        core::RecordingLogger logger;
        // The error's message is appended to the rollback line after a colon.
        rollback_transaction(c.use_transaction, c.alias, c.with_cache ? &cache : nullptr, logger,
                             core::ValueError("bad row"));
        if (c.acts) {
            ASSERT_EQ(cache.calls.size(), 1u);
            EXPECT_EQ(cache.calls[0].operation, "rollback");
            EXPECT_EQ(cache.calls[0].alias, c.alias.as_str());
            EXPECT_EQ(
                log_lines(logger),
                (std::vector<LogLine>{{LogLevel::Error, "[ERROR] Error in vWizard, rolling back transaction for $" +
                                                            c.alias.as_str() + ": bad row"}}));
        } else {
            EXPECT_TRUE(cache.calls.empty());
            EXPECT_TRUE(logger.records().empty());
        }
    }
}

// A truthy non-bool flag such as "yes" acts; an empty alias is treated like none.
INSTANTIATE_TEST_SUITE_P(StepTransactions, CommitAndRollback,
                         ::testing::Values(EndCase{"Active", true, Value("users"), true, true},
                                           EndCase{"TruthyFlag", Value("yes"), Value("users"), true, true},
                                           EndCase{"ModeOff", false, Value("users"), true, false},
                                           EndCase{"NoAlias", true, Value(), true, false},
                                           EndCase{"EmptyAlias", true, Value(""), true, false},
                                           EndCase{"NoCache", true, Value("users"), false, false}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(StepTransactions, FailedCommitLogsNothing) {
    RecordingSchemaCache cache;
    // commit_error makes the recording cache throw a RuntimeError from commit; the OK line is
    // written only after a successful commit, so nothing is logged.
    cache.commit_error = "disk full";
    core::RecordingLogger logger;
    EXPECT_THROW(commit_transaction(true, Value("users"), &cache, logger), core::RuntimeError);
    EXPECT_EQ(cache.calls.size(), 1u);
    EXPECT_TRUE(logger.records().empty());
}

TEST(StepTransactions, FailedRollbackKeepsErrorLine) {
    RecordingSchemaCache cache;
    cache.rollback_error = "connection lost";
    core::RecordingLogger logger;
    try {
        // The error line is logged before the cache is called, so it stays when the cache fails,
        // and the cache's RuntimeError propagates instead of the KeyError passed in.
        rollback_transaction(true, Value("users"), &cache, logger, core::KeyError("missing"));
        ADD_FAILURE() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(e.message(), "connection lost");
    }
    EXPECT_EQ(log_lines(logger),
              (std::vector<LogLine>{
                  {LogLevel::Error, "[ERROR] Error in vWizard, rolling back transaction for $users: missing"}}));
}

TEST(StepTransactions, RollbackWithErrorValue) {
    RecordingSchemaCache cache;
    core::RecordingLogger logger;
    Value error;
    try {
        throw core::ValueError("step exploded");
    } catch (const std::exception&) {
        // The error may also be a Value wrapping core::ErrorValue::current(), taken inside the
        // catch, and its message is read for the log line.
        error = Value(core::ErrorValue::current());
    }
    rollback_transaction(true, Value("orders"), &cache, logger, error);
    EXPECT_EQ(
        logger.texts(LogLevel::Error),
        std::vector<std::string>{"[ERROR] Error in vWizard, rolling back transaction for $orders: step exploded"});
    ASSERT_EQ(cache.calls.size(), 1u);
    // A none error is refused before anything happens.
    EXPECT_THROW(rollback_transaction(true, Value("orders"), &cache, logger, Value()), core::TypeError);
    EXPECT_EQ(cache.calls.size(), 1u);
}

}  // namespace
}  // namespace vwizard
