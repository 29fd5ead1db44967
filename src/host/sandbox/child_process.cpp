#include "host/sandbox/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errors.hpp"
#include "host/sandbox/run_cgroup.hpp"

namespace palvar::sandbox {

namespace {

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw core::RuntimeError(std::string("pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// Only async-signal-safe calls from here to the exec: the server has other threads. On failure
// the errno goes to the parent through `report` and the child ends.
[[noreturn]] void child_main(const SpawnOptions& options, char* const* argv, char* const* envp, int cgroup_procs,
                             int stdin_source, int stdout_sink, int stderr_sink, int report) {
    auto fail = [report]() {
        // Reports errno and ends the child.
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // Into the run's cgroup first, while still privileged: nothing of the run is ever outside it.
    if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) fail();
    // Its own process group, so that one kill reaches everything it starts.
    if (::setpgid(0, 0) != 0) fail();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (::dup2(stdin_source, 0) < 0 || ::dup2(stdout_sink, 1) < 0 || ::dup2(stderr_sink, 2) < 0) fail();
    // Everything else of the server (its sockets, files, pipes) stays behind: closed at the exec,
    // so that `report` still works when the exec fails.
    constexpr unsigned CLOSE_RANGE_CLOEXEC_FLAG = 1U << 2;
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC_FLAG) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            if (fd != report) ::close(fd);
    }
    const ResourceLimits& limits = options.limits;
    auto limit = [&](int resource, rlim_t value) {
        if (value == 0) return;
        const rlimit both{value, value};
        if (::setrlimit(resource, &both) != 0) fail();
    };
    limit(RLIMIT_AS, limits.address_space_bytes);
    limit(RLIMIT_CPU, limits.cpu_seconds);
    limit(RLIMIT_FSIZE, limits.file_size_bytes);
    limit(RLIMIT_NOFILE, limits.open_files);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (options.drop_privileges && ::geteuid() == 0) {
        // With a cgroup of its own the run is limited there; a per-user count would be shared
        // by every run of this user, so it is raised as far as it goes without privilege (its
        // hard limit, the server's: the system's default unless the server was given less).
        rlimit user_processes{};
        if (cgroup_procs >= 0 && ::getrlimit(RLIMIT_NPROC, &user_processes) == 0) {
            user_processes.rlim_cur = user_processes.rlim_max;
            ::setrlimit(RLIMIT_NPROC, &user_processes);
        }
        // Raw system calls: this process has one thread, and glibc's wrappers would try to reach
        // the server's others.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, options.run_as) != 0 ||
            ::syscall(SYS_setuid, options.run_as) != 0)
            fail();
        // Counted per user: shared by every run of the user (and its other processes).
        if (cgroup_procs < 0) limit(RLIMIT_NPROC, limits.processes);
    }
    if (::chdir(options.working_dir.c_str()) != 0) fail();
    ::execve(argv[0], argv, envp);
    fail();
    ::_exit(127);
}

// A write to a child's standard input after the child has gone (it ended, or was stopped while
// the server still handed it its code) must fail with EPIPE, not end the whole server with
// SIGPIPE. Set once, and only where nobody has chosen otherwise; the child's own signals are
// reset to the defaults before its program starts.
void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
    if (options.argv.empty()) throw core::ValueError("No program to start");
    cgroup_ = options.cgroup;
    if (options.stdin_pipe) ignore_broken_pipes();
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    Pipe in, out, err, report;
    int null_fd = -1;
    if (!options.stdin_pipe) {
        null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd < 0) throw core::RuntimeError(std::string("/dev/null: ") + std::strerror(errno));
    }
    const int stdin_source = options.stdin_pipe ? in.read : null_fd;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        close_fd(null_fd);
        throw core::RuntimeError(std::string("fork: ") + std::strerror(error));
    }
    if (pid == 0)
        child_main(options, argv.data(), envp.data(), options.cgroup ? options.cgroup->procs_fd() : -1, stdin_source,
                   out.write, err.write, report.write);

    close_fd(null_fd);
    pid_ = pid;
    // Also set here, so that a kill right after the start reaches the group.
    ::setpgid(pid, pid);
    close_fd(report.write);
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(report.read, &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reaped_ = true;
        throw core::RuntimeError("Cannot start " + options.argv[0] + ": " + std::strerror(child_error));
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ < 0) {
        const int error = errno;
        kill_and_reap();
        throw core::RuntimeError(std::string("pidfd_open: ") + std::strerror(error));
    }
    ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
    if (options.stdin_pipe) {
        stdin_fd_ = in.write;
        in.write = -1;
    }
    stdout_fd_ = out.read;
    out.read = -1;
    stderr_fd_ = err.read;
    err.read = -1;
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(pidfd_);
    // Kills whatever is still in the run's cgroup and removes it.
    cgroup_.reset();
}

void ChildProcess::kill_group() noexcept {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (cgroup_) cgroup_->kill_all();
}

std::optional<int> ChildProcess::try_reap() noexcept {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return std::nullopt;
    reaped_ = true;
    status_ = status;
    return status_;
}

int ChildProcess::kill_and_reap() noexcept {
    if (pid_ <= 0) return 0;
    kill_group();
    if (!reaped_) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        reaped_ = true;
        status_ = status;
    }
    // The group may outlive its leader (a child it started); once more for those.
    kill_group();
    return status_;
}

std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

int exit_code_of(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

}  // namespace palvar::sandbox
