// What a stopping server and a stuck run leave behind, case by case: a page run that starts once
// the server's stop has begun, the runs' memory folder on cgroup v1 at a clean stop, and a run's
// process stuck in the kernel while other runs' groups end.
//
// The cgroup cases need root, a writable pids controller (and a cgroup v1 memory hierarchy, a
// cgroup v1 freezer); each is skipped with the reason otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/logger.hpp"
#include "host/halcor/config.hpp"
#include "host/halcor/temp_app.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/freezer.hpp"
#include "host/sandbox/run_cgroup.hpp"
#include "host/sandbox/vui_run.hpp"
#include "support/isolation.hpp"

namespace palvar::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::Contains;
using testing::Freezer;

const fs::path TEST_PARENT = "palvar-stops-test-" + std::to_string(::getpid());
constexpr rlim_t MEMORY = 64ULL * 1024 * 1024;

// Waits until `done` holds; false when `limit` ran out first (it only guards against a hang).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Why run cgroups cannot be tried here ("" when they can).
std::string cgroups_missing() {
    if (::geteuid() != 0) return "run cgroups need root";
    RunCgroups probe(TEST_PARENT);
    return probe.available() ? std::string() : "no writable pids cgroup controller here: " + probe.reason();
}

// The test's parent folders, removed at the end whatever the case left.
struct Parents {
    ~Parents() {
        if (!pids.empty()) remove_cgroup_tree(pids, false);
        if (!memory.empty()) remove_cgroup_tree(memory, false);
    }
    void of(const RunCgroups& groups) {
        pids = groups.server_folder().parent_path();
        if (!groups.memory_server_folder().empty()) memory = groups.memory_server_folder().parent_path();
    }
    fs::path pids;
    fs::path memory;
};

// A page run on a loop whose server began to stop before the run started: it is stopped from its
// start, and none of its steps runs.
std::string page_run_after_the_stop_began() {
    halcor::testing::TempApp app;
    halcor::testing::TempApp folders;
    app.write("app.yaml", "name: Stop app\n");
    core::RecordingLogger logger;
    std::vector<std::string> outputs;
    VuiRunSetup setup;
    setup.title = "Late";
    setup.request_id = "r1";
    setup.content = "vVaF:\n  Hello: {vText: hello}\n  Ask: {vInput: Name?}";
    setup.app_dir = app.root();
    setup.app = halcor::Config(app.root()).app();
    setup.folder_root = folders.root();
    setup.logger = &logger;
    setup.run_limit = std::chrono::seconds(60);
    setup.input_limit = std::chrono::seconds(60);
    setup.send_output = [&outputs](std::string content) -> host::Task<void> {
        outputs.push_back(std::move(content));
        co_return;
    };
    setup.still_wanted = [] { return true; };

    asio::io_context loop;
    stop_vui_runs(loop);
    std::optional<VuiRunResult> result;
    asio::co_spawn(
        loop, [&]() -> host::Task<void> { result = co_await run_vui(std::move(setup)); }, asio::detached);
    loop.run();
    EXPECT_TRUE(result.has_value());
    if (result) {
        EXPECT_EQ(result->outcome, RunOutcome::Cancelled) << result->error;
    }
    EXPECT_TRUE(outputs.empty());
    EXPECT_EQ(vui_runs_in_progress(loop), 0U);
    return "";
}

// cgroup v1: the runs' folder in the server's own memory group goes at the server's clean stop,
// once no other server's folder is left in it.
std::string memory_folder_at_a_clean_stop() {
    if (const std::string why = cgroups_missing(); !why.empty()) return why;
    Parents parents;
    fs::path memory_parent;
    {
        RunCgroups first(TEST_PARENT);
        parents.of(first);
        if (first.memory_server_folder().empty()) return "no cgroup v1 memory hierarchy for the runs here";
        memory_parent = first.memory_server_folder().parent_path();
        {
            RunCgroups second(TEST_PARENT);
            second.make_run(4, MEMORY);
        }
        // The second server's stop leaves the folder that holds the first one's.
        EXPECT_TRUE(fs::exists(memory_parent));
        first.make_run(4, MEMORY);
        EXPECT_TRUE(fs::exists(first.memory_server_folder()));
    }
    EXPECT_FALSE(fs::exists(memory_parent));
    return "";
}

// A run's process stuck in the kernel: the ends handed over after it go on while it is stuck,
// two warning lines say what was left, and it is reaped once it ends.
std::string stuck_process_and_later_ends() {
    if (const std::string why = cgroups_missing(); !why.empty()) return why;
    Freezer freezer;
    if (!freezer.usable()) return "no cgroup v1 freezer here";
    core::RecordingLogger logger;
    Parents parents;
    RunCgroups groups(TEST_PARENT, &logger);
    parents.of(groups);
    SpawnOptions options;
    options.argv = {"/bin/sleep", "300"};
    options.env = {"PATH=/usr/bin:/bin"};
    options.stdin_pipe = false;
    options.cgroup = groups.make_run(8, groups.memory_available() ? MEMORY : 0);
    const fs::path stuck_group = options.cgroup->path();
    pid_t stuck = 0;
    {
        ChildProcess child(options);
        options.cgroup.reset();
        stuck = child.pid();
        freezer.freeze(stuck);
    }
    // Another run's group is handed over after the stuck one: it ends while that one is stuck.
    std::shared_ptr<RunCgroup> other = groups.make_run(8);
    const fs::path other_group = other->path();
    end_later(std::move(other));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(other_group); })) << "a later end waited for the stuck process";
    EXPECT_TRUE(fs::exists(stuck_group));
    const auto warnings = logger.texts(core::LogLevel::Warning);
    EXPECT_THAT(warnings, Contains("[vTerminal] A run's process " + std::to_string(stuck) +
                                   " did not end within 5 s of its kill (stuck in the kernel): the ends of the other "
                                   "runs go on, and it is reaped once it ends"));
    EXPECT_THAT(warnings, Contains("[vTerminal] The run cgroup " + stuck_group.string() +
                                   " could not be removed: a process in it did not end; the server removes it when it "
                                   "stops, or the next server when it starts"));
    freezer.thaw();
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(stuck)); })) << "never reaped";
    return "";
}

TEST(TerminalStops, WhatAStopOrAStuckRunLeaves) {
    struct Case {
        const char* name;
        // Runs the case; answers why it cannot run here ("" when it ran).
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"a page run that starts once the stop has begun", page_run_after_the_stop_began},
        {"the runs' cgroup v1 memory folder at a clean stop", memory_folder_at_a_clean_stop},
        {"a process stuck in the kernel and the ends after it", stuck_process_and_later_ends},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = c.run();
        if (!why.empty()) skipped += std::string(skipped.empty() ? "" : "; ") + c.name + ": " + why;
    }
    if (!skipped.empty()) PALVAR_SKIP_WITHOUT_ISOLATION() << skipped;
}

}  // namespace
}  // namespace palvar::sandbox
