#include "host/sandbox/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errors.hpp"
#include "host/sandbox/run_cgroup.hpp"

namespace palvar::sandbox {

namespace {

// How far RLIMIT_CPU's hard limit lies past its soft one: the time a program that ignores
// SIGXCPU still gets before SIGKILL.
constexpr rlim_t CPU_GRACE_SECONDS = 2;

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
                             int memory_procs, int stdin_source, int stdout_sink, int stderr_sink, int report) {
    auto fail = [report]() {
        // Reports errno and ends the child.
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
        ::_exit(127);
    };
    // Into the run's cgroup first, while still privileged: nothing of the run is ever outside it.
    if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) fail();
    if (memory_procs >= 0 && ::write(memory_procs, "0", 1) != 1) fail();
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
    if (limits.cpu_seconds != 0) {
        // SIGXCPU at the limit ends the program and says why; SIGKILL a little later if it is ignored.
        const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + CPU_GRACE_SECONDS};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0) fail();
    }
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
    cpu_limit_ = options.limits.cpu_seconds;
    address_space_limit_ = options.limits.address_space_bytes;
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
        child_main(options, argv.data(), envp.data(), options.cgroup ? options.cgroup->procs_fd() : -1,
                   options.cgroup ? options.cgroup->memory_procs_fd() : -1, stdin_source, out.write, err.write,
                   report.write);

    close_fd(null_fd);
    pid_ = pid;
    started_ = std::chrono::steady_clock::now();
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
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(pidfd_);
    if (pid_ <= 0) return;
    // Killed now; the waiting for the child and for the run's cgroup happens off this thread.
    kill_group();
    const bool ended = try_reap().has_value();
    end_later(std::move(cgroup_), ended ? -1 : pid_);
}

void ChildProcess::kill_group() noexcept {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (cgroup_) {
        try {
            cgroup_->kill_all_later();
        } catch (...) {
            cgroup_->kill_all();
        }
    }
}

namespace {

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

}  // namespace

std::optional<int> ChildProcess::try_reap() noexcept {
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    int status = 0;
    rusage usage{};
    const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
    if (done != pid_) return std::nullopt;
    reaped_ = true;
    status_ = status;
    cpu_seconds_used_ = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    ran_for_ = std::chrono::steady_clock::now() - started_;
    return status_;
}

int ChildProcess::kill_and_reap() noexcept {
    if (pid_ <= 0) return 0;
    kill_group();
    if (!reaped_) {
        int status = 0;
        rusage usage{};
        pid_t done;
        do {
            done = ::wait4(pid_, &status, 0, &usage);
        } while (done < 0 && errno == EINTR);
        reaped_ = true;
        status_ = status;
        cpu_seconds_used_ = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
        ran_for_ = std::chrono::steady_clock::now() - started_;
    }
    // The group may outlive its leader (a child it started); once more for those.
    kill_group();
    return status_;
}

EndCause ChildProcess::end_cause(int status) const {
    int signal = 0;
    if (WIFSIGNALED(status))
        signal = WTERMSIG(status);
    else if (WIFEXITED(status) && WEXITSTATUS(status) > 128)
        signal = WEXITSTATUS(status) - 128;  // bubblewrap's report of the program's signal
    if (signal == SIGXCPU) return EndCause::CpuLimit;
    if (cgroup_ && cgroup_->hit_memory_limit()) return EndCause::MemoryLimit;
    // SIGXCPU ignored: SIGKILL at the hard limit, which a process reaches only after running at
    // least that long (bubblewrap does not pass the program's CPU time on, so the time it ran
    // stands in). The memory limit's kills are told above; the run's own stops never reach here.
    if (signal == SIGKILL && cpu_limit_ != 0) {
        const double hard_limit = static_cast<double>(cpu_limit_ + CPU_GRACE_SECONDS);
        if (cpu_seconds_used_ >= hard_limit || std::chrono::duration<double>(ran_for_).count() >= hard_limit)
            return EndCause::CpuLimit;
    }
    return EndCause::Ended;
}

rlim_t ChildProcess::memory_limit() const {
    const rlim_t group_limit = cgroup_ ? cgroup_->memory_limit() : 0;
    return group_limit != 0 ? group_limit : address_space_limit_;
}

std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

int exit_code_of(int status) { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

std::string out_of_memory_text(rlim_t limit_bytes) {
    if (limit_bytes == 0) return "The run ran out of memory";
    constexpr rlim_t MIB = 1024 * 1024;
    const rlim_t mib = (limit_bytes + MIB / 2) / MIB;
    return "The run ran out of memory (limit " + std::to_string(mib) + " MiB)";
}

}  // namespace palvar::sandbox
