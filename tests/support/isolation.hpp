#pragma once
// Tests of the terminal's runs need a machine that can isolate them (bubblewrap's namespaces, a
// writable pids cgroup controller, root). Where it cannot, such a test is skipped, and the test
// program is reported as skipped (tests/support/test_main.cpp). A run that must not skip them, as
// CI's (.ci/run), sets PALVAR_REQUIRE_ISOLATION=1: the same tests then fail, saying what is
// missing.
//
//   if (!service.isolation_available()) PALVAR_SKIP_WITHOUT_ISOLATION() << "bubblewrap cannot ...";

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace palvar::testing {

// Whether this run requires isolation (PALVAR_REQUIRE_ISOLATION=1).
inline bool isolation_required() {
    const char* setting = std::getenv("PALVAR_REQUIRE_ISOLATION");
    return setting != nullptr && std::string_view(setting) == "1";
}

}  // namespace palvar::testing

// Leaves the test as GTEST_SKIP() does, or as GTEST_FAIL() does where isolation is required; the
// reason streamed after it is the skip's or the failure's message.
#define PALVAR_SKIP_WITHOUT_ISOLATION()                                                                         \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                                \
                             ::palvar::testing::isolation_required()                                            \
                                 ? "PALVAR_REQUIRE_ISOLATION=1, but this machine cannot isolate the runs:"      \
                                 : "",                                                                          \
                             ::palvar::testing::isolation_required() ? ::testing::TestPartResult::kFatalFailure \
                                                                     : ::testing::TestPartResult::kSkip)
