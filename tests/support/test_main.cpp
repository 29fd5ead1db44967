// The main function of every test program (cmake/Palvar.cmake links it in place of GoogleTest's
// own). It runs the tests as that one does, then tells a run in which some test skipped, and none
// failed, by the exit status PALVAR_SKIPPED_EXIT_STATUS (set in cmake/Palvar.cmake), which CTest
// reports as "Skipped" rather than "Passed": a program whose tests could not run here (no
// isolation for the terminal's runs, a missing tool) is never taken for one that passed. It also
// lists the skipped tests and why, which the brief output (--gtest_brief=1) leaves out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The reason a skipped test gave (its GTEST_SKIP() message), or "" when it gave none.
std::string skip_reason(const ::testing::TestResult& result) {
    for (int i = 0; i < result.total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result.GetTestPartResult(i);
        if (part.skipped()) return part.message();
    }
    return "";
}

void list_skipped_tests(const ::testing::UnitTest& unit) {
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(t);
            if (!test.should_run() || !test.result()->Skipped()) continue;
            const std::string reason = skip_reason(*test.result());
            std::printf("[  SKIPPED ] %s.%s%s%s\n", suite.name(), test.name(), reason.empty() ? "" : ": ",
                        reason.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status != 0) return status;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (unit.skipped_test_count() == 0) return 0;
    list_skipped_tests(unit);
    return PALVAR_SKIPPED_EXIT_STATUS;
}
