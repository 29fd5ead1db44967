#pragma once
// run_cgroup: a process-count and a memory limit of each terminal run's own, with a control group
// per run (the kernel's `pids` and `memory` controllers).
//
// A run's processes all join its group before the run's program starts (the child writes itself
// into the group's cgroup.procs before its exec), so the run and everything it starts count
// against the group's pids.max and memory limit, and only against them: a fork bomb fills its own
// run's group and nothing of any other run's, and the memory of all its processes together is
// bounded. At the end of the run every process left in the group is killed and the group removed.
//
// Memory: on cgroup v2 the run's group also has `memory` (memory.max, no swap); on cgroup v1 the
// run has a second group in the memory hierarchy (memory.limit_in_bytes and, where swap is
// accounted, memory.memsw.limit_in_bytes), made under the server's own memory cgroup so that the
// runs stay within whatever bounds the server. Without a memory controller the groups count
// processes only (memory_available() says why); TerminalService then bounds a run otherwise.
//
// Ending a group waits for the kernel to end its processes: a few milliseconds, up to 5 s when a
// process is stuck in the kernel. So that no event loop waits for it, a run hands its group's
// end to end_later(), which does it on a thread of its own; RunCgroups' destructor (the server's
// stop) waits for the ends handed over before it removes its folder. An end never waits longer
// than that limit: a process that has not ended by then is reaped later, its group is left to
// the server's stop, a warning line says so, and the ends after it go on.
//
// Layout: PARENT/server-PID-START/run-N, where PARENT is TerminalOptions::runs_cgroup (relative
// to the pids hierarchy: cgroup v2 when its root offers `pids`, else cgroup v1's pids hierarchy)
// and PID-START names the server process (its process id and start time, so that several servers
// share PARENT and each tells its own folder from one left by a server that has gone). A server
// cleans the folders of servers that are no longer running when it starts (processes killed,
// groups removed) and its own when it stops. On cgroup v1 the memory hierarchy's PARENT lies in
// the server's own memory group: a server that stops removes it too when no other server's folder
// is left in it, so that it leaves that group as it found it.
//
// Without a writable pids controller (not root, a read-only cgroup file system, no controller)
// RunCgroups is unavailable and says why; the runs then fall back to the per-user RLIMIT_NPROC.
//
// Safe from any thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace palvar::sandbox {

// One run's group. The destructor kills what is left in it and removes it, waiting for that (hand
// it to end_later() from an event loop; the groups of RunCgroups::make_run() do so themselves).
class RunCgroup {
  public:
    // `memory_path`: the run's group in cgroup v1's memory hierarchy (empty: none, or the same
    // group on cgroup v2); `memory_limit`: the run's memory limit in bytes (0: none); `logger`
    // (null: none; it outlives the group) hears of an end that could not be done.
    RunCgroup(std::filesystem::path path, bool unified, std::filesystem::path memory_path = {}, rlim_t memory_limit = 0,
              core::Logger* logger = nullptr);
    // end() within 5 s, unless it was done.
    ~RunCgroup();
    // Kills what is left in the group and removes it, trying until `deadline` (one round at
    // least); answers whether it is gone, and logs a warning when it is not. Done once: later
    // calls answer true.
    bool end(std::chrono::steady_clock::time_point deadline) noexcept;
    core::Logger* logger() const { return logger_; }
    RunCgroup(const RunCgroup&) = delete;
    RunCgroup& operator=(const RunCgroup&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The group's cgroup.procs, open for writing (close-on-exec): a child writes "0" to it to
    // join the group.
    int procs_fd() const { return procs_fd_; }
    // The same for the run's group in cgroup v1's memory hierarchy; -1 when it has none.
    int memory_procs_fd() const { return memory_procs_fd_; }
    const std::filesystem::path& memory_path() const { return memory_path_; }
    // The run's memory limit in bytes; 0 when the run has no memory group.
    rlim_t memory_limit() const { return memory_limit_; }
    // Whether the kernel has ended a process of the run for reaching the memory limit.
    bool hit_memory_limit() const;
    // The processes in the group now.
    std::vector<pid_t> processes() const;
    // Kills every process in the group and waits until none is left. Safe to call any number of
    // times, also after the group has gone.
    void kill_all() const noexcept;
    // Sends SIGKILL to every process in the group now, and hands more rounds of it to the thread
    // of end_later(), so that what a process forks meanwhile is ended too, until nothing new is
    // started (the group's end waits for their exit): the caller does not wait.
    void kill_all_later() const;

  private:
    std::filesystem::path path_;
    bool unified_;
    std::filesystem::path memory_path_;
    rlim_t memory_limit_ = 0;
    core::Logger* logger_ = nullptr;
    int procs_fd_ = -1;
    int memory_procs_fd_ = -1;
    bool ended_ = false;
};

// Ends `group` (kills what is left in it and removes it) on the thread that ends groups, after
// reaping `process` there when it is given (a child of this process that has been sent SIGKILL
// and may still be ending). The caller never waits; the thread waits 5 s at most for both (see the
// header comment).
void end_later(std::shared_ptr<RunCgroup> group, pid_t process = -1);
// Waits until everything handed to end_later() (and kill_all_later()) so far is done.
void wait_for_ends();

class RunCgroups {
  public:
    // Finds the pids controller, makes `parent` (relative: under the controller's root;
    // absolute: as is; empty: no groups) and this server's folder in it, and cleans what servers
    // that are no longer running left there. Never throws: available() tells whether it worked.
    // `logger` (null: none; it outlives every group made) hears of run groups whose end failed.
    explicit RunCgroups(const std::filesystem::path& parent, core::Logger* logger = nullptr);
    // Kills and removes every run group still in this server's folder, and the folder (on cgroup
    // v1 the runs' memory folder too, when no other server's folder is left in it).
    ~RunCgroups();
    RunCgroups(const RunCgroups&) = delete;
    RunCgroups& operator=(const RunCgroups&) = delete;

    bool available() const { return available_; }
    // Why no groups can be made ("" when they can).
    const std::string& reason() const { return reason_; }
    // This server's folder of run groups.
    const std::filesystem::path& server_folder() const { return server_folder_; }
    // Whether run groups also limit memory, why not ("" when they do), and this server's folder
    // in cgroup v1's memory hierarchy (empty on cgroup v2, where the run groups hold both).
    bool memory_available() const { return memory_available_; }
    const std::string& memory_reason() const { return memory_reason_; }
    const std::filesystem::path& memory_server_folder() const { return memory_server_folder_; }
    // How many folders of servers that had gone were removed at start.
    std::size_t leftovers_removed() const { return leftovers_removed_; }

    // A new run group allowing `max_processes` processes (0: no limit) and, where memory_available(),
    // `memory_bytes` of memory for all of them together (0: no limit). Throws core::RuntimeError
    // when it cannot be made. Whichever holder lets go of the group last, its end runs on the
    // thread of end_later(), never on the holder's.
    std::shared_ptr<RunCgroup> make_run(rlim_t max_processes, rlim_t memory_bytes = 0);

  private:
    bool set_up(const std::filesystem::path& parent);
    void set_up_memory(const std::filesystem::path& setting, const std::filesystem::path& parent);
    // Removes the folders of servers that are no longer running; `counted`: in leftovers_removed().
    void remove_leftovers(const std::filesystem::path& parent, bool counted = true);
    // cgroup v1: makes this server's folder in the memory hierarchy (and the folder above it).
    bool make_memory_server_folder(std::string& why);

    core::Logger* logger_ = nullptr;
    bool available_ = false;
    bool unified_ = false;
    std::string reason_;
    std::filesystem::path server_folder_;
    bool memory_available_ = false;
    std::string memory_reason_;
    std::filesystem::path memory_parent_;
    std::filesystem::path memory_server_folder_;
    std::size_t leftovers_removed_ = 0;
    std::atomic<std::uint64_t> next_run_{1};
};

// Kills every process in the group at `path` (and in the groups below it), then removes them
// all. Answers false when something could not be removed.
bool remove_cgroup_tree(const std::filesystem::path& path, bool unified) noexcept;

// "server-PID-START" for a running process; "" when it is not running.
std::string server_folder_name(pid_t pid);

}  // namespace palvar::sandbox
