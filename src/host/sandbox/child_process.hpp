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
// process behind.

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palvar::sandbox {

class RunCgroup;

struct ResourceLimits {
    rlim_t address_space_bytes = 0;  // 0: unchanged, for each
    rlim_t cpu_seconds = 0;
    // Processes of the user `run_as` (RLIMIT_NPROC), only when the child has no run cgroup and
    // drops its privileges; with a run cgroup this is the cgroup's limit (TerminalService).
    rlim_t processes = 0;
    rlim_t file_size_bytes = 0;
    rlim_t open_files = 0;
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

    // SIGKILL to the whole process group and to every process in the run cgroup. Safe to call
    // any number of times.
    void kill_group() noexcept;
    // The wait status once the child has ended (reaping it); nullopt while it runs.
    std::optional<int> try_reap() noexcept;
    // Kills the group and waits for the child; answers its wait status.
    int kill_and_reap() noexcept;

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
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int pidfd_ = -1;
};

// "exit status N" or "signal N" of a wait status.
std::string describe_wait_status(int status);
// The exit code a wait status stands for: the status, or minus the signal that ended it.
int exit_code_of(int status);

}  // namespace palvar::sandbox
