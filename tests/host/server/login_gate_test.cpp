// AuthManager's login gate, called off the loop as a page step's login calls it from a worker
// thread (not a fiber): the thread waits for the loop's throttled check, and the framework's
// AuthService answers as the gate decided. On a page run's thread the run's stop ends that wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "core/run_budget.hpp"

#include "host/halcor/auth.hpp"
#include "host/halcor/halcor.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/test_users.hpp"

namespace palvar::host {
namespace {

using Outcome = halcor::LoginVerdict::Outcome;

// The scheduler state of this process's thread `tid` ('R' running, 'S' asleep, ...), read without
// allocating so that the read takes no lock the thread may wait for; 0 when it cannot be read.
char thread_state(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    // "tid (name) STATE ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

// Waits (30 s at most) until thread `tid` is asleep: with nothing else for it to wait on, in the
// wait for its check.
bool asleep_within_30_s(pid_t tid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_state(tid) != 'S') {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(LoginGateTest, AStepsLoginOnAWorkerThreadIsCheckedOnTheLoopUnderTheThrottle) {
    halcor::testing::TempApp app;
    app.write("app.yaml", testing::TEST_APP_YAML);
    halcor::SharedApp shared(app.root());
    core::RecordingLogger logger;
    AuthOptions options;
    options.free_failures = 2;
    options.base_delay = std::chrono::minutes(1);
    options.max_delay = std::chrono::minutes(1);
    AuthManager auth(logger, options, [&] { return halcor::Halcor::for_bridge(shared, &logger); });

    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });

    auto instance = halcor::Halcor::for_bridge(shared, &logger);
    instance->auth()->set_login_gate(auth.login_gate(loop.get_executor(), "10.0.0.7"));
    std::vector<Outcome> outcomes;
    for (const char* password : {"guess", "guess", "lovelace-demo"})
        outcomes.push_back(instance->auth()->attempt_login("ada", password).outcome);
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Refused, Outcome::Refused, Outcome::Throttled}));
    EXPECT_FALSE(instance->auth()->is_authenticated());
    // The same address is slowed for the login form too.
    EXPECT_GT(auth.throttle().wait_for("10.0.0.7").count(), 0);

    // Another address signs in.
    auto other = halcor::Halcor::for_bridge(shared, &logger);
    other->auth()->set_login_gate(auth.login_gate(loop.get_executor(), "10.0.0.8"));
    const halcor::LoginVerdict verdict = other->auth()->attempt_login("bob", "builder-demo");
    EXPECT_EQ(verdict.outcome, Outcome::Accepted);
    EXPECT_EQ(other->auth()->username(), "bob");
    EXPECT_EQ(auth.session_count(), 0u);  // a page's login opens no HTTP session

    guard.reset();
    loop_thread.join();
    auth.stop_password_checks();
}

TEST(LoginGateTest, APageRunsStopEndsItsWaitForTheCheck) {
    halcor::testing::TempApp app;
    app.write("app.yaml", testing::TEST_APP_YAML);
    halcor::SharedApp shared(app.root());
    core::RecordingLogger logger;
    AuthManager auth(logger, AuthOptions{}, [&] { return halcor::Halcor::for_bridge(shared, &logger); });
    // A loop that never runs: the check never comes to its turn, as when the server stops.
    boost::asio::io_context loop;
    auto instance = halcor::Halcor::for_bridge(shared, &logger);
    instance->auth()->set_login_gate(auth.login_gate(loop.get_executor(), "10.0.0.9"));

    auto budget = std::make_shared<core::RunBudget>(1024 * 1024);
    std::promise<Outcome> outcome;
    std::promise<pid_t> run_tid;
    std::thread run([&] {
        const core::RunBudgetScope scope(*budget);
        run_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        outcome.set_value(instance->auth()->attempt_login("ada", "lovelace-demo").outcome);
    });
    // The stop comes while the run waits for its check, not before the run reaches the gate.
    EXPECT_TRUE(asleep_within_30_s(run_tid.get_future().get())) << "the run never waited for its check";
    budget->stop();
    std::future<Outcome> answered = outcome.get_future();
    // The gate alone would wait two minutes.
    const bool ended = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (ended) {
        EXPECT_EQ(answered.get(), Outcome::Busy);
    }
    EXPECT_FALSE(instance->auth()->is_authenticated());
    run.join();
    auth.stop_password_checks();
}

}  // namespace
}  // namespace palvar::host
