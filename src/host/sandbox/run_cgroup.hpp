#pragma once
// run_cgroup: a process-count limit of each terminal run's own, with a control group per run
// (the kernel's `pids` controller).
//
// A run's processes all join its group before the run's program starts (the child writes itself
// into the group's cgroup.procs before its exec), so the run and everything it starts count
// against the group's pids.max, and only against it: a fork bomb fills its own run's group and
// nothing of any other run's. At the end of the run every process left in the group is killed
// and the group removed.
//
// Layout: PARENT/server-PID-START/run-N, where PARENT is TerminalOptions::runs_cgroup (relative
// to the pids hierarchy: cgroup v2 when its root offers `pids`, else cgroup v1's pids hierarchy)
// and PID-START names the server process (its process id and start time, so that several servers
// share PARENT and each tells its own folder from one left by a server that has gone). A server
// cleans the folders of servers that are no longer running when it starts (processes killed,
// groups removed) and its own when it stops.
//
// Without a writable pids controller (not root, a read-only cgroup file system, no controller)
// RunCgroups is unavailable and says why; the runs then fall back to the per-user RLIMIT_NPROC.
//
// Safe from any thread.

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace palvar::sandbox {

// One run's group. The destructor kills what is left in it and removes it.
class RunCgroup {
  public:
    RunCgroup(std::filesystem::path path, bool unified);
    ~RunCgroup();
    RunCgroup(const RunCgroup&) = delete;
    RunCgroup& operator=(const RunCgroup&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The group's cgroup.procs, open for writing (close-on-exec): a child writes "0" to it to
    // join the group.
    int procs_fd() const { return procs_fd_; }
    // The processes in the group now.
    std::vector<pid_t> processes() const;
    // Kills every process in the group and waits until none is left. Safe to call any number of
    // times, also after the group has gone.
    void kill_all() const noexcept;

  private:
    std::filesystem::path path_;
    bool unified_;
    int procs_fd_ = -1;
};

class RunCgroups {
  public:
    // Finds the pids controller, makes `parent` (relative: under the controller's root;
    // absolute: as is; empty: no groups) and this server's folder in it, and cleans what servers
    // that are no longer running left there. Never throws: available() tells whether it worked.
    explicit RunCgroups(const std::filesystem::path& parent);
    // Kills and removes every run group still in this server's folder, and the folder.
    ~RunCgroups();
    RunCgroups(const RunCgroups&) = delete;
    RunCgroups& operator=(const RunCgroups&) = delete;

    bool available() const { return available_; }
    // Why no groups can be made ("" when they can).
    const std::string& reason() const { return reason_; }
    // This server's folder of run groups.
    const std::filesystem::path& server_folder() const { return server_folder_; }
    // How many folders of servers that had gone were removed at start.
    std::size_t leftovers_removed() const { return leftovers_removed_; }

    // A new run group allowing `max_processes` processes (0: no limit). Throws core::RuntimeError
    // when it cannot be made.
    std::unique_ptr<RunCgroup> make_run(rlim_t max_processes);

  private:
    bool set_up(const std::filesystem::path& parent);
    void remove_leftovers(const std::filesystem::path& parent);

    bool available_ = false;
    bool unified_ = false;
    std::string reason_;
    std::filesystem::path server_folder_;
    std::size_t leftovers_removed_ = 0;
    std::atomic<std::uint64_t> next_run_{1};
};

// Kills every process in the group at `path` (and in the groups below it), then removes them
// all. Answers false when something could not be removed.
bool remove_cgroup_tree(const std::filesystem::path& path, bool unified) noexcept;

// "server-PID-START" for a running process; "" when it is not running.
std::string server_folder_name(pid_t pid);

}  // namespace palvar::sandbox
