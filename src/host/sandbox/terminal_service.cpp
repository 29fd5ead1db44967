/*
 * Sets up and polices the terminal's sandbox. The constructor settles the mode, makes the run
 * cgroups, and turns the terminal off unless a probe run under bubblewrap prints the expected
 * answer. The probe also records the interpreter, its standard library and the shared-library
 * folders that python_command later binds read-only into every sandboxed run, so the spawn options
 * only make sense after a probe succeeds. python_limits_ starts as the configured limits and is
 * tightened to an address-space bound when runs get cgroups but no memory controller. Tickets
 * count runs per owner and in all under runs_mutex_, refuse a start past either share, and give
 * the slot back when destroyed.
 */
#include "host/sandbox/terminal_service.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/errors.hpp"
#include "host/sandbox/terminal_policy.hpp"

#ifndef PALVAR_SANDBOX_DRIVER
// Empty when the build names no driver path: default_driver_path then falls back to an empty path,
// which probe reports as a missing driver.
#define PALVAR_SANDBOX_DRIVER ""
#endif

namespace palvar::sandbox {

namespace {

namespace fs = std::filesystem;

// Looked for beside the server's own executable before the build-time path is used.
constexpr const char* DRIVER_NAME = "palvar-sandbox.py";
// Where the driver is seen inside the sandbox.
constexpr const char* DRIVER_INSIDE = "/sandbox/palvar-sandbox.py";
// How long the probe waits for the driver's answer on standard output, interpreter start-up inside
// the sandbox included.
constexpr auto PROBE_LIMIT = std::chrono::seconds(15);
// The private working folder of a run (in memory).
constexpr const char* RUN_FOLDER_BYTES = "16777216";

// Everything the child writes to `fd` until it closes it or `limit` passes.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    while (true) {
        // The milliseconds left are recomputed on each pass, so many small reads still end at the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd one{fd, POLLIN, 0};
        const int ready = ::poll(&one, 1, static_cast<int>(left));
        // A signal interrupting poll or read is retried; a timeout, an error or end of file ends
        // the reading.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Stops once more than 64 KiB has arrived, so the text can exceed that by at most one
        // 4096-byte read.
        if (text.size() > 64 * 1024) break;
    }
    return text;
}

}  // namespace

fs::path default_driver_path() {
    std::error_code ec;
    // /proc/self/exe names the running binary; if it cannot be read, or no driver sits beside it,
    // the build-time path is used.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = self.parent_path() / DRIVER_NAME;
        if (fs::exists(beside, ec)) return beside;
    }
    return fs::path(PALVAR_SANDBOX_DRIVER);
}

// Without a memory cgroup, spreads a run's memory budget over per-process address-space limits:
// each process gets at most run_memory_bytes, and the process count is cut so that processes times
// that limit stays within UNBOUNDED_RUN_MEMORY_MULTIPLE times the budget.
ResourceLimits memory_bounded_by_address_space(const ResourceLimits& limits) {
    ResourceLimits bounded = limits;
    // A zero budget means no memory bound, so nothing is tightened.
    if (limits.run_memory_bytes == 0) return bounded;
    const rlim_t each = limits.address_space_bytes;
    bounded.address_space_bytes = each == 0 ? limits.run_memory_bytes : std::min(each, limits.run_memory_bytes);
    // As many processes as keep their address spaces within the multiple of the run's memory.
    const rlim_t room = UNBOUNDED_RUN_MEMORY_MULTIPLE * limits.run_memory_bytes / bounded.address_space_bytes;
    bounded.processes = limits.processes == 0 ? room : std::min(limits.processes, room);
    return bounded;
}

TerminalService::TerminalService(core::Logger& logger, const core::Value& configured_mode, TerminalOptions options)
    : logger_(logger), options_(std::move(options)), python_limits_(options_.limits) {
    if (options_.driver.empty()) options_.driver = default_driver_path();
    mode_ = resolve_terminal_mode(configured_mode, &logger_);
    // Without the start-up flag the trusted mode gives no more than the sandboxed one.
    if (mode_ == VTERMINAL_MODE_TRUSTED && !options_.allow_trusted) mode_ = std::string(VTERMINAL_MODE_SANDBOXED);
    if (mode_ == VTERMINAL_MODE_DISABLED) return;
    // The cgroups are made before the probe, so the probe run itself goes into a run cgroup when
    // they are available, with the configured limits, since python_limits_ is not yet bounded.
    cgroups_ = std::make_unique<RunCgroups>(options_.runs_cgroup, &logger_);
    isolated_ = probe(reason_);
    if (!isolated_) {
        logger_.warning("[vTerminal] The terminal is disabled: runs cannot be isolated on this machine (%s)", reason_);
        // A failed probe leaves the terminal off and drops the cgroups, so no spawn option makes a
        // run cgroup afterwards.
        mode_ = std::string(VTERMINAL_MODE_DISABLED);
        cgroups_.reset();
        return;
    }
    if (cgroups_->leftovers_removed() > 0)
        logger_.info("[vTerminal] Removed the run cgroups of %s servers that had stopped",
                     static_cast<std::int64_t>(cgroups_->leftovers_removed()));
    if (cgroups_->available()) {
        // With a memory controller the cgroup enforces the budget, and with no budget there is
        // nothing to bound, so python_limits_ stays as configured.
        if (cgroups_->memory_available() || options_.limits.run_memory_bytes == 0) return;
        python_limits_ = memory_bounded_by_address_space(options_.limits);
        constexpr rlim_t MIB = 1024 * 1024;
        logger_.warning(
            "[vTerminal] Runs have no memory cgroup of their own (%s): a run's memory is bounded as %s processes of "
            "%s MiB address space each (%s MiB in all)",
            cgroups_->memory_reason(), static_cast<std::int64_t>(python_limits_.processes),
            static_cast<std::int64_t>(python_limits_.address_space_bytes / MIB),
            static_cast<std::int64_t>(python_limits_.processes * python_limits_.address_space_bytes / MIB));
        return;
    }
    // The process limit is logged as shared by all runs only for a root server, which can run them
    // as run_user; any other server is told its runs have no process limit.
    if (::geteuid() == 0)
        logger_.warning(
            "[vTerminal] Runs share one process limit (%s processes of user %s at once): no cgroup of "
            "their own can be made for each run (%s)",
            static_cast<std::int64_t>(options_.limits.processes), static_cast<std::int64_t>(options_.run_user),
            cgroups_->reason());
    else
        logger_.warning("[vTerminal] Runs have no process limit: no cgroup of their own can be made for each run (%s)",
                        cgroups_->reason());
}

// Fills python_real_, stdlib_ and library_dirs_, which python_command needs, then does one real
// run; on any failure `why` receives the reason.
bool TerminalService::probe(std::string& why) {
    std::error_code ec;
    if (!fs::exists(options_.bwrap, ec)) {
        why = "no bubblewrap at " + options_.bwrap.string();
        return false;
    }
    if (!fs::exists(options_.driver, ec)) {
        why = "no sandbox driver at " + options_.driver.string();
        return false;
    }
    auto& self = *this;
    // canonical follows symlinks, so a python3 link yields the versioned binary whose file name
    // also names the library folder.
    self.python_real_ = fs::canonical(options_.python, ec);
    if (ec) {
        why = "no interpreter at " + options_.python.string();
        return false;
    }
    // /usr/bin/python3.11 -> /usr/lib/python3.11
    self.stdlib_ = python_real_.parent_path().parent_path() / "lib" / python_real_.filename();
    if (!fs::is_directory(stdlib_, ec)) {
        why = "no standard library at " + stdlib_.string();
        return false;
    }
    self.library_dirs_.clear();
    // Multiarch folders such as x86_64-linux-gnu hold the shared libraries the interpreter loads;
    // if /usr/lib cannot be listed, ec is set and the list stays empty.
    for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory() && name.ends_with("-linux-gnu")) self.library_dirs_.push_back(entry.path());
    }
    if (fs::is_directory("/usr/lib64", ec)) self.library_dirs_.emplace_back("/usr/lib64");
    try {
        // Spawned like any sandboxed run, with the token "probe"; a spawn failure throws and
        // becomes the reason below.
        ChildProcess child(python_spawn_options("probe"));
        // One JSON setup line; closing stdin right after it gives the driver its end of input.
        const std::string setup = R"json({"code": "print(6 * 7)", "trusted": false, "output_cap": 64})json"
                                  "\n";
        const int in = child.release_stdin();
        [[maybe_unused]] const ssize_t written = ::write(in, setup.data(), setup.size());
        ::close(in);
        const int out = child.release_stdout();
        // Standard output is read to its end or for up to 15 seconds, then standard error gets one
        // more second, and the child is killed and reaped whatever its state.
        const std::string answer = read_all(out, std::chrono::steady_clock::now() + PROBE_LIMIT);
        ::close(out);
        const int err = child.release_stderr();
        const std::string error_text = read_all(err, std::chrono::steady_clock::now() + std::chrono::seconds(1));
        ::close(err);
        const int status = child.kill_and_reap();
        // The printed line is written through before the result.
        if (answer.find(R"("text": "42\n")") != std::string::npos &&
            answer.find(R"("outcome": "ok")") != std::string::npos)
            return true;
        why = "a test run under " + options_.bwrap.string() + " failed (" + describe_wait_status(status) + ")";
        // Only the first line of standard error is added to the reason.
        if (!error_text.empty()) why += ": " + error_text.substr(0, error_text.find('\n'));
        return false;
    } catch (const std::exception& error) {
        why = core::error_message(error);
        return false;
    }
}

// Builds the bubblewrap argument list. bwrap applies its options in order, so every mount comes
// before the root is remounted read-only, and --size comes right before the --tmpfs it sizes.
std::vector<std::string> TerminalService::python_command(const std::string& token) const {
    std::vector<std::string> argv{options_.bwrap.string(),
                                  "--unshare-all",
                                  "--unshare-user",
                                  "--disable-userns",
                                  "--die-with-parent",
                                  "--new-session",
                                  "--clearenv",
                                  "--setenv",
                                  "LC_ALL",
                                  "C.UTF-8",
                                  "--ro-bind",
                                  python_real_.string(),
                                  python_real_.string(),
                                  "--ro-bind",
                                  stdlib_.string(),
                                  stdlib_.string()};
    // Each library folder appears at its own path, so the interpreter's built-in library paths
    // resolve unchanged.
    for (const fs::path& dir : library_dirs_) {
        argv.insert(argv.end(), {"--ro-bind", dir.string(), dir.string()});
    }
    // The symlinks are relative to the new root; /lib64 is made only when /usr/lib64 was found
    // during the probe.
    argv.insert(argv.end(), {"--symlink", "usr/lib", "/lib"});
    if (std::find(library_dirs_.begin(), library_dirs_.end(), fs::path("/usr/lib64")) != library_dirs_.end())
        argv.insert(argv.end(), {"--symlink", "usr/lib64", "/lib64"});
    // Only the working folder is writable, and only up to its size: the root and /dev are
    // in-memory file systems too, read-only once set up.
    argv.insert(argv.end(), {"--ro-bind",
                             options_.driver.string(),
                             DRIVER_INSIDE,
                             "--dev",
                             "/dev",
                             "--remount-ro",
                             "/dev",
                             "--size",
                             RUN_FOLDER_BYTES,
                             "--tmpfs",
                             "/tmp",
                             "--remount-ro",
                             "/",
                             "--chdir",
                             "/tmp",
                             python_real_.string(),
                             "-I",
                             "-S",
                             DRIVER_INSIDE,
                             token});
    return argv;
}

// Because of --clearenv, the env set here reaches bwrap only; the run itself sees just LC_ALL.
SpawnOptions TerminalService::python_spawn_options(const std::string& token) const {
    SpawnOptions spawn;
    spawn.argv = python_command(token);
    spawn.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    spawn.working_dir = "/";
    // The driver's setup line is written to this pipe.
    spawn.stdin_pipe = true;
    spawn.limits = python_limits_;
    spawn.drop_privileges = true;
    spawn.run_as = options_.run_user;
    // Each spawn gets a fresh cgroup, the probe's included. Its memory limit is 0 when the
    // controller is missing, and python_limits_ then carries the address-space bound instead.
    if (cgroups_ && cgroups_->available())
        spawn.cgroup = cgroups_->make_run(python_limits_.processes,
                                          cgroups_->memory_available() ? python_limits_.run_memory_bytes : 0);
    return spawn;
}

SpawnOptions TerminalService::shell_spawn_options(const std::string& command) const {
    SpawnOptions spawn;
    spawn.argv = {options_.shell.string(), "-c", command};
    // A trusted command sees none of the server's settings or secrets.
    spawn.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=/"};
    std::error_code ec;
    // The command starts in the server's working folder, or in / when that cannot be read.
    spawn.working_dir = fs::current_path(ec).string();
    if (ec) spawn.working_dir = "/";
    spawn.stdin_pipe = false;
    // No process limit for a trusted command, but nothing it leaves running outlives the run.
    if (cgroups_ && cgroups_->available()) spawn.cgroup = cgroups_->make_run(0);
    return spawn;
}

// Half of max_runs, but at least one: 5 gives 2 and 1 gives 1, so with max_runs 1 a single owner
// can take the only slot.
std::size_t TerminalService::owner_share() const { return std::max<std::size_t>(1, options_.max_runs / 2); }

// Checks the owner's share before the server total, so an owner at its share is told Owner even
// when the server is full. Example: with max_runs 4 the share is 2; an owner holding 2 is refused,
// another owner can still start runs, and a fifth run overall is refused as Server.
TerminalService::Ticket TerminalService::try_start_run(const std::string& owner) {
    std::lock_guard lock(runs_mutex_);
    const auto held = runs_by_owner_.find(owner);
    if (held != runs_by_owner_.end() && held->second >= owner_share()) return Ticket(RunLimit::Owner);
    if (runs_ >= options_.max_runs) return Ticket(RunLimit::Server);
    // Both counters rise under the lock, and only the returned ticket takes them back.
    ++runs_;
    ++runs_by_owner_[owner];
    return Ticket(this, owner);
}

std::size_t TerminalService::runs_in_progress() const {
    std::lock_guard lock(runs_mutex_);
    return runs_;
}

std::size_t TerminalService::runs_of(const std::string& owner) const {
    std::lock_guard lock(runs_mutex_);
    const auto held = runs_by_owner_.find(owner);
    return held == runs_by_owner_.end() ? 0 : held->second;
}

// The moved-from ticket loses its service, so its destructor gives nothing back and the run is
// counted once.
TerminalService::Ticket::Ticket(Ticket&& other) noexcept
    : service_(other.service_), owner_(std::move(other.owner_)), refused_by_(other.refused_by_) {
    other.service_ = nullptr;
}

TerminalService::Ticket& TerminalService::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // A ticket that is assigned over first gives back its own run.
        release();
        service_ = other.service_;
        owner_ = std::move(other.owner_);
        refused_by_ = other.refused_by_;
        other.service_ = nullptr;
    }
    return *this;
}

TerminalService::Ticket::~Ticket() { release(); }

// Does nothing for a ticket without a service, and clears service_, so a second call is harmless.
void TerminalService::Ticket::release() noexcept {
    if (service_ == nullptr) return;
    std::lock_guard lock(service_->runs_mutex_);
    --service_->runs_;
    const auto held = service_->runs_by_owner_.find(owner_);
    // An owner's entry is erased when it reaches zero, so runs_by_owner_ holds only owners with
    // runs in progress.
    if (held != service_->runs_by_owner_.end() && --held->second == 0) service_->runs_by_owner_.erase(held);
    service_ = nullptr;
}

}  // namespace palvar::sandbox
