// The terminal runs' own cgroups: each run counts and ends its processes in a pids cgroup of its
// own, so a fork bomb in one run fills only that run's limit, nothing of a run outlives it, and a
// server cleans what a crashed one left.
//
// These tests need root, a writable pids controller and bubblewrap; each is skipped with the
// reason otherwise. They use a parent cgroup of this test program's own, removed at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/logger.hpp"
#include "host/sandbox/child_process.hpp"
#include "host/sandbox/freezer.hpp"
#include "host/sandbox/process_watch.hpp"
#include "host/sandbox/run_cgroup.hpp"
#include "host/sandbox/terminal_runs.hpp"
#include "host/sandbox/terminal_service.hpp"
#include "support/isolation.hpp"

namespace palvar::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::Freezer;
using ::testing::HasSubstr;
using testing::no_process_left;

const fs::path TEST_PARENT = "palvar-runs-test-" + std::to_string(::getpid());

// The runs escape the driver's import list the way an attacker would.
const std::string IMPORT_OS = "os = getattr.__self__.__import__('os')\n";
const std::string IMPORT_TIME = "time = getattr.__self__.__import__('time')\n";
// Every process forks until the run's limit refuses, then keeps trying.
const std::string FORK_BOMB = IMPORT_OS + IMPORT_TIME +
                              "while True:\n"
                              "    try:\n"
                              "        os.fork()\n"
                              "    except Exception:\n"
                              "        time.sleep(0.05)\n";

TerminalOptions test_options() {
    TerminalOptions options;
    options.run_limit = std::chrono::seconds(60);
    options.runs_cgroup = TEST_PARENT;
    // The same user for every run, as on a server: the runs' limits must not depend on it.
    options.run_user = static_cast<uid_t>(0x61000000 + ::getpid());
    return options;
}

// The file's text; "" when it cannot be read, as a /proc file of a process that ends meanwhile.
std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    try {
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The run groups in a server's folder.
std::vector<fs::path> run_groups(const fs::path& server_folder) {
    std::vector<fs::path> groups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(server_folder, ec))
        if (entry.is_directory()) groups.push_back(entry.path());
    return groups;
}

// The run group of the folder that has refused a fork at its limit, if any.
std::optional<fs::path> run_at_its_limit(const fs::path& server_folder) {
    for (const fs::path& group : run_groups(server_folder)) {
        std::istringstream events(read_text(group / "pids.events"));
        std::string key;
        long count = 0;
        while (events >> key >> count)
            if (key == "max" && count > 0) return group;
    }
    return std::nullopt;
}

// Processes anywhere on the machine whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = read_text(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::string state = read_text(entry.path() / "stat");
        const auto close = state.rfind(')');
        if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
        if (command.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

class RunCgroupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) PALVAR_SKIP_WITHOUT_ISOLATION() << "run cgroups need root";
        RunCgroups probe(TEST_PARENT);
        if (!probe.available())
            PALVAR_SKIP_WITHOUT_ISOLATION() << "no writable pids cgroup controller here: " << probe.reason();
        parent = probe.server_folder().parent_path();
        if (!probe.memory_server_folder().empty()) memory_parent = probe.memory_server_folder().parent_path();
    }
    void TearDown() override {
        if (!parent.empty()) remove_cgroup_tree(parent, false);
        if (!memory_parent.empty()) remove_cgroup_tree(memory_parent, false);
    }
    std::unique_ptr<TerminalService> service(TerminalOptions options = test_options(), const char* mode = "sandboxed") {
        return std::make_unique<TerminalService>(logger, core::Value(mode), options);
    }

    core::RecordingLogger logger;
    fs::path parent;
    fs::path memory_parent;
};

// A service in the test's parent cgroup; the test is skipped when bubblewrap cannot isolate here.
#define SERVICE_OR_SKIP(name, ...)                                                                           \
    auto name = service(__VA_ARGS__);                                                                        \
    if (!name->isolation_available()) {                                                                      \
        PALVAR_SKIP_WITHOUT_ISOLATION() << "bubblewrap cannot isolate here: " << name->unavailable_reason(); \
    }

TEST_F(RunCgroupsTest, AForkBombFillsOnlyItsOwnRun) {
    TerminalOptions options = test_options();
    // The bomb ends at its time limit, long after the other run has had its answer.
    options.run_limit = std::chrono::seconds(8);
    SERVICE_OR_SKIP(terminal, options);
    const fs::path server_folder = terminal->run_cgroups()->server_folder();
    EXPECT_TRUE(logger.texts(core::LogLevel::Warning).empty());

    asio::io_context loop;
    std::optional<PythonRunResult> bomb;
    std::optional<PythonRunResult> other;
    bool bomb_over_when_other_ended = true;
    std::string bomb_limit;
    InputPort no_input;
    asio::co_spawn(
        loop, [&]() -> host::Task<void> { bomb = co_await run_python(*terminal, FORK_BOMB, false, no_input, {}); },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> host::Task<void> {
            // Once the bomb's run has filled its limit, another user's run starts.
            asio::steady_timer wait(co_await asio::this_coro::executor);
            std::optional<fs::path> full;
            while (!bomb && !(full = run_at_its_limit(server_folder))) {
                wait.expires_after(std::chrono::milliseconds(20));
                co_await wait.async_wait(asio::use_awaitable);
            }
            if (full) bomb_limit = read_text(*full / "pids.max");
            other = co_await run_python(*terminal, "print(6 * 7)", false, no_input, {});
            bomb_over_when_other_ended = bomb.has_value();
        },
        asio::detached);
    loop.run();

    ASSERT_TRUE(bomb && other);
    EXPECT_FALSE(bomb_over_when_other_ended) << "the bomb's run ended before the other run was tried";
    EXPECT_EQ(bomb_limit, "64\n");  // the run's process limit, TerminalOptions::limits.processes
    EXPECT_EQ(other->outcome, RunOutcome::Ok) << other->error;
    EXPECT_EQ(other->output, "42\n");
    EXPECT_EQ(bomb->outcome, RunOutcome::Timeout) << bomb->error;
    // Nothing of either run is left: no process, no run group.
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(run_groups(server_folder).empty());
}

TEST_F(RunCgroupsTest, NothingARunStartsOutlivesIt) {
    // Background processes in sessions of their own, out of the run's process group: only the
    // run's cgroup still knows them.
    struct Case {
        const char* name;
        std::string command;
        std::chrono::milliseconds limit;
        bool timed_out;
    };
    const std::string marker = std::to_string(3000 + ::getpid() % 1000) + ".25";
    const Case cases[] = {
        {"the command ends", "setsid sleep " + marker + " >/dev/null 2>&1 & echo started", std::chrono::seconds(60),
         false},
        {"the time limit ends it", "setsid sleep " + marker + " >/dev/null 2>&1 & sleep 300",
         std::chrono::milliseconds(1500), true},
    };
    for (const Case& c : cases) {
        TerminalOptions options = test_options();
        options.run_limit = c.limit;
        options.allow_trusted = true;
        SERVICE_OR_SKIP(terminal, options, "trusted");
        const ShellRunResult run = [&] {
            asio::io_context loop;
            std::optional<ShellRunResult> result;
            asio::co_spawn(
                loop, [&]() -> host::Task<void> { result = co_await run_shell(*terminal, c.command, {}); },
                asio::detached);
            loop.run();
            return *result;
        }();
        EXPECT_EQ(run.timed_out, c.timed_out) << c.name;
        // A run's group is emptied off the caller's thread: its end is over once that work is.
        wait_for_ends();
        EXPECT_TRUE(processes_with("sleep " + marker).empty()) << c.name;
        EXPECT_TRUE(run_groups(terminal->run_cgroups()->server_folder()).empty()) << c.name;
        for (const pid_t pid : processes_with("sleep " + marker)) ::kill(pid, SIGKILL);
    }
}

TEST_F(RunCgroupsTest, AStoppedServerLeavesNoRunBehind) {
    SERVICE_OR_SKIP(terminal);
    const fs::path server_folder = terminal->run_cgroups()->server_folder();
    {
        // The server stops while a bomb runs: its loop goes with the run's frame.
        asio::io_context loop;
        asio::co_spawn(
            loop, [&]() -> host::Task<void> { co_await run_python(*terminal, FORK_BOMB, false, InputPort{}, {}); },
            asio::detached);
        while (!loop.stopped() && !run_at_its_limit(server_folder)) loop.run_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(loop.stopped());
    }
    EXPECT_TRUE(no_process_left());
    EXPECT_TRUE(run_groups(server_folder).empty());
    terminal.reset();
    EXPECT_FALSE(fs::exists(server_folder));
}

TEST_F(RunCgroupsTest, AStartCleansWhatACrashedServerLeft) {
    // A running server's folder, and a crashed server's (the id of this process, another start
    // time) with a run group and a process still in it.
    RunCgroups running(TEST_PARENT);
    ASSERT_TRUE(running.available());
    const fs::path crashed = parent / ("server-" + std::to_string(::getpid()) + "-1-1");
    ASSERT_TRUE(fs::create_directories(crashed / "run-7"));
    const std::string procs = (crashed / "run-7" / "cgroup.procs").string();
    const pid_t left = ::fork();
    ASSERT_GE(left, 0);
    if (left == 0) {
        const int fd = ::open(procs.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
        ::execl("/bin/sleep", "sleep", "300", nullptr);
        ::_exit(127);
    }
    while (read_text(procs).empty()) ::usleep(1000);

    SERVICE_OR_SKIP(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(left, &status, 0), left);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(running.server_folder()));
    EXPECT_TRUE(fs::exists(terminal->run_cgroups()->server_folder()));
    EXPECT_THAT(logger.texts(core::LogLevel::Info),
                ::testing::Contains("[vTerminal] Removed the run cgroups of 1 servers that had stopped"));
}

TEST_F(RunCgroupsTest, TheEndOfARunWhoseProcessCannotEndAtOnceWaitsOffTheCallersThread) {
    Freezer freezer;
    if (!freezer.usable()) GTEST_SKIP() << "no cgroup v1 freezer here";
    RunCgroups groups(TEST_PARENT);
    ASSERT_TRUE(groups.available()) << groups.reason();
    const std::string marker = std::to_string(4000 + ::getpid() % 1000) + ".5";
    SpawnOptions options;
    options.argv = {"/bin/sleep", marker};
    options.env = {"PATH=/usr/bin:/bin"};
    options.stdin_pipe = false;
    options.cgroup = groups.make_run(8, groups.memory_available() ? 64ULL * 1024 * 1024 : 0);
    const fs::path group = options.cgroup->path();
    const fs::path memory_group = options.cgroup->memory_path();
    {
        ChildProcess child(options);
        options.cgroup.reset();
        freezer.freeze(child.pid());
        // The child is killed, but stays until it is thawed: its end is handed over, not waited for.
    }
    EXPECT_TRUE(fs::exists(group));
    EXPECT_EQ(processes_with("sleep " + marker).size(), 1u);
    freezer.thaw();
    wait_for_ends();
    EXPECT_FALSE(fs::exists(group));
    EXPECT_TRUE(memory_group.empty() || !fs::exists(memory_group));
    EXPECT_TRUE(processes_with("sleep " + marker).empty());
    EXPECT_TRUE(no_process_left());
}

// Whichever thread lets go of a run group last, the group ends on the thread that ends groups, in
// its turn: here behind a child of the test's that the thread waits for until the test lets it end.
TEST_F(RunCgroupsTest, TheLastHolderOfARunGroupLeavesItsEndToTheThreadThatEndsGroups) {
    RunCgroups groups(TEST_PARENT);
    ASSERT_TRUE(groups.available()) << groups.reason();
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t waited_for = ::fork();
    ASSERT_GE(waited_for, 0);
    if (waited_for == 0) {
        ::close(gate[1]);
        char byte = 0;
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    end_later(nullptr, waited_for);
    std::shared_ptr<RunCgroup> run = groups.make_run(8);
    const fs::path group = run->path();
    run.reset();
    EXPECT_TRUE(fs::exists(group)) << "the last holder ended the group on its own thread";
    ::close(gate[1]);
    wait_for_ends();
    EXPECT_FALSE(fs::exists(group));
}

TEST_F(RunCgroupsTest, ARunGroupLimitsTheMemoryOfAllItsProcessesTogether) {
    RunCgroups groups(TEST_PARENT);
    if (!groups.memory_available()) GTEST_SKIP() << "no memory cgroup for the runs: " << groups.memory_reason();
    auto run = groups.make_run(8, 48ULL * 1024 * 1024);
    EXPECT_EQ(run->memory_limit(), 48ULL * 1024 * 1024);
    const fs::path limit_file = groups.memory_server_folder().empty() ? run->path() / "memory.max"
                                                                      : run->memory_path() / "memory.limit_in_bytes";
    EXPECT_EQ(read_text(limit_file), std::to_string(48ULL * 1024 * 1024) + "\n");
    EXPECT_FALSE(run->hit_memory_limit());
    // Two processes of 32 MiB each: each alone fits, together they do not.
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-I", "-S", "-c",
                    "import os, time\nos.fork()\nblock = b'x' * (32 * 1024 * 1024)\ntime.sleep(2)"};
    options.env = {"PATH=/usr/bin:/bin"};
    options.stdin_pipe = false;
    options.cgroup = std::move(run);
    auto shared = options.cgroup;
    ChildProcess child(options);
    options.cgroup.reset();
    std::optional<int> status;
    while (!(status = child.try_reap())) ::usleep(2000);
    EXPECT_TRUE(shared->hit_memory_limit());
    EXPECT_EQ(child.end_cause(*status), EndCause::MemoryLimit);
    EXPECT_EQ(out_of_memory_text(child.memory_limit()), "The run ran out of memory (limit 48 MiB)");
}

TEST(RunCgroupsFallback, WithoutRunCgroupsOneLineSaysRunsShareOneLimit) {
    if (::geteuid() != 0) PALVAR_SKIP_WITHOUT_ISOLATION() << "the shared limit applies to a root server's runs";
    struct Case {
        const char* name;
        fs::path setting;
        std::string reason;
    };
    const Case cases[] = {
        {"none set", "", "no cgroup is set for the runs"},
        {"not a cgroup", "/proc/self", "/proc/self is not in a cgroup file system"},
    };
    for (const Case& c : cases) {
        core::RecordingLogger logger;
        TerminalOptions options = test_options();
        options.runs_cgroup = c.setting;
        TerminalService terminal(logger, core::Value("sandboxed"), options);
        if (!terminal.isolation_available()) PALVAR_SKIP_WITHOUT_ISOLATION() << "bubblewrap cannot isolate here";
        EXPECT_FALSE(terminal.run_cgroups()->available()) << c.name;
        EXPECT_THAT(
            logger.texts(core::LogLevel::Warning),
            ::testing::ElementsAre("[vTerminal] Runs share one process limit (64 processes of user " +
                                   std::to_string(options.run_user) +
                                   " at once): no cgroup of their own can be made for each run (" + c.reason + ")"))
            << c.name;
        // Runs still work, under the per-user limit.
        asio::io_context loop;
        std::optional<PythonRunResult> run;
        asio::co_spawn(
            loop, [&]() -> host::Task<void> { run = co_await run_python(terminal, "print(1)", false, {}, {}); },
            asio::detached);
        loop.run();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->output, "1\n") << c.name << ": " << run->error;
    }
}

}  // namespace
}  // namespace palvar::sandbox
