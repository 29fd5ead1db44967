#pragma once
// ChildProcess: one program started for a terminal run, in a process group of its own, with
// pipes for its standard streams and a pidfd to learn of its end.
//
// The child starts with nothing of the server: every other file descriptor is closed, the
// environment is the one given, the working folder is the one given. Limits and the drop to an
// unprivileged user (nobody, when the server runs as root) are applied before the program
// starts, so they hold for it and everything it starts.
//
// Given a run cgroup, the child joins it before anything else, so that the program and all it
// starts are counted and ended there; the cgroup then replaces the per-user process limit.
//
// The destructor kills the whole group (and everything in the run cgroup) and reaps the child,
// so a run that is abandoned (an error, a coroutine frame destroyed at shutdown) leaves no
// process behind. It does not wait for that: the waiting (for a child or a run cgroup that the
// kernel takes long to end) is handed to run_cgroup's end_later(), so that it may run on an
// event loop.
//
// CPU time: RLIMIT_CPU's soft limit is `cpu_seconds` and its hard limit a little more, so that a
// program that reaches the limit is told by SIGXCPU (which ends it) before SIGKILL would; how it
// ended tells whether it ran out of CPU time (end_cause()). A program that ignores SIGXCPU ends
// with SIGKILL at the hard limit, which only a child that has run at least that long can reach.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvar::sandbox {

class RunCgroup;

struct ResourceLimits {
    rlim_t address_space_bytes = 0;  // 0: unchanged, for each
    rlim_t cpu_seconds = 0;          // the soft limit (SIGXCPU); the hard one (SIGKILL) is a little more
    // Processes of the user `run_as` (RLIMIT_NPROC), only when the child has no run cgroup and
    // drops its privileges; with a run cgroup this is the cgroup's limit (TerminalService).
    rlim_t processes = 0;
    rlim_t file_size_bytes = 0;
    rlim_t open_files = 0;
    // The memory of the whole run, all its processes together: its cgroup's memory limit where the
    // machine offers a memory controller, else a lower address-space limit per process
    // (TerminalService). Not a per-process limit: ChildProcess itself does not apply it.
    rlim_t run_memory_bytes = 0;
};

// Why a child that gave no result ended.
enum class EndCause {
    Ended,        // it ended, or something ended it
    CpuLimit,     // it used up its CPU time
    MemoryLimit,  // the kernel ended a process of the run at the run's memory limit
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program's absolute path
    std::vector<std::string> env;   // "NAME=value" each
    std::string working_dir = "/";
    bool stdin_pipe = true;  // false: /dev/null
    ResourceLimits limits;
    // When the server runs as root, the child becomes the user and group `run_as` (nobody).
    bool drop_privileges = false;
    uid_t run_as = 65534;
    // The run's own cgroup (kept as long as the child): the child joins it before its program
    // starts, and everything left in it is killed with the child.
    std::shared_ptr<RunCgroup> cgroup;
};

class ChildProcess {
  public:
    // Starts the program; throws core::RuntimeError saying why it could not (fork, exec).
    explicit ChildProcess(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The pipe ends and the pidfd; release_*() hands one over (the caller closes it then).
    int release_stdin() { return release(stdin_fd_); }
    int release_stdout() { return release(stdout_fd_); }
    int release_stderr() { return release(stderr_fd_); }
    int release_pidfd() { return release(pidfd_); }

    // SIGKILL to the whole process group and to every process in the run cgroup, without waiting:
    // the run cgroup is killed again, until nothing is left in it, on run_cgroup's ending thread.
    // Safe to call any number of times.
    void kill_group() noexcept;
    // The wait status once the child has ended (reaping it); nullopt while it runs.
    std::optional<int> try_reap() noexcept;
    // Kills the group and waits for the child; answers its wait status.
    int kill_and_reap() noexcept;
    // Once reaped: why the child ended, from its wait status (a program under bubblewrap ends
    // with 128 + the signal that ended the program inside), its CPU time and its run cgroup.
    EndCause end_cause(int status) const;
    // The memory limit the child met when it ran out, in bytes: its cgroup's, else each process's
    // address space (0: neither).
    rlim_t memory_limit() const;

  private:
    static int release(int& fd) {
        const int taken = fd;
        fd = -1;
        return taken;
    }

    std::shared_ptr<RunCgroup> cgroup_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    double cpu_seconds_used_ = 0;
    rlim_t cpu_limit_ = 0;
    rlim_t address_space_limit_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::duration ran_for_{};
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int pidfd_ = -1;
};

// "exit status N" or "signal N" of a wait status.
std::string describe_wait_status(int status);
// The exit code a wait status stands for: the status, or minus the signal that ended it.
int exit_code_of(int status);
// The reply text of a run that reached its memory limit ("The run ran out of memory (limit 512 MiB)";
// without the limit when it is 0).
std::string out_of_memory_text(rlim_t limit_bytes);

}  // namespace palvar::sandbox
